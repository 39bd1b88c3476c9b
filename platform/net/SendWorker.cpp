/*
 * Sends queued chunks on a thread of its own. push() appends to m_queue, run() takes the front and
 * sendAll() writes it out piece by piece, adding to m_sent as it goes. The owner collects the
 * count, idleness and any failure with takeProgress(), which also allows the next callback.
 */
#include "net/SendWorker.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

SendWorker::SendWorker(int descriptor, std::function<void()> progressed)
    : m_descriptor(descriptor)
    , m_progressed(std::move(progressed))
    , m_wakeDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , m_thread([this] { run(); })
{
}

SendWorker::~SendWorker()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // The thread is either waiting for work or for room in the socket; the condition ends the
    // first wait and the eventfd the second.
    m_work.notify_one();
    wake();
    m_thread.join();
    if (m_wakeDescriptor != -1)
        ::close(m_wakeDescriptor);
}

void SendWorker::wake()
{
    if (m_wakeDescriptor == -1)
        return;
    // The eventfd keeps its count until it is read, so a wake that comes just before poll() still
    // ends it.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeDescriptor, &one, sizeof one);
}

void SendWorker::push(QByteArray bytes)
{
    // An empty chunk would cause a callback with nothing sent.
    if (bytes.isEmpty())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(bytes));
    }
    m_work.notify_one();
}

bool SendWorker::idle() const
{
    const std::lock_guard lock(m_mutex);
    // After a failure the queue may still hold chunks, but nothing sends them any more, so this
    // counts as idle.
    return m_queue.empty() || m_failure.has_value();
}

SendWorker::Progress SendWorker::takeProgress()
{
    const std::lock_guard lock(m_mutex);
    Progress progress;
    progress.sent = std::exchange(m_sent, 0);
    progress.idle = m_queue.empty() || m_failure.has_value();
    progress.failure = m_failure;
    m_told = false;
    return progress;
}

void SendWorker::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A failure is not cleared, so from then on the thread wakes just to stop.
        m_work.wait(lock, [this] { return m_stopping || (!m_queue.empty() && !m_failure); });
        if (m_stopping)
            return;
        // The front stays queued while it is sent, so that idle() says the descriptor is busy.
        const QByteArray bytes = m_queue.front();
        // Unlocked for the send, so that push() and takeProgress() do not wait for the socket; the
        // copy shares the chunk's bytes.
        lock.unlock();
        const bool whole = sendAll(bytes);
        lock.lock();
        if (m_stopping)
            return;
        if (whole)
            m_queue.pop_front();
        // A failed send is told here too; m_told drops the call if an earlier one has not been
        // collected.
        if (!std::exchange(m_told, true))
            m_progressed();
    }
}

bool SendWorker::sendAll(const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(m_descriptor, bytes.constData() + done, size_t(bytes.size() - done),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            // A partial send goes on where it stopped: 60 KB taken of 100 KB leaves the next call
            // 40 KB from offset 60 KB.
            done += sent;
            const std::lock_guard lock(m_mutex);
            m_sent += sent;
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            {
                // Tell what went out before waiting for room: the relay may be waiting for it.
                const std::lock_guard lock(m_mutex);
                if (m_stopping)
                    return false;
                // The callback runs with m_mutex held, so calling takeProgress() from it would
                // deadlock.
                if (done > 0 && !std::exchange(m_told, true))
                    m_progressed();
            }
            pollfd waits[2] = {{m_descriptor, POLLOUT, 0}, {m_wakeDescriptor, POLLIN, 0}};
            ::poll(waits, m_wakeDescriptor == -1 ? 1 : 2, -1);
            if (waits[1].revents & POLLIN) {
                quint64 count = 0;
                [[maybe_unused]] const ssize_t got = ::read(m_wakeDescriptor, &count, sizeof count);
            }
            continue;
        }
        // A send that returns 0 leaves no errno of its own and is recorded as EPIPE.
        const int error = sent < 0 ? errno : EPIPE;
        const std::lock_guard lock(m_mutex);
        m_failure = error;
        return false;
    }
    return true;
}
