// The socket endpoint over real loopback sockets: listening and accepting by request id,
// connecting by name and address, data both ways, the peer closing, and closing without loss.
#include "support/EndpointPeers.h"
#include "support/LoopbackPeers.h"
#include "support/RawPeers.h"
#include "runtime/RuntimeError.h"
#include "net/SendGate.h"
#include "net/SocketEndpoint.h"

#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Drives one SocketEndpoint per test through its calls and checks what comes back: the state, the
// events raised, and the bytes at both ends. Connections are made inside the test process, so the
// QTRY macros and spy waits run the event loop that lets both sides progress. Tests that look at
// incoming traffic hook a Received to the endpoint before the connection starts and then compare
// its bytes and event order. State checked without waiting has to be right the moment the call
// returns. Later tests cover the hand-over of a port between clients and the holding back of data
// by a SendGate.
QByteArray allByteValues(int repeat = 1)
{
    QByteArray bytes;
    // Each pass adds the values 0 to 255 in order, so a repeat of 4 gives 1024 bytes. Zero bytes
    // and values above 127 are among them, which shows up any handling of the data as text.
    for (int r = 0; r < repeat; ++r)
        for (int i = 0; i < 256; ++i)
            bytes.append(char(i));
    return bytes;
}

// Collects what an endpoint receives, the way the relay's handlers read it.
struct Received
{
    // Joined across all DataArrival events, since TCP keeps no message borders and one write may
    // arrive in several pieces.
    QByteArray bytes;
    // One entry per event, in the order raised. The number of "data" entries depends on how the
    // bytes were split, so tests with traffic look at the last entry or count "close" instead of
    // comparing the whole list.
    QStringList events;
};

// The handlers hold references to both arguments, so received has to exist for as long as the
// endpoint can raise events.
void collect(SocketEndpoint &endpoint, Received &received)
{
    // Reads inside the handler, and exactly the count the event announced.
    QObject::connect(&endpoint, &SocketEndpoint::DataArrival, &endpoint, [&endpoint, &received](qint32 total) {
        received.bytes += endpoint.GetData(total);
        received.events << QStringLiteral("data");
    });
    QObject::connect(&endpoint, &SocketEndpoint::CloseEvent, &endpoint,
                     [&received] { received.events << QStringLiteral("close"); });
    QObject::connect(&endpoint, &SocketEndpoint::ConnectEvent, &endpoint,
                     [&received] { received.events << QStringLiteral("connect"); });
}

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name. Each test builds its own endpoint, so none relies on what an earlier one left
// behind.
class tst_SocketEndpoint final : public QObject
{
    Q_OBJECT

private slots:
    void startsClosed();
    void acceptsRequestAfterClosingListener();
    void refusesRequestThatIsNotAccepted();
    void connectsByNameAndAddress_data();
    void connectsByNameAndAddress();
    void failedConnectEndsInError_data();
    void failedConnectEndsInError();
    void rejectsInvalidPortText_data();
    void rejectsInvalidPortText();
    void callsInTheWrongStateFail();
    void listenOnPortInUseSaysSo();
    void dataArrivesBeforePeerClose();
    void closeRaisesNoEventAndIsReusable();
    void closeRightAfterSendLosesNothing();
    void dataSentBeforeAcceptIsDelivered();
    void clientComingBackAsTheLastOneEndsIsServed();
    void portHeldForAnEndingClientIsLetGo();
    void clientQueuedWhileAnotherIsServedIsOfferedNext();
    void sendingWaitsForTheEntriesLoggedBeforeIt();
};

void tst_SocketEndpoint::startsClosed()
{
    SocketEndpoint endpoint(QStringLiteral("sck"));
    QCOMPARE(endpoint.State(), int(sckClosed));
    QCOMPARE(socketStateName(sckError), QStringLiteral("sckError"));
}

void tst_SocketEndpoint::acceptsRequestAfterClosingListener()
{
    // The accepting handler is attached before Listen, so it is in place for the first request.
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    Received received;
    collect(endpoint, received);
    acceptOnListener(endpoint);
    // Port 0 lets the system choose a free port. LocalPort must then report the port really bound,
    // which is why it is checked against 0 before the peer uses it.
    endpoint.setLocalPort(0);
    endpoint.Listen();
    QCOMPARE(endpoint.State(), int(sckListening));
    const quint16 port = quint16(endpoint.LocalPort());
    QVERIFY(port != 0);

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QCOMPARE(endpoint.RemoteHostIP(), QStringLiteral("127.0.0.1"));
    QCOMPARE(endpoint.RemotePort(), qint32(peer.localPort()));

    const QByteArray payload = allByteValues(4);
    peer.write(payload);
    // Waits for the joined bytes, as the 1024 may come in more than one event.
    QTRY_COMPARE(received.bytes, payload);

    endpoint.SendData(payload);
    // Waiting for the full count first lets the single readAll below return the whole payload.
    QTRY_COMPARE(peer.bytesAvailable(), qint64(payload.size()));
    QCOMPARE(peer.readAll(), payload);
}

// Nothing here answers ConnectionRequest with Accept, so the endpoint has to drop the peer by
// itself and go on listening.
void tst_SocketEndpoint::refusesRequestThatIsNotAccepted()
{
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    QSignalSpy requests(&endpoint, &SocketEndpoint::ConnectionRequest);
    endpoint.Listen();
    QTcpSocket peer;
    QSignalSpy peerGone(&peer, &QTcpSocket::disconnected);
    peer.connectToHost(QHostAddress::LocalHost, quint16(endpoint.LocalPort()));
    QVERIFY(requests.wait());
    QVERIFY(peerGone.wait());
    QCOMPARE(endpoint.State(), int(sckListening));
    // The request id is good only while its handler runs; dataSentBeforeAcceptIsDelivered shows it
    // accepted there. Closing first takes the listener out of the way, so that Accept is tried
    // from the closed state with an id that has run out.
    QVERIFY_THROWS_EXCEPTION(SocketError, [&] {
        endpoint.Close();
        endpoint.Accept(requests.at(0).at(0).toInt());
    }());
}

void tst_SocketEndpoint::connectsByNameAndAddress_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QHostAddress>("listenOn");
    QTest::newRow("IPv4 address") << "127.0.0.1" << QHostAddress(QHostAddress::LocalHost);
    QTest::newRow("IPv6 address") << "::1" << QHostAddress(QHostAddress::LocalHostIPv6);
    QTest::newRow("IPv6 in brackets") << "[::1]" << QHostAddress(QHostAddress::LocalHostIPv6);
    QTest::newRow("name") << "localhost" << QHostAddress(QHostAddress::Any);
}

void tst_SocketEndpoint::connectsByNameAndAddress()
{
    QFETCH(QString, host);
    QFETCH(QHostAddress, listenOn);
    QTcpServer server;
    // A machine without IPv6 loopback skips those rows instead of failing them.
    if (!server.listen(listenOn, 0))
        QSKIP("this machine cannot listen on that loopback address");
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    Received received;
    collect(endpoint, received);
    endpoint.Connect(host, QString::number(server.serverPort()));
    // Connect only starts the attempt, but the state must have left sckClosed by the time it
    // returns. Which step it has reached is left open, since that differs between a name and an
    // address.
    QVERIFY(endpoint.State() != sckClosed);
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    // The whole list can be compared here because the server has not written anything yet.
    QCOMPARE(received.events, QStringList{QStringLiteral("connect")});

    QTcpSocket *peer = nextPeer(server);
    QVERIFY(peer);
    peer->write("hello\r\n");
    QTRY_COMPARE(received.bytes, QByteArray("hello\r\n"));
}

// The .invalid ending is reserved and never resolves in the public DNS. Only the "refused" row
// gets as far as needing a port that turns connections away.
void tst_SocketEndpoint::failedConnectEndsInError_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("closedPort");
    QTest::newRow("refused") << "127.0.0.1" << true;
    QTest::newRow("unresolvable") << "no-such-host.invalid" << false;
    QTest::newRow("blank inside") << "local host" << false;
}

void tst_SocketEndpoint::failedConnectEndsInError()
{
    QFETCH(QString, host);
    QFETCH(bool, closedPort);
    const RefusingPort refusing;
    // Port 80 merely satisfies the port check in the rows whose host cannot be resolved.
    const quint16 port = closedPort ? refusing.port() : 80;
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    QSignalSpy connects(&endpoint, &SocketEndpoint::ConnectEvent);
    // These failures are not thrown: Connect returns normally and the error appears later as a
    // state, unlike the bad arguments in rejectsInvalidPortText.
    endpoint.Connect(host, QString::number(port));
    // Allows 15 seconds, as a resolver may take a while to give up on a name.
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.State(), int(sckError), 15000);
    QCOMPARE(connects.count(), 0);
    // Close is the way out of the error state, back to sckClosed.
    endpoint.Close();
    QCOMPARE(endpoint.State(), int(sckClosed));
}

// Ports run from 1 to 65535, so 0 and 65536 sit just outside either end. 2147483648 is one more
// than a signed 32-bit integer holds, and "81abc" would pass as 81 in a parser that stops at the
// first letter.
void tst_SocketEndpoint::rejectsInvalidPortText_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::newRow("empty port") << "127.0.0.1" << "";
    QTest::newRow("letters") << "127.0.0.1" << "abc";
    QTest::newRow("zero") << "127.0.0.1" << "0";
    QTest::newRow("negative") << "127.0.0.1" << "-1";
    QTest::newRow("too large") << "127.0.0.1" << "65536";
    QTest::newRow("beyond int32") << "127.0.0.1" << "2147483648";
    QTest::newRow("trailing letters") << "127.0.0.1" << "81abc";
    QTest::newRow("fraction") << "127.0.0.1" << "80.5";
    QTest::newRow("empty host") << "" << "80";
}

void tst_SocketEndpoint::rejectsInvalidPortText()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    // Bad arguments are thrown from the call itself, before an attempt begins, so the state stays
    // sckClosed and not sckError.
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.Connect(host, port));
    QCOMPARE(endpoint.State(), int(sckClosed));
}

void tst_SocketEndpoint::callsInTheWrongStateFail()
{
    SocketEndpoint endpoint(QStringLiteral("sck"));
    // On a closed endpoint there is no connection to send on or read from, no request with the id
    // 12345, and 70000 is above the highest port.
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.SendData("x"));
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.GetData(1));
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.Accept(12345));
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.setLocalPort(70000));
    endpoint.Listen();
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.Listen());
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("80")));
    // Port 0 is a valid value, as other tests show, so this throw comes from the listening state
    // alone.
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.setLocalPort(0));
    QVERIFY_THROWS_EXCEPTION(SocketError, endpoint.SendData("x"));
    // The refused calls must leave the running listener untouched.
    QCOMPARE(endpoint.State(), int(sckListening));
}

void tst_SocketEndpoint::listenOnPortInUseSaysSo()
{
    QTcpServer holder;
    // Holds the port on all addresses, for as long as holder lives.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    endpoint.setLocalPort(holder.serverPort());
    try {
        endpoint.Listen();
        QFAIL("Listen on a port in use succeeded");
    } catch (const SocketError &error) {
        // The text has to give both the reason and the port number, so that the reader knows which
        // port to free.
        QVERIFY2(error.message().contains(QStringLiteral("already in use")), qPrintable(error.message()));
        QVERIFY(error.message().contains(QString::number(holder.serverPort())));
    }
    QCOMPARE(endpoint.State(), int(sckClosed));
}

void tst_SocketEndpoint::dataArrivesBeforePeerClose()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    Received received;
    collect(endpoint, received);
    endpoint.Connect(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()));
    QTcpSocket *peer = nextPeer(server);
    QVERIFY(peer);
    QTRY_COMPARE(endpoint.State(), int(sckConnected));

    // 512 passes of 256 values are 131072 bytes, enough that data may well be unread when the end
    // of the stream arrives.
    const QByteArray payload = allByteValues(512);
    peer->write(payload);
    peer->disconnectFromHost(); // data and FIN back to back
    QTRY_VERIFY(received.events.contains(QStringLiteral("close")));
    // Compared without waiting: once "close" has been raised, all the data must already have been
    // handed over.
    QCOMPARE(received.bytes, payload);
    QCOMPARE(received.events.last(), QStringLiteral("close"));
    QCOMPARE(received.events.count(QStringLiteral("close")), 1);
    // A close by the peer leaves the endpoint in sckClosing until its owner calls Close.
    QCOMPARE(endpoint.State(), int(sckClosing));
    endpoint.Close();
    QCOMPARE(endpoint.State(), int(sckClosed));
}

void tst_SocketEndpoint::closeRaisesNoEventAndIsReusable()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    Received received;
    collect(endpoint, received);
    endpoint.Connect(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()));
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QTcpSocket *peer = nextPeer(server);
    QVERIFY(peer);
    QSignalSpy peerGone(peer, &QTcpSocket::disconnected);

    endpoint.Close();
    QCOMPARE(endpoint.State(), int(sckClosed));
    // Waiting for the peer also runs the event loop, so a late close event would be in the list by
    // the next check.
    QVERIFY(peerGone.wait());
    QCOMPARE(received.events, QStringList{QStringLiteral("connect")});

    // At once usable again, in the other role.
    endpoint.setLocalPort(0);
    endpoint.Listen();
    QCOMPARE(endpoint.State(), int(sckListening));
    endpoint.Close();
    endpoint.Close(); // closing a closed endpoint is harmless
    QCOMPARE(endpoint.State(), int(sckClosed));
}

void tst_SocketEndpoint::closeRightAfterSendLosesNothing()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    endpoint.Connect(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()));
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QTcpSocket *peer = nextPeer(server);
    QVERIFY(peer);
    QSignalSpy peerGone(peer, &QTcpSocket::disconnected);

    const QByteArray payload = allByteValues(32 * 1024); // 8 MB: more than the system buffers
    endpoint.SendData(payload);
    // The state reads closed at once, while the unsent part of the payload still has to go out in
    // the background.
    endpoint.Close();
    QCOMPARE(endpoint.State(), int(sckClosed));

    QByteArray arrived;
    // No event loop has run since SendData, so connecting this late misses nothing; the readAll
    // after the wait picks up any rest.
    connect(peer, &QTcpSocket::readyRead, peer, [&] { arrived += peer->readAll(); });
    QTRY_VERIFY_WITH_TIMEOUT(peerGone.count() > 0, 20000);
    arrived += peer->readAll();
    // The sizes are compared first because a number tells more about a loss than a mismatch within
    // 8 MB of bytes.
    QCOMPARE(arrived.size(), payload.size());
    QVERIFY(arrived == payload);
}

void tst_SocketEndpoint::dataSentBeforeAcceptIsDelivered()
{
    // A client that speaks and leaves before its request is accepted: the handler waits for it.
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    Received received;
    collect(endpoint, received);
    QTcpSocket peer;
    QObject::connect(&endpoint, &SocketEndpoint::ConnectionRequest, &endpoint, [&endpoint, &peer](qint32 id) {
        peer.write("early bytes");
        peer.disconnectFromHost();
        // This wait runs a nested event loop inside the handler, so the request has to stay
        // acceptable for as long as the handler takes.
        QTRY_COMPARE(peer.state(), QAbstractSocket::UnconnectedState);
        // The listener is closed before Accept, and the pending id must survive that Close.
        endpoint.Close();
        endpoint.Accept(id);
    });
    endpoint.Listen();
    peer.connectToHost(QHostAddress::LocalHost, quint16(endpoint.LocalPort()));
    QTRY_VERIFY(received.events.contains(QStringLiteral("close")));
    QCOMPARE(received.bytes, QByteArray("early bytes"));
    QCOMPARE(received.events.last(), QStringLiteral("close"));
}

void tst_SocketEndpoint::clientComingBackAsTheLastOneEndsIsServed()
{
    // A client that connects again the moment it is told the connection ended, before the
    // endpoint has seen its close and listened again (HTTP/1.0 clients in a loop do this).
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    Received received;
    collect(endpoint, received);
    acceptOnListener(endpoint);
    // The endpoint holds a port it was told for its next listen, not one it was given for
    // port 0: it listens on a reserved port, and on that same port again.
    const quint16 port = listenOnReservedPort([&endpoint](quint16 reserved) {
        endpoint.setLocalPort(reserved);
        endpoint.Listen();
        return endpoint.State() == sckListening;
    });
    QVERIFY(port != 0);
    // Goes straight from the ended connection to listening on the same port, which is when the
    // returning client should be picked up.
    QObject::connect(&endpoint, &SocketEndpoint::CloseEvent, &endpoint, [&endpoint, port] {
        endpoint.Close();
        endpoint.setLocalPort(port);
        endpoint.Listen();
    });

    QTcpSocket first;
    // Connected right away, not from the event loop as QTcpSocket does it.
    std::unique_ptr<RawStream> second;
    // Fires when the end sent by ShutdownSending reaches the first client. The second connection
    // is made before the first one disconnects, so the endpoint cannot have seen a close yet and
    // is not listening again.
    QObject::connect(&first, &QTcpSocket::readChannelFinished, &first, [&first, &second, port] {
        second = RawStream::connectTo(port);
        if (second)
            second->write("second client");
        first.disconnectFromHost();
    });
    first.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    endpoint.ShutdownSending();

    QTRY_VERIFY(first.state() == QAbstractSocket::UnconnectedState);
    QVERIFY2(second, "the client that came back was refused");
    QTRY_COMPARE(received.bytes, QByteArray("second client"));
    // The state alone would not tell the clients apart; the bytes checked above show that the
    // connection is now the second one.
    QCOMPARE(endpoint.State(), int(sckConnected));
}

void tst_SocketEndpoint::portHeldForAnEndingClientIsLetGo()
{
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    acceptOnListener(endpoint);
    // Counts the requests offered, and must still stand at 1 at the end: neither the queued nor
    // the waiting client is ever put forward.
    QSignalSpy requests(&endpoint, &SocketEndpoint::ConnectionRequest);
    const quint16 port = listenOnReservedPort([&endpoint](quint16 reserved) {
        endpoint.setLocalPort(reserved);
        endpoint.Listen();
        return endpoint.State() == sckListening;
    });
    QVERIFY(port != 0);
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QCOMPARE(requests.count(), 1);

    // While the client is connected the endpoint does not listen: a second client waits in
    // the port's queue, is not refused, and is not offered.
    QTcpSocket queued;
    queued.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(queued.waitForConnected(5000));
    // Gives the event loop a turn, so that a request wrongly offered would show in the count.
    QTest::qWait(0);
    QCOMPARE(requests.count(), 1);
    // A listen by someone else has to fail, which shows the port is still held while the first
    // client is served.
    QVERIFY(!QTcpServer().listen(QHostAddress::Any, port));

    // Its end holds the port: a client that comes now waits in the queue too...
    QSignalSpy firstEnded(&first, &QTcpSocket::readChannelFinished);
    endpoint.ShutdownSending();
    QVERIFY(firstEnded.wait());
    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(waiting.waitForConnected(5000));

    // ...and both are reset when the endpoint closes and does not listen again.
    endpoint.Close();
    QTRY_COMPARE(waiting.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(queued.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(requests.count(), 1);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // A refusal, where earlier clients were queued, shows that nothing holds the port any more.
    QTRY_COMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
}

void tst_SocketEndpoint::clientQueuedWhileAnotherIsServedIsOfferedNext()
{
    // The endpoint listens again after its client left: the one that waited meanwhile is the
    // next request, and what it sent while it waited is there.
    SocketEndpoint endpoint(QStringLiteral("sckClient"));
    acceptOnListener(endpoint);
    QByteArray got;
    connect(&endpoint, &SocketEndpoint::DataArrival, &endpoint, [&](qint32 bytes) { got += endpoint.GetData(bytes); });
    endpoint.Listen();
    const quint16 port = quint16(endpoint.LocalPort());
    QTcpSocket first;
    first.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, port);
    // The system completes the handshake for a queued connection, so the client counts as
    // connected and can write before the endpoint accepts it.
    QVERIFY(second.waitForConnected(5000));
    second.write("waited");
    QVERIFY(second.waitForBytesWritten(5000));
    // Both clients share one address, so the remote port is what tells them apart.
    const quint16 secondPort = second.localPort();
    QCOMPARE(endpoint.RemotePort(), qint32(first.localPort()));

    endpoint.Close();
    // The port has to be the same one, as that is where the second client is queued.
    endpoint.setLocalPort(port);
    endpoint.Listen();
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QCOMPARE(endpoint.RemotePort(), qint32(secondPort));
    QTRY_COMPARE(got, QByteArray("waited"));
}

void tst_SocketEndpoint::sendingWaitsForTheEntriesLoggedBeforeIt()
{
    SocketEndpoint endpoint(QStringLiteral("sckConnectToServer"));
    SendGate gate;
    endpoint.setSendGate(&gate);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    endpoint.Connect(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()));
    QTRY_COMPARE(endpoint.State(), int(sckConnected));
    QTcpSocket *peer = nextPeer(server);
    QVERIFY(peer);

    // Nothing outstanding: the bytes go to the system at once.
    endpoint.SendData("free ");
    QCOMPARE(endpoint.bytesToWrite(), qint64(0));
    // Sent after an entry was queued: held until it is written, and so is all that follows,
    // the end of sending included.
    const quint64 first = gate.issue();
    // Seven bytes held behind the first ticket; the nine that follow wait for the second, which
    // makes the 16 checked below.
    endpoint.SendData("logged ");
    const quint64 second = gate.issue();
    endpoint.SendData("then more");
    endpoint.ShutdownSending();
    QCOMPARE(endpoint.bytesToWrite(), qint64(16));
    QTRY_COMPARE(peer->bytesAvailable(), qint64(5));
    QCOMPARE(peer->readAll(), QByteArray("free "));

    gate.pass(first);
    // Passing the first ticket releases its 7 bytes before pass returns, and 16 less 7 leaves 9
    // waiting.
    QCOMPARE(endpoint.bytesToWrite(), qint64(9));
    QTRY_COMPARE(peer->bytesAvailable(), qint64(7));
    QCOMPARE(peer->readAll(), QByteArray("logged "));
    // Set up before the second ticket passes, so the end of the stream is seen only if it was held
    // back along with the last bytes.
    QSignalSpy ended(peer, &QTcpSocket::readChannelFinished);
    gate.pass(second);
    QVERIFY(ended.wait());
    QCOMPARE(peer->readAll(), QByteArray("then more"));
    QCOMPARE(endpoint.bytesToWrite(), qint64(0));
}

// Sockets need an event loop but no window, so a QCoreApplication is enough and the test runs
// without a display.
QTEST_GUILESS_MAIN(tst_SocketEndpoint)
#include "tst_socketendpoint.moc"
