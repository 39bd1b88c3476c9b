#pragma once

#include "session/Recording.h"

#include <QByteArray>

#include <unordered_map>
#include <vector>

namespace replay {

// The two ends of a conversation: the one that dialled (the client) and the one that answered.
enum class End : quint8 { Dialler = 0, Answerer = 1 };

// What one end sent before the other end sent something: the usual request/answer rhythm.
struct Turn
{
    int number = 0; // 1, 2, 3 ... in the conversation
    End end = End::Dialler;
    // Which exchange the turn belongs to: the dialler's k-th turn and the answer that follows
    // it share slot k; an answer before the dialler said anything (a greeting) has slot 0.
    int slot = 0;
    QByteArray bytes;
    session::Microseconds start = 0;
    session::Microseconds finish = 0;
};

struct Conversation
{
    quint32 connection = 0;
    session::Microseconds start = 0; // when the connection started
    std::vector<Turn> turns;

    // Adds bytes one end sent at time: to its last turn when it spoke last, as a new turn
    // otherwise.
    void append(End end, const QByteArray &bytes, session::Microseconds time);
    // All bytes one end sent, and its number of turns.
    qint64 bytesOf(End end) const;
    int turnsOf(End end) const;
};

// The direction that carries what end sent on a connection of side: a client connection's
// client is client→relay and its other end relay→client; the relay dials a server connection.
session::Direction directionOf(session::Side side, End end);

// The end of its connection that sent a chunk: the side's dialling direction is the dialler's.
End endOf(session::Direction direction);

// Numbers the turns of every connection as its chunks come, from their records alone, so that
// a transcript can show them without reading a byte: the numbers Conversation gives its turns.
class TurnCounter
{
public:
    // The turn the chunk belongs to; 0 for an empty chunk before its connection's first turn.
    int add(const session::ChunkRecord &chunk);
    void clear();

private:
    struct Spoken
    {
        End last = End::Dialler;
        int turns = 0;
    };
    std::unordered_map<quint32, Spoken> m_connections;
};

// The connection's conversation cut into turns; empty when it is not recorded.
Conversation conversationOf(const session::Recording &recording, quint32 connection);

// The first connection whose dialler sent something, or 0.
quint32 firstConversation(const session::Recording &recording);

} // namespace replay
