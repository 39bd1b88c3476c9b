#pragma once

// Real peers on loopback for the window's tests: a server that records what it gets, a
// client, and a server that never completes a connection.
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A server on 127.0.0.1 that keeps every connection it accepts and what arrived on it.
class PeerServer final : public QObject
{
public:
    PeerServer()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connections.push_back(socket);
                received.emplace_back();
                const size_t index = received.size() - 1;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, index] {
                    received[index] += socket->readAll();
                });
                if (onAccept)
                    onAccept(socket);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QString portText() const { return QString::number(port()); }
    QTcpSocket *last() const { return connections.empty() ? nullptr : connections.back(); }
    bool lastIsOpen() const { return last() && last()->state() == QAbstractSocket::ConnectedState; }

    std::vector<QTcpSocket *> connections;
    std::vector<QByteArray> received;
    std::function<void(QTcpSocket *)> onAccept;

private:
    QTcpServer m_server;
};

// A client that keeps what it receives.
class PeerClient final : public QObject
{
public:
    PeerClient()
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] { received += socket.readAll(); });
    }
    void connectTo(quint16 port, const QHostAddress &address = QHostAddress::LocalHost)
    {
        socket.connectToHost(address, port);
    }
    bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray received;
};

// A port whose accept queue is full: a connect to it stays under way (the system drops the
// handshake) until the attempt is abandoned.
class StalledServer final
{
public:
    StalledServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 0) != 0)
            qFatal("cannot make a stalled server");
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Fill the queue; these never get accepted.
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            m_fillers.push_back(filler);
        }
    }
    ~StalledServer()
    {
        for (int filler : m_fillers)
            ::close(filler);
        ::close(m_fd);
    }
    StalledServer(const StalledServer &) = delete;
    StalledServer &operator=(const StalledServer &) = delete;
    quint16 port() const { return m_port; }
    QString portText() const { return QString::number(m_port); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::vector<int> m_fillers;
};

// A port that the code under test must be told before it listens on it (a command line, a
// port typed into the window, a port given as text). Listening on port 0 leaves no race, so
// everything that need not know the port first does that instead. This port comes from below
// the system's range of automatic ports, so that neither a listener on port 0 nor an outgoing
// connection's own port can take it, and it is held bound (without listening and without address
// reuse, so that nobody can bind or listen on it) until release(), which comes just before the
// code under test listens. An even port can be asked for, so that a half that rounds to even can
// name it from both sides.
class ReservedPort final
{
public:
    explicit ReservedPort(bool even = false)
    {
        int automaticFrom = 32768;
        QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
        if (range.open(QIODevice::ReadOnly))
            automaticFrom = range.readAll().simplified().split(' ').value(0).toInt();
        const int from = 10000;
        for (int tries = 0; automaticFrom > from + 1000 && tries < 200; ++tries) {
            quint16 candidate = quint16(from + int(QRandomGenerator::global()->bounded(automaticFrom - from)));
            if (even)
                candidate &= ~1;
            if (hold(candidate)) {
                m_port = candidate;
                return;
            }
        }
        qFatal("ReservedPort: no port below %d could be held", automaticFrom);
    }
    ~ReservedPort() { release(); }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    quint16 port() const { return m_port; }
    QString text() const { return QString::number(m_port); }
    // Lets the port go, for the code under test to listen on at once.
    quint16 release()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        return m_port;
    }

private:
    bool hold(quint16 candidate)
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const int dualStack = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(candidate);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        m_fd = fd;
        return true;
    }

    int m_fd = -1;
    quint16 m_port = 0;
};

// Reserves a port, lets it go and calls listen(port) at once; if something took the port in
// that moment (listen returned false), once more on another. The port listened on, or 0.
inline quint16 listenOnReservedPort(const std::function<bool(quint16)> &listen, bool even = false)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        ReservedPort reserved(even);
        const quint16 port = reserved.release();
        if (listen(port))
            return port;
    }
    return 0;
}

// A port that refuses every connection for as long as this object lives. A port that was
// merely free a moment ago can be taken by any other test running at the same time; this
// one stays bound (without listening, and without address reuse, so that nobody else can
// bind or listen on it), on IPv4 and IPv6 alike.
class RefusingPort final
{
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            qFatal("RefusingPort: no socket");
        const int dualStack = 0;
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            qFatal("RefusingPort: could not bind a port");
        m_port = ntohs(address.sin6_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    quint16 port() const { return m_port; }
    QString text() const { return QString::number(m_port); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
