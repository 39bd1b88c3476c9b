#pragma once

// What the test process holds of the system: open descriptors and resident memory.
#include <QDir>
#include <QFile>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace ProcessProbes {

// Entries of /proc/self/fd; the listing itself opens one more for a moment, which the
// count leaves out.
inline int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size()) - 1;
}

// What each open descriptor refers to (a file's path, "socket:[...]", ...), to say what is
// left open when a count is off.
inline QStringList openDescriptorTargets()
{
    QStringList targets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        targets << QFile::symLinkTarget(fds.filePath(name));
    targets.sort();
    return targets;
}

// VmRSS of /proc/self/status, in KiB; -1 when it cannot be read.
inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Bytes that the system still holds for a TCP socket: sent but not yet acknowledged, and
// received but not yet read. Zero once nothing is on its way (or the socket is closed).
inline qint64 bytesInTheSystem(qintptr descriptor)
{
    if (descriptor < 0)
        return 0;
    int unacknowledged = 0;
    int unread = 0;
    if (::ioctl(int(descriptor), SIOCOUTQ, &unacknowledged) != 0)
        unacknowledged = 0;
    if (::ioctl(int(descriptor), FIONREAD, &unread) != 0)
        unread = 0;
    return qint64(unacknowledged) + unread;
}

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows with the
// traffic whatever the program does; its leak check at exit stands in for the count then.
constexpr bool underAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace ProcessProbes
