// Faults from outside the window, over real loopback sockets: a peer resetting in the middle
// of a transfer, the listening port going bad just when the window needs it again, and peers
// misbehaving while the window waits for the server of an arriving client. Each leaves the
// window in a state that its controls show truly, with a message where a call failed.
#include "support/FaultPeers.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QFile>

#include <unistd.h>

namespace {

// Every byte value, shifted by one after each 256, so that a lost or repeated block shows.
QByteArray countingBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i + i / 256) & 0xFF);
    return bytes;
}

// The lowest port that needs no privilege, or 1024 when the system does not say.
int unprivilegedPortStart()
{
    QFile setting(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    bool ok = false;
    const int start = setting.open(QIODevice::ReadOnly) ? setting.readAll().trimmed().toInt(&ok) : 0;
    return ok ? start : 1024;
}

// Why a privileged port cannot be tried here, or nothing when it can.
QString privilegeSkipReason(int port)
{
    if (::geteuid() == 0)
        return QStringLiteral("running as root, which may listen on any port");
    if (port >= unprivilegedPortStart())
        return QStringLiteral("this system lets everyone listen on port %1").arg(port);
    return QString();
}

// A window in link mode that listens on a free port, pointed at a peer server.
struct LinkBench
{
    LinkBench()
    {
        port = f.relayInLinkMode(server.portText());
    }
    bool clientIsRelayed() const
    {
        return f.sckClient()->State() == sckConnected && f.sckConnectToServer()->State() == sckConnected
            && server.lastIsOpen() && client.isOpen();
    }

    PeerServer server;
    WindowFixture f;
    PeerClient client;
    quint16 port = 0;
};

} // namespace

class tst_Faults final : public QObject
{
    Q_OBJECT

private:
    static void verifyListeningAlone(WindowFixture &f)
    {
        QCOMPARE(f.sckClient()->State(), int(sckListening));
        QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
        QVERIFY(!f.button("cmdSendToClient")->isEnabled());
        QVERIFY(f.line("txtClientAddress")->text().isEmpty());
        verifyServerClosed(f);
    }
    static void verifyServerClosed(WindowFixture &f)
    {
        QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
        QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
        QVERIFY(!f.button("cmdSendToServer")->isEnabled());
        QVERIFY(!f.window->blnServerOpenedForClientValue());
    }
    // A fresh client still gets through both ways.
    static void verifyRelayStillWorks(LinkBench &b)
    {
        PeerClient next;
        next.connectTo(b.port);
        const size_t before = b.server.connections.size();
        QTRY_VERIFY(b.server.connections.size() == before + 1 && b.server.lastIsOpen());
        QTRY_COMPARE(b.f.sckClient()->State(), int(sckConnected));
        next.socket.write("ping");
        QTRY_COMPARE(b.server.received.back(), QByteArray("ping"));
        b.server.last()->write("pong");
        QTRY_COMPARE(next.received, QByteArray("pong"));
    }

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }

    void resetInTheMiddleOfATransfer_data();
    void resetInTheMiddleOfATransfer();
    void listeningAgainFails_data();
    void listeningAgainFails();
    void privilegedPortFailsWithAMessage();
    void serverResetsAtOnceDuringWait();
    void clientLeavesDuringWait_data();
    void clientLeavesDuringWait();
};

void tst_Faults::resetInTheMiddleOfATransfer_data()
{
    QTest::addColumn<bool>("serverResets");
    QTest::addColumn<bool>("resetterSends");
    QTest::newRow("server resets while sending") << true << true;
    QTest::newRow("server resets while receiving") << true << false;
    QTest::newRow("client resets while sending") << false << true;
    QTest::newRow("client resets while receiving") << false << false;
}

void tst_Faults::resetInTheMiddleOfATransfer()
{
    QFETCH(bool, serverResets);
    QFETCH(bool, resetterSends);
    LinkBench b;
    WindowFixture &f = b.f;
    b.client.connectTo(b.port);
    QTRY_VERIFY(b.clientIsRelayed());

    QTcpSocket *serverSide = b.server.last();
    QTcpSocket *clientSide = &b.client.socket;
    QTcpSocket *resetter = serverResets ? serverSide : clientSide;
    QTcpSocket *survivor = serverResets ? clientSide : serverSide;
    QTcpSocket *sender = resetterSends ? resetter : survivor;
    QTcpSocket *receiver = resetterSends ? survivor : resetter;
    const QByteArray &received = receiver == serverSide ? b.server.received.back() : b.client.received;

    // The receiver's first bytes set off the reset; most of the stream is still on its way.
    const QByteArray stream = countingBytes(8 * 1024 * 1024);
    qsizetype receivedAtReset = -1;
    connect(receiver, &QTcpSocket::readyRead, this, [&] {
        if (receivedAtReset >= 0 || received.size() < 64 * 1024)
            return;
        receivedAtReset = received.size();
        QMetaObject::invokeMethod(this, [resetter] { resetConnection(resetter); }, Qt::QueuedConnection);
    });
    sender->write(stream);

    QTRY_VERIFY_WITH_TIMEOUT(receivedAtReset >= 0, 20000);
    QVERIFY2(receivedAtReset < stream.size(), "the whole stream arrived before the reset");
    QTRY_COMPARE(resetter->state(), QAbstractSocket::UnconnectedState);

    // A reset counts as the peer leaving: the window closes the other side too, since the
    // server connection was opened for this client, and listens again.
    QTRY_COMPARE_WITH_TIMEOUT(survivor->state(), QAbstractSocket::UnconnectedState, 20000);
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    verifyListeningAlone(f);
    QCOMPARE(f.sckClient()->LocalPort(), qint32(b.port));
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(f.window->reportedErrors().join(u'\n')));

    // What got through before the reset is the stream's beginning, unchanged: in the box of
    // the side that sent it and at the receiver. What the relay had read from a sender that
    // then reset still reaches the receiver before the close.
    const QByteArray shown = f.box(sender == serverSide ? "txtServerReturn" : "txtClientReturn")->text();
    QVERIFY(shown.size() >= receivedAtReset);
    QVERIFY(shown == stream.left(shown.size()));
    QVERIFY(received == stream.left(received.size()));
    if (resetterSends)
        QCOMPARE(received.size(), shown.size());
    verifyRelayStillWorks(b);
}

void tst_Faults::listeningAgainFails_data()
{
    QTest::addColumn<bool>("serverLeaves");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("message");
    for (bool serverLeaves : {false, true}) {
        const char *who = serverLeaves ? "server leaves" : "client leaves";
        QTest::addRow("%s, port taken meanwhile", who) << serverLeaves << "taken" << "the port is already in use";
        QTest::addRow("%s, port text unusable", who) << serverLeaves << "-1" << "outside the range 0 to 65535";
        QTest::addRow("%s, port needs privileges", who) << serverLeaves << "1" << "permission denied";
    }
}

void tst_Faults::listeningAgainFails()
{
    QFETCH(bool, serverLeaves);
    QFETCH(QString, cause);
    QFETCH(QString, message);
    if (cause == QLatin1String("1")) {
        const QString reason = privilegeSkipReason(1);
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
    }
    LinkBench b;
    WindowFixture &f = b.f;
    b.client.connectTo(b.port);
    QTRY_VERIFY(b.clientIsRelayed());

    // While a client is served the window keeps its port, not listening; the port typed for
    // the next listen can be taken by another program meanwhile.
    QVERIFY(!QTcpServer().listen(QHostAddress::Any, b.port));
    QTcpServer holder;
    if (cause == QLatin1String("taken")) {
        QVERIFY(holder.listen(QHostAddress::Any, ReservedPort().release()));
        f.line("txtListenPort")->setText(QString::number(holder.serverPort()));
    } else {
        f.line("txtListenPort")->setText(cause);
    }

    QSignalSpy errors(f.window.get(), &frmTCPPassThrough::errorReported);
    QSignalSpy clientGone(&b.client.socket, &QTcpSocket::disconnected);
    QSignalSpy serverGone(b.server.last(), &QTcpSocket::disconnected);
    if (serverLeaves)
        b.server.last()->disconnectFromHost();
    else
        b.client.socket.disconnectFromHost();
    QTRY_COMPARE(errors.count(), 1);
    QVERIFY2(errors.at(0).at(0).toString().contains(message), qPrintable(errors.at(0).at(0).toString()));

    // Both connections are gone and the window says it does not listen.
    QTRY_COMPARE(clientGone.count(), 1);
    QTRY_COMPARE(serverGone.count(), 1);
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listen"));
    QVERIFY(!f.button("cmdSendToClient")->isEnabled());
    QVERIFY(f.line("txtClientAddress")->text().isEmpty());
    verifyServerClosed(f);

    // Once the port is usable again, a click listens and the relay works as before.
    holder.close();
    f.line("txtListenPort")->setText(QString::number(b.port));
    QTest::mouseClick(f.button("cmdListen"), Qt::LeftButton);
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    QCOMPARE(errors.count(), 1);
    verifyRelayStillWorks(b);
}

void tst_Faults::privilegedPortFailsWithAMessage()
{
    const QString reason = privilegeSkipReason(1);
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    WindowFixture f;
    QSignalSpy errors(f.window.get(), &frmTCPPassThrough::errorReported);
    f.line("txtListenPort")->setText(QStringLiteral("1"));
    QTest::mouseClick(f.button("cmdListen"), Qt::LeftButton);
    QCOMPARE(errors.count(), 1);
    const QString shown = errors.at(0).at(0).toString();
    QVERIFY2(shown.contains(QStringLiteral("Could not listen on port 1")) && shown.contains(QStringLiteral("permission denied")),
             qPrintable(shown));
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("Liste&n"));
}

void tst_Faults::serverResetsAtOnceDuringWait()
{
    PeerServer server;
    server.onAccept = [](QTcpSocket *socket) { resetConnection(socket); };
    WindowFixture f;
    f.relayInLinkMode(server.portText());
    PeerClient client;
    QSignalSpy requests(f.sckClient(), &SocketEndpoint::ConnectionRequest);
    client.connectTo(quint16(f.sckClient()->LocalPort()));
    QVERIFY(requests.wait());
    // The reset may reach the window before or after the attempt was seen to succeed, and
    // before or after the client was accepted; either way the request ends, nothing is
    // reported, the server is not dialled over and over, and the controls agree with the
    // sockets.
    QTRY_VERIFY(!server.connections.empty());
    QTRY_VERIFY(f.sckConnectToServer()->State() == sckClosed || f.sckConnectToServer()->State() == sckError);
    QTRY_VERIFY(f.sckClient()->State() == sckListening || f.sckClient()->State() == sckConnected);
    QVERIFY2(server.connections.size() <= 2, qPrintable(QString::number(server.connections.size())));
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(f.window->reportedErrors().join(u'\n')));
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(!f.button("cmdSendToServer")->isEnabled());
    if (f.sckClient()->State() == sckListening) {
        QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
        QVERIFY(!f.button("cmdSendToClient")->isEnabled());
        QVERIFY(f.line("txtClientAddress")->text().isEmpty());
    } else {
        QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("C&lose"));
        QVERIFY(f.button("cmdSendToClient")->isEnabled());
        QCOMPARE(f.line("txtClientAddress")->text(), QStringLiteral("127.0.0.1 %1").arg(client.socket.localPort()));
        QVERIFY(client.isOpen());
    }
}

void tst_Faults::clientLeavesDuringWait_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("client sends and closes") << false;
    QTest::newRow("client sends and resets") << true;
}

void tst_Faults::clientLeavesDuringWait()
{
    QFETCH(bool, reset);
    LinkBench b;
    WindowFixture &f = b.f;
    const QByteArray request = "GET /during-the-wait HTTP/1.0\r\n\r\n";
    // The first time the wait for the server yields, the client has its say and goes.
    bool left = false;
    f.runtime().setAfterYield([&] {
        if (left)
            return;
        left = true;
        b.client.socket.write(request);
        b.client.socket.flush();
        if (reset)
            resetConnection(&b.client.socket);
        else
            b.client.socket.disconnectFromHost();
    });
    QSignalSpy requests(f.sckClient(), &SocketEndpoint::ConnectionRequest);
    b.client.connectTo(b.port);
    QVERIFY(requests.wait());
    f.runtime().setAfterYield(nullptr);
    QVERIFY(left);

    // The server connection opened for the client goes with it, and the window listens again.
    QTRY_VERIFY(!b.server.connections.empty());
    QTRY_VERIFY(!b.server.lastIsOpen());
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    verifyListeningAlone(f);
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(f.window->reportedErrors().join(u'\n')));
    // A client that closed normally had its request delivered first; after a reset, what
    // came through is at most its beginning.
    const QByteArray &atServer = b.server.received.back();
    if (reset)
        QVERIFY(request.startsWith(atServer));
    else
        QCOMPARE(atServer, request);
    verifyRelayStillWorks(b);
}

QTEST_MAIN(tst_Faults)
#include "tst_faults.moc"
