// The real program replaying recorded conversations and serving them, without a window and
// without a display: against python's http.server, against a server of the test's own that
// shows the pace at which turns arrive, to curl, and the exit statuses a script relies on.
#include "capture/PcapngFile.h"
#include "replay/CaptureImport.h"
#include "support/HttpPeers.h"
#include "support/LoopbackCapture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using session::Direction;

namespace {

// RELAY_EXECUTABLE has to expand to a string literal. initTestCase checks that the path it gives
// can be run.
const QString kProgram = QStringLiteral(RELAY_EXECUTABLE);
// The base, in microseconds, for the times of the records made by hand.
constexpr qint64 kStart = 1700000000000000;

// No display of any kind: a window, or a QApplication, could not start in it.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Removed too, because a platform chosen here, such as offscreen, would let a QApplication
    // start without a display and hide the mistake.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

// An exitCode of -1 means that the program did not start, ran out of time or crashed. No test
// expects it as a status, so such a run fails the comparison.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program to its end while this event loop goes on, so that servers of the test answer it.
Run runProgram(const QStringList &arguments, int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    // Set up before the start, so the signal is not missed however soon the program ends.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(kProgram, arguments);
    Run run;
    // The wait runs this thread's event loop, which is what lets QTcpServer objects of the test
    // accept and answer meanwhile.
    if (!process.waitForStarted() || !finished.wait(timeoutMs)) {
        process.kill();
        // Waits for the killed process to be gone before its QProcess is destroyed. The run
        // returned has no output and keeps -1.
        process.waitForFinished();
        return run;
    }
    // After a crash, exitCode() has no meaning, so it is not passed on.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// What curl --trace says it sent and received: the hex columns of its "=> Send" and "<= Recv"
// sections.
std::pair<QByteArray, QByteArray> tracedBytes(const QByteArray &trace)
{
    QByteArray sent;
    QByteArray received;
    // The stream that the hex lines now belong to, or null in sections that are not counted.
    QByteArray *into = nullptr;
    for (const QByteArray &line : trace.split('\n')) {
        if (line.startsWith("=> Send header") || line.startsWith("=> Send data")) {
            into = &sent;
        } else if (line.startsWith("<= Recv header") || line.startsWith("<= Recv data")) {
            into = &received;
        } else if (line.startsWith("==") || line.startsWith("<=") || line.startsWith("=>")) {
            // Any other section, such as "== Info", ends the one before. This test has to follow
            // the two above, since their headings begin with the same arrows.
            into = nullptr;
        } else if (into && line.size() > 6 && line[4] == ':') {
            // A line such as "0000: 47 45 54 20" has its offset in columns 0 to 3, a colon in
            // column 4 and hex from column 6 on. Sixteen bytes of three columns each make 48; what
            // follows is the same data as text and must not be read as hex. The example adds "GET
            // " to the stream.
            for (const QByteArray &hex : line.mid(6, 48).split(' ')) {
                // A short last line is padded with spaces, which split into empty pieces.
                if (hex.size() == 2)
                    into->append(QByteArray::fromHex(hex));
            }
        }
    }
    return {sent, received};
}

// Joins the chunks of one connection and one direction in the order of recording. If none match,
// the result is empty.
QByteArray streamOf(const session::Recording &recording, quint32 connection, Direction direction)
{
    QByteArray bytes;
    for (size_t i = 0; i < recording.chunks().size(); ++i) {
        const session::ChunkRecord &chunk = recording.chunks()[i];
        if (chunk.connection == connection && chunk.dir() == direction)
            bytes += recording.bytesOf(chunk);
    }
    return bytes;
}

// Makes a record of connection 1, the number under which initTestCase lists its one connection.
// Records that open or finish it carry no bytes.
CaptureRecord record(CaptureRecord::Kind kind, qint64 time, CaptureOrigin origin, const QByteArray &bytes = {})
{
    CaptureRecord r;
    r.kind = kind;
    r.timeUs = time;
    r.connection = 1;
    r.origin = origin;
    r.bytes = bytes;
    return r;
}

// A line server that answers each line with the line in capitals, after a delay, and notes
// when each line came and each answer went. It closes after the last line, "three".
class DelayedEchoServer final : public QObject
{
public:
    explicit DelayedEchoServer(int delayMs) : m_delayMs(delayMs)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = m_server.nextPendingConnection();
            // Times count from the newest connection. The clock and the pending bytes are shared
            // by all connections, so the server is meant for one at a time.
            m_clock.start();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // TCP keeps no line boundaries: a read may end within a line or hold several, so
                // the bytes collect here until a newline comes.
                m_pending += socket->readAll();
                qsizetype end;
                // Takes out each complete line: "one\ntwo\nth" gives two lines and leaves "th" for
                // the next read.
                while ((end = m_pending.indexOf('\n')) >= 0) {
                    const QByteArray line = m_pending.left(end);
                    m_pending.remove(0, end + 1);
                    note("came " + line);
                    // Each line has a timer of its own and nothing blocks, so lines that arrive
                    // together are all noted before the first answer goes. With the socket as
                    // context, a timer does nothing once the socket is gone.
                    QTimer::singleShot(m_delayMs, socket, [this, socket, line] {
                        socket->write(line.toUpper() + '\n');
                        note("went " + line.toUpper());
                        if (line == "three")
                            socket->disconnectFromHost();
                    });
                }
            });
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    QList<QByteArray> timeline() const { return m_timeline; }
    // Milliseconds since the connection came, or -1 for something that did not happen.
    qint64 when(const QByteArray &what) const { return m_times.value(what, -1); }

private:
    // Keeps the order in one container and the time in another, since the hash by itself would
    // lose the order.
    void note(const QByteArray &what)
    {
        m_timeline << what;
        m_times.insert(what, m_clock.elapsed());
    }

    int m_delayMs;
    QTcpServer m_server;
    QElapsedTimer m_clock;
    QByteArray m_pending;
    QList<QByteArray> m_timeline;
    QHash<QByteArray, qint64> m_times;
};

} // namespace

class tst_Replay final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void captureOfCurlMatchesItsTrace();
    void replayAgainstHttpServer_data();
    void replayAgainstHttpServer();
    void pacesAtTheServer_data();
    void pacesAtTheServer();
    void servesRecordingToCurl();
    void exitStatuses_data();
    void exitStatuses();

private:
    QString m_curl;
    QTemporaryDir m_folder;
    // The folder that the HTTP server serves. Tests that change its page.txt write the first
    // contents back, because the tests after them count on it.
    QString m_site;
    QString m_capture;       // curl ↔ http.server, captured by dumpcap
    QString m_lines;         // three turns with recorded gaps
    // What curl itself reported, taken without the capture, so it can vouch for what the import
    // reads.
    QByteArray m_curlSent;
    QByteArray m_curlReceived;
    std::unique_ptr<HttpServerProcess> m_http;
};

// Prepares once what the tests share: a running HTTP server, a capture of one curl request with
// curl's own trace of it, and a capture of three lines made by hand. If anything here fails, Qt
// Test runs none of the test functions.
void tst_Replay::initTestCase()
{
    m_curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    const QString dumpcap = QStandardPaths::findExecutable(QStringLiteral("dumpcap"));
    if (m_curl.isEmpty() || dumpcap.isEmpty())
        QFAIL("curl and dumpcap are needed; scripts/setup.sh installs them");
    QVERIFY2(QFileInfo(kProgram).isExecutable(), qPrintable(kProgram));

    m_site = m_folder.filePath(QStringLiteral("site"));
    QVERIFY(QDir().mkpath(m_site));
    QVERIFY(writeFile(m_site + QStringLiteral("/page.txt"), "hello world\n"));
    m_http = std::make_unique<HttpServerProcess>();
    QVERIFY(m_http->start(m_site));

    m_capture = m_folder.filePath(QStringLiteral("curl.pcapng"));
    LoopbackCapture capture;
    // The capture runs before curl starts, so the opening of the connection is in the file as
    // well.
    QVERIFY(capture.start(QStringLiteral("tcp port %1").arg(m_http->portText())));
    const QString trace = m_folder.filePath(QStringLiteral("curl.trace"));
    QProcess curl;
    // The trace goes to a file, which leaves standard output to the page alone.
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--trace"), trace,
                        QStringLiteral("http://127.0.0.1:%1/page.txt").arg(m_http->portText())});
    QVERIFY(curl.waitForFinished(30000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello world\n"));
    QFile traceFile(trace);
    QVERIFY(traceFile.open(QIODevice::ReadOnly));
    // Sent comes first and received second, in the order of the pair that tracedBytes returns.
    std::tie(m_curlSent, m_curlReceived) = tracedBytes(traceFile.readAll());
    QVERIFY(m_curlSent.startsWith("GET /page.txt HTTP/1.1\r\n"));
    QVERIFY(capture.finish(m_capture, QStringLiteral("tcp.port==%1").arg(m_http->portText())));
    // The whole exchange, both FINs, is in the file.
    QCOMPARE(replay::importCapture(m_capture).recording->connections().size(), size_t(1));
    // A connection that is no longer open shows that its end was captured, and not just its data.
    QVERIFY(!replay::importCapture(m_capture).recording->connections().front().isOpen());

    // Three turns a line each, 400 ms apart, each answered at once.
    using K = CaptureRecord::Kind;
    CaptureRecording lines;
    lines.connections.push_back({1, {QStringLiteral("127.0.0.1"), 40000}, {QStringLiteral("127.0.0.1"), 7000}});
    lines.records.push_back(record(K::Opened, kStart, CaptureOrigin::Initiator));
    const QList<QByteArray> words{"one", "two", "three"};
    for (int i = 0; i < words.size(); ++i) {
        // The lines are at 1, 401 and 801 ms after kStart, and each answer comes 1 ms after its
        // line.
        lines.records.push_back(record(K::Data, kStart + 400000 * i + 1000, CaptureOrigin::Initiator, words[i] + '\n'));
        lines.records.push_back(record(K::Data, kStart + 400000 * i + 2000, CaptureOrigin::Acceptor, words[i].toUpper() + '\n'));
    }
    // Has to lie after the last answer, which is at 802 ms.
    lines.records.push_back(record(K::Finished, kStart + 900000, CaptureOrigin::Initiator));
    lines.records.push_back(record(K::Finished, kStart + 900001, CaptureOrigin::Acceptor));
    m_lines = m_folder.filePath(QStringLiteral("lines.pcapng"));
    QVERIFY(writePcapngFile(lines, {}, m_lines).ok());
}

// Holds two independent accounts of the same exchange against each other: the packets as imported
// and the bytes curl says it handled. The client's side is imported as ClientToRelay and
// RelayToClient.
void tst_Replay::captureOfCurlMatchesItsTrace()
{
    const replay::CaptureImport import = replay::importCapture(m_capture);
    QVERIFY2(import.outcome.ok(), qPrintable(import.outcome.error));
    const session::Recording &recording = *import.recording;
    const quint32 id = recording.connections().front().id;
    QCOMPARE(streamOf(recording, id, Direction::ClientToRelay), m_curlSent);
    QCOMPARE(streamOf(recording, id, Direction::RelayToClient), m_curlReceived);
}

void tst_Replay::replayAgainstHttpServer_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QString>("pace");
    QTest::addColumn<int>("status");

    QTest::newRow("same page, turn by turn") << QByteArray("hello world\n") << "turns" << 0;
    QTest::newRow("same page, fast") << QByteArray("hello world\n") << "fast" << 0;
    QTest::newRow("same page, as recorded") << QByteArray("hello world\n") << "recorded" << 0;
    // "there" is as long as "world" and differs from it in all five letters, which gives the 5
    // bytes that the test expects in the report.
    QTest::newRow("changed page") << QByteArray("hello there\n") << "turns" << 1;
}

void tst_Replay::replayAgainstHttpServer()
{
    QFETCH(QByteArray, served);
    QFETCH(QString, pace);
    QFETCH(int, status);

    // The live server reads the file when it is asked, so it needs no restart to serve other
    // contents.
    QVERIFY(writeFile(m_site + QStringLiteral("/page.txt"), served));
    // Each row saves to its own file, named after its tag: "same page, fast" becomes
    // "replay-same-page,-fast.pcapng".
    const QString saved = m_folder.filePath(QStringLiteral("replay-%1.pcapng").arg(QTest::currentDataTag()).replace(u' ', u'-'));
    // The Date header changes with the clock and Last-Modified with each rewriting of the page, so
    // without the two rules even the same page would differ.
    const Run run = runProgram({QStringLiteral("--replay"), m_capture, QStringLiteral("--server"),
                                QStringLiteral("127.0.0.1:") + m_http->portText(), QStringLiteral("--pace"), pace,
                                QStringLiteral("--ignore"), QStringLiteral("Date: [^\\r\\n]*"), QStringLiteral("--ignore"),
                                QStringLiteral("Last-Modified: [^\\r\\n]*"), QStringLiteral("--save-replay"), saved});
    // Written back before the checks on the run, since a failing check leaves the function at
    // once.
    QVERIFY(writeFile(m_site + QStringLiteral("/page.txt"), "hello world\n"));
    QVERIFY2(run.exitCode == status, run.out + run.err);
    const QList<QByteArray> lines = run.out.split('\n');
    QVERIFY2(lines.size() >= 2, run.out.constData());
    if (status == 0) {
        QCOMPARE(lines[1], QByteArray("identical"));
    } else {
        // The request is turn 1 and the answer turn 2, but only the server's turn is compared,
        // hence 1 of 1. The offset counts from the start of the answer, headers included, so it is
        // looked up in what curl received.
        QCOMPARE(lines[1], QByteArray("5 bytes differ in 1 of 1 turns; first difference at turn 2, offset ")
                     + QByteArray::number(m_curlReceived.indexOf("world")));
        QVERIFY2(run.out.contains("\n-hello world\\n\n+hello there\\n\n"), run.out.constData());
        QVERIFY2(run.out.contains("--- recorded turn 2 (server, "), run.out.constData());
    }

    // The replay itself is a capture: the request as recorded, and the page as served now.
    const replay::CaptureImport again = replay::importCapture(saved);
    QVERIFY2(again.outcome.ok(), qPrintable(again.outcome.error));
    QCOMPARE(again.recording->connections().size(), size_t(1));
    const session::ConnectionRecord &connection = again.recording->connections().front();
    // In the saved file the program itself was the client, so the connection is on the server's
    // side and its directions are RelayToServer and ServerToRelay, unlike in the curl capture.
    QCOMPARE(connection.side, session::Side::Server);
    QCOMPARE(connection.peerPort, m_http->portText().toUShort());
    QCOMPARE(streamOf(*again.recording, connection.id, Direction::RelayToServer), m_curlSent);
    // Compares from the blank line after the headers on, because the headers hold times that
    // differ from the recording.
    QVERIFY(streamOf(*again.recording, connection.id, Direction::ServerToRelay).endsWith("\r\n\r\n" + served));
}

void tst_Replay::pacesAtTheServer_data()
{
    QTest::addColumn<QString>("pace");
    QTest::newRow("turn by turn") << "turns";
    QTest::newRow("fast") << "fast";
    QTest::newRow("as recorded") << "recorded";
}

void tst_Replay::pacesAtTheServer()
{
    QFETCH(QString, pace);

    // Answers come 300 ms after each line; the quiet time is far longer, so that only an
    // answer of the recorded size lets the next turn go.
    DelayedEchoServer server(300);
    QVERIFY(server.listen());
    const Run run = runProgram({QStringLiteral("--replay"), m_lines, QStringLiteral("--server"),
                                QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("--pace"), pace,
                                QStringLiteral("--quiet"), QStringLiteral("3000")});
    const QList<QByteArray> timeline = server.timeline();
    // Three lines and three answers. A run that broke off early stops here, before its order is
    // looked at.
    QCOMPARE(timeline.size(), 6);
    QVERIFY2(timeline.count("came one") == 1 && timeline.count("came two") == 1 && timeline.count("came three") == 1,
             timeline.join(", ").constData());
    // indexOf gives -1 for an entry that is missing, which would count as before everything, so
    // the lines' presence is checked first.
    const auto before = [&](const QByteArray &a, const QByteArray &b) { return timeline.indexOf(a) < timeline.indexOf(b); };
    QVERIFY(before("came one", "came two") && before("came two", "came three"));
    if (pace == QLatin1String("turns")) {
        // Each turn waits for the answer to the one before.
        QCOMPARE(timeline, (QList<QByteArray>{"came one", "went ONE", "came two", "went TWO", "came three", "went THREE"}));
        QVERIFY2(run.exitCode == 0, run.out + run.err);
    } else if (pace == QLatin1String("fast")) {
        // Every turn is there before the first answer leaves.
        QVERIFY2(before("came three", "went ONE"), timeline.join(", ").constData());
        // Sending early does not change the verdict: the answers are the recorded ones, so the run
        // is identical.
        QVERIFY2(run.exitCode == 0, run.out + run.err);
    } else {
        // The recorded 400 ms between the turns, not the answers, set the pace.
        QVERIFY2(server.when("came two") - server.when("came one") >= 300, timeline.join(", ").constData());
        QVERIFY2(server.when("came three") - server.when("came two") >= 300, timeline.join(", ").constData());
        // Either verdict of a finished comparison will do at this pace; 2 and 3 stand for a run
        // that could not be done.
        QVERIFY2(run.exitCode == 0 || run.exitCode == 1, run.out + run.err);
    }
}

void tst_Replay::servesRecordingToCurl()
{
    QProcess serving;
    serving.setProcessEnvironment(withoutDisplay());
    // Port 0 lets the system pick a free one, which the program then reports. With --once it ends
    // by itself after serving, as the end of the test checks.
    serving.start(kProgram, {QStringLiteral("--serve"), m_capture, QStringLiteral("--listen-port"), QStringLiteral("0"),
                             QStringLiteral("--once")});
    QVERIFY(serving.waitForStarted());
    QByteArray said;
    const QRegularExpression portPattern(QStringLiteral("on port (\\d+)"));
    QRegularExpressionMatch match;
    // Each try adds the output that has come since to what was said before and searches the whole
    // of it, so the comma expression both reads and matches.
    QTRY_VERIFY_WITH_TIMEOUT((said += serving.readAllStandardOutput(), match = portPattern.match(QString::fromLatin1(said))).hasMatch(), 15000);

    // The live server now serves something else: the answer can only come from the recording.
    QVERIFY(writeFile(m_site + QStringLiteral("/page.txt"), "not what was recorded\n"));
    QProcess curl;
    // --include prints the headers before the body, so the output is the entire answer and can be
    // compared with the bytes traced at the recording, old Date header included.
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--include"),
                        QStringLiteral("--max-time"), QStringLiteral("20"),
                        QStringLiteral("http://127.0.0.1:%1/page.txt").arg(match.captured(1))});
    QVERIFY(curl.waitForFinished(30000));
    // The page is put back before the first check of the result, so a failure here does not spoil
    // the tests that follow.
    QVERIFY(writeFile(m_site + QStringLiteral("/page.txt"), "hello world\n"));
    QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
    QCOMPARE(curl.readAllStandardOutput(), m_curlReceived);
    QVERIFY(serving.waitForFinished(10000));
    QCOMPARE(serving.exitCode(), 0);
}

// Whole arguments in capitals, such as LINES or ECHO, stand for paths and addresses known only at
// run time; exitStatuses fills them in. The statuses expected are 0 for identical, 1 for a
// difference, 2 for arguments or files that cannot be used and 3 for a network failure.
void tst_Replay::exitStatuses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");

    QTest::newRow("identical") << QStringList{"--replay", "LINES", "--server", "ECHO", "--pace", "fast"} << 0 << "identical";
    // The rule for TWO does not cover the answer that was altered. The next row needs two rules,
    // since the recording holds "ONE" where the server says "Uno".
    QTest::newRow("differs") << QStringList{"--replay", "LINES", "--server", "ALTERED", "--ignore", "TWO"} << 1 << "differ in";
    QTest::newRow("ignore rules make it identical")
        << QStringList{"--replay", "LINES", "--server", "ALTERED", "--ignore", "ONE", "--ignore", "Uno"} << 0 << "identical";
    QTest::newRow("no server") << QStringList{"--replay", "LINES"} << 2 << "--server HOST:PORT";
    QTest::newRow("bad pace") << QStringList{"--replay", "LINES", "--server", "ECHO", "--pace", "slow"} << 2 << "\"slow\"";
    // Two open brackets do not form a valid regular expression, and the message must quote them.
    QTest::newRow("bad ignore rule") << QStringList{"--replay", "LINES", "--server", "ECHO", "--ignore", "(("} << 2 << "\"((\"";
    QTest::newRow("missing file") << QStringList{"--replay", "MISSING", "--server", "ECHO"} << 2 << "Cannot open";
    QTest::newRow("truncated file") << QStringList{"--replay", "TRUNCATED", "--server", "ECHO"} << 2 << "cut short at byte";
    // The file holds a single connection, so there is no ninth.
    QTest::newRow("no such connection") << QStringList{"--replay", "LINES", "--connection", "9", "--server", "ECHO"} << 2 << "#9";
    QTest::newRow("unknown option") << QStringList{"--replay", "LINES", "--server", "ECHO", "--colour"} << 2 << "colour";
    QTest::newRow("server unreachable") << QStringList{"--replay", "LINES", "--server", "CLOSED"} << 3 << "Connection refused";
    QTest::newRow("serve without a port") << QStringList{"--serve", "LINES"} << 2 << "--listen-port";
    // The echo server still listens on that port while the program runs.
    QTest::newRow("serve on a port in use") << QStringList{"--serve", "LINES", "--listen-port", "ECHOPORT", "--once"} << 3 << "Cannot listen";
}

void tst_Replay::exitStatuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);

    // The echo answers each line in capitals, as recorded; the altered one answers "one" with
    // "Uno" instead.
    QTcpServer echo;
    QTcpServer altered;
    for (QTcpServer *server : {&echo, &altered}) {
        QVERIFY(server->listen(QHostAddress::LocalHost, 0));
        const bool alter = server == &altered;
        connect(server, &QTcpServer::newConnection, this, [server, alter] {
            QTcpSocket *socket = server->nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket, alter] {
                // Answers whatever has arrived at once; toUpper leaves the newlines as they are.
                QByteArray answer = socket->readAll().toUpper();
                socket->write(alter ? answer.replace("ONE", "Uno") : answer);
            });
        });
    }
    QTcpServer closed;
    // Listening for a moment finds a port that was free. Once closed, nothing accepts there, and a
    // connection attempt is refused.
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    QFile lines(m_lines);
    QVERIFY(lines.open(QIODevice::ReadOnly));
    const QString truncated = m_folder.filePath(QStringLiteral("truncated.pcapng"));
    // Ten bytes less leave the last block of the file incomplete.
    QVERIFY(writeFile(truncated, lines.readAll().chopped(10)));

    // Arguments are replaced only when they match as a whole, so ECHOPORT is not taken for ECHO,
    // and the ignore rules ONE and TWO stay as they are.
    for (QString &argument : arguments) {
        if (argument == QLatin1String("LINES"))
            argument = m_lines;
        else if (argument == QLatin1String("TRUNCATED"))
            argument = truncated;
        else if (argument == QLatin1String("MISSING"))
            argument = m_folder.filePath(QStringLiteral("nothing.pcapng"));
        else if (argument == QLatin1String("ECHO"))
            argument = QStringLiteral("127.0.0.1:%1").arg(echo.serverPort());
        else if (argument == QLatin1String("ALTERED"))
            argument = QStringLiteral("127.0.0.1:%1").arg(altered.serverPort());
        else if (argument == QLatin1String("ECHOPORT"))
            argument = QString::number(echo.serverPort());
        else if (argument == QLatin1String("CLOSED"))
            argument = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    }
    const Run run = runProgram(arguments);
    QVERIFY2(run.exitCode == status, run.out + run.err);
    // Looks in both streams, since verdicts and errors need not come out on the same one.
    QVERIFY2((run.out + run.err).contains(said.toUtf8()), run.out + run.err);
    // From 2 on the run itself failed, and the reason must be on standard error, where a script
    // can tell it from a report.
    if (status >= 2)
        QVERIFY2(run.err.startsWith("tcp-passthrough: "), run.err.constData());
}

QTEST_GUILESS_MAIN(tst_Replay)
#include "tst_replay.moc"
