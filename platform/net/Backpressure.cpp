/*
 * Ties one endpoint's reading to the length of another's send queue.
 */
#include "net/Backpressure.h"

#include "net/SocketEndpoint.h"

Backpressure::Backpressure(SocketEndpoint &sink, SocketEndpoint &source, QObject *parent, qint64 highWater)
    : QObject(parent)
    , m_source(source)
    , m_high(highWater)
    , m_low(highWater / 2)
{
    connect(&sink, &SocketEndpoint::queueChanged, this, &Backpressure::onQueueChanged);
    // A queue that went with its connection holds nobody back.
    connect(&sink, &SocketEndpoint::closed, this, [this] { m_source.resumeReading(0); });
}

// Between the marks nothing changes, which avoids rapid switching: with marks of 4 and 2 MiB, a
// queue draining through 3 MiB stays paused.
void Backpressure::onQueueChanged(qint64 queued)
{
    if (queued > m_high)
        m_source.pauseReading(queued);
    else if (queued < m_low)
        m_source.resumeReading(queued);
}
