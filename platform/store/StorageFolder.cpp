#include "store/StorageFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// A folder without a lock file is taken for one that its owner is still setting up, unless it
// is older than this.
constexpr qint64 kUnlockedGraceSeconds = 60;

int openLock(const QString &path, int flags)
{
    return ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
}

} // namespace

StorageFolder::StorageFolder(QString path, int lockDescriptor)
    : m_path(std::move(path))
    , m_lock(lockDescriptor)
{
}

StorageFolder::~StorageFolder()
{
    QDir(m_path).removeRecursively();
    if (m_lock != -1)
        ::close(m_lock);
}

QString StorageFolder::filePath(const QString &name) const
{
    return QDir(m_path).filePath(name);
}

QString StorageFolder::defaultParent()
{
    return QDir::tempPath();
}

StorageFolder::Created StorageFolder::create(const QString &parent)
{
    Created result;
    const QFileInfo parentInfo(parent);
    if (!parentInfo.isDir()) {
        result.error = QStringLiteral("The folder for the boxes' files, %1, does not exist.").arg(parent);
        return result;
    }
    sweep(parent);
    // QTemporaryDir makes the folder readable and writable by its owner only.
    QTemporaryDir made(QDir(parent).filePath(QLatin1String(kPrefix) + QString::number(::getpid())
                                             + QStringLiteral("-XXXXXX")));
    if (!made.isValid()) {
        result.error = QStringLiteral("Cannot make a folder for the boxes' files in %1: %2")
                           .arg(parent, made.errorString());
        return result;
    }
    const QString path = made.path();
    const int lock = openLock(QDir(path).filePath(QLatin1String(kLockName)), O_RDWR | O_CREAT | O_EXCL);
    if (lock == -1 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        result.error = QStringLiteral("Cannot lock the folder for the boxes' files in %1: %2")
                           .arg(parent, QString::fromLocal8Bit(std::strerror(errno)));
        if (lock != -1)
            ::close(lock);
        return result; // made removes the folder
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::write(lock, pid.constData(), size_t(pid.size())) < 0) {
        // The process id is only there for people; the lock is what counts.
    }
    made.setAutoRemove(false);
    result.folder.reset(new StorageFolder(path, lock));
    return result;
}

int StorageFolder::sweep(const QString &parent)
{
    int removed = 0;
    const QDir dir(parent);
    const QFileInfoList entries = dir.entryInfoList({QLatin1String(kPrefix) + QLatin1Char('*')},
                                                    QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        const QString lockPath = QDir(entry.filePath()).filePath(QLatin1String(kLockName));
        const int lock = openLock(lockPath, O_RDWR);
        bool ownerGone = false;
        if (lock == -1) {
            // Not ours to read (another user's), or not yet locked by a run that is starting.
            ownerGone = errno == ENOENT
                && entry.lastModified().secsTo(QDateTime::currentDateTime()) > kUnlockedGraceSeconds;
        } else {
            ownerGone = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        }
        if (ownerGone && QDir(entry.filePath()).removeRecursively())
            ++removed;
        if (lock != -1)
            ::close(lock);
    }
    return removed;
}
