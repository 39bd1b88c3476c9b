#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

// Keeps the thread's event loop turning, rather than sleeping, for a moment after traffic was
// handled, so that the answer to a chunk just relayed is taken as soon as it arrives. A thread
// that sleeps waits for its CPU to wake from idle first, several times per round trip through
// the relay, which can take longer than the relay's own work on a small message.
//
// It costs a busy thread for the window after each poke, and nothing once traffic stops.
class EventLoopSpin final : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::microseconds kWindow{50};

    explicit EventLoopSpin(std::chrono::nanoseconds window = kWindow, QObject *parent = nullptr);

    // Traffic was handled, or is being: the window starts once the loop turns again, that is
    // after every handler of this traffic returned.
    void poke();
    bool spinning() const { return m_turns.isActive(); }

private:
    void onTurn();

    const qint64 m_windowNs;
    QTimer m_turns;        // interval 0: the loop polls without waiting while it runs
    QElapsedTimer m_since; // invalid until the first turn after a poke
};
