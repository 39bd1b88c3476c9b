#pragma once

#include "text/DisplayLineIndex.h"

#include <QtGlobal>

#include <map>
#include <utility>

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

// Wrapped rows per display line: exact for lines that were laid out, the line index's estimate
// from the byte count for the others. The index sums the estimates per block; this keeps only
// where a laid-out line differs from its estimate, so it costs nothing per line. Knows nothing
// of fonts: the view hands in, once a line is laid out, its real row count.
class RowCounts final
{
public:
    // Every line at its estimate.
    void reset(const ByteDisplay::DisplayLineIndex &lines);
    // The lines of change were replaced in the index; the others keep their counts.
    void replace(const ByteDisplay::DisplayLineIndex::Change &change);
    void setExact(qsizetype line, int rows);

    qsizetype lineCount() const { return m_lines->count(); }
    int rowsOf(qsizetype line) const;
    qint64 total() const;
    // Rows before the line.
    qint64 prefix(qsizetype line) const;
    // The line that holds the row, and the row inside it.
    std::pair<qsizetype, int> locate(qint64 row) const;
    // Lines whose count differs from their estimate.
    size_t exactCount() const { return m_delta.size(); }

private:
    qint64 deltaBefore(qsizetype line) const;

    const ByteDisplay::DisplayLineIndex *m_lines = nullptr;
    // Laid-out rows minus estimated rows, by line.
    std::map<qsizetype, qint32> m_delta;
    qint64 m_deltaTotal = 0;
};
