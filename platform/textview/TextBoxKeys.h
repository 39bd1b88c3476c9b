#pragma once

#include <QVariant>

#include <optional>

class QInputMethodEvent;
class QKeyEvent;
class TextBoxView;

// What the keyboard and the input method do in a text box: the keys that move the caret, edit
// and run the editing commands, typed and composed text, and what the input method is told of
// the caret and its surroundings.
class TextBoxKeys final
{
public:
    explicit TextBoxKeys(TextBoxView &view)
        : m_view(view)
    {
    }

    // A key the box uses, which is then not a shortcut of the window while the box has the focus.
    static bool isEditingShortcut(const QKeyEvent *event);
    // Key events carry control characters for Ctrl+letter, Escape and the like: those are not
    // typing.
    static bool isTypedText(const QString &text);

    void keyPress(QKeyEvent *event);
    void inputMethod(QInputMethodEvent *event);
    // Nothing for a query that the box leaves to its base class.
    std::optional<QVariant> inputMethodQuery(Qt::InputMethodQuery query) const;

private:
    bool handleShortcut(const QKeyEvent *event);

    TextBoxView &m_view;
};
