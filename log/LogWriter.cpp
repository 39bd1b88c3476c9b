#include "LogWriter.h"

#include <utility>

LogWriter::LogWriter(QObject *parent)
    : LogWriter(kQuietBeforeAtOnce, parent)
{
}

LogWriter::LogWriter(std::chrono::milliseconds quietBeforeAtOnce, QObject *parent)
    : QObject(parent)
    , m_quietBeforeAtOnce(quietBeforeAtOnce)
    , m_thread([this] { run(); })
{
}

LogWriter::~LogWriter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_one();
    m_thread.join();
}

void LogWriter::append(quint64 ticket, const QString &path, const QByteArray &head, const QByteArray &text)
{
    std::unique_lock lock(m_mutex);
    const bool writerWaits = m_queue.empty() && !m_writing;
    const bool idle = writerWaits && m_unreported.load() == 0;
    // Handing a small entry to the writer and waiting for its report took a small message
    // relayed with the log box checked half again as long as writing it here; the writes that
    // waited on the file system had megabytes before them. Only the caller's thread appends,
    // so nothing can be queued before this one meanwhile.
    // While traffic is logged in bulk, the small entries go to the writer as well: that is
    // when the file system is busiest writing back, and when a write on this thread can wait
    // for it.
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = !m_lastQueued || now - *m_lastQueued >= m_quietBeforeAtOnce;
    if (idle && quiet && head.size() + text.size() <= kAtOnceBytes) {
        lock.unlock();
        const Outcome outcome{path, GeneralFunctions::AppendEntry(path, head, text)};
        emit written(ticket, {outcome});
        return;
    }
    m_queue.push_back(Entry{ticket, path, head, text});
    lock.unlock();
    m_lastQueued = now;
    if (writerWaits)
        m_work.notify_one();
}

void LogWriter::waitUntilWritten()
{
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

void LogWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return; // stopping, and everything is written
        // All that waits, in one go: one report for a burst of entries.
        std::deque<Entry> batch = std::exchange(m_queue, {});
        m_writing = true;
        lock.unlock();
        QList<Outcome> outcomes;
        outcomes.reserve(qsizetype(batch.size()));
        for (const Entry &entry : batch)
            outcomes.append(Outcome{entry.path, GeneralFunctions::AppendEntry(entry.path, entry.head, entry.text)});
        const quint64 upTo = batch.back().ticket;
        batch.clear();
        ++m_unreported;
        QMetaObject::invokeMethod(this, [this, upTo, outcomes] {
            --m_unreported;
            emit written(upTo, outcomes);
        }, Qt::QueuedConnection);
        lock.lock();
        m_writing = false;
        if (m_queue.empty())
            m_done.notify_all();
    }
}
