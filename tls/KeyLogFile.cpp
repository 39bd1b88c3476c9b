#include "tls/KeyLogFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tls {

KeyLogFile::Opened KeyLogFile::open(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return {nullptr, QStringLiteral("cannot open the key log %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)))};
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return {nullptr, QStringLiteral("the key log %1 is not a regular file of this user").arg(path)};
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        return {nullptr, QStringLiteral("cannot make the key log %1 private: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)))};
    }
    // Opened non-blocking only so that a FIFO in its place could not hang the start.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {std::shared_ptr<KeyLogFile>(new KeyLogFile(fd, path)), QString()};
}

KeyLogFile::~KeyLogFile()
{
    ::close(m_descriptor);
}

void KeyLogFile::append(const char *line)
{
    std::string entry(line);
    entry.push_back('\n');
    const char *next = entry.data();
    size_t left = entry.size();
    while (left > 0) {
        const ssize_t written = ::write(m_descriptor, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // a key log that cannot be written loses its entry, never the traffic
        next += written;
        left -= size_t(written);
    }
}

} // namespace tls
