/*
 * Reads one descriptor on a thread of its own and queues the chunks until the owner fetches them
 * with take(). m_held counts the queued bytes and m_ownerHolds those already fetched; their sum
 * against m_limit decides whether run() reads on. The mutex guards this shared state, while
 * polling and receiving run unlocked.
 */
#include "net/ReceiveWorker.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A read this small goes into a buffer of its own size rather than a prepared one.
constexpr qint64 kSmallRead = 4 * 1024;

} // namespace

ReceiveWorker::ReceiveWorker(int descriptor, std::shared_ptr<PrefaultedBuffers> buffers, qint64 limit,
                             qint64 ownerHolds, std::function<void()> arrived)
    : m_descriptor(descriptor)
    , m_buffers(std::move(buffers))
    , m_arena(*m_buffers)
    , m_limit(std::max<qint64>(1, limit))
    , m_arrived(std::move(arrived))
    , m_wakeDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , m_ownerHolds(ownerHolds)
    , m_thread([this] { run(); })
{
}

ReceiveWorker::~ReceiveWorker()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // The thread waits either on the condition or in poll(), so both are woken; the eventfd is
    // closed only after the join, when nothing polls it any more.
    m_room.notify_one();
    if (m_wakeDescriptor != -1) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeDescriptor, &one, sizeof one);
    }
    m_thread.join();
    if (m_wakeDescriptor != -1)
        ::close(m_wakeDescriptor);
}

ReceiveWorker::Taken ReceiveWorker::take()
{
    Taken taken;
    {
        const std::lock_guard lock(m_mutex);
        taken.chunks = std::exchange(m_chunks, {});
        // Bytes move from one count to the other, so the sum and the room for reading stay the
        // same until setOwnerHolds() lowers it.
        m_ownerHolds += std::exchange(m_held, 0);
        taken.peerFinished = m_peerFinished;
        taken.failure = m_failure;
        m_told = false;
    }
    return taken;
}

void ReceiveWorker::setOwnerHolds(qint64 bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_ownerHolds = bytes;
    }
    m_room.notify_one();
}

void ReceiveWorker::setPaused(bool paused)
{
    {
        const std::lock_guard lock(m_mutex);
        m_paused = paused;
    }
    m_room.notify_one();
}

bool ReceiveWorker::mayRead() const
{
    // Call with m_mutex held.
    return !m_paused && !m_ended && m_held + m_ownerHolds < m_limit;
}

void ReceiveWorker::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_room.wait(lock, [this] { return m_stopping || mayRead(); });
        if (m_stopping)
            return;
        // For example, a limit of 256 KiB with 100 KiB queued and 100 KiB at the owner leaves room
        // for 56 KiB.
        const qint64 room = m_limit - m_held - m_ownerHolds;
        lock.unlock();
        pollfd waits[2] = {{m_descriptor, POLLIN, 0}, {m_wakeDescriptor, POLLIN, 0}};
        ::poll(waits, m_wakeDescriptor == -1 ? 1 : 2, -1);
        if (waits[1].revents & POLLIN) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeDescriptor, &count, sizeof count);
        }
        int waiting = 0;
        if (::ioctl(m_descriptor, FIONREAD, &waiting) != 0)
            waiting = 0;
        // At least 1, because a receive of length 0 returns 0 and would look like the peer's end.
        const qint64 wanted = std::min<qint64>(room, std::max(waiting, 1));
        QByteArray chunk;
        const bool prepared = wanted > kSmallRead;
        if (!prepared)
            chunk = QByteArray(wanted, Qt::Uninitialized);
        char *into = prepared ? m_arena.room(wanted) : chunk.data();
        // The arena may offer more than was wanted, so room caps it again to keep the limit.
        const qint64 capacity = std::min<qint64>(prepared ? m_arena.capacity() : chunk.size(), room);
        // poll() may have returned for the eventfd alone, so the receive must not block.
        const ssize_t got = ::recv(m_descriptor, into, size_t(capacity), MSG_DONTWAIT);
        const int error = got < 0 ? errno : 0;
        if (got > 0) {
            if (prepared)
                chunk = m_arena.take(got);
            else if (got < chunk.size())
                chunk.truncate(got);
        }
        lock.lock();
        // The destructor may have set this while the lock was released.
        if (m_stopping)
            return;
        if (got > 0) {
            m_held += got;
            m_chunks.push_back(std::move(chunk));
        } else if (got == 0) {
            m_ended = m_peerFinished = true;
        } else if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            m_ended = true;
            m_failure = error;
        } else {
            continue;
        }
        // Called with m_mutex held: a callback that called take() directly would deadlock.
        if (!std::exchange(m_told, true))
            m_arrived();
    }
}
