#pragma once

#include "StatusWarnings.h"

#include <QElapsedTimer>
#include <QFont>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QToolButton;
class StatusHistory;

namespace GeneralFunctions {
struct LogEntryResult;
}

namespace session {
class SessionRecorder;
struct EventRecord;
}

// The strip under the window's frames: the newest connection event in plain words; on a line
// of its own, in the warning colour, the newest failure or warning that still stands; the
// bytes each side sent and was sent, the folder the log files go to, and a link to the
// conversation. It reads the recorder; the counters are refreshed a few times a second, not
// per chunk.
class StatusLine final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRowHeight = 18;
    static constexpr int kHeight = 4 + 3 * kRowHeight;

    StatusLine(const session::SessionRecorder &recorder, const QString &logFolder, QWidget *parent = nullptr);

    // Tells the status line how to read link mode, on which what a failure means depends.
    void setLinkModeReader(std::function<bool()> linkModeOn);

    QString eventText() const;
    QString countersText() const;
    // The failure or warning in view, whole; empty when none stands.
    QString noteText() const;

    // A warning about what went wrong outside the connections (a log entry, a capture). It
    // stays until the same concern is settled or raised again; an empty text settles it.
    void showNote(const QString &text, StatusWarnings::Concern concern = StatusWarnings::Concern::Note);
    // Told of every log entry: a failed one is noted once, not once per chunk, until an entry
    // is written again.
    void logEntryWritten(const QString &path, const GeneralFunctions::LogEntryResult &result);

    // The recent events and notes, each whole, in a window of their own; a click on the event
    // or the warning line opens it too, as does Ctrl+Shift+E.
    void openHistory();
    StatusHistory *history() const { return m_history; }

    // Reads the counters now rather than at the next refresh.
    void refresh();

    // A lasting note about where the boxes keep their bytes (they stopped growing, or keep
    // everything in memory). It takes the second row, in place of the counters and the log
    // folder, until it is cleared or the window closes.
    void showStorageNote(const QString &text);
    // The boxes keep traffic again: the counters and the log folder come back.
    void clearStorageNote();
    QString storageNote() const;

    // A link at the end of the counters' row that shows the disk budget in force ("Disk budget
    // 4.0 GiB") and opens where it is changed, as Ctrl+Shift+D does; it gives way to the
    // storage note while one stands. Empty text takes it away (no disk for the boxes).
    void showDiskBudget(const QString &text);
    QString diskBudgetText() const;

    // The faults' entry: a link beside the conversation's that opens their window, and while
    // any fault is on, a note of them ("Faults: delay 200 ms server→client") in the place of
    // the log folder, so that nobody forgets them. Empty text takes the note away.
    void addFaultsLink();
    void showFaultsNote(const QString &text);
    QString faultsNote() const;

    // A link at the end of the warning row that offers what the user can do about a warning
    // (let a refused certificate through): shown while that concern's warning is the one in
    // view, until it is clicked or taken away (an empty text).
    void setNoteAction(StatusWarnings::Concern concern, const QString &text, const QString &description,
                       std::function<void()> action);
    QString noteActionText() const;

signals:
    void conversationRequested();
    // A click on the storage note: where the disk budget is changed.
    void storageNoteClicked();
    void faultsRequested();
    // The budget link or its shortcut: the user wants to change the disk budget.
    void diskBudgetRequested();

private:
    void showNewestEvent(const session::EventRecord &event);
    void showPendingEvent();
    QString elidedEvent(const QString &text);
    void showWarning();
    void placeRows();
    void useWarningColours();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    const session::SessionRecorder &m_recorder;
    std::function<bool()> m_linkModeOn;
    StatusWarnings m_warnings;
    QString m_eventText;
    QString m_eventTip; // the newest event with its reason, for the tool tip once it is shown
    QString m_folderText;
    QString m_storageText;
    QString m_countersText;
    QLabel *m_event = nullptr;
    QLabel *m_note = nullptr; // the warning line
    QLabel *m_counters = nullptr;
    QLabel *m_logFolder = nullptr;
    QLabel *m_storageNote = nullptr;
    QToolButton *m_link = nullptr;
    StatusHistory *m_history = nullptr;
    QToolButton *m_faultsLink = nullptr;
    QToolButton *m_faultsNote = nullptr;
    QToolButton *m_noteAction = nullptr;
    QToolButton *m_budgetLink = nullptr;
    StatusWarnings::Concern m_noteActionConcern = StatusWarnings::Concern::Note;
    std::function<void()> m_noteActionCall;
    QTimer m_refreshTimer;
    bool m_logFailing = false;
    bool m_eventShowPending = false;
    // Short connections one after another record events faster than anyone reads them: the
    // newest is laid out and shown at most once per kEventShowGapMs, the last one always.
    static constexpr int kEventShowGapMs = 20;
    QTimer m_eventShowTimer;
    QElapsedTimer m_sinceEventShown;
    // The newest event's last few texts as elided, newest first: most of a connection's
    // events (listening, connecting to the server, the server's close) read the same each time.
    struct ElidedEvent
    {
        QString text;
        int width = 0;
        QFont font;
        QString shown;
    };
    std::vector<ElidedEvent> m_elidedEvents;
};
