#include "faults/PreciseDeadline.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#ifdef __linux__
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace faults {

namespace {

qint64 monotonicNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

PreciseDeadline::PreciseDeadline(QObject *parent)
    : QObject(parent)
{
    m_fallback.setSingleShot(true);
    m_fallback.setTimerType(Qt::PreciseTimer);
    connect(&m_fallback, &QTimer::timeout, this, &PreciseDeadline::fire);
#ifdef __linux__
    // steady_clock is CLOCK_MONOTONIC on Linux.
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            quint64 expirations = 0;
            while (::read(m_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
            }
            fire();
        });
    }
#endif
}

PreciseDeadline::~PreciseDeadline()
{
#ifdef __linux__
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

void PreciseDeadline::startIn(qint64 ns)
{
    ns = std::max<qint64>(ns, 0);
    m_deadlineNs = monotonicNs() + ns;
    m_active = true;
#ifdef __linux__
    if (m_fd >= 0) {
        itimerspec expiry{};
        // A zero it_value would disarm the timer: the earliest nanosecond instead.
        const qint64 at = std::max<qint64>(m_deadlineNs, 1);
        expiry.it_value.tv_sec = time_t(at / 1'000'000'000);
        expiry.it_value.tv_nsec = long(at % 1'000'000'000);
        if (::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &expiry, nullptr) == 0)
            return;
    }
#endif
    const qint64 ms = std::min<qint64>((ns + 999'999) / 1'000'000, std::numeric_limits<int>::max());
    m_fallback.start(int(ms));
}

void PreciseDeadline::stop()
{
    // Nothing is armed: every connection's end stops its stages' deadlines, mostly unused,
    // and a timer file disarmed again would be a system call each for nothing. A timer file
    // that expired unread is harmless: fire() ignores it once inactive.
    if (!m_active)
        return;
    m_active = false;
    m_fallback.stop();
#ifdef __linux__
    if (m_fd >= 0) {
        const itimerspec off{};
        ::timerfd_settime(m_fd, 0, &off, nullptr);
    }
#endif
}

qint64 PreciseDeadline::remainingNs() const
{
    return m_active ? std::max<qint64>(m_deadlineNs - monotonicNs(), 0) : 0;
}

void PreciseDeadline::fire()
{
    if (!m_active)
        return;
    m_active = false;
    emit timeout();
}

} // namespace faults
