/*
 * Moves steps between two stacks: recording empties the redo stack, while undo and redo both end
 * the typing group, so later typing starts a new step.
 */
#include "text/EditHistory.h"

void EditHistory::record(Step step, bool typing)
{
    m_redo.clear();
    if (typing && m_typingOpen && !m_undo.empty() && step.removed.isEmpty()) {
        Step &last = m_undo.back();
        // Typing joins the last step only where that insertion ended: after "ab" at 5, a character
        // at 7 joins, one at 6 does not.
        if (last.pos + last.inserted.size() == step.pos) {
            last.inserted += step.inserted;
            return;
        }
    }
    m_undo.push_back(std::move(step));
    if (m_undo.size() > kUndoLimit)
        m_undo.pop_front();
    m_typingOpen = typing;
}

void EditHistory::clear()
{
    m_undo.clear();
    m_redo.clear();
    m_typingOpen = false;
}

EditHistory::Step EditHistory::takeUndo()
{
    Step step = m_undo.back();
    m_undo.pop_back();
    m_redo.push_back(step);
    m_typingOpen = false;
    return step;
}

EditHistory::Step EditHistory::takeRedo()
{
    Step step = m_redo.back();
    m_redo.pop_back();
    m_undo.push_back(step);
    m_typingOpen = false;
    return step;
}
