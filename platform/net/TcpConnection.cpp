#include "net/TcpConnection.h"

#include "net/PrefaultedBuffers.h"
#include "net/ReceiveArena.h"
#include "net/SendGate.h"
#include "net/ReceiveWorker.h"
#include "net/SendWorker.h"
#include "store/SharedBytes.h"

#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How often a connection whose peer has finished sending looks for a reset.
constexpr int kResetCheckMs = 200;
// A read larger than this, and than half a prepared buffer, moves reading to the receiving
// thread.
constexpr qint64 kSmallRead = 64 * 1024;
// Chunks from different buffers are joined into one by a copy while they are smaller than this.
constexpr qint64 kJoinedBytes = 64 * 1024;
// A read this short is likely followed by another: it costs a copy of its bytes, and no call to ask
// how much waits. Larger ones go into prepared buffers.
constexpr qint64 kShortRead = 4 * 1024;
// Bytes this many or more go out through the sending thread; fewer are sent at once from here
// while that thread has nothing to do, so that a small message waits for no other thread.
constexpr qint64 kHandOffBytes = 64 * 1024;

QHostAddress addressOf(const sockaddr_storage &address)
{
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    return 0;
}

// With fewer CPUs to run on, the peers that feed and drain the relay need the same ones, and
// handing each read over to another thread costs more than the copy it takes off this one.
constexpr int kCpusForReadingThread = 4;

int cpusToRunOn()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    return CPU_COUNT(&cpus);
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Sending on a connection that the peer has reset can fail with EPIPE instead of ECONNRESET, so
// both count as the peer's reset.
TcpConnection::End causeOf(int error)
{
    return error == ECONNRESET || error == EPIPE ? TcpConnection::End::PeerReset : TcpConnection::End::Failed;
}

} // namespace

TcpConnection::TcpConnection(int descriptor, std::shared_ptr<PrefaultedBuffers> buffers, qint64 readLimit,
                             QObject *parent)
    : QObject(parent)
    , m_descriptor(descriptor)
    , m_buffers(std::move(buffers))
    , m_readLimit(std::max<qint64>(1, readLimit))
    , m_readOnThread(cpusToRunOn() >= kCpusForReadingThread)
{
    // Accepted and dialled descriptors are made non-blocking already.
    const int flags = ::fcntl(m_descriptor, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) == 0)
        ::fcntl(m_descriptor, F_SETFL, flags | O_NONBLOCK);
    // Each chunk goes out when the relay hands it over. With Nagle's rule a small chunk waited
    // for the acknowledgement of the one before it, which the peer may hold back for
    // milliseconds: a request forwarded in two chunks stalled its round trip.
    const int on = 1;
    ::setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        m_peerAddress = addressOf(address);
        m_peerPort = portOf(address);
    }
    length = sizeof address;
    if (::getsockname(m_descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        m_localAddress = addressOf(address);
        m_localPort = portOf(address);
    }

    m_readable = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &TcpConnection::onReadable);
    // Made without a socket and given it after, so that it starts disabled: enabling a notifier
    // and disabling it again each wakes the event loop, twice per connection for nothing.
    m_writable = new QSocketNotifier(QSocketNotifier::Write, this);
    m_writable->setSocket(m_descriptor);
    connect(m_writable, &QSocketNotifier::activated, this, &TcpConnection::onWritable);
    m_closeBound.setSingleShot(true);
    connect(&m_closeBound, &QTimer::timeout, this, &TcpConnection::resetAndFinish);
    m_resetCheck.setInterval(kResetCheckMs);
    connect(&m_resetCheck, &QTimer::timeout, this, &TcpConnection::checkForReset);
}

TcpConnection::~TcpConnection()
{
    // Before the descriptor they use is closed.
    m_receiver.reset();
    m_sender.reset();
    delete m_readable;
    delete m_writable;
    if (m_descriptor != -1)
        ::close(m_descriptor);
}

qint64 TcpConnection::nextChunkBytes() const
{
    if (m_incoming.empty())
        return 0;
    qint64 bytes = m_incoming.front().size();
    for (size_t i = 1; i < m_incoming.size(); ++i) {
        const QByteArray &next = m_incoming[i];
        // Copying a large chunk onto another one costs more than handing them out one by one.
        if (!SharedBytes::follows(m_incoming[i - 1], next) && (bytes >= kJoinedBytes || next.size() >= kJoinedBytes))
            break;
        bytes += next.size();
    }
    return bytes;
}

QByteArray TcpConnection::read(qint64 maxLength)
{
    QByteArray out;
    if (maxLength <= 0 || m_available == 0)
        return out;
    // A whole received chunk goes out as it is, without a copy.
    if (m_incoming.front().size() <= maxLength && (m_incoming.size() == 1 || m_incoming.front().size() == maxLength)) {
        out = std::move(m_incoming.front());
        m_incoming.pop_front();
    } else {
        // Chunks read one after the other into one buffer join without a copy; the rest is
        // copied.
        bool ownCopy = false; // out is an array of its own rather than a slice
        while (!m_incoming.empty() && out.size() < maxLength) {
            QByteArray &front = m_incoming.front();
            const qint64 take = std::min<qint64>(maxLength - out.size(), front.size());
            const QByteArray piece = SharedBytes::slice(front, 0, take);
            if (out.isEmpty()) {
                out = piece;
            } else if (QByteArray joined = SharedBytes::joined(out, piece); !joined.isNull()) {
                out = std::move(joined);
            } else {
                if (!std::exchange(ownCopy, true)) {
                    QByteArray copy;
                    copy.reserve(std::min(maxLength, m_available));
                    copy.append(out);
                    out = std::move(copy);
                }
                out.append(piece);
            }
            if (take == front.size())
                m_incoming.pop_front();
            else
                front = SharedBytes::slice(front, take, front.size() - take);
        }
    }
    m_available -= out.size();
    updateNotifiers();
    return out;
}

bool TcpConnection::write(const QByteArray &data)
{
    if (m_descriptor == -1 || m_draining || m_shutWhenSent)
        return false;
    if (data.isEmpty())
        return true;
    if (m_layer) {
        // A failure of the layer ends the connection, which is told as its end.
        applyLayerStep(m_layer->send(data), false);
        return true;
    }
    queueForWire(data);
    return true;
}

void TcpConnection::queueForWire(const QByteArray &data)
{
    if (data.isEmpty() || m_descriptor == -1)
        return;
    m_outgoing.push_back({data, m_gate ? m_gate->lastIssued() : 0});
    m_queued += data.size();
    // With nothing queued before them, the bytes go to the system at once rather than on the
    // next turn of the event loop: a turn less per relayed chunk, most of a small message's
    // delay.
    if (m_outgoing.size() == 1)
        sendQueued();
    updateNotifiers();
}

void TcpConnection::setLayer(std::unique_ptr<StreamLayer> layer)
{
    m_layer = std::move(layer);
    if (!m_layer)
        return;
    StreamLayer::Step first = m_layer->start();
    QPointer<TcpConnection> self(this);
    // Told from the event loop, once whoever set the layer has connected to its signals.
    QMetaObject::invokeMethod(this, [this, self, first = std::move(first)]() mutable {
        if (self && m_descriptor != -1)
            applyLayerStep(std::move(first), true);
    }, Qt::QueuedConnection);
}

bool TcpConnection::applyLayerStep(StreamLayer::Step step, bool announceReceived)
{
    queueForWire(step.toPeer);
    if (!step.failure.isEmpty()) {
        QPointer<TcpConnection> self(this);
        emit layerFailed(step.failure);
        if (!self)
            return false;
        noteEnd(End::Failed, EPROTO);
        // What the layer still had for the peer (its alert) goes out before the close.
        if (allSent() || m_peerHasClosed) {
            finish();
        } else {
            m_closeWhenSent = true;
            m_closeBound.start(kCloseBoundMs);
            updateNotifiers();
        }
        return false;
    }
    QPointer<TcpConnection> self(this);
    // Received bytes are readable before the connection is said to be ready, so that whoever
    // takes it over then finds them waiting.
    const bool received = !step.received.isEmpty();
    if (received) {
        m_available += step.received.size();
        m_incoming.push_back(std::move(step.received));
        updateNotifiers();
    }
    if (step.ready) {
        emit layerReady();
        if (!self || m_descriptor == -1)
            return false;
    }
    if (step.held) {
        emit layerHeld();
        if (!self || m_descriptor == -1)
            return false;
    }
    if (received && announceReceived) {
        m_awakeAfterRead.poke();
        emit readyRead();
        if (!self || m_descriptor == -1)
            return false;
    }
    if (step.peerFinished && !m_peerHasClosed)
        peerFinishedSending();
    return true;
}

void TcpConnection::resumeLayer()
{
    QPointer<TcpConnection> self(this);
    QMetaObject::invokeMethod(this, [this, self] {
        if (self && m_layer && m_descriptor != -1)
            applyLayerStep(m_layer->resume(), true);
    }, Qt::QueuedConnection);
}

void TcpConnection::endLayerSending()
{
    if (!m_layer || std::exchange(m_layerSendingEnded, true))
        return;
    queueForWire(m_layer->finishSending().toPeer);
}

void TcpConnection::setSendGate(SendGate *gate)
{
    if (m_gate)
        m_gate->disconnect(this);
    m_gate = gate;
    if (gate)
        connect(gate, &SendGate::opened, this, [this] {
            // The write notifier is off while the gate holds the front chunk, so the gate's
            // opening has to restart the sending itself.
            if (!m_outgoing.empty())
                onWritable();
        });
}

// Only the front chunk is tested; those behind a held one wait with it, which keeps the bytes in
// order.
bool TcpConnection::frontMayGo() const
{
    // A gate that went (the program ends) holds nothing back.
    return !m_outgoing.empty() && (!m_gate || m_gate->hasPassed(m_outgoing.front().ticket));
}

bool TcpConnection::allSent() const
{
    return m_outgoing.empty() && (!m_sender || m_sender->idle());
}

void TcpConnection::sendQueued()
{
    while (frontMayGo() && m_descriptor != -1) {
        Outgoing &front = m_outgoing.front();
        const qint64 left = front.bytes.size() - m_firstSent;
        if (left >= kHandOffBytes || (m_sender && !m_sender->idle())) {
            if (!m_sender) {
                // The worker stops before this connection goes, so it may post to it; a posted
                // call still waiting then goes with the connection.
                m_sender = std::make_unique<SendWorker>(m_descriptor, [this] {
                    QMetaObject::invokeMethod(this, &TcpConnection::onSenderProgress, Qt::QueuedConnection);
                });
            }
            m_sender->push(m_firstSent == 0 ? std::move(front.bytes) : SharedBytes::slice(front.bytes, m_firstSent, left));
            m_outgoing.pop_front();
            m_firstSent = 0;
            continue;
        }
        const ssize_t sent = ::send(m_descriptor, front.bytes.constData() + m_firstSent, size_t(left),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (wouldBlock(errno))
                return;
            noteEnd(causeOf(errno), errno);
            // Reported from the event loop, not inside the handler that is sending.
            QMetaObject::invokeMethod(this, &TcpConnection::finish, Qt::QueuedConnection);
            return;
        }
        m_firstSent += sent;
        m_queued -= sent;
        if (m_firstSent < front.bytes.size())
            return;
        m_outgoing.pop_front();
        m_firstSent = 0;
    }
}

void TcpConnection::onSenderProgress()
{
    if (!m_sender || m_descriptor == -1)
        return;
    const SendWorker::Progress progress = m_sender->takeProgress();
    m_queued -= progress.sent;
    if (progress.failure) {
        noteEnd(causeOf(*progress.failure), *progress.failure);
        finish();
        return;
    }
    if (progress.sent > 0) {
        QPointer<TcpConnection> self(this);
        emit bytesWritten(m_queued);
        if (!self || m_descriptor == -1)
            return;
    }
    // Whatever waited for the sending thread to finish: more to send, a FIN, a close.
    onWritable();
}

void TcpConnection::onWritable()
{
    if (m_descriptor == -1)
        return;
    const qint64 before = m_queued;
    sendQueued();
    if (m_queued != before) {
        QPointer<TcpConnection> self(this);
        emit bytesWritten(m_queued);
        if (!self || m_descriptor == -1)
            return;
    }
    if (allSent() && m_shutWhenSent && !m_shutDone && !m_closeWhenSent) {
        ::shutdown(m_descriptor, SHUT_WR);
        m_shutDone = true;
    }
    if (allSent() && m_closeWhenSent && !m_draining) {
        if (m_peerHasClosed) {
            noteEnd(End::PeerClosed);
            finish();
            return;
        }
        ::shutdown(m_descriptor, SHUT_WR);
        m_draining = true;
    }
    updateNotifiers();
}

void TcpConnection::onReadable()
{
    if (m_descriptor == -1)
        return;
    // Bytes that still arrive while draining are read and thrown away: closing with unread bytes
    // can make the system send a reset, which may cost the peer data it has not read yet.
    if (m_draining) {
        char scratch[16 * 1024];
        const ssize_t got = ::recv(m_descriptor, scratch, sizeof scratch, 0);
        if (got == 0)
            noteEnd(End::PeerClosed);
        else if (got < 0 && !wouldBlock(errno))
            noteEnd(causeOf(errno), errno);
        if (got == 0 || (got < 0 && !wouldBlock(errno)))
            finish();
        return;
    }
    receive();
}

void TcpConnection::receive()
{
    const qint64 room = m_readLimit - m_available;
    if (room <= 0) {
        updateNotifiers();
        return;
    }
    if (m_lastReadShort && m_buffers) {
        receiveShort(room);
        return;
    }
    int waiting = 0;
    if (::ioctl(m_descriptor, FIONREAD, &waiting) != 0)
        waiting = 0;
    const qint64 wanted = std::min<qint64>(room, std::max(waiting, 1));
    if (m_readOnThread && m_buffers && !m_layer && !m_draining && wanted > kSmallRead
        && wanted >= m_buffers->bufferSize() / 2) {
        // A large read: from now on the receiving thread reads, and this one takes its chunks.
        m_receiver = std::make_unique<ReceiveWorker>(m_descriptor, m_buffers, m_readLimit, m_available, [this] {
            QMetaObject::invokeMethod(this, &TcpConnection::onReceived, Qt::QueuedConnection);
        });
        updateNotifiers();
        return;
    }
    QByteArray buffer;
    const bool prepared = m_buffers && wanted > kShortRead;
    if (prepared && !m_arena)
        m_arena = std::make_unique<ReceiveArena>(*m_buffers);
    if (!prepared)
        buffer = QByteArray(std::max<qint64>(wanted, 1), Qt::Uninitialized);
    char *into = prepared ? m_arena->room(wanted) : buffer.data();
    const qint64 capacity = std::min<qint64>(prepared ? m_arena->capacity() : buffer.size(), room);
    const qint64 got = readInto(into, capacity);
    if (got == 0)
        return;
    if (prepared) {
        buffer = m_arena->take(got);
    } else if (got < buffer.size()) {
        buffer.truncate(got);
        buffer.squeeze();
    }
    m_lastReadShort = got <= kShortRead;
    takeReceived(std::move(buffer));
}

void TcpConnection::receiveShort(qint64 room)
{
    // As large as a prepared buffer, so that a message that fits one comes as one chunk
    // whichever way it was read.
    char *scratch = m_buffers->scratch();
    const qint64 capacity = std::min<qint64>(room, m_buffers->bufferSize());
    const qint64 got = readInto(scratch, capacity);
    if (got == 0)
        return;
    // A full scratch buffer means more may wait: the next read asks, and may go to a buffer of
    // its own or to the receiving thread.
    m_lastReadShort = got <= kShortRead;
    takeReceived(QByteArray(scratch, got));
}

qint64 TcpConnection::readInto(char *into, qint64 capacity)
{
    const ssize_t got = ::recv(m_descriptor, into, size_t(capacity), 0);
    if (got > 0)
        return got;
    if (got == 0) {
        peerFinishedSending();
    } else if (!wouldBlock(errno)) {
        noteEnd(causeOf(errno), errno);
        finish();
    }
    return 0;
}

void TcpConnection::takeReceived(QByteArray bytes)
{
    if (m_layer) {
        applyLayerStep(m_layer->fromPeer(bytes), true);
        return;
    }
    m_available += bytes.size();
    m_incoming.push_back(std::move(bytes));
    updateNotifiers();
    m_awakeAfterRead.poke();
    emit readyRead();
}

void TcpConnection::onReceived()
{
    // While reading is paused, what the receiving thread read stays with it, as bytes in the
    // system would: taking it now would hand on more than a pause allows.
    if (!m_receiver || m_descriptor == -1 || m_readingPaused)
        return;
    ReceiveWorker::Taken taken = m_receiver->take();
    if (!taken.chunks.empty()) {
        qint64 bytes = 0;
        for (QByteArray &chunk : taken.chunks) {
            bytes += chunk.size();
            m_incoming.push_back(std::move(chunk));
        }
        m_available += bytes;
        updateNotifiers();
        // Only for a message: while a transfer streams, the receiving thread's next chunks
        // wake the loop anyway, and a loop that polls without end between them slowed the
        // transfer itself.
        if (bytes <= kShortRead)
            m_awakeAfterRead.poke();
        QPointer<TcpConnection> self(this);
        emit readyRead();
        if (!self || m_descriptor == -1 || !m_receiver)
            return;
    }
    if (taken.failure) {
        noteEnd(causeOf(*taken.failure), *taken.failure);
        finish();
        return;
    }
    if (taken.peerFinished && !m_peerHasClosed)
        peerFinishedSending();
}

void TcpConnection::peerFinishedSending()
{
    if (m_layer && !m_layer->ready() && !m_peerHasClosed) {
        m_peerHasClosed = true;
        QPointer<TcpConnection> self(this);
        emit layerFailed(QStringLiteral("the peer closed the connection during the TLS handshake"));
        if (self) {
            noteEnd(End::PeerClosed);
            finish();
        }
        return;
    }
    m_peerHasClosed = true;
    updateNotifiers();
    m_resetCheck.start();
    emit readFinished();
}

void TcpConnection::checkForReset()
{
    if (m_descriptor == -1)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so the value has to be kept from this one call.
    if (::getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0)
        return;
    noteEnd(causeOf(error), error);
    finish();
}

void TcpConnection::resetAndFinish()
{
    if (m_descriptor == -1)
        return;
    // A zero linger time makes the close a reset that drops what the system still holds.
    const linger hard{1, 0};
    ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    noteEnd(End::GaveUp);
    finish();
}

void TcpConnection::resetNow()
{
    if (m_descriptor == -1)
        return;
    const linger hard{1, 0};
    ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    abort();
}

void TcpConnection::shutdownSending()
{
    if (m_descriptor == -1 || m_shutWhenSent || m_closeWhenSent)
        return;
    endLayerSending();
    m_shutWhenSent = true;
    onWritable();
}

void TcpConnection::setReadingPaused(bool paused)
{
    const bool resumed = m_readingPaused && !paused;
    m_readingPaused = paused;
    updateNotifiers();
    if (resumed && m_receiver)
        QMetaObject::invokeMethod(this, &TcpConnection::onReceived, Qt::QueuedConnection);
}

void TcpConnection::closeWhenSent()
{
    if (m_descriptor == -1)
        return;
    if (!m_shutWhenSent)
        endLayerSending();
    if (allSent()) {
        noteEnd(End::PeerClosed);
        finish();
        return;
    }
    // What was queued still goes out before the connection closes.
    m_closeWhenSent = true;
    updateNotifiers();
}

// The first cause wins, so a reset noted by a failed send is not replaced by what the later
// closing steps find.
void TcpConnection::noteEnd(End cause, int error)
{
    if (m_end != End::None)
        return;
    m_end = cause;
    m_endError = error;
}

void TcpConnection::disconnectFromHost()
{
    if (m_descriptor == -1)
        return;
    // What the peer still sends is read here and dropped.
    m_receiver.reset();
    m_incoming.clear();
    m_available = 0;
    if (!m_shutWhenSent)
        endLayerSending();
    m_closeWhenSent = true;
    m_readingPaused = false;
    m_closeBound.start(kCloseBoundMs);
    onWritable();
}

void TcpConnection::abort()
{
    // A notifier may be the one whose signal is being delivered now, so it is not deleted
    // here: disabled and cut off, it goes with this connection, without the event that a
    // deleteLater() would post (and the wakeup of the loop) twice per connection.
    for (QSocketNotifier *notifier : {std::exchange(m_readable, nullptr), std::exchange(m_writable, nullptr)}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->disconnect(this);
        }
    }
    m_closeBound.stop();
    m_resetCheck.stop();
    // Before the descriptor they use is closed.
    m_receiver.reset();
    m_sender.reset();
    if (m_descriptor != -1)
        ::close(std::exchange(m_descriptor, -1));
    m_outgoing.clear();
    m_queued = 0;
    m_firstSent = 0;
}

// A second call finds the descriptor gone and does nothing, so a finish() queued by a failed send
// is harmless after another end.
void TcpConnection::finish()
{
    if (m_descriptor == -1)
        return;
    // What arrived before the end stays readable.
    abort();
    emit disconnected();
}

void TcpConnection::updateNotifiers()
{
    if (m_receiver) {
        m_receiver->setOwnerHolds(m_available);
        m_receiver->setPaused(m_readingPaused || m_peerHasClosed);
    }
    if (m_readable)
        m_readable->setEnabled(m_draining
                               || (!m_receiver && !m_peerHasClosed && !m_readingPaused && m_available < m_readLimit));
    if (m_writable)
        m_writable->setEnabled(frontMayGo()
                               || (allSent() && ((m_closeWhenSent && !m_draining) || (m_shutWhenSent && !m_shutDone))));
}

qint64 TcpConnection::systemUnacknowledged() const
{
    int unacknowledged = 0;
    if (m_descriptor == -1 || ::ioctl(m_descriptor, SIOCOUTQ, &unacknowledged) != 0)
        return 0;
    return unacknowledged;
}
