/*
 * Keeps a sparse map of corrections on top of the index's estimates, with their sum at hand so
 * that total() needs no walk. The map is keyed by line number, so replace() must follow each
 * change of the index before counts are read again. locate() is the inverse of prefix(): it
 * searches the blocks first, then the lines of one block.
 */
#include "text/RowCounts.h"

#include <algorithm>

using ByteDisplay::DisplayLineIndex;

void RowCounts::reset(const DisplayLineIndex &lines)
{
    m_lines = &lines;
    m_delta.clear();
    m_deltaTotal = 0;
}

void RowCounts::replace(const DisplayLineIndex::Change &change)
{
    auto it = m_delta.lower_bound(change.first);
    const auto kept = m_delta.lower_bound(change.first + change.removed);
    while (it != kept) {
        m_deltaTotal -= it->second;
        it = m_delta.erase(it);
    }
    // The lines after the change keep their counts under their new numbers.
    const qsizetype shift = change.added - change.removed;
    // With 3 lines from 10 replaced by 5, the counts of 10 to 12 are gone and that of 13 moves to
    // 15. The sum is unaffected by the move.
    if (shift == 0 || it == m_delta.end())
        return;
    // A separate map keeps a shifted key from meeting one that has not moved yet.
    std::map<qsizetype, qint32> moved;
    while (it != m_delta.end()) {
        auto node = m_delta.extract(it++);
        node.key() += shift;
        moved.insert(moved.end(), std::move(node));
    }
    m_delta.merge(moved);
}

void RowCounts::setExact(qsizetype line, int rows)
{
    const qint32 delta = rows - m_lines->estimatedRowsOf(line);
    const auto it = m_delta.find(line);
    const qint32 old = it == m_delta.end() ? 0 : it->second;
    if (delta == old)
        return;
    m_deltaTotal += delta - old;
    // Here old is not 0, since equal values returned above, so it points at an entry.
    if (delta == 0)
        m_delta.erase(it);
    else
        m_delta[line] = delta;
}

int RowCounts::rowsOf(qsizetype line) const
{
    const auto it = m_delta.find(line);
    return m_lines->estimatedRowsOf(line) + (it == m_delta.end() ? 0 : it->second);
}

qint64 RowCounts::total() const
{
    return m_lines->estimatedRowsTotal() + m_deltaTotal;
}

qint64 RowCounts::deltaBefore(qsizetype line) const
{
    qint64 sum = 0;
    for (auto it = m_delta.begin(); it != m_delta.end() && it->first < line; ++it)
        sum += it->second;
    return sum;
}

qint64 RowCounts::prefix(qsizetype line) const
{
    if (line >= lineCount())
        return total();
    return m_lines->estimatedRowsBefore(line) + deltaBefore(line);
}

std::pair<qsizetype, int> RowCounts::locate(qint64 row) const
{
    row = std::max<qint64>(0, row);
    // The last block that starts at or before the row, then line by line inside it.
    qsizetype low = 0;
    qsizetype high = m_lines->blockCount() - 1;
    auto rowsBeforeBlock = [this](qsizetype block) {
        return m_lines->estimatedRowsBeforeBlock(block) + deltaBefore(m_lines->firstLineOfBlock(block));
    };
    // Finds the last block with rowsBeforeBlock() at or below the row; each probe also sums the
    // corrections before that block.
    while (low < high) {
        const qsizetype mid = (low + high + 1) / 2;
        if (rowsBeforeBlock(mid) <= row)
            low = mid;
        else
            high = mid - 1;
    }
    qint64 left = row - rowsBeforeBlock(low);
    const qsizetype first = m_lines->firstLineOfBlock(low);
    const std::vector<qint64> starts = m_lines->lineStartsOf(low);
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        const qsizetype line = first + qsizetype(i);
        const auto delta = m_delta.find(line);
        const int rows = m_lines->estimatedRows(starts[i + 1] - starts[i]) + (delta == m_delta.end() ? 0 : delta->second);
        // With 5 rows left and lines of 2, 3 and 4 rows, 5 becomes 3, then 0, which is row 0 of
        // the third line.
        if (left < rows)
            return {line, int(left)};
        left -= rows;
    }
    // Past the finished lines of the block: the last line of the text, or past the end.
    const qsizetype last = lineCount() - 1;
    // A row past the end gives the last row of the last line.
    return {last, int(std::clamp<qint64>(left, 0, rowsOf(last) - 1))};
}
