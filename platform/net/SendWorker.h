#pragma once

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Hands bytes to the system for one connected descriptor on a thread of its own, in the order
// they were pushed. A large chunk costs its send call a copy into the socket and, over
// loopback, the receiving side's processing as well; here that falls on another core, so the
// thread that relays goes on reading while the last chunk goes out.
//
// It never closes the descriptor; whoever owns it stops the worker first (its destructor).
class SendWorker final
{
public:
    // progressed is called on the worker's thread after bytes went out or a send failed, once
    // until takeProgress() is called again: it should post, not call back.
    SendWorker(int descriptor, std::function<void()> progressed);
    // Stops sending, waits for the thread; what is still queued is dropped.
    ~SendWorker();
    SendWorker(const SendWorker &) = delete;
    SendWorker &operator=(const SendWorker &) = delete;

    void push(QByteArray bytes);
    // Nothing queued and nothing being sent: the descriptor is the caller's to send on.
    bool idle() const;

    struct Progress
    {
        qint64 sent = 0; // since the last call
        bool idle = false;
        std::optional<int> failure; // the errno of a send that failed; nothing is sent after it
    };
    Progress takeProgress();

private:
    void run();
    // Sends all of bytes, waiting for room; false when stopped or a send failed.
    bool sendAll(const QByteArray &bytes);
    void wake();

    const int m_descriptor;
    const std::function<void()> m_progressed;
    int m_wakeDescriptor = -1; // an eventfd that ends a wait for room
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<QByteArray> m_queue; // the front is the one being sent
    qint64 m_sent = 0;
    std::optional<int> m_failure;
    bool m_told = false;
    bool m_stopping = false;
    std::thread m_thread; // last: it starts once the rest is made
};
