#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <cerrno>

// What became of a write: nothing, or the system's error with a reason a user can act on.
class FileWriteError
{
public:
    FileWriteError() = default;
    // The reason is the system's text for code unless one is given.
    explicit FileWriteError(int code, QString reason = {});

    bool failed() const { return m_code != 0; }
    explicit operator bool() const { return failed(); }
    int code() const { return m_code; }
    QString reason() const { return m_reason; }

private:
    int m_code = 0;
    QString m_reason;
};

namespace FileWrites {

// Hands size bytes to writeSome(done, left) until all are written: again after a signal, and
// on from where a short write stopped. writeSome returns the count written, or -1 with errno
// set. A write that takes nothing counts as a full disk.
template <typename WriteSome>
FileWriteError writeFully(qint64 size, WriteSome &&writeSome)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 wrote = writeSome(done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return FileWriteError(errno);
        if (wrote == 0)
            return FileWriteError(ENOSPC);
        done += wrote;
    }
    return {};
}

// At the descriptor's position (its end when it was opened for appending).
FileWriteError writeFully(int descriptor, const char *data, qint64 size);
// At offset, leaving the descriptor's position alone.
FileWriteError writeFullyAt(int descriptor, const char *data, qint64 size, qint64 offset);
// The parts one after another, in as few system calls as the system allows: a reader that
// looks between two writes of a small entry never sees half of it.
FileWriteError writeFully(int descriptor, std::initializer_list<QByteArrayView> parts);

} // namespace FileWrites

// Writes items to files on a thread of its own, in the order they were queued, so that the
// thread that queues them never waits on the disk (unless the queue is full and told to wait).
//
// The items are written one at a time by the write handler, in the order queued. The items
// that were queued when the writer looked are one batch: after it, batchWritten runs,
// for writes gathered over several items and for reports. The first failure (of either
// handler) is kept as a value and told once: nothing more is written or queued, and the item
// that failed stays queued with those after it.
template <typename Item>
class BackgroundFileWriter final
{
public:
    struct Entry
    {
        Item item;
        qint64 bytes = 0; // counted against the bound
    };
    using Queue = std::deque<Entry>;

    enum class WhenFull {
        Wait, // enqueue waits for room (a larger item than the bound waits for an empty queue)
        Refuse, // enqueue returns Full at once
    };
    enum class Enqueued { Queued, Full, Failed, Stopped };
    enum class StopAfter {
        Queued, // everything queued is written first
        Current, // the write under way ends; the rest stays unwritten
    };

    struct Options
    {
        qint64 boundBytes = std::numeric_limits<qint64>::max();
        WhenFull whenFull = WhenFull::Wait;
        // With lookAgain, a writer that had work a moment ago looks for more by itself after
        // that long, and is woken at once only from wakeBytes queued: waking it costs the
        // queueing thread a system call per item.
        std::chrono::milliseconds lookAgain{0};
        qint64 wakeBytes = std::numeric_limits<qint64>::max();
        // Each item stays in the queue, readable through inspect, until it is written; the
        // queueing thread then meets the writer's thread at every item. Otherwise the writer
        // takes all that waits at once and writes it outside the lock.
        bool readableUntilWritten = false;
    };

    struct Handlers
    {
        std::function<FileWriteError(const Item &)> write;
        std::function<FileWriteError()> batchWritten; // optional
        // Once, on the writer's thread, without the lock.
        std::function<void(const FileWriteError &)> failed; // optional
        // True when the queue passes three quarters of the bound (on the queueing thread),
        // false when it is back under a quarter or a write failed (on the writer's thread).
        // Called with the lock held, so in the order of the changes: it should post, not call
        // back into the writer.
        std::function<void(bool behind)> behindChanged; // optional
    };

    BackgroundFileWriter(Options options, Handlers handlers)
        : m_options(options)
        , m_handlers(std::move(handlers))
        , m_thread([this] { run(); })
    {
    }
    // Stops as StopAfter::Current unless stopped before.
    ~BackgroundFileWriter() { stop(StopAfter::Current); }
    BackgroundFileWriter(const BackgroundFileWriter &) = delete;
    BackgroundFileWriter &operator=(const BackgroundFileWriter &) = delete;

    Enqueued enqueue(Item item, qint64 bytes)
    {
        std::unique_lock lock(m_mutex);
        if (m_options.whenFull == WhenFull::Wait) {
            m_room.wait(lock, [&] {
                return m_error || m_stopping || m_queuedBytes == 0 || m_queuedBytes + bytes <= m_options.boundBytes;
            });
        }
        if (m_error)
            return Enqueued::Failed;
        if (m_stopping)
            return Enqueued::Stopped;
        if (bytes > 0 && m_queuedBytes + bytes > m_options.boundBytes && m_options.whenFull == WhenFull::Refuse)
            return Enqueued::Full;
        m_queuedBytes += bytes;
        m_queue.push_back(Entry{std::move(item), bytes});
        const bool wake = m_asleep || m_queuedBytes >= m_options.wakeBytes;
        if (!m_behind && m_queuedBytes > m_options.boundBytes / 4 * 3)
            setBehind(true);
        lock.unlock();
        if (wake)
            m_work.notify_one();
        return Enqueued::Queued;
    }

    // Returns once everything queued so far is written, or writing failed (and the failure was
    // told) or stopped.
    void flush()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_ended || m_failureTold || (m_queue.empty() && !m_busy); });
    }

    // Ends the writer's thread; later items are not queued. Safe to call more than once.
    void stop(StopAfter after)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_stopping) {
                m_stopping = true;
                m_stopAfter = after;
            } else if (after == StopAfter::Current) {
                m_stopAfter = after;
            }
            if (m_stopAfter == StopAfter::Current)
                m_stopCurrent = true;
        }
        m_work.notify_all();
        m_room.notify_all();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

    // Nothing queued and nothing being written.
    bool idle() const
    {
        const std::lock_guard lock(m_mutex);
        return m_queue.empty() && !m_busy;
    }

    // f(const Queue &) under the lock: the items not yet written, oldest first; with
    // readableUntilWritten, the one being written among them.
    template <typename F>
    auto inspect(F &&f) const
    {
        const std::lock_guard lock(m_mutex);
        return f(std::as_const(m_queue));
    }

    // Forgets the queued items for which drop(item) is true, except the one being written;
    // they are destroyed outside the lock.
    template <typename Predicate>
    void dropQueuedIf(Predicate &&drop)
    {
        Queue gone;
        {
            const std::lock_guard lock(m_mutex);
            const qsizetype from = m_writingFront ? 1 : 0;
            qsizetype kept = from;
            qsizetype goneFromBatch = 0;
            for (qsizetype i = from; i < qsizetype(m_queue.size()); ++i) {
                if (drop(std::as_const(m_queue[i]).item)) {
                    m_queuedBytes -= m_queue[i].bytes;
                    gone.push_back(std::move(m_queue[i]));
                    if (i < m_batchLeft)
                        ++goneFromBatch;
                } else {
                    if (kept != i)
                        m_queue[kept] = std::move(m_queue[i]);
                    ++kept;
                }
            }
            // Only the back is erased: the item being written keeps its place.
            m_queue.erase(m_queue.begin() + kept, m_queue.end());
            m_batchLeft -= goneFromBatch;
        }
        m_room.notify_all();
        m_idle.notify_all();
    }

    void dropQueued()
    {
        dropQueuedIf([](const Item &) { return true; });
    }

    std::optional<FileWriteError> failure() const
    {
        const std::lock_guard lock(m_mutex);
        return m_error ? std::optional<FileWriteError>(m_error) : std::nullopt;
    }

    qint64 queuedBytes() const
    {
        const std::lock_guard lock(m_mutex);
        return m_queuedBytes;
    }

private:
    void setBehind(bool behind) // with m_mutex held
    {
        m_behind = behind;
        if (m_handlers.behindChanged)
            m_handlers.behindChanged(behind);
    }

    bool stopNow() const // with m_mutex held
    {
        return m_stopping && (m_stopAfter == StopAfter::Current || m_queue.empty() || m_error);
    }

    void fail(std::unique_lock<std::mutex> &lock, FileWriteError error)
    {
        m_error = std::move(error);
        if (m_behind)
            setBehind(false);
        const FileWriteError told = m_error;
        lock.unlock();
        m_room.notify_all();
        if (m_handlers.failed)
            m_handlers.failed(told);
        lock.lock();
        // flush returns once the failure is told, so that its caller sees the handler's work.
        m_failureTold = true;
        lock.unlock();
        m_idle.notify_all();
        lock.lock();
    }

    // Each item leaves the queue once written, so that it can be read there until then.
    void writeInPlace(std::unique_lock<std::mutex> &lock)
    {
        m_batchLeft = qsizetype(m_queue.size());
        while (m_batchLeft > 0 && !m_error) {
            // A reference taken under the lock: only the back of the queue changes meanwhile.
            const Entry &front = m_queue.front();
            m_writingFront = true;
            lock.unlock();
            FileWriteError error = m_handlers.write(front.item);
            lock.lock();
            m_writingFront = false;
            if (error) {
                fail(lock, std::move(error));
                break;
            }
            Entry written = std::move(m_queue.front());
            m_queue.pop_front();
            --m_batchLeft;
            m_queuedBytes -= written.bytes;
            if (m_behind && m_queuedBytes < m_options.boundBytes / 4)
                setBehind(false);
            lock.unlock();
            m_room.notify_all();
            written = {};
            lock.lock();
            if (m_stopping && m_stopAfter == StopAfter::Current)
                break;
        }
        m_batchLeft = 0;
    }

    // The whole batch is taken out and written without the lock: the queueing thread never
    // waits for the writer's thread between two small items.
    void writeTakenBatch(std::unique_lock<std::mutex> &lock)
    {
        Queue batch;
        batch.swap(m_queue);
        lock.unlock();
        std::size_t done = 0;
        qint64 doneBytes = 0;
        FileWriteError error;
        for (; done < batch.size(); ++done) {
            if (m_stopCurrent.load(std::memory_order_relaxed))
                break;
            error = m_handlers.write(batch[done].item);
            if (error)
                break;
            doneBytes += batch[done].bytes;
        }
        lock.lock();
        m_queuedBytes -= doneBytes;
        // What was not written goes back in front of what came meanwhile, still queued.
        for (std::size_t i = batch.size(); i > done; --i)
            m_queue.push_front(std::move(batch[i - 1]));
        if (m_behind && m_queuedBytes < m_options.boundBytes / 4)
            setBehind(false);
        if (error) {
            fail(lock, std::move(error));
        } else {
            lock.unlock();
            m_room.notify_all();
            lock.lock();
        }
        lock.unlock();
        batch.clear(); // outside the lock
        lock.lock();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        const auto hasWork = [this] { return m_stopping || (!m_error && !m_queue.empty()); };
        for (;;) {
            // While items come the writer looks for more every lookAgain; only when none came
            // does it sleep until it is woken.
            if (m_options.lookAgain.count() <= 0 || !m_work.wait_for(lock, m_options.lookAgain, hasWork)) {
                m_asleep = true;
                m_work.wait(lock, hasWork);
                m_asleep = false;
            }
            if (stopNow())
                break;
            if (m_error)
                continue; // stopping after what is queued, which is not written any more
            m_busy = true;
            if (m_options.readableUntilWritten)
                writeInPlace(lock);
            else
                writeTakenBatch(lock);
            m_batchLeft = 0;
            if (!m_error && m_handlers.batchWritten) {
                lock.unlock();
                FileWriteError error = m_handlers.batchWritten();
                lock.lock();
                if (error)
                    fail(lock, std::move(error));
            }
            m_busy = false;
            if (m_queue.empty() || m_error) {
                lock.unlock();
                m_idle.notify_all();
                lock.lock();
            }
        }
        m_ended = true;
        m_busy = false;
        lock.unlock();
        m_idle.notify_all();
        m_room.notify_all();
    }

    const Options m_options;
    const Handlers m_handlers;

    mutable std::mutex m_mutex;
    std::condition_variable m_work; // to the writer: something queued, or stop
    std::condition_variable m_room; // to enqueue: the queue shrank, a write failed or stop
    std::condition_variable m_idle; // to flush: everything written, a write failed or stopped
    Queue m_queue;
    qint64 m_queuedBytes = 0;
    qsizetype m_batchLeft = 0; // items of the batch under way still queued
    bool m_busy = false; // a batch is under way
    bool m_writingFront = false; // the front item is being written: only the writer removes it
    bool m_asleep = false; // waiting to be woken, not looking again by itself
    bool m_behind = false; // past three quarters of the bound, not yet back under a quarter
    bool m_stopping = false;
    bool m_ended = false;
    bool m_failureTold = false;
    StopAfter m_stopAfter = StopAfter::Queued;
    std::atomic<bool> m_stopCurrent{false}; // read between the items of a taken batch
    FileWriteError m_error;
    std::thread m_thread; // last, so that it starts after everything it uses
};
