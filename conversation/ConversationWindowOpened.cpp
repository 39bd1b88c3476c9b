// The conversation window's connections that did not come through the relay: kept apart from
// the live list's code so that each stays short.
#include "conversation/ConversationWindow.h"

#include "conversation/OpenedConnections.h"
#include "conversation/TranscriptView.h"
#include "session/SessionRecorder.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeWidget>

namespace conversation {

void ConversationWindow::setOpenedRecording(std::shared_ptr<const session::Recording> recording,
                                            std::function<QString(quint32)> origin)
{
    const bool shown = showsOpened();
    m_opened->setRecording(std::move(recording), std::move(origin));
    if (shown && !m_opened->group())
        m_connections->setCurrentItem(m_connections->topLevelItem(0));
    else if (shown)
        applyFilter();
}

void ConversationWindow::openedRecordingChanged()
{
    m_opened->refresh();
    if (showsOpened()) {
        // The rows were made again: the view reads what the recording holds now.
        m_model.reset();
        m_view->modelReset();
    }
}

bool ConversationWindow::showsOpened() const
{
    return OpenedConnections::isOpened(m_connections->currentItem());
}

void ConversationWindow::showConnection(bool opened, quint32 connection)
{
    QTreeWidgetItem *item = nullptr;
    if (opened) {
        item = connection == 0 ? m_opened->group() : m_opened->rowOf(connection);
    } else {
        for (int i = 0; i < m_opened->liveEnd() && !item; ++i) {
            if (m_connections->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == connection)
                item = m_connections->topLevelItem(i);
        }
    }
    if (!item)
        return;
    m_connections->clearSelection();
    m_connections->setCurrentItem(item);
    item->setSelected(true);
    // The same item again changes nothing current, yet the filter is to be as asked.
    applyFilter();
}

void ConversationWindow::addReuseControls(QHBoxLayout &row)
{
    m_turns = new QCheckBox(QStringLiteral("Turn n&umbers"));
    m_turns->setObjectName(QStringLiteral("showTurns"));
    m_turns->setAccessibleName(QStringLiteral("Show turn numbers"));
    m_turns->setToolTip(QStringLiteral("Each chunk's header names its turn: what one side sent before the other answered"));
    connect(m_turns, &QCheckBox::toggled, this, [this](bool shown) {
        m_model.setTurnsShown(shown);
        m_view->modelReset();
    });
    m_replayButton = new QPushButton(QStringLiteral("Replay or co&mpare…"));
    m_replayButton->setObjectName(QStringLiteral("replayOrCompare"));
    m_replayButton->setAccessibleName(QStringLiteral("Replay the selected connection against a server, or compare two"));
    m_replayButton->hide();
    connect(m_replayButton, &QPushButton::clicked, this, [this] {
        if (m_replayOpener)
            m_replayOpener(showsOpened(), selectedConnections());
    });
    row.addSpacing(12);
    row.addWidget(m_turns);
    row.addStretch();
    row.addWidget(m_replayButton);
}

void ConversationWindow::setReplayOpener(std::function<void(bool, const QList<quint32> &)> opener)
{
    m_replayOpener = std::move(opener);
    m_replayButton->setVisible(bool(m_replayOpener));
}

} // namespace conversation
