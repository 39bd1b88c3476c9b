#pragma once

#include "session/ChunkRecord.h"

#include <QString>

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
};

// A chunk's header line, ">> 12:03:04.500123  +1.250 ms  client→relay  42 bytes  offset 0 …":
// the only place one is formed, so what is painted, saved and found is always the same text.
QString headerLine(const HeaderFacts &facts);

} // namespace conversation
