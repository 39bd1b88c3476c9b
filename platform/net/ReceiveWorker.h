#pragma once

#include "net/PrefaultedBuffers.h"
#include "net/ReceiveArena.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Takes bytes from the system for one connected descriptor on a thread of its own, into the
// receive buffers, while the thread that relays handles what came before. Over loopback a
// large read costs its copy out of the socket and the acknowledgement it sends; here that
// falls on another core. It holds no more than the reading limit minus what the owner still
// holds, and reads nothing while paused.
//
// It never closes the descriptor; whoever owns it stops the worker first (its destructor).
class ReceiveWorker final
{
public:
    // arrived is called on the worker's thread once after bytes, the peer's end or a failure,
    // until take() is called again: it should post, not call back.
    ReceiveWorker(int descriptor, std::shared_ptr<PrefaultedBuffers> buffers, qint64 limit,
                  qint64 ownerHolds, std::function<void()> arrived);
    ~ReceiveWorker();
    ReceiveWorker(const ReceiveWorker &) = delete;
    ReceiveWorker &operator=(const ReceiveWorker &) = delete;

    struct Taken
    {
        std::deque<QByteArray> chunks;
        bool peerFinished = false;
        std::optional<int> failure;
    };
    // What was read since the last call; the owner holds those bytes from now on.
    Taken take();
    // What the owner holds now, after it handed some out.
    void setOwnerHolds(qint64 bytes);
    void setPaused(bool paused);

private:
    void run();
    bool mayRead() const;

    const int m_descriptor;
    const std::shared_ptr<PrefaultedBuffers> m_buffers;
    ReceiveArena m_arena; // the worker thread's alone
    const qint64 m_limit;
    const std::function<void()> m_arrived;
    int m_wakeDescriptor = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<QByteArray> m_chunks;
    qint64 m_held = 0;      // in m_chunks
    qint64 m_ownerHolds = 0;
    bool m_paused = false;
    bool m_ended = false; // the peer's end or a failure: nothing more is read
    bool m_peerFinished = false;
    std::optional<int> m_failure;
    bool m_told = false;
    bool m_stopping = false;
    std::thread m_thread; // last
};
