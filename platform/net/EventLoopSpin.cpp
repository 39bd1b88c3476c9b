/*
 * A zero-interval timer keeps the loop turning: poke() invalidates the clock, the next turn starts
 * it, and later turns stop the timer once the window has passed.
 */
#include "net/EventLoopSpin.h"

EventLoopSpin::EventLoopSpin(std::chrono::nanoseconds window, QObject *parent)
    : QObject(parent)
    , m_windowNs(window.count())
{
    m_turns.setInterval(0);
    connect(&m_turns, &QTimer::timeout, this, &EventLoopSpin::onTurn);
}

void EventLoopSpin::poke()
{
    m_since.invalidate();
    if (!m_turns.isActive())
        m_turns.start();
}

void EventLoopSpin::onTurn()
{
    if (!m_since.isValid()) {
        m_since.start();
        return;
    }
    if (m_since.nsecsElapsed() >= m_windowNs)
        m_turns.stop();
}
