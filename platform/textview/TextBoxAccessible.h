#pragma once

#include <QAccessibleWidget>

#include <utility>

class TextBoxView;

// What assistive technology sees of a text box: the bytes as text, offsets in bytes, read one
// range at a time so that no query copies the whole box. Screen readers, dictation and
// automation can also edit it; their edits go through the box like the user's, with undo.
// A box whose "readOnly" property is true (the name Qt's own text widgets give it) is told
// as read-only and offers no editing.
class TextBoxAccessible final : public QAccessibleWidget,
                                public QAccessibleTextInterface,
                                public QAccessibleEditableTextInterface
{
public:
    explicit TextBoxAccessible(TextBoxView *view);

    // For QAccessible::installFactory.
    static QAccessibleInterface *create(const QString &className, QObject *object);

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text kind) const override;
    // The value is the whole text.
    void setText(QAccessible::Text kind, const QString &text) override;

    void selection(int index, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int index) override;
    void setSelection(int index, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                             int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                            int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

    // The text is inserted as UTF-8, exactly as given.
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString &text) override;
    void replaceText(int startOffset, int endOffset, const QString &text) override;

private:
    TextBoxView *box() const;
    bool readOnly() const;
    QString read(std::pair<qint64, qint64> range, int *startOffset, int *endOffset) const;
    // The unit of text that holds offset: a cell, a word, a screen row, or a display line.
    std::pair<qint64, qint64> unitAt(qint64 offset, QAccessible::TextBoundaryType type) const;
};
