/*
 * Measures how long the event loop was held up, by comparing the time between two timer ticks with
 * the interval that was asked for. start() clears the figures, each tick keeps the larger
 * lateness, and stop() adds the unfinished last gap.
 */
#include "StallMonitor.h"

#include <algorithm>

StallMonitor::StallMonitor(int intervalMs, QObject *parent)
    : QObject(parent)
    , m_intervalMs(intervalMs)
{
    m_timer.setObjectName(QStringLiteral("benchStallMonitor"));
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &StallMonitor::tick);
}

void StallMonitor::start()
{
    m_clock.start();
    m_lastTickNs = 0;
    m_longestStallNs = 0;
    m_ticks = 0;
    m_timer.start();
}

void StallMonitor::stop()
{
    m_timer.stop();
    // The time since the last tick counts too: a stall can be going on when the run ends.
    const qint64 late = m_clock.nsecsElapsed() - m_lastTickNs - qint64(m_intervalMs) * 1000000;
    m_longestStallNs = std::max(m_longestStallNs, late);
}

void StallMonitor::tick()
{
    const qint64 now = m_clock.nsecsElapsed();
    // With a 5 ms interval, a tick 12 ms after the previous one is 7 ms late. An early tick gives
    // a negative value, which the maximum drops.
    const qint64 late = now - m_lastTickNs - qint64(m_intervalMs) * 1000000;
    m_longestStallNs = std::max(m_longestStallNs, late);
    m_lastTickNs = now;
    ++m_ticks;
    if (m_onTick)
        m_onTick();
}
