#pragma once

#include "session/ChunkRecord.h"

#include <QString>

#include <limits>
#include <optional>

namespace conversation {

// What a chunk's header line says. It is gathered where the records may be read (the window's
// thread) and holds only values, so that the line can be formed on any thread.
struct HeaderFacts
{
    session::ChunkRecord chunk;
    // The time of the chunk shown before it in the view; none for the first one shown.
    std::optional<session::Microseconds> previousTime;
    // The chunk's peer (ConnectionRecord::peerText) while every connection is shown; none hides
    // the connection.
    std::optional<QString> peer;
    // The chunk's turn in its connection's conversation while turns are shown; 0 shows none.
    int turn = 0;
};

// Times of day in the machine's zone, "12:03:04.500123". Asking the system for the zone's
// offset takes a lock and looks at the zone's file each time, which serialised a find's threads
// over hundreds of thousands of lines; the offset is kept for the quarter of an hour it holds
// in (zones change their offsets only at whole quarters of an hour). One per thread.
class LocalTimeOfDay final
{
public:
    QString text(session::Microseconds time);

private:
    qint64 m_quarter = std::numeric_limits<qint64>::min();
    qint64 m_offsetMs = 0;
};

// A chunk's header line, ">> 12:03:04.500123  +1.250 ms  client→relay  42 bytes  offset 0 …":
// the only place one is formed, so what is painted, saved and found is always the same text.
QString headerLine(const HeaderFacts &facts, LocalTimeOfDay &times);

} // namespace conversation
