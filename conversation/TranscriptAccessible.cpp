#include "conversation/TranscriptAccessible.h"

#include "conversation/TranscriptView.h"

#include <QFontMetrics>

#include <algorithm>

namespace conversation {

namespace {

// Rows start 4 pixels in, as the painter draws them.
constexpr int kLeftMargin = 4;

} // namespace

TranscriptAccessible::TranscriptAccessible(TranscriptView *view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{
}

TranscriptView *TranscriptAccessible::view() const
{
    return static_cast<TranscriptView *>(widget());
}

QString TranscriptAccessible::shown() const
{
    return view()->visibleText();
}

void *TranscriptAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State TranscriptAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.editable = false;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString TranscriptAccessible::text(QAccessible::Text kind) const
{
    if (kind == QAccessible::Value)
        return shown();
    return QAccessibleWidget::text(kind);
}

void TranscriptAccessible::selection(int, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = 0;
}

int TranscriptAccessible::selectionCount() const
{
    return 0;
}

// The transcript has no selection to make: copying takes the rows in view.
void TranscriptAccessible::addSelection(int, int) {}
void TranscriptAccessible::removeSelection(int) {}
void TranscriptAccessible::setSelection(int, int, int) {}

int TranscriptAccessible::cursorPosition() const
{
    return std::clamp(m_caret, 0, characterCount());
}

void TranscriptAccessible::setCursorPosition(int position)
{
    m_caret = std::clamp(position, 0, characterCount());
}

QString TranscriptAccessible::text(int startOffset, int endOffset) const
{
    const QString all = shown();
    startOffset = std::clamp(startOffset, 0, int(all.size()));
    endOffset = endOffset < 0 ? int(all.size()) : std::clamp(endOffset, startOffset, int(all.size()));
    return all.mid(startOffset, endOffset - startOffset);
}

int TranscriptAccessible::characterCount() const
{
    return int(shown().size());
}

QRect TranscriptAccessible::characterRect(int offset) const
{
    const QString all = shown();
    if (offset < 0 || offset > all.size())
        return {};
    const int lineStart = int(all.lastIndexOf(u'\n', offset - 1)) + 1;
    const int line = int(all.left(lineStart).count(u'\n'));
    const QFontMetrics metrics(view()->font());
    const QString before = all.mid(lineStart, offset - lineStart);
    const QChar at = offset < all.size() && all[offset] != u'\n' ? all[offset] : QChar(u' ');
    const QRect inViewport(kLeftMargin + metrics.horizontalAdvance(before), line * metrics.lineSpacing(),
                           metrics.horizontalAdvance(at), metrics.lineSpacing());
    return QRect(view()->viewport()->mapToGlobal(inViewport.topLeft()), inViewport.size());
}

int TranscriptAccessible::offsetAtPoint(const QPoint &point) const
{
    const QString all = shown();
    const QFontMetrics metrics(view()->font());
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    if (local.y() < 0 || all.isEmpty())
        return -1;
    const QStringList lines = all.split(u'\n');
    const int line = local.y() / std::max(1, metrics.lineSpacing());
    if (line >= lines.size())
        return -1;
    int offset = 0;
    for (int i = 0; i < line; ++i)
        offset += int(lines[i].size()) + 1;
    const QString &row = lines[line];
    for (int column = 0; column < row.size(); ++column) {
        if (kLeftMargin + metrics.horizontalAdvance(row.left(column + 1)) > local.x())
            return offset + column;
    }
    return offset + int(row.size());
}

// Everything it offers is on screen already.
void TranscriptAccessible::scrollToSubstring(int, int) {}

QString TranscriptAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = std::clamp(offset, 0, characterCount());
    *endOffset = *startOffset;
    return QString();
}

} // namespace conversation
