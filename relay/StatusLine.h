#pragma once

#include <QTimer>
#include <QWidget>

#include <vector>

class QLabel;
class QToolButton;

namespace GeneralFunctions {
struct LogEntryResult;
}

namespace session {
class SessionRecorder;
struct EventRecord;
}

// The strip under the window's frames: the newest connection event in plain words, the bytes
// each side sent and was sent, the folder the log files go to, and a link to the conversation.
// It reads the recorder; the counters are refreshed a few times a second, not per chunk.
class StatusLine final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kHeight = 40;

    StatusLine(const session::SessionRecorder &recorder, const QString &logFolder, QWidget *parent = nullptr);

    QString eventText() const;
    QString countersText() const;
    QString noteText() const;

    // A note beside the newest event, for what went wrong outside the connections (a log
    // entry, a capture): it stays until another note replaces it.
    void showNote(const QString &text);
    // Told of every log entry: a failed one is noted once, not once per chunk, until an entry
    // is written again.
    void logEntryWritten(const QString &path, const GeneralFunctions::LogEntryResult &result);

    // Reads the counters now rather than at the next refresh.
    void refresh();

    // A lasting note about where the boxes keep their bytes (they stopped growing, or keep
    // everything in memory). It takes the second row, in place of the counters and the log
    // folder, until it is cleared or the window closes.
    void showStorageNote(const QString &text);
    // The boxes keep traffic again: the counters and the log folder come back.
    void clearStorageNote();
    QString storageNote() const;

signals:
    void conversationRequested();

private:
    void showNewestEvent(const session::EventRecord &event);
    void showPendingEvent();
    QString elidedEvent(const QString &text);
    void placeRow();

    const session::SessionRecorder &m_recorder;
    QLabel *m_event = nullptr;
    QLabel *m_note = nullptr;
    QLabel *m_counters = nullptr;
    QLabel *m_logFolder = nullptr;
    QLabel *m_storageNote = nullptr;
    QToolButton *m_link = nullptr;
    QTimer m_refreshTimer;
    bool m_logFailing = false;
    bool m_eventShowPending = false;
    // The newest event's last few texts as elided, newest first: most of a connection's
    // events (listening, connecting to the server, the server's close) read the same each time.
    struct ElidedEvent
    {
        QString text;
        int width = 0;
        QString font;
        QString shown;
    };
    std::vector<ElidedEvent> m_elidedEvents;
};
