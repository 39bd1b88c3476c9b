#pragma once

// For tests that run a child process out of file descriptors: the child lowers its limit to
// just above what it has open, takes the rest, and tells its parent where it is, line by line.
#include "support/ProcessProbes.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// One line on standard output, flushed at once, for the parent to read.
inline void sayToParent(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// What the child says, a line at a time, as it comes.
inline void collectLines(QProcess &child, QStringList &lines)
{
    QObject::connect(&child, &QProcess::readyReadStandardOutput, &child, [&child, &lines, pending = QByteArray()]() mutable {
        pending += child.readAllStandardOutput();
        for (qsizetype end; (end = pending.indexOf('\n')) != -1;) {
            lines << QString::fromLocal8Bit(pending.left(end));
            pending.remove(0, end + 1);
        }
    });
}

// Holds every descriptor the process may still open, until release() or its end.
class DescriptorHog
{
public:
    DescriptorHog() = default;
    DescriptorHog(const DescriptorHog &) = delete;
    DescriptorHog &operator=(const DescriptorHog &) = delete;
    ~DescriptorHog() { release(); }

    // Lowers the limit to a few above what is open and opens until the system says EMFILE.
    bool fill()
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(ProcessProbes::openDescriptors() + 4);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
            m_held.push_back(fd);
        return errno == EMFILE;
    }
    void release()
    {
        for (const int fd : m_held)
            ::close(fd);
        m_held.clear();
    }

private:
    std::vector<int> m_held;
};
