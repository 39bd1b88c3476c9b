#pragma once

#include "net/EventLoopSpin.h"
#include "net/StreamLayer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <memory>

class PrefaultedBuffers;
class ReceiveArena;
class SendGate;
class ReceiveWorker;
class SendWorker;
class QSocketNotifier;

// One established TCP connection over a non-blocking descriptor that it owns.
//
// It reads into buffers of its own rather than through QTcpSocket, so that a large chunk is
// received into memory that is already mapped and used again once its chunks are gone
// (PrefaultedBuffers), and handed on as it is, one QByteArray per read, without another copy.
// A large write goes out from a sending thread of its own (SendWorker), a small one at once;
// once a large read came, a receiving thread of its own (ReceiveWorker) reads, where there
// are CPUs enough for it.
class TcpConnection final : public QObject
{
    Q_OBJECT

public:
    enum class State { Connected, Closing, Closed };
    // How long a close by our side may take to send what is queued and to see the peer's
    // FIN. A few seconds let a reading peer take tens of megabytes even over a slow LAN;
    // after that the peer gets a reset, so a peer that keeps its end open without reading
    // holds none of our descriptors longer than this.
    static constexpr int kCloseBoundMs = 5000;
    // Why the connection ended.
    enum class End {
        None,       // it has not
        PeerClosed, // the peer's FIN, and ours went out or was not needed
        PeerReset,  // ECONNRESET or EPIPE
        Failed,     // any other error of the system; endError() tells which
        GaveUp,     // our side closed and the peer did not finish in time
    };

    // Takes over descriptor. With buffers, large reads go into them.
    TcpConnection(int descriptor, std::shared_ptr<PrefaultedBuffers> buffers, qint64 readLimit,
                  QObject *parent = nullptr);
    ~TcpConnection() override;

    State state() const
    {
        return m_descriptor == -1 ? State::Closed : m_closeWhenSent ? State::Closing : State::Connected;
    }
    int descriptor() const { return m_descriptor; }
    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    quint16 localPort() const { return m_localPort; }
    QHostAddress localAddress() const { return m_localAddress; }
    End endCause() const { return m_end; }
    // The errno that ended the connection, 0 for none.
    int endError() const { return m_endError; }
    // The peer's FIN has arrived: nothing more will be received.
    bool peerFinished() const { return m_peerHasClosed; }

    // Bytes received and not yet read.
    qint64 bytesAvailable() const { return m_available; }
    // The waiting bytes that read() hands out as one chunk without a copy: the front chunk and
    // those read right after it into the same buffer. Small chunks from elsewhere join them
    // (by a copy) up to 64 KiB, as they always did.
    qint64 nextChunkBytes() const;
    QByteArray read(qint64 maxLength);
    // Bytes written from now on wait for the gate's last ticket issued at the time.
    void setSendGate(SendGate *gate);
    // Queues bytes after what is queued already; they go out as the peer takes them. False
    // once the connection is closed or closing by our side. A failure to send is not reported
    // here but closes the connection from the event loop.
    bool write(const QByteArray &data);
    // Bytes queued here or on the sending thread and not yet handed to the system.
    qint64 bytesToWrite() const { return m_queued; }
    // Bytes handed to the system that the peer's system has not acknowledged yet (0 once
    // closed or when the system cannot tell).
    qint64 systemUnacknowledged() const;

    // After the peer's FIN: closes once what is queued went out, then reports disconnected().
    void closeWhenSent();
    // Sends what is queued, then closes our direction. Whatever the peer still sends is read
    // and dropped until it closes too, so that unread bytes do not make the system reset the
    // connection before the peer has read ours. All of it within kCloseBoundMs: a peer that
    // neither reads nor closes then gets a reset, and the descriptor is released.
    void disconnectFromHost();
    // Passes our end of sending on: a FIN once what is queued went out. Reading goes on;
    // write() fails from now on.
    void shutdownSending();
    bool sendingShut() const { return m_shutWhenSent; }
    // Stops taking bytes from the system (the peer's sending then waits), or takes them again.
    void setReadingPaused(bool paused);
    bool readingPaused() const { return m_readingPaused; }
    // Closes at once; what is queued is lost.
    void abort();
    // Closes at once with a reset (RST), as a peer that gives up would; what is queued is lost.
    void resetNow();
    // Whether large reads move to a receiving thread, from the next read on: by default when
    // the process may run on four CPUs or more.
    void setReadOnThread(bool onThread) { m_readOnThread = onThread; }
    bool readsOnThread() const { return m_receiver != nullptr; }
    // The event loop is kept turning for a moment after a read.
    bool keepingLoopAwake() const { return m_awakeAfterRead.spinning(); }

    // Puts a protocol (TLS) between the wire and read()/write(), before any byte has been
    // read; a client side's first flight goes out at once. layerReady() or layerFailed()
    // follows from the event loop.
    void setLayer(std::unique_ptr<StreamLayer> layer);
    const StreamLayer *layer() const { return m_layer.get(); }
    bool ready() const { return !m_layer || m_layer->ready(); }
    // Lets a layer that held go on, from the event loop.
    void resumeLayer();

signals:
    void readyRead();
    // The peer's FIN arrived (after every byte before it); the connection stays open until
    // closeWhenSent(), disconnectFromHost() or abort().
    void readFinished();
    // Some queued bytes went to the system; remaining are still queued here.
    void bytesWritten(qint64 remaining);
    // The connection is closed: by the peer, by a failure, or after disconnectFromHost.
    void disconnected();
    void layerReady();
    // The layer waits for resumeLayer() before its handshake goes on.
    void layerHeld();
    // The layer failed (the connection is closed right after this) or the peer closed before
    // it was ready.
    void layerFailed(const QString &why);

private:
    void onReadable();
    void onWritable();
    void sendQueued();
    // Nothing is queued here or on the sending thread.
    bool allSent() const;
    void onSenderProgress();
    // Takes what the receiving thread read.
    void onReceived();
    void receive();
    // After a short read: into the pool's scratch buffer, without asking how much waits.
    void receiveShort(qint64 room);
    // The bytes read, or 0 once the peer's end, a failure or nothing to read was handled.
    qint64 readInto(char *into, qint64 capacity);
    // A read's bytes, to the layer or to the readers.
    void takeReceived(QByteArray bytes);
    void peerFinishedSending();
    void noteEnd(End cause, int error = 0);
    // Closes the descriptor and reports the end; one way out for every reason.
    void finish();
    void updateNotifiers();
    void checkForReset();
    void resetAndFinish();
    // Queues wire bytes after what is queued already.
    void queueForWire(const QByteArray &data);
    // What a layer step gives: wire bytes out, received bytes in; false when it failed.
    bool applyLayerStep(StreamLayer::Step step, bool announceReceived);
    void endLayerSending();

    int m_descriptor = -1;
    std::shared_ptr<PrefaultedBuffers> m_buffers;
    std::unique_ptr<ReceiveArena> m_arena; // made at the first read that goes into a prepared buffer
    qint64 m_readLimit;
    bool m_readOnThread;
    QSocketNotifier *m_readable = nullptr;
    QSocketNotifier *m_writable = nullptr;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    quint16 m_localPort = 0;
    QHostAddress m_localAddress;
    End m_end = End::None;
    int m_endError = 0;

    std::deque<QByteArray> m_incoming;
    qint64 m_available = 0;
    // Asking how much waits costs a system call, as much as the read itself: once a read was
    // short, the next goes into the pool's scratch buffer and its bytes are copied out.
    bool m_lastReadShort = true;
    struct Outgoing
    {
        QByteArray bytes;
        quint64 ticket; // of m_gate; 0 for none
    };
    bool frontMayGo() const;

    QPointer<SendGate> m_gate;
    std::deque<Outgoing> m_outgoing;
    qint64 m_firstSent = 0; // of m_outgoing.front()
    qint64 m_queued = 0;

    bool m_peerHasClosed = false;
    bool m_closeWhenSent = false;
    bool m_draining = false; // our direction is closed; reading until the peer closes
    bool m_shutWhenSent = false; // FIN once the queue is empty (half-close)
    bool m_shutDone = false;
    bool m_readingPaused = false;
    QTimer m_closeBound;
    // After the peer's FIN nothing wakes us for its reset; a slow look at SO_ERROR does.
    QTimer m_resetCheck;
    // The peer's answer to what was just received is taken without a wake-up from idle.
    EventLoopSpin m_awakeAfterRead;
    std::unique_ptr<StreamLayer> m_layer;
    bool m_layerSendingEnded = false;
    // Made for the first large write; stopped before the descriptor is closed.
    std::unique_ptr<SendWorker> m_sender;
    // Made for the first large read; stopped before the descriptor is closed, and when our
    // side closes (the rest is read here and dropped).
    std::unique_ptr<ReceiveWorker> m_receiver;
};
