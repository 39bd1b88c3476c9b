/*
 * Runs socat as a child process and follows it from its start to its exit. The constructor builds
 * the command line, spawns the child with its messages going to a temporary file, and reads that
 * file until socat says that it listens. Every wait for the child goes through reap(), which alone
 * collects the exit and the CPU time. m_pid is the shared state: it is -1 whenever there is no
 * child left to wait for or to signal.
 */
#include "SocatRelay.h"

#include "LoopbackSocket.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace {

constexpr std::chrono::milliseconds kPoll{5};

// User and system time added, microseconds scaled to seconds: 1 s 500000 us of user time and
// 250000 us of system time give 1.75.
double cpuSeconds(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + double(usage.ru_stime.tv_sec)
        + double(usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

QString SocatRelay::unavailableReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        return QStringLiteral("socat is not installed");
    return QString();
}

// Ends with either m_listening set or m_error filled. When the budget runs out the child may still
// be running; m_pid then stays set and the destructor ends it.
SocatRelay::SocatRelay(std::uint16_t sinkPort, Options options, std::chrono::milliseconds startBudget)
    : m_options(options)
    , m_port(LoopbackSocket::freePort())
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("socat"));
    if (program.isEmpty()) {
        m_error = unavailableReason();
        return;
    }
    // -d -d only makes socat say when it listens; it logs nothing per transfer.
    QStringList arguments{program, QStringLiteral("-d"), QStringLiteral("-d")};
    if (options.bufferBytes > 0)
        arguments << QStringLiteral("-b") << QString::number(options.bufferBytes);
    arguments << QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr%2")
                     .arg(m_port)
                     .arg(options.forkPerConnection ? QStringLiteral(",fork") : QString())
              << QStringLiteral("TCP:127.0.0.1:%1").arg(sinkPort);
    // What it says goes to a file, never a pipe: with fork it logs every connection, and a
    // pipe that nobody reads would stop it after a few hundred.
    if (!m_log.open()) {
        m_error = QStringLiteral("no temporary file for socat's messages");
        return;
    }
    // Owns the bytes that argv points into, so it has to live until posix_spawn has returned.
    std::vector<QByteArray> encoded;
    for (const QString &argument : arguments)
        encoded.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const QByteArray logPath = m_log.fileName().toLocal8Bit();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The child opens the log by its path and so has a file offset of its own: the reads below
    // move only this side's position, and each returns just what was added since the last.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.constData(), O_WRONLY | O_APPEND, 0);
    const int spawned = ::posix_spawn(&m_pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns the error number instead of setting errno. The pid is reset because
        // its value is unspecified after a failure.
        m_pid = -1;
        m_error = QStringLiteral("socat did not start: %1").arg(QString::fromLocal8Bit(std::strerror(spawned)));
        return;
    }
    QByteArray said;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < startBudget.count()) {
        // Gathered over all reads, so the phrase is found even when one read ends in the middle of
        // it.
        said += m_log.readAll();
        if (said.contains("listening on")) {
            m_listening = true;
            return;
        }
        // A socat that ended already will never listen, so the rest of the budget is not waited
        // out.
        if (reap(false))
            break;
        std::this_thread::sleep_for(kPoll);
    }
    // Picks up what was written after the last read, such as the message socat ended with.
    said += m_log.readAll();
    m_error = QStringLiteral("socat did not listen: %1").arg(QString::fromLocal8Bit(said.trimmed()));
}

SocatRelay::~SocatRelay()
{
    if (m_pid < 0)
        return;
    // Without fork it ends by itself once its one connection closed; give it a moment, then
    // stop it. With fork it serves until stopped.
    if (m_options.forkPerConnection || !waitForExit(std::chrono::milliseconds(2000)))
        stop();
}

// True when no child is left to wait for, false only when a non-blocking look finds it running. If
// wait4 fails, m_pid is cleared too but m_cpuAtExit keeps its -1. Clearing the pid matters: once
// reaped, its number can go to another process, which stop() must not signal.
bool SocatRelay::reap(bool block)
{
    if (m_pid < 0)
        return true;
    int status = 0;
    rusage usage{};
    pid_t got;
    do
        got = ::wait4(m_pid, &status, block ? 0 : WNOHANG, &usage);
    while (got < 0 && errno == EINTR);
    if (got == 0)
        return false;
    if (got == m_pid)
        m_cpuAtExit = cpuSeconds(usage);
    m_pid = -1;
    return true;
}

bool SocatRelay::waitForExit(std::chrono::milliseconds budget)
{
    QElapsedTimer clock;
    clock.start();
    // Looks before checking the time, so a process that has ended is reaped even with a budget of
    // 0.
    while (!reap(false)) {
        if (clock.elapsed() >= budget.count())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SocatRelay::stop()
{
    if (m_pid < 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!waitForExit(std::chrono::milliseconds(2000))) {
        ::kill(m_pid, SIGKILL);
        // Blocking is fine here, as SIGKILL cannot be caught or ignored.
        reap(true);
    }
}
