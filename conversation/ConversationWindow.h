#pragma once

#include "conversation/TranscriptModel.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class FontCoverage;
class QButtonGroup;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QSplitter;
class QPushButton;
class QTreeWidget;

namespace session {
class SessionRecorder;
}

namespace conversation {

class OpenedConnections;
class TranscriptSearch;
struct SearchPattern;
class TranscriptWriter;
class SaveJob;
class TranscriptView;

// The conversation of a relay session in its own window: the connections, and the transcript
// of one or all of them as text, hex or raw lines, with filters, find, go to, save and Clear.
// It reads the recorder a few times a second, so the relay never waits for it.
class ConversationWindow final : public QWidget
{
    Q_OBJECT

public:
    // Asks for a file to save to: (parent, caption, suggested name) -> path, empty to cancel.
    using FileChooser = std::function<QString(QWidget *, const QString &, const QString &)>;

    explicit ConversationWindow(session::SessionRecorder &recorder, QWidget *parent = nullptr);
    ~ConversationWindow() override;

    TranscriptModel &model() { return m_model; }
    TranscriptView *view() const { return m_view; }
    void setFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
    // Characters that no installed font has are drawn as a box (see FontCoverage).
    void setFontCoverage(std::shared_ptr<const FontCoverage> coverage);

    // Reads what was recorded since the last look; the timer calls it too.
    void refresh();

    // Find (forwards or backwards from the match shown or the top of the view, round the end to
    // the other end when nothing is found there); the result shows when it ends.
    void find(bool forwards);
    bool isSearching() const { return m_search != nullptr; }
    QString searchStatus() const;

    // Saves the raw bytes of one direction on a thread of its own; the outcome shows, and
    // saveFinished() tells, when it ends.
    void saveRaw(quint32 connection, session::Direction direction);
    // Saves the transcript or the hex dump of the view a slice at a time; the outcome shows,
    // and saveFinished() tells, when it ends.
    void saveTranscript(ViewMode mode);
    bool isSaving() const { return m_save != nullptr; }
    void cancelSave();
    // Exports the connections selected in the list, or all of them when none (or "All
    // connections") is, to a pcapng file chosen through the file dialog, on a thread of its
    // own, with the progress and Cancel of a save.
    void exportCapture();
    QList<quint32> selectedConnections() const;
    QString statusText() const;
    // Shows a message in the status line, for what other windows do with its connections.
    void showStatus(const QString &message) { say(message); }
    // Shows an "Open capture…" button that calls opener: the window for capture files and
    // replays lives outside this library.
    void setCaptureOpener(std::function<void()> opener);
    // Connections that did not come through the relay (opened from capture files, replays),
    // listed after the live ones, each marked with origin(id); every view, find, save and
    // export works on them as on live ones.
    void setOpenedRecording(std::shared_ptr<const session::Recording> recording, std::function<QString(quint32)> origin);
    // Connections were added to the opened recording.
    void openedRecordingChanged();
    // Shows one connection: of the opened recording, or a live one (0 for all of either).
    void showConnection(bool opened, quint32 connection);
    // True while the connection shown (or all) is of the opened recording.
    bool showsOpened() const;
    // Shows a "Replay or compare…" button that hands the selected connections on: whether
    // they are opened ones, and which (empty for all of them).
    void setReplayOpener(std::function<void(bool opened, const QList<quint32> &connections)> opener);
    // Parses the go-to box: a time "HH:mm:ss[.ffffff]" or an offset in the stream at the top.
    bool goTo(const QString &where);
    // A pane of another part of the program below the transcript (the hold queue of the
    // faults), which shows and hides itself; the window owns it from then on.
    void addPane(QWidget *pane);

signals:
    void searchFinished(bool found);
    void saveFinished(bool saved);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildControls();
    // Turn numbers, then a stretch and "Replay or compare…", on row.
    void addReuseControls(QHBoxLayout &row);
    void colourDirections();
    void refreshConnections();
    void applyFilter();
    void startSearch(qint64 entry, qint64 offset, qint64 stopEntry = -1, std::optional<qint64> headerStart = std::nullopt);
    void continueSearch();
    void finishSearch();
    void cancelSearch();
    void onCleared();
    // How often the window hands a save on its own thread more to write and shows its progress.
    static constexpr int kBackgroundPollMs = 10;
    void startSave(std::unique_ptr<SaveJob> job, int pollMs);
    void continueSave();
    void finishSave();
    QString chooseFile(const QString &caption, const QString &suggested);
    void say(const QString &message);
    // Esc stops a search first; then it closes the window, as Ctrl+W does.
    void escape();

    session::SessionRecorder &m_recorder;
    TranscriptModel m_model;
    TranscriptView *m_view = nullptr;
    QTreeWidget *m_connections = nullptr;
    QButtonGroup *m_modes = nullptr;
    QCheckBox *m_direction[session::kDirectionCount] = {};
    QCheckBox *m_events = nullptr;
    QCheckBox *m_turns = nullptr;
    QLineEdit *m_findText = nullptr;
    QCheckBox *m_findHex = nullptr;
    QCheckBox *m_findCase = nullptr;
    QPushButton *m_findNext = nullptr;
    QPushButton *m_findPrevious = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QProgressBar *m_saveProgress = nullptr;
    QPushButton *m_saveCancel = nullptr;
    QLineEdit *m_goTo = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_newTraffic = nullptr;
    QLabel *m_newTrafficText = nullptr;

    QTimer m_pollTimer;
    QTimer m_searchTimer;
    std::unique_ptr<TranscriptSearch> m_search;
    // The search going on: what it looks for, which way, and whether it went round the end
    // to the other end already.
    std::unique_ptr<SearchPattern> m_searchPattern;
    bool m_searchForwards = true;
    bool m_searchWrapped = false;
    qint64 m_searchStart = 0; // entry
    QTimer m_saveTimer;
    std::unique_ptr<SaveJob> m_save;
    QString m_searchStatus;
    quint64 m_seenClears = 0;
    size_t m_eventsShown = 0;
    // The widest text each column of the connection list has shown, in pixels: a column is
    // sized to its contents again only when that grows.
    std::array<int, 8> m_widestText{};
    QElapsedTimer m_connectionsShown;
    FileChooser m_chooseFile;
    // The folder each kind of file (by its suffix: raw bytes, text, captures) was last saved
    // to, where its dialog opens next, for as long as the program runs.
    std::map<QString, QString> m_lastFolders;
    bool m_placed = false;
    QPushButton *m_openCapture = nullptr;
    QSplitter *m_splitter = nullptr;
    std::function<void()> m_captureOpener;
    std::unique_ptr<OpenedConnections> m_opened;
    QPushButton *m_replayButton = nullptr;
    std::function<void(bool, const QList<quint32> &)> m_replayOpener;
};

} // namespace conversation
