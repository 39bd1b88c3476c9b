#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace faults {

class FaultControl;

// The rules in the order they are tried, each with how often it fired; a rule is added in its
// command-line form ("c2s:text:GET:hold") and deleted.
class RulesView final : public QWidget
{
    Q_OBJECT

public:
    explicit RulesView(FaultControl &control, QWidget *parent = nullptr);

    QTreeWidget *list() const { return m_list; }
    QLineEdit *newRule() const { return m_newRule; }
    // Adds the rule typed; false and a message when it does not read.
    bool addTypedRule();
    void refresh();

private:
    void deleteSelected();

    FaultControl &m_control;
    QTreeWidget *m_list = nullptr;
    QLineEdit *m_newRule = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_add = nullptr;
    QPushButton *m_delete = nullptr;
};

} // namespace faults
