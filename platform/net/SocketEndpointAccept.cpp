// The accepting side of an endpoint: listening, the requests it offers one at a time (a TLS
// client once its handshake completed), and taking one over.
#include "net/SocketEndpoint.h"

#include "net/EndpointTexts.h"
#include "net/Listener.h"
#include "net/TcpConnection.h"
#include "runtime/RuntimeError.h"

#include <QScopeGuard>
#include <QTimer>

using namespace EndpointTexts;

void SocketEndpoint::Listen()
{
    requireState(sckClosed, "Listen");
    m_requestedListenPort = quint16(m_localPort);
    Listener *server = m_handover.take(m_requestedListenPort, this, m_listenAddress);
    if (!server)
        server = new Listener(this);
    const bool everyAddress = m_listenAddress == QHostAddress(QHostAddress::Any);
    if (!server->isListening() && !server->listen(m_requestedListenPort, m_listenAddress)) {
        const int error = server->error();
        delete server;
        const QString message = everyAddress ? QStringLiteral("Could not listen on port %1: %2").arg(m_localPort).arg(plainListenReason(error))
                                             : QStringLiteral("Could not listen on port %1 of %2: %3")
                                                   .arg(m_localPort).arg(m_listenAddress.toString(), plainListenReason(error));
        EndpointEvent event;
        event.kind = EndpointEvent::Kind::ListenFailed;
        event.text = message;
        event.reason = systemWords(error);
        event.systemError = error;
        event.localPort = quint16(m_localPort);
        report(event);
        throw SocketError(message);
    }
    connect(server, &Listener::newConnection, this, &SocketEndpoint::onNewConnection);
    connect(server, &Listener::acceptFailed, this, &SocketEndpoint::onAcceptFailed);
    connect(server, &Listener::acceptResumed, this, &SocketEndpoint::onAcceptResumed);
    m_server = server;
    m_state = sckListening;

    EndpointEvent event;
    event.kind = EndpointEvent::Kind::Listening;
    event.localAddress = m_listenAddress;
    event.localPort = server->port();
    event.text = everyAddress ? QStringLiteral("Listening on port %1 on every address, IPv4 and IPv6").arg(server->port())
                              : QStringLiteral("Listening on port %1 of %2 only").arg(server->port()).arg(m_listenAddress.toString());
    report(event);
    offerWaitingArrivals();
}

void SocketEndpoint::onAcceptFailed(int error)
{
    if (!m_server)
        return;
    EndpointEvent event;
    event.kind = EndpointEvent::Kind::AcceptFailed;
    event.localPort = m_server->port();
    event.reason = systemWords(error);
    event.systemError = error;
    const bool descriptors = error == EMFILE || error == ENFILE;
    event.text = QStringLiteral("Nobody is accepted on port %1: the system is out of %2 (%3); trying again")
                     .arg(m_server->port())
                     .arg(descriptors ? QStringLiteral("file descriptors") : QStringLiteral("memory for sockets"))
                     .arg(event.reason);
    report(event);
}

void SocketEndpoint::onAcceptResumed()
{
    if (!m_server)
        return;
    EndpointEvent event;
    event.kind = EndpointEvent::Kind::Listening;
    event.localAddress = QHostAddress(QHostAddress::Any);
    event.localPort = m_server->port();
    event.text = QStringLiteral("Accepting again on port %1").arg(m_server->port());
    report(event);
}

void SocketEndpoint::turnAway(TcpConnection *socket, const QString &why)
{
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::ClientTurnedAway, *socket);
    event.host.clear();
    event.text = QStringLiteral("%1 turned away: %2").arg(clientText(socket->peerAddress(), socket->peerPort()), why);
    drop(socket);
    report(event);
}

void SocketEndpoint::onNewConnection()
{
    Listener *server = m_server;
    // One request at a time. A handler that waits for something (the server connection of
    // its client) lets the event loop run: a request offered inside that wait would be
    // accepted in its place and then closed by it, or take its server attempt away. It waits
    // in the listener instead, as the clients that come once the handler closed the listening
    // do, until the endpoint listens again.
    if (!server || m_offeringRequest)
        return;
    QPointer<SocketEndpoint> self(this);
    while (self && m_state == sckListening && m_server == server && server->hasAccepted() && !m_offeringRequest) {
        TcpConnection *socket = connectionOver(server->takeOneAccepted()); // the request outlives the listener
        if (m_layers) {
            StreamLayerRequest request;
            request.accepted = true;
            request.localAddress = plainAddress(socket->localAddress());
            request.peerAddress = plainAddress(socket->peerAddress());
            request.peerPort = socket->peerPort();
            if (std::unique_ptr<StreamLayer> layer = m_layers(request)) {
                QPointer<TcpConnection> waiting(socket);
                connect(socket, &TcpConnection::layerReady, this, [this, waiting] {
                    if (waiting)
                        onArrivalReady(waiting);
                });
                // A layer that holds at the client's hello waits for the request's handler:
                // the handshake goes on once the client is accepted.
                connect(socket, &TcpConnection::layerHeld, this, [this, waiting] {
                    if (waiting)
                        onArrivalReady(waiting);
                });
                connect(socket, &TcpConnection::layerFailed, this, [this, waiting](const QString &why) {
                    if (waiting)
                        onArrivalFailed(waiting, why);
                });
                connect(socket, &TcpConnection::disconnected, this, [this, waiting] {
                    if (waiting && !waiting->ready())
                        onArrivalFailed(waiting, QStringLiteral("it closed the connection during the TLS handshake"));
                });
                auto *bound = new QTimer(socket);
                bound->setObjectName(QStringLiteral("arrivalHandshakeBound"));
                bound->setSingleShot(true);
                bound->start(kLayerReadyBoundMs);
                connect(bound, &QTimer::timeout, this, [this, waiting] {
                    if (waiting && !waiting->ready())
                        onArrivalFailed(waiting, QStringLiteral("it did not complete the TLS handshake within %1 s").arg(kLayerReadyBoundMs / 1000));
                });
                socket->setLayer(std::move(layer));
                continue;
            }
        }
        offerRequest(server, socket);
    }
}

void SocketEndpoint::onArrivalReady(TcpConnection *socket)
{
    socket->disconnect(this);
    // Offered now: whatever the handshake still needs belongs to the accepted client.
    delete socket->findChild<QTimer *>(QStringLiteral("arrivalHandshakeBound"), Qt::FindDirectChildrenOnly);
    // Told once the client is accepted, so that it belongs to the client's connection.
    offerRequest(m_server, socket);
}

void SocketEndpoint::onArrivalFailed(TcpConnection *socket, const QString &why)
{
    socket->disconnect(this);
    EndpointEvent event = connectionEvent(EndpointEvent::Kind::TlsFailed, *socket);
    event.host.clear();
    event.reason = why;
    const QString client = clientText(socket->peerAddress(), socket->peerPort());
    event.text = why.startsWith(QLatin1String("sent plain text")) ? QStringLiteral("%1 %2").arg(client, why)
                                                                  : QStringLiteral("%1 turned away: %2").arg(client, why);
    drop(socket);
    report(event);
}

void SocketEndpoint::offerRequest(Listener *server, TcpConnection *socket)
{
    QPointer<SocketEndpoint> self(this);
    // A client whose TLS handshake completed while another request is handled, or while a
    // client is served, waits its turn as the clients in the system's queue do.
    if (m_offeringRequest || (m_state != sckListening && m_state != sckClosed)) {
        m_readyArrivals.push_back(socket);
        return;
    }
    // A connection that the system queued while a handler closed the listener was never
    // offered to anyone: it is refused, as if it had come after the close.
    if (m_state != sckListening || !server || m_server != server) {
        turnAway(socket, QStringLiteral("it arrived while the port was no longer listening"));
        return;
    }
    const qint32 id = ++m_nextRequestId;
    m_pendingRequests[id] = socket;
    EndpointEvent arrival = connectionEvent(EndpointEvent::Kind::ClientArrived, *socket);
    arrival.host.clear();
    arrival.text = QStringLiteral("%1 asks to connect").arg(clientText(socket->peerAddress(), socket->peerPort()));
    report(arrival);
    if (!self)
        return;
    {
        // Meanwhile the next clients wait in the system's queue, not in descriptors here.
        m_offeringRequest = true;
        m_offeredRequestId = id;
        server->setAccepting(false);
        const auto offered = qScopeGuard([&] {
            if (!self)
                return;
            m_offeringRequest = false;
            m_offeredRequestId = 0;
            if (m_server == server && m_state == sckListening)
                server->setAccepting(true);
        });
        emit ConnectionRequest(id);
    }
    if (!self)
        return;
    // A request that its handler did not accept is refused when the handler ends.
    auto it = m_pendingRequests.find(id);
    if (it != m_pendingRequests.end()) {
        TcpConnection *unaccepted = it->second;
        m_pendingRequests.erase(it);
        if (unaccepted)
            turnAway(unaccepted, QStringLiteral("the request was not accepted"));
        // A listener parked for it is let go unless the endpoint listens again soon.
        if (m_state != sckConnected)
            m_handover.hold(0);
    }
    offerWaitingArrivals();
}

void SocketEndpoint::offerWaitingArrivals()
{
    if (m_readyArrivals.empty())
        return;
    QMetaObject::invokeMethod(this, [this] {
        while (!m_readyArrivals.empty() && m_state == sckListening && m_server && !m_offeringRequest) {
            QPointer<TcpConnection> next = m_readyArrivals.front();
            m_readyArrivals.pop_front();
            if (next)
                offerRequest(m_server, next);
        }
    }, Qt::QueuedConnection);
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
    // The listener that the client came from stays parked while the client is served.
    m_handover.keep();
    m_host.clear();
    m_accepted = true;
    m_clientPort = m_lastListenPort;
    adoptSocket(socket);
    m_state = sckConnected;

    EndpointEvent event = connectionEvent(EndpointEvent::Kind::Accepted, *socket);
    event.text = QStringLiteral("%1 connected").arg(clientText(socket->peerAddress(), socket->peerPort()));
    QPointer<SocketEndpoint> self(this);
    report(event);
    if (!self)
        return;
    if (socket->ready()) {
        reportLayerReady(*socket);
    } else {
        // A handshake held at the client's hello goes on now that the handler chose (and
        // perhaps connected the server that decides the answer).
        QPointer<TcpConnection> held(socket);
        connect(socket, &TcpConnection::layerReady, this, [this, held] {
            if (held && held == m_socket)
                reportLayerReady(*held);
        });
        connect(socket, &TcpConnection::layerFailed, this, [this, held](const QString &why) {
            if (!held || held != m_socket)
                return;
            EndpointEvent failed = connectionEvent(EndpointEvent::Kind::TlsFailed, *held);
            failed.host.clear();
            failed.reason = why;
            failed.text = QStringLiteral("%1: %2").arg(clientText(held->peerAddress(), held->peerPort()), why);
            report(failed);
        });
        socket->resumeLayer();
    }
    if (!self)
        return;

    // What the client sent, or its close, while the request waited is delivered now, in order.
    QPointer<TcpConnection> adopted(socket);
    if (socket->bytesAvailable() > 0 || socket->peerFinished() || socket->state() != TcpConnection::State::Connected) {
        QMetaObject::invokeMethod(this, [this, adopted] {
            if (!adopted || adopted != m_socket)
                return;
            if (adopted->bytesAvailable() > 0)
                onReadyRead();
            if (!adopted || adopted != m_socket)
                return;
            if (adopted->state() != TcpConnection::State::Connected)
                onDisconnected();
            else if (adopted->peerFinished())
                onReadFinished();
        }, Qt::QueuedConnection);
    }
}
