// A session recorded by the real window between real peers, exported as pcapng and read back
// by tshark: each connection's bytes exactly, both ends' addresses, events as comments.
#include "capture/LiveCapture.h"
#include "capture/SessionCapture.h"
#include "session/SessionRecorder.h"
#include "support/HttpPeers.h"
#include "support/LoopbackPeers.h"
#include "support/TsharkReader.h"
#include "support/WindowFixture.h"
#include "net/EndpointEvent.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// The TCP stream whose handshake went to port, or -1.
int streamTo(const QString &file, quint16 port)
{
    for (const QByteArray &line : tsharkFields(file, {QStringLiteral("tcp.stream"), QStringLiteral("tcp.dstport")},
                                               QStringLiteral("tcp.flags.syn == 1 && tcp.flags.ack == 0"))) {
        // A missing field reads as an empty value and converts to 0, so a short line matches no
        // real port.
        const QList<QByteArray> fields = line.split('\t');
        if (fields.value(1).toUInt() == port)
            return fields.value(0).toInt();
    }
    return -1;
}

EndpointEvent endpointEvent(EndpointEvent::Kind kind, const QString &text, const QString &local = {}, quint16 localPort = 0,
                    const QString &peer = {}, quint16 peerPort = 0)
{
    EndpointEvent e;
    e.kind = kind;
    e.text = text;
    // An empty string gives a null address, which is what events without ends, such as
    // "Listening", carry.
    e.localAddress = QHostAddress(local);
    e.localPort = localPort;
    e.peerAddress = QHostAddress(peer);
    e.peerPort = peerPort;
    return e;
}

QByteArray comments(const QString &file)
{
    // The same name is the field and the filter: frames without a comment are dropped, and the
    // others give their texts in file order.
    return tsharkFields(file, {QStringLiteral("frame.comment")}, QStringLiteral("frame.comment")).join('\n');
}

} // namespace

// Recordings come from two sources here: a real window with real sockets, and a SessionRecorder
// fed by hand for endings that are hard to bring about on demand. In both cases exportPcapng
// writes the file and tshark is the judge of it, through streamTo, followStream and tsharkFields.
// The files of the tests share m_dir, so their names must differ.
class tst_CaptureSession final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void curlThroughTheRelayFollowsByteExact();
    void refusedAndUnresolvableAttemptsAreComments();
    void endingsOfARecordedSession_data();
    void endingsOfARecordedSession();

private:
    QString m_curl;
    QString m_python;
    QTemporaryDir m_dir;
};

void tst_CaptureSession::initTestCase()
{
    ApplicationSetup::apply(*qApp);
    m_curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    m_python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // A missing tool fails the run instead of skipping it, so absent tools cannot pass for a good
    // result.
    if (m_curl.isEmpty() || m_python.isEmpty() || !tsharkAvailable())
        QFAIL("curl, python3 and tshark are needed; scripts/setup.sh installs them");
}

// Relays one download with the recorder and a live capture running side by side, then puts both
// files through the same checks and compares them packet by packet.
void tst_CaptureSession::curlThroughTheRelayFollowsByteExact()
{
    QTemporaryDir site;
    // 307205 bytes, which is more than one packet can carry.
    const QByteArray content = randomBytes(300 * 1024 + 5, 11);
    QVERIFY(writeFile(site.filePath(QStringLiteral("payload.bin")), content));
    HttpServerProcess server;
    QVERIFY2(server.start(site.path()), "python3 -m http.server did not start");
    const quint16 serverPort = quint16(server.portText().toUInt());

    WindowFixture f;
    const quint16 listenPort = f.relayInLinkMode(QString::number(serverPort));
    // Captured live as well, while relaying.
    LiveCapture live;
    const QString liveFile = m_dir.filePath(QStringLiteral("live.pcapng"));
    QVERIFY(live.start(liveFile, f.window->recorder(), f.sckClient(), f.sckConnectToServer()).ok());
    // Watches from before the first connection, so a failure while relaying is counted; the count
    // is looked at after stop.
    QSignalSpy liveFailed(&live, &LiveCapture::failed);
    QProcess curl;
    // With --fail an HTTP error gives a non-zero exit code, not an error page taken for success.
    // curl gives up after 60 seconds, before the 90 allowed below.
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--fail"),
                        QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("--output"), QStringLiteral("/dev/null"),
                        QStringLiteral("http://127.0.0.1:%1/payload.bin").arg(listenPort)});
    QVERIFY(curl.waitForStarted());
    // The relay lives in this process and needs its event loop. QTRY keeps the loop running,
    // whereas waitForFinished would block it and curl would wait for an answer that could not
    // come.
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 90000);
    QCOMPARE(curl.exitCode(), 0);
    // http.server closes after answering; the window closes the client and listens again.
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));

    // What the window shows is the reference for the files. The two checks below tie it to the
    // request curl made and to the payload served.
    const QByteArray request = f.box("txtClientReturn")->text();
    const QByteArray response = f.box("txtServerReturn")->text();
    QVERIFY(request.startsWith("GET /payload.bin HTTP/1.1\r\n"));
    QVERIFY(response.endsWith(content));

    const session::Recording &recording = f.window->recorder();
    const QString exported = m_dir.filePath(QStringLiteral("session.pcapng"));
    const CaptureError error = exportPcapng(recording, {}, exported);
    QVERIFY2(error.ok(), qPrintable(error.message));
    // The live file is closed off before tshark reads it below.
    live.stop();
    QCOMPARE(liveFailed.count(), 0);

    for (const QString &file : {exported, liveFile}) {
        const int clientStream = streamTo(file, listenPort);
        const int serverStream = streamTo(file, serverPort);
        QVERIFY(clientStream >= 0 && serverStream >= 0 && clientStream != serverStream);
        // Client connection: the client's request, and what the relay forwarded to it.
        QCOMPARE(followStream(file, clientStream), std::make_pair(request, response));
        // Server connection: the relay's request, the server's answer.
        QCOMPARE(followStream(file, serverStream), std::make_pair(request, response));
        // tshark marks retransmissions, lost segments and wrong acknowledgements with this field,
        // so no output means that the written sequence numbers fit together.
        QCOMPARE(runTshark(file, {QStringLiteral("-Y"), QStringLiteral("tcp.analysis.flags")}).out, QByteArray());
        // A status of 1 is tshark's value for a checksum that was verified and found right.
        for (const QByteArray &status : tsharkFields(file, {QStringLiteral("tcp.checksum.status")}, QStringLiteral("tcp")))
            QCOMPARE(status, QByteArray("1"));
        // Both connections end with a FIN each way.
        QCOMPARE(tsharkFields(file, {QStringLiteral("tcp.stream")}, QStringLiteral("tcp.flags.fin == 1")).size(), 4);
        // Wireshark reads the exchange as HTTP. The ports are the system's choice, and one of
        // them may be a port that Wireshark gives to another protocol: both are named HTTP.
        const QStringList asHttp{QStringLiteral("-d"), QStringLiteral("tcp.port==%1,http").arg(listenPort),
                                 QStringLiteral("-d"), QStringLiteral("tcp.port==%1,http").arg(serverPort)};
        // The request crosses two connections, the client's and the server's, so it is found
        // twice.
        QCOMPARE(tsharkFields(file, {QStringLiteral("http.request.uri")}, QStringLiteral("http.request"), asHttp),
                 (QList<QByteArray>{"/payload.bin", "/payload.bin"}));
        // What was recorded before the live capture started is written first.
        const QByteArray notes = comments(file);
        QVERIFY2(notes.contains("Listening"), notes.constData());
    }
    // Both files hold the same packets.
    QCOMPARE(tsharkFields(liveFile, {QStringLiteral("frame.time_epoch"), QStringLiteral("tcp.seq_raw"), QStringLiteral("tcp.len")}, QStringLiteral("tcp")),
             tsharkFields(exported, {QStringLiteral("frame.time_epoch"), QStringLiteral("tcp.seq_raw"), QStringLiteral("tcp.len")}, QStringLiteral("tcp")));

    // One connection alone: the server connection and its events only.
    quint32 serverConnection = 0;
    // Picks the connection to the server that was really established. The 0 set beforehand stands
    // for none found, as the check below shows.
    for (const session::ConnectionRecord &connection : recording.connections()) {
        if (connection.side == session::Side::Server && connection.established)
            serverConnection = connection.id;
    }
    QVERIFY(serverConnection != 0);
    const QString one = m_dir.filePath(QStringLiteral("server.pcapng"));
    QVERIFY(exportPcapng(recording, {serverConnection}, one).ok());
    // tshark numbers streams from 0, so a file with one connection has no packet outside stream 0.
    QCOMPARE(tsharkFields(one, {QStringLiteral("tcp.stream")}, QStringLiteral("tcp.stream != 0")).size(), 0);
    QCOMPARE(followStream(one, 0), std::make_pair(request, response));
    // The first packet has to be the relay's SYN towards the server, even though the client's
    // connection was opened earlier in the recording.
    QCOMPARE(tsharkFields(one, {QStringLiteral("tcp.dstport")}, QStringLiteral("tcp")).first().toUInt(), uint(serverPort));
    // The listening event does not belong to the chosen connection, so it must be left out.
    QVERIFY(!comments(one).contains("Listening"));

}

// Makes one attempt at a port that refuses and one at a name that cannot be resolved, and expects
// both to survive the export as text.
void tst_CaptureSession::refusedAndUnresolvableAttemptsAreComments()
{
    RefusingPort refusing;
    WindowFixture f;
    f.pointAtServer(QString::number(refusing.port()));
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckError));
    f.click("cmdConnectToServer");
    // The top-level domain invalid is reserved, so this name cannot resolve on a proper resolver.
    f.pointAtServer(QStringLiteral("80"), QStringLiteral("nowhere.invalid"));
    f.click("cmdConnectToServer");
    // A name lookup may take much longer to fail than a refused connection, hence the longer
    // limit.
    QTRY_COMPARE_WITH_TIMEOUT(f.sckConnectToServer()->State(), int(sckError), 30000);

    const QString file = m_dir.filePath(QStringLiteral("failed.pcapng"));
    QVERIFY(exportPcapng(f.window->recorder(), {}, file).ok());
    // No packets for attempts that never stood, but each shows as an event.
    QCOMPARE(tsharkFields(file, {QStringLiteral("frame.number")}, QStringLiteral("tcp")).size(), 0);
    const QByteArray notes = comments(file);
    QVERIFY2(notes.contains(QByteArray::number(refusing.port())) && notes.contains("refused"), notes.constData());
    QVERIFY2(notes.contains("nowhere.invalid"), notes.constData());
    // Interfaces are numbered from 0, so at least one frame has to be on the second one.
    QVERIFY(tsharkFields(file, {QStringLiteral("frame.interface_id")}).contains("1"));
}

void tst_CaptureSession::endingsOfARecordedSession_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("ending");
    // The packets from the client's FIN on: its FIN and the ACK, the answer and its ACK, the end.
    QTest::addColumn<QList<QByteArray>>("flags");
    using K = EndpointEvent::Kind;
    // 0x0011 is FIN with ACK, 0x0010 a bare ACK, 0x0018 PSH with ACK and 0x0014 RST with ACK. An
    // orderly end takes two packets, the relay's FIN and its ACK.
    QTest::newRow("client half-closes, then closes") << "127.0.0.1" << int(K::PeerClosed)
        << QList<QByteArray>{"0x0011", "0x0010", "0x0018", "0x0010", "0x0011", "0x0010"};
    // A reset is one packet that nobody acknowledges, so this row is one shorter than the one
    // before.
    QTest::newRow("IPv6 client half-closes, then resets") << "::1" << int(K::PeerReset)
        << QList<QByteArray>{"0x0011", "0x0010", "0x0018", "0x0010", "0x0014"};
    QTest::newRow("half-closed, then closed by the user") << "::1" << int(K::ClosedByUser)
        << QList<QByteArray>{"0x0011", "0x0010", "0x0018", "0x0010", "0x0011", "0x0010"};
    QTest::newRow("half-closed, then failed") << "127.0.0.1" << int(K::Failed)
        << QList<QByteArray>{"0x0011", "0x0010", "0x0018", "0x0010", "0x0014"};
}

// Plays the same half-closed conversation into a recorder, varies just the last event, and checks
// the packets that the export makes up for it.
void tst_CaptureSession::endingsOfARecordedSession()
{
    QFETCH(QString, address);
    QFETCH(int, ending);
    QFETCH(QList<QByteArray>, flags);
    using K = EndpointEvent::Kind;
    using session::Side;

    session::SessionRecorder recorder;
    recorder.recordEvent(Side::Client, endpointEvent(K::Listening, QStringLiteral("Listening on port 8081")));
    // Both ends have the same address, so the ports 8081 and 40100 alone tell them apart.
    recorder.recordEvent(Side::Client, endpointEvent(K::Accepted, QStringLiteral("Client connected"), address, 8081, address, 40100));
    recorder.recordReceived(Side::Client, "GET / HTTP/1.0\r\n\r\n");
    // From here on the client may send nothing more: its FIN is written at this point, ahead of
    // the answer.
    recorder.recordEvent(Side::Client, endpointEvent(K::PeerFinished, QStringLiteral("Client finished sending")));
    // The relay still answers the half-closed client.
    recorder.recordSent(Side::Client, "HTTP/1.0 200 OK\r\n\r\nhello");
    recorder.recordEvent(Side::Client, endpointEvent(K(ending), QStringLiteral("The end")));
    // The ending is part of the name, and the four rows have four different endings, so no row
    // reads another's file.
    const QString file = m_dir.filePath(QStringLiteral("ending%1.pcapng").arg(ending));
    QVERIFY(exportPcapng(recorder, {}, file).ok());

    QCOMPARE(followStream(file, 0), std::make_pair(QByteArray("GET / HTTP/1.0\r\n\r\n"), QByteArray("HTTP/1.0 200 OK\r\n\r\nhello")));
    const QList<QByteArray> all = tsharkFields(file, {QStringLiteral("tcp.flags")}, QStringLiteral("tcp"));
    // The handshake and the request come before the compared tail, so there must be strictly more
    // packets. This also keeps the start index of mid above zero.
    QVERIFY(all.size() > flags.size());
    QCOMPARE(all.mid(all.size() - flags.size()), flags);
    // The first packet comes from the client's port, so the handshake is written in the direction
    // in which it was dialled.
    QCOMPARE(tsharkFields(file, {QStringLiteral("tcp.srcport")}, QStringLiteral("tcp")).first(), QByteArray("40100"));
    // A colon occurs in the IPv6 row addresses and not in the IPv4 ones.
    QCOMPARE(tsharkFields(file, {QStringLiteral("ip.version")}, QStringLiteral("tcp")).first(),
             address.contains(QLatin1Char(':')) ? QByteArray("6") : QByteArray("4"));
    QCOMPARE(runTshark(file, {QStringLiteral("-Y"), QStringLiteral("tcp.analysis.flags")}).out, QByteArray());
    // Each event is a comment once: on its packet, or as an event of its own.
    QCOMPARE(comments(file), QByteArray("Listening on port 8081\nClient connected\nClient finished sending\nThe end"));
}

// Unlike a test without a GUI this one creates the real window, so it needs a QApplication.
QTEST_MAIN(tst_CaptureSession)
#include "tst_capturesession.moc"
