#pragma once

#include <QObject>

class SocketEndpoint;

// Stops reading from the endpoint that feeds another one while too much waits to be sent on
// that other one, and reads again once it has drained below half of that. Nothing is
// dropped: the feeding peer's bytes wait in the system, and its sending slows to what the
// other peer takes.
class Backpressure final : public QObject
{
public:
    // Sixteen reads' worth: enough that a fast reader keeps its pace through the window's
    // longest stalls, and all that a peer that stops reading makes the relay hold.
    static constexpr qint64 kHighWaterBytes = 4 * 1024 * 1024;
    static constexpr qint64 kLowWaterBytes = kHighWaterBytes / 2;

    Backpressure(SocketEndpoint &sink, SocketEndpoint &source, QObject *parent = nullptr,
                 qint64 highWater = kHighWaterBytes);

private:
    void onQueueChanged(qint64 queued);

    SocketEndpoint &m_source;
    qint64 m_high;
    qint64 m_low;
    qint64 m_lastQueued = 0;
};
