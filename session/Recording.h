#pragma once

// What a session recorded: the connections, every chunk that crossed the relay and every
// connection event, in the order they happened. Readers (the conversation view, the capture
// export) only read these; SessionRecorder is the only writer.

#include "store/ChunkStore.h"
#include "store/ChunkedVector.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace session {

// Times are wall-clock microseconds since 1970-01-01 UTC.
using Microseconds = qint64;

enum class Side : quint8 { Client = 0, Server = 1 };

// The four legs of the relay. The relay itself is the middle: a client's bytes come in as
// ClientToRelay and leave, when forwarded, as RelayToServer.
enum class Direction : quint8 {
    ClientToRelay = 0,
    RelayToServer = 1,
    ServerToRelay = 2,
    RelayToClient = 3,
};
inline constexpr int kDirectionCount = 4;

constexpr Side sideOf(Direction direction)
{
    return direction == Direction::ClientToRelay || direction == Direction::RelayToClient ? Side::Client
                                                                                          : Side::Server;
}
// True for the bytes a peer sent to the relay, false for what the relay sent to a peer.
constexpr bool isInbound(Direction direction)
{
    return direction == Direction::ClientToRelay || direction == Direction::ServerToRelay;
}
constexpr Direction inboundOf(Side side)
{
    return side == Side::Client ? Direction::ClientToRelay : Direction::ServerToRelay;
}
constexpr Direction outboundOf(Side side)
{
    return side == Side::Client ? Direction::RelayToClient : Direction::RelayToServer;
}
// "client→relay", "relay→server", ...
QString directionName(Direction direction);

enum class ChunkOrigin : quint8 {
    Received = 0,   // taken from a peer
    Forwarded = 1,  // sent on to the other peer, the very bytes received
    SentByHand = 2, // sent from a send box
    Altered = 3,    // sent on as a fault made it: a piece of a chunk, or a replaced or edited one
};

// One chunk. Its bytes are not here: they lie in the boxes' store, in the very file span that
// the boxes refer to (or, without a store, among the recording's chunks held in memory), so a
// recording costs the same few bytes per chunk whatever the traffic. Recording::bytesOf reads them.
struct ChunkRecord
{
    Microseconds time = 0;
    // Where the chunk's first byte lies in its direction's stream of its connection.
    qint64 offset = 0;
    // Where its bytes are: an offset in the file Recording keeps at index file, or, when
    // inMemory, an index among the chunks held in memory.
    qint64 where = 0;
    qint64 length = 0;
    quint32 file = 0;
    quint32 connection : 24 = 0; // ConnectionRecord::id
    quint32 direction : 2 = 0;   // Direction
    quint32 origin : 2 = 0;      // ChunkOrigin
    quint32 inMemory : 1 = 0;
    // For a received chunk: microseconds until it was forwarded, or kNotForwarded.
    qint32 forwardDelay = kNotForwarded;

    static constexpr qint32 kNotForwarded = -1;

    Direction dir() const { return Direction(direction); }
    ChunkOrigin from() const { return ChunkOrigin(origin); }
    qint64 size() const { return length; }
    bool wasForwarded() const { return forwardDelay != kNotForwarded; }
};
static_assert(sizeof(ChunkRecord) <= 48, "a chunk's metadata must stay within 48 bytes");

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
    using Chunks = ChunkedVector<ChunkRecord, 4096>;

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

protected:
    // Makes chunk refer to bytes: the span they were stored at, or, without one, to a copy of
    // the QByteArray (which shares its memory) held here.
    void placeBytes(ChunkRecord &chunk, const std::optional<StoredSpan> &span, const QByteArray &bytes);
    // Lets go of every chunk's bytes.
    void dropBytes();
    // Where a chunk's bytes lie in the store's files; none for a chunk held in memory.
    std::optional<StoredSpan> spanOf(const ChunkRecord &chunk) const;

    std::shared_ptr<ChunkStore> m_store;
    // The store's files that chunks refer to, in the order they were first used.
    std::vector<std::shared_ptr<const StoreSegment>> m_files;
    // Chunks kept in memory: when there is no store, or once it has failed (a full disk), so the
    // conversation stays whole while the boxes stop growing.
    ChunkedVector<QByteArray, 4096> m_inMemory;
    Chunks m_chunks;
    std::vector<EventRecord> m_events;
    std::vector<ConnectionRecord> m_connections; // ordered by id
    qint64 m_totalBytes[kDirectionCount] = {};
};

} // namespace session
