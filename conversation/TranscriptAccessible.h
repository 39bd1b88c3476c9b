#pragma once

#include <QAccessibleWidget>

namespace conversation {

class TranscriptView;

// What assistive tools read of the transcript: the rows on screen as a read-only, multi-line
// text, one row a line, with a caret on it. Moving the view (arrows, Page Up and Down, Home,
// End) moves the text under the caret a row or a page at a time, and the view tells the tools
// that its text changed. A gigabyte has too many rows to hand over at once: the text is what
// is in view.
class TranscriptAccessible final : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit TranscriptAccessible(TranscriptView *view);

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text kind) const override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    TranscriptView *view() const;
    QString shown() const;

    int m_caret = 0;
};

} // namespace conversation
