#pragma once

// What a session recorded: the connections, every chunk that crossed the relay and every
// connection event, in the order they happened. Readers (the conversation view, the capture
// export) only read these; SessionRecorder is the only writer.

#include "session/ChunkRecord.h"
#include "session/ChunkRecords.h"
#include "store/ChunkStore.h"
#include "store/ChunkedVector.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace session {

enum class EventKind : quint8 {
    Listening,
    ListenFailed,
    ClientArrived,
    ClientTurnedAway,
    AcceptFailed,
    Accepted,
    Connecting,
    Connected,
    ConnectFailed,
    PeerFinished,
    PeerClosed,
    PeerReset,
    ClosedByUser,
    SendPaused,
    SendResumed,
    Failed,
    GreetingForwarded, // the window held a server's first bytes for the arriving client
    TlsEstablished,    // a TLS handshake completed: version, cipher, names, certificates
    TlsFailed,         // a client's TLS handshake failed, or it spoke plain text
    CaptureGap,        // a connection read from a capture file lacks bytes here that were sent
    ResetByUser,       // the relay reset a connection
    FaultChanged,      // a fault or a rule was set, changed or switched off
    FaultActed,        // a fault or a rule acted on the traffic, or the user on held chunks
    BytesNotKept,      // traffic went on while the store could not keep it
    ClosedAfterFaults, // the relay's close, passed on after what the faults still sent on a closed connection
};

struct EventRecord
{
    Microseconds time = 0;
    EventKind kind = EventKind::Failed;
    Side side = Side::Client;
    quint32 connection = 0; // ConnectionRecord::id, 0 when it belongs to none (a listener)
    // How many chunks were recorded before it: its place among the chunks.
    qint64 chunksBefore = 0;
    QString text;   // one line in plain words
    QString reason; // the system's own reason, where there is one
};

// One client connection or one server connection (an attempt that failed is one too).
struct ConnectionRecord
{
    quint32 id = 0; // 1, 2, 3 ... in the order they started; never reused
    Side side = Side::Client;
    QString host;   // server: the host as typed
    quint16 hostPort = 0; // server: the port as typed
    QHostAddress localAddress;
    quint16 localPort = 0;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    bool established = false; // accepted or connected (not only attempted)
    // The window closed it while faults still had bytes for its peer: they were sent on it
    // after the close, and its end is the relay's close that followed them (or the peer's).
    bool closeFollowsFaults = false;
    Microseconds start = 0;
    Microseconds end = -1; // -1 while open
    QString endText;       // how it ended, in plain words

    qint64 bytesIn = 0; // from the peer to the relay
    qint64 bytesOut = 0; // from the relay to the peer
    qint64 chunksIn = 0;
    qint64 chunksOut = 0;

    bool isOpen() const { return end < 0; }
    Microseconds duration(Microseconds now) const { return (isOpen() ? now : end) - start; }
    // "127.0.0.1 51234", or the host as typed while nothing resolved yet.
    QString peerText() const;
};

// Where one chunk's bytes lie, taken on the recorder's thread (which alone may look at the
// recording's lists) so that another thread, a find's, can read them: the bytes themselves when
// they are held in memory, their span of the store's files otherwise. It keeps both alive.
class ChunkBytes
{
public:
    // The chunk's bytes into into, as ChunkStore::readPassing reads them; on any thread.
    void read(QByteArray &into) const;
    // How many bytes read() gives.
    qint64 length() const { return m_span ? m_span->length : m_inMemory.size(); }

private:
    friend class Recording;
    QByteArray m_inMemory;
    std::optional<StoredSpan> m_span;
    std::shared_ptr<const ChunkStore> m_store;
};

// Everything recorded so far. Chunks and events are each in the order they happened; an
// event's chunksBefore places it among the chunks.
class Recording
{
public:
    using Chunks = ChunkRecords;

    const Chunks &chunks() const { return m_chunks; }
    const std::vector<EventRecord> &events() const { return m_events; }
    const std::vector<ConnectionRecord> &connections() const { return m_connections; }
    // nullptr when the id is not (or no longer) recorded.
    const ConnectionRecord *connection(quint32 id) const;

    // Bytes each way over all connections since the start (Clear does not reset them).
    qint64 totalBytes(Direction direction) const { return m_totalBytes[int(direction)]; }

    // The chunk's bytes. They share memory with the store's cache where one cached block holds
    // them all, and are read from the store's file otherwise. On the recorder's thread only.
    QByteArray bytesOf(const ChunkRecord &chunk) const;
    // The chunk's bytes into into, for a pass over many chunks: see ChunkStore::readPassing.
    void readPassing(const ChunkRecord &chunk, QByteArray &into) const;
    // Where the chunk's bytes are, for reading them on another thread.
    ChunkBytes bytesSource(const ChunkRecord &chunk) const;
    // length bytes of the chunk from from, read the same way.
    QByteArray bytesOf(const ChunkRecord &chunk, qint64 from, qint64 length) const;
    // The store the chunks' bytes go to, or nullptr when they are held in memory.
    ChunkStore *store() const { return m_store.get(); }

    // The first chunks, whose bytes the store dropped for its disk budget: how many, their
    // bytes, and the time of the newest of them (0 while none was). Their records are not to
    // be read: the recording starts, for its readers, at chunk droppedChunks().
    std::size_t droppedChunks() const { return m_droppedChunks; }
    qint64 droppedBytes() const { return m_droppedBytes; }
    Microseconds droppedUntil() const { return m_droppedUntil; }
    // The stream offset where what is kept of one direction of one connection starts: the
    // bytes before it were dropped (or are all there is, for a stream with nothing kept).
    qint64 keptStreamStart(quint32 connection, Direction direction) const;

protected:
    // Makes chunk refer to bytes: the span they were stored at, or, without one, to a copy of
    // the QByteArray (which shares its memory) held here.
    void placeBytes(ChunkRecord &chunk, const std::optional<StoredSpan> &span, const QByteArray &bytes);
    // Lets go of every chunk's bytes.
    void dropBytes();
    // Lets go of the first chunks while their bytes lie in segments up to segment, which the
    // store dropped; returns whether any went.
    bool dropThroughSegment(quint64 segment);
    // Forgets what was dropped, for a recording that was cleared.
    void resetDropped();
    // Where a chunk's bytes lie in the store's files; none for a chunk held in memory.
    std::optional<StoredSpan> spanOf(const ChunkRecord &chunk) const;

    std::shared_ptr<ChunkStore> m_store;
    // The store's files that chunks refer to, in the order they were first used.
    std::vector<std::shared_ptr<const StoreSegment>> m_files;
    // Chunks kept in memory when there is no store. While a store cannot write, chunks are not
    // kept at all, so that a full disk does not turn the traffic into memory.
    ChunkedVector<QByteArray, 4096> m_inMemory;
    Chunks m_chunks;
    std::vector<EventRecord> m_events;
    std::vector<ConnectionRecord> m_connections; // ordered by id
    qint64 m_totalBytes[kDirectionCount] = {};
    std::size_t m_droppedChunks = 0;
    qint64 m_droppedBytes = 0;
    Microseconds m_droppedUntil = 0;
};

} // namespace session
