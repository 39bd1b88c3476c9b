/*
 * Translates Qt's accessibility queries and edits into calls on a text box, its model and its
 * geometry. Offsets are byte positions, brought into the int range that Qt's interface uses.
 * Queries for a unit of text find its byte range with unitAt and hand it to read, which decodes
 * just that range. The editing calls all end in replaceText, where the read-only check sits.
 */
#include "textview/TextBoxAccessible.h"

#include "text/TextBoxModel.h"
#include "textview/TextBoxView.h"

#include <algorithm>
#include <climits>

namespace {

// Positions in the box are 64 bits wide while Qt's offsets are int, so anything beyond INT_MAX is
// reported as INT_MAX.
int clamp(qint64 value)
{
    return int(std::clamp<qint64>(value, 0, INT_MAX));
}

// Offsets of -1 together with an empty string tell the caller that there is no such unit.
QString empty(int *startOffset, int *endOffset)
{
    *startOffset = *endOffset = -1;
    return {};
}

} // namespace

TextBoxAccessible::TextBoxAccessible(TextBoxView *view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{
}

QAccessibleInterface *TextBoxAccessible::create(const QString &className, QObject *object)
{
    // The casts in this class are unchecked, so the class name must match first. Null leaves the
    // object to other factories.
    if (className == QLatin1String(TextBoxView::staticMetaObject.className()) && object->isWidgetType())
        return new TextBoxAccessible(static_cast<TextBoxView *>(object));
    return nullptr;
}

TextBoxView *TextBoxAccessible::box() const
{
    return static_cast<TextBoxView *>(widget());
}

bool TextBoxAccessible::readOnly() const
{
    return widget()->property("readOnly").toBool();
}

void *TextBoxAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The casts are needed because the result is a void pointer: with several base classes, each
    // interface lies at its own address inside the object.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    // Asked anew at each call, so a change of the property shows without a new interface object.
    if (type == QAccessible::EditableTextInterface)
        return readOnly() ? nullptr : static_cast<QAccessibleEditableTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State TextBoxAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.multiLine = true;
    state.selectableText = true;
    state.editable = !readOnly();
    state.readOnly = readOnly();
    return state;
}

QString TextBoxAccessible::text(QAccessible::Text kind) const
{
    if (kind != QAccessible::Value)
        return QAccessibleWidget::text(kind);
    // The rows on screen, as a value is read out whole.
    TextBoxView *view = box();
    // Walks visibleRows() - 1 steps down from the top row, or fewer when the text ends. The range
    // then runs to the end of the display line reached, including rows of that line further down.
    RowPos row = view->m_geometry.topRow();
    const qint64 from = view->m_geometry.rowStart(row);
    for (int i = 1; i < view->m_geometry.visibleRows(); ++i) {
        if (!view->m_geometry.nextRow(row))
            break;
    }
    const qint64 to = view->m_lines.end(row.line);
    return text(clamp(from), clamp(to));
}

void TextBoxAccessible::setText(QAccessible::Text kind, const QString &text)
{
    if (kind != QAccessible::Value) {
        QAccessibleWidget::setText(kind, text);
        return;
    }
    // Goes through replaceText, so the read-only check applies here too.
    replaceText(0, characterCount(), text);
}

void TextBoxAccessible::deleteText(int startOffset, int endOffset)
{
    replaceText(startOffset, endOffset, QString());
}

void TextBoxAccessible::insertText(int offset, const QString &text)
{
    replaceText(offset, offset, text);
}

void TextBoxAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    // Guards setText, insertText and deleteText as well, which have no check of their own.
    if (readOnly())
        return;
    TextBoxView *view = box();
    const qint64 size = view->model()->size();
    // The ends may come in either order and lie outside the text: with a size of 10, the offsets
    // 12 and 4 become the range 4 to 10.
    const qint64 from = std::clamp<qint64>(std::min(startOffset, endOffset), 0, size);
    const qint64 to = std::clamp<qint64>(std::max(startOffset, endOffset), 0, size);
    view->replaceRange(from, to, text.toUtf8(), false);
}

void TextBoxAccessible::selection(int index, int *startOffset, int *endOffset) const
{
    // The box has at most one selection, at index 0. For another index, or with nothing selected,
    // both offsets are 0.
    const TextBoxModel *model = box()->model();
    const bool any = index == 0 && model->hasSelection();
    *startOffset = any ? clamp(model->selectionStart()) : 0;
    *endOffset = any ? clamp(model->selectionEnd()) : 0;
}

int TextBoxAccessible::selectionCount() const
{
    return box()->model()->hasSelection() ? 1 : 0;
}

void TextBoxAccessible::addSelection(int startOffset, int endOffset)
{
    // As there is only one selection, adding one replaces the one at index 0.
    setSelection(0, startOffset, endOffset);
}

void TextBoxAccessible::removeSelection(int index)
{
    if (index == 0)
        box()->model()->setSelStart(box()->model()->selStart());
}

void TextBoxAccessible::setSelection(int index, int startOffset, int endOffset)
{
    if (index == 0)
        box()->model()->setSelection(startOffset, endOffset);
}

int TextBoxAccessible::cursorPosition() const
{
    return clamp(box()->model()->selStart());
}

void TextBoxAccessible::setCursorPosition(int position)
{
    box()->model()->setSelStart(position);
}

QString TextBoxAccessible::text(int startOffset, int endOffset) const
{
    // The length is computed in 64 bits, since the difference of two int offsets can overflow.
    // Bytes that are not valid UTF-8 come out as replacement characters.
    return QString::fromUtf8(box()->model()->mid(startOffset, qint64(endOffset) - startOffset));
}

QString TextBoxAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                                            int *endOffset) const
{
    // The unit before is the one that holds the byte just ahead of the current unit: if that is 3
    // to 5, byte 2 decides. A unit starting at 0 has none before it.
    const qint64 first = unitAt(offset, type).first;
    if (first <= 0)
        return empty(startOffset, endOffset);
    return read(unitAt(first - 1, type), startOffset, endOffset);
}

QString TextBoxAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                                           int *endOffset) const
{
    const qint64 last = unitAt(offset, type).second;
    // Nothing follows a unit that reaches the end of the text. A unit that ends at or before
    // offset is also answered with nothing.
    if (last >= box()->model()->size() || last <= offset)
        return empty(startOffset, endOffset);
    return read(unitAt(last, type), startOffset, endOffset);
}

QString TextBoxAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                                        int *endOffset) const
{
    return read(unitAt(offset, type), startOffset, endOffset);
}

int TextBoxAccessible::characterCount() const
{
    return clamp(box()->model()->size());
}

QRect TextBoxAccessible::characterRect(int offset) const
{
    TextBoxView *view = box();
    const TextBoxGeometry &geometry = view->m_geometry;
    // The rectangle is invalid when the offset is off screen, and the answer is then empty.
    const QRect caret = geometry.cursorRect(offset);
    if (!caret.isValid())
        return {};
    const qint64 next = geometry.nextBoundary(offset);
    // The width reaches to the next cell boundary, but only if that is on the same row. At the end
    // of a row the x positions belong to different rows, so 1 pixel is used.
    const int width = geometry.rowOf(next) == geometry.rowOf(offset) ? std::max(1, int(geometry.xOf(next) - geometry.xOf(offset)))
                                                                     : 1;
    return QRect(view->viewport()->mapToGlobal(caret.topLeft()), QSize(width, caret.height()));
}

int TextBoxAccessible::offsetAtPoint(const QPoint &point) const
{
    TextBoxView *view = box();
    // The point comes in screen coordinates, while hitTest expects those of the viewport.
    return clamp(view->m_geometry.hitTest(view->viewport()->mapFromGlobal(QPointF(point))));
}

void TextBoxAccessible::scrollToSubstring(int startIndex, int /*endIndex*/)
{
    // ensureVisible only moves the top of the geometry; the box has to be refreshed afterwards to
    // follow it.
    box()->m_geometry.ensureVisible(startIndex);
    box()->refresh();
}

QString TextBoxAccessible::attributes(int /*offset*/, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
}

QString TextBoxAccessible::read(std::pair<qint64, qint64> range, int *startOffset, int *endOffset) const
{
    *startOffset = clamp(range.first);
    *endOffset = clamp(range.second);
    return text(*startOffset, *endOffset);
}

std::pair<qint64, qint64> TextBoxAccessible::unitAt(qint64 offset, QAccessible::TextBoundaryType type) const
{
    const TextBoxView *view = box();
    const qint64 size = view->model()->size();
    offset = std::clamp<qint64>(offset, 0, size);
    switch (type) {
    case QAccessible::CharBoundary: {
        // Asking for the boundary before offset + 1 gives the start of the cell that holds offset.
        // For a cell of bytes 4 to 6 and offset 5 this is 4, and the range becomes 4 to 7. At the
        // end of the text the range is empty.
        const qint64 first = offset < size ? view->m_geometry.previousBoundary(offset + 1) : size;
        return {first, view->m_geometry.nextBoundary(first)};
    }
    case QAccessible::WordBoundary:
        return view->m_geometry.wordAt(offset);
    case QAccessible::LineBoundary: {
        RowPos row = view->m_geometry.rowOf(offset);
        const qint64 first = view->m_geometry.rowStart(row);
        // nextRow moves row itself, so first has to be taken before this line. The last row ends
        // with the text.
        const qint64 last = view->m_geometry.nextRow(row) ? view->m_geometry.rowStart(row) : size;
        return {first, last};
    }
    case QAccessible::NoBoundary:
        return {0, size};
    // Sentences and paragraphs are treated as display lines.
    default: {
        const qsizetype line = view->m_lines.lineAt(offset);
        return {view->m_lines.start(line), view->m_lines.end(line)};
    }
    }
}
