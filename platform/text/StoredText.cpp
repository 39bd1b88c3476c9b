/*
 * Keeps a text as an ordered list of pieces, each a span of the store's files or a byte array in
 * memory, beside a parallel list of running end offsets. A position is found by binary search in
 * those ends, then read from the array or through the store. Appending extends the last piece or
 * adds one, while an edit or a cut first splits pieces so that whole ones can be erased. The
 * pieces, their ends and the total size describe the same state, so whatever changes one must
 * bring the others along before the next lookup.
 */
#include "text/StoredText.h"

#include "store/SharedBytes.h"

#include <algorithm>

namespace {
// An edit inside a piece in memory smaller than this is made in place, and a piece in memory
// smaller than this takes small chunks appended after it.
constexpr qint64 kEditInPlaceLimit = 64 * 1024;
// Chunks at least this large are kept in memory as pieces of their own, shared with whoever
// else holds them (the other box a forwarded chunk goes to): many tiny chunks would cost a
// piece each.
constexpr qint64 kSharedChunkMin = 4096;
// Searching backwards in files reads this much at a time.
constexpr qint64 kSearchWindow = 64 * 1024;
}

bool StoredText::append(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return true;
    if (!m_store) {
        appendInMemory(bytes);
        return true;
    }
    const std::optional<StoredSpan> span = m_store->append(bytes);
    // Nothing has been changed at this point, so a refused append leaves the text as it was.
    if (!span)
        return false;
    appendSpan(*span);
    return true;
}

bool StoredText::appendStored(const QByteArray &bytes, const std::optional<StoredSpan> &span)
{
    // The span is used only if its length matches the chunk; otherwise the bytes take the ordinary
    // path and are stored from scratch.
    if (!m_store || !span || !span->segment || span->length != bytes.size())
        return append(bytes);
    appendSpan(*span);
    return true;
}

void StoredText::appendSpan(const StoredSpan &span)
{
    if (!span.segment || span.length <= 0)
        return;
    if (!m_pieces.empty()) {
        StoredSpan &last = m_pieces.back().span;
        // Two spans join only if the new one starts at the byte after the last: offset 100 with
        // length 50 takes a span at 150. This keeps the list short when a text is the only one
        // being appended.
        if (last.segment == span.segment && last.offset + last.length == span.offset) {
            // Consecutive in the same file: one piece.
            last.length += span.length;
            m_size += span.length;
            m_ends.back() = m_size;
            return;
        }
    }
    m_pieces.push_back(Piece{span, {}});
    m_size += span.length;
    m_ends.push_back(m_size);
}

void StoredText::appendInMemory(const QByteArray &bytes)
{
    // Growing the last array stops once it reaches 64 KiB, so a merged piece ends at 69630 bytes
    // at most (65535 + 4095). A larger chunk becomes its own piece and shares the caller's array.
    if (!m_pieces.empty() && !m_pieces.back().span.segment && bytes.size() < kSharedChunkMin
        && m_pieces.back().bytes.size() < kEditInPlaceLimit) {
        m_pieces.back().bytes.append(bytes);
    } else {
        m_pieces.push_back(Piece{{}, bytes});
        // Only makes room for the new piece; the real end is written below, once m_size has grown.
        m_ends.push_back(m_size);
    }
    m_size += bytes.size();
    m_ends.back() = m_size;
}

std::vector<QByteArray> StoredText::clear()
{
    std::vector<QByteArray> inMemory;
    for (Piece &piece : m_pieces) {
        if (!piece.span.segment)
            inMemory.push_back(std::move(piece.bytes));
    }
    // The spans are released here, while the arrays moved out above live on in the result.
    m_pieces.clear();
    m_ends.clear();
    m_size = 0;
    return inMemory;
}

// The last matching piece decides, and the scan does not stop at a higher id. With 100 bytes in
// segment 1, 20 in memory, 50 in segment 2 and more in segment 3, asking for 2 gives 170.
qint64 StoredText::prefixThroughSegment(quint64 segment) const
{
    qint64 through = 0;
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        const StoredSpan &span = m_pieces[i].span;
        if (span.segment && span.segment->id() <= segment)
            through = m_ends[i];
    }
    return through;
}

qint64 StoredText::dropThroughSegment(quint64 segment)
{
    const qint64 dropped = prefixThroughSegment(segment);
    dropPrefix(dropped);
    return dropped;
}

void StoredText::dropPrefix(qint64 bytes)
{
    bytes = std::clamp<qint64>(bytes, 0, m_size);
    if (bytes == 0)
        return;
    splitAt(bytes);
    // For the full size locate() would give the last piece, not the place past it, and that piece
    // would survive.
    const size_t through = bytes == m_size ? m_pieces.size() : locate(bytes).piece;
    m_pieces.erase(m_pieces.begin(), m_pieces.begin() + qsizetype(through));
    m_ends.erase(m_ends.begin(), m_ends.begin() + qsizetype(through));
    // The remaining ends still count from the old beginning: {4, 10, 15} cut by 4 becomes {6, 11}.
    for (qint64 &end : m_ends)
        end -= bytes;
    m_size -= bytes;
}

void StoredText::releaseUnusedStorage() const
{
    if (m_store)
        m_store->dropUnusedBlocks();
}

// Needs at least one piece, so callers rule out an empty text first. A position on a boundary
// belongs to the piece that starts there: with ends {5, 9}, 5 gives piece 1 at offset 0, and 9
// gives piece 1 at offset 4.
StoredText::Location StoredText::locate(qint64 pos) const
{
    // The piece that holds pos; pos == size maps to the end of the last piece.
    auto it = std::upper_bound(m_ends.begin(), m_ends.end(), pos);
    if (it == m_ends.end())
        return {m_pieces.size() - 1, m_pieces.back().size()};
    const size_t index = size_t(it - m_ends.begin());
    const qint64 start = index == 0 ? 0 : m_ends[index - 1];
    return {index, pos - start};
}

QByteArray StoredText::pieceBytes(const Piece &piece, qint64 offset, qint64 length) const
{
    // A whole array is returned as is, sharing its memory; only a part is copied.
    if (!piece.span.segment)
        return offset == 0 && length == piece.bytes.size() ? piece.bytes : piece.bytes.mid(offset, length);
    return m_store->read(piece.span, offset, length);
}

char StoredText::at(qint64 pos) const
{
    Q_ASSERT(pos >= 0 && pos < m_size);
    const Location loc = locate(pos);
    const Piece &piece = m_pieces[loc.piece];
    if (!piece.span.segment)
        return piece.bytes.at(loc.offset);
    const QByteArray run = m_store->readRun(piece.span, loc.offset);
    return run.isEmpty() ? '\0' : run.at(0);
}

QByteArray StoredText::runAt(qint64 pos) const
{
    if (pos < 0 || pos >= m_size)
        return {};
    const Location loc = locate(pos);
    const Piece &piece = m_pieces[loc.piece];
    if (!piece.span.segment)
        return SharedBytes::slice(piece.bytes, loc.offset, piece.bytes.size() - loc.offset);
    return m_store->readRun(piece.span, loc.offset);
}

QByteArray StoredText::mid(qint64 pos, qint64 length) const
{
    pos = std::clamp<qint64>(pos, 0, m_size);
    length = std::clamp<qint64>(length, 0, m_size - pos);
    QByteArray out;
    if (length == 0)
        return out;
    Location loc = locate(pos);
    // A range inside one piece needs no assembling, and a whole piece in memory is not even
    // copied.
    if (m_pieces[loc.piece].size() - loc.offset >= length)
        return pieceBytes(m_pieces[loc.piece], loc.offset, length);
    out.reserve(length);
    while (length > 0) {
        const Piece &piece = m_pieces[loc.piece];
        const qint64 take = std::min<qint64>(length, piece.size() - loc.offset);
        out.append(pieceBytes(piece, loc.offset, take));
        length -= take;
        ++loc.piece;
        loc.offset = 0;
    }
    return out;
}

qint64 StoredText::indexOf(char ch, qint64 from) const
{
    from = std::max<qint64>(from, 0);
    if (from >= m_size)
        return -1;
    const Location loc = locate(from);
    // Text offset where the current piece begins, needed to turn a hit inside the piece into a
    // position in the text.
    qint64 start = from - loc.offset;
    for (size_t i = loc.piece; i < m_pieces.size(); ++i) {
        const Piece &piece = m_pieces[i];
        const qint64 first = i == loc.piece ? loc.offset : 0;
        if (!piece.span.segment) {
            const qint64 found = piece.bytes.indexOf(ch, first);
            if (found >= 0)
                return start + found;
        } else {
            for (qint64 at = first; at < piece.span.length;) {
                const QByteArray run = m_store->readRun(piece.span, at);
                // An empty run would never advance the loop; the search goes on with the next
                // piece.
                if (run.isEmpty())
                    break;
                const qint64 found = run.indexOf(ch);
                if (found >= 0)
                    return start + at + found;
                at += run.size();
            }
        }
        start += piece.size();
    }
    return -1;
}

qint64 StoredText::lastIndexOf(char ch, qint64 before) const
{
    before = std::min(before, m_size);
    if (before <= 0)
        return -1;
    // The byte at before is excluded, so the search begins on the one ahead of it.
    const Location loc = locate(before - 1);
    qint64 start = before - 1 - loc.offset;
    for (size_t i = loc.piece + 1; i-- > 0;) {
        const Piece &piece = m_pieces[i];
        if (i != loc.piece)
            start -= piece.size();
        const qint64 last = i == loc.piece ? loc.offset : piece.size() - 1;
        if (!piece.span.segment) {
            const qint64 found = piece.bytes.lastIndexOf(ch, last);
            if (found >= 0)
                return start + found;
            continue;
        }
        // Windows run from the back and touch without overlapping, which is enough for a single
        // byte. A span of 150000 bytes is read from 84464, then 18928, then 0.
        for (qint64 end = last + 1; end > 0;) {
            const qint64 from = std::max<qint64>(0, end - kSearchWindow);
            const QByteArray window = m_store->read(piece.span, from, end - from);
            const qint64 found = window.lastIndexOf(ch);
            if (found >= 0)
                return start + from + found;
            end = from;
        }
    }
    return -1;
}

qint64 StoredText::bytesInMemory() const
{
    qint64 total = 0;
    for (const Piece &piece : m_pieces)
        total += piece.span.segment ? 0 : piece.bytes.size();
    return total;
}

void StoredText::splitAt(qint64 pos)
{
    // Makes pos a piece boundary; a span splits without reading its bytes.
    if (pos <= 0 || pos >= m_size)
        return;
    const Location loc = locate(pos);
    if (loc.offset == 0)
        return;
    Piece &piece = m_pieces[loc.piece];
    Piece tail;
    if (piece.span.segment) {
        tail.span = StoredSpan{piece.span.segment, piece.span.offset + loc.offset, piece.span.length - loc.offset};
        piece.span.length = loc.offset;
    } else {
        tail.bytes = piece.bytes.mid(loc.offset);
        piece.bytes.truncate(loc.offset);
    }
    // The insertion may move the pieces in memory, so the reference to the first half must not be
    // used after it.
    m_pieces.insert(m_pieces.begin() + qsizetype(loc.piece) + 1, std::move(tail));
    // The old end now belongs to the tail, so only the new boundary is added: {10} split at 4
    // becomes {4, 10}.
    m_ends.insert(m_ends.begin() + qsizetype(loc.piece), pos);
}

// Ends before fromPiece must still be right, as the sum continues from the one just ahead of it.
void StoredText::rebuildEnds(size_t fromPiece)
{
    m_ends.resize(m_pieces.size());
    qint64 end = fromPiece == 0 ? 0 : m_ends[fromPiece - 1];
    for (size_t i = fromPiece; i < m_pieces.size(); ++i) {
        end += m_pieces[i].size();
        m_ends[i] = end;
    }
    m_size = end;
}

void StoredText::replace(qint64 pos, qint64 length, const QByteArray &bytes)
{
    pos = std::clamp<qint64>(pos, 0, m_size);
    length = std::clamp<qint64>(length, 0, m_size - pos);
    if (length == 0 && bytes.isEmpty())
        return;

    // No path leaves an empty piece behind (it would make locate() ambiguous).
    size_t firstChanged = 0;
    if (m_pieces.empty()) {
        m_pieces.push_back(Piece{{}, bytes});
    } else {
        const Location loc = locate(pos);
        Piece &piece = m_pieces[loc.piece];
        firstChanged = loc.piece;
        // At the end of the text locate() gives the end of the last piece, so typing there lands
        // in this branch and extends that array instead of adding a piece per key.
        if (!piece.span.segment && piece.bytes.size() < kEditInPlaceLimit && loc.offset + length <= piece.bytes.size()) {
            piece.bytes.replace(loc.offset, length, bytes);
            if (piece.bytes.isEmpty())
                m_pieces.erase(m_pieces.begin() + qsizetype(loc.piece));
        } else {
            splitAt(pos);
            splitAt(pos + length);
            // Both ends of the range are boundaries now, so whole pieces cover it. Replacing 10
            // bytes at 4 by 3 bytes with ends {10, 20} splits to {4, 10, 14, 20}, erases pieces 1
            // and 2, and leaves {4, 7, 13}.
            const size_t first = pos == m_size ? m_pieces.size() : locate(pos).piece;
            size_t last = first;
            qint64 covered = 0;
            while (last < m_pieces.size() && covered < length)
                covered += m_pieces[last++].size();
            m_pieces.erase(m_pieces.begin() + qsizetype(first), m_pieces.begin() + qsizetype(last));
            if (!bytes.isEmpty())
                m_pieces.insert(m_pieces.begin() + qsizetype(first), Piece{{}, bytes});
            firstChanged = first;
        }
    }
    rebuildEnds(firstChanged);
}
