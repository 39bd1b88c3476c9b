#pragma once

#include <QString>

#include <memory>

// The folder in which the boxes' files are made, held open. The files never have a name there:
// nobody else can open them, and the system frees them when the program ends, however it
// ends (a kill included). So nothing of ours is left behind to clean up, and nothing is ever
// removed from the folder but what this object made a moment before.
class StorageFolder final
{
public:
    // How the nameless files are made. Kernel: the system makes them without a name
    // (O_TMPFILE). NamedThenUnlinked, for file systems without that: each is made in a private
    // folder of its own (mode 0700) and its name, and then the folder, are removed at once.
    // Automatic uses Kernel where the folder's file system has it.
    enum class Anonymity { Automatic, Kernel, NamedThenUnlinked };

    // The private folders of NamedThenUnlinked are named kPrefix, the process id, a dash and a
    // random part; they exist only while one file is being made.
    static constexpr const char *kPrefix = "tcp-passthrough-boxes-";

    struct Created
    {
        std::unique_ptr<StorageFolder> folder; // null when it cannot be used
        QString error;                         // why, in words a user can act on
    };

    // Unless the user chose another, parent is the system's temporary folder.
    static Created create(const QString &parent = defaultParent(), Anonymity anonymity = Anonymity::Automatic);
    static QString defaultParent();

    ~StorageFolder();
    StorageFolder(const StorageFolder &) = delete;
    StorageFolder &operator=(const StorageFolder &) = delete;

    QString path() const { return m_path; }
    bool kernelAnonymity() const { return m_anonymity == Anonymity::Kernel; }
    // A new empty file, readable and writable by its owner only, that has no name; its
    // descriptor, or -1 with errno set. May be called on any thread.
    int createAnonymousFile() const;

private:
    StorageFolder(QString path, int descriptor, Anonymity anonymity);
    int createThroughPrivateFolder() const;

    QString m_path;
    int m_descriptor = -1; // the folder, opened without following a link
    Anonymity m_anonymity;
};
