#pragma once

#include "replay/Comparison.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QTreeWidget;

namespace replaywindow {

// Two conversations side by side, turn by turn: the summary, a list of the turn pairs with
// what differs in each, and the chosen pair's bytes in two panes, as text or hex, the bytes
// that differ highlighted and ignored matches dimmed.
class ComparisonView final : public QWidget
{
    Q_OBJECT

public:
    explicit ComparisonView(QWidget *parent = nullptr);

    void setConversations(const replay::Conversation &left, const QString &leftName, const replay::Conversation &right,
                          const QString &rightName, const replay::IgnoreRules &rules);
    const replay::Comparison &comparison() const { return m_comparison; }
    // Shows the i-th pair of turns of the list.
    void showTurn(int index);
    int shownTurn() const { return m_shown; }
    void setHex(bool hex);

    QString summaryText() const;
    QPlainTextEdit *pane(bool left) const { return left ? m_left : m_right; }
    // The character ranges highlighted as differing in a pane.
    std::vector<std::pair<int, int>> highlighted(bool left) const;

private:
    void fillList();
    void showPair();

    replay::Comparison m_comparison;
    replay::IgnoreRules m_rules;
    QString m_leftName;
    QString m_rightName;
    int m_shown = -1;
    bool m_hex = false;
    QLabel *m_summary = nullptr;
    QTreeWidget *m_turns = nullptr;
    QCheckBox *m_hexBox = nullptr;
    QLabel *m_leftTitle = nullptr;
    QLabel *m_rightTitle = nullptr;
    QPlainTextEdit *m_left = nullptr;
    QPlainTextEdit *m_right = nullptr;
};

} // namespace replaywindow
