/*
 * Turns the bytes of one display line into screen text wrapped into rows, and then tells which row
 * shows a character and what kind of cell stands at an index. The layout gets a copy of the text
 * in which uncovered characters are boxed. That copy keeps every index, so character positions
 * from the layout can be used directly in the cell tables of the original text.
 */
#include "textview/LineLayout.h"

#include "textview/FontCoverage.h"

#include <QColor>
#include <QFont>

#include <algorithm>

std::shared_ptr<LineLayout> LineLayout::create(qint64 start, const QByteArray &bytes, const Style &style)
{
    auto layout = std::make_shared<LineLayout>();
    layout->start = start;
    layout->end = start + bytes.size();
    layout->text = ByteDisplay::lineText(bytes, style.symbols);
    const ByteDisplay::LineText &text = layout->text;

    QTextLayout &textLayout = layout->layout;
    // A copy, so that classOf still judges the real characters and not the boxes.
    QString shown = text.text;
    if (style.coverage)
        style.coverage->replaceMissing(shown);
    textLayout.setText(shown);
    textLayout.setFont(style.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(style.direction);
    textLayout.setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    for (const auto &[first, count] : text.faintRuns) {
        QTextLayout::FormatRange range;
        range.start = first;
        range.length = count;
        range.format.setForeground(style.faint);
        formats.append(range);
    }
    textLayout.setFormats(formats);
    textLayout.setCacheEnabled(true);

    int rows = 0;
    textLayout.beginLayout();
    for (QTextLine row = textLayout.createLine(); row.isValid(); row = textLayout.createLine()) {
        row.setLineWidth(style.width);
        const int end = row.textStart() + row.textLength();
        if (end < text.text.size()) {
            // A cell shown as several characters ("xC3") stays on one row.
            const int boundary = text.cellChars[size_t(text.cellAtChar(end))];
            // If a row starting at 30 would end at 42, inside a cell that starts at 40, it is cut
            // to 10 characters and the next row starts at 40. A cell that fills the row from its
            // start is left broken, as cutting there would leave the row empty.
            if (boundary != end && boundary > row.textStart())
                row.setNumColumns(boundary - row.textStart(), style.width);
        }
        row.setPosition(QPointF(0, qreal(rows) * style.rowHeight));
        ++rows;
    }
    textLayout.endLayout();
    return layout;
}

int LineLayout::rowOfChar(int ch) const
{
    int low = 0;
    int high = rows() - 1;
    while (low < high) {
        // Looks for the last row that starts at or before ch. Rounding mid up matters: with low 0
        // and high 1, mid is 1, so low = mid still makes progress.
        const int mid = (low + high + 1) / 2;
        if (layout.lineAt(mid).textStart() <= ch)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

CellClass LineLayout::classOf(int cell) const
{
    if (cell == text.cellCount() - 1 && text.endsWithLineBreak)
        return CellClass::LineBreak;
    const int first = text.cellChars[size_t(cell)];
    const auto &runs = text.faintRuns;
    // Relies on the runs being sorted and apart: only the last run starting at or before first can
    // hold it. With runs (3, 3) and (10, 2), character 5 is faint and character 6 is not.
    const auto run = std::upper_bound(runs.begin(), runs.end(), first,
                                      [](int ch, const auto &r) { return ch < r.first; });
    if (run != runs.begin() && first < std::prev(run)->first + std::prev(run)->second)
        return CellClass::Faint;
    const QChar ch = text.text.at(first);
    if (ch.isSpace())
        return CellClass::Space;
    // A high surrogate starts a character beyond 0xFFFF; such a cell counts as part of a word
    // without a closer look.
    if (ch.isLetterOrNumber() || ch.isHighSurrogate() || ch.isMark() || ch == QLatin1Char('_'))
        return CellClass::Word;
    return CellClass::Punctuation;
}
