#pragma once

#include "text/ByteDisplay.h"
#include "text/RowCounts.h"
#include "textview/LayoutCache.h"

#include <QRect>
#include <QPointF>

#include <memory>
#include <utility>

class QAbstractScrollArea;
class FontCoverage;
class TextBoxModel;
struct LineLayout;

// Where the bytes of a text box are on its screen: the layouts of its display lines, their
// wrapped rows, the row at the top, where the caret at a position shows and which position a
// point hits, and the caret moves by character and by word. Lines are laid out on demand, with
// the box's font, direction, palette and viewport as they are at that moment.
class TextBoxGeometry final
{
public:
    static constexpr int kMarginX = 3;
    static constexpr int kMarginTop = 1;

    TextBoxGeometry(const QAbstractScrollArea &box, const TextBoxModel &model,
                    const ByteDisplay::DisplayLineIndex &lines);

    // Takes the row height and the symbols for control bytes from the box's font.
    void takeFontMetrics();
    void setFontCoverage(std::shared_ptr<const FontCoverage> coverage);

    // After the line index changed: the rows it estimates, and the layouts that went stale.
    void resetRows() { m_rows.reset(m_lines); }
    void replaceRows(const ByteDisplay::DisplayLineIndex::Change &change) { m_rows.replace(change); }
    void dropLayoutsFrom(qsizetype line) { m_layouts.dropFrom(line); }
    void clearLayouts() { m_layouts.clear(); }

    int rowHeight() const { return m_rowHeight; }
    int visibleRows() const;
    qreal textWidth() const;
    // For the rows of lines that were never laid out.
    qreal bytesPerRow() const;
    // The row's number counted from the first row of the text, and the count of all rows.
    qint64 rowNumber(const RowPos &pos) const { return m_rows.prefix(pos.line) + pos.row; }
    qint64 totalRows() const { return m_rows.total(); }

    std::shared_ptr<const LineLayout> layoutOf(qsizetype line) const;
    RowPos topRow() const;
    RowPos rowOf(qint64 pos) const;
    RowPos lastRow() const;
    bool nextRow(RowPos &pos) const;
    bool previousRow(RowPos &pos) const;
    qint64 rowStart(const RowPos &pos) const;
    qint64 rowEnd(const RowPos &pos) const;
    qint64 positionAtX(const RowPos &pos, qreal x) const;
    qreal xOf(qint64 pos) const;
    // Where the caret at pos shows, in viewport coordinates; empty when it is off screen.
    QRect cursorRect(qint64 pos) const;
    qint64 hitTest(const QPointF &point) const;

    // The first byte of the top row on screen; the row is found again after any change.
    qint64 topByte() const { return m_topByte; }
    void setTopByte(qint64 byte) { m_topByte = byte; }
    void setTop(const RowPos &pos);
    void scrollToRow(qint64 row);
    void scrollToEnd();
    void ensureVisible(qint64 pos);
    void layOutVisibleRows();

    qint64 previousBoundary(qint64 pos) const;
    qint64 nextBoundary(qint64 pos) const;
    qint64 wordLeft(qint64 pos) const;
    qint64 wordRight(qint64 pos) const;
    std::pair<qint64, qint64> wordAt(qint64 pos) const;

private:
    const QAbstractScrollArea &m_box;
    const TextBoxModel &m_model;
    const ByteDisplay::DisplayLineIndex &m_lines;
    // Filled as lines are laid out, by painting and by the const caret and row queries.
    mutable RowCounts m_rows;
    mutable LayoutCache<LineLayout> m_layouts;
    qint64 m_topByte = 0;
    int m_rowHeight = 1;
    ByteDisplay::Symbols m_symbols = ByteDisplay::Symbols::Pictures;
    std::shared_ptr<const FontCoverage> m_fontCoverage;
};
