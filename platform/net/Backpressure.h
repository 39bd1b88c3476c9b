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
    // Measured on loopback, 256 MiB from a flooding client through two endpoints to a reader
    // in another process, with a 30 ms stall of the event loop every 100 ms (about the
    // window's longest): with a reader limited to 200 MB/s every mark from 512 KiB to 16 MiB
    // kept its pace (197-218 MB/s) while without one the queue grew to 214 MiB; with a reader
    // as fast as it goes the queue never passed 9 MiB by itself, and 4 MiB stayed within the
    // run's noise of no mark at all (756 against 767-799 MB/s; 680-907 over all marks). So
    // 4 MiB: sixteen reads' worth, and all that a peer that stops reading makes us hold.
    static constexpr qint64 kHighWaterBytes = 4 * 1024 * 1024;
    static constexpr qint64 kLowWaterBytes = kHighWaterBytes / 2;

    Backpressure(SocketEndpoint &sink, SocketEndpoint &source, QObject *parent = nullptr,
                 qint64 highWater = kHighWaterBytes);

private:
    void onQueueChanged(qint64 queued);

    SocketEndpoint &m_source;
    qint64 m_high;
    qint64 m_low;
};
