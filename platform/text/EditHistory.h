#pragma once

#include <QByteArray>

#include <deque>
#include <vector>

// The user's edits of a text box, for undo and redo. Consecutive typed characters make one
// step; anything else that moves the caret closes the step.
class EditHistory final
{
public:
    static constexpr size_t kUndoLimit = 1000;

    // At pos, removed was replaced by inserted; the selection before it is kept for undo.
    struct Step
    {
        qint64 pos = 0;
        QByteArray removed;
        QByteArray inserted;
        qint64 anchorBefore = 0;
        qint64 caretBefore = 0;
    };

    void record(Step step, bool typing);
    void closeGroup() { m_typingOpen = false; }
    void clear();
    bool canUndo() const { return !m_undo.empty(); }
    bool canRedo() const { return !m_redo.empty(); }
    size_t undoCount() const { return m_undo.size(); }

    // The step to revert; it moves to the redo list. Needs canUndo().
    Step takeUndo();
    // The step to apply again; it moves back to the undo list. Needs canRedo().
    Step takeRedo();

private:
    std::deque<Step> m_undo;
    std::vector<Step> m_redo;
    bool m_typingOpen = false;
};
