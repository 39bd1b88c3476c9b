#include "replaywindow/ConversationLink.h"

#include "conversation/ConversationWindow.h"
#include "replaywindow/CaptureWindow.h"

#include <QFileDialog>
#include <QPointer>

namespace replaywindow {

void linkConversation(conversation::ConversationWindow &conversation, const session::Recording &live, QWidget *owner,
                      std::function<QString()> windowServer)
{
    CaptureWindow *captures = captureStoreOf(owner);
    const QPointer<CaptureWindow> guarded(captures);
    conversation.setOpenedRecording(captures->sharedRecording(), [guarded](quint32 id) {
        return guarded ? guarded->recording().originOf(id) : QString();
    });
    // Its "Add live connections" copies the live ones selected in the conversation window.
    captures->setLiveRecording(&live, [&conversation] {
        return conversation.showsOpened() ? QList<quint32>() : conversation.selectedConnections();
    });
    QObject::connect(captures, &CaptureWindow::connectionsChanged, &conversation,
                     &conversation::ConversationWindow::openedRecordingChanged);
    conversation.setCaptureOpener([&conversation, guarded] {
        const QString path = QFileDialog::getOpenFileName(&conversation, QStringLiteral("Open capture"), QString(),
                                                          QStringLiteral("Captures (*.pcapng *.pcap *.cap);;All files (*)"));
        if (!path.isEmpty() && guarded)
            openInConversation(conversation, *guarded, path);
    });
    conversation.setReplayOpener([&conversation, guarded, &live, windowServer](bool opened, const QList<quint32> &connections) {
        if (guarded)
            replayOrCompare(conversation, *guarded, live, opened, connections, windowServer ? windowServer() : QString());
    });
}

bool openInConversation(conversation::ConversationWindow &conversation, CaptureWindow &captures, const QString &path)
{
    const size_t before = captures.recording().connections().size();
    const bool opened = captures.openCapture(path);
    conversation.showStatus(captures.statusText());
    const auto &connections = captures.recording().connections();
    if (connections.size() > before)
        conversation.showConnection(true, connections[before].id);
    // The list and the view told what was opened; the status line says it again.
    conversation.showStatus(captures.statusText());
    return opened;
}

void replayOrCompare(conversation::ConversationWindow &conversation, CaptureWindow &captures,
                     const session::Recording &live, bool opened, const QList<quint32> &connections,
                     const QString &windowServer)
{
    if (connections.isEmpty() || connections.size() > 2) {
        conversation.showStatus(QStringLiteral("Select one connection to replay, or two to compare."));
        return;
    }
    QList<quint32> ids;
    for (const quint32 id : connections)
        ids << (opened ? id : captures.addConnection(live, id, QStringLiteral("live #%1").arg(id)));
    if (ids.contains(0u)) {
        conversation.showStatus(QStringLiteral("That connection is no longer recorded."));
        return;
    }
    captures.show();
    captures.raise();
    captures.activateWindow();
    // The relay's server first, before a selected server connection suggests the one it dialled.
    if (!windowServer.isEmpty())
        captures.suggestServer(windowServer);
    captures.selectConnections(ids);
    if (ids.size() == 2)
        captures.compare(ids[0], ids[1]);
    conversation.showStatus(ids.size() == 2 ? captures.statusText()
                                            : QStringLiteral("#%1 is ready to replay in the capture window: name the server and press Replay.")
                                                  .arg(ids.front()));
}

} // namespace replaywindow
