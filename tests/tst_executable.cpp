// The real program, started as a user or a script would: options that set it up without a
// click, and a dead standard error that must not end it.
#include "support/HttpPeers.h"
#include "support/LoopbackPeers.h"
#include "support/TsharkReader.h"
#include "runtime/DateFormats.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Starts the built program as a child process and judges it only from outside: by the ports it
// binds, the files it writes, its exit status and its standard error. The two transfer tests take
// the same path: an HTTP server comes up first, the program is pointed at it, and curl starts only
// once the listening port is taken, since it would otherwise be refused. Each test has its own
// processes and temporary folders and shares only the tool paths found at the start.
const QString kProgram = QStringLiteral(RELAY_EXECUTABLE);

// Adds to the inherited environment instead of replacing it, so PATH and the like still reach the
// child; the offscreen platform lets the window exist without a display.
QProcessEnvironment headless()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// Whether something listens on port: binding it then fails, and the probe disturbs nobody.
bool somethingListensOn(quint16 port)
{
    // When the bind succeeds, the probe's destructor gives the port back on return, so polling
    // does not keep it from the program.
    QTcpServer probe;
    return !probe.listen(QHostAddress::Any, port);
}

// The program's main thread sits in its event loop's poll: start-up, and whatever the command
// line clicked, is over.
bool waitsInItsEventLoop(qint64 pid)
{
    // The thread whose id equals the process id is the main thread, and wchan names the kernel
    // function it sleeps in. A running thread or a vanished process gives no match, so the answer
    // is then false.
    QFile wchan(QStringLiteral("/proc/%1/task/%1/wchan").arg(pid));
    return wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("poll");
}

// Starts the program with the arguments for a listen port that is held until the moment before;
// should the port be taken in that moment (the program's start-up then says that it could not
// listen), once more on another. The port it listens on, or 0; what it said on standard error
// at start-up goes to startupErrors.
quint16 startListening(QProcess &relay, const std::function<QStringList(quint16)> &arguments, QByteArray &startupErrors)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        ReservedPort reserved;
        const quint16 port = reserved.port();
        relay.setProcessEnvironment(headless());
        reserved.release();
        relay.start(kProgram, arguments(port));
        if (!relay.waitForStarted())
            return 0;
        if (!QTest::qWaitFor([&] { return relay.state() != QProcess::Running || waitsInItsEventLoop(relay.processId()); },
                             15000))
            return 0;
        startupErrors = relay.readAllStandardError();
        if (!startupErrors.contains("Could not listen on port"))
            return port;
        relay.kill();
        relay.waitForFinished();
    }
    return 0;
}

} // namespace

class tst_Executable final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void optionsRelayCurlToHttpServerWithoutAClick();
    void badValueEndsWithAMessage();
    void commandLineNeedsNoDisplay_data();
    void commandLineNeedsNoDisplay();
    void deadStandardErrorDoesNotEndIt();
    void captureSurvivesAKillMidTransfer();

private:
    QString m_curl;
    QString m_python;
};

// A missing tool is a failure, not a skip, and Qt Test runs none of the test functions once this
// one fails.
void tst_Executable::initTestCase()
{
    m_curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    m_python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (m_curl.isEmpty() || m_python.isEmpty())
        QFAIL("curl and python3 are needed; scripts/setup.sh installs them");
    QVERIFY2(QFileInfo(kProgram).isExecutable(), qPrintable(kProgram));
}

void tst_Executable::optionsRelayCurlToHttpServerWithoutAClick()
{
    QTemporaryDir site;
    const QByteArray content = randomBytes(512 * 1024 + 7, 14);
    QVERIFY(writeFile(site.filePath(QStringLiteral("payload.bin")), content));
    HttpServerProcess server;
    QVERIFY2(server.start(site.path()), "python3 -m http.server did not start");
    const QString serverPort = server.portText();

    QTemporaryDir logs;
    const QString besideProgram = QFileInfo(kProgram).dir().filePath(
        DateFormats::dayNumberText(QDate::currentDate()) + QStringLiteral(".cli.log"));
    const bool besideProgramBefore = QFile::exists(besideProgram);
    // The program must be told its port.
    QProcess relay;
    QByteArray startupErrors;
    const quint16 listenPort = startListening(relay, [&](quint16 port) {
        return QStringList{QStringLiteral("--server"), QStringLiteral("127.0.0.1:") + serverPort,
                           QStringLiteral("--listen-port"), QString::number(port), QStringLiteral("--link"),
                           QStringLiteral("--listen"), QStringLiteral("--log-folder"), logs.path()};
    }, startupErrors);
    QVERIFY2(listenPort != 0, startupErrors.constData());
    QTRY_VERIFY_WITH_TIMEOUT(somethingListensOn(listenPort), 15000);

    QTemporaryDir downloads;
    const QString target = downloads.filePath(QStringLiteral("payload.bin"));
    QProcess curl;
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--fail"),
                        QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("--output"), target,
                        QStringLiteral("http://127.0.0.1:%1/payload.bin").arg(listenPort)});
    QVERIFY(curl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 90000);
    QVERIFY2(curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0, curl.readAllStandardError().constData());
    QFile downloaded(target);
    QVERIFY(downloaded.open(QIODevice::ReadOnly));
    QCOMPARE(QCryptographicHash::hash(downloaded.readAll(), QCryptographicHash::Sha256),
             QCryptographicHash::hash(content, QCryptographicHash::Sha256));

    // The logs went to the folder given, the request into the client log of the day.
    const QString day = DateFormats::dayNumberText(QDate::currentDate());
    QFile clientLog(QDir(logs.path()).filePath(day + QStringLiteral(".cli.log")));
    QTRY_VERIFY(clientLog.exists());
    QVERIFY(clientLog.open(QIODevice::ReadOnly));
    QVERIFY(clientLog.readAll().contains("GET /payload.bin HTTP/1.1\r\n"));
    QVERIFY(QFile::exists(QDir(logs.path()).filePath(day + QStringLiteral(".svr.log"))));
    if (!besideProgramBefore)
        QVERIFY(!QFile::exists(besideProgram));

    QCOMPARE(relay.state(), QProcess::Running);
    relay.terminate();
    QVERIFY(relay.waitForFinished());
    QVERIFY2(!(startupErrors + relay.readAllStandardError()).contains("TCP-IP Passthrough:"), "a failure was reported");
}

void tst_Executable::badValueEndsWithAMessage()
{
    QProcess relay;
    relay.setProcessEnvironment(headless());
    relay.start(kProgram, {QStringLiteral("--listen-port"), QStringLiteral("eighty")});
    QVERIFY(relay.waitForFinished());
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    // A normal exit with code 2 shows that the program refused the value itself; had it gone on to
    // its event loop, the wait above would have timed out.
    QCOMPARE(relay.exitCode(), 2);
    const QByteArray error = relay.readAllStandardError();
    QVERIFY2(error.contains("--listen-port eighty: the port must be a whole number from 1 to 65535."), error.constData());
    QVERIFY(error.contains("--help"));

    // Help needs no window system at all.
    QProcess help;
    // Without these variables no display is named and no platform chosen, so help has to be
    // answered without relying on either.
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    bare.remove(QStringLiteral("DISPLAY"));
    bare.remove(QStringLiteral("WAYLAND_DISPLAY"));
    bare.remove(QStringLiteral("QT_QPA_PLATFORM"));
    help.setProcessEnvironment(bare);
    help.start(kProgram, {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished());
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().contains("--server <host:port>"));
}

void tst_Executable::commandLineNeedsNoDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("tcp-passthrough " RELAY_VERSION "\n") << QByteArray();
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("--version") << QByteArray();
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << 2 << QByteArray()
        << QByteArray("tcp-passthrough: Unknown option '--bogus'.\nTry \"tcp-passthrough --help\".\n");
    QTest::newRow("bad port") << QStringList{"--listen-port", "0"} << 2 << QByteArray()
                              << QByteArray("tcp-passthrough: --listen-port 0: the port must be a whole number from 1 to 65535.\n");
    QTest::newRow("bad server") << QStringList{"--server", "nohost"} << 2 << QByteArray()
                                << QByteArray("--server nohost: give the port after a colon");
    QTest::newRow("missing folder") << QStringList{"--log-folder", "/no/such/folder"} << 2 << QByteArray()
                                    << QByteArray("--log-folder /no/such/folder: there is no such folder.");
    QTest::newRow("stray argument") << QStringList{"extra"} << 2 << QByteArray() << QByteArray("Unexpected argument \"extra\".");
    // Good options, but the window has nowhere to open: said in words, not by Qt's abort.
    QTest::newRow("no display for the window")
        << QStringList{"--listen-port", "1"} << 1 << QByteArray()
        << QByteArray("tcp-passthrough: the window needs a display, and none is set (DISPLAY and WAYLAND_DISPLAY are empty)");
    // A platform chosen on the command line is Qt's to open: the help ends the program first.
    QTest::newRow("a platform of the user's choice") << QStringList{"-platform", "offscreen", "--help"} << 0
                                                     << QByteArray("--version") << QByteArray();
}

// Without DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM no window system can start; every answer
// the command line gives must come before one is needed.
void tst_Executable::commandLineNeedsNoDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, error);
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        bare.remove(QLatin1String(name));
    QProcess relay;
    relay.setProcessEnvironment(bare);
    relay.start(kProgram, arguments);
    QVERIFY(relay.waitForFinished());
    const QByteArray said = relay.readAllStandardOutput();
    const QByteArray complained = relay.readAllStandardError();
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QVERIFY2(relay.exitCode() == status, complained.constData());
    if (status == 0) {
        QVERIFY2(said.contains(out), said.constData());
        QVERIFY2(complained.isEmpty(), complained.constData());
    } else {
        QVERIFY2(said.isEmpty(), said.constData());
        QVERIFY2(complained.startsWith("tcp-passthrough: "), complained.constData());
        QVERIFY2(complained.contains(error), complained.constData());
        QVERIFY2(complained.endsWith("Try \"tcp-passthrough --help\".\n"), complained.constData());
        QVERIFY(!complained.contains("platform plugin"));
    }
}

void tst_Executable::deadStandardErrorDoesNotEndIt()
{
    // A port in use makes --listen fail at start, and the failure is reported on stderr, whose
    // reader has gone away; Qt's own warning about the missing XDG_RUNTIME_DIR goes there too.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    ::close(ends[0]);
    const int writeEnd = ends[1];

    QProcess relay;
    QProcessEnvironment environment = headless();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    relay.setProcessEnvironment(environment);
    relay.setStandardOutputFile(QProcess::nullDevice());
    relay.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    relay.start(kProgram, {QStringLiteral("--listen-port"), QString::number(holder.serverPort()), QStringLiteral("--listen"),
                           QStringLiteral("--no-log")});
    ::close(writeEnd);
    QVERIFY(relay.waitForStarted());
    const qint64 pid = relay.processId();
    QTRY_VERIFY_WITH_TIMEOUT(relay.state() != QProcess::Running || waitsInItsEventLoop(pid), 15000);
    QCOMPARE(relay.state(), QProcess::Running);

    // Still alive: it ends on SIGTERM as when its window is closed.
    relay.terminate();
    QVERIFY(relay.waitForFinished());
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
}

void tst_Executable::captureSurvivesAKillMidTransfer()
{
    if (!tsharkAvailable())
        QFAIL("tshark is needed; scripts/setup.sh installs it");
    // 96 MiB, downloaded at a limited rate, so that the kill lands while it flows.
    QTemporaryDir site;
    QByteArray block = randomBytes(1 << 20, 99);
    QByteArray content;
    content.reserve(96 << 20);
    for (int i = 0; i < 96; ++i) {
        qToBigEndian(quint32(i), block.data());
        content += block;
    }
    {
        QFile file(site.filePath(QStringLiteral("big.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
    HttpServerProcess server;
    QVERIFY2(server.start(site.path()), "python3 -m http.server did not start");
    const QString serverPort = server.portText();

    QTemporaryDir output;
    const QString capture = output.filePath(QStringLiteral("live.pcapng"));
    QProcess relay;
    QByteArray startupErrors;
    const quint16 listenPort = startListening(relay, [&](quint16 port) {
        return QStringList{QStringLiteral("--server"), QStringLiteral("127.0.0.1:") + serverPort,
                           QStringLiteral("--listen-port"), QString::number(port), QStringLiteral("--link"),
                           QStringLiteral("--listen"), QStringLiteral("--no-log"), QStringLiteral("--capture"), capture};
    }, startupErrors);
    QVERIFY2(listenPort != 0, startupErrors.constData());
    QTRY_VERIFY_WITH_TIMEOUT(somethingListensOn(listenPort), 15000);

    QProcess curl;
    curl.start(m_curl, {QStringLiteral("--silent"), QStringLiteral("--limit-rate"), QStringLiteral("24M"),
                        QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("--output"), QStringLiteral("/dev/null"),
                        QStringLiteral("http://127.0.0.1:%1/big.bin").arg(listenPort)});
    QVERIFY(curl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(capture).size() > (16 << 20), 30000);
    QCOMPARE(curl.state(), QProcess::Running);
    ::kill(pid_t(relay.processId()), SIGKILL);
    QVERIFY(relay.waitForFinished());
    QCOMPARE(relay.exitCode(), int(SIGKILL));
    curl.kill();
    curl.waitForFinished();

    QFile file(capture);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const PcapngBlockWalk walk = walkPcapngBlocks(bytes);
    // At most the block being written is cut short.
    QVERIFY2(bytes.size() - walk.wholeEnd < 65535 + 40 + 64,
             qPrintable(QStringLiteral("%1 bytes after the last whole block").arg(bytes.size() - walk.wholeEnd)));
    QVERIFY(walk.packets > 100);
    // tshark reads every whole packet block.
    QCOMPARE(tsharkFields(capture, {QStringLiteral("frame.number")}).size(), walk.packets);

    // Each stream holds a true beginning of what the server sent.
    int streams = 0;
    for (const QByteArray &line : tsharkFields(capture, {QStringLiteral("tcp.stream")},
                                               QStringLiteral("tcp.flags.syn == 1 && tcp.flags.ack == 0"))) {
        ++streams;
        const auto [request, response] = followStream(capture, line.toInt());
        QVERIFY(request.startsWith("GET /big.bin HTTP/1.1\r\n"));
        const qsizetype headerEnd = response.indexOf("\r\n\r\n");
        QVERIFY(headerEnd > 0);
        const QByteArray body = response.mid(headerEnd + 4);
        QVERIFY2(body.size() > (4 << 20), qPrintable(QString::number(body.size())));
        QVERIFY(body.size() < content.size());
        QVERIFY(content.startsWith(body));
    }
    QCOMPARE(streams, 2);
}

// The test needs only an event loop; the window lives in the child process.
QTEST_GUILESS_MAIN(tst_Executable)
#include "tst_executable.moc"
