/*
 * Draws the display lines from the top row down to the bottom of the viewport, in one pass that
 * keeps nothing between calls. The geometry supplies the layout of each line on demand, and the
 * byte positions of the selection and the caret are converted to character positions within that
 * layout. The box, model, index and geometry are held by reference and must outlive the painter.
 */
#include "textview/TextBoxPainter.h"

#include "text/TextBoxModel.h"
#include "textview/LineLayout.h"
#include "textview/TextBoxGeometry.h"

#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

TextBoxPainter::TextBoxPainter(const QAbstractScrollArea &box, const TextBoxModel &model,
                               const ByteDisplay::DisplayLineIndex &lines, const TextBoxGeometry &geometry)
    : m_box(box)
    , m_model(model)
    , m_lines(lines)
    , m_geometry(geometry)
{
}

void TextBoxPainter::paint(QPainter &painter, bool showCaret) const
{
    const QPalette &pal = m_box.palette();
    const QColor textColor = pal.color(QPalette::Text);
    painter.setPen(textColor);
    const QRect area = m_box.viewport()->rect().adjusted(0, TextBoxGeometry::kMarginTop, 0, 0);
    painter.setClipRect(area);

    const qint64 selectionFrom = m_model.selectionStart();
    const qint64 selectionTo = m_model.selectionEnd();
    const qint64 caret = m_model.selStart();
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(pal.brush(QPalette::Highlight));
    selectedFormat.setForeground(pal.brush(QPalette::HighlightedText));
    const qreal breakWidth = QFontMetricsF(m_box.font()).horizontalAdvance(QLatin1Char(' '));

    const int rowHeight = m_geometry.rowHeight();
    const RowPos top = m_geometry.topRow();
    // The top line may start above the screen: with its row 2 at the top and rows 18 high, lineTop
    // is 1 - 36 = -35, and the clip hides the first two rows.
    qreal lineTop = TextBoxGeometry::kMarginTop - qreal(top.row) * rowHeight;
    // bottom() is the last pixel row inside the area, so + 1 gives its lower edge.
    for (qsizetype line = top.line; line < m_lines.count() && lineTop < area.bottom() + 1; ++line) {
        const auto layout = m_geometry.layoutOf(line);
        const ByteDisplay::LineText &text = layout->text;
        const QPointF origin(TextBoxGeometry::kMarginX, lineTop);

        QList<QTextLayout::FormatRange> selections;
        // Both ranges are half-open, so a selection that merely touches the line's start or end
        // marks nothing in it.
        if (selectionFrom < selectionTo && selectionFrom < layout->end && selectionTo > layout->start) {
            const int from = text.charOfByte(int(std::max(selectionFrom, layout->start) - layout->start));
            const int to = text.charOfByte(int(std::min(selectionTo, layout->end) - layout->start));
            if (to > from) {
                QTextLayout::FormatRange range;
                range.start = from;
                range.length = to - from;
                range.format = selectedFormat;
                selections.append(range);
            }
            if (text.endsWithLineBreak && selectionTo >= layout->end) {
                // A selected line break shows as a space-wide mark after the line.
                const QTextLine last = layout->row(layout->rows() - 1);
                painter.fillRect(QRectF(origin.x() + last.naturalTextWidth(),
                                        lineTop + last.y(), breakWidth, rowHeight),
                                 pal.brush(QPalette::Highlight));
            }
        }
        layout->layout.draw(&painter, origin, selections, area);

        // A caret at the end of one line can equal the start of the next; lineAt picks a single
        // line, so it is drawn once.
        if (showCaret && caret >= layout->start && m_lines.lineAt(caret) == line) {
            const int ch = text.charOfByte(int(caret - layout->start));
            const QTextLine row = layout->row(layout->rowOfChar(ch));
            painter.fillRect(QRectF(origin.x() + row.cursorToX(ch), lineTop + row.y(), 1, rowHeight),
                             textColor);
        }
        // Advances by the wrapped rows of the whole line, including those above the screen, to
        // match the start computed for the top line.
        lineTop += qreal(layout->rows()) * rowHeight;
    }
}
