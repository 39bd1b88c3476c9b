/*
 * Runs one TCP endpoint over Qt sockets as a state machine: m_state decides which calls are legal,
 * and socket signals move it on. A listener announces each arrival under a number that Accept
 * takes, while Connect dials out; both hand their socket to adoptSocket. Incoming bytes are only
 * announced by DataArrival, and the handler fetches them with GetData. Handlers may close or
 * delete the endpoint while an event is being emitted, so pointers and state are checked again
 * afterwards. Close brings the endpoint back to sckClosed, ready for reuse.
 */
#include "SocketEndpoint.h"

#include "Conversions.h"
#include "RuntimeError.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <limits>

namespace {

// Gives the listed errors a wording of their own; any other error keeps Qt's text.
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

SocketEndpoint::SocketEndpoint(const QString &name, QObject *parent)
    : QObject(parent)
    , m_name(name)
{
}

SocketEndpoint::~SocketEndpoint() = default;

// Callers run this before they change anything, so a refused call leaves the endpoint as it was.
void SocketEndpoint::requireState(int expected, const char *operation) const
{
    if (m_state != expected)
        throw SocketError(QStringLiteral("%1: %2 needs the socket to be %3, but it is %4")
                              .arg(m_name, QLatin1String(operation), socketStateName(expected),
                                   socketStateName(m_state)));
}

// Asks the live object first: with a configured port of 0 the system picks one, and only the
// listening server or the connected socket knows which.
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
    // The range keeps the quint16 cast in Listen lossless: 65536 would become 0 there, which means
    // any free port.
    if (port < 0 || port > 65535)
        throw SocketError(QStringLiteral("Port %1 is outside the range 0 to 65535").arg(port));
    m_localPort = port;
}

void SocketEndpoint::Listen()
{
    requireState(sckClosed, "Listen");
    // Held in a local until listening succeeds, so a failure leaves m_server and m_state untouched
    // and Listen can be tried again.
    auto *server = new QTcpServer(this);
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
    QTcpServer *server = m_server;
    if (!server)
        return;
    // All waiting connections are taken off the server before anything is emitted, because a
    // handler may close it. With three waiting and a handler that closes the listener and accepts
    // the first, the other two are dropped.
    std::vector<QTcpSocket *> arrived;
    while (server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        socket->setParent(this); // the request outlives the listener
        arrived.push_back(socket);
    }
    QPointer<SocketEndpoint> self(this);
    for (QTcpSocket *socket : arrived) {
        // A connection that the system queued while a handler closed the listener was never
        // offered to anyone: it is refused, as if it had come after the close.
        if (!self || m_state != sckListening || m_server != server) {
            drop(socket);
            continue;
        }
        const qint32 id = ++m_nextRequestId;
        m_pendingRequests[id] = socket;
        emit ConnectionRequest(id);
        // The handler may have deleted this endpoint; the remaining sockets are its children and
        // went with it.
        if (!self)
            return;
        // A request that its handler did not accept is refused when the handler ends.
        auto it = m_pendingRequests.find(id);
        // Accept removes the entry it takes, so one still found here was not accepted.
        if (it != m_pendingRequests.end()) {
            drop(it->second);
            m_pendingRequests.erase(it);
        }
    }
}

// Takes a request announced by this endpoint, while its ConnectionRequest handler is still
// running. The state must be sckClosed, so the handler calls Close first; Close leaves
// m_pendingRequests alone, and the request survives it.
void SocketEndpoint::Accept(qint32 requestId)
{
    requireState(sckClosed, "Accept");
    auto it = m_pendingRequests.find(requestId);
    if (it == m_pendingRequests.end() || !it->second)
        throw SocketError(QStringLiteral("%1: connection request %2 is no longer available")
                              .arg(m_name).arg(requestId));
    QTcpSocket *socket = it->second;
    m_pendingRequests.erase(it);
    adoptSocket(socket);
    m_state = sckConnected;

    // What the client sent, or its close, while the request waited is delivered now, in order.
    QPointer<QTcpSocket> adopted(socket);
    // The socket's signals were not connected to this endpoint while it waited, so they may have
    // passed unheard. The queued call lets Accept return before any event comes from here.
    if (socket->bytesAvailable() > 0 || socket->state() != QAbstractSocket::ConnectedState) {
        QMetaObject::invokeMethod(this, [this, adopted] {
            // The endpoint may have been closed or given another socket since the call was queued.
            if (!adopted || adopted != m_socket)
                return;
            if (adopted->bytesAvailable() > 0)
                onReadyRead();
            if (adopted && adopted == m_socket && adopted->state() != QAbstractSocket::ConnectedState)
                onDisconnected();
        }, Qt::QueuedConnection);
    }
}

// Host and port are checked before a socket exists, so bad input throws with the endpoint still
// closed. Later failures show as sckError instead.
void SocketEndpoint::Connect(const QString &host, const QString &port)
{
    requireState(sckClosed, "Connect");
    QString remoteHost = host.trimmed();
    // An IPv6 address may come in brackets: "[::1]" has 5 characters, and the middle 3 give "::1".
    if (remoteHost.startsWith(u'[') && remoteHost.endsWith(u']'))
        remoteHost = remoteHost.mid(1, remoteHost.size() - 2);
    if (remoteHost.isEmpty())
        throw SocketError(QStringLiteral("No server address given: type a host name or an address"));
    qint32 portNumber = 0;
    try {
        portNumber = Conversions::toInt32(Conversions::strictNumber(port));
    } catch (const ConversionError &) {
        // Lies outside the valid range, so text that is no number ends in the same message as
        // 70000.
        portNumber = -1;
    }
    if (portNumber < 1 || portNumber > 65535)
        throw SocketError(QStringLiteral("Invalid server port \"%1\": give a number from 1 to 65535").arg(port));

    auto *socket = new QTcpSocket(this);
    adoptSocket(socket);
    // Set before connectToHost, because onSocketStateChanged ignores the socket's changes unless a
    // connect is already under way.
    m_state = sckResolvingHost;
    socket->connectToHost(remoteHost, quint16(portNumber));
    onSocketStateChanged();
}

// Shared by Accept and Connect. The close flag is reset so that a reused endpoint can report the
// close of its new connection too.
void SocketEndpoint::adoptSocket(QTcpSocket *socket)
{
    socket->setParent(this);
    m_socket = socket;
    m_peerCloseDelivered = false;
    connect(socket, &QIODevice::readyRead, this, &SocketEndpoint::onReadyRead);
    connect(socket, &QAbstractSocket::connected, this, &SocketEndpoint::onConnected);
    connect(socket, &QAbstractSocket::disconnected, this, &SocketEndpoint::onDisconnected);
    connect(socket, &QAbstractSocket::stateChanged, this, &SocketEndpoint::onSocketStateChanged);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SocketEndpoint::onSocketError);
}

// Only follows the phases of a connect. The connected state is left to onConnected, which sets it
// together with emitting ConnectEvent.
void SocketEndpoint::onSocketStateChanged()
{
    if (!m_socket || (m_state != sckResolvingHost && m_state != sckHostResolved && m_state != sckConnecting))
        return;
    switch (m_socket->state()) {
    case QAbstractSocket::HostLookupState: m_state = sckResolvingHost; break;
    case QAbstractSocket::ConnectingState: m_state = sckConnecting; break;
    default: break;
    }
}

void SocketEndpoint::onConnected()
{
    if (sender() != m_socket)
        return;
    // Set before the event, so that its handler can already call SendData.
    m_state = sckConnected;
    emit ConnectEvent();
}

void SocketEndpoint::onSocketError()
{
    if (sender() != m_socket)
        return;
    if (m_state == sckResolvingHost || m_state == sckHostResolved || m_state == sckConnecting) {
        // A refused or unresolvable connect: the endpoint stays in error until it is closed.
        m_state = sckError;
        // With sckError already set, the signals that abort raises find a state which the other
        // slots ignore.
        m_socket->abort();
    }
    // On an established connection the socket goes on to disconnected(), which is delivered
    // as the peer closing: a reset is a close as far as the relay is concerned.
}

// Announces bytes without taking them; what the handler leaves stays in the socket's buffer.
// Accept and onDisconnected also call it for bytes whose signal has passed.
void SocketEndpoint::onReadyRead()
{
    if (!m_socket || m_state != sckConnected)
        return;
    const qint64 waiting = m_socket->bytesAvailable();
    if (waiting <= 0)
        return;
    // Capped at 2147483647, since a larger count does not fit the signal's qint32.
    emit DataArrival(qint32(std::min<qint64>(waiting, std::numeric_limits<qint32>::max())));
}

void SocketEndpoint::onDisconnected()
{
    if (!m_socket || m_state != sckConnected || m_peerCloseDelivered)
        return;
    // The socket is a child of this endpoint and dies with it, so testing this pointer first keeps
    // m_socket from being read after a handler deleted the endpoint.
    QPointer<QTcpSocket> socket(m_socket);
    // Everything that came before the peer's close is delivered before the Close event.
    while (socket && socket == m_socket && m_state == sckConnected && socket->bytesAvailable() > 0) {
        // Progress shows as a shrinking buffer: with 10000 bytes and a handler that takes 4096 a
        // time, the rounds announce 10000, 5904 and 1808.
        const qint64 before = socket->bytesAvailable();
        onReadyRead();
        if (socket && socket->bytesAvailable() >= before)
            break; // the handler took nothing; do not loop forever
    }
    if (!socket || socket != m_socket || m_state != sckConnected)
        return;
    m_peerCloseDelivered = true;
    // In this state GetData still reads what is left, while SendData throws.
    m_state = sckClosing;
    emit CloseEvent();
}

void SocketEndpoint::SendData(const QByteArray &data)
{
    requireState(sckConnected, "SendData");
    if (data.isEmpty())
        return;
    // The socket buffers the data, so success means queued, not sent; bytesToWrite tells what
    // still waits.
    if (m_socket->write(data) != data.size())
        throw SocketError(QStringLiteral("%1: sending failed: %2").arg(m_name, m_socket->errorString()));
}

QByteArray SocketEndpoint::GetData(qint32 maxLength)
{
    if (!m_socket || (m_state != sckConnected && m_state != sckClosing))
        throw SocketError(QStringLiteral("%1: GetData needs a connection, but the socket is %2")
                              .arg(m_name, socketStateName(m_state)));
    // Returns fewer bytes when less is buffered; a negative length counts as 0 and gives an empty
    // array.
    return m_socket->read(std::max<qint32>(maxLength, 0));
}

void SocketEndpoint::Close()
{
    if (m_server) {
        // Close may be called from inside the listener's own signal: delete it later.
        m_server->close();
        m_server->disconnect(this);
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (QTcpSocket *socket = m_socket) {
        // Cleared first, so that a slot running during the release sees no current socket.
        m_socket = nullptr;
        socket->disconnect(this);
        // An established connection may still send its queue; an unfinished or failed one is
        // aborted.
        if (m_state == sckConnected || m_state == sckClosing)
            lingerAndRelease(socket);
        else
            drop(socket);
    }
    m_state = sckClosed;
}

void SocketEndpoint::lingerAndRelease(QTcpSocket *socket)
{
    // The endpoint is free at once; the old connection sends what is queued and then goes.
    // Whatever the peer still sends is read and dropped, so that closing with unread bytes
    // does not make the system reset the connection before our last bytes are read.
    connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    // Deletion hangs on the socket's own signals, as the endpoint no longer listens to it.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QAbstractSocket::errorOccurred, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->readAll();
    // A socket that is already unconnected will not emit disconnected, so it is deleted from here.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
    else
        socket->disconnectFromHost();
}

void SocketEndpoint::drop(QTcpSocket *socket)
{
    if (!socket)
        return;
    // Removes all receivers first, so that nobody hears the signals of abort.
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

// Counts the current connection only: after Close it is 0, even while the old socket still sends
// its queue.
qint64 SocketEndpoint::bytesToWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}
