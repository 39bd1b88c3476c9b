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
    connect(&sink, &SocketEndpoint::closed, this, [this] {
        m_lastQueued = 0;
        m_source.resumeReading(0);
    });
}

void Backpressure::onQueueChanged(qint64 queued)
{
    // Only bytes queued beyond the mark stop the reading; a queue that is draining (its bytes
    // go out from another thread, told later) never stops a connection that began meanwhile.
    const bool grew = queued > m_lastQueued;
    m_lastQueued = queued;
    if (queued > m_high) {
        if (grew)
            m_source.pauseReading(queued);
    } else if (queued < m_low) {
        m_source.resumeReading(queued);
    }
}
