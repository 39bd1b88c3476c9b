#include "faults/ui/HoldQueuePane.h"

#include "faults/FaultControl.h"
#include "faults/FaultStage.h"
#include "faults/ui/HoldQueueView.h"

#include <QVBoxLayout>

namespace faults {

HoldQueuePane::HoldQueuePane(FaultControl &control, QWidget *parent)
    : QGroupBox(QStringLiteral("Held chunks"), parent)
    , m_control(control)
{
    setObjectName(QStringLiteral("holdQueuePane"));
    HoldQueueView::Captions captions;
    captions.forwardFirst = QStringLiteral("Forward f&irst");
    captions.forwardAll = QStringLiteral("For&ward all");
    captions.edit = QStringLiteral("Edit &held…");
    captions.drop = QStringLiteral("Drop chun&k");
    m_queue = new HoldQueueView(control, captions, this);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_queue);
    connect(&control, &FaultControl::heldChanged, this, &HoldQueuePane::follow);
    connect(&control, &FaultControl::settingsChanged, this, &HoldQueuePane::follow);
    setVisible(wanted());
}

bool HoldQueuePane::wanted() const
{
    for (Way way : kWays) {
        if (m_control.settings().of(way).hold)
            return true;
        for (FaultStage *stage : m_control.stagesOf(way))
            if (!stage->held().empty())
                return true;
    }
    return false;
}

void HoldQueuePane::follow()
{
    // The queue's list follows on its own, a few times a second.
    if (const bool show = wanted(); show == isHidden())
        setVisible(show);
}

} // namespace faults
