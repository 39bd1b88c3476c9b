#pragma once

#include "store/ChunkedVector.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

class TextBoxModel;

namespace ByteDisplay {

class DisplayLineIndex;

// The line structure of the last large chunk that one box scanned, for the box that shows the
// same chunk next (link mode puts each chunk into two boxes). It holds the chunk itself, so its
// bytes cannot be freed and another chunk take their address while the entry lives.
class ChunkScanCache final
{
public:
    void clear() { m_entry = {}; }
    bool isEmpty() const { return m_entry.chunk.isNull(); }

private:
    friend class DisplayLineIndex;
    struct Segment
    {
        qint64 offset = 0; // of its first line start, in the chunk
        qsizetype lines = 0;
        qint64 rows = 0;
    };
    struct Entry
    {
        QByteArray chunk;
        qreal bytesPerRow = 0;
        // The lines between the chunk's first and last LF, in segments of about a block.
        std::vector<Segment> segments;
        qint64 firstStart = 0; // just after the first LF
        qint64 tailStart = 0;  // just after the last LF
    };
    Entry m_entry;
};

// Where the display lines of a text start. A display line ends after LF, or after at most
// kMaxLineBytes at a cell boundary, so that a long run of binary data without LF never has to
// be laid out at once. Every line start is a cell boundary of the decoding from the preceding
// LF, so a line decodes alone to the same cells.
//
// Nothing is stored per line: the index records blocks of about kBlockBytes (where each starts,
// how many lines start in it and their estimated rows), and finds the lines inside a block
// again when they are asked for, keeping the last blocks it looked into. Appending costs the
// bytes appended, however many lines they hold, and memory stays a few bytes per block.
class DisplayLineIndex final
{
public:
    static constexpr qint64 kMaxLineBytes = 4096;
    // A block ends at the first line start this many bytes past its own start.
    static constexpr qint64 kBlockBytes = 64 * 1024;

    // The lines that an update replaced: [first, first + removed) became [first, first + added).
    struct Change
    {
        qsizetype first = 0;
        qsizetype removed = 0;
        qsizetype added = 0;
    };

    // Smaller blocks cost less to look into and more to keep; tests use tiny ones.
    explicit DisplayLineIndex(qint64 blockBytes = kBlockBytes)
        : m_blockBytes(std::max<qint64>(1, blockBytes))
    {
    }

    // Scans the whole text: costs time in proportion to the text.
    void rebuild(const TextBoxModel &text);
    // Bytes were appended: scans only them and the unfinished end of the last line. With a
    // cache shared with another box, a large chunk that the other box scanned already costs
    // only the line it continues and its unfinished end.
    Change appended(const TextBoxModel &text, ChunkScanCache *shared = nullptr);
    // Bytes were replaced at pos: rescans from the start of the block before pos until the
    // lines meet an old block start again, then shifts the blocks after it.
    Change edited(const TextBoxModel &text, qint64 pos, qint64 removed, qint64 inserted);

    qsizetype count() const { return m_lineCount + 1; }
    qint64 start(qsizetype line) const;
    qint64 end(qsizetype line) const;
    qint64 size() const { return m_size; }
    // The line that pos belongs to; a line start belongs to the line it starts.
    qsizetype lineAt(qint64 pos) const;

    // Estimated rows: a line of n bytes takes ceil(n / bytesPerRow) rows, at least one.
    // A new width rescans the text; returns whether it did.
    bool setBytesPerRow(const TextBoxModel &text, qreal bytesPerRow);
    qreal bytesPerRow() const { return m_bytesPerRow; }
    int estimatedRows(qint64 lineBytes) const
    {
        if (size_t(lineBytes) < m_rowsOfLength.size())
            return m_rowsOfLength[size_t(lineBytes)];
        return estimatedLongRows(lineBytes);
    }
    int estimatedRowsOf(qsizetype line) const { return estimatedRows(end(line) - start(line)); }
    qint64 estimatedRowsTotal() const;
    // The estimated rows of the lines before line.
    qint64 estimatedRowsBefore(qsizetype line) const;

    qsizetype blockCount() const { return qsizetype(m_blocks.size()); }
    qsizetype blockOfLine(qsizetype line) const;
    qsizetype firstLineOfBlock(qsizetype block) const;
    qint64 estimatedRowsBeforeBlock(qsizetype block) const;
    // The starts of the finished lines of the block, and where the line after them starts.
    std::vector<qint64> lineStartsOf(qsizetype block) const { return decode(block); }

private:
    struct Block
    {
        qint64 start = 0;
        // Finished lines that start in the block; the unfinished last line is not counted.
        qsizetype lines = 0;
        qint64 rows = 0;
    };
    class Reader;
    template<typename Blocks>
    class Builder;
    struct NoCandidates;
    struct OneCandidate;
    struct ShiftedStarts;
    struct Decoded
    {
        qsizetype block = -1;
        std::vector<qint64> starts; // of every line that starts in the block, and where the next starts
    };

    bool appendScanned(const TextBoxModel &text, qint64 oldSize, const ChunkScanCache::Entry &entry);
    void appendRecording(const TextBoxModel &text, qint64 oldSize, ChunkScanCache &shared);
    template<typename Candidates, typename OnLine>
    qsizetype scan(Reader &reader, qint64 &lineStart, const Candidates &candidates, OnLine &&onLine);
    qint64 cutPoint(Reader &reader, qint64 lineStart) const;
    bool isBoundary(Reader &reader, qint64 lineStart, qint64 pos) const;
    qint64 canonicalEnd(Reader &reader, qint64 lineStart) const;

    qint64 blockEnd(qsizetype block) const;
    const std::vector<qint64> &decode(qsizetype block) const;
    void updatePrefix() const;
    void invalidateFrom(qsizetype block);
    void takeRowWidth(qreal bytesPerRow);
    int estimatedLongRows(qint64 lineBytes) const;

    qint64 m_blockBytes;
    const TextBoxModel *m_text = nullptr;
    ChunkedVector<Block, 1024> m_blocks{Block{}};
    qsizetype m_lineCount = 0; // finished lines
    qint64 m_size = 0;
    // The unfinished last line: where it starts, and that it has no LF before m_scanned.
    qint64 m_lastStart = 0;
    qint64 m_scanned = 0;
    qreal m_bytesPerRow = 1;
    std::vector<qint32> m_rowsOfLength; // estimated rows by line length, up to the longest line

    // Filled lazily by the const readers: lines and rows before each block, valid below
    // m_prefixValid; the blocks looked into last.
    mutable std::vector<qsizetype> m_linesBefore;
    mutable std::vector<qint64> m_rowsBefore;
    mutable qsizetype m_prefixValid = 0;
    mutable std::array<Decoded, 3> m_decoded;
    mutable size_t m_nextDecoded = 0;
};

} // namespace ByteDisplay
