#pragma once

#include "conversation/TranscriptModel.h"
#include "replay/AssembledRecording.h"
#include "replay/Comparison.h"
#include "replay/RecordingServer.h"
#include "replay/Replayer.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QTreeWidget;

namespace conversation {
class TranscriptSearch;
class TranscriptView;
}

namespace replaywindow {

class ComparisonView;

// Connections that do not come from the live relay: read from capture files, copied from the
// live recording, or made by replaying one of them. Each shows in the list marked with where
// it came from ("from capture.pcapng", "replay of #3"); the transcript, the exports, a replay
// against a server and the comparison of two connections work on any of them.
class CaptureWindow final : public QWidget
{
    Q_OBJECT

public:
    explicit CaptureWindow(QWidget *parent = nullptr);
    ~CaptureWindow() override;

    // Reads a capture file and adds its connections; a damaged file adds what was read before
    // the damage and says where reading stopped. False when nothing could be read.
    bool openCapture(const QString &path);
    // Adds a connection of another recording (the live one) as it is now.
    quint32 addConnection(const session::Recording &recording, quint32 connection, const QString &origin);
    // The live recording whose selected connections "Add live connections" copies.
    void setLiveRecording(const session::Recording *live, std::function<QList<quint32>()> selected);

    // Replays a connection against the server; the replay is added, and compared with the
    // original, when it ends (replayFinished).
    void replay(quint32 connection, const replay::ReplayOptions &options);
    void compare(quint32 left, quint32 right);
    // Writes the comparison shown: its ignore rules, its summary and the diff of every turn
    // that differs. False with the reason in the status line when it cannot.
    bool saveComparison(const QString &path);
    // Serves a connection's recorded server side on port (0: a free one) until stopped;
    // returns the port, 0 when it cannot listen.
    quint16 serve(quint32 connection, quint16 port);
    void stopServing();

    const replay::AssembledRecording &recording() const { return *m_recording; }
    // The same recording, for a window that shows its connections too.
    std::shared_ptr<const replay::AssembledRecording> sharedRecording() const { return m_recording; }
    // The server to replay against, host:port, unless one was named here already.
    void suggestServer(const QString &hostPort);
    QString server() const;
    // Selects these connections, the first of them current.
    void selectConnections(const QList<quint32> &connections);
    QList<quint32> selectedConnections() const;
    void selectConnection(quint32 connection);
    ComparisonView *comparisonView() const { return m_comparison; }
    QString statusText() const;
    // Finds text (or, with hex, bytes like "de ad") in the transcript shown, from the match
    // shown or the top of the view; searchFinished tells the outcome.
    void find(const QString &what, bool hex, bool forwards);
    bool isSearching() const { return m_search != nullptr; }
    // The connection a replay was made from, 0 for one that is no replay.
    quint32 replayedFrom(quint32 connection) const;

signals:
    void replayFinished(quint32 replayConnection);
    // Connections were added: opened from a file, copied or replayed.
    void connectionsChanged();
    void searchFinished(bool found);

private:
    void buildControls();
    void refreshList();
    void showSelected();
    void modelChanged();
    void replaySelected();
    void compareSelected();
    void exportSelected();
    void saveTranscript();
    void openChosen();
    std::optional<replay::IgnoreRules> ignoreRules();
    void say(const QString &text);

    std::shared_ptr<replay::AssembledRecording> m_recording;
    std::unique_ptr<conversation::TranscriptModel> m_model;
    conversation::TranscriptView *m_view = nullptr;
    ComparisonView *m_comparison = nullptr;
    QTabWidget *m_tabs = nullptr;
    QTreeWidget *m_list = nullptr;
    QLineEdit *m_server = nullptr;
    QComboBox *m_pace = nullptr;
    QLineEdit *m_ignore = nullptr;
    QLabel *m_status = nullptr;
    std::map<quint32, quint32> m_replayOf;
    // What the comparison shown was made of, for saving it.
    replay::Conversation m_comparedLeft;
    replay::Conversation m_comparedRight;
    QString m_comparedNames[2];
    std::optional<replay::IgnoreRules> m_comparedRules;
    std::unique_ptr<replay::RecordingServer> m_serving;
    QLineEdit *m_servePort = nullptr;
    std::unique_ptr<conversation::TranscriptSearch> m_search;
    QTimer m_searchTimer;
    std::vector<std::unique_ptr<replay::Replayer>> m_replays;
    const session::Recording *m_live = nullptr;
    std::function<QList<quint32>()> m_liveSelection;
};

// The capture window of parent, made (hidden) on first use: it holds the opened connections.
CaptureWindow *captureStoreOf(QWidget *parent);
// Opens (or raises) the capture window of parent, made on first use.
CaptureWindow *captureWindowOf(QWidget *parent);
// Takes every "--open FILE" (or "--open=FILE") out of arguments and returns the files.
QStringList takeOpenArguments(QStringList &arguments);
// Opens the files in the capture window of parent, if there are any.
void openCaptures(QWidget *parent, const QStringList &paths);

} // namespace replaywindow
