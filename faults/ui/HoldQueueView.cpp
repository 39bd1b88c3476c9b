#include "faults/ui/HoldQueueView.h"

#include "faults/FaultControl.h"
#include "faults/FaultStage.h"
#include "faults/ui/ChunkEditDialog.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace faults {

namespace {

constexpr int kFirstBytesShown = 48;
// Held chunks listed per way; the rest are counted.
constexpr int kMostShown = 1000;
constexpr int kWayRole = Qt::UserRole;
constexpr int kIdRole = Qt::UserRole + 1;

// Printable ASCII as it is, everything else escaped as in C, so that any font shows it.
QString firstBytes(const QByteArray &bytes)
{
    QString text;
    for (const char byte : bytes.left(kFirstBytesShown)) {
        const uchar b = uchar(byte);
        if (b == '\r')
            text += QStringLiteral("\\r");
        else if (b == '\n')
            text += QStringLiteral("\\n");
        else if (b == '\t')
            text += QStringLiteral("\\t");
        else if (b == '\\')
            text += QStringLiteral("\\\\");
        else if (b >= 0x20 && b < 0x7F)
            text += QChar(b);
        else
            text += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
    }
    if (bytes.size() > kFirstBytesShown)
        text += QChar(0x2026);
    return text;
}

} // namespace

HoldQueueView::HoldQueueView(FaultControl &control, QWidget *parent)
    : HoldQueueView(control, Captions(), parent)
{
}

HoldQueueView::HoldQueueView(FaultControl &control, const Captions &captions, QWidget *parent)
    : QWidget(parent)
    , m_control(control)
{
    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("heldChunks"));
    m_list->setAccessibleName(QStringLiteral("Held chunks"));
    m_list->setHeaderLabels({QStringLiteral("Way"), QStringLiteral("Time"), QStringLiteral("Size"), QStringLiteral("First bytes")});
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->header()->setStretchLastSection(true);
    m_list->setColumnWidth(0, 110);
    m_list->setColumnWidth(1, 90);
    m_list->setColumnWidth(2, 60);

    m_forwardFirst = new QPushButton(captions.forwardFirst, this);
    m_forwardFirst->setObjectName(QStringLiteral("forwardFirst"));
    m_forwardAll = new QPushButton(captions.forwardAll, this);
    m_forwardAll->setObjectName(QStringLiteral("forwardAll"));
    m_edit = new QPushButton(captions.edit, this);
    m_edit->setObjectName(QStringLiteral("editHeld"));
    m_drop = new QPushButton(captions.drop, this);
    m_drop->setObjectName(QStringLiteral("dropHeld"));
    connect(m_forwardFirst, &QPushButton::clicked, this, &HoldQueueView::forwardFirst);
    connect(m_forwardAll, &QPushButton::clicked, this, &HoldQueueView::forwardAll);
    connect(m_edit, &QPushButton::clicked, this, &HoldQueueView::editSelected);
    connect(m_drop, &QPushButton::clicked, this, &HoldQueueView::dropSelected);
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, &HoldQueueView::editSelected);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
        const bool one = selected().has_value();
        m_edit->setEnabled(one);
        m_drop->setEnabled(one);
    });
    // A flood changes the queues with every chunk; the list follows a few times a second.
    m_refreshSoon.setSingleShot(true);
    m_refreshSoon.setInterval(100);
    connect(&m_refreshSoon, &QTimer::timeout, this, &HoldQueueView::refresh);
    connect(&m_control, &FaultControl::heldChanged, this, [this] {
        if (!m_refreshSoon.isActive())
            m_refreshSoon.start();
    });

    auto *buttons = new QHBoxLayout;
    for (QPushButton *button : {m_forwardFirst, m_forwardAll, m_edit, m_drop})
        buttons->addWidget(button);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    layout->addLayout(buttons);
    refresh();
}

void HoldQueueView::refresh()
{
    const std::optional<Selected> before = selected();
    m_list->clear();
    QTreeWidgetItem *reselect = nullptr;
    m_refreshSoon.stop();
    for (Way way : kWays) {
        qint64 heldInWay = 0;
        for (FaultStage *stage : m_control.stagesOf(way))
            heldInWay += qint64(stage->held().size());
        int shown = 0;
        for (FaultStage *stage : m_control.stagesOf(way)) {
            for (const FaultStage::HeldChunk &chunk : stage->held()) {
                if (++shown > kMostShown)
                    break;
                auto *item = new QTreeWidgetItem(m_list);
                item->setText(0, wayName(way));
                item->setText(1, QDateTime::fromMSecsSinceEpoch(chunk.arrivedMs).toString(QStringLiteral("HH:mm:ss.zzz")));
                item->setText(2, QString::number(chunk.bytes.size()));
                item->setText(3, (chunk.edited ? QStringLiteral("(edited) ") : QString()) + firstBytes(chunk.bytes));
                item->setData(0, kWayRole, int(way));
                item->setData(0, kIdRole, QVariant::fromValue<qulonglong>(chunk.id));
                if (before && before->way == way && before->id == chunk.id)
                    reselect = item;
            }
        }
        if (heldInWay > kMostShown) {
            auto *more = new QTreeWidgetItem(m_list);
            more->setText(0, wayName(way));
            more->setText(3, QStringLiteral("… and %1 more").arg(heldInWay - kMostShown));
            more->setFlags(Qt::ItemIsEnabled);
        }
    }
    if (reselect)
        m_list->setCurrentItem(reselect);
    const bool any = m_list->topLevelItemCount() > 0;
    m_forwardFirst->setEnabled(any);
    m_forwardAll->setEnabled(any);
    const bool one = selected().has_value();
    m_edit->setEnabled(one);
    m_drop->setEnabled(one);
}

std::optional<HoldQueueView::Selected> HoldQueueView::selected() const
{
    const QList<QTreeWidgetItem *> items = m_list->selectedItems();
    if (items.isEmpty())
        return std::nullopt;
    if (!items.first()->data(0, kIdRole).isValid())
        return std::nullopt;
    return Selected{Way(items.first()->data(0, kWayRole).toInt()), items.first()->data(0, kIdRole).toULongLong()};
}

FaultStage *HoldQueueView::stageHolding(Way way, quint64 id) const
{
    for (FaultStage *stage : m_control.stagesOf(way))
        for (const FaultStage::HeldChunk &chunk : stage->held())
            if (chunk.id == id)
                return stage;
    return nullptr;
}

bool HoldQueueView::forwardFirstOf(Way way)
{
    for (FaultStage *stage : m_control.stagesOf(way))
        if (stage->forwardFirst())
            return true;
    return false;
}

void HoldQueueView::forwardFirst()
{
    // The first of the selected chunk's way, or of whichever way holds any.
    if (const std::optional<Selected> chosen = selected()) {
        forwardFirstOf(chosen->way);
    } else {
        for (Way way : kWays)
            if (forwardFirstOf(way))
                break;
    }
    refresh();
}

void HoldQueueView::forwardAll()
{
    for (Way way : kWays)
        for (FaultStage *stage : m_control.stagesOf(way))
            stage->forwardAll();
    refresh();
}

void HoldQueueView::editSelected()
{
    const std::optional<Selected> chosen = selected();
    if (!chosen)
        return;
    FaultStage *holder = stageHolding(chosen->way, chosen->id);
    if (!holder)
        return;
    QByteArray bytes;
    for (const FaultStage::HeldChunk &chunk : holder->held())
        if (chunk.id == chosen->id)
            bytes = chunk.bytes;
    ChunkEditDialog dialog(bytes, this);
    if (m_editHook)
        m_editHook(dialog);
    else if (dialog.exec() != QDialog::Accepted)
        return;
    if (dialog.result() != QDialog::Accepted && m_editHook)
        return;
    // The chunk may have gone on (or its connection) while the editor was open.
    if (const std::optional<QByteArray> edited = dialog.bytes())
        if (FaultStage *stage = stageHolding(chosen->way, chosen->id))
            stage->edit(chosen->id, *edited);
    refresh();
}

void HoldQueueView::dropSelected()
{
    if (const std::optional<Selected> chosen = selected())
        if (FaultStage *stage = stageHolding(chosen->way, chosen->id))
            stage->drop(chosen->id);
    refresh();
}

} // namespace faults
