/*
 * Turns key events and input method events into calls on the view and keeps no state of its own. A
 * key press is tried as an editing command, then as a caret or deletion key, and last as plain
 * text; what none of these takes is ignored. Positions are byte offsets: the model supplies the
 * caret and the selection, the geometry works out the target, and the view carries out the move or
 * the edit. The shortcut check runs before that, on the ShortcutOverride event, and changes
 * nothing.
 */
#include "textview/TextBoxKeys.h"

#include "text/TextBoxModel.h"
#include "textview/LineLayout.h"
#include "textview/TextBoxGeometry.h"
#include "textview/TextBoxView.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>

#include <algorithm>
#include <iterator>

bool TextBoxKeys::isTypedText(const QString &text)
{
    // none_of is true for an empty range, so a key without text, such as Shift alone, has to be
    // turned away first.
    if (text.isEmpty())
        return false;
    // One control character rejects the whole text, such as U+0001 from Ctrl+A or \r from Return.
    // Surrogates have a category of their own, so characters outside the BMP pass.
    return std::none_of(text.begin(), text.end(),
                        [](QChar ch) { return ch.category() == QChar::Other_Control; });
}

bool TextBoxKeys::isEditingShortcut(const QKeyEvent *event)
{
    static constexpr QKeySequence::StandardKey kKeys[] = {
        QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste,
        QKeySequence::Undo, QKeySequence::Redo, QKeySequence::Delete,
    };
    if (std::any_of(std::begin(kKeys), std::end(kKeys), [event](auto key) { return event->matches(key); }))
        return true;
    // Shift and the keypad flag don't count: Ctrl+Shift+Left is judged as Ctrl+Left, while
    // Alt+Left is left to the window.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        return modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier;
    // Shift is masked out above, so this also claims Ctrl+Shift+Z, which handleShortcut takes as
    // redo.
    case Qt::Key_Y:
    case Qt::Key_Z:
        return modifiers == Qt::ControlModifier;
    default:
        return modifiers == Qt::NoModifier && isTypedText(event->text());
    }
}

bool TextBoxKeys::handleShortcut(const QKeyEvent *event)
{
    // Key and modifiers are compared as a whole, so an additional Alt makes the combination
    // unequal.
    const QKeyCombination combination = event->keyCombination();
    if (event->matches(QKeySequence::SelectAll))
        m_view.selectAll();
    else if (event->matches(QKeySequence::Copy))
        m_view.copy();
    else if (event->matches(QKeySequence::Cut))
        m_view.cut();
    else if (event->matches(QKeySequence::Paste))
        m_view.paste();
    else if (event->matches(QKeySequence::Undo))
        m_view.undo();
    else if (event->matches(QKeySequence::Redo) || combination == (Qt::ControlModifier | Qt::Key_Y)
             || combination == (Qt::ControlModifier | Qt::ShiftModifier | Qt::Key_Z))
        m_view.redo();
    else
        return false;
    return true;
}

void TextBoxKeys::keyPress(QKeyEvent *event)
{
    TextBoxModel &model = *m_view.m_model;
    const TextBoxGeometry &geometry = m_view.m_geometry;
    // Commands go first because some share a key with the cases below: where Shift+Delete is bound
    // to Cut, it must not end up as a plain Delete.
    if (handleShortcut(event))
        return;
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    // The caret is the end of the selection that moves, so it can lie before or after the anchor;
    // selectionStart and selectionEnd are the ends in order.
    const qint64 caret = model.selStart();
    const bool collapse = !extend && model.hasSelection();
    switch (event->key()) {
    case Qt::Key_Left:
        // Without Shift, a selection collapses to its near end instead of moving one step: with
        // bytes 5 to 9 selected, Left goes to 5 and Right to 9. Ctrl takes precedence and moves by
        // word from the caret.
        m_view.moveCaret(control    ? geometry.wordLeft(caret)
                         : collapse ? model.selectionStart()
                                    : geometry.previousBoundary(caret),
                         extend);
        return;
    case Qt::Key_Right:
        m_view.moveCaret(control    ? geometry.wordRight(caret)
                         : collapse ? model.selectionEnd()
                                    : geometry.nextBoundary(caret),
                         extend);
        return;
    case Qt::Key_Up:
        m_view.moveVertically(-1, extend);
        return;
    case Qt::Key_Down:
        m_view.moveVertically(1, extend);
        return;
    case Qt::Key_PageUp:
        m_view.moveVertically(-geometry.visibleRows(), extend);
        return;
    case Qt::Key_PageDown:
        m_view.moveVertically(geometry.visibleRows(), extend);
        return;
    case Qt::Key_Home:
        // Without Ctrl this is the start of the wrapped row that the caret is on, not of the whole
        // line.
        m_view.moveCaret(control ? 0 : geometry.rowStart(geometry.rowOf(caret)), extend);
        return;
    case Qt::Key_End:
        m_view.moveCaret(control ? model.size() : geometry.rowEnd(geometry.rowOf(caret)), extend);
        return;
    case Qt::Key_Backspace:
        if (model.hasSelection()) {
            m_view.deleteSelection();
        } else if (caret > 0) {
            // A line break that Enter typed goes as a whole.
            qint64 from = geometry.previousBoundary(caret);
            // With "a\r\n" and the caret at 3, a boundary at 2 has \n there and \r before it, so
            // from becomes 1 and both bytes go.
            if (caret - from == 1 && from > 0 && model.at(from) == '\n' && model.at(from - 1) == '\r')
                --from;
            m_view.replaceRange(from, caret, QByteArray(), false);
        }
        return;
    case Qt::Key_Delete:
        if (model.hasSelection()) {
            m_view.deleteSelection();
        } else if (caret < model.size()) {
            qint64 to = geometry.nextBoundary(caret);
            // The mirror of Backspace: with the caret at 1 in "a\r\n" and the boundary at 2, to
            // becomes 3, so that no single \n stays behind.
            if (to - caret == 1 && to < model.size() && model.at(caret) == '\r' && model.at(to) == '\n')
                ++to;
            m_view.replaceRange(caret, to, QByteArray(), false);
        }
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        m_view.replaceRange(model.selectionStart(), model.selectionEnd(), QByteArrayLiteral("\r\n"), false);
        return;
    default:
        break;
    }
    // AltGr arrives as Ctrl+Alt on some systems.
    const bool commandKey = control && !(event->modifiers() & Qt::AltModifier);
    if (!commandKey && isTypedText(event->text())) {
        m_view.typeText(event->text());
        return;
    }
    // Key events arrive accepted, so one that isn't used must be ignored explicitly to reach the
    // parent widget.
    event->ignore();
}

void TextBoxKeys::inputMethod(QInputMethodEvent *event)
{
    // Only committed text enters the model, replacing the selection as typing does; an event with
    // nothing but preedit text leaves the bytes as they are.
    if (!event->commitString().isEmpty())
        m_view.typeText(event->commitString());
    event->accept();
}

std::optional<QVariant> TextBoxKeys::inputMethodQuery(Qt::InputMethodQuery query) const
{
    const TextBoxModel &model = *m_view.m_model;
    const TextBoxGeometry &geometry = m_view.m_geometry;
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        // cursorRect is in viewport coordinates and the input method expects those of the widget,
        // which differ by the viewport's offset.
        return geometry.cursorRect(model.selStart()).translated(m_view.viewport()->pos());
    case Qt::ImFont:
        return m_view.font();
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImSurroundingText:
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
        // The caret's display line is context enough, and bounded.
        const qint64 caret = model.selStart();
        const auto layout = geometry.layoutOf(m_view.m_lines.lineAt(caret));
        if (query == Qt::ImSurroundingText)
            return layout->text.text;
        qint64 pos = query == Qt::ImCursorPosition ? caret : model.anchor();
        // The anchor can be in another line. For a line of bytes 100 to 140, an anchor at 20
        // becomes 100, which is offset 0 in the surrounding text.
        pos = std::clamp(pos, layout->start, layout->end);
        return layout->text.charOfByte(int(pos - layout->start));
    }
    default:
        return std::nullopt;
    }
}
