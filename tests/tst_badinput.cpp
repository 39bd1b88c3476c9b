// What the user may type or paste into the real window: port and address texts of every
// kind, a send box of 10 MB, chunks of every byte value. Each gets its documented effect or
// a clear message, and the window goes on working afterwards.
#include "support/FaultPeers.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>

namespace {

// The by-hand rows of serverPortTexts click Send without filling the box, so this is what the
// window's send box must hold from the start. The port 81 in it is plain text and does not follow
// the port that the test really connects to.
const QByteArray kDefaultRequest = "GET / HTTP/1.1\r\nHost: localhost:81\r\n\r\n";

// One set of outcomes for two tests: the first two apply to listening, Connects and FailsSilently
// to the server address, and Message to both. The rows carry them as int, so the enum needs no
// registration as a meta type.
enum Outcome { SystemChosenPort, ThatPort, Connects, FailsSilently, Message };

// Every byte value, shifted by one after each 256, so that a lost or repeated block shows.
QByteArray countingBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Byte 255 is 255, byte 256 is (256 + 1) & 0xFF = 1 and byte 512 is 2, so neighbouring blocks
    // of 256 differ. The pattern starts over after 65536 bytes; a loss of exactly that much shows
    // in the size, which the test compares first.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i + i / 256) & 0xFF);
    return bytes;
}

// All 256 byte values, starting at start.
QByteArray everyByteValueFrom(int start)
{
    QByteArray bytes(256, Qt::Uninitialized);
    // The value wraps within the chunk: from 255 the bytes run 255, 0, 1 and so on up to 254, so
    // the zero byte comes second instead of first.
    for (int i = 0; i < 256; ++i)
        bytes[i] = char((start + i) & 0xFF);
    return bytes;
}

// %1 stands for port, %2 for the port below it.
QString withPort(QString text, quint16 port)
{
    // Text without a marker passes through unchanged, so the same call serves the rows with fixed
    // texts. With port 40002, "%2.5" becomes "40001.5".
    return text.replace(QLatin1String("%1"), QString::number(port)).replace(QLatin1String("%2"), QString::number(port - 1));
}

// A server that reads nothing until told to.
class PausedServer final : public QObject
{
public:
    PausedServer()
    {
        // Port 0 lets the system pick a free port, which portText() then gives. A constructor has
        // no result for a test to check, so a failure here ends the whole run.
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        // The connection is accepted by the event loop, so reader is still null right after a
        // client has connected. A further connection would replace the reader, so a test uses one
        // connection per server.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            if (QTcpSocket *socket = m_server.nextPendingConnection())
                reader = std::make_unique<PausedReader>(socket);
        });
    }
    QString portText() const { return QString::number(m_server.serverPort()); }

    // Null until the first connection has been accepted; wait for it before dereferencing.
    std::unique_ptr<PausedReader> reader;

private:
    QTcpServer m_server;
};

} // namespace

// Each test function sets up a fresh window for each of its rows, gives it one kind of input
// through its real controls, and compares the endpoint states, captions and reported errors. After
// a refusal the text is corrected in the same window and used again, which shows that the failure
// left nothing behind. Peers are real loopback sockets, so whatever depends on them is awaited
// with the QTRY macros, while plain comparisons demand that the effect is already there.
class tst_BadInput final : public QObject
{
    Q_OBJECT

private:
    static QString errors(const WindowFixture &f) { return f.window->reportedErrors().join(u'\n'); }
    // A client gets through to the window, is shown, and what it sends arrives unchanged.
    static void verifyClientSideWorks(WindowFixture &f)
    {
        // The window must be listening already, and it is listening again at the end. A failed
        // check in a helper like this one returns from the helper alone; the failure is recorded,
        // but the calling test carries on.
        QCOMPARE(f.sckClient()->State(), int(sckListening));
        PeerClient client;
        client.connectTo(quint16(f.sckClient()->LocalPort()));
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
        QCOMPARE(f.line("txtClientAddress")->text(), QStringLiteral("127.0.0.1 %1").arg(client.socket.localPort()));
        QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("C&lose"));
        // Emptied first, so that the comparison below sees this client's bytes and nothing from
        // before.
        f.box("txtClientReturn")->setText(QByteArray());
        client.socket.write("after");
        QTRY_COMPARE(f.box("txtClientReturn")->text(), QByteArray("after"));
        client.socket.disconnectFromHost();
        // Waits until the window has gone back to listening by itself, since callers look at the
        // listening port next.
        QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    }
    // A connection attempt that failed leaves sckError instead of sckClosed, but the button must
    // offer to connect and sending must be disabled in both cases.
    static void verifyServerClosed(WindowFixture &f, int state = sckClosed)
    {
        QCOMPARE(f.sckConnectToServer()->State(), state);
        QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
        QVERIFY(!f.button("cmdSendToServer")->isEnabled());
    }

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }

    void listenPortTexts_data();
    void listenPortTexts();
    void serverPortTexts_data();
    void serverPortTexts();
    void serverAddressTexts_data();
    void serverAddressTexts();
    void tenMegabyteSendBox_data();
    void tenMegabyteSendBox();
    void chunksOfEveryByteValue_data();
    void chunksOfEveryByteValue();
};

void tst_BadInput::listenPortTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << "" << int(SystemChosenPort) << "";
    QTest::newRow("letters") << "abc" << int(SystemChosenPort) << "";
    // Port 0 asks the system for a free port, and a text with no leading number is expected to
    // behave the same as 0.
    QTest::newRow("zero") << "0" << int(SystemChosenPort) << "";
    QTest::newRow("negative") << "-1" << int(Message) << "Port -1 is outside the range 0 to 65535";
    QTest::newRow("just above the range") << "65536" << int(Message) << "Port 65536 is outside the range 0 to 65535";
    QTest::newRow("far above the range") << "99999" << int(Message) << "Port 99999 is outside the range 0 to 65535";
    // One more than the largest 32-bit signed integer, 2147483647, so the conversion itself fails
    // and the message differs from the one for ports out of range.
    QTest::newRow("beyond 32 bits") << "2147483648" << int(Message) << "does not fit in a 32-bit integer";
    // Halves round to the even neighbour, so both half rows need an even port. With 40002,
    // "40002.5" goes down to 40002 and "40001.5" goes up to 40002. With 40001 they would give
    // 40002 and 40000, and both rows would fail.
    QTest::newRow("a half, down to even") << "%1.5" << int(ThatPort) << "";
    QTest::newRow("a half, up to even") << "%2.5" << int(ThatPort) << "";
    QTest::newRow("leading blank") << " %1" << int(ThatPort) << "";
    QTest::newRow("trailing letters") << "%1abc" << int(ThatPort) << "";
}

void tst_BadInput::listenPortTexts()
{
    QFETCH(QString, text);
    QFETCH(int, outcome);
    QFETCH(QString, message);
    ReservedPort reserved(true);
    const quint16 port = reserved.port();
    QVERIFY(port != 0);
    WindowFixture f;
    QSignalSpy reported(f.window.get(), &frmTCPPassThrough::errorReported);
    f.line("txtListenPort")->setText(withPort(text, port));
    // The port stays held until just before the click, so that another program has little chance
    // to take it, and it has to be free by the time the window listens on it.
    reserved.release();
    QTest::mouseClick(f.button("cmdListen"), Qt::LeftButton);

    if (outcome == Message) {
        QCOMPARE(reported.count(), 1);
        const QString shown = reported.at(0).at(0).toString();
        QVERIFY2(shown.contains(message), qPrintable(shown));
        // The range messages name the number themselves and were matched in full above. The other
        // message must quote the text that was typed, so that the user can tell what was refused.
        QVERIFY2(shown.contains(text) || message.startsWith(QLatin1String("Port")), qPrintable(shown));
        QCOMPARE(f.sckClient()->State(), int(sckClosed));
        QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("Liste&n"));
        QVERIFY(!f.button("cmdSendToClient")->isEnabled());
        QVERIFY(f.line("txtClientAddress")->text().isEmpty());
        // Port 0 is valid, so after the refusal the window can listen and the shared checks below
        // apply to this case too.
        f.line("txtListenPort")->setText(QStringLiteral("0"));
        QTest::mouseClick(f.button("cmdListen"), Qt::LeftButton);
    } else {
        QVERIFY2(reported.isEmpty(), qPrintable(errors(f)));
        QCOMPARE(f.sckClient()->State(), int(sckListening));
        QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
        if (outcome == ThatPort)
            QCOMPARE(f.sckClient()->LocalPort(), qint32(port));
        else
            QVERIFY(f.sckClient()->LocalPort() > 0);
    }
    // Listening again after the client reads the same text again.
    verifyClientSideWorks(f);
    // Going back to listening has read the text a second time and must arrive at the same port. A
    // port chosen by the system may differ each time, so it is not compared.
    if (outcome == ThatPort)
        QCOMPARE(f.sckClient()->LocalPort(), qint32(port));
    // Neither the corrected attempt nor the listening after the client may add a message.
    QCOMPARE(reported.count(), outcome == Message ? 1 : 0);
}

void tst_BadInput::serverPortTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("link");
    QTest::addColumn<bool>("valid");
    // This field is stricter than the listen port: "80.5" and "81abc" are refused here, while a
    // fraction or trailing letters are accepted there. Zero is refused as well, because a
    // connection needs a definite port. Blanks around the number are allowed.
    const struct
    {
        const char *name;
        const char *text;
        bool valid;
    } texts[] = {
        {"empty", "", false},
        {"letters", "abc", false},
        {"zero", "0", false},
        {"negative", "-1", false},
        {"just above the range", "65536", false},
        {"far above the range", "99999", false},
        {"beyond 32 bits", "2147483648", false},
        {"not a whole number", "80.5", false},
        {"trailing letters", "81abc", false},
        {"leading blank", " %1", true},
        {"trailing blank", "%1 ", true},
    };
    // Each text gives two rows, because the window reads the port both on a click and when a
    // client arrives in link mode, and both ways must judge it alike.
    for (const auto &row : texts) {
        QTest::addRow("%s, by hand", row.name) << QString::fromLatin1(row.text) << false << row.valid;
        QTest::addRow("%s, for a client in link mode", row.name) << QString::fromLatin1(row.text) << true << row.valid;
    }
}

void tst_BadInput::serverPortTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, link);
    QFETCH(bool, valid);
    PeerServer server;
    WindowFixture f;
    QSignalSpy reported(f.window.get(), &frmTCPPassThrough::errorReported);
    f.pointAtServer(withPort(text, server.port()));
    // Used for the invalid rows, whose texts have no port marker, so the message quotes exactly
    // what was put into the field.
    const QString expected = QStringLiteral("Invalid server port \"%1\": give a number from 1 to 65535").arg(text);

    if (!link) {
        QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
        if (valid) {
            QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
            QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Disconn&ect"));
            // The window can be connected before the server object has accepted, and
            // received.back() below needs that connection's entry.
            QTRY_VERIFY(server.lastIsOpen());
            QTest::mouseClick(f.button("cmdSendToServer"), Qt::LeftButton);
            QTRY_COMPARE(server.received.back(), kDefaultRequest);
            QVERIFY2(reported.isEmpty(), qPrintable(errors(f)));
        } else {
            // Compared without waiting: the message must be there when the click returns. The
            // empty connection list below shows that the port was refused before anything reached
            // the server.
            QCOMPARE(reported.count(), 1);
            QCOMPARE(reported.at(0).at(0).toString(), expected);
            verifyServerClosed(f);
            QVERIFY(server.connections.empty());
            // Corrected, the next click connects.
            f.pointAtServer(server.portText());
            QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
            QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        }
        return;
    }

    QTest::mouseClick(f.button("cmdLink"), Qt::LeftButton);
    f.listenOnFreePort();
    // Kept for the second client, which comes in on the same port without the window being told to
    // listen again.
    const quint16 listenPort = quint16(f.sckClient()->LocalPort());
    PeerClient client;
    // Connected on its own side before the window hears of it, so that a refusal reaches a
    // connection that stands.
    client.connectTo(listenPort);
    QVERIFY(client.socket.waitForConnected(5000));
    if (valid) {
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
        // Not awaited: by the time the client side shows as connected, the connection to the
        // server must already stand.
        QCOMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        QVERIFY(f.window->blnServerOpenedForClientValue());
        QVERIFY2(reported.isEmpty(), qPrintable(errors(f)));
        return;
    }
    // The request fails with the message and the client is turned away; the window still
    // listens, and with the port corrected the next client gets through.
    QTRY_COMPARE(reported.count(), 1);
    QCOMPARE(reported.at(0).at(0).toString(), expected);
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
    QVERIFY(!f.button("cmdSendToClient")->isEnabled());
    QVERIFY(f.line("txtClientAddress")->text().isEmpty());
    verifyServerClosed(f);
    QVERIFY(server.connections.empty());

    // The port is read afresh for each client, so correcting the field is enough.
    f.pointAtServer(server.portText());
    PeerClient next;
    next.connectTo(listenPort);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QCOMPARE(reported.count(), 1);
}

void tst_BadInput::serverAddressTexts_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("ipv6Server");
    QTest::addColumn<int>("outcome");
    // Holds 256 characters and begins with the null character, so code that stopped at a null
    // would see an empty address.
    QString everyCharacter;
    for (int c = 0; c < 256; ++c)
        everyCharacter.append(QChar(c));
    QTest::newRow("empty") << "" << false << int(Message);
    QTest::newRow("blanks only") << "   " << false << int(Message);
    QTest::newRow("IPv6 loopback") << "::1" << true << int(Connects);
    QTest::newRow("IPv6 loopback in brackets") << "[::1]" << true << int(Connects);
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]" << false << int(Connects);
    QTest::newRow("blanks around") << "  127.0.0.1  " << false << int(Connects);
    QTest::newRow("no such host") << "no such host" << false << int(FailsSilently);
    QTest::newRow("blank inside an address") << "127.0.0.1 extra" << false << int(FailsSilently);
    // A single label of this length is far beyond the 63 characters that DNS allows. The next row
    // has labels of two characters, 9,999 characters in all, so there it is the whole name that is
    // too long.
    QTest::newRow("10,000 characters") << QString(10000, u'a') << false << int(FailsSilently);
    QTest::newRow("10,000 characters of labels") << QStringLiteral("ab.").repeated(3333) << false << int(FailsSilently);
    QTest::newRow("every character up to 255") << everyCharacter << false << int(FailsSilently);
}

void tst_BadInput::serverAddressTexts()
{
    QFETCH(QString, address);
    QFETCH(bool, ipv6Server);
    QFETCH(int, outcome);
    QTcpServer server;
    // A machine without IPv6 skips those rows instead of failing them.
    if (!server.listen(ipv6Server ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, 0))
        QSKIP("this machine cannot listen on that loopback address");
    WindowFixture f;
    QSignalSpy reported(f.window.get(), &frmTCPPassThrough::errorReported);
    f.pointAtServer(QString::number(server.serverPort()), address);
    QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);

    switch (outcome) {
    case Connects:
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Disconn&ect"));
        QVERIFY(f.button("cmdSendToServer")->isEnabled());
        QTRY_VERIFY(server.hasPendingConnections());
        QVERIFY2(reported.isEmpty(), qPrintable(errors(f)));
        // The shared ending below corrects a bad address, so a row that has connected is finished
        // here.
        return;
    case Message:
        QCOMPARE(reported.count(), 1);
        QCOMPARE(reported.at(0).at(0).toString(), QStringLiteral("No server address given: type a host name or an address"));
        verifyServerClosed(f);
        break;
    case FailsSilently:
        // A host name may have to be looked up before it fails, hence the longer wait. The failure
        // shows in the endpoint's state and not as a reported error.
        QTRY_COMPARE_WITH_TIMEOUT(f.sckConnectToServer()->State(), int(sckError), 15000);
        verifyServerClosed(f, sckError);
        QVERIFY2(reported.isEmpty(), qPrintable(errors(f)));
        // The next click clears the failure.
        QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
        // This click only takes the state from sckError back to closed; it does not connect. That
        // is why another click follows once the address has been corrected.
        verifyServerClosed(f);
        break;
    }
    // The text was all that was wrong.
    f.pointAtServer(QString::number(server.serverPort()), ipv6Server ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
    QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QCOMPARE(reported.count(), outcome == Message ? 1 : 0);
}

void tst_BadInput::tenMegabyteSendBox_data()
{
    QTest::addColumn<bool>("toServer");
    QTest::newRow("to the server") << true;
    QTest::newRow("to the client") << false;
}

void tst_BadInput::tenMegabyteSendBox()
{
    QFETCH(bool, toServer);
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    PausedServer pausedServer;
    PeerServer server;
    QTcpSocket pausedClient;
    std::unique_ptr<PausedReader> clientReader;
    f.listenOnFreePort();
    const quint16 listenPort = quint16(f.sckClient()->LocalPort());
    if (toServer) {
        f.pointAtServer(pausedServer.portText());
        QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        QTRY_VERIFY(pausedServer.reader);
    } else {
        pausedClient.connectToHost(QHostAddress::LocalHost, listenPort);
        QVERIFY(pausedClient.waitForConnected(5000));
        // Set up before the window is asked to send anything, so that no part of the payload is
        // read early.
        clientReader = std::make_unique<PausedReader>(&pausedClient);
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    }
    PausedReader &reader = toServer ? *pausedServer.reader : *clientReader;
    const char *boxName = toServer ? "txtSendToServer" : "txtSendToClient";
    // The extra 17 bytes make the payload end in the middle of a 256-byte block, so a cut to whole
    // blocks would show.
    const QByteArray payload = countingBytes(10 * 1024 * 1024 + 17);
    f.box(boxName)->setText(payload);
    QTest::mouseClick(f.button(toServer ? "cmdSendToServer" : "cmdSendToClient"), Qt::LeftButton);

    // The click has returned while the receiver takes nothing, and the window goes on with
    // the other side meanwhile.
    if (toServer) {
        PeerClient client;
        client.connectTo(listenPort);
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
        client.socket.write("meanwhile");
        QTRY_COMPARE(f.box("txtClientReturn")->text(), QByteArray("meanwhile"));
    } else {
        f.pointAtServer(server.portText());
        QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        QTRY_VERIFY(server.lastIsOpen());
        server.last()->write("meanwhile");
        QTRY_COMPARE(f.box("txtServerReturn")->text(), QByteArray("meanwhile"));
    }
    SocketEndpoint *sending = toServer ? f.sckConnectToServer() : f.sckClient();
    // Bytes still queued in the window, with none taken by the reader, prove that the exchange
    // above took place while this send was stalled.
    QVERIFY(sending->bytesToWrite() > 0);
    QVERIFY(reader.received.isEmpty());

    reader.resume();
    QTRY_COMPARE_WITH_TIMEOUT(reader.received.size(), payload.size(), 60000);
    QVERIFY(reader.received == payload);
    // Sending leaves the text in the box, so the user can send it again.
    QVERIFY(f.box(boxName)->text() == payload);
    QCOMPARE(sending->bytesToWrite(), 0);
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(errors(f)));
}

void tst_BadInput::chunksOfEveryByteValue_data()
{
    QTest::addColumn<bool>("toServer");
    QTest::addColumn<bool>("byHand");
    QTest::newRow("forwarded to the server") << true << false;
    QTest::newRow("forwarded to the client") << false << false;
    QTest::newRow("sent to the server by hand") << true << true;
    QTest::newRow("sent to the client by hand") << false << true;
}

void tst_BadInput::chunksOfEveryByteValue()
{
    QFETCH(bool, toServer);
    QFETCH(bool, byHand);
    PeerServer server;
    WindowFixture f;
    f.pointAtServer(server.portText());
    // Link mode opens the server connection when the client arrives; by hand it has to be opened
    // here. Either way both sides are connected before the first chunk.
    if (!byHand)
        QTest::mouseClick(f.button("cmdLink"), Qt::LeftButton);
    else
        QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
    f.listenOnFreePort();
    PeerClient client;
    client.connectTo(quint16(f.sckClient()->LocalPort()));
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QTRY_VERIFY(server.lastIsOpen());
    // Clears what the boxes held at the start, so that after forwarding they hold the three chunks
    // and nothing else.
    QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);

    // Three chunks, each all 256 values, each starting elsewhere; each arrives before the next.
    const QByteArray &received = toServer ? server.received.back() : client.received;
    QByteArray sent;
    for (int start : {0, 1, 255}) {
        const QByteArray chunk = everyByteValueFrom(start);
        sent += chunk;
        if (byHand) {
            f.box(toServer ? "txtSendToServer" : "txtSendToClient")->setText(chunk);
            QTest::mouseClick(f.button(toServer ? "cmdSendToServer" : "cmdSendToClient"), Qt::LeftButton);
        } else {
            (toServer ? client.socket : *server.last()).write(chunk);
        }
        // Waiting for the running total, 256, then 512, then 768, keeps the chunks apart; written
        // back to back, TCP could deliver them as one.
        QTRY_COMPARE(received.size(), sent.size());
    }
    QCOMPARE(received, sent);
    // Forwarded bytes are added to the sender's return box and to the other side's send box, so
    // both hold all 768. By hand each setText replaces the chunk before it, so the send box would
    // hold only the last one.
    if (!byHand) {
        QCOMPARE(f.box(toServer ? "txtClientReturn" : "txtServerReturn")->text(), sent);
        QCOMPARE(f.box(toServer ? "txtSendToServer" : "txtSendToClient")->text(), sent);
    }
    QVERIFY2(f.window->reportedErrors().isEmpty(), qPrintable(errors(f)));
}

// Creates the QApplication that the widgets need and that initTestCase reaches through qApp.
QTEST_MAIN(tst_BadInput)
#include "tst_badinput.moc"
