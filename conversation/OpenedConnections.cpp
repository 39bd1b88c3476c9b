#include "conversation/OpenedConnections.h"

#include "conversation/TranscriptModel.h"

#include <QLocale>
#include <QTreeWidget>

#include <set>

namespace conversation {

namespace {

constexpr int kIdRole = Qt::UserRole;
constexpr int kOpenedRole = Qt::UserRole + 1;

QString durationText(session::Microseconds us)
{
    if (us < 1'000'000)
        return QStringLiteral("%1 ms").arg(double(us) / 1000.0, 0, 'f', 1);
    return QStringLiteral("%1 s").arg(double(us) / 1e6, 0, 'f', 3);
}

} // namespace

OpenedConnections::OpenedConnections(QTreeWidget &list)
    : m_list(list)
{
}

void OpenedConnections::setRecording(std::shared_ptr<const session::Recording> recording, OriginOf origin)
{
    m_recording = std::move(recording);
    m_origin = std::move(origin);
    refresh();
}

bool OpenedConnections::isOpened(const QTreeWidgetItem *item)
{
    return item && item->data(0, kOpenedRole).toBool();
}

int OpenedConnections::liveEnd() const
{
    const int count = m_list.topLevelItemCount();
    return m_group ? count - 1 : count;
}

QTreeWidgetItem *OpenedConnections::rowOf(quint32 connection) const
{
    if (!m_group)
        return nullptr;
    for (int i = 0; i < m_group->childCount(); ++i) {
        if (m_group->child(i)->data(0, kIdRole).toUInt() == connection)
            return m_group->child(i);
    }
    return nullptr;
}

void OpenedConnections::refresh()
{
    const bool hasAny = m_recording && !m_recording->connections().empty();
    if (!hasAny) {
        delete m_group;
        m_group = nullptr;
        return;
    }
    // What was selected and current stays so, by connection number.
    std::set<quint32> selected;
    bool groupSelected = false;
    std::optional<quint32> current;
    if (m_group) {
        groupSelected = m_group->isSelected();
        for (int i = 0; i < m_group->childCount(); ++i) {
            QTreeWidgetItem *row = m_group->child(i);
            if (row->isSelected())
                selected.insert(row->data(0, kIdRole).toUInt());
            if (row == m_list.currentItem())
                current = row->data(0, kIdRole).toUInt();
        }
        if (m_group == m_list.currentItem())
            current = 0;
    } else {
        m_group = new QTreeWidgetItem(&m_list, {QStringLiteral("Opened and replayed connections")});
        m_group->setData(0, kIdRole, 0u);
        m_group->setData(0, kOpenedRole, true);
        // Its caption across the row; its rows line up with the live ones, unindented.
        m_group->setFirstColumnSpanned(true);
        m_list.setIndentation(0);
    }
    // The rows are made again only here, when a file was opened or a replay ended: the list is
    // not polled for them.
    const QSignalBlocker quiet(&m_list);
    qDeleteAll(m_group->takeChildren());
    const QLocale c = QLocale::c();
    for (const session::ConnectionRecord &record : m_recording->connections()) {
        auto *row = new QTreeWidgetItem(m_group);
        row->setData(0, kIdRole, record.id);
        row->setData(0, kOpenedRole, true);
        const QString texts[] = {
            QString::number(record.id),
            record.side == session::Side::Client ? QStringLiteral("client") : QStringLiteral("server"),
            record.peerText(),
            TranscriptModel::timeText(record.start),
            record.isOpen() ? QString() : durationText(record.end - record.start),
            c.toString(record.bytesIn),
            c.toString(record.bytesOut),
            record.isOpen() ? QStringLiteral("no end recorded") : record.endText,
            m_origin ? m_origin(record.id) : QString(),
        };
        for (int column = 0; column < int(std::size(texts)); ++column)
            row->setText(column, texts[column]);
        row->setSelected(selected.count(record.id) > 0);
        if (current && *current == record.id)
            m_list.setCurrentItem(row, 0, QItemSelectionModel::NoUpdate);
    }
    m_group->setSelected(groupSelected);
    m_group->setExpanded(true);
    for (const int column : {0, kFromColumn})
        m_list.resizeColumnToContents(column);
}

} // namespace conversation
