#include "store/SegmentWriter.h"

#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <unistd.h>

SegmentWriter::SegmentWriter(WriteFunction write, qint64 boundBytes, std::function<void()> failed,
                             BehindFunction behindChanged)
    : m_write(std::move(write))
    , m_bound(std::max<qint64>(1, boundBytes))
    , m_failed(std::move(failed))
    , m_behindChanged(std::move(behindChanged))
    , m_thread([this] { run(); })
{
}

SegmentWriter::~SegmentWriter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    m_thread.join();
}

bool SegmentWriter::enqueue(Write write)
{
    const qint64 size = write.bytes.size();
    std::unique_lock lock(m_mutex);
    // The only place where the appending thread waits on the disk: the writer is more than the
    // bound behind, so the bytes it holds in memory stop growing.
    m_room.wait(lock, [&] { return m_error != 0 || m_queuedBytes == 0 || m_queuedBytes + size <= m_bound; });
    if (m_error != 0)
        return false;
    m_queuedBytes += size;
    m_queue.push_back(std::move(write));
    // A writer that looks for work again shortly by itself is not woken for a small write:
    // waking it cost this thread a system call per chunk, a tenth of a small round trip.
    const bool wake = m_asleep || m_queuedBytes >= kWakeBytes;
    // Told early enough that the appender can stop taking traffic before the bound makes it wait.
    if (!m_behind && m_queuedBytes > m_bound / 4 * 3)
        setBehind(true);
    lock.unlock();
    if (wake)
        m_work.notify_one();
    return true;
}

SegmentWriter::Lookup SegmentWriter::find(quint64 segmentId, qint64 at) const
{
    const std::lock_guard lock(m_mutex);
    const auto first = std::lower_bound(m_queue.begin(), m_queue.end(), segmentId,
                                        [](const Write &write, quint64 id) { return write.segmentId < id; });
    Lookup result;
    if (first == m_queue.end() || first->segmentId != segmentId)
        return result;
    result.writtenEnd = first->offset;
    if (at < first->offset)
        return result;
    // The writes of a segment follow each other without gaps: the last one that starts at or
    // before at holds it.
    auto after = std::upper_bound(first, m_queue.end(), at, [segmentId](qint64 at, const Write &write) {
        return write.segmentId != segmentId || at < write.offset;
    });
    const Write &holding = *--after;
    if (at >= holding.offset + holding.bytes.size())
        return result;
    result.queued = true;
    result.bytes = holding.bytes;
    result.offset = holding.offset;
    return result;
}

void SegmentWriter::dropWritesOfGoneSegments()
{
    std::deque<Write> gone;
    {
        const std::lock_guard lock(m_mutex);
        const auto from = m_queue.begin() + (m_writing ? 1 : 0);
        const auto kept = std::stable_partition(from, m_queue.end(), [](const Write &write) { return !write.segment.expired(); });
        for (auto it = kept; it != m_queue.end(); ++it) {
            m_queuedBytes -= it->bytes.size();
            gone.push_back(std::move(*it));
        }
        m_queue.erase(kept, m_queue.end());
    }
    m_room.notify_all();
    // The bytes and the descriptors go here, outside the lock.
}

std::optional<int> SegmentWriter::failure() const
{
    const std::lock_guard lock(m_mutex);
    return m_error != 0 ? std::optional<int>(m_error) : std::nullopt;
}

qint64 SegmentWriter::queuedBytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_queuedBytes;
}

int SegmentWriter::writeAll(const Write &write) const
{
    // A file that nothing refers to any more is never read: its bytes need not go to disk.
    if (write.segment.expired())
        return 0;
    qint64 done = 0;
    while (done < write.bytes.size()) {
        const qint64 wrote = m_write(write.file->descriptor(), write.bytes.constData() + done, write.bytes.size() - done,
                                     write.file->fileOffset(write.offset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return wrote == 0 ? ENOSPC : errno;
        done += wrote;
        write.file->noteWritten(write.offset + done);
    }
    return 0;
}

void SegmentWriter::setBehind(bool behind)
{
    // Under the lock, so that the changes are told in the order they happened.
    m_behind = behind;
    if (m_behindChanged)
        m_behindChanged(behind);
}

void SegmentWriter::run()
{
    std::unique_lock lock(m_mutex);
    const auto hasWork = [this] { return m_stopping || (m_error == 0 && !m_queue.empty()); };
    for (;;) {
        // While traffic flows the writer looks for more every kLookAgain; only when none came
        // does it sleep until it is woken.
        if (!m_work.wait_for(lock, kLookAgain, hasWork)) {
            m_asleep = true;
            m_work.wait(lock, hasWork);
            m_asleep = false;
        }
        if (m_stopping)
            return;
        // A copy that shares the bytes and the descriptor: the queue entry stays readable while
        // it is written.
        Write job = m_queue.front();
        m_writing = true;
        lock.unlock();
        const int error = writeAll(job);
        lock.lock();
        m_writing = false;
        if (error != 0) {
            // The entry stays: its bytes never reached the file, and are read from here.
            m_error = error;
            // Nothing more is queued after a failure: the queue holds nobody back any longer.
            if (m_behind)
                setBehind(false);
            lock.unlock();
            m_room.notify_all();
            m_failed();
            job = {};
            lock.lock();
            continue;
        }
        Write written = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= written.bytes.size();
        if (m_behind && m_queuedBytes < m_bound / 4)
            setBehind(false);
        lock.unlock();
        m_room.notify_all();
        written = {};
        job = {};
        lock.lock();
    }
}
