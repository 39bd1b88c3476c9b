/*
 * Maps between byte positions, wrapped rows and pixels of a text box, and decides which row is at
 * the top. Most questions go through layoutOf, which lays out a display line on demand, caches it
 * and records its exact row count. Positions are then converted from byte to cell to character and
 * back with the tables of that line. The scroll position is kept as a byte, m_topByte, and rows
 * are reached by walking from it with nextRow and previousRow. takeFontMetrics supplies the row
 * height and symbols that the layouts are made with.
 */
#include "textview/TextBoxGeometry.h"

#include "text/TextBoxModel.h"
#include "textview/LineLayout.h"

#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

TextBoxGeometry::TextBoxGeometry(const QAbstractScrollArea &box, const TextBoxModel &model,
                                 const ByteDisplay::DisplayLineIndex &lines)
    : m_box(box)
    , m_model(model)
    , m_lines(lines)
{
}

void TextBoxGeometry::setFontCoverage(std::shared_ptr<const FontCoverage> coverage)
{
    // Only layouts made from now on use the new coverage; those already cached stay as they are.
    m_fontCoverage = std::move(coverage);
}

qreal TextBoxGeometry::textWidth() const
{
    // At least 1, even when the viewport is narrower than its two margins.
    return std::max(1, m_box.viewport()->width() - 2 * kMarginX);
}

qreal TextBoxGeometry::bytesPerRow() const
{
    // An estimate that takes each byte as one character of average width.
    const qreal charWidth = QFontMetricsF(m_box.font()).averageCharWidth();
    return charWidth > 0 ? textWidth() / charWidth : 1;
}

int TextBoxGeometry::visibleRows() const
{
    // Counts whole rows only, and at least one, so that the loops over a screen have a row to work
    // with.
    return std::max(1, (m_box.viewport()->height() - kMarginTop) / m_rowHeight);
}

// Painting and every caret or row query come here; the layouts made fill the cache and make
// the row counts of the lines exact.
std::shared_ptr<const LineLayout> TextBoxGeometry::layoutOf(qsizetype line) const
{
    if (auto cached = m_layouts.find(line))
        return cached;
    QColor faint = m_box.palette().color(QPalette::Text);
    faint.setAlphaF(faint.alphaF() * ByteDisplay::kFaintOpacity);
    const qint64 start = m_lines.start(line);
    const QByteArray bytes = m_model.mid(start, m_lines.end(line) - start);
    // The style holds references to the font and to the local faint, so it must not outlive this
    // call.
    const LineLayout::Style style{m_box.font(), m_box.layoutDirection(), faint, textWidth(), m_rowHeight, m_symbols,
                                  m_fontCoverage.get()};
    auto layout = LineLayout::create(start, bytes, style);
    m_rows.setExact(line, std::max(1, layout->rows()));
    // Inserting can push another line out of the cache. Callers hold a shared pointer, so a layout
    // in use survives later calls that evict it.
    m_layouts.insert(line, layout);
    return layout;
}

RowPos TextBoxGeometry::rowOf(qint64 pos) const
{
    // Clamping lets callers pass positions outside the text. A position where a row wraps belongs
    // to the row that starts there.
    pos = std::clamp<qint64>(pos, 0, m_model.size());
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    return {line, layout->rowOfChar(layout->text.charOfByte(int(pos - layout->start)))};
}

RowPos TextBoxGeometry::topRow() const
{
    return rowOf(m_topByte);
}

RowPos TextBoxGeometry::lastRow() const
{
    // Needs at least one display line in the index.
    const qsizetype line = m_lines.count() - 1;
    return {line, layoutOf(line)->rows() - 1};
}

bool TextBoxGeometry::nextRow(RowPos &pos) const
{
    // Lays out the line that pos is on, not the one it moves to. When there is no further row, pos
    // is left unchanged, and callers go on using it.
    if (pos.row + 1 < layoutOf(pos.line)->rows()) {
        ++pos.row;
        return true;
    }
    if (pos.line + 1 < m_lines.count()) {
        pos = {pos.line + 1, 0};
        return true;
    }
    return false;
}

bool TextBoxGeometry::previousRow(RowPos &pos) const
{
    if (pos.row > 0) {
        --pos.row;
        return true;
    }
    if (pos.line > 0) {
        // Going up needs the row count of the line above, so that line is laid out here.
        pos = {pos.line - 1, layoutOf(pos.line - 1)->rows() - 1};
        return true;
    }
    return false;
}

qint64 TextBoxGeometry::rowStart(const RowPos &pos) const
{
    const auto layout = layoutOf(pos.line);
    const ByteDisplay::LineText &text = layout->text;
    // From the row's first character to its cell, and from there to the cell's first byte.
    return layout->start + text.cellBytes[size_t(text.cellAtChar(layout->row(pos.row).textStart()))];
}

// The last caret position shown on the row: a row that continues on the next one ends before
// its last cell, since its end is shown at the start of the next row.
qint64 TextBoxGeometry::rowEnd(const RowPos &pos) const
{
    const auto layout = layoutOf(pos.line);
    const ByteDisplay::LineText &text = layout->text;
    if (pos.row == layout->rows() - 1) {
        // The caret stops before the line's last byte, as the position after the break is shown on
        // the next line.
        if (text.endsWithLineBreak)
            return layout->end - 1;
        // At the end of the text there is no next row to show the position, so it belongs here.
        // Otherwise the line goes on in the next display line and is treated like a wrapped row.
        if (layout->end == m_model.size())
            return layout->end;
    }
    const QTextLine row = layout->row(pos.row);
    const int firstCell = text.cellAtChar(row.textStart());
    const int nextRowCell = text.cellAtChar(row.textStart() + row.textLength());
    // If the row starts at cell 5 and the next at cell 9, the last position is the start of cell
    // 8. A row of one cell gives that cell's start.
    return layout->start + text.cellBytes[size_t(std::max(firstCell, nextRowCell - 1))];
}

qint64 TextBoxGeometry::positionAtX(const RowPos &pos, qreal x) const
{
    const auto layout = layoutOf(pos.line);
    const ByteDisplay::LineText &text = layout->text;
    const QTextLine row = layout->row(pos.row);
    const int ch = row.xToCursor(x, QTextLine::CursorBetweenCharacters);
    int cell = text.cellAtChar(ch);
    // For a cell shown as "xC3" at characters 10 to 12, a hit at 11 is compared with the edges at
    // 10 and 13.
    if (cell < text.cellCount() && text.cellChars[size_t(cell)] != ch) {
        // Inside a cell of several characters: take the nearer edge.
        const qreal left = row.cursorToX(text.cellChars[size_t(cell)]);
        const qreal right = row.cursorToX(text.cellChars[size_t(cell) + 1]);
        if (std::abs(x - right) < std::abs(x - left))
            ++cell;
    }
    const qint64 at = layout->start + text.cellBytes[size_t(cell)];
    // Keeps the result on this row: past the right end of a wrapped row, the position found would
    // otherwise be shown on the next one.
    return std::clamp(at, rowStart(pos), rowEnd(pos));
}

qreal TextBoxGeometry::xOf(qint64 pos) const
{
    const RowPos row = rowOf(pos);
    const auto layout = layoutOf(row.line);
    // Measured from the start of the text area; cursorRect adds the margin.
    return layout->row(row.row).cursorToX(layout->text.charOfByte(int(pos - layout->start)));
}

QRect TextBoxGeometry::cursorRect(qint64 pos) const
{
    const RowPos target = rowOf(pos);
    RowPos row = topRow();
    if (target < row)
        return {};
    // Goes one row beyond the whole ones, so that a caret on the partly visible bottom row still
    // gets a rectangle. Off screen the result is an invalid rectangle.
    for (int index = 0; index <= visibleRows(); ++index) {
        if (row == target)
            return QRect(kMarginX + int(xOf(pos)), kMarginTop + index * m_rowHeight, 1, m_rowHeight);
        if (!nextRow(row))
            break;
    }
    return {};
}

qint64 TextBoxGeometry::hitTest(const QPointF &point) const
{
    const int rows = visibleRows();
    // floor is needed above the text: 5 pixels above with rows of 16 gives -1, where a plain cast
    // would give 0. The limits bound the walk however far the point is: with 20 rows, from -20 to
    // 40.
    const int index = std::clamp(int(std::floor((point.y() - kMarginTop) / m_rowHeight)), -rows, 2 * rows);
    RowPos pos = topRow();
    for (int i = 0; i < -index; ++i) {
        if (!previousRow(pos))
            return 0;
    }
    for (int i = 0; i < index; ++i) {
        if (!nextRow(pos))
            return m_model.size();
    }
    return positionAtX(pos, point.x() - kMarginX);
}

void TextBoxGeometry::setTop(const RowPos &pos)
{
    // Kept as a byte and not as a row, so that topRow can find it again after the text is wrapped
    // differently.
    m_topByte = rowStart(pos);
}

void TextBoxGeometry::scrollToRow(qint64 row)
{
    const auto [line, inLine] = m_rows.locate(row);
    // The row inside the line comes from counts that need not be exact yet. Laying out the line
    // gives the real count, and the row is limited to it.
    setTop({line, std::min(inLine, layoutOf(line)->rows() - 1)});
}

void TextBoxGeometry::scrollToEnd()
{
    RowPos pos = lastRow();
    // The last row takes one place on the screen, so visibleRows() - 1 steps back bring the top
    // into position.
    for (int i = 1; i < visibleRows(); ++i) {
        if (!previousRow(pos))
            break;
    }
    setTop(pos);
}

void TextBoxGeometry::ensureVisible(qint64 target)
{
    // Scrolls no further than needed: a target above the screen becomes the top row, and one
    // already on a whole visible row moves nothing.
    const RowPos caret = rowOf(target);
    RowPos pos = topRow();
    if (caret < pos) {
        setTop(caret);
        return;
    }
    const int rows = visibleRows();
    for (int i = 0; i < rows; ++i) {
        if (pos == caret)
            return;
        if (!nextRow(pos))
            break;
    }
    // Below the screen: the caret's row becomes the last one.
    pos = caret;
    for (int i = 1; i < rows; ++i) {
        if (!previousRow(pos))
            break;
    }
    setTop(pos);
}

// Lays out the lines on screen, so that their row counts are exact, and keeps the screen
// filled when the text below the top got shorter.
void TextBoxGeometry::layOutVisibleRows()
{
    RowPos pos = topRow();
    for (int i = 1; i < visibleRows(); ++i) {
        // The text ends before the screen is full, so the top moves up until the last row is at
        // the bottom or the text begins.
        if (!nextRow(pos)) {
            scrollToEnd();
            return;
        }
    }
    nextRow(pos); // the partly visible row at the bottom
}

qint64 TextBoxGeometry::previousBoundary(qint64 pos) const
{
    if (pos <= 0)
        return 0;
    // The cell that holds the byte before pos: its start.
    const qsizetype line = m_lines.lineAt(pos - 1);
    const auto layout = layoutOf(line);
    const ByteDisplay::LineText &text = layout->text;
    // Inside a cell this gives the cell's own start: for a cell of bytes 4 to 6, position 6 gives
    // 4. At 4 it gives the start of the cell before.
    return layout->start + text.cellBytes[size_t(text.cellAtByte(int(pos - 1 - layout->start)))];
}

qint64 TextBoxGeometry::nextBoundary(qint64 pos) const
{
    if (pos >= m_model.size())
        return m_model.size();
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    const ByteDisplay::LineText &text = layout->text;
    // The table has an entry after the last cell, so the index + 1 is valid for that cell too.
    return layout->start + text.cellBytes[size_t(text.cellAtByte(int(pos - layout->start))) + 1];
}

// Word moves stay inside the display line, so that a long run of binary data is never scanned.
qint64 TextBoxGeometry::wordLeft(qint64 pos) const
{
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    int cell = layout->text.cellAtByte(int(pos - layout->start));
    // At the start of a display line the move goes back by one cell, into the line above.
    if (cell == 0)
        return previousBoundary(pos);
    // Spaces are skipped first, then one run of a single kind. In "foo  bar" the move from 5 goes
    // over the spaces to 3 and ends at 0.
    while (cell > 0 && layout->classOf(cell - 1) == CellClass::Space)
        --cell;
    if (cell > 0) {
        const CellClass kind = layout->classOf(cell - 1);
        while (cell > 0 && layout->classOf(cell - 1) == kind)
            --cell;
    }
    return layout->start + layout->text.cellBytes[size_t(cell)];
}

qint64 TextBoxGeometry::wordRight(qint64 pos) const
{
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    const int cells = layout->text.cellCount();
    int cell = layout->text.cellAtByte(int(pos - layout->start));
    if (cell >= cells)
        return pos;
    const CellClass kind = layout->classOf(cell);
    // A line break is a step of its own and leads to the start of the next line.
    if (kind == CellClass::LineBreak)
        return layout->end;
    if (kind != CellClass::Space) {
        while (cell < cells && layout->classOf(cell) == kind)
            ++cell;
    }
    // Spaces after the run belong to the move: in "foo  bar" it goes from 0 over 3 to 5. The loop
    // halts at a line break, which is a kind of its own.
    while (cell < cells && layout->classOf(cell) == CellClass::Space)
        ++cell;
    return layout->start + layout->text.cellBytes[size_t(cell)];
}

// The run of cells of one kind around pos, inside its display line.
std::pair<qint64, qint64> TextBoxGeometry::wordAt(qint64 pos) const
{
    const auto layout = layoutOf(m_lines.lineAt(pos));
    const ByteDisplay::LineText &text = layout->text;
    const int cells = text.cellCount();
    if (cells == 0)
        return {pos, pos};
    // A position after the last cell takes that last cell, so the end of a line still yields a
    // run.
    int first = std::min(text.cellAtByte(int(pos - layout->start)), cells - 1);
    const CellClass kind = layout->classOf(first);
    int last = first + 1;
    while (first > 0 && layout->classOf(first - 1) == kind)
        --first;
    while (last < cells && layout->classOf(last) == kind)
        ++last;
    return {layout->start + text.cellBytes[size_t(first)], layout->start + text.cellBytes[size_t(last)]};
}

void TextBoxGeometry::takeFontMetrics()
{
    const QFontMetrics metrics(m_box.font());
    // Divisions by the row height rely on it being at least 1. Layouts already cached keep the
    // height and symbols they were made with.
    m_rowHeight = std::max(1, metrics.lineSpacing());
    // Samples three of Unicode's control pictures, those for NUL, CR and DEL. If the font lacks
    // one of them, the whole box uses names, so that the two styles are not mixed.
    const bool pictures = metrics.inFontUcs4(0x2400) && metrics.inFontUcs4(0x240D) && metrics.inFontUcs4(0x2421);
    m_symbols = pictures ? ByteDisplay::Symbols::Pictures : ByteDisplay::Symbols::Names;
}
