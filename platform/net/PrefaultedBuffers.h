#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Receive buffers whose memory the system has already mapped, made ready on a thread of
// their own, and used again once every chunk cut from them is gone. A box keeps every byte a
// transfer brings, so each received chunk lives on (in the store's queue, among its newest
// chunks) after it was relayed; memory that went back to the system after each chunk had to be
// mapped again page by page (a fault and a zeroed page each) for the next one, which cost a
// core of its own at full speed. A buffer that only this pool still refers to takes the next
// read instead.
class PrefaultedBuffers final
{
public:
    // A buffer to receive into: data points at its bytes, which only this lease writes; chunks
    // cut from bytes (SharedBytes::slice, see ReceiveArena) keep it from being used again while
    // they live.
    struct Lease
    {
        QByteArray bytes;
        char *data = nullptr;
    };

    // Buffers kept for use again, at most, beyond which a busy transfer's buffers are fresh
    // ones that go back to the system when their chunks do.
    static constexpr int kMaxKept = 64;

    PrefaultedBuffers(qsizetype bufferSize, int depth);
    ~PrefaultedBuffers();
    PrefaultedBuffers(const PrefaultedBuffers &) = delete;
    PrefaultedBuffers &operator=(const PrefaultedBuffers &) = delete;

    qsizetype bufferSize() const { return m_bufferSize; }
    // A buffer of bufferSize() bytes of its own: a ready one, or a fresh one when none is ready
    // yet.
    QByteArray take();
    // A kept buffer that nothing else refers to any more, or else a ready or fresh one, kept
    // for later while fewer than kMaxKept are. May be called on any thread.
    Lease lease();
    // A buffer of bufferSize() bytes to read into and copy out of at once, on the thread of
    // the connections that use this pool: one for all of them, made on first use, so that a
    // connection that only carries small reads neither asks how much waits nor maps a
    // buffer of its own.
    char *scratch();
    // Buffers kept, in use or not.
    int keptCount() const
    {
        const std::lock_guard lock(m_keptMutex);
        return int(m_kept.size());
    }

private:
    void fill();
    static QByteArray mapped(qsizetype size);

    const qsizetype m_bufferSize;
    const size_t m_depth;
    std::mutex m_mutex;
    std::condition_variable m_wanted;
    std::deque<QByteArray> m_ready;
    // Nothing is prepared before the first buffer is taken: a connection that only ever
    // carries small reads costs no memory here.
    bool m_inUse = false;
    bool m_stopping = false;
    mutable std::mutex m_keptMutex;
    std::vector<QByteArray> m_kept;
    size_t m_nextKept = 0;          // where the search for a free one starts
    QByteArray m_scratch;
    std::thread m_worker;
};
