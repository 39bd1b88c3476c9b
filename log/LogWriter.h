#pragma once

#include "GeneralFunctions.h"
#include "store/BackgroundFileWriter.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <optional>

// Appends log entries on a thread of its own, in the order they were given, each as
// AppendToLogFile does it (the file opened and closed for the entry).
//
// A buffered write can wait while the system writes the same file back; on the window's
// thread that would freeze the window and both directions of the traffic. Whatever must not overtake an entry (a chunk forwarded after it
// is logged) waits for its ticket to be reported written.
class LogWriter final : public QObject
{
    Q_OBJECT

public:
    struct Outcome
    {
        QString path;
        GeneralFunctions::LogEntryResult result;
    };

    // How long after an entry went to the writer's thread the next small one still goes there
    // too, rather than being written at once.
    static constexpr std::chrono::milliseconds kQuietBeforeAtOnce{250};

    explicit LogWriter(QObject *parent = nullptr);
    LogWriter(std::chrono::milliseconds quietBeforeAtOnce, QObject *parent);
    // Writes whatever is still queued first.
    ~LogWriter() override;
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // Entries up to this size, with nothing queued before them and none handed to the writer's
    // thread for quietBeforeAtOnce, are written at once on the caller's thread, and written()
    // comes before append returns.
    static constexpr qsizetype kAtOnceBytes = 4096;

    // ticket: the caller's number for the entry, greater than the one before.
    void append(quint64 ticket, const QString &path, const QByteArray &head, const QByteArray &text);
    // Returns once every entry queued so far is written (for the end of the program).
    void waitUntilWritten();

    // The heads of the entries given to this writer: the caller's thread only.
    GeneralFunctions::EntryHeads &heads() { return m_heads; }

signals:
    // On the writer object's thread: the entries up to ticket upTo are written, with what
    // became of each that had a path, oldest first. From inside append for an entry written
    // at once.
    void written(quint64 upTo, const QList<LogWriter::Outcome> &outcomes);

private:
    struct Entry
    {
        quint64 ticket;
        QString path;
        QByteArray head;
        QByteArray text;
    };

    FileWriteError writeEntry(const Entry &entry);
    FileWriteError reportBatch();

    // Reports posted and not yet delivered: an entry written at once meanwhile would be told
    // before the entries of those reports.
    std::atomic<int> m_unreported{0};
    // The caller's thread only.
    const std::chrono::milliseconds m_quietBeforeAtOnce;
    std::optional<std::chrono::steady_clock::time_point> m_lastQueued;
    GeneralFunctions::EntryHeads m_heads;
    // The writer's thread only: the batch being written.
    QList<Outcome> m_outcomes;
    quint64 m_lastTicket = 0;
    bool m_reportDue = false;
    // Unbounded: an entry is never dropped, and the chunks it holds are in memory anyway.
    BackgroundFileWriter<Entry> m_writer; // last, so that its thread starts after everything it uses
};
