#pragma once

// What a session recorded: the connections, every chunk that crossed the relay and every
// connection event, in the order they happened. Readers (the conversation view, the capture
// export) only read these; SessionRecorder is the only writer.

#include "text/ChunkedVector.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>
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
};

// One chunk. data shares its bytes with the boxes and the endpoints: it is never copied.
struct ChunkRecord
{
    QByteArray data;
    Microseconds time = 0;
    // Where the chunk's first byte lies in its direction's stream of its connection.
    qint64 offset = 0;
    quint32 connection : 24 = 0; // ConnectionRecord::id
    quint32 direction : 2 = 0;   // Direction
    quint32 origin : 2 = 0;      // ChunkOrigin
    // For a received chunk: microseconds until it was forwarded, or kNotForwarded.
    qint32 forwardDelay = kNotForwarded;

    static constexpr qint32 kNotForwarded = -1;

    Direction dir() const { return Direction(direction); }
    ChunkOrigin from() const { return ChunkOrigin(origin); }
    qint64 size() const { return data.size(); }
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

protected:
    Chunks m_chunks;
    std::vector<EventRecord> m_events;
    std::vector<ConnectionRecord> m_connections; // ordered by id
    qint64 m_totalBytes[kDirectionCount] = {};
};

} // namespace session
