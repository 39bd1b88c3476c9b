#pragma once

#include <QString>

#include <memory>

// A private folder (mode 0700) for the files that hold the boxes' bytes, removed with
// everything in it when this object goes. A run that crashed leaves its folder behind; the
// next run sweeps it: each folder holds a lock file that its owner keeps locked for as long
// as it lives, and the system drops that lock when the owner dies, however it dies.
class StorageFolder final
{
public:
    // The folders are named kPrefix, the owner's process id, a dash and a random part.
    static constexpr const char *kPrefix = "tcp-passthrough-boxes-";
    static constexpr const char *kLockName = "owner.lock";

    struct Created
    {
        std::unique_ptr<StorageFolder> folder; // null when it could not be made
        QString error;                         // why, in words a user can act on
    };

    // Sweeps what crashed runs left in parent, then makes a new folder there. Unless the user
    // chose another, parent is the system's temporary folder.
    static Created create(const QString &parent = defaultParent());
    static QString defaultParent();
    // Removes the folders in parent whose owner is gone; returns how many.
    static int sweep(const QString &parent);

    ~StorageFolder();
    StorageFolder(const StorageFolder &) = delete;
    StorageFolder &operator=(const StorageFolder &) = delete;

    QString path() const { return m_path; }
    QString filePath(const QString &name) const;

private:
    StorageFolder(QString path, int lockDescriptor);

    QString m_path;
    int m_lock = -1;
};
