#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Receive buffers whose memory the system has already mapped, made ready on a thread of
// their own. A box keeps every byte a transfer brings, so each received chunk is fresh
// memory, and mapping it page by page (a fault and a zeroed page each) would fall on the
// window's thread. Here another core pays for that while the window's thread copies into
// memory that is ready.
class PrefaultedBuffers final
{
public:
    PrefaultedBuffers(qsizetype bufferSize, int depth);
    ~PrefaultedBuffers();
    PrefaultedBuffers(const PrefaultedBuffers &) = delete;
    PrefaultedBuffers &operator=(const PrefaultedBuffers &) = delete;

    qsizetype bufferSize() const { return m_bufferSize; }
    // A buffer of bufferSize() bytes: a ready one, or a fresh one when none is ready yet.
    QByteArray take();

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
    std::thread m_worker;
};
