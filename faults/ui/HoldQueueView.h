#pragma once

#include "faults/FaultSettings.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QPushButton;
class QTreeWidget;

namespace faults {

class FaultControl;
class FaultStage;

// The chunks that both ways hold, oldest first: when each came, its size and first bytes.
// The user forwards the first of the selected chunk's way, forwards all, edits one or drops it.
class HoldQueueView final : public QWidget
{
    Q_OBJECT

public:
    // The buttons' captions, so that a window that shows the queue among controls of its
    // own can give them access keys that are free there.
    struct Captions
    {
        QString forwardFirst = QStringLiteral("&Forward first");
        QString forwardAll = QStringLiteral("Forward &all");
        QString edit = QStringLiteral("&Edit…");
        QString drop = QStringLiteral("Dro&p");
    };
    explicit HoldQueueView(FaultControl &control, QWidget *parent = nullptr);
    HoldQueueView(FaultControl &control, const Captions &captions, QWidget *parent = nullptr);

    // Opens the editor for a held chunk; a test may answer it through the hook.
    using EditHook = std::function<void(class ChunkEditDialog &)>;
    void setEditHook(EditHook hook) { m_editHook = std::move(hook); }

    QTreeWidget *list() const { return m_list; }
    void refresh();

private:
    struct Selected
    {
        Way way = Way::ClientToServer;
        quint64 id = 0;
    };
    std::optional<Selected> selected() const;
    FaultStage *stageHolding(Way way, quint64 id) const;
    bool forwardFirstOf(Way way);
    void forwardFirst();
    void forwardAll();
    void editSelected();
    void dropSelected();

    FaultControl &m_control;
    QTreeWidget *m_list = nullptr;
    QPushButton *m_forwardFirst = nullptr;
    QPushButton *m_forwardAll = nullptr;
    QPushButton *m_edit = nullptr;
    QPushButton *m_drop = nullptr;
    EditHook m_editHook;
    QTimer m_refreshSoon;
};

} // namespace faults
