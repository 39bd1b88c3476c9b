#include "replay/Turns.h"

#include <algorithm>

namespace replay {

using session::Direction;
using session::Side;

void Conversation::append(End end, const QByteArray &bytes, session::Microseconds time)
{
    if (bytes.isEmpty())
        return;
    if (!turns.empty() && turns.back().end == end) {
        turns.back().bytes += bytes;
        turns.back().finish = time;
        return;
    }
    Turn turn;
    turn.number = int(turns.size()) + 1;
    turn.end = end;
    const int diallerTurns = turnsOf(End::Dialler);
    turn.slot = end == End::Dialler ? diallerTurns + 1 : diallerTurns;
    turn.bytes = bytes;
    turn.start = turn.finish = time;
    turns.push_back(std::move(turn));
}

qint64 Conversation::bytesOf(End end) const
{
    qint64 total = 0;
    for (const Turn &turn : turns)
        total += turn.end == end ? turn.bytes.size() : 0;
    return total;
}

int Conversation::turnsOf(End end) const
{
    return int(std::count_if(turns.begin(), turns.end(), [end](const Turn &turn) { return turn.end == end; }));
}

Direction directionOf(Side side, End end)
{
    if (side == Side::Client)
        return end == End::Dialler ? Direction::ClientToRelay : Direction::RelayToClient;
    return end == End::Dialler ? Direction::RelayToServer : Direction::ServerToRelay;
}

End endOf(Direction direction)
{
    return direction == directionOf(session::sideOf(direction), End::Dialler) ? End::Dialler : End::Answerer;
}

int TurnCounter::add(const session::ChunkRecord &chunk)
{
    Spoken &spoken = m_connections[chunk.connection];
    const End end = endOf(chunk.dir());
    // An empty chunk starts no turn, as Conversation::append takes none.
    if (chunk.size() > 0 && (spoken.turns == 0 || spoken.last != end)) {
        ++spoken.turns;
        spoken.last = end;
    }
    return spoken.turns;
}

void TurnCounter::clear()
{
    m_connections.clear();
}

Conversation conversationOf(const session::Recording &recording, quint32 connection)
{
    Conversation conversation;
    const session::ConnectionRecord *record = recording.connection(connection);
    if (!record)
        return conversation;
    conversation.connection = connection;
    conversation.start = record->start;
    const Direction dialler = directionOf(record->side, End::Dialler);
    const Direction answerer = directionOf(record->side, End::Answerer);
    QByteArray bytes;
    const auto &chunks = recording.chunks();
    for (size_t i = recording.droppedChunks(); i < chunks.size(); ++i) {
        const session::ChunkRecord &chunk = chunks[i];
        if (chunk.connection != connection || (chunk.dir() != dialler && chunk.dir() != answerer))
            continue;
        recording.readPassing(chunk, bytes);
        conversation.append(chunk.dir() == dialler ? End::Dialler : End::Answerer, bytes, chunk.time);
    }
    return conversation;
}

quint32 firstConversation(const session::Recording &recording)
{
    quint32 first = 0;
    const auto &chunks = recording.chunks();
    for (size_t i = recording.droppedChunks(); i < chunks.size(); ++i) {
        const session::ChunkRecord &chunk = chunks[i];
        if (first != 0 && chunk.connection >= first)
            continue;
        const session::ConnectionRecord *connection = recording.connection(chunk.connection);
        if (connection && chunk.dir() == directionOf(connection->side, End::Dialler))
            first = chunk.connection;
    }
    return first;
}

} // namespace replay
