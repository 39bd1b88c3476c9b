// The client and server sides of the real window over real loopback sockets: every state
// change, the coupling of the two sides in link mode, failures, and handlers that run nested
// inside the window's waits.
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QTimer>

namespace {

// What the window's client side has to show at one moment. The state is kept as int because the
// endpoint's State() is compared with it directly.
struct Expect
{
    // The place of the ampersand matters: "Liste&n" is expected of a window that has not listened
    // yet, "&Listen" after a click has stopped it listening or closed its client.
    QString listenCaption;
    int clientState;
    bool sendToClientEnabled;
    bool hasClientAddress;
};

} // namespace

// Each test builds its own window, so no connection or setting carries over between them. Clicks
// are checked at once where the window must act within the click; what depends on the event loop
// or on the other end of a socket is awaited with QTRY or a signal spy.
class tst_Connections final : public QObject
{
    Q_OBJECT

private:
    // cmdLink is a toggle, so a click with link mode already on would turn it off.
    static void linkOn(WindowFixture &f)
    {
        if (!f.window->linkModeOn())
            f.click("cmdLink");
    }
    // A failed QCOMPARE returns from this helper only: the calling test is marked as failed but
    // runs on with its next line.
    static void verifyClientSide(WindowFixture &f, const Expect &expect)
    {
        QCOMPARE(f.button("cmdListen")->text(), expect.listenCaption);
        QCOMPARE(f.sckClient()->State(), expect.clientState);
        QCOMPARE(f.button("cmdSendToClient")->isEnabled(), expect.sendToClientEnabled);
        QCOMPARE(!f.line("txtClientAddress")->text().isEmpty(), expect.hasClientAddress);
    }
    // Not connected means sckClosed exactly. A socket left in sckError or still connecting fails
    // the check, even though the caption and the button would look the same.
    static void verifyServerSide(WindowFixture &f, bool connected)
    {
        QCOMPARE(f.sckConnectToServer()->State(), connected ? int(sckConnected) : int(sckClosed));
        QCOMPARE(f.button("cmdConnectToServer")->text(), connected ? QStringLiteral("Disconn&ect") : QStringLiteral("Conn&ect"));
        QCOMPARE(f.button("cmdSendToServer")->isEnabled(), connected);
    }

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }

    void clientSideLifecycle();
    void closingAConnectedClientDoesNotListenAgain();
    void listensAgainOnTheEditedPort();
    void listenPortIsReadLeniently_data();
    void listenPortIsReadLeniently();
    void unusableListenPortsFailWithAMessage_data();
    void unusableListenPortsFailWithAMessage();
    void portInUseFailsWithAMessage();
    void clientAddressShowsIPv4AndIPv6();
    void serverSideLifecycle();
    void failedAttemptIsClearedByTheFirstClick();
    void clickDuringAttemptAbandonsIt();
    void invalidServerPortFailsWithAMessage();
    void connectionRequestWithLinkOffLeavesServerAlone();
    void linkModeConnectsServerForArrivingClient();
    void clientLeavingClosesServerOpenedForIt_data();
    void clientLeavingClosesServerOpenedForIt();
    void serverLeavingWithLinkOnClosesClientAndListens();
    void serverLeavingWithLinkOffKeepsClientAndFlag();
    void serverOpenedByHandSurvivesClientLeaving();
    void linkModeWithUnreachableServer_data();
    void linkModeWithUnreachableServer();
    void attemptUnderWayWhenClientArrivesIsClosed();
    void disconnectByHandLeavesClientSide();

    // Handlers that run nested inside the wait for the server of an arriving client.
    void serverAcceptsAndClosesAtOnceDuringWait();
    void secondClientDuringWait();
    void userBreaksLinkAndAbandonsAttemptDuringWait();
    void clearAllAndListenDuringWait();
    void closingTheWindowDuringWaitEndsIt();
};

void tst_Connections::clientSideLifecycle()
{
    WindowFixture f;
    const quint16 port = f.listenOnFreePort();
    QVERIFY(port != 0);
    verifyClientSide(f, {"&Listening", sckListening, false, false});

    PeerClient client;
    client.connectTo(port);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    verifyClientSide(f, {"C&lose", sckConnected, true, true});
    // The two ends learn of the connection in separate events, so the peer may still be behind
    // when the window already shows it.
    QTRY_VERIFY(client.isOpen());
    QCOMPARE(f.line("txtClientAddress")->text(), QStringLiteral("127.0.0.1 %1").arg(client.socket.localPort()));

    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    verifyClientSide(f, {"&Listening", sckListening, false, false});
    QCOMPARE(f.sckClient()->LocalPort(), qint32(port));
    verifyServerSide(f, false);

    // Listening, a click stops it.
    f.click("cmdListen");
    verifyClientSide(f, {"&Listen", sckClosed, false, false});
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_Connections::closingAConnectedClientDoesNotListenAgain()
{
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.listenOnFreePort());
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // The spy exists before the click so that it cannot miss the signal. Waiting for it also runs
    // the event loop, which gives the window's own close handling the chance to listen again by
    // mistake before the state is checked once more.
    QSignalSpy gone(&client.socket, &QTcpSocket::disconnected);
    f.click("cmdListen");
    verifyClientSide(f, {"&Listen", sckClosed, false, false});
    QVERIFY(gone.wait());
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
    // The next click listens again.
    f.click("cmdListen");
    QCOMPARE(f.sckClient()->State(), int(sckListening));
}

void tst_Connections::listensAgainOnTheEditedPort()
{
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.listenOnFreePort());
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // The port to listen on next is typed in while the client is connected.
    ReservedPort reserved;
    const quint16 next = reserved.port();
    f.line("txtListenPort")->setText(QString::number(next));
    // The port is held until now so that no other program takes it, and must be free before the
    // client leaves, because the window binds it when it handles the disconnect.
    reserved.release();
    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QCOMPARE(f.sckClient()->LocalPort(), qint32(next));
}

void tst_Connections::listenPortIsReadLeniently_data()
{
    QTest::addColumn<QString>("suffixedText"); // %1 stands for a free even port
    QTest::addColumn<int>("offset");           // the port expected, relative to it
    QTest::newRow("digits then letters") << "%1abc" << 0;
    QTest::newRow("leading blank") << " %1" << 0;
    QTest::newRow("half rounds down to even") << "%1.5" << 0;
    QTest::newRow("half rounds up to even") << "%2.5" << 0;
    QTest::newRow("fraction below half") << "%1.4" << 0;
}

void tst_Connections::listenPortIsReadLeniently()
{
    QFETCH(QString, suffixedText);
    QFETCH(int, offset);
    // The port has to be even where the text ends in .5: 50000.5 rounds to 50000, while an odd
    // 50001.5 would go to 50002 and miss the expected offset of 0.
    ReservedPort reserved(true);
    const quint16 port = reserved.port();
    WindowFixture f;
    f.line("txtListenPort")->setText(suffixedText.arg(port).arg(port - 1));
    reserved.release();
    f.click("cmdListen");
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(f.window->reportedErrors().join(u'\n')));
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    QCOMPARE(f.sckClient()->LocalPort(), qint32(port + offset));
}

void tst_Connections::unusableListenPortsFailWithAMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // One more than the largest 32-bit integer, so it already fails as a number; 65536 and -1
    // convert and then fall to the range check.
    QTest::newRow("beyond int32") << "2147483648" << "does not fit in a 32-bit integer";
    QTest::newRow("above port range") << "65536" << "outside the range 0 to 65535";
    QTest::newRow("negative") << "-1" << "outside the range 0 to 65535";
}

void tst_Connections::unusableListenPortsFailWithAMessage()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    WindowFixture f;
    QSignalSpy errors(f.window.get(), &frmTCPPassThrough::errorReported);
    f.line("txtListenPort")->setText(text);
    f.click("cmdListen");
    QCOMPARE(errors.count(), 1);
    QVERIFY2(errors.at(0).at(0).toString().contains(message), qPrintable(errors.at(0).at(0).toString()));
    verifyClientSide(f, {"Liste&n", sckClosed, false, false});
    // The window goes on: a usable port listens.
    f.line("txtListenPort")->setText(QStringLiteral("0"));
    f.click("cmdListen");
    QCOMPARE(f.sckClient()->State(), int(sckListening));
}

void tst_Connections::portInUseFailsWithAMessage()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    WindowFixture f;
    f.line("txtListenPort")->setText(QString::number(holder.serverPort()));
    f.click("cmdListen");
    QCOMPARE(f.window->reportedErrors().size(), 1);
    QCOMPARE(f.window->reportedErrors().at(0),
             QStringLiteral("Could not listen on port %1: the port is already in use").arg(holder.serverPort()));
    verifyClientSide(f, {"Liste&n", sckClosed, false, false});
    // The click has returned with the box still on show, so reporting an error does not hold up
    // the caller.
    auto *box = f.window->findChild<QWidget *>(QStringLiteral("errorBox"));
    QVERIFY(box && box->isVisible());
}

void tst_Connections::clientAddressShowsIPv4AndIPv6()
{
    WindowFixture f;
    const quint16 port = f.listenOnFreePort();
    PeerClient v4;
    v4.connectTo(port);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QCOMPARE(f.line("txtClientAddress")->text(), QStringLiteral("127.0.0.1 %1").arg(v4.socket.localPort()));
    v4.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));

    PeerClient v6;
    v6.connectTo(port, QHostAddress::LocalHostIPv6);
    if (!v6.socket.waitForConnected(5000))
        QSKIP("no IPv6 loopback on this machine");
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QCOMPARE(f.line("txtClientAddress")->text(), QStringLiteral("::1 %1").arg(v6.socket.localPort()));
}

void tst_Connections::serverSideLifecycle()
{
    PeerServer server;
    WindowFixture f;
    f.pointAtServer(server.portText());
    f.click("cmdConnectToServer");
    // The caption changes only when the connection stands.
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(f.sckConnectToServer()->State() != sckClosed);
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    verifyServerSide(f, true);
    QTRY_VERIFY(server.lastIsOpen());
    QVERIFY(!f.window->blnServerOpenedForClientValue());

    QSignalSpy gone(server.last(), &QTcpSocket::disconnected);
    f.click("cmdConnectToServer");
    verifyServerSide(f, false);
    QVERIFY(gone.wait());

    // Connected again, the server leaves.
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    // The server accepts in its own event. Until its second connection is counted, last() would
    // still give the first socket, which is already closed, and the disconnect below would not
    // reach the new connection.
    QTRY_COMPARE(server.connections.size(), size_t(2));
    server.last()->disconnectFromHost();
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    verifyServerSide(f, false);
    verifyClientSide(f, {"Liste&n", sckClosed, false, false});
}

void tst_Connections::failedAttemptIsClearedByTheFirstClick()
{
    WindowFixture f;
    const RefusingPort refusing;
    f.pointAtServer(refusing.text());
    f.click("cmdConnectToServer");
    // An attempt made by hand leaves its failure in the socket's state: sckError stays until the
    // next click, and no error is reported to the user.
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckError));
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(!f.button("cmdSendToServer")->isEnabled());

    PeerServer server;
    f.pointAtServer(server.portText());
    // This click finds the socket in sckError and only closes it, even though a working address is
    // already typed in; it takes the second click to connect.
    f.click("cmdConnectToServer");
    verifyServerSide(f, false);
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_Connections::clickDuringAttemptAbandonsIt()
{
    StalledServer stalled;
    WindowFixture f;
    f.pointAtServer(stalled.portText());
    f.click("cmdConnectToServer");
    // The stalled server leaves the attempt hanging, so the second click falls into sckConnecting,
    // where it closes the socket instead of starting anew.
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnecting));
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    f.click("cmdConnectToServer");
    verifyServerSide(f, false);
    // A further click starts a new attempt, to the address typed now.
    PeerServer server;
    f.pointAtServer(server.portText());
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
}

void tst_Connections::invalidServerPortFailsWithAMessage()
{
    WindowFixture f;
    f.pointAtServer(QStringLiteral("eighty"));
    f.click("cmdConnectToServer");
    // The port text is rejected within the click, before an attempt starts, so nothing has to be
    // awaited and the socket is still closed.
    QCOMPARE(f.window->reportedErrors().size(), 1);
    QVERIFY(f.window->reportedErrors().at(0).contains(QStringLiteral("Invalid server port \"eighty\"")));
    verifyServerSide(f, false);
}

void tst_Connections::connectionRequestWithLinkOffLeavesServerAlone()
{
    PeerServer server;
    WindowFixture f;
    f.pointAtServer(server.portText());
    PeerClient client;
    client.connectTo(f.listenOnFreePort());
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // With the link off the request is accepted without opening a server, so the flag that ties a
    // server to the client stays clear too.
    verifyServerSide(f, false);
    QVERIFY(server.connections.empty());
    QVERIFY(!f.window->blnServerOpenedForClientValue());
}

void tst_Connections::linkModeConnectsServerForArrivingClient()
{
    PeerServer server;
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(server.portText()));
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // The client is accepted only once the server connection stands.
    verifyServerSide(f, true);
    // The flag marks the server connection as opened on the client's behalf. It decides later
    // whether the client's leaving closes the server.
    QVERIFY(f.window->blnServerOpenedForClientValue());
    verifyClientSide(f, {"C&lose", sckConnected, true, true});
    QTRY_COMPARE(server.connections.size(), size_t(1));
    // Link mode locks the Connect button, which is why tests that disconnect by hand click cmdLink
    // first.
    QVERIFY(!f.button("cmdConnectToServer")->isEnabled());
}

void tst_Connections::clientLeavingClosesServerOpenedForIt_data()
{
    // Both rows expect the same end: the server is closed because of how it was opened, not
    // because link mode is on when the client leaves.
    QTest::addColumn<bool>("breakLinkFirst");
    QTest::newRow("link still on") << false;
    QTest::newRow("link turned off meanwhile") << true;
}

void tst_Connections::clientLeavingClosesServerOpenedForIt()
{
    QFETCH(bool, breakLinkFirst);
    PeerServer server;
    WindowFixture f;
    f.pointAtServer(server.portText());
    linkOn(f);
    PeerClient client;
    const quint16 port = f.listenOnFreePort();
    client.connectTo(port);
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QTRY_VERIFY(server.lastIsOpen());
    if (breakLinkFirst)
        f.click("cmdLink");

    QSignalSpy serverGone(server.last(), &QTcpSocket::disconnected);
    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    verifyClientSide(f, {"&Listening", sckListening, false, false});
    verifyServerSide(f, false);
    QVERIFY(!f.window->blnServerOpenedForClientValue());
    QTRY_COMPARE(serverGone.count(), 1);
    QCOMPARE(f.sckClient()->LocalPort(), qint32(port));
}

void tst_Connections::serverLeavingWithLinkOnClosesClientAndListens()
{
    PeerServer server;
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(server.portText()));
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QTRY_VERIFY(server.lastIsOpen());
    QSignalSpy clientGone(&client.socket, &QTcpSocket::disconnected);

    server.last()->disconnectFromHost();
    QVERIFY(clientGone.wait());
    // The server's FIN is passed on to the client, whose close ends the relay's wait for the
    // second direction; only then do the close handlers run.
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    verifyServerSide(f, false);
    verifyClientSide(f, {"&Listening", sckListening, false, false});
    QVERIFY(!f.window->blnServerOpenedForClientValue());
}

void tst_Connections::serverLeavingWithLinkOffKeepsClientAndFlag()
{
    PeerServer server;
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(server.portText()));
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QTRY_VERIFY(server.lastIsOpen());
    f.click("cmdLink");

    server.last()->disconnectFromHost();
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    verifyServerSide(f, false);
    verifyClientSide(f, {"C&lose", sckConnected, true, true});
    // With the link off the server's close ends only its own side. The flag is not cleared by it,
    // which has the consequence tested next.
    QVERIFY(f.window->blnServerOpenedForClientValue());

    // The flag still set: a server connected by hand now goes when the client leaves.
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QTRY_COMPARE(server.connections.size(), size_t(2));
    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    verifyServerSide(f, false);
    QVERIFY(!f.window->blnServerOpenedForClientValue());
}

void tst_Connections::serverOpenedByHandSurvivesClientLeaving()
{
    PeerServer server;
    WindowFixture f;
    f.pointAtServer(server.portText());
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    // Turning the link on keeps a connection that already stands, but locks the button with its
    // Disconnect caption.
    linkOn(f);
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Disconn&ect"));
    QVERIFY(!f.button("cmdConnectToServer")->isEnabled());

    PeerClient client;
    client.connectTo(f.listenOnFreePort());
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // The client is joined to the standing connection: the flag stays clear and the server still
    // counts a single connection.
    QVERIFY(!f.window->blnServerOpenedForClientValue());
    QTRY_COMPARE(server.connections.size(), size_t(1));

    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    verifyServerSide(f, true);
    QVERIFY(server.lastIsOpen());

    // The server closing a connection made by hand leaves the client side alone.
    PeerClient second;
    second.connectTo(quint16(f.sckClient()->LocalPort()));
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    server.last()->disconnectFromHost();
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    // Link mode is still on, yet the client stays: a closing server takes the client along only if
    // the flag says it was opened for it.
    QCOMPARE(f.sckClient()->State(), int(sckConnected));
}

void tst_Connections::linkModeWithUnreachableServer_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("closedPortNumber");
    QTest::newRow("refused") << "127.0.0.1" << true;
    // The .invalid domain is reserved and never resolves, so this row fails in the name lookup,
    // and the port 80 it uses is never tried.
    QTest::newRow("unresolvable") << "no-such-host.invalid" << false;
}

void tst_Connections::linkModeWithUnreachableServer()
{
    QFETCH(QString, host);
    QFETCH(bool, closedPortNumber);
    WindowFixture f;
    const RefusingPort refusing;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(closedPortNumber ? refusing.text() : QStringLiteral("80"), host));
    // Looking up a name that does not exist can take longer than QTRY's usual five seconds.
    QTRY_COMPARE_WITH_TIMEOUT(f.sckClient()->State(), int(sckConnected), 15000);
    verifyClientSide(f, {"C&lose", sckConnected, true, true});
    // Unlike an attempt made by hand, this one must not end in sckError: the failed socket is
    // closed, the client is accepted all the same and no error is reported.
    verifyServerSide(f, false);
    QVERIFY(!f.window->blnServerOpenedForClientValue());
    QVERIFY(f.window->reportedErrors().isEmpty());
    QTRY_VERIFY(client.isOpen());
}

void tst_Connections::attemptUnderWayWhenClientArrivesIsClosed()
{
    StalledServer stalled;
    WindowFixture f;
    f.pointAtServer(stalled.portText());
    f.click("cmdConnectToServer");
    // The attempt was started by hand before the link was on, so it was not made for this client.
    // The arriving client neither waits for it nor takes it over: it is closed and the client
    // accepted without a server.
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnecting));
    linkOn(f);
    PeerClient client;
    client.connectTo(f.listenOnFreePort());
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    verifyServerSide(f, false);
    QVERIFY(!f.window->blnServerOpenedForClientValue());
}

void tst_Connections::disconnectByHandLeavesClientSide()
{
    PeerServer server;
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(server.portText()));
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    f.click("cmdLink"); // enables the Connect button again
    f.click("cmdConnectToServer");
    verifyServerSide(f, false);
    // A disconnect by hand clears the flag, unlike a close by the server with the link off, which
    // leaves it set.
    QVERIFY(!f.window->blnServerOpenedForClientValue());
    verifyClientSide(f, {"C&lose", sckConnected, true, true});
    // With the flag cleared, a server connected by hand survives the client leaving.
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    verifyServerSide(f, true);
}

void tst_Connections::serverAcceptsAndClosesAtOnceDuringWait()
{
    PeerServer server;
    // The server hangs up as soon as it accepts, so its close can arrive while the window is still
    // waiting for the connection or just after.
    server.onAccept = [](QTcpSocket *socket) { socket->disconnectFromHost(); };
    WindowFixture f;
    f.pointAtServer(server.portText());
    linkOn(f);
    PeerClient client;
    QSignalSpy requests(f.sckClient(), &SocketEndpoint::ConnectionRequest);
    client.connectTo(f.listenOnFreePort());
    QVERIFY(requests.wait());
    // However the server's close interleaves with the wait, the request ends without hanging
    // or failing, and the window's controls agree with its sockets: either the client was
    // closed with the server and the window listens again, or the client stayed connected.
    QTRY_VERIFY(!server.connections.empty());
    QTRY_VERIFY(f.sckConnectToServer()->State() == sckClosed);
    QVERIFY(f.window->reportedErrors().isEmpty());
    if (f.sckClient()->State() == sckListening) {
        QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
        verifyClientSide(f, {"&Listening", sckListening, false, false});
    } else {
        verifyClientSide(f, {"C&lose", sckConnected, true, true});
        QVERIFY(client.isOpen());
    }
    verifyServerSide(f, false);
}

void tst_Connections::secondClientDuringWait()
{
    StalledServer stalled;
    WindowFixture f;
    f.pointAtServer(stalled.portText());
    linkOn(f);
    const quint16 port = f.listenOnFreePort();
    PeerClient first;
    PeerClient second;
    // Besides catching a dropped second client, the spy's count tells a socket that has not
    // connected yet from one that has come and gone; both are in UnconnectedState.
    QSignalSpy secondGone(&second.socket, &QTcpSocket::disconnected);
    // The second client comes while the first one's request waits for the stalled server; it
    // is not offered inside the wait, where it would take the first one's place and its server
    // attempt: it waits in the port's queue, and the first one's attempt goes on until the user
    // gives it up.
    bool gaveUp = false;
    bool attemptWentOn = false;
    QTimer user;
    // The timer plays the user. It acts only inside the window's wait, when the attempt is
    // connecting and the client side has not accepted yet. Successive ticks connect the second
    // client, wait until it is open, then note how things stand and give up the attempt.
    connect(&user, &QTimer::timeout, this, [&] {
        if (gaveUp || f.sckConnectToServer()->State() != sckConnecting || f.sckClient()->State() != sckListening)
            return;
        if (second.socket.state() == QAbstractSocket::UnconnectedState && secondGone.isEmpty()) {
            second.connectTo(port);
            return;
        }
        // The system completes the handshake for a connection in the listen queue, so the second
        // client is open although the window has not taken it.
        if (!second.isOpen())
            return;
        // Taken before the clicks, because abandoning the attempt clears the flag.
        attemptWentOn = f.window->blnServerOpenedForClientValue() && secondGone.isEmpty();
        gaveUp = true;
        // The order matters: the Connect button is locked until the link is off.
        f.click("cmdLink");
        f.click("cmdConnectToServer");
    });
    user.start(5);
    first.connectTo(port);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    user.stop();
    QVERIFY(gaveUp);
    QVERIFY(attemptWentOn);
    QCOMPARE(f.line("txtClientAddress")->text(), QStringLiteral("127.0.0.1 %1").arg(first.socket.localPort()));
    QVERIFY(first.isOpen());
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("C&lose"));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    QVERIFY(secondGone.isEmpty());
    QVERIFY(second.isOpen());

    // Once the first leaves and the window listens again, the second is next.
    first.socket.disconnectFromHost();
    // The address is awaited and not the state, which is already sckConnected for the first client
    // and would pass at once. The link was turned off above, so the second client is accepted
    // without a new server attempt.
    QTRY_COMPARE(f.line("txtClientAddress")->text(), QStringLiteral("127.0.0.1 %1").arg(second.socket.localPort()));
    QCOMPARE(f.sckClient()->State(), int(sckConnected));
    QVERIFY(second.isOpen());
    QVERIFY(secondGone.isEmpty());
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_Connections::userBreaksLinkAndAbandonsAttemptDuringWait()
{
    StalledServer stalled;
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(stalled.portText()));
    bool clicked = false;
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
        if (clicked || f.sckConnectToServer()->State() != sckConnecting)
            return;
        // Set before the clicks so that a tick during them cannot click cmdLink again and turn the
        // link back on.
        clicked = true;
        f.click("cmdLink");
        f.click("cmdConnectToServer");
    });
    user.start(5);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QVERIFY(clicked);
    QVERIFY(!f.window->linkModeOn());
    verifyServerSide(f, false);
    verifyClientSide(f, {"C&lose", sckConnected, true, true});
    QVERIFY(!f.window->blnServerOpenedForClientValue());
}

void tst_Connections::clearAllAndListenDuringWait()
{
    StalledServer stalled;
    WindowFixture f;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(stalled.portText()));
    int step = 0;
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
        // The second step needs a later tick with the attempt still connecting. That shows that
        // clearing the boxes and stopping the listener do not end the wait; otherwise step would
        // stay at 1.
        if (f.sckConnectToServer()->State() != sckConnecting || step > 1)
            return;
        if (step == 0) {
            f.click("cmdClearAll");
            // Stops listening; the request in hand is still accepted afterwards.
            f.click("cmdListen");
        } else {
            // Out of the wait: break the link and abandon the attempt.
            f.click("cmdLink");
            f.click("cmdConnectToServer");
        }
        ++step;
    });
    user.start(5);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QCOMPARE(step, 2);
    QVERIFY(f.box("txtSendToServer")->isEmpty());
    verifyClientSide(f, {"C&lose", sckConnected, true, true});
    verifyServerSide(f, false);
}

void tst_Connections::closingTheWindowDuringWaitEndsIt()
{
    StalledServer stalled;
    WindowFixture f;
    // The timer below closes the window only while it is visible, so it has to be shown first. The
    // same condition keeps later ticks from closing it twice.
    f.window->show();
    f.pointAtServer(stalled.portText());
    linkOn(f);
    PeerClient client;
    QSignalSpy clientGone(&client.socket, &QTcpSocket::disconnected);
    client.connectTo(f.listenOnFreePort());
    QTimer user;
    connect(&user, &QTimer::timeout, this, [&] {
        if (f.sckConnectToServer()->State() == sckConnecting && f.window->isVisible())
            f.window->close();
    });
    user.start(5);
    // The client had connected but was still waiting for the server, so closing the window must
    // end the wait, drop the client and give up the attempt together.
    QVERIFY(clientGone.wait());
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
}

QTEST_MAIN(tst_Connections)
#include "tst_connections.moc"
