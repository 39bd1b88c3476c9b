#include "text/DisplayLineIndex.h"

#include "text/ByteDisplay.h"
#include "text/TextBoxModel.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ByteDisplay {

// Reads the text where it lies, piece by piece; only a short range that spans two pieces is
// copied.
class DisplayLineIndex::Reader
{
public:
    explicit Reader(const TextBoxModel &text)
        : m_text(text)
    {
    }

    // Bytes [pos, pos + length), which must lie inside the text; valid until the next call.
    const char *bytes(qint64 pos, qint64 length)
    {
        if (pos >= m_spanStart && pos + length <= m_spanStart + m_span.size())
            return m_span.data() + (pos - m_spanStart);
        QByteArray run = m_text.contiguousAt(pos);
        if (run.size() >= length) {
            m_run = std::move(run);
            m_span = m_run;
            m_spanStart = pos;
            return m_span.data();
        }
        m_joined = m_text.mid(pos, length);
        m_span = m_joined;
        m_spanStart = pos;
        return m_joined.constData();
    }

    // The bytes from pos to the end of the piece that holds it; valid until the next call.
    QByteArrayView runAt(qint64 pos)
    {
        if (pos < m_spanStart || pos >= m_spanStart + m_span.size()) {
            m_run = m_text.contiguousAt(pos);
            m_span = m_run;
            m_spanStart = pos;
        }
        return m_span.sliced(pos - m_spanStart);
    }

    qint64 find(char ch, qint64 from, qint64 to)
    {
        while (from < to) {
            if (from < m_spanStart || from >= m_spanStart + m_span.size()) {
                m_run = m_text.contiguousAt(from);
                m_span = m_run;
                m_spanStart = from;
                if (m_span.isEmpty())
                    return -1;
            }
            const char *p = m_span.data() + (from - m_spanStart);
            const qint64 length = std::min(to, m_spanStart + m_span.size()) - from;
            if (const void *hit = std::memchr(p, ch, size_t(length)))
                return from + (static_cast<const char *>(hit) - p);
            from += length;
        }
        return -1;
    }

private:
    const TextBoxModel &m_text;
    // Holds the bytes that m_span points into, so that a cache cannot drop them meanwhile.
    QByteArray m_run;
    QByteArrayView m_span;
    qint64 m_spanStart = 0;
    QByteArray m_joined;
};

namespace {

// A cut needs the bytes that decide the cell before it: a cell is decided by its first 4.
constexpr qint64 kLookahead = 3;

// Calls onFeed with the offset of each LF in [data, data + length), in order, while it returns
// true; returns how far it looked (length, or the LF it stopped at). Short text lines are the
// common case: a mask of 64 bytes at a time costs the bytes, where a memchr per line cost
// a call and its set-up per line.
template<typename OnFeed>
qint64 forEachLineFeed(const char *data, qint64 length, OnFeed &&onFeed)
{
    qint64 at = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    const auto feedsIn = [&feed](const char *p) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), feed);
    };
    const auto maskOf = [](__m128i feeds) { return quint64(quint16(_mm_movemask_epi8(feeds))); };
    for (; at + 64 <= length; at += 64) {
        const char *p = data + at;
        const __m128i a = feedsIn(p), b = feedsIn(p + 16), c = feedsIn(p + 32), d = feedsIn(p + 48);
        // Binary has an LF every 256 bytes or so: most blocks have none.
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0)
            continue;
        quint64 mask = maskOf(a) | maskOf(b) << 16 | maskOf(c) << 32 | maskOf(d) << 48;
        for (; mask != 0; mask &= mask - 1) {
            const qint64 hit = at + std::countr_zero(mask);
            if (!onFeed(hit))
                return hit;
        }
    }
#endif
    while (at < length) {
        const void *found = std::memchr(data + at, '\n', size_t(length - at));
        if (!found)
            break;
        const qint64 hit = static_cast<const char *>(found) - data;
        if (!onFeed(hit))
            return hit;
        at = hit + 1;
    }
    return length;
}

} // namespace

struct DisplayLineIndex::NoCandidates
{
    static constexpr size_t size() { return 0; }
    qint64 operator[](size_t) const { return 0; }
};

struct DisplayLineIndex::OneCandidate
{
    qint64 start;
    static constexpr size_t size() { return 1; }
    qint64 operator[](size_t) const { return start; }
};

// The old block starts from index from on, at the offsets an edit moved them to; read in
// place, so that an edit does not copy the blocks after it.
struct DisplayLineIndex::ShiftedStarts
{
    const ChunkedVector<Block, 1024> &blocks;
    size_t from;
    qint64 delta;
    size_t size() const { return blocks.size() - from; }
    qint64 operator[](size_t i) const { return blocks[from + i].start + delta; }
};

// Adds finished lines to a list of blocks: a line joins the last block, or opens a new one once
// the last block has grown to the block size. The last block's counts stay in the builder
// while a scan runs, since text has a line every few dozen bytes and a store to the list per
// line cost more than finding the line; finish() writes them back.
template<typename Blocks>
class DisplayLineIndex::Builder
{
public:
    Builder(const DisplayLineIndex &index, Blocks &blocks)
        : m_index(index)
        , m_blocks(blocks)
        , m_last(blocks.back())
        , m_rowsOfLength(index.m_rowsOfLength.data())
        , m_knownLengths(qint64(index.m_rowsOfLength.size()))
        , m_blockBytes(index.m_blockBytes)
    {
    }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;
    ~Builder() { Q_ASSERT(m_finished); }

    // Returns the line's estimated rows.
    qint64 add(qint64 start, qint64 end)
    {
        const qint64 length = end - start;
        const qint64 rows = length < m_knownLengths ? m_rowsOfLength[length] : m_index.estimatedLongRows(length);
        if (start - m_last.start >= m_blockBytes) {
            m_blocks.back() = m_last;
            m_blocks.push_back(Block{start, 0, 0});
            m_last = Block{start, 0, 0};
        }
        ++m_last.lines;
        m_last.rows += rows;
        ++m_lines;
        return rows;
    }

    // Writes the last block back; returns the lines added.
    qsizetype finish()
    {
        m_blocks.back() = m_last;
        m_finished = true;
        return m_lines;
    }

private:
    const DisplayLineIndex &m_index;
    Blocks &m_blocks;
    Block m_last;
    const qint32 *m_rowsOfLength;
    qint64 m_knownLengths;
    qint64 m_blockBytes;
    qsizetype m_lines = 0;
    bool m_finished = false;
};

void DisplayLineIndex::rebuild(const TextBoxModel &text)
{
    m_text = &text;
    m_blocks.assign(1, Block{});
    m_lineCount = 0;
    m_size = text.size();
    m_lastStart = 0;
    m_scanned = 0;
    invalidateFrom(0);
    Reader reader(text);
    Builder builder(*this, m_blocks);
    scan(reader, m_lastStart, NoCandidates{}, [&builder](qint64 start, qint64 end) { builder.add(start, end); });
    m_lineCount += builder.finish();
}

DisplayLineIndex::Change DisplayLineIndex::appended(const TextBoxModel &text, ChunkScanCache *shared)
{
    m_text = &text;
    const qsizetype first = count() - 1;
    const qint64 oldSize = m_size;
    m_size = text.size();
    invalidateFrom(blockCount() - 1);
    // Only chunks of several blocks are worth sharing; smaller ones are merged into the
    // model's pieces anyway.
    if (shared && m_size - oldSize >= 2 * m_blockBytes && text.contiguousAt(oldSize).size() == m_size - oldSize) {
        if (appendScanned(text, oldSize, shared->m_entry))
            shared->clear();
        else
            appendRecording(text, oldSize, *shared);
        return {first, 1, count() - first};
    }
    Reader reader(text);
    Builder builder(*this, m_blocks);
    scan(reader, m_lastStart, NoCandidates{}, [&builder](qint64 start, qint64 end) { builder.add(start, end); });
    m_lineCount += builder.finish();
    return {first, 1, count() - first};
}

// The chunk at oldSize is the one the entry describes: the lines up to its first LF are
// scanned, the segments become blocks as they are, and the end after its last LF is scanned.
bool DisplayLineIndex::appendScanned(const TextBoxModel &text, qint64 oldSize, const ChunkScanCache::Entry &entry)
{
    // Held, so that a cache cannot drop the bytes while the scan reads others.
    const QByteArray run = text.contiguousAt(oldSize);
    const QByteArrayView span = run;
    if (entry.chunk.isNull() || entry.chunk.constData() != span.data() || entry.chunk.size() != span.size()
        || entry.bytesPerRow != m_bytesPerRow)
        return false;
    Reader reader(text);
    {
        Builder builder(*this, m_blocks);
        // Every LF ends a line, so a scan meets the start after the first LF exactly.
        const qsizetype met = scan(reader, m_lastStart, OneCandidate{oldSize + entry.firstStart},
                                   [&builder](qint64 start, qint64 end) { builder.add(start, end); });
        Q_ASSERT(met == 0);
        Q_UNUSED(met);
        m_lineCount += builder.finish();
    }
    for (const ChunkScanCache::Segment &segment : entry.segments) {
        m_blocks.push_back(Block{oldSize + segment.offset, segment.lines, segment.rows});
        m_lineCount += segment.lines;
    }
    m_lastStart = m_scanned = oldSize + entry.tailStart;
    Builder builder(*this, m_blocks);
    scan(reader, m_lastStart, NoCandidates{}, [&builder](qint64 start, qint64 end) { builder.add(start, end); });
    m_lineCount += builder.finish();
    return true;
}

// Scans the chunk at oldSize as usual, and leaves its lines between the first and the last LF
// in the cache, in segments that do not depend on anything before the chunk.
void DisplayLineIndex::appendRecording(const TextBoxModel &text, qint64 oldSize, ChunkScanCache &shared)
{
    // Held, so that a cache cannot drop the bytes while the scan reads others.
    const QByteArray run = text.contiguousAt(oldSize);
    const QByteArrayView span = run;
    const char *data = span.data();
    const auto *firstFeed = static_cast<const char *>(std::memchr(data, '\n', size_t(span.size())));
    const auto *lastFeed = static_cast<const char *>(memrchr(data, '\n', size_t(span.size())));
    ChunkScanCache::Entry entry;
    bool shareable = firstFeed && lastFeed > firstFeed;
    if (shareable) {
        entry.chunk = text.mid(oldSize, span.size());
        // Shared only while it is the model's own piece, not a copy.
        shareable = entry.chunk.constData() == data;
        entry.bytesPerRow = m_bytesPerRow;
        entry.firstStart = firstFeed + 1 - data;
        entry.tailStart = lastFeed + 1 - data;
        entry.segments.push_back({entry.firstStart, 0, 0});
    }
    const qint64 from = oldSize + entry.firstStart;
    const qint64 to = oldSize + entry.tailStart;
    // The segment being filled, kept here for the same reason as the builder's last block.
    ChunkScanCache::Segment segment{entry.firstStart, 0, 0};
    const qint64 blockBytes = m_blockBytes;
    Reader reader(text);
    Builder builder(*this, m_blocks);
    scan(reader, m_lastStart, NoCandidates{}, [&](qint64 start, qint64 end) {
        const qint64 rows = builder.add(start, end);
        if (!shareable || start < from || start >= to)
            return;
        // A line cut short of its LF depends on where it started: nothing to share then.
        if (end > to || data[end - 1 - oldSize] != '\n') {
            shareable = false;
            return;
        }
        const qint64 offset = start - oldSize;
        if (offset - segment.offset >= blockBytes) {
            entry.segments.back() = segment;
            entry.segments.push_back({offset, 0, 0});
            segment = {offset, 0, 0};
        }
        ++segment.lines;
        segment.rows += rows;
    });
    m_lineCount += builder.finish();
    if (shareable) {
        entry.segments.back() = segment;
        shared.m_entry = std::move(entry);
    }
    else
        shared.clear();
}

DisplayLineIndex::Change DisplayLineIndex::edited(const TextBoxModel &text, qint64 pos, qint64 removed,
                                                  qint64 inserted)
{
    m_text = &text;
    updatePrefix();
    // Cells that start 4 or more bytes before pos cannot change, so neither can a line start at
    // or before pos - 4, and the block that holds pos - 4 starts where it did.
    const qint64 stable = std::max<qint64>(0, pos - 4);
    const auto byStart = [](qint64 at, const Block &block) { return at < block.start; };
    const size_t first = size_t(std::upper_bound(m_blocks.begin(), m_blocks.end(), stable, byStart) - m_blocks.begin()) - 1;
    const qsizetype firstLine = m_linesBefore[first];
    const qint64 delta = inserted - removed;
    size_t after = first + 1;
    while (after < m_blocks.size() && m_blocks[after].start < pos + removed)
        ++after;
    const qsizetype oldCount = count();
    const qint64 oldScanned = m_scanned;
    const qint64 oldLastStart = m_lastStart;

    // The lines from the block's start on, until they meet an old block start again.
    std::vector<Block> fresh{Block{m_blocks[first].start, 0, 0}};
    qsizetype freshLines = 0;
    qint64 lineStart = fresh.front().start;
    m_scanned = lineStart;
    m_size = text.size();
    Reader reader(text);
    Builder builder(*this, fresh);
    const qsizetype hit = scan(reader, lineStart, ShiftedStarts{m_blocks, after, delta},
                               [&builder](qint64 start, qint64 end) { builder.add(start, end); });
    freshLines = builder.finish();
    invalidateFrom(qsizetype(first));
    if (hit < 0) {
        m_blocks.resize(first);
        for (const Block &block : fresh)
            m_blocks.push_back(block);
        m_lastStart = lineStart;
        m_lineCount = firstLine + freshLines;
        return {firstLine, oldCount - firstLine, count() - firstLine};
    }
    // The old blocks from the one met on are kept, moved by delta, with the last line.
    const size_t kept = after + size_t(hit);
    const qsizetype replacedLines = m_linesBefore[kept] - firstLine;
    if (freshLines == 0)
        fresh.clear();
    m_scanned = oldScanned + delta;
    m_lastStart = oldLastStart + delta;
    m_blocks.moveTail(kept, first + fresh.size(), [delta](Block block) {
        block.start += delta;
        return block;
    });
    for (size_t i = 0; i < fresh.size(); ++i)
        m_blocks[first + i] = fresh[i];
    m_lineCount += freshLines - replacedLines;
    return {firstLine, replacedLines, freshLines};
}

// Continues the line at lineStart to the end of the text, reporting each finished line. With
// candidates (old block starts after an edit, moved to their new offsets), stops at the first
// line start that equals one of them and returns its index; returns -1 when the scan reached
// the end.
template<typename Candidates, typename OnLine>
qsizetype DisplayLineIndex::scan(Reader &reader, qint64 &lineStart, const Candidates &candidates, OnLine &&onLine)
{
    size_t next = 0;
    for (;;) {
        while (next < candidates.size() && candidates[next] <= lineStart) {
            if (candidates[next] == lineStart)
                return qsizetype(next);
            ++next;
        }
        if (next >= candidates.size() && m_scanned < m_size) {
            // No old start left to meet: every line that ends at an LF within kMaxLineBytes
            // of its start, as far as the piece at m_scanned reaches, in one pass. It looks no
            // further than kMaxLineBytes past the last line start, so that a long run without
            // LF is not searched again after each cut.
            const qint64 base = m_scanned;
            const QByteArrayView run = reader.runAt(base);
            const qint64 runEnd = base + run.size();
            qint64 pos = base;
            while (pos < runEnd && pos - lineStart < kMaxLineBytes) {
                const qint64 sliceStart = pos;
                const qint64 sliceEnd = std::min(runEnd, pos + kMaxLineBytes);
                const qint64 looked = forEachLineFeed(run.data() + (sliceStart - base), sliceEnd - sliceStart, [&](qint64 at) {
                    const qint64 end = sliceStart + at + 1;
                    if (end - lineStart > kMaxLineBytes)
                        return false;
                    onLine(lineStart, end);
                    lineStart = end;
                    return true;
                });
                pos = sliceStart + looked;
                if (pos < sliceEnd)
                    break; // at an LF too far from the line's start: the line is cut below
            }
            // No LF between lineStart and pos.
            m_scanned = std::max(lineStart, pos);
        }
        const qint64 limit = std::min(m_size, lineStart + kMaxLineBytes);
        const qint64 lineFeed = reader.find('\n', m_scanned, limit);
        const qint64 reach = lineFeed >= 0 ? lineFeed + 1 : limit;
        if (next < candidates.size() && candidates[next] < reach) {
            // An old block start inside this line: the old lines resume there if it is still a
            // cell boundary that no later byte can move, and the line it ends is a long one
            // that was cut anyway. A short line ends only at its line feed: the old start may
            // be there only because of a line feed that the edit removed.
            const qint64 candidate = candidates[next];
            if (candidate + kLookahead <= m_size && candidate - lineStart > kMaxLineBytes / 2
                && isBoundary(reader, lineStart, candidate)) {
                onLine(lineStart, candidate);
                lineStart = m_scanned = candidate;
                return qsizetype(next);
            }
            ++next;
            continue;
        }
        if (lineFeed >= 0) {
            onLine(lineStart, lineFeed + 1);
            lineStart = m_scanned = lineFeed + 1;
            continue;
        }
        m_scanned = limit;
        if (lineStart + kMaxLineBytes + kLookahead > m_size)
            return -1;
        const qint64 cut = cutPoint(reader, lineStart);
        onLine(lineStart, cut);
        lineStart = m_scanned = cut;
    }
}

// The last cell boundary at or before lineStart + kMaxLineBytes. Every byte that is not a
// UTF-8 continuation byte starts a cell, and a cell is at most 4 bytes, so the few bytes
// around the limit decide it: the line before it is never decoded.
qint64 DisplayLineIndex::cutPoint(Reader &reader, qint64 lineStart) const
{
    const qint64 limit = lineStart + kMaxLineBytes;
    const qint64 from = limit - 3;
    const qint64 available = 3 + kLookahead;
    const auto *p = reinterpret_cast<const uchar *>(reader.bytes(from, available));
    auto isContinuation = [p](qint64 at) { return (p[at] & 0xC0) == 0x80; };
    for (qint64 at = 3; at > 0; --at) {
        // Is limit - 3 + at a cell boundary? Not if a valid sequence from the nearest lead
        // byte before it, at or after lineStart, runs past it.
        if (!isContinuation(at))
            return from + at;
        qint64 lead = at - 1;
        while (lead >= 0 && isContinuation(lead))
            --lead;
        if (lead < 0)
            return from + at;
        const int length = cellLength(reinterpret_cast<const char *>(p + lead), available - lead);
        if (lead + length <= at)
            return from + at;
    }
    return from;
}

bool DisplayLineIndex::isBoundary(Reader &reader, qint64 lineStart, qint64 pos) const
{
    const qint64 available = std::min(pos + kLookahead, m_size) - lineStart;
    const char *p = reader.bytes(lineStart, available);
    qint64 at = 0;
    while (at < pos - lineStart)
        at += cellLength(p + at, available - at);
    return at == pos - lineStart;
}

// Where a finished line that a scan made from lineStart ends.
qint64 DisplayLineIndex::canonicalEnd(Reader &reader, qint64 lineStart) const
{
    const qint64 lineFeed = reader.find('\n', lineStart, std::min(m_size, lineStart + kMaxLineBytes));
    return lineFeed >= 0 ? lineFeed + 1 : cutPoint(reader, lineStart);
}

qint64 DisplayLineIndex::blockEnd(qsizetype block) const
{
    return block + 1 < blockCount() ? m_blocks[size_t(block) + 1].start : m_lastStart;
}

// The starts of the finished lines of a block, and where the line after them starts. The last
// line of a block ends where the next block starts, which after an edit may be short of where
// a scan would have cut it; every other line ends as a scan ends it.
const std::vector<qint64> &DisplayLineIndex::decode(qsizetype block) const
{
    for (const Decoded &decoded : m_decoded) {
        if (decoded.block == block)
            return decoded.starts;
    }
    Decoded &decoded = m_decoded[m_nextDecoded++ % m_decoded.size()];
    decoded.block = block;
    decoded.starts.clear();
    const Block &info = m_blocks[size_t(block)];
    decoded.starts.reserve(size_t(info.lines) + 1);
    Reader reader(*m_text);
    qint64 start = info.start;
    for (qsizetype i = 0; i + 1 < info.lines; ++i) {
        decoded.starts.push_back(start);
        start = canonicalEnd(reader, start);
    }
    if (info.lines > 0)
        decoded.starts.push_back(start);
    decoded.starts.push_back(blockEnd(block));
    return decoded.starts;
}

qint64 DisplayLineIndex::start(qsizetype line) const
{
    if (line >= m_lineCount)
        return m_lastStart;
    const qsizetype block = blockOfLine(line);
    return decode(block)[size_t(line - m_linesBefore[size_t(block)])];
}

qint64 DisplayLineIndex::end(qsizetype line) const
{
    if (line + 1 >= count())
        return m_size;
    const qsizetype block = blockOfLine(line);
    return decode(block)[size_t(line - m_linesBefore[size_t(block)]) + 1];
}

qsizetype DisplayLineIndex::lineAt(qint64 pos) const
{
    if (pos >= m_lastStart)
        return m_lineCount;
    updatePrefix();
    const auto byStart = [](qint64 at, const Block &b) { return at < b.start; };
    const qsizetype block = std::max<qsizetype>(0, (std::upper_bound(m_blocks.begin(), m_blocks.end(), pos, byStart) - m_blocks.begin()) - 1);
    const std::vector<qint64> &starts = decode(block);
    const qsizetype inBlock = std::max<qsizetype>(0, (std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1);
    return m_linesBefore[size_t(block)] + std::min(inBlock, m_blocks[size_t(block)].lines - 1);
}

qsizetype DisplayLineIndex::blockOfLine(qsizetype line) const
{
    updatePrefix();
    if (line >= m_lineCount)
        return blockCount() - 1;
    return std::max<qsizetype>(0, (std::upper_bound(m_linesBefore.begin(), m_linesBefore.end(), line) - m_linesBefore.begin()) - 1);
}

qsizetype DisplayLineIndex::firstLineOfBlock(qsizetype block) const
{
    updatePrefix();
    return m_linesBefore[size_t(block)];
}

qint64 DisplayLineIndex::estimatedRowsBeforeBlock(qsizetype block) const
{
    updatePrefix();
    return m_rowsBefore[size_t(block)];
}

bool DisplayLineIndex::setBytesPerRow(const TextBoxModel &text, qreal bytesPerRow)
{
    bytesPerRow = std::max<qreal>(1, bytesPerRow);
    if (bytesPerRow == m_bytesPerRow && !m_rowsOfLength.empty())
        return false;
    takeRowWidth(bytesPerRow);
    rebuild(text);
    return true;
}

void DisplayLineIndex::takeRowWidth(qreal bytesPerRow)
{
    m_bytesPerRow = bytesPerRow;
    m_rowsOfLength.resize(size_t(kMaxLineBytes + kLookahead + 1));
    for (size_t length = 0; length < m_rowsOfLength.size(); ++length)
        m_rowsOfLength[length] = qint32(std::max<qreal>(1, std::ceil(qreal(length) / m_bytesPerRow)));
}

int DisplayLineIndex::estimatedLongRows(qint64 lineBytes) const
{
    return int(std::clamp<qreal>(std::ceil(qreal(lineBytes) / m_bytesPerRow), 1, INT_MAX / 2));
}

qint64 DisplayLineIndex::estimatedRowsTotal() const
{
    updatePrefix();
    const size_t last = m_blocks.size() - 1;
    return m_rowsBefore[last] + m_blocks[last].rows + estimatedRows(m_size - m_lastStart);
}

qint64 DisplayLineIndex::estimatedRowsBefore(qsizetype line) const
{
    updatePrefix();
    if (line >= m_lineCount) {
        const size_t last = m_blocks.size() - 1;
        return m_rowsBefore[last] + m_blocks[last].rows;
    }
    const qsizetype block = blockOfLine(line);
    const std::vector<qint64> &starts = decode(block);
    qint64 rows = m_rowsBefore[size_t(block)];
    for (size_t i = 0; i < size_t(line - m_linesBefore[size_t(block)]); ++i)
        rows += estimatedRows(starts[i + 1] - starts[i]);
    return rows;
}

void DisplayLineIndex::invalidateFrom(qsizetype block)
{
    m_prefixValid = std::min(m_prefixValid, block + 1);
    for (Decoded &decoded : m_decoded) {
        if (decoded.block >= block)
            decoded.block = -1;
    }
}

void DisplayLineIndex::updatePrefix() const
{
    const size_t blocks = m_blocks.size();
    if (m_prefixValid >= qsizetype(blocks) && m_linesBefore.size() == blocks)
        return;
    m_linesBefore.resize(blocks);
    m_rowsBefore.resize(blocks);
    m_linesBefore[0] = 0;
    m_rowsBefore[0] = 0;
    for (size_t b = size_t(std::max<qsizetype>(1, m_prefixValid)); b < blocks; ++b) {
        m_linesBefore[b] = m_linesBefore[b - 1] + m_blocks[b - 1].lines;
        m_rowsBefore[b] = m_rowsBefore[b - 1] + m_blocks[b - 1].rows;
    }
    m_prefixValid = qsizetype(blocks);
}

} // namespace ByteDisplay
