/*
 * Runs one endpoint through the states in m_state. Connect() starts a dialer whose result becomes
 * m_socket or sckError, and an optional stream layer puts off sckConnected until its handshake is
 * done. Received bytes are announced by DataArrival and fetched with GetData(); SendData() queues
 * bytes on the connection. The peer's end goes through onReadFinished() and onDisconnected() to
 * CloseEvent, and closeAll() returns to sckClosed. Handlers of these signals may close the
 * endpoint, connect it anew or delete it, so code that goes on after an emit first checks its
 * pointers and the state again.
 */
#include "net/SocketEndpoint.h"

#include <QScopeGuard>

#include "net/EndpointTexts.h"
#include "runtime/Conversions.h"
#include "net/PrefaultedBuffers.h"
#include "runtime/RuntimeError.h"
#include "net/Dialer.h"
#include "net/Listener.h"
#include "net/SendGate.h"
#include "net/TcpConnection.h"

#include <QHostAddress>
#include <QTimer>

#include <deque>

#include <cmath>
#include <cerrno>
#include <limits>
#include <utility>

#include <unistd.h>

namespace {

// The most that one DataArrival hands over.
constexpr qint64 kReadChunkBytes = 256 * 1024;
// Prepared receive buffers per endpoint: enough to keep ahead of a flood for a few reads.
constexpr int kPreparedBuffers = 8;

} // namespace

using namespace EndpointTexts;

// The names appear in the errors of requireState() and GetData(); a number outside the list, say
// 42, gives "state 42" instead of failing.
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
{
    setObjectName(name);
    // Qt needs the type registered to carry an EndpointEvent through a queued connection.
    qRegisterMetaType<EndpointEvent>();
}

SocketEndpoint::~SocketEndpoint() = default;

void SocketEndpoint::report(EndpointEvent event)
{
    emit eventOccurred(event);
}

// Fills in both ends of the connection and the host; the caller adds the text. It reads the
// addresses from the socket, so it has to run before the socket is dropped.
EndpointEvent SocketEndpoint::connectionEvent(EndpointEvent::Kind kind, const TcpConnection &socket) const
{
    EndpointEvent event;
    event.kind = kind;
    event.localAddress = plainAddress(socket.localAddress());
    event.localPort = socket.localPort();
    event.peerAddress = plainAddress(socket.peerAddress());
    event.peerPort = socket.peerPort();
    event.host = m_host;
    return event;
}

QString SocketEndpoint::peerText(const TcpConnection &socket) const
{
    // An accepted peer is described as a client, a dialled one by its host and port.
    return m_accepted ? clientText(socket.peerAddress(), socket.peerPort())
                      : hostAndPort(socket.peerAddress(), socket.peerPort());
}

// Throws before the caller has changed anything, so a refused operation leaves the endpoint as it
// was.
void SocketEndpoint::requireState(int expected, const char *operation) const
{
    if (m_state != expected)
        throw SocketError(QStringLiteral("%1: %2 needs the socket to be %3, but it is %4")
                              .arg(objectName(), QLatin1String(operation), socketStateName(expected),
                                   socketStateName(m_state)));
}

// The port really in use goes before the configured one: first that of the active listener, which
// matters when port 0 asked for any free one, then that of the established connection.
qint32 SocketEndpoint::LocalPort() const
{
    if (m_server && m_server->isListening())
        return m_server->port();
    if (m_socket && m_state == sckConnected)
        return m_socket->localPort();
    return m_localPort;
}

void SocketEndpoint::setLocalPort(qint32 port)
{
    requireState(sckClosed, "setting the local port");
    // 0 is allowed here, unlike in Connect(), where the port names a server.
    if (port < 0 || port > 65535)
        throw SocketError(QStringLiteral("Port %1 is outside the range 0 to 65535").arg(port));
    m_localPort = port;
}

// Does nothing on a connection without a layer, so a caller need not check first.
void SocketEndpoint::reportLayerReady(const TcpConnection &socket)
{
    if (!socket.layer())
        return;
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::TlsEstablished, socket);
    // The host belongs to a connection this side dialled, so the event of an accepted client goes
    // without it.
    if (m_accepted)
        event.host.clear();
    event.text = QStringLiteral("TLS with %1: %2").arg(peerText(socket), socket.layer()->readyText());
    report(event);
}

QString SocketEndpoint::layerText() const
{
    return m_socket && m_socket->layer() ? m_socket->layer()->readyText() : QString();
}

// While a request is being offered, its connection counts as the newest. If that one has no layer
// the result is null, not the layer of m_socket; m_socket is asked when no offered connection is
// found.
const StreamLayer *SocketEndpoint::newestLayer() const
{
    if (m_offeringRequest) {
        const auto offered = m_pendingRequests.find(m_offeredRequestId);
        if (offered != m_pendingRequests.end() && offered->second)
            return offered->second->layer();
    }
    return m_socket ? m_socket->layer() : nullptr;
}

// Checks all of its input before it changes any state, so a bad host or port throws with the
// endpoint still closed and a held port still held.
void SocketEndpoint::Connect(const QString &host, const QString &port)
{
    requireState(sckClosed, "Connect");
    QString remoteHost = host.trimmed();
    // An IPv6 address may be typed in brackets: "[::1]" is dialled as "::1", while m_host keeps
    // the text as it was given.
    if (remoteHost.startsWith(u'[') && remoteHost.endsWith(u']'))
        remoteHost = remoteHost.mid(1, remoteHost.size() - 2);
    if (remoteHost.isEmpty())
        throw SocketError(QStringLiteral("No server address given: type a host name or an address"));
    // Stays -1 when the text is no number or has a fraction, so that both cases end in the same
    // range check and the same message.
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

    // An endpoint that dials out will not take the held port back, so the clients queued there are
    // let go now rather than at the time limit.
    m_handover.release();
    m_state = sckResolvingHost;
    m_host = host;
    m_accepted = false;
    auto *dialer = new Dialer(remoteHost, quint16(portNumber), m_connectTimeoutMs, this);
    m_dialer = dialer;
    // Connected before start(), so that an attempt or a result reported from inside it is not
    // missed.
    connect(dialer, &Dialer::attempting, this, &SocketEndpoint::onDialAttempt);
    connect(dialer, &Dialer::finished, this, &SocketEndpoint::onDialFinished);
    dialer->start();
}

void SocketEndpoint::onDialAttempt(const QHostAddress &address, quint16 port)
{
    m_state = sckConnecting;
    EndpointEvent event;
    event.kind = EndpointEvent::Kind::Connecting;
    event.host = m_host;
    event.peerAddress = plainAddress(address);
    event.peerPort = port;
    const QString target = hostAndPort(address, port);
    const QString typed = QStringLiteral("%1:%2").arg(m_dialer ? m_dialer->host() : m_host).arg(port);
    // For an address typed as such, one form is enough; for a name, the address it led to is added
    // in brackets.
    event.text = typed == target ? QStringLiteral("Connecting to %1").arg(target)
                                 : QStringLiteral("Connecting to %1 (%2)").arg(typed, target);
    report(event);
}

// Turns the dialer's result into an error state or into m_socket. On success Connected is reported
// first; ConnectEvent follows at once without a layer, or from onDialLayerReady() with one.
void SocketEndpoint::onDialFinished(const DialResult &result)
{
    // The dialer is inside its own signal: it goes once this returns.
    const QString typedHost = m_dialer->host();
    m_dialer->deleteLater();
    m_dialer = nullptr;
    if (result.outcome != DialResult::Outcome::Connected) {
        // The endpoint stays in error until it is closed.
        m_state = sckError;
        EndpointEvent event;
        event.kind = EndpointEvent::Kind::ConnectFailed;
        event.host = m_host;
        event.peerAddress = plainAddress(result.address);
        event.peerPort = result.port;
        event.reason = result.reason;
        event.systemError = result.error;
        // A name that did not resolve has no address, so the message falls back to what was typed.
        const QString target = result.address.isNull() ? QStringLiteral("%1:%2").arg(typedHost).arg(result.port)
                                                       : hostAndPort(result.address, result.port);
        switch (result.outcome) {
        case DialResult::Outcome::Refused:
            event.text = QStringLiteral("Connection to %1 refused").arg(target);
            break;
        case DialResult::Outcome::Unresolvable:
            event.text = QStringLiteral("Server name \"%1\" could not be resolved").arg(typedHost);
            break;
        case DialResult::Outcome::TimedOut:
            event.text = QStringLiteral("Connection to %1 timed out").arg(target);
            break;
        case DialResult::Outcome::Unreachable:
            event.text = QStringLiteral("%1 cannot be reached: no route to that network or host").arg(target);
            break;
        // Connected cannot come here, as the branch is for the other outcomes; it is listed to
        // keep the switch complete.
        case DialResult::Outcome::Connected:
        case DialResult::Outcome::Failed:
            event.text = QStringLiteral("Could not connect to %1: %2").arg(target, result.reason);
            break;
        }
        report(event);
        return;
    }
    TcpConnection *socket = connectionOver(result.descriptor);
    // Adopted while the state is not yet sckConnected: until then the socket's data and end
    // handlers return without doing anything.
    adoptSocket(socket);
    std::unique_ptr<StreamLayer> layer;
    // The factory may return null, which means a plain connection for this peer.
    if (m_layers) {
        StreamLayerRequest request;
        request.host = typedHost;
        request.localAddress = plainAddress(socket->localAddress());
        request.peerAddress = plainAddress(socket->peerAddress());
        request.peerPort = socket->peerPort();
        layer = m_layers(request);
    }
    // Set before the report, so that a handler of the Connected event can already send.
    if (!layer)
        m_state = sckConnected;
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::Connected, *socket);
    event.text = QStringLiteral("Connected to %1 from local port %2").arg(hostAndPort(socket->peerAddress(), socket->peerPort())).arg(socket->localPort());
    QPointer<SocketEndpoint> self(this);
    report(event);
    if (layer) {
        // Connected for the window only once the layer is: until then the endpoint says
        // it is still connecting.
        if (!self || m_socket != socket)
            return;
        // The handlers below compare this with m_socket, so that a late signal from a replaced
        // connection does not touch the new one.
        QPointer<TcpConnection> dialed(socket);
        connect(socket, &TcpConnection::layerReady, this, [this, dialed] {
            if (dialed && dialed == m_socket)
                onDialLayerReady();
        });
        connect(socket, &TcpConnection::layerFailed, this, [this, dialed](const QString &why) {
            if (dialed && dialed == m_socket)
                onDialLayerFailed(why);
        });
        // Covers a connection that ends before the handshake does. onDisconnected() is connected
        // as well, but ignores every state other than sckConnected.
        connect(socket, &TcpConnection::disconnected, this, [this, dialed] {
            if (dialed && dialed == m_socket && m_state == sckConnecting)
                onDialLayerFailed(QStringLiteral("the connection ended during the TLS handshake"));
        });
        // The layer is set after its signals are connected, so that a handshake that fails or
        // finishes at once is still noticed.
        socket->setLayer(std::move(layer));
        return;
    }
    // The handler of the Connected event may have closed the endpoint or started another
    // connection.
    if (self && m_socket == socket && m_state == sckConnected)
        emit ConnectEvent();
}

// Completes a dialled connection with a layer. The state changes first, so that handlers of the
// report and of ConnectEvent can send. Bytes that came during the handshake were passed over by
// onReadyRead(), so they are offered again from the event loop, after the handlers have returned.
void SocketEndpoint::onDialLayerReady()
{
    if (m_state != sckConnecting || !m_socket)
        return;
    QPointer<TcpConnection> socket(m_socket);
    m_state = sckConnected;
    QPointer<SocketEndpoint> self(this);
    reportLayerReady(*socket);
    if (self && socket && m_socket == socket && m_state == sckConnected)
        emit ConnectEvent();
    // What the server sent with the end of its handshake waits for the handler.
    if (self && socket && m_socket == socket && socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, [this, socket] {
            // The queued call may run after the connection was closed or replaced; the bytes are
            // then no longer this endpoint's.
            if (socket && socket == m_socket)
                onReadyRead();
        }, Qt::QueuedConnection);
}

void SocketEndpoint::onDialLayerFailed(const QString &why)
{
    // One failure can arrive twice, as layerFailed and as disconnected; the second finds the state
    // changed and stops here.
    if (m_state != sckConnecting || !m_socket)
        return;
    TcpConnection *socket = m_socket;
    // Detached and in error before the report, so that a handler of it may call Close() and
    // connect again.
    m_socket = nullptr;
    m_state = sckError;
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::ConnectFailed, *socket);
    event.reason = why;
    event.text = QStringLiteral("TLS with %1 failed: %2").arg(hostAndPort(socket->peerAddress(), socket->peerPort()), why);
    // Cut off from the endpoint before drop() aborts it, so that the abort is not taken for
    // another event.
    socket->disconnect(this);
    drop(socket);
    report(event);
}

// Ends an attempt without a result: the signals are disconnected before cancel(), so
// onDialFinished() does not run for it. Deletion is put off because Close() may be called from a
// handler of the dialer's own signal.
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
    // The pool is made with the first connection and shared by the later ones. It prepares 8
    // buffers of 256 KiB, so up to 2 MiB stand ready.
    if (!m_buffers)
        m_buffers = std::make_shared<PrefaultedBuffers>(kReadChunkBytes, kPreparedBuffers);
    // One DataArrival hands at most kReadChunkBytes, so that a burst is relayed in steps and
    // the event loop runs between them instead of once per several megabytes.
    return new TcpConnection(descriptor, m_buffers, kReadChunkBytes, this);
}

// Makes socket the current connection and clears what belonged to the previous one. Both flags for
// the peer's end must start false, or the new peer's FIN or close would be passed over.
void SocketEndpoint::adoptSocket(TcpConnection *socket)
{
    m_socket = socket;
    m_peerCloseDelivered = false;
    m_peerFinishReported = false;
    m_holdingPeerFinish = false;
    socket->setSendGate(m_sendGate);
    // A peer that was behind was the last connection's; a disk that is behind still is.
    m_pauseReasons &= unsigned(ReadPause::StoreBehind);
    // The pause carries over to the new connection without a SendPaused event, which
    // pauseReading() alone reports.
    if (m_pauseReasons != 0)
        socket->setReadingPaused(true);
    // Direct connections to this object; closeAll() undoes all four at once with
    // socket->disconnect(this).
    connect(socket, &TcpConnection::readyRead, this, &SocketEndpoint::onReadyRead);
    connect(socket, &TcpConnection::bytesWritten, this, &SocketEndpoint::queueChanged);
    connect(socket, &TcpConnection::readFinished, this, &SocketEndpoint::onReadFinished);
    // A reset ends in disconnected() as well: as far as the relay is concerned, it is the
    // peer closing.
    connect(socket, &TcpConnection::disconnected, this, &SocketEndpoint::onDisconnected);
}

void SocketEndpoint::onReadyRead()
{
    // A copy: a handler may replace m_socket while what waits is handed out.
    if (m_socket)
        deliverWaiting(QPointer<TcpConnection>(m_socket));
}

void SocketEndpoint::announceNextChunk()
{
    // DataArrival is raised in sckConnected alone, so bytes that come during a handshake or after
    // the close was told are not announced here.
    if (!m_socket || m_state != sckConnected)
        return;
    // A chunk that read() hands over without a copy; what waits after it gets a DataArrival
    // of its own.
    const qint64 waiting = m_socket->nextChunkBytes();
    if (waiting <= 0)
        return;
    // The signal carries a qint32, so a larger count is clamped rather than wrapped to a negative
    // one.
    emit DataArrival(qint32(std::min<qint64>(waiting, std::numeric_limits<qint32>::max())));
}

// Raises DataArrival until nothing waits. For chunks of 256, 256 and 88 KiB that are each read
// whole, the waiting count goes 600, 344, 88, 0 and the signal comes three times. True means that
// socket is still the current, connected one, not that everything was taken.
bool SocketEndpoint::deliverWaiting(const QPointer<TcpConnection> &socket)
{
    while (socket && socket == m_socket && m_state == sckConnected && socket->bytesAvailable() > 0) {
        const qint64 before = socket->bytesAvailable();
        announceNextChunk();
        if (socket && socket->bytesAvailable() >= before)
            break; // the handler took nothing; do not loop forever
    }
    return socket && socket == m_socket && m_state == sckConnected;
}

void SocketEndpoint::reportPeerFinished(const TcpConnection &socket)
{
    // Both onReadFinished() and onDisconnected() come through here for one connection; the flag
    // lets the first report through, and adoptSocket() clears it.
    if (std::exchange(m_peerFinishReported, true))
        return;
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::PeerFinished, socket);
    event.text = QStringLiteral("%1 finished sending").arg(peerText(socket));
    report(event);
}

// Returns false once a handler has closed or replaced the connection or deleted the endpoint; the
// caller must then stop without touching any member.
bool SocketEndpoint::deliverThroughPeerFinish(const QPointer<TcpConnection> &socket)
{
    // Everything that came before the peer's FIN or close is handed out first, then the FIN is
    // told, then whatever the handlers of those left waiting.
    if (!deliverWaiting(socket))
        return false;
    QPointer<SocketEndpoint> self(this);
    if (socket->peerFinished())
        reportPeerFinished(*socket);
    return self && deliverWaiting(socket);
}

// Applies to accepted clients, since a dialled connection has no listening port to keep. Several
// steps of one ending call it; with a listener held already, each call just starts its time limit
// anew.
void SocketEndpoint::holdClientPort()
{
    if (m_accepted && m_socket)
        m_handover.hold(m_clientPort, m_listenAddress);
}

void SocketEndpoint::onReadFinished()
{
    if (!m_socket || m_state != sckConnected || m_peerCloseDelivered)
        return;
    // Held before any handler runs, because a handler may pass the end on and the client may
    // connect again at once.
    holdClientPort();
    QPointer<TcpConnection> socket(m_socket);
    if (!deliverThroughPeerFinish(socket))
        return;
    // The callback can ask to keep the connection open after the peer's FIN, for sending in the
    // other direction. The close then waits for releaseHeldClose().
    if (m_holdPeerFinish && m_holdPeerFinish()) {
        // Set before the signal, so that a handler that calls releaseHeldClose() straight away
        // finds something to release.
        m_holdingPeerFinish = true;
        emit peerFinishedSending();
        return;
    }
    // The connection closes once what is queued for the peer went out; disconnected() then
    // raises the Close event.
    socket->closeWhenSent();
}

// Carries out the close that onReadFinished() put off, from the event loop rather than inside the
// caller. Everything is checked again there, since a Close() or a new connection may come in
// between. The flag stays set until then, so of two calls the second finds it cleared and does
// nothing.
void SocketEndpoint::releaseHeldClose()
{
    if (!m_holdingPeerFinish)
        return;
    QPointer<TcpConnection> socket(m_socket);
    QMetaObject::invokeMethod(this, [this, socket] {
        if (!socket || socket != m_socket || m_state != sckConnected || !m_holdingPeerFinish)
            return;
        m_holdingPeerFinish = false;
        socket->closeWhenSent();
    }, Qt::QueuedConnection);
}

void SocketEndpoint::ShutdownSending()
{
    requireState(sckConnected, "ShutdownSending");
    // Before the client can learn of the end and connect again.
    holdClientPort();
    m_socket->shutdownSending();
}

bool SocketEndpoint::sendingShut() const
{
    return m_socket && m_socket->sendingShut();
}

// Records the reason even with no connection, so that adoptSocket() can apply it to the next one.
// Reading stops and the event is reported for the first reason; a second one just adds its bit.
void SocketEndpoint::pauseReading(qint64 queued, ReadPause why)
{
    const unsigned before = m_pauseReasons;
    m_pauseReasons |= unsigned(why);
    // With one reason set, before is not 0 and reading has stopped already, so another event would
    // repeat the news.
    if (before != 0 || !m_socket || m_state != sckConnected || m_socket->readingPaused())
        return;
    m_socket->setReadingPaused(true);
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::SendPaused, *m_socket);
    event.queued = queued;
    event.text = why == ReadPause::StoreBehind
                     ? QStringLiteral("Stopped reading from %1: %2 bytes of the boxes wait for the disk").arg(peerText(*m_socket)).arg(queued)
                     : QStringLiteral("Stopped reading from %1: %2 bytes wait to be sent on").arg(peerText(*m_socket)).arg(queued);
    report(event);
}

// Takes one reason away; reading starts again when the last is gone. With a slow peer and a slow
// disk both recorded, the peer catching up changes nothing until the disk has too.
void SocketEndpoint::resumeReading(qint64 queued, ReadPause why)
{
    m_pauseReasons &= ~unsigned(why);
    if (m_pauseReasons != 0 || !m_socket || !m_socket->readingPaused())
        return;
    m_socket->setReadingPaused(false);
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::SendResumed, *m_socket);
    event.queued = queued;
    event.text = QStringLiteral("Reading from %1 again").arg(peerText(*m_socket));
    report(event);
}

bool SocketEndpoint::readingPaused() const
{
    return m_socket && m_socket->readingPaused();
}

// The connection has ended, whether by a close, a reset or a failure. What still waits is handed
// out first, then the cause is reported, then CloseEvent is raised. During a handshake the state
// is sckConnecting, and the handler set in onDialFinished() deals with the end instead.
void SocketEndpoint::onDisconnected()
{
    if (!m_socket || m_state != sckConnected || m_peerCloseDelivered)
        return;
    holdClientPort();
    QPointer<TcpConnection> socket(m_socket);
    if (!deliverThroughPeerFinish(socket))
        return;
    QPointer<SocketEndpoint> self(this);
    m_peerCloseDelivered = true;
    // In sckClosing sending is refused, but GetData() still works, so that a handler of CloseEvent
    // can fetch what was left.
    m_state = sckClosing;

    // Starts as an ordinary close; the switch changes the kind for a reset or a failure and
    // otherwise sets just the text.
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::PeerClosed, *socket);
    event.systemError = socket->endError();
    switch (socket->endCause()) {
    case TcpConnection::End::PeerReset:
        event.kind = EndpointEvent::Kind::PeerReset;
        event.reason = systemWords(socket->endError());
        event.text = QStringLiteral("%1 reset the connection").arg(peerText(*socket));
        break;
    case TcpConnection::End::Failed:
    case TcpConnection::End::GaveUp:
        event.kind = EndpointEvent::Kind::Failed;
        event.reason = systemWords(socket->endError());
        event.text = QStringLiteral("The connection with %1 failed: %2").arg(peerText(*socket), event.reason);
        break;
    case TcpConnection::End::None:
    case TcpConnection::End::PeerClosed:
        event.text = QStringLiteral("%1 closed the connection").arg(peerText(*socket));
        break;
    }
    report(event);
    // A handler of the report may have called Close() already, and CloseEvent would then tell of a
    // connection that is gone.
    if (!self || m_state != sckClosing || m_socket != socket)
        return;
    emit CloseEvent();
}

// Queues data on the connection. A refused write throws, with different words for a sending side
// that was shut and for a closed connection. Once accepted, the bytes are announced by sent() and
// the queue's new length by queueChanged().
void SocketEndpoint::SendData(const QByteArray &data)
{
    requireState(sckConnected, "SendData");
    if (!m_socket->write(data)) {
        if (m_socket->sendingShut())
            throw SocketError(QStringLiteral("%1: sending failed: this side's sending has ended (the other side finished)")
                                  .arg(objectName()));
        throw SocketError(QStringLiteral("%1: sending failed: the connection is closed").arg(objectName()));
    }
    // Empty data still goes through the checks above, but raises no signals.
    if (data.isEmpty())
        return;
    QPointer<SocketEndpoint> self(this);
    emit sent(data);
    // A handler of sent() may have closed the endpoint, which leaves m_socket null.
    if (self && m_socket)
        emit queueChanged(m_socket->bytesToWrite());
}

QByteArray SocketEndpoint::GetData(qint32 maxLength)
{
    // sckClosing is allowed besides sckConnected, because bytes may be left over when the peer has
    // closed.
    if (!m_socket || (m_state != sckConnected && m_state != sckClosing))
        throw SocketError(QStringLiteral("%1: GetData needs a connection, but the socket is %2")
                              .arg(objectName(), socketStateName(m_state)));
    // A negative maxLength is passed on as 0.
    QByteArray chunk = m_socket->read(std::max<qint32>(maxLength, 0));
    // Signalled before the chunk is returned, so receivers see the bytes ahead of whatever the
    // caller does with them.
    if (!chunk.isEmpty())
        emit received(chunk);
    return chunk;
}

void SocketEndpoint::Close()
{
    closeAll(false);
}

void SocketEndpoint::Reset()
{
    closeAll(true);
}

// Ends whatever is going on, be it dialling, listening or a connection, and returns to sckClosed.
// The event describes the last of these that was found, so a connection overrides a listener.
// Members are cleared before their objects are let go, and the report comes last, when a handler
// can already start something new. On a closed endpoint it reports nothing.
void SocketEndpoint::closeAll(bool reset)
{
    const int before = m_state;
    EndpointEvent event;
    event.kind = EndpointEvent::Kind::ClosedByUser;
    event.host = m_host;
    if (m_dialer) {
        // The dialer's host and port are read here, since dropDialer() clears the pointer.
        event.text = QStringLiteral("Gave up connecting to %1:%2").arg(m_dialer->host()).arg(m_dialer->port());
        event.peerPort = m_dialer->port();
    }
    dropDialer();
    if (m_server) {
        event.localAddress = QHostAddress(QHostAddress::Any);
        event.localPort = m_server->port();
        event.text = QStringLiteral("Stopped listening on port %1").arg(m_server->port());
        // Keeps the port that was asked for, not the one in use: a request for 0 stays 0.
        m_lastListenPort = m_requestedListenPort;
        // Disconnected before it is parked or closed, so that its further signals do not reach
        // this endpoint.
        m_server->disconnect(this);
        if (!m_pendingRequests.empty()) {
            // Closed to accept a request: the port goes on queueing the clients that come
            // while this one is served, to be offered when the endpoint listens again.
            m_handover.park(m_server);
        } else {
            // Close may be called from inside the listener's own signal: delete it later.
            m_server->close();
            m_server->deleteLater();
        }
        m_server = nullptr;
    }
    if (TcpConnection *socket = m_socket) {
        event = connectionEvent(EndpointEvent::Kind::ClosedByUser, *socket);
        event.queued = socket->bytesToWrite();
        event.text = event.queued > 0
                         ? QStringLiteral("Closed the connection with %1; %2 bytes still to send").arg(peerText(*socket)).arg(event.queued)
                         : QStringLiteral("Closed the connection with %1").arg(peerText(*socket));
        // Before the connection is reset or closed below, so that a client that reconnects on
        // seeing the end finds the port listening.
        if (m_state == sckConnected || m_state == sckClosing)
            holdClientPort();
        // A connection that is closed already has nothing to reset and is reported as an ordinary
        // close.
        if (reset && socket->state() != TcpConnection::State::Closed) {
            event.kind = EndpointEvent::Kind::ResetByUser;
            event.text = QStringLiteral("Reset the connection with %1").arg(peerText(*socket));
            if (event.queued > 0)
                event.text += QStringLiteral("; %1 bytes not sent").arg(event.queued);
            socket->resetNow();
        }
        m_socket = nullptr;
        socket->disconnect(this);
        // m_state still has its old value here. A connection in its handshake is not live, so it
        // is dropped without waiting for queued bytes.
        const bool live = m_state == sckConnected || m_state == sckClosing;
        // The callback comes last in the chain, so it is asked just when the connection is open
        // both ways and not being reset. Its true passes the ownership on, after which the socket
        // must not be touched here.
        const bool handedOver = live && !reset && m_closeHandover
                                && socket->state() == TcpConnection::State::Connected && !socket->sendingShut()
                                && m_closeHandover(*socket);
        if (handedOver) {
            // The handover owns the connection now.
        } else if (live) {
            lingerAndRelease(socket);
        } else {
            drop(socket);
        }
    }
    m_state = sckClosed;
    m_holdingPeerFinish = false;
    if (before == sckClosed)
        return;
    // No dialer, listener or connection was found though the state was not sckClosed, as after a
    // failed dial, which leaves sckError behind.
    if (event.text.isEmpty())
        event.text = QStringLiteral("Cleared the failed connect");
    QPointer<SocketEndpoint> self(this);
    report(event);
    // A handler of the report may have deleted the endpoint.
    if (self)
        emit closed();
}

// Lets a live connection finish on its own. One that is closed already must be deleted directly,
// because the disconnected() signal that would trigger the deletion has passed.
void SocketEndpoint::lingerAndRelease(TcpConnection *socket)
{
    // Gone already: the peer closed, or a send failed.
    if (socket->state() == TcpConnection::State::Closed) {
        socket->deleteLater();
        return;
    }
    // The endpoint is free at once; the old connection sends what is queued and then goes.
    connect(socket, &TcpConnection::disconnected, socket, &QObject::deleteLater);
    // Called after the connect above, so that a connection that ends at once is deleted too.
    socket->disconnectFromHost();
}

// Ends a connection at once, without waiting for queued bytes. All receivers are disconnected
// first, so that abort() tells no one, and deletion waits for the event loop because the call may
// come from the socket's own signal.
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
    // 0 stands for no connection, as it is no valid peer port.
    return m_socket ? qint32(m_socket->peerPort()) : 0;
}

// The gate is remembered for later connections, which get it in adoptSocket(), and goes to the
// current one at once.
void SocketEndpoint::setSendGate(SendGate *gate)
{
    m_sendGate = gate;
    if (m_socket)
        m_socket->setSendGate(gate);
}

qint64 SocketEndpoint::bytesToWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

// 0 without a connection, as in bytesToWrite(), so a caller can add the two up without checking
// the state.
qint64 SocketEndpoint::systemUnacknowledged() const
{
    return m_socket ? m_socket->systemUnacknowledged() : 0;
}
