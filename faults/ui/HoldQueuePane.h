#pragma once

#include <QGroupBox>

namespace faults {

class FaultControl;
class HoldQueueView;

// The hold queue as a pane of another window (the conversation window): the same live queue
// as in the Faults window, shown while hold is on in either way or anything is held, and out
// of the way otherwise. Its buttons have access keys of their own, free beside the
// conversation window's.
class HoldQueuePane final : public QGroupBox
{
    Q_OBJECT

public:
    explicit HoldQueuePane(FaultControl &control, QWidget *parent = nullptr);

    HoldQueueView *queue() const { return m_queue; }
    // Whether hold is on or anything is held: the pane is shown then.
    bool wanted() const;

private:
    void follow();

    FaultControl &m_control;
    HoldQueueView *m_queue = nullptr;
};

} // namespace faults
