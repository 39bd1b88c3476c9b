#pragma once

#include <QString>
#include <QtGlobal>

#include <type_traits>

// One chunk of a recording as its readers see it, and the words for its direction.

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
// Pages of records are written to files and read back as bytes.
static_assert(std::is_trivially_copyable_v<ChunkRecord>);

} // namespace session
