#include "text/RowCounts.h"

#include <algorithm>
#include <climits>
#include <cmath>

using ByteDisplay::DisplayLineIndex;

void RowCounts::reset(const DisplayLineIndex &lines, qreal bytesPerRow)
{
    m_bytesPerRow = std::max<qreal>(1, bytesPerRow);
    m_rows.clear();
    for (qsizetype i = 0; i < lines.count(); ++i)
        m_rows.push_back(estimate(lines, i));
    rebuildBlocks();
}

void RowCounts::replace(const DisplayLineIndex &lines, const DisplayLineIndex::Change &change)
{
    const size_t first = size_t(change.first);
    if (first + size_t(change.removed) == m_rows.size()) {
        // The end of the text changed: only the last blocks move.
        for (size_t i = first; i < m_rows.size(); ++i)
            m_blockSums[i / kBlock] -= m_rows[i];
        m_rows.resize(first);
        for (qsizetype i = 0; i < change.added; ++i) {
            const size_t line = first + size_t(i);
            m_rows.push_back(estimate(lines, qsizetype(line)));
            if (line / kBlock >= m_blockSums.size())
                m_blockSums.push_back(0);
            m_blockSums[line / kBlock] += m_rows.back();
        }
        m_blockSums.resize((m_rows.size() + kBlock - 1) / kBlock);
        invalidateFrom(first / kBlock);
        return;
    }
    // An edit inside the text: the lines after it keep their counts and move, in place.
    const size_t keptFrom = first + size_t(change.removed);
    const size_t keptTo = first + size_t(change.added);
    if (keptTo == keptFrom) {
        // As many lines as before (typing inside a line): only the edited lines' blocks change.
        for (size_t i = first; i < keptTo; ++i) {
            const qint32 rows = estimate(lines, qsizetype(i));
            m_blockSums[i / kBlock] += rows - m_rows[i];
            m_rows[i] = rows;
        }
        invalidateFrom(first / kBlock);
        return;
    }
    m_rows.moveTail(keptFrom, keptTo);
    for (size_t i = first; i < keptTo; ++i)
        m_rows[i] = estimate(lines, qsizetype(i));
    rebuildBlocks();
}

void RowCounts::setExact(qsizetype line, int rows)
{
    qint32 &count = m_rows[size_t(line)];
    if (count == rows)
        return;
    m_blockSums[size_t(line) / kBlock] += rows - count;
    count = rows;
    invalidateFrom(size_t(line) / kBlock);
}

qint64 RowCounts::total() const
{
    if (m_rows.empty())
        return 0;
    updatePrefix();
    return m_blockPrefix.back() + m_blockSums.back();
}

qint64 RowCounts::prefix(qsizetype line) const
{
    const size_t block = size_t(line) / kBlock;
    if (block >= m_blockSums.size())
        return total();
    updatePrefix();
    qint64 sum = m_blockPrefix[block];
    for (size_t i = block * kBlock; i < size_t(line); ++i)
        sum += m_rows[i];
    return sum;
}

std::pair<qsizetype, int> RowCounts::locate(qint64 row) const
{
    updatePrefix();
    if (m_rows.empty())
        return {0, 0};
    const auto it = std::upper_bound(m_blockPrefix.begin(), m_blockPrefix.end(), row);
    const size_t block = size_t(std::max<qsizetype>(0, it - m_blockPrefix.begin() - 1));
    qint64 left = row - m_blockPrefix[block];
    const size_t end = std::min(m_rows.size(), (block + 1) * kBlock);
    for (size_t i = block * kBlock; i < end; ++i) {
        if (left < m_rows[i])
            return {qsizetype(i), int(std::max<qint64>(0, left))};
        left -= m_rows[i];
    }
    return {qsizetype(m_rows.size()) - 1, m_rows.back() - 1};
}

qint32 RowCounts::estimate(const DisplayLineIndex &lines, qsizetype line) const
{
    const qint64 bytes = lines.end(line) - lines.start(line);
    return qint32(std::clamp<qreal>(std::ceil(qreal(bytes) / m_bytesPerRow), 1, INT_MAX / 2));
}

void RowCounts::rebuildBlocks()
{
    m_blockSums.assign((m_rows.size() + kBlock - 1) / kBlock, 0);
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_blockSums[i / kBlock] += m_rows[i];
    invalidateFrom(0);
}

void RowCounts::updatePrefix() const
{
    m_blockPrefix.resize(m_blockSums.size());
    if (m_blockPrefix.empty())
        return;
    m_blockPrefix[0] = 0;
    for (size_t b = std::max<size_t>(1, m_prefixValid); b < m_blockSums.size(); ++b)
        m_blockPrefix[b] = m_blockPrefix[b - 1] + m_blockSums[b - 1];
    m_prefixValid = m_blockSums.size();
}
