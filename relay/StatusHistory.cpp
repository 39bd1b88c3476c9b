#include "StatusHistory.h"

#include <QListWidget>
#include <QShortcut>
#include <QVBoxLayout>

StatusHistory::StatusHistory(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("statusHistory"));
    setWindowTitle(QStringLiteral("Recent events and notes"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("statusHistoryList"));
    m_list->setAccessibleName(QStringLiteral("Recent events and notes"));
    m_list->setWordWrap(true);
    m_list->setTextElideMode(Qt::ElideNone);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_list);
    resize(520, 260);
    auto *close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

void StatusHistory::add(Kind kind, const QString &text, qint64 time)
{
    if (text.isEmpty())
        return;
    // Only the number is kept: the local time is worked out when the list is shown.
    m_entries.push_back(Entry{time >= 0 ? time : QDateTime::currentMSecsSinceEpoch() * 1000, kind, text});
    if (m_entries.size() > kKept) {
        m_entries.pop_front();
        if (isVisible())
            delete m_list->takeItem(0);
    }
    if (isVisible()) {
        appendItem(m_entries.back());
        m_list->scrollToBottom();
    }
}

QStringList StatusHistory::texts() const
{
    QStringList texts;
    for (const Entry &entry : m_entries)
        texts << entry.text;
    return texts;
}

void StatusHistory::open()
{
    show();
    raise();
    activateWindow();
}

void StatusHistory::showEvent(QShowEvent *event)
{
    fill();
    QWidget::showEvent(event);
}

// Items are made only while the window is open: most runs never open it.
void StatusHistory::fill()
{
    m_list->clear();
    for (const Entry &entry : m_entries)
        appendItem(entry);
    m_list->scrollToBottom();
}

void StatusHistory::appendItem(const Entry &entry)
{
    const QString time = QDateTime::fromMSecsSinceEpoch(entry.time / 1000).toString(QStringLiteral("HH:mm:ss"));
    const QString text = entry.kind == Kind::Warning ? QStringLiteral("%1  ⚠ %2").arg(time, entry.text)
                                                     : QStringLiteral("%1  %2").arg(time, entry.text);
    auto *item = new QListWidgetItem(text, m_list);
    item->setData(Qt::AccessibleTextRole, entry.kind == Kind::Warning ? QStringLiteral("Warning at %1: %2").arg(time, entry.text)
                                                                      : QStringLiteral("%1: %2").arg(time, entry.text));
    if (entry.kind == Kind::Warning) {
        QFont bold = m_list->font();
        bold.setBold(true);
        item->setFont(bold);
    }
}
