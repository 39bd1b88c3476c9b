#include "ShutdownSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A signal handler can reach nothing but what is global; it only writes to this pipe.
std::atomic<int> g_writeEnd{-1};
std::atomic<bool> g_received{false};

void restoreDefaults()
{
    for (const int number : ShutdownSignals::kSignals) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
    }
}

void onSignal(int number)
{
    const int savedErrno = errno;
    // Only what is safe in a handler: the next of these signals takes the default action.
    restoreDefaults();
    if (g_received.exchange(true)) {
        // A second one, taken by another thread before the defaults were back: it ends the
        // program now, by that signal, on whichever thread does not hold it blocked.
        ::kill(::getpid(), number);
        return;
    }
    const unsigned char byte = static_cast<unsigned char>(number);
    const int writeEnd = g_writeEnd.load();
    if (writeEnd != -1 && ::write(writeEnd, &byte, 1) < 0) {
        // A full pipe already holds a signal that the loop will see.
    }
    errno = savedErrno;
}

} // namespace

ShutdownSignals::ShutdownSignals(QObject *parent)
    : QObject(parent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // the signals keep their default action
    m_read = ends[0];
    g_received.store(false);
    g_writeEnd.store(ends[1]);
    m_notifier = new QSocketNotifier(m_read, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ShutdownSignals::onReadable);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : kSignals)
        sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

ShutdownSignals::~ShutdownSignals()
{
    if (m_read == -1)
        return;
    restoreDefaults();
    ::close(g_writeEnd.exchange(-1));
    delete m_notifier;
    ::close(m_read);
}

void ShutdownSignals::onReadable()
{
    unsigned char byte = 0;
    if (::read(m_read, &byte, 1) == 1)
        emit received(int(byte));
}
