#include "replay/AssembledRecording.h"

#include <algorithm>
#include <limits>

namespace replay {

using session::ConnectionRecord;
using session::Direction;

quint32 AssembledRecording::addConnection(ConnectionRecord connection)
{
    if (connection.id == 0 || this->connection(connection.id)) {
        quint32 next = 1;
        for (const ConnectionRecord &known : m_connections)
            next = std::max(next, known.id + 1);
        connection.id = next;
    }
    const auto at = std::lower_bound(m_connections.begin(), m_connections.end(), connection.id,
                                     [](const ConnectionRecord &c, quint32 id) { return c.id < id; });
    const quint32 id = connection.id;
    m_connections.insert(at, std::move(connection));
    return id;
}

qint64 &AssembledRecording::streamEnd(quint32 connection, Direction direction)
{
    const std::pair key{connection, int(direction)};
    if (key != m_lastStream || !m_lastStreamEnd) {
        m_lastStream = key;
        m_lastStreamEnd = &m_streamEnds[key]; // map nodes stay where they are
    }
    return *m_lastStreamEnd;
}

ConnectionRecord *AssembledRecording::mutableConnection(quint32 id)
{
    return const_cast<ConnectionRecord *>(connection(id));
}

void AssembledRecording::addChunk(quint32 connection, Direction direction, session::Microseconds time,
                                  const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    qint64 &streamEnd = this->streamEnd(connection, direction);
    session::ChunkRecord chunk;
    chunk.time = time;
    chunk.offset = streamEnd;
    chunk.connection = connection;
    chunk.direction = quint32(direction);
    chunk.origin = quint32(session::isInbound(direction) ? session::ChunkOrigin::Received : session::ChunkOrigin::Forwarded);
    placeBytes(chunk, std::nullopt, bytes);
    streamEnd += bytes.size();
    m_chunks.push_back(chunk);
    m_totalBytes[int(direction)] += bytes.size();
    if (ConnectionRecord *record = mutableConnection(connection)) {
        if (session::isInbound(direction)) {
            record->bytesIn += bytes.size();
            ++record->chunksIn;
        } else {
            record->bytesOut += bytes.size();
            ++record->chunksOut;
        }
    }
}

void AssembledRecording::addGap(quint32 connection, Direction direction, session::Microseconds time, qint64 length)
{
    if (length <= 0)
        return;
    qint64 &streamEnd = this->streamEnd(connection, direction);
    session::EventRecord event;
    event.time = time;
    event.kind = session::EventKind::CaptureGap;
    event.side = session::sideOf(direction);
    event.connection = connection;
    event.text = QStringLiteral("Gap: %1 bytes %2 missing from the capture (stream offset %3)")
                     .arg(length)
                     .arg(session::directionName(direction))
                     .arg(streamEnd);
    streamEnd += length;
    addEvent(std::move(event));
}

void AssembledRecording::addEvent(session::EventRecord event)
{
    event.chunksBefore = qint64(m_chunks.size());
    m_events.push_back(std::move(event));
}

void AssembledRecording::endConnection(quint32 connection, session::Microseconds time, const QString &how)
{
    if (ConnectionRecord *record = mutableConnection(connection); record && record->isOpen()) {
        record->end = std::max(time, record->start);
        record->endText = how;
    }
}

quint32 AssembledRecording::absorb(const session::Recording &other, quint32 connection, const QString &origin)
{
    return absorbWith(other, connection, origin, [&other](const session::ChunkRecord &chunk) { return other.bytesOf(chunk); });
}

quint32 AssembledRecording::absorb(const AssembledRecording &other, quint32 connection, const QString &origin)
{
    for (const std::shared_ptr<const void> &owner : other.m_owners) {
        if (std::find(m_owners.begin(), m_owners.end(), owner) == m_owners.end())
            m_owners.push_back(owner);
    }
    return absorbWith(other, connection, origin, [&other](const session::ChunkRecord &chunk) {
        return chunk.inMemory ? other.m_inMemory[size_t(chunk.where)] : other.bytesOf(chunk);
    });
}

void AssembledRecording::keepAlive(std::shared_ptr<const void> owner)
{
    m_owners.push_back(std::move(owner));
}

quint32 AssembledRecording::absorbWith(const session::Recording &other, quint32 connection, const QString &origin,
                                       const BytesOf &bytesOf)
{
    const ConnectionRecord *source = other.connection(connection);
    if (!source)
        return 0;
    ConnectionRecord copy = *source;
    copy.id = 0;
    copy.bytesIn = copy.bytesOut = copy.chunksIn = copy.chunksOut = 0;
    const quint32 id = addConnection(copy);
    setOrigin(id, origin);
    const auto &chunks = other.chunks();
    const auto &events = other.events();
    size_t nextEvent = 0;
    const auto eventsBefore = [&](qint64 chunkIndex) {
        for (; nextEvent < events.size() && events[nextEvent].chunksBefore <= chunkIndex; ++nextEvent) {
            const session::EventRecord &event = events[nextEvent];
            if (event.connection != connection)
                continue;
            session::EventRecord moved = event;
            moved.connection = id;
            addEvent(std::move(moved));
        }
    };
    // Chunks a disk budget dropped are gone: the copy starts at the first one kept, at its offset.
    for (size_t i = other.droppedChunks(); i < chunks.size(); ++i) {
        eventsBefore(qint64(i));
        const session::ChunkRecord &chunk = chunks[i];
        if (chunk.connection != connection)
            continue;
        // A gap before the chunk keeps the chunk at its place in the stream.
        qint64 &streamEnd = this->streamEnd(id, chunk.dir());
        if (chunk.offset > streamEnd)
            streamEnd = chunk.offset;
        addChunk(id, chunk.dir(), chunk.time, bytesOf(chunk));
    }
    eventsBefore(std::numeric_limits<qint64>::max());
    return id;
}

QString AssembledRecording::originOf(quint32 connection) const
{
    const auto it = m_origins.find(connection);
    return it == m_origins.end() ? QString() : it->second;
}

void AssembledRecording::setOrigin(quint32 connection, const QString &origin)
{
    m_origins[connection] = origin;
}

} // namespace replay
