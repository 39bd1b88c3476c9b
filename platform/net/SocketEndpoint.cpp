#include "net/SocketEndpoint.h"

#include "runtime/Conversions.h"
#include "net/PrefaultedBuffers.h"
#include "runtime/RuntimeError.h"
#include "net/Dialer.h"
#include "net/TcpConnection.h"

#include <QHostAddress>
#include <QTcpServer>

#include <deque>

#include <cmath>
#include <limits>
#include <utility>

#include <unistd.h>

namespace {

// The most that one DataArrival hands over.
constexpr qint64 kReadChunkBytes = 256 * 1024;
// Prepared receive buffers per endpoint: enough to keep ahead of a flood for a few reads.
constexpr int kPreparedBuffers = 8;

QString plainReason(QAbstractSocket::SocketError error, const QString &qtText)
{
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("the port is already in use");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("permission denied (ports below 1024 need administrator rights)");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("the address is not available on this machine");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return QStringLiteral("the operation is not supported here");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("the system is out of sockets");
    default:
        return qtText;
    }
}

} // namespace

QString socketStateName(int state)
{
    switch (state) {
    case sckClosed: return QStringLiteral("sckClosed");
    case sckOpen: return QStringLiteral("sckOpen");
    case sckListening: return QStringLiteral("sckListening");
    case sckConnectionPending: return QStringLiteral("sckConnectionPending");
    case sckResolvingHost: return QStringLiteral("sckResolvingHost");
    case sckHostResolved: return QStringLiteral("sckHostResolved");
    case sckConnecting: return QStringLiteral("sckConnecting");
    case sckConnected: return QStringLiteral("sckConnected");
    case sckClosing: return QStringLiteral("sckClosing");
    case sckError: return QStringLiteral("sckError");
    default: return QStringLiteral("state %1").arg(state);
    }
}

// Hands out the descriptors of accepted connections, for TcpConnection to own.
class SocketEndpoint::Listener final : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;
    ~Listener() override
    {
        for (const int descriptor : m_accepted)
            ::close(descriptor);
    }
    std::deque<int> takeAccepted() { return std::exchange(m_accepted, {}); }

protected:
    // QTcpServer emits newConnection() after each of these.
    void incomingConnection(qintptr descriptor) override { m_accepted.push_back(int(descriptor)); }

private:
    std::deque<int> m_accepted;
};

SocketEndpoint::SocketEndpoint(const QString &name, QObject *parent)
    : QObject(parent)
{
    setObjectName(name);
}

SocketEndpoint::~SocketEndpoint() = default;

void SocketEndpoint::requireState(int expected, const char *operation) const
{
    if (m_state != expected)
        throw SocketError(QStringLiteral("%1: %2 needs the socket to be %3, but it is %4")
                              .arg(objectName(), QLatin1String(operation), socketStateName(expected),
                                   socketStateName(m_state)));
}

qint32 SocketEndpoint::LocalPort() const
{
    if (m_server && m_server->isListening())
        return m_server->serverPort();
    if (m_socket && m_state == sckConnected)
        return m_socket->localPort();
    return m_localPort;
}

void SocketEndpoint::setLocalPort(qint32 port)
{
    requireState(sckClosed, "setting the local port");
    if (port < 0 || port > 65535)
        throw SocketError(QStringLiteral("Port %1 is outside the range 0 to 65535").arg(port));
    m_localPort = port;
}

void SocketEndpoint::Listen()
{
    requireState(sckClosed, "Listen");
    auto *server = new Listener(this);
    if (!server->listen(QHostAddress::Any, quint16(m_localPort))) {
        const QString reason = plainReason(server->serverError(), server->errorString());
        delete server;
        throw SocketError(QStringLiteral("Could not listen on port %1: %2").arg(m_localPort).arg(reason));
    }
    connect(server, &QTcpServer::newConnection, this, &SocketEndpoint::onNewConnection);
    m_server = server;
    m_state = sckListening;
}

void SocketEndpoint::onNewConnection()
{
    Listener *server = m_server;
    if (!server)
        return;
    std::vector<TcpConnection *> arrived;
    for (const int descriptor : server->takeAccepted())
        arrived.push_back(connectionOver(descriptor)); // the request outlives the listener
    QPointer<SocketEndpoint> self(this);
    for (TcpConnection *socket : arrived) {
        // A connection that the system queued while a handler closed the listener was never
        // offered to anyone: it is refused, as if it had come after the close.
        if (!self || m_state != sckListening || m_server != server) {
            drop(socket);
            continue;
        }
        const qint32 id = ++m_nextRequestId;
        m_pendingRequests[id] = socket;
        emit ConnectionRequest(id);
        if (!self)
            return;
        // A request that its handler did not accept is refused when the handler ends.
        auto it = m_pendingRequests.find(id);
        if (it != m_pendingRequests.end()) {
            drop(it->second);
            m_pendingRequests.erase(it);
        }
    }
}

void SocketEndpoint::Accept(qint32 requestId)
{
    requireState(sckClosed, "Accept");
    auto it = m_pendingRequests.find(requestId);
    if (it == m_pendingRequests.end() || !it->second)
        throw SocketError(QStringLiteral("%1: connection request %2 is no longer available")
                              .arg(objectName()).arg(requestId));
    TcpConnection *socket = it->second;
    m_pendingRequests.erase(it);
    adoptSocket(socket);
    m_state = sckConnected;

    // What the client sent, or its close, while the request waited is delivered now, in order.
    QPointer<TcpConnection> adopted(socket);
    if (socket->bytesAvailable() > 0 || socket->state() != TcpConnection::State::Connected) {
        QMetaObject::invokeMethod(this, [this, adopted] {
            if (!adopted || adopted != m_socket)
                return;
            if (adopted->bytesAvailable() > 0)
                onReadyRead();
            if (adopted && adopted == m_socket && adopted->state() != TcpConnection::State::Connected)
                onDisconnected();
        }, Qt::QueuedConnection);
    }
}

void SocketEndpoint::Connect(const QString &host, const QString &port)
{
    requireState(sckClosed, "Connect");
    QString remoteHost = host.trimmed();
    if (remoteHost.startsWith(u'[') && remoteHost.endsWith(u']'))
        remoteHost = remoteHost.mid(1, remoteHost.size() - 2);
    if (remoteHost.isEmpty())
        throw SocketError(QStringLiteral("No server address given: type a host name or an address"));
    qint32 portNumber = -1;
    try {
        const double number = Conversions::strictNumber(port);
        // Rounding would make "80.5" port 80; a port is a whole number.
        if (number == std::trunc(number))
            portNumber = Conversions::toInt32(number);
    } catch (const ConversionError &) {
    }
    if (portNumber < 1 || portNumber > 65535)
        throw SocketError(QStringLiteral("Invalid server port \"%1\": give a number from 1 to 65535").arg(port));

    m_state = sckResolvingHost;
    auto *dialer = new Dialer(remoteHost, quint16(portNumber), this);
    m_dialer = dialer;
    connect(dialer, &Dialer::attempting, this, [this] { m_state = sckConnecting; });
    connect(dialer, &Dialer::finished, this, &SocketEndpoint::onDialFinished);
    dialer->start();
}

void SocketEndpoint::onDialFinished(const DialResult &result)
{
    // The dialer is inside its own signal: it goes once this returns.
    m_dialer->deleteLater();
    m_dialer = nullptr;
    if (result.outcome != DialResult::Outcome::Connected) {
        // The endpoint stays in error until it is closed.
        m_state = sckError;
        return;
    }
    adoptSocket(connectionOver(result.descriptor));
    m_state = sckConnected;
    emit ConnectEvent();
}

void SocketEndpoint::dropDialer()
{
    if (Dialer *dialer = m_dialer) {
        m_dialer = nullptr;
        dialer->disconnect(this);
        dialer->cancel();
        dialer->deleteLater();
    }
}

TcpConnection *SocketEndpoint::connectionOver(int descriptor)
{
    if (!m_buffers)
        m_buffers = std::make_shared<PrefaultedBuffers>(kReadChunkBytes, kPreparedBuffers);
    // One DataArrival hands at most kReadChunkBytes, so that a burst is relayed in steps and
    // the event loop runs between them instead of once per several megabytes.
    return new TcpConnection(descriptor, m_buffers, kReadChunkBytes, this);
}

void SocketEndpoint::adoptSocket(TcpConnection *socket)
{
    m_socket = socket;
    m_peerCloseDelivered = false;
    connect(socket, &TcpConnection::readyRead, this, &SocketEndpoint::onReadyRead);
    // A reset ends in disconnected() as well: as far as the relay is concerned, it is the
    // peer closing.
    connect(socket, &TcpConnection::disconnected, this, &SocketEndpoint::onDisconnected);
}

void SocketEndpoint::onReadyRead()
{
    if (!m_socket || m_state != sckConnected)
        return;
    const qint64 waiting = m_socket->bytesAvailable();
    if (waiting <= 0)
        return;
    emit DataArrival(qint32(std::min<qint64>(waiting, std::numeric_limits<qint32>::max())));
}

void SocketEndpoint::onDisconnected()
{
    if (!m_socket || m_state != sckConnected || m_peerCloseDelivered)
        return;
    QPointer<TcpConnection> socket(m_socket);
    // Everything that came before the peer's close is delivered before the Close event.
    while (socket && socket == m_socket && m_state == sckConnected && socket->bytesAvailable() > 0) {
        const qint64 before = socket->bytesAvailable();
        onReadyRead();
        if (socket && socket->bytesAvailable() >= before)
            break; // the handler took nothing; do not loop forever
    }
    if (!socket || socket != m_socket || m_state != sckConnected)
        return;
    m_peerCloseDelivered = true;
    m_state = sckClosing;
    emit CloseEvent();
}

void SocketEndpoint::SendData(const QByteArray &data)
{
    requireState(sckConnected, "SendData");
    if (!m_socket->write(data))
        throw SocketError(QStringLiteral("%1: sending failed: the connection is closed").arg(objectName()));
}

QByteArray SocketEndpoint::GetData(qint32 maxLength)
{
    if (!m_socket || (m_state != sckConnected && m_state != sckClosing))
        throw SocketError(QStringLiteral("%1: GetData needs a connection, but the socket is %2")
                              .arg(objectName(), socketStateName(m_state)));
    return m_socket->read(std::max<qint32>(maxLength, 0));
}

void SocketEndpoint::Close()
{
    dropDialer();
    if (m_server) {
        // Close may be called from inside the listener's own signal: delete it later.
        m_server->close();
        m_server->disconnect(this);
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (TcpConnection *socket = m_socket) {
        m_socket = nullptr;
        socket->disconnect(this);
        if (m_state == sckConnected || m_state == sckClosing)
            lingerAndRelease(socket);
        else
            drop(socket);
    }
    m_state = sckClosed;
}

void SocketEndpoint::lingerAndRelease(TcpConnection *socket)
{
    // Gone already: the peer closed, or a send failed.
    if (socket->state() == TcpConnection::State::Closed) {
        socket->deleteLater();
        return;
    }
    // The endpoint is free at once; the old connection sends what is queued and then goes.
    connect(socket, &TcpConnection::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

void SocketEndpoint::drop(TcpConnection *socket)
{
    if (!socket)
        return;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

QString SocketEndpoint::RemoteHostIP() const
{
    if (!m_socket)
        return QString();
    QHostAddress address = m_socket->peerAddress();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    return address.toString();
}

qint32 SocketEndpoint::RemotePort() const
{
    return m_socket ? qint32(m_socket->peerPort()) : 0;
}

qint64 SocketEndpoint::bytesToWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}
