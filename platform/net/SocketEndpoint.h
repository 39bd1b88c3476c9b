#pragma once

#include "net/Dialer.h"
#include "net/EndpointEvent.h"
#include "net/ListenerHandover.h"
#include "net/StreamLayer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>

class Listener;
class PrefaultedBuffers;
class SendGate;
class TcpConnection;

// The states that an endpoint reports; the numbers are what the window's handlers test.
enum SocketState : int {
    sckClosed = 0,
    sckOpen = 1,
    sckListening = 2,
    sckConnectionPending = 3,
    sckResolvingHost = 4,
    sckHostResolved = 5,
    sckConnecting = 6,
    sckConnected = 7,
    sckClosing = 8,
    sckError = 9,
};

QString socketStateName(int state);

// One TCP endpoint: it either listens and hands out connection requests, or carries one
// connection (accepted or made by Connect). State() follows the listener, the connect under
// way or the connection, so a caller never needs a copy of its own.
//
// Calls made in the wrong state throw SocketError. Events arrive on the thread's event loop.
// Bytes travel as QByteArray, one character per byte, so every byte value survives.
class SocketEndpoint final : public QObject
{
    Q_OBJECT

public:
    // name becomes the objectName, which failure messages start with.
    explicit SocketEndpoint(const QString &name, QObject *parent = nullptr);
    ~SocketEndpoint() override;

    int State() const { return m_state; }

    // The local port to listen on (0: any free port). While listening it reads the port that
    // the system gave. Written only while closed.
    qint32 LocalPort() const;
    void setLocalPort(qint32 port);

    // The address Listen listens on: QHostAddress::Any (every address, IPv4 and IPv6, the
    // default), or one address alone, such as loopback. Taken by the next Listen.
    void setListenAddress(const QHostAddress &address) { m_listenAddress = address; }
    QHostAddress listenAddress() const { return m_listenAddress; }

    // Listens on LocalPort of the listen address.
    void Listen();
    // Takes over the connection of a request that ConnectionRequest announced. Works on a
    // closed endpoint, also one that was the listener and was closed while handling the
    // request.
    void Accept(qint32 requestId);
    // Starts connecting and returns at once: Connect event and sckConnected on success,
    // sckError on failure. The port is a text: a whole number from 1 to 65535.
    void Connect(const QString &host, const QString &port);
    // How long each address of a Connect may take to answer before the next one is tried
    // (30 s, as long as QAbstractSocket waits); for the next Connect.
    void setConnectTimeoutMs(int milliseconds) { m_connectTimeoutMs = milliseconds; }
    // Queues bytes for the peer; all of them are sent, also when Close follows at once.
    void SendData(const QByteArray &data);
    // Takes up to maxLength waiting bytes.
    QByteArray GetData(qint32 maxLength);
    // Ends a connection, an attempt, listening or an error. State() is sckClosed when it
    // returns and the endpoint can be reused at once; a connection finishes sending what was
    // queued in the background, for at most TcpConnection::kCloseBoundMs, and is reset after
    // that. Raises no event.
    void Close();
    // Ends a connection with a reset (RST) at once: what is queued is dropped and the peer's
    // next read fails with ECONNRESET. Otherwise as Close.
    void Reset();
    // Lets bytes that are still on their way to the peer follow a Close: when the function
    // takes the connection (returns true), it owns it from then on, sends on what it still
    // has for the peer and closes it itself; the endpoint is closed at once all the same.
    // Asked only for a connection that can still send; a Reset never hands over.
    using CloseHandover = std::function<bool(TcpConnection &connection)>;
    void setCloseHandover(CloseHandover handover) { m_closeHandover = std::move(handover); }

    // The peer's address (IPv4 in dotted form, also over a dual-stack listener) and port.
    QString RemoteHostIP() const;
    qint32 RemotePort() const;

    // Bytes queued for the peer and not yet handed to the system.
    qint64 bytesToWrite() const;
    // Bytes handed to the system that the peer's system has not acknowledged yet.
    qint64 systemUnacknowledged() const;
    // What SendData queues waits for the log entries issued on the gate before it.
    void setSendGate(SendGate *gate);

    // Half-close. When the peer's FIN arrives (after every byte before it was handed out) and
    // hold() says so, the connection stays up instead of raising Close: the endpoint stays
    // sckConnected, still sends, and raises peerFinishedSending(). releaseHeldClose() later
    // raises the Close event that was held (once what is queued went out), from the event loop.
    void setHoldPeerFinish(std::function<bool()> hold) { m_holdPeerFinish = std::move(hold); }
    bool holdingPeerFinish() const { return m_holdingPeerFinish; }
    void releaseHeldClose();
    // Passes an end of sending on to the peer: a FIN once what is queued went out; SendData
    // fails from then on, receiving goes on.
    void ShutdownSending();
    bool sendingShut() const;

    // A protocol (TLS) on every connection from now on, made per connection; null for plain
    // TCP. A connection we make is connected once its layer is ready; a client that arrives
    // is offered as a request only once its layer is ready (within kLayerReadyBoundMs).
    void setStreamLayers(StreamLayerFactory factory) { m_layers = std::move(factory); }
    static constexpr int kLayerReadyBoundMs = 10000;
    // What the layer of the connection settled ("TLSv1.3, …"); empty without one.
    QString layerText() const;
    // The layer of the client that the window deals with now: the request whose handler is
    // running (a link-mode handler connects the server before it accepts), or else the
    // connection; null for none. A request being handled comes first, so that a server
    // connection opened for it never takes another client's server name and protocols.
    const StreamLayer *newestLayer() const;

    // Backpressure: stop taking bytes from the peer (its sending then waits in the system),
    // and take them again. queued is what waits, for the event's text. Reading stays paused
    // while any reason holds; a new connection keeps only a StoreBehind pause.
    enum class ReadPause : unsigned {
        PeerBehind = 1,  // the other side's peer takes the bytes slower than this one sends
        StoreBehind = 2, // the disk takes the boxes' copy slower than the traffic comes
        FaultsBehind = 4, // faults hold back more of this side's bytes than a peer may make us hold
    };
    void pauseReading(qint64 queued, ReadPause why = ReadPause::PeerBehind);
    void resumeReading(qint64 queued, ReadPause why = ReadPause::PeerBehind);
    bool readingPaused() const;

signals:
    void ConnectionRequest(qint32 requestId);
    void DataArrival(qint32 bytesTotal);
    void ConnectEvent();
    void CloseEvent();

    // Observation only, for recording and the status line; the handlers never connect to
    // these. received: what GetData handed out; sent: what SendData queued (the same
    // QByteArray, so a forwarded chunk shares its bytes with the one received).
    void received(const QByteArray &chunk);
    void sent(const QByteArray &chunk);
    void eventOccurred(const EndpointEvent &event);

    // For the relay's own coordination, not handlers: bytesToWrite() changed (after SendData
    // and as the peer takes bytes); the peer's FIN was held; Close() ended something.
    void queueChanged(qint64 bytesToWrite);
    void peerFinishedSending();
    void closed();

private:
    void onNewConnection();
    void onAcceptFailed(int error);
    void onAcceptResumed();
    void onReadyRead();
    void announceNextChunk();
    void onReadFinished();
    void onDisconnected();
    void onDialAttempt(const QHostAddress &address, quint16 port);
    void onDialFinished(const DialResult &result);
    void dropDialer();
    // Hands out what is waiting, DataArrival after DataArrival; false when a handler closed
    // or replaced the connection meanwhile.
    bool deliverWaiting(const QPointer<TcpConnection> &socket);
    bool deliverThroughPeerFinish(const QPointer<TcpConnection> &socket);
    TcpConnection *connectionOver(int descriptor);
    void adoptSocket(TcpConnection *socket);
    void lingerAndRelease(TcpConnection *socket);
    void closeAll(bool reset);
    void turnAway(TcpConnection *socket, const QString &why);
    // Raises ConnectionRequest for a client whose connection is ready.
    void offerRequest(Listener *server, TcpConnection *socket);
    void onArrivalReady(TcpConnection *socket);
    // Offers the clients whose TLS handshake completed while they could not be offered.
    void offerWaitingArrivals();
    void onArrivalFailed(TcpConnection *socket, const QString &why);
    void onDialLayerReady();
    void onDialLayerFailed(const QString &why);
    void reportLayerReady(const TcpConnection &socket);
    // An accepted client's connection begins to end: keep its port for the next Listen.
    void holdClientPort();
    void requireState(int expected, const char *operation) const;
    static void drop(TcpConnection *socket);

    // Observation: every call comes once the endpoint's state is consistent again.
    void report(EndpointEvent event);
    void reportPeerFinished(const TcpConnection &socket);
    EndpointEvent connectionEvent(EndpointEvent::Kind kind, const TcpConnection &socket) const;
    QString peerText(const TcpConnection &socket) const;

    int m_state = sckClosed;
    qint32 m_localPort = 0;
    QHostAddress m_listenAddress{QHostAddress::Any};
    QPointer<Listener> m_server;
    quint16 m_requestedListenPort = 0; // as asked of the listener now or last (0: any free one)
    quint16 m_lastListenPort = 0;      // the requested port of the listener closed last
    quint16 m_clientPort = 0;          // the requested port the connection's client came through
    ListenerHandover m_handover;
    QString m_host;          // as typed for the last Connect; empty for an accepted client
    bool m_accepted = false; // the connection is an accepted client's
    QPointer<TcpConnection> m_socket;
    QPointer<SendGate> m_sendGate;
    QPointer<Dialer> m_dialer; // a Connect under way
    std::map<qint32, QPointer<TcpConnection>> m_pendingRequests;
    bool m_offeringRequest = false; // a ConnectionRequest's handler is running
    qint32 m_offeredRequestId = 0;  // the request of that handler while it is not accepted
    // Shared with the connections, also those that finish closing after the endpoint moved on.
    std::shared_ptr<PrefaultedBuffers> m_buffers;
    qint32 m_nextRequestId = 0;
    int m_connectTimeoutMs = Dialer::kConnectTimeoutMs;
    bool m_peerCloseDelivered = false;
    bool m_peerFinishReported = false;
    bool m_holdingPeerFinish = false;
    unsigned m_pauseReasons = 0; // ReadPause bits
    std::function<bool()> m_holdPeerFinish;
    CloseHandover m_closeHandover;
    StreamLayerFactory m_layers;
    std::deque<QPointer<TcpConnection>> m_readyArrivals;
};
