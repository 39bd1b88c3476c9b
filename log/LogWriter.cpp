#include "LogWriter.h"

#include <utility>

LogWriter::LogWriter(QObject *parent)
    : LogWriter(kQuietBeforeAtOnce, parent)
{
}

LogWriter::LogWriter(std::chrono::milliseconds quietBeforeAtOnce, QObject *parent)
    : QObject(parent)
    , m_quietBeforeAtOnce(quietBeforeAtOnce)
    , m_writer({}, {.write = [this](const Entry &entry) { return writeEntry(entry); },
                    .batchWritten = [this] { return reportBatch(); },
                    .failed = {},
                    .behindChanged = {}})
{
}

LogWriter::~LogWriter()
{
    m_writer.stop(BackgroundFileWriter<Entry>::StopAfter::Queued);
}

void LogWriter::append(quint64 ticket, const QString &path, const QByteArray &head, const QByteArray &text)
{
    const bool idle = m_writer.idle() && m_unreported.load() == 0;
    // A small entry on a quiet log is written here: a round trip through the writer's thread
    // costs a small message more than the write. Only the caller's thread appends, so nothing
    // can be queued before this one meanwhile.
    // While traffic is logged in bulk, the small entries go to the writer as well: that is
    // when the file system is busiest writing back, and when a write on this thread can wait
    // for it.
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = !m_lastQueued || now - *m_lastQueued >= m_quietBeforeAtOnce;
    if (idle && quiet && head.size() + text.size() <= kAtOnceBytes) {
        QList<Outcome> outcomes;
        if (!path.isEmpty())
            outcomes.append(Outcome{path, GeneralFunctions::AppendEntry(path, head, text)});
        emit written(ticket, outcomes);
        return;
    }
    m_writer.enqueue(Entry{ticket, path, head, text}, head.size() + text.size());
    m_lastQueued = now;
}

void LogWriter::waitUntilWritten()
{
    m_writer.flush();
}

// An entry's own failure is its outcome, not the writer's: the next entry tries again.
FileWriteError LogWriter::writeEntry(const Entry &entry)
{
    if (!entry.path.isEmpty())
        m_outcomes.append(Outcome{entry.path, GeneralFunctions::AppendEntry(entry.path, entry.head, entry.text)});
    m_lastTicket = entry.ticket;
    m_reportDue = true;
    return {};
}

// All that was waiting, in one report: one for a burst of entries.
FileWriteError LogWriter::reportBatch()
{
    if (!std::exchange(m_reportDue, false))
        return {};
    const quint64 upTo = m_lastTicket;
    ++m_unreported;
    QMetaObject::invokeMethod(this, [this, upTo, outcomes = std::exchange(m_outcomes, {})] {
        --m_unreported;
        emit written(upTo, outcomes);
    }, Qt::QueuedConnection);
    return {};
}
