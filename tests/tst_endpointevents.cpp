// What an endpoint tells observers, over real loopback peers: one event per thing that
// happened, with its ends and the system's reason, and the chunks that GetData and SendData
// handed over, without a copy.
#include "support/FaultPeers.h"
#include "support/EndpointPeers.h"
#include "support/LoopbackPeers.h"
#include "net/SocketEndpoint.h"
#include "runtime/RuntimeError.h"

#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using Kind = EndpointEvent::Kind;

// Every event an endpoint reports, and the handler-visible events in between.
struct EventLog
{
    // Must be built before Listen() or Connect() is called on the endpoint, or the first events
    // are missed. Sender and receiver live in the same thread, so each lambda runs during the
    // emission itself, and order keeps the true sequence of observer events and handler signals.
    explicit EventLog(SocketEndpoint &endpoint)
    {
        // The event is stored by value, since the reference is only good for the length of the
        // emission, and the tests look at events long afterwards.
        QObject::connect(&endpoint, &SocketEndpoint::eventOccurred, &endpoint,
                         [this](const EndpointEvent &event) { events.push_back(event); order << kindName(event.kind); });
        QObject::connect(&endpoint, &SocketEndpoint::ConnectEvent, &endpoint, [this] { order << QStringLiteral("Connect"); });
        QObject::connect(&endpoint, &SocketEndpoint::CloseEvent, &endpoint, [this] { order << QStringLiteral("Close"); });
        // Takes the data out as it arrives, as a real handler would. How many chunks TCP makes of
        // a write is not fixed, so a run of arrivals counts as one "Data" in order, while data
        // gathers the bytes of them all.
        QObject::connect(&endpoint, &SocketEndpoint::DataArrival, &endpoint, [this, &endpoint](qint32 total) {
            data += endpoint.GetData(total);
            if (!order.endsWith(QStringLiteral("Data")))
                order << QStringLiteral("Data");
        });
    }

    static QString kindName(Kind kind)
    {
        switch (kind) {
        case Kind::Listening: return QStringLiteral("Listening");
        case Kind::ListenFailed: return QStringLiteral("ListenFailed");
        case Kind::ClientArrived: return QStringLiteral("ClientArrived");
        case Kind::ClientTurnedAway: return QStringLiteral("ClientTurnedAway");
        case Kind::AcceptFailed: return QStringLiteral("AcceptFailed");
        case Kind::Accepted: return QStringLiteral("Accepted");
        case Kind::Connecting: return QStringLiteral("Connecting");
        case Kind::Connected: return QStringLiteral("Connected");
        case Kind::ConnectFailed: return QStringLiteral("ConnectFailed");
        case Kind::PeerFinished: return QStringLiteral("PeerFinished");
        case Kind::PeerClosed: return QStringLiteral("PeerClosed");
        case Kind::PeerReset: return QStringLiteral("PeerReset");
        case Kind::ClosedByUser: return QStringLiteral("ClosedByUser");
        case Kind::ResetByUser: return QStringLiteral("ResetByUser");
        case Kind::SendPaused: return QStringLiteral("SendPaused");
        case Kind::SendResumed: return QStringLiteral("SendResumed");
        case Kind::Failed: return QStringLiteral("Failed");
        case Kind::TlsEstablished: return QStringLiteral("TlsEstablished");
        case Kind::TlsFailed: return QStringLiteral("TlsFailed");
        }
        return QStringLiteral("?");
    }

    // Gives the first event of that kind, or null if there was none, so callers check before they
    // dereference. The pointer leads into events and is good only until the next event is pushed
    // or the vector is cleared.
    const EndpointEvent *find(Kind kind) const
    {
        for (const EndpointEvent &event : events)
            if (event.kind == kind)
                return &event;
        return nullptr;
    }
    bool has(Kind kind) const { return find(kind) != nullptr; }

    std::vector<EndpointEvent> events;
    // Event kinds mixed with "Connect", "Close" and "Data" from the handler signals, so that one
    // comparison shows who heard of what first.
    QStringList order;
    QByteArray data;
};

// The expected reason is asked of the system at run time, so the tests do not depend on one
// platform's wording or language for an error number.
QString systemWords(int error)
{
    return QString::fromLocal8Bit(::strerror(error));
}

} // namespace

// Each test, and each data row, makes its own endpoint, log and peers, so nothing carries over
// from one to the next. Ports are picked by the system or by the peers, except where a lookup has
// to fail before the port matters.
class tst_EndpointEvents final : public QObject
{
    Q_OBJECT

private slots:
    void listening();
    void listenFailed();
    void clientArrivesAndIsAccepted();
    void clientTurnedAway_data();
    void clientTurnedAway();
    void connectingAndConnected();
    void connectFailed_data();
    void connectFailed();
    void peerEnds_data();
    void peerEnds();
    void closedByUser_data();
    void closedByUser();
    void chunksAreTheOnesHandedOver();
};

void tst_EndpointEvents::listening()
{
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    EventLog log(endpoint);
    // Port 0 lets the system choose. The event has to carry the port that was really bound, which
    // is why it is compared with LocalPort() afterwards and not with 0.
    endpoint.setLocalPort(0);
    endpoint.Listen();
    QCOMPARE(log.events.size(), size_t(1));
    const EndpointEvent &event = log.events.front();
    QCOMPARE(event.kind, Kind::Listening);
    QCOMPARE(event.localPort, quint16(endpoint.LocalPort()));
    // In Qt, Any stands for IPv4 and IPv6 together, which is why the text is expected to mention
    // IPv6 as well as the port.
    QCOMPARE(event.localAddress, QHostAddress(QHostAddress::Any));
    QVERIFY2(event.text.contains(QString::number(endpoint.LocalPort())) && event.text.contains(QStringLiteral("IPv6")),
             qPrintable(event.text));
}

void tst_EndpointEvents::listenFailed()
{
    // Keeps a port occupied on the same wildcard address for the whole test, so that the
    // endpoint's own bind must fail with EADDRINUSE.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    EventLog log(endpoint);
    endpoint.setLocalPort(holder.serverPort());
    // The failure is told twice: as an exception to the caller, and as one event to the observers.
    // The endpoint must then be back at sckClosed, not left half open.
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.Listen());
    QCOMPARE(log.events.size(), size_t(1));
    const EndpointEvent &event = log.events.front();
    QCOMPARE(event.kind, Kind::ListenFailed);
    QCOMPARE(event.localPort, holder.serverPort());
    QCOMPARE(event.systemError, EADDRINUSE);
    QCOMPARE(event.reason, systemWords(EADDRINUSE));
    QVERIFY2(event.text.contains(QStringLiteral("already in use")), qPrintable(event.text));
    QCOMPARE(endpoint.State(), int(sckClosed));
}

void tst_EndpointEvents::clientArrivesAndIsAccepted()
{
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    EventLog log(endpoint);
    acceptOnListener(endpoint);
    endpoint.Listen();
    // Read while the endpoint is still listening, because the handler closes the listener during
    // the accept. Both events below must still name this port.
    const quint16 listenPort = quint16(endpoint.LocalPort());
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listenPort);
    QTRY_VERIFY(log.has(Kind::Accepted));
    // Accepted only speaks for the endpoint's side. The peer has to see its own connection too
    // before its localPort() can be compared.
    QTRY_COMPARE(peer.state(), QAbstractSocket::ConnectedState);

    const EndpointEvent *arrived = log.find(Kind::ClientArrived);
    QVERIFY(arrived);
    QCOMPARE(arrived->peerAddress, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(arrived->peerPort, peer.localPort());
    QCOMPARE(arrived->localPort, listenPort);

    const EndpointEvent *accepted = log.find(Kind::Accepted);
    QCOMPARE(accepted->peerAddress, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(accepted->peerPort, peer.localPort());
    QCOMPARE(accepted->localPort, listenPort);
    QCOMPARE(accepted->text, QStringLiteral("Client 127.0.0.1 %1 connected").arg(peer.localPort()));
    // The listener was closed by the handler before it accepted.
    QCOMPARE(log.order, (QStringList{"Listening", "ClientArrived", "ClosedByUser", "Accepted"}));
}

void tst_EndpointEvents::clientTurnedAway_data()
{
    QTest::addColumn<bool>("secondWhileClosed");
    QTest::newRow("not accepted") << false;
    QTest::newRow("queued while the first is served") << true;
}

void tst_EndpointEvents::clientTurnedAway()
{
    QFETCH(bool, secondWhileClosed);
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    EventLog log(endpoint);
    if (secondWhileClosed)
        acceptOnListener(endpoint);
    endpoint.Listen();
    const quint16 port = quint16(endpoint.LocalPort());
    // Both handshakes complete in the system before the endpoint sees either, so that one
    // wake-up of the listener accepts both.
    QTcpSocket first;
    QTcpSocket second;
    first.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(first.waitForConnected(5000));
    const quint16 firstPort = first.localPort();
    quint16 awayPort = firstPort;
    if (secondWhileClosed) {
        second.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(second.waitForConnected(5000));
        awayPort = second.localPort();
    }
    if (secondWhileClosed) {
        // The second waits, unrefused, until the endpoint listens again, and is then offered.
        QTRY_VERIFY(log.has(Kind::Accepted));
        QTest::qWait(0);
        QCOMPARE(log.order, (QStringList{"Listening", "ClientArrived", "ClosedByUser", "Accepted"}));
        QCOMPARE(log.find(Kind::Accepted)->peerPort, firstPort);
        QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
        endpoint.Close();
        endpoint.setLocalPort(port);
        endpoint.Listen();
        QTRY_COMPARE(log.order.count(QStringLiteral("Accepted")), 2);
        QCOMPARE(endpoint.RemotePort(), qint32(awayPort));
        QVERIFY(!log.has(Kind::ClientTurnedAway));
        return;
    }
    QTRY_VERIFY(log.has(Kind::ClientTurnedAway));
    const EndpointEvent *away = log.find(Kind::ClientTurnedAway);
    QCOMPARE(away->peerPort, awayPort);
    QCOMPARE(away->peerAddress, QHostAddress(QHostAddress::LocalHost));
    QVERIFY2(away->text.contains(QStringLiteral("not accepted")), qPrintable(away->text));
    QCOMPARE(log.order, (QStringList{"Listening", "ClientArrived", "ClientTurnedAway"}));
}

void tst_EndpointEvents::connectingAndConnected()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    EventLog log(endpoint);
    endpoint.Connect(QStringLiteral("localhost"), QString::number(server.serverPort()));
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QTcpSocket *peer = nextPeer(server);
    QVERIFY(peer);

    const EndpointEvent *connecting = log.find(Kind::Connecting);
    QVERIFY(connecting);
    QCOMPARE(connecting->host, QStringLiteral("localhost"));
    QCOMPARE(connecting->peerPort, server.serverPort());
    QVERIFY(connecting->peerAddress.isLoopback());
    QVERIFY2(connecting->text.startsWith(QStringLiteral("Connecting to localhost:%1 (").arg(server.serverPort())),
             qPrintable(connecting->text));

    const EndpointEvent *connected = log.find(Kind::Connected);
    QVERIFY(connected);
    QCOMPARE(connected->peerAddress, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(connected->peerPort, server.serverPort());
    // The endpoint's local port is the peer port as the server sees it, which checks the event
    // against the other end of the connection and not just against the endpoint itself.
    QCOMPARE(connected->localPort, peer->peerPort());
    QCOMPARE(connected->localPort, quint16(endpoint.LocalPort()));
    // Observers hear of the connection before the handler does.
    QCOMPARE(log.order.mid(log.order.indexOf(QStringLiteral("Connected"))), (QStringList{"Connected", "Connect"}));
}

// The port column holds markers where the number is known only at run time: empty for the refusing
// port, "stalled" for the stalled server. A failed lookup has no system error number, hence the 0
// in that row.
void tst_EndpointEvents::connectFailed_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port"); // empty: the refusing port
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<QString>("words");
    QTest::newRow("refused") << "127.0.0.1" << "" << 30000 << ECONNREFUSED << "refused";
    // The .invalid domain is reserved and never resolves, so this row fails in the lookup and port
    // 80 is never contacted.
    QTest::newRow("unresolvable") << "nosuch.invalid" << "80" << 30000 << 0 << "could not be resolved";
    // Only this row has a short timeout, 300 ms. The others keep 30000 ms, so that their own cause
    // ends the attempt and not the clock.
    QTest::newRow("timed out") << "127.0.0.1" << "stalled" << 300 << ETIMEDOUT << "timed out";
}

void tst_EndpointEvents::connectFailed()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(int, timeoutMs);
    QFETCH(int, systemError);
    QFETCH(QString, words);
    const RefusingPort refusing;
    const StalledServer stalled;
    if (port.isEmpty())
        port = refusing.text();
    else if (port == QStringLiteral("stalled"))
        port = stalled.portText();

    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    EventLog log(endpoint);
    endpoint.setConnectTimeoutMs(timeoutMs);
    endpoint.Connect(host, port);
    // The wait of 15 s is shorter than the 30 s connect timeout of the first two rows, so a
    // refusal or failed lookup that went unnoticed fails here and cannot pass as a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.State(), int(sckError), 15000);
    const EndpointEvent *failed = log.find(Kind::ConnectFailed);
    QVERIFY(failed);
    QCOMPARE(failed->host, host);
    QCOMPARE(failed->peerPort, quint16(port.toUInt()));
    QCOMPARE(failed->systemError, systemError);
    // With a system error the reason is exactly the system's words. Without one the wording is
    // left open, but there must be some.
    if (systemError != 0)
        QCOMPARE(failed->reason, systemWords(systemError));
    else
        QVERIFY(!failed->reason.isEmpty());
    QVERIFY2(failed->text.contains(words), qPrintable(failed->text));
    // The text has to stay on one line, whatever the reason contains.
    QVERIFY2(!failed->text.contains(u'\n'), qPrintable(failed->text));
    QCOMPARE(log.events.back().kind, Kind::ConnectFailed);

    // A failed attempt stays at sckError until it is closed, and that close is reported, unlike a
    // Close() on an endpoint that is closed already.
    endpoint.Close();
    QCOMPARE(log.events.back().kind, Kind::ClosedByUser);
}

void tst_EndpointEvents::peerEnds_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("FIN") << false;
    QTest::newRow("reset") << true;
}

void tst_EndpointEvents::peerEnds()
{
    QFETCH(bool, reset);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    EventLog log(endpoint);
    endpoint.Connect(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()));
    QTcpSocket *peer = nextPeer(server);
    QVERIFY(peer);
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    peer->write("last words");
    // The data has to be in before order is cleared, or a late "Data" could turn up among the
    // entries of the ending.
    QTRY_COMPARE(log.data, QByteArray("last words"));
    log.order.clear();
    if (reset)
        resetConnection(peer);
    else
        peer->disconnectFromHost();
    // "Close" comes from the handler signal, which follows the observers' events, so once it is
    // there the whole ending has been recorded.
    QTRY_VERIFY(log.order.contains(QStringLiteral("Close")));

    const QString target = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    // A reset is a single event carrying ECONNRESET. An orderly end is two, first that the peer
    // finished sending and then that the connection closed. The handler gets one Close either way.
    if (reset) {
        const EndpointEvent *event = log.find(Kind::PeerReset);
        QVERIFY(event);
        QCOMPARE(event->systemError, ECONNRESET);
        QCOMPARE(event->reason, systemWords(ECONNRESET));
        QCOMPARE(event->text, target + QStringLiteral(" reset the connection"));
        QCOMPARE(log.order, (QStringList{"PeerReset", "Close"}));
    } else {
        const EndpointEvent *finished = log.find(Kind::PeerFinished);
        QVERIFY(finished);
        QCOMPARE(finished->text, target + QStringLiteral(" finished sending"));
        const EndpointEvent *closed = log.find(Kind::PeerClosed);
        QVERIFY(closed);
        QCOMPARE(closed->peerPort, server.serverPort());
        QCOMPARE(closed->text, target + QStringLiteral(" closed the connection"));
        QCOMPARE(log.order, (QStringList{"PeerFinished", "PeerClosed", "Close"}));
    }
}

// The words are only the beginning of each text, since the port that follows differs from run to
// run.
void tst_EndpointEvents::closedByUser_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("words");
    QTest::newRow("listener") << "listener" << "Stopped listening on port";
    QTest::newRow("attempt") << "attempt" << "Gave up connecting to 127.0.0.1:";
    QTest::newRow("connection") << "connection" << "Closed the connection with Client 127.0.0.1";
}

void tst_EndpointEvents::closedByUser()
{
    QFETCH(QString, what);
    QFETCH(QString, words);
    SocketEndpoint endpoint(QStringLiteral("sck"));
    EventLog log(endpoint);
    const StalledServer stalled;
    QTcpSocket peer;
    if (what == QStringLiteral("listener")) {
        endpoint.Listen();
    } else if (what == QStringLiteral("attempt")) {
        endpoint.Connect(QStringLiteral("127.0.0.1"), stalled.portText());
        // The stalled server leaves the attempt pending, so Close() meets an endpoint that is
        // still connecting.
        QCOMPARE(endpoint.State(), int(sckConnecting));
    } else {
        acceptOnListener(endpoint);
        endpoint.Listen();
        peer.connectToHost(QHostAddress::LocalHost, quint16(endpoint.LocalPort()));
        QTRY_COMPARE(endpoint.State(), int(sckConnected));
    }
    // Drops the events of the setup. In the connection row these already include a ClosedByUser,
    // from the handler closing the listener, which would upset the count below.
    log.events.clear();
    endpoint.Close();
    QCOMPARE(log.events.size(), size_t(1));
    QCOMPARE(log.events.front().kind, Kind::ClosedByUser);
    QVERIFY2(log.events.front().text.startsWith(words), qPrintable(log.events.front().text));
    endpoint.Close(); // nothing more to close, nothing to tell
    QCOMPARE(log.events.size(), size_t(1));
}

void tst_EndpointEvents::chunksAreTheOnesHandedOver()
{
    // A relay of two endpoints, as link mode forwards: what one GetData handed out is what
    // the other SendData queued, and the observers see the very same bytes.
    PeerServer server;
    SocketEndpoint toServer(QStringLiteral("sckConnectToServer"));
    SocketEndpoint client(QStringLiteral("sckClient"));
    acceptOnListener(client);
    QSignalSpy received(&client, &SocketEndpoint::received);
    QSignalSpy sent(&toServer, &SocketEndpoint::sent);
    std::vector<QByteArray> handedOut;
    // The forwarding happens inside the arrival handler, so received, handedOut and sent grow in
    // step, and the same index means the same chunk in all three.
    QObject::connect(&client, &SocketEndpoint::DataArrival, &client, [&](qint32 total) {
        const QByteArray chunk = client.GetData(total);
        handedOut.push_back(chunk);
        toServer.SendData(chunk);
    });
    toServer.Connect(QStringLiteral("127.0.0.1"), server.portText());
    client.Listen();
    PeerClient peer;
    peer.connectTo(quint16(client.LocalPort()));
    // Both ends must be up before the peer writes, because the handler passes each chunk straight
    // to toServer.
    QTRY_COMPARE(client.State(), int(sckConnected));
    QTRY_COMPARE(toServer.State(), int(sckConnected));

    QByteArray payload(3 * 1024 * 1024, Qt::Uninitialized);
    // i * 7 alone repeats every 256 bytes, so a lost or swapped block of that size would not show.
    // Adding i / 1021 shifts the pattern: bytes 0 and 256 are both 0, but byte 1024 is (7168 + 1)
    // & 0xFF = 1. The whole repeats only after 64 * 1021 = 65344 bytes.
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7 + i / 1021) & 0xFF);
    peer.socket.write(payload);
    // received has no entry until the server has taken a connection, so front() is guarded while
    // the wait polls.
    QTRY_COMPARE_WITH_TIMEOUT(server.received.empty() ? 0 : server.received.front().size(), payload.size(), 20000);
    QVERIFY(server.received.front() == payload);

    QVERIFY(handedOut.size() > 1); // large enough to come in several chunks
    // One signal per chunk on either side: none is merged, split or left untold. The loop below
    // relies on these equal counts for its indexes.
    QCOMPARE(size_t(received.count()), handedOut.size());
    QCOMPARE(size_t(sent.count()), handedOut.size());
    for (size_t i = 0; i < handedOut.size(); ++i) {
        const QByteArray in = received.at(int(i)).at(0).toByteArray();
        const QByteArray out = sent.at(int(i)).at(0).toByteArray();
        QCOMPARE(in, handedOut[i]);
        // Shared, not copied: the forwarded chunk is the received one.
        QCOMPARE(out.constData(), handedOut[i].constData());
        QCOMPARE(in.constData(), handedOut[i].constData());
    }
    // A send of nothing queues nothing and tells nothing.
    toServer.SendData(QByteArray());
    QCOMPARE(size_t(sent.count()), handedOut.size());
}

// The sockets need an event loop but no windows, so the test runs on a QCoreApplication and needs
// no display.
QTEST_GUILESS_MAIN(tst_EndpointEvents)
#include "tst_endpointevents.moc"
