#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

// A timer on the thread of the window that notes how late each of its ticks comes: the worst
// lateness is the longest time the event loop was kept from running anything else.
class StallMonitor final : public QObject
{
    Q_OBJECT

public:
    explicit StallMonitor(int intervalMs, QObject *parent = nullptr);

    // Runs on every tick, after the lateness was noted.
    void setOnTick(std::function<void()> onTick) { m_onTick = std::move(onTick); }
    void start();
    void stop();
    double longestStallMs() const { return m_longestStallNs / 1e6; }
    int ticks() const { return m_ticks; }

private:
    void tick();

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastTickNs = 0;
    qint64 m_longestStallNs = 0;
    int m_intervalMs;
    int m_ticks = 0;
    std::function<void()> m_onTick;
};
