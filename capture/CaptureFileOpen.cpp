#include "CaptureFileOpen.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CaptureFileOpen CaptureFileOpen::open(const QString &path)
{
    CaptureFileOpen result;
    // Non-blocking, so that a FIFO without a reader fails at once rather than waiting for one.
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (descriptor < 0) {
        const int error = errno;
        struct stat info{};
        result.reason = error == ENXIO && ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode)
            ? QStringLiteral("it is a FIFO that nobody reads; start its reader first, or capture to a regular file")
            : QString::fromLocal8Bit(std::strerror(error));
        return result;
    }
    struct stat info{};
    // Only a regular file is emptied; the writes wait for a slow reader of a FIFO.
    if (::fstat(descriptor, &info) != 0 || (S_ISREG(info.st_mode) && ::ftruncate(descriptor, 0) != 0)
        || ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
        result.reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(descriptor);
        return result;
    }
    result.descriptor = descriptor;
    return result;
}
