#pragma once

#include "text/ByteDisplay.h"
#include "text/ChunkedVector.h"

#include <QtGlobal>

#include <utility>
#include <vector>

// A visual row of a text box: the display line and the row inside that line's layout.
struct RowPos
{
    qsizetype line = 0;
    int row = 0;
    friend bool operator==(const RowPos &a, const RowPos &b) { return a.line == b.line && a.row == b.row; }
    friend bool operator<(const RowPos &a, const RowPos &b)
    {
        return a.line < b.line || (a.line == b.line && a.row < b.row);
    }
};

// Wrapped rows per display line: exact for lines that were laid out, an estimate from the byte
// count for the others. Sums per block of lines make the row of a line and the line of a row
// cheap to find; appends only touch the last block. Knows nothing of fonts: the view hands in
// how many bytes fit on a row and, once a line is laid out, its real row count.
class RowCounts final
{
public:
    void reset(const ByteDisplay::DisplayLineIndex &lines, qreal bytesPerRow);
    // The lines of change were replaced in lines; the others keep their counts.
    void replace(const ByteDisplay::DisplayLineIndex &lines, const ByteDisplay::DisplayLineIndex::Change &change);
    void setExact(qsizetype line, int rows);

    qsizetype lineCount() const { return qsizetype(m_rows.size()); }
    int rowsOf(qsizetype line) const { return m_rows[size_t(line)]; }
    qint64 total() const;
    // Rows before the line.
    qint64 prefix(qsizetype line) const;
    // The line that holds the row, and the row inside it.
    std::pair<qsizetype, int> locate(qint64 row) const;

private:
    static constexpr size_t kBlock = 256;

    qint32 estimate(const ByteDisplay::DisplayLineIndex &lines, qsizetype line) const;
    void rebuildBlocks();
    // m_blockPrefix[b] holds the rows before block b, for b < m_prefixValid.
    void invalidateFrom(size_t block) { m_prefixValid = std::min(m_prefixValid, block + 1); }
    void updatePrefix() const;

    qreal m_bytesPerRow = 40;
    ChunkedVector<qint32> m_rows;
    std::vector<qint64> m_blockSums;
    // Filled lazily by the const readers, which painting and scrolling call.
    mutable std::vector<qint64> m_blockPrefix;
    mutable size_t m_prefixValid = 0;
};
