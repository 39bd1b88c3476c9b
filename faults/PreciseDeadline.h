#pragma once

#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace faults {

// Fires once when a deadline on the monotonic clock passes, as closely as the system wakes a
// thread: the event loop sees a timer file become readable. A QTimer is armed in whole
// milliseconds and the loop's wait is rounded up to the next one, which puts a delayed chunk
// up to a millisecond late. Without timer files it falls back to such a QTimer.
class PreciseDeadline final : public QObject
{
    Q_OBJECT

public:
    explicit PreciseDeadline(QObject *parent = nullptr);
    ~PreciseDeadline() override;

    // From now on; replaces an earlier deadline. Zero or less fires on the next pass of the loop.
    void startIn(qint64 ns);
    void stop();
    bool isActive() const { return m_active; }
    // Until the deadline, 0 once it passed.
    qint64 remainingNs() const;

signals:
    void timeout();

private:
    void fire();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_fallback;
    qint64 m_deadlineNs = 0; // on the monotonic clock
    bool m_active = false;
};

} // namespace faults
