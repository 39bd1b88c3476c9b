/*
 * Hands out receive buffers from two stores with a mutex each. fill() runs on the worker thread
 * and keeps m_ready topped up with touched buffers for take(), while lease() first looks in m_kept
 * for a buffer whose chunks are gone and falls back to take().
 */
#include "net/PrefaultedBuffers.h"

#include <unistd.h>

PrefaultedBuffers::PrefaultedBuffers(qsizetype bufferSize, int depth)
    : m_bufferSize(bufferSize)
    , m_depth(size_t(std::max(1, depth)))
    , m_worker([this] { fill(); })
{
}

PrefaultedBuffers::~PrefaultedBuffers()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // The flag is set under the mutex before this, so the worker cannot miss it between its check
    // and its wait.
    m_wanted.notify_one();
    m_worker.join();
}

QByteArray PrefaultedBuffers::take()
{
    QByteArray buffer;
    {
        const std::lock_guard lock(m_mutex);
        // The first take() switches preparation on; it finds nothing ready itself and gets a fresh
        // buffer.
        m_inUse = true;
        if (!m_ready.empty()) {
            buffer = std::move(m_ready.front());
            m_ready.pop_front();
        }
    }
    m_wanted.notify_one();
    return buffer.isNull() ? QByteArray(m_bufferSize, Qt::Uninitialized) : buffer;
}

PrefaultedBuffers::Lease PrefaultedBuffers::lease()
{
    const std::lock_guard lock(m_keptMutex);
    // Oldest in use first: the search starts after the one leased last, so a free one is
    // usually found at once.
    for (size_t looked = 0; looked < m_kept.size(); ++looked) {
        QByteArray &kept = m_kept[(m_nextKept + looked) % m_kept.size()];
        // Detached means that the reference in m_kept is the last one, so no lease or chunk can
        // still see the bytes.
        if (!kept.isDetached())
            continue;
        m_nextKept = (m_nextKept + looked + 1) % m_kept.size();
        char *data = kept.data(); // ours alone: no copy
        return Lease{kept, data};
    }
    QByteArray fresh = take();
    char *data = fresh.data();
    // Copying fresh into m_kept shares its bytes, so data stays valid; past kMaxKept the lease
    // holds the buffer without the pool.
    if (m_kept.size() < size_t(kMaxKept))
        m_kept.push_back(fresh);
    return Lease{std::move(fresh), data};
}

char *PrefaultedBuffers::scratch()
{
    if (m_scratch.isEmpty())
        m_scratch = QByteArray(m_bufferSize, Qt::Uninitialized);
    return m_scratch.data();
}

void PrefaultedBuffers::fill()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wanted.wait(lock, [this] { return m_stopping || (m_inUse && m_ready.size() < m_depth); });
        if (m_stopping)
            return;
        // Mapping runs unlocked, so that take() does not wait for page faults.
        lock.unlock();
        QByteArray buffer = mapped(m_bufferSize);
        lock.lock();
        m_ready.push_back(std::move(buffer));
    }
}

QByteArray PrefaultedBuffers::mapped(qsizetype size)
{
    QByteArray buffer(size, Qt::Uninitialized);
    // One write per page is enough for the system to map it.
    static const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096);
    char *data = buffer.data();
    for (qsizetype at = 0; at < size; at += page)
        data[at] = 0;
    return buffer;
}
