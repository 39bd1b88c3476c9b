#include "faults/ui/RulesView.h"

#include "faults/FaultControl.h"
#include "faults/FaultOptions.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

namespace faults {

RulesView::RulesView(FaultControl &control, QWidget *parent)
    : QWidget(parent)
    , m_control(control)
{
    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("rules"));
    m_list->setAccessibleName(QStringLiteral("Rules"));
    m_list->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Rule"), QStringLiteral("Fired")});
    m_list->setRootIsDecorated(false);
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_list->setColumnWidth(0, 30);
    m_list->setColumnWidth(2, 60);

    auto *label = new QLabel(QStringLiteral("&New rule:"), this);
    m_newRule = new QLineEdit(this);
    m_newRule->setObjectName(QStringLiteral("newRule"));
    m_newRule->setPlaceholderText(QStringLiteral("c2s|s2c|both:text|hex|regex:PATTERN:hold|delay=MS|replace=HEX|drop|close|reset"));
    label->setBuddy(m_newRule);
    m_add = new QPushButton(QStringLiteral("Add r&ule"), this);
    m_add->setObjectName(QStringLiteral("addRule"));
    m_delete = new QPushButton(QStringLiteral("Dele&te rule"), this);
    m_delete->setObjectName(QStringLiteral("deleteRule"));
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("ruleProblem"));
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setWordWrap(true);
    connect(m_add, &QPushButton::clicked, this, &RulesView::addTypedRule);
    connect(m_newRule, &QLineEdit::returnPressed, this, &RulesView::addTypedRule);
    connect(m_delete, &QPushButton::clicked, this, &RulesView::deleteSelected);
    connect(&m_control, &FaultControl::settingsChanged, this, &RulesView::refresh);
    connect(&m_control, &FaultControl::ruleFiresChanged, this, &RulesView::refresh);

    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list, 0, 0, 1, 4);
    layout->addWidget(label, 1, 0);
    layout->addWidget(m_newRule, 1, 1);
    layout->addWidget(m_add, 1, 2);
    layout->addWidget(m_delete, 1, 3);
    layout->addWidget(m_problem, 2, 0, 1, 4);
    refresh();
}

bool RulesView::addTypedRule()
{
    const RuleParse parse = parseRule(m_newRule->text().trimmed());
    if (!parse.rule) {
        m_problem->setText(parse.error.isEmpty() ? QString() : parse.error + u'.');
        return false;
    }
    FaultSettings settings = m_control.settings();
    settings.rules.push_back(*parse.rule);
    m_control.setSettings(settings);
    m_newRule->clear();
    m_problem->clear();
    return true;
}

void RulesView::deleteSelected()
{
    const QList<QTreeWidgetItem *> items = m_list->selectedItems();
    if (items.isEmpty())
        return;
    const int index = m_list->indexOfTopLevelItem(items.first());
    FaultSettings settings = m_control.settings();
    if (index < 0 || size_t(index) >= settings.rules.size())
        return;
    settings.rules.erase(settings.rules.begin() + index);
    m_control.setSettings(settings);
}

void RulesView::refresh()
{
    const int current = m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1;
    const std::vector<Rule> &rules = m_control.settings().rules;
    const std::vector<qint64> &fires = m_control.ruleFires();
    m_list->clear();
    for (size_t i = 0; i < rules.size(); ++i) {
        auto *item = new QTreeWidgetItem(m_list);
        item->setText(0, QString::number(i + 1));
        item->setText(1, rules[i].describe());
        item->setToolTip(1, ruleToText(rules[i]));
        item->setText(2, QString::number(i < fires.size() ? fires[i] : 0));
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    }
    if (current >= 0 && current < m_list->topLevelItemCount())
        m_list->setCurrentItem(m_list->topLevelItem(current));
    m_delete->setEnabled(!rules.empty());
}

} // namespace faults
