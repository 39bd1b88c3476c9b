#pragma once

#include "session/Recording.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace replay {

// A recording put together from outside the relay: read from a capture file, or made by a
// replay. Its chunks' bytes are held in memory. The views read it as they read a live one.
class AssembledRecording : public session::Recording
{
public:
    // Adds a connection; its id is kept when free and not 0, the next free one is taken
    // otherwise. Returns the id.
    quint32 addConnection(session::ConnectionRecord connection);
    void addChunk(quint32 connection, session::Direction direction, session::Microseconds time, const QByteArray &bytes);
    // Bytes the direction carried that are not known: the stream's offsets skip them, and a
    // CaptureGap event says so where they were.
    void addGap(quint32 connection, session::Direction direction, session::Microseconds time, qint64 length);
    // Placed after the chunks recorded so far.
    void addEvent(session::EventRecord event);
    void endConnection(quint32 connection, session::Microseconds time, const QString &how);
    session::ConnectionRecord *mutableConnection(quint32 id);
    // Copies one connection of another recording, its chunks, gaps and events, as a new
    // connection of this one; returns its id, 0 when other has no such connection.
    quint32 absorb(const session::Recording &other, quint32 connection, const QString &origin);
    // The same, sharing the bytes of the other's chunks instead of copying them.
    quint32 absorb(const AssembledRecording &other, quint32 connection, const QString &origin);
    // Keeps owner alive as long as this recording: what the bytes of its chunks lie in (a
    // mapped capture file) when they were added without a copy.
    void keepAlive(std::shared_ptr<const void> owner);

    // Where a connection came from ("from capture.pcapng", "replay of #3"); empty for none.
    QString originOf(quint32 connection) const;
    void setOrigin(quint32 connection, const QString &origin);

private:
    using BytesOf = std::function<QByteArray(const session::ChunkRecord &)>;
    quint32 absorbWith(const session::Recording &other, quint32 connection, const QString &origin, const BytesOf &bytesOf);

    std::map<quint32, QString> m_origins;
    std::vector<std::shared_ptr<const void>> m_owners;
    std::map<std::pair<quint32, int>, qint64> m_streamEnds; // (connection, direction) → next offset
    // The stream end used last: chunks come in runs of one connection and direction.
    std::pair<quint32, int> m_lastStream{0, -1};
    qint64 *m_lastStreamEnd = nullptr;
    qint64 &streamEnd(quint32 connection, session::Direction direction);
};

} // namespace replay
