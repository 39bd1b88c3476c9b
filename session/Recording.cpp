/*
 * Answers readers' questions about the recorded traffic and keeps the link between a chunk's
 * record and its bytes. placeBytes() writes that link, either an index into m_files with an offset
 * or an index into m_inMemory, and spanOf(), bytesSource() and both bytesOf() follow it back. When
 * the store gives up old segments, dropThroughSegment() moves the start of the recording forward
 * and releases those files, after which keptStreamStart() tells where a stream now begins.
 */
#include "session/Recording.h"

#include <algorithm>

namespace session {

QString directionName(Direction direction)
{
    switch (direction) {
    case Direction::ClientToRelay:
        return QStringLiteral("client→relay");
    case Direction::RelayToServer:
        return QStringLiteral("relay→server");
    case Direction::ServerToRelay:
        return QStringLiteral("server→relay");
    case Direction::RelayToClient:
        return QStringLiteral("relay→client");
    }
    return QString();
}

QString ConnectionRecord::peerText() const
{
    if (!peerAddress.isNull()) {
        QString address = peerAddress.toString();
        bool mapped = false;
        const QHostAddress v4(peerAddress.toIPv4Address(&mapped));
        if (mapped)
            address = v4.toString();
        return address + u' ' + QString::number(peerPort);
    }
    if (!host.isEmpty())
        return host + u':' + QString::number(hostPort);
    return QStringLiteral("(unknown)");
}

const ConnectionRecord *Recording::connection(quint32 id) const
{
    // The search needs m_connections sorted by id. Ids can have gaps, and it stops at the first id
    // not below the wanted one, so with 1, 4, 7 a search for 5 lands on 7 and gives nullptr.
    const auto it = std::lower_bound(m_connections.begin(), m_connections.end(), id,
                                     [](const ConnectionRecord &c, quint32 wanted) { return c.id < wanted; });
    return it != m_connections.end() && it->id == id ? &*it : nullptr;
}

QByteArray Recording::bytesOf(const ChunkRecord &chunk) const
{
    return bytesOf(chunk, 0, chunk.length);
}

std::optional<StoredSpan> Recording::spanOf(const ChunkRecord &chunk) const
{
    // An empty entry in m_files is a file that dropThroughSegment() released. The index is checked
    // against the size before it is used.
    if (chunk.inMemory || chunk.file >= m_files.size() || !m_store || !m_files[chunk.file])
        return std::nullopt;
    return StoredSpan{m_files[chunk.file], chunk.where, chunk.length};
}

void ChunkBytes::read(QByteArray &into) const
{
    if (m_span && m_store)
        m_store->readPassing(*m_span, into);
    else
        into = m_inMemory;
}

ChunkBytes Recording::bytesSource(const ChunkRecord &chunk) const
{
    ChunkBytes source;
    if (chunk.inMemory) {
        source.m_inMemory = m_inMemory[size_t(chunk.where)];
    } else if ((source.m_span = spanOf(chunk))) {
        source.m_store = m_store;
    }
    return source;
}

void Recording::readPassing(const ChunkRecord &chunk, QByteArray &into) const
{
    bytesSource(chunk).read(into);
}

QByteArray Recording::bytesOf(const ChunkRecord &chunk, qint64 from, qint64 length) const
{
    // Requests past the chunk's end are cut, not refused: for a chunk of 100 bytes, 50 bytes from
    // 90 become 10, and any from 120 become none.
    from = std::clamp<qint64>(from, 0, chunk.length);
    length = std::clamp<qint64>(length, 0, chunk.length - from);
    if (chunk.inMemory)
        return m_inMemory[size_t(chunk.where)].mid(from, length);
    const std::optional<StoredSpan> span = spanOf(chunk);
    if (!span || length == 0)
        return {};
    return m_store->read(*span, from, length);
}

void Recording::placeBytes(ChunkRecord &chunk, const std::optional<StoredSpan> &span, const QByteArray &bytes)
{
    chunk.length = bytes.size();
    if (span && span->segment) {
        // Chunks go to the store's newest file, so the file is nearly always the last one seen.
        auto known = std::find(m_files.rbegin(), m_files.rend(), span->segment);
        if (known == m_files.rend()) {
            m_files.push_back(span->segment);
            // Growing the vector can invalidate iterators, so known is taken afresh.
            known = m_files.rbegin();
        }
        // Turns the reverse position into a forward index: with three files and a match on the
        // last, the distance is 3 and the index 2.
        chunk.file = quint32(std::distance(known, m_files.rend()) - 1);
        chunk.where = span->offset;
        chunk.inMemory = 0;
        return;
    }
    chunk.inMemory = 1;
    chunk.where = qint64(m_inMemory.size());
    m_inMemory.push_back(bytes);
}

bool Recording::dropThroughSegment(quint64 segment)
{
    const std::size_t before = m_droppedChunks;
    std::size_t next = m_droppedChunks;
    // Only an unbroken run from the front goes: the first chunk held in memory or lying in a newer
    // segment ends it, so one count describes everything dropped.
    for (; next < m_chunks.size(); ++next) {
        const ChunkRecord chunk = m_chunks[next];
        if (chunk.inMemory || chunk.file >= m_files.size())
            break;
        const std::shared_ptr<const StoreSegment> &file = m_files[chunk.file];
        if (file && file->id() > segment)
            break;
        m_droppedBytes += chunk.length;
        m_droppedUntil = chunk.time;
    }
    m_droppedChunks = next;
    m_chunks.dropBefore(next);
    // Entries are emptied but not erased, because each chunk's file is an index into this list and
    // erasing would shift the later ones.
    for (std::shared_ptr<const StoreSegment> &file : m_files) {
        if (file && file->id() <= segment)
            file.reset();
    }
    return next != before;
}

void Recording::resetDropped()
{
    m_droppedChunks = 0;
    m_droppedBytes = 0;
    m_droppedUntil = 0;
}

qint64 Recording::keptStreamStart(quint32 connection, Direction direction) const
{
    for (std::size_t i = m_droppedChunks; i < m_chunks.size(); ++i) {
        const ChunkRecord chunk = m_chunks[i];
        if (chunk.connection == connection && chunk.dir() == direction)
            return chunk.offset;
    }
    const ConnectionRecord *record = this->connection(connection);
    if (!record)
        return 0;
    return isInbound(direction) ? record->bytesIn : record->bytesOut;
}

void Recording::dropBytes()
{
    // The recording lets go of its own hold on the segments before it asks the store to drop
    // unused blocks.
    m_files.clear();
    m_files.shrink_to_fit();
    m_inMemory = {};
    if (m_store)
        m_store->dropUnusedBlocks();
}

} // namespace session
