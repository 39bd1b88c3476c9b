// The fault options on the program's command line: read into the start options, refused with
// exit status 2 and a message naming the option, and acting on the traffic of the real program.
#include "faults/FaultOptions.h"
#include "StartOptions.h"
#include "support/LoopbackPeers.h"
#include "support/RawPeers.h"
#include "support/TsharkReader.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace faults;

namespace {

QStringList withProgram(const QStringList &arguments)
{
    return QStringList{QStringLiteral("tcp-passthrough")} + arguments;
}

QProcessEnvironment headless()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

bool somethingListensOn(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::Any, port);
}

} // namespace

class tst_FaultStartOptions final : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void refused_data();
    void refused();
    void fileThenOptions();
    void helpListsThem();
    void programExitsWithStatus2();
    void programActsOnTheTraffic();
};

void tst_FaultStartOptions::read_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("status");
    QTest::newRow("none") << QStringList{} << "";
    QTest::newRow("delay") << QStringList{"--delay", "s2c:200"} << "Faults: delay 200 ms server→client";
    QTest::newRow("repeated") << QStringList{"--rate", "c2s:1000", "--rate", "s2c:2000", "--slice", "both:7"}
                              << "Faults: rate 1000 B/s client→server, slice 7 bytes both ways, rate 2000 B/s server→client";
    QTest::newRow("every kind") << QStringList{"--limit", "c2s:10:reset", "--blackhole", "s2c:50", "--slow-close", "s2c:9",
                                               "--hold", "c2s", "--on-match", "s2c:regex:a+:drop", "--on-match=c2s:hex:00:close"}
                                << "Faults: hold client→server, limit 10 bytes then reset client→server, "
                                   "black hole, close after 50 ms server→client, slow close 9 ms server→client, 2 rules";
}

void tst_FaultStartOptions::read()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, status);
    const StartOptionsParse parse = parseStartOptions(withProgram(arguments));
    QCOMPARE(parse.outcome, StartOptionsParse::Outcome::Start);
    QCOMPARE(parse.options.faults.statusText(), status);
}

void tst_FaultStartOptions::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("delay") << QStringList{"--delay", "s2c:later"}
                           << "--delay s2c:later: the delay must be a whole number of milliseconds from 0 to 3600000.";
    QTest::newRow("direction") << QStringList{"--hold", "sideways"} << "--hold sideways: the direction must be c2s, s2c or both.";
    QTest::newRow("second of two") << QStringList{"--slice", "s2c:7", "--slice", "s2c:0"}
                                   << "--slice s2c:0: the piece size must be a whole number of bytes from 1 to 16777216.";
    QTest::newRow("rule") << QStringList{"--on-match", "c2s:text:x:explode"}
                          << "--on-match c2s:text:x:explode: the action must be hold, delay=MS, replace=HEXBYTES, drop, close or reset, not \"explode\".";
    QTest::newRow("no value") << QStringList{"--limit"} << "Missing value after '--limit'.";
    QTest::newRow("no file") << QStringList{"--faults", "/nonexistent/f.json"} << "--faults /nonexistent/f.json: ";
    QTest::newRow("two files") << QStringList{"--faults", "a", "--faults", "b"} << "--faults is given more than once.";
}

void tst_FaultStartOptions::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const StartOptionsParse parse = parseStartOptions(withProgram(arguments));
    QCOMPARE(parse.outcome, StartOptionsParse::Outcome::Error);
    QVERIFY2(parse.message.startsWith(message), qPrintable(parse.message));
}

void tst_FaultStartOptions::fileThenOptions()
{
    FaultSettings saved;
    QVERIFY(!applyFaultOption(QStringLiteral("delay"), QStringLiteral("both:100"), saved));
    QVERIFY(!applyFaultOption(QStringLiteral("on-match"), QStringLiteral("c2s:text:A:drop"), saved));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("saved.json"));
    QCOMPARE(saveSettingsFile(saved, file), QString());
    const StartOptionsParse parse = parseStartOptions(
        withProgram({QStringLiteral("--on-match"), QStringLiteral("s2c:text:B:reset"), QStringLiteral("--faults"), file,
                     QStringLiteral("--delay"), QStringLiteral("s2c:5")}));
    QCOMPARE(parse.outcome, StartOptionsParse::Outcome::Start);
    const FaultSettings &faults = parse.options.faults;
    QCOMPARE(faults.of(Way::ClientToServer).delay->ms, 100);
    QCOMPARE(faults.of(Way::ServerToClient).delay->ms, 5);
    QCOMPARE(faults.rules.size(), size_t(2));
    QCOMPARE(faults.rules[0].pattern, QStringLiteral("A"));
    QCOMPARE(faults.rules[1].pattern, QStringLiteral("B"));
}

void tst_FaultStartOptions::helpListsThem()
{
    const StartOptionsParse help = parseStartOptions(withProgram({QStringLiteral("--help")}));
    for (const FaultOptionHelp &option : faultOptionHelp())
        QVERIFY2(help.message.contains(QStringLiteral("--%1 <%2>").arg(option.name, option.valueName)), qPrintable(option.name));
}

void tst_FaultStartOptions::programExitsWithStatus2()
{
    QProcess relay;
    relay.setProcessEnvironment(headless());
    relay.start(QStringLiteral(RELAY_EXECUTABLE), {QStringLiteral("--rate"), QStringLiteral("s2c:fast")});
    QVERIFY(relay.waitForFinished());
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 2);
    const QByteArray error = relay.readAllStandardError();
    QVERIFY2(error.contains("--rate s2c:fast: the rate must be a whole number of bytes per second"), error.constData());
}

void tst_FaultStartOptions::programActsOnTheTraffic()
{
    if (!tsharkAvailable())
        QSKIP("tshark reads what the relay sent");
    RawServer server;
    const quint16 listenPort = ReservedPort().release();
    QTemporaryDir folder;
    const QString capture = folder.filePath(QStringLiteral("sent.pcapng"));
    QProcess relay;
    relay.setProcessEnvironment(headless());
    relay.start(QStringLiteral(RELAY_EXECUTABLE),
                {QStringLiteral("--server"), QStringLiteral("127.0.0.1:") + server.portText(), QStringLiteral("--listen-port"),
                 QString::number(listenPort), QStringLiteral("--link"), QStringLiteral("--listen"), QStringLiteral("--no-log"),
                 QStringLiteral("--slice"), QStringLiteral("s2c:4:0:10"), QStringLiteral("--on-match"),
                 QStringLiteral("c2s:text:ping:replace=504f4e47"), QStringLiteral("--capture"), capture});
    QVERIFY(relay.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(somethingListensOn(listenPort), 15000);
    std::unique_ptr<RawStream> client = RawStream::connectTo(listenPort);
    QVERIFY(client);
    client->write("ping?");
    QTRY_VERIFY_WITH_TIMEOUT(server.last() && server.last()->received == "PONG?", 15000);
    server.last()->write("0123456789abcdefghij");
    QTRY_COMPARE_WITH_TIMEOUT(client->received, QByteArray("0123456789abcdefghij"), 15000);
    relay.terminate();
    QVERIFY(relay.waitForFinished());
    QVERIFY2(!relay.readAllStandardError().contains("TCP-IP Passthrough:"), "a failure was reported");
    // What the relay sent the client, piece by piece as it went out (a reader may find pieces
    // merged when it reads late; the capture holds them as they were sent).
    const TsharkRun sent = runTshark(capture, {QStringLiteral("-Y"), QStringLiteral("tcp.srcport==%1 && tcp.len>0").arg(listenPort),
                                               QStringLiteral("-T"), QStringLiteral("fields"), QStringLiteral("-e"), QStringLiteral("tcp.len")});
    QCOMPARE(sent.exitCode, 0);
    const QList<QByteArray> pieces = sent.out.trimmed().split('\n');
    QCOMPARE(pieces.size(), 5);
    for (const QByteArray &piece : pieces)
        QCOMPARE(piece.trimmed().toInt(), 4);
}

QTEST_GUILESS_MAIN(tst_FaultStartOptions)
#include "tst_faultstartoptions.moc"
