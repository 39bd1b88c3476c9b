/*
 * Drives non-blocking TCP sockets from the Qt event loop through socket notifiers. A RawStream
 * owns one descriptor: incoming bytes are appended to a buffer and announced through callbacks,
 * while outgoing chunks wait in a queue that is sent at once as far as the system takes it and
 * resumed when the socket is writable again. A RawServer accepts connections as its notifier
 * fires, stores each as a RawStream and then hands it to a callback. Nothing arrives or is
 * accepted in the background, so the test has to run the event loop between its steps.
 */
#pragma once

// Loopback peers over plain descriptors, for what QTcpSocket cannot do: end only their
// sending (shutdown SHUT_WR) and go on reading, stop reading altogether, or reset.
#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// One end of a TCP connection: keeps what arrives (unless reading is paused), sends what it
// is given in order, and can half-close or reset.
class RawStream final : public QObject
{
public:
    // Takes ownership of the descriptor and makes it non-blocking, because the read loop runs
    // until recv reports EAGAIN and would otherwise hang there.
    explicit RawStream(int descriptor)
        : m_fd(descriptor)
    {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_readable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        m_writable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
        // A socket with free send space counts as writable, so this notifier would fire constantly
        // with nothing to send; sendSome() enables it only while a chunk is left over.
        m_writable->setEnabled(false);
        connect(m_readable.get(), &QSocketNotifier::activated, this, &RawStream::readSome);
        connect(m_writable.get(), &QSocketNotifier::activated, this, &RawStream::sendSome);
    }
    ~RawStream() override { closeNow(); }

    // Connects to 127.0.0.1:port; blocks until the handshake is done (loopback: at once).
    static std::unique_ptr<RawStream> connectTo(quint16 port, int receiveBuffer = 0)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, since the window scale is agreed in the handshake and follows from
        // the buffer size.
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<RawStream>(fd);
    }

    void write(const QByteArray &bytes)
    {
        m_outgoing.push_back(bytes);
        m_queued += bytes.size();
        sendSome();
    }
    // FIN once what is queued went out; reading goes on.
    void shutdownWrite()
    {
        // Only a request: sendSome() carries it out at once when the queue is empty, otherwise
        // after the last chunk has gone.
        m_shutWhenSent = true;
        sendSome();
    }
    // Ends the connection with a reset.
    void reset()
    {
        if (m_fd == -1)
            return;
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        closeNow();
    }
    void closeNow()
    {
        // The notifiers go before the descriptor, so that none watches a closed number that the
        // system may hand out again. A second call finds -1 and does nothing; onFinished is not
        // called.
        m_readable.reset();
        m_writable.reset();
        if (m_fd != -1)
            ::close(std::exchange(m_fd, -1));
    }
    void setReading(bool reading)
    {
        // Enabled before readSome(), which returns at once while the notifier is off. Bytes that
        // backed up during a pause are therefore read, and the callbacks run, inside this call.
        if (m_readable)
            m_readable->setEnabled(reading && !finished);
        if (reading)
            readSome();
    }

    // Bytes not yet taken by the system; 0 does not mean that the peer has received them.
    qint64 queued() const { return m_queued; }
    bool isOpen() const { return m_fd != -1; }
    int descriptor() const { return m_fd; }

    QByteArray received;
    // Also set when recv fails, for example after a reset; error then holds the errno.
    bool finished = false; // the peer's FIN arrived
    int error = 0;         // the errno that ended reading or sending
    std::function<void()> onFinished;
    std::function<void()> onReceived;

private:
    void readSome()
    {
        if (m_fd == -1 || finished || (m_readable && !m_readable->isEnabled()))
            return;
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                received.append(buffer, got);
                if (onReceived)
                    onReceived();
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (got < 0)
                error = errno;
            finished = true;
            // At end of stream the socket stays readable, so an enabled notifier would fire
            // without end.
            if (m_readable)
                m_readable->setEnabled(false);
            if (onFinished)
                onFinished();
            return;
        }
    }
    void sendSome()
    {
        while (m_fd != -1 && !m_outgoing.empty()) {
            QByteArray &front = m_outgoing.front();
            // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE
            // that would end the test process.
            const ssize_t sent = ::send(m_fd, front.constData() + m_first, size_t(front.size() - m_first), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    error = errno;
                    m_outgoing.clear();
                    m_queued = 0;
                }
                break;
            }
            // A send may take part of a chunk: of 100000 bytes it takes 65536, m_first becomes
            // 65536, m_queued falls to 34464, and the next pass sends from there.
            m_first += sent;
            m_queued -= sent;
            if (m_first == front.size()) {
                m_outgoing.pop_front();
                m_first = 0;
            }
        }
        // Waits for an empty queue because nothing can be sent after SHUT_WR; m_shut keeps it to
        // one call.
        if (m_fd != -1 && m_outgoing.empty() && m_shutWhenSent && !m_shut) {
            ::shutdown(m_fd, SHUT_WR);
            m_shut = true;
        }
        if (m_writable)
            m_writable->setEnabled(!m_outgoing.empty());
    }

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    std::deque<QByteArray> m_outgoing;
    qint64 m_first = 0;
    qint64 m_queued = 0;
    bool m_shutWhenSent = false;
    bool m_shut = false;
};

// A server on 127.0.0.1 that wraps each connection it accepts in a RawStream.
class RawServer final : public QObject
{
public:
    // receiveBuffer > 0: the accepted connections' receive buffer, set before the handshake.
    explicit RawServer(int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Accepted sockets inherit this from the listener; setting it after accept would be too
        // late for the handshake.
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("RawServer: cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
            for (;;) {
                const int accepted = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted == -1)
                    return;
                // Stored before the callback runs, so last() already gives this stream there. Its
                // bytes are read only when the event loop continues, which leaves onAccept time to
                // set the stream's own callbacks.
                connections.push_back(std::make_unique<RawStream>(accepted));
                if (onAccept)
                    onAccept(*connections.back());
            }
        });
    }
    ~RawServer() override
    {
        connections.clear();
        m_notifier.reset();
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    QString portText() const { return QString::number(m_port); }
    // Null until the event loop has accepted a connection, even if the client's connect has
    // already succeeded through the listen queue.
    RawStream *last() const { return connections.empty() ? nullptr : connections.back().get(); }

    // Held by pointer so that a RawStream keeps its address when the vector grows; the server
    // leaves closed streams in it until its own end.
    std::vector<std::unique_ptr<RawStream>> connections;
    std::function<void(RawStream &)> onAccept;

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
