#include "store/StorageFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFileFlags = O_RDWR | O_CLOEXEC;

int openFolder(int at, const char *path)
{
    // A link in the last step is refused: the descriptor is the folder that the name held
    // when it was opened, and everything after works relative to it.
    return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

QString describe(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

StorageFolder::StorageFolder(QString path, int descriptor, Anonymity anonymity)
    : m_path(std::move(path))
    , m_descriptor(descriptor)
    , m_anonymity(anonymity)
{
}

StorageFolder::~StorageFolder()
{
    ::close(m_descriptor);
}

QString StorageFolder::defaultParent()
{
    return QDir::tempPath();
}

StorageFolder::Created StorageFolder::create(const QString &parent, Anonymity anonymity)
{
    Created result;
    const QFileInfo parentInfo(parent);
    if (!parentInfo.isDir()) {
        result.error = QStringLiteral("The folder for the boxes' files, %1, does not exist.").arg(parent);
        return result;
    }
    // The folder the user named may be reached through links (a temporary folder often is);
    // the one it leads to now is opened, and the folder stays that one.
    const QString canonical = parentInfo.canonicalFilePath();
    const int descriptor = openFolder(AT_FDCWD, QFile::encodeName(canonical).constData());
    if (descriptor == -1) {
        result.error = QStringLiteral("Cannot open the folder for the boxes' files, %1: %2").arg(parent, describe(errno));
        return result;
    }
    std::unique_ptr<StorageFolder> folder(new StorageFolder(parent, descriptor, anonymity));
    if (anonymity == Anonymity::Automatic) {
        folder->m_anonymity = Anonymity::Kernel;
        const int probe = folder->createAnonymousFile();
        if (probe == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            folder->m_anonymity = Anonymity::NamedThenUnlinked;
        else if (probe != -1)
            ::close(probe);
    }
    const int probe = folder->createAnonymousFile();
    if (probe == -1) {
        result.error = QStringLiteral("Cannot make files for the boxes in %1: %2").arg(parent, describe(errno));
        return result;
    }
    ::close(probe);
    result.folder = std::move(folder);
    return result;
}

int StorageFolder::createAnonymousFile() const
{
    if (m_anonymity == Anonymity::NamedThenUnlinked)
        return createThroughPrivateFolder();
    // O_EXCL: the file can never be given a name afterwards.
    return ::openat(m_descriptor, ".", O_TMPFILE | O_EXCL | kFileFlags, 0600);
}

int StorageFolder::createThroughPrivateFolder() const
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray name = QByteArray(kPrefix) + QByteArray::number(qint64(::getpid())) + '-'
            + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        if (::mkdirat(m_descriptor, name.constData(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // From here on only what was just made is removed, by its descriptor's folder, and
        // unlinkat never follows a link.
        const int own = openFolder(m_descriptor, name.constData());
        int file = -1;
        int error = 0;
        struct stat info{};
        if (own == -1) {
            error = errno;
        } else if (::fstat(own, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700) {
            error = EPERM; // not the folder that was made: it is left alone
        } else {
            file = ::openat(own, "segments", O_CREAT | O_EXCL | O_NOFOLLOW | kFileFlags, 0600);
            error = errno;
            if (file != -1)
                ::unlinkat(own, "segments", 0);
            // Removes the folder only while it is empty and still a folder.
            ::unlinkat(m_descriptor, name.constData(), AT_REMOVEDIR);
        }
        if (own != -1)
            ::close(own);
        if (file == -1)
            errno = error;
        return file;
    }
    errno = EEXIST;
    return -1;
}
