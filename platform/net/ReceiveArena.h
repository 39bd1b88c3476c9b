#pragma once

#include "net/PrefaultedBuffers.h"

#include <QByteArray>

// Consecutive reads of one reader into the same prepared buffer, each handed on as a chunk
// that shares it, until too little of it is left. Over loopback the system hands a large
// transfer on in pieces of about 64 KiB: a buffer the size of each piece would be mapped on
// its own and faulted in page by page, read after read, and a piece copied out of a larger
// buffer would cost a copy. The buffer goes back to its pool once the reader moved on and every
// chunk cut from it is gone. Used from one thread.
class ReceiveArena final
{
public:
    explicit ReceiveArena(PrefaultedBuffers &buffers) : m_buffers(buffers) {}

    // Where to read about wanted bytes (more if they fit): the rest of the current buffer, or
    // a fresh one when that is smaller than wanted and than a quarter of a buffer.
    char *room(qint64 wanted);
    // How many bytes fit at room().
    qint64 capacity() const { return m_lease.bytes.size() - m_used; }
    // The got bytes just read at room(), as a chunk sharing the buffer.
    QByteArray take(qint64 got);

private:
    PrefaultedBuffers &m_buffers;
    PrefaultedBuffers::Lease m_lease;
    qint64 m_used = 0;
};
