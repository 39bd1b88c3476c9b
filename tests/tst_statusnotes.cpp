// The status line's notes on the real window: a log entry that could not be written (a link
// planted where the day's file goes) and a live capture whose file stops taking data. The
// relay goes on in both, byte-exact.
#include "capture/LiveCapture.h"
#include "GeneralFunctions.h"
#include "StartOptions.h"
#include "StatusLine.h"
#include "WindowStart.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <csignal>

#include <sys/resource.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) & 0xff);
    return bytes;
}

// A relay in link mode between a PeerServer and a PeerClient, with the window's clock fixed so
// that the day's file names do not move at midnight.
struct LinkedRelay
{
    LinkedRelay()
    {
        fixture.runtime().setClock([] { return QDateTime(QDate(2000, 1, 1), QTime(14, 5, 9)); });
        const quint16 port = fixture.relayInLinkMode(server.portText());
        client.connectTo(port);
    }
    bool connected() const { return client.isOpen() && server.lastIsOpen(); }
    StatusLine *statusLine() const { return fixture.control<StatusLine>("statusLine"); }
    QString dayFile(const char *suffix) const
    {
        return GeneralFunctions::DailyLogPath(fixture.logDir.path(), QDate(2000, 1, 1), suffix);
    }

    WindowFixture fixture;
    PeerServer server;
    PeerClient client;
};

} // namespace

class tst_StatusNotes final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGXFSZ, SIG_IGN); }
    void plantedLogLinkIsNotedOnceAndTheRelayGoesOn();
    void liveCaptureFailureIsNotedAndTheRelayGoesOn();
};

void tst_StatusNotes::plantedLogLinkIsNotedOnceAndTheRelayGoesOn()
{
    LinkedRelay relay;
    const QString target = relay.fixture.logDir.filePath(QStringLiteral("precious"));
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const QString clientLog = relay.dayFile(GeneralFunctions::kClientLogSuffix);
    const QString serverLog = relay.dayFile(GeneralFunctions::kServerLogSuffix);
    QVERIFY(QFile::link(target, clientLog));
    QVERIFY(QFile::link(target, serverLog));
    QTRY_VERIFY(relay.connected());
    StatusLine *status = relay.statusLine();
    QVERIFY(status->noteText().isEmpty());

    // Both ways, in several chunks: every chunk is forwarded whole though none is logged.
    const QByteArray up = pattern(300000, 1);
    const QByteArray down = pattern(200000, 2);
    relay.client.socket.write(up);
    QTRY_COMPARE(relay.server.received.back().size(), up.size());
    relay.server.last()->write(down);
    QTRY_COMPARE(relay.client.received.size(), down.size());
    QCOMPARE(relay.server.received.back(), up);
    QCOMPARE(relay.client.received, down);

    QCOMPARE(status->noteText(), QStringLiteral("Log entry could not be written to %1: it is a symbolic link, which the log does not follow; "
                                                    "the traffic is relayed but not logged")
                                     .arg(clientLog));
    QCOMPARE(readAll(target), QByteArray("keep me"));
    QVERIFY(QFileInfo(clientLog).isSymLink());
    QVERIFY(QFileInfo(serverLog).isSymLink());

    // Said once, not once per chunk: a note put after it stays while entries keep failing.
    status->showNote(QStringLiteral("placeholder"));
    relay.client.socket.write("more");
    QTRY_COMPARE(relay.server.received.back().size(), up.size() + 4);
    QCOMPARE(status->noteText(), QStringLiteral("placeholder"));

    // An entry written again ends the failure; the next failure is said again.
    QVERIFY(QFile::remove(clientLog));
    relay.client.socket.write("logged");
    QTRY_VERIFY(readAll(clientLog).endsWith("logged\r\n"));
    QCOMPARE(status->noteText(), QStringLiteral("placeholder"));
    relay.server.last()->write("lost");
    QTRY_VERIFY(relay.client.received.endsWith("lost"));
    // A server chunk is forwarded before its entry is written.
    QTRY_COMPARE(status->noteText(), QStringLiteral("Log entry could not be written to %1: it is a symbolic link, which the log does not follow; "
                                                    "the traffic is relayed but not logged")
                                         .arg(serverLog));
    QCOMPARE(readAll(target), QByteArray("keep me"));
}

void tst_StatusNotes::liveCaptureFailureIsNotedAndTheRelayGoesOn()
{
    LinkedRelay relay;
    // The log stays small and out of the way of the file-size limit below.
    relay.fixture.control<ValueCheckBox>("chkLogToFile")->setValue(0);
    QTRY_VERIFY(relay.connected());
    StartOptions options;
    const QString captureFile = relay.fixture.logDir.filePath(QStringLiteral("live.pcapng"));
    options.captureFile = captureFile;
    LiveCapture capture;
    const CaptureError started = WindowStart::startCapture(*relay.fixture.window, options, capture);
    QVERIFY2(started.ok(), qPrintable(started.message));
    QSignalSpy failed(&capture, &LiveCapture::failed);

    // Files of this process may grow to 64 KiB from now on: the capture's writes beyond that
    // fail with EFBIG, as on a full disk.
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = 64 * 1024;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_FSIZE, &before); });

    const QByteArray up = pattern(2 * 1024 * 1024, 3);
    const QByteArray down = pattern(1024 * 1024, 4);
    relay.client.socket.write(up);
    relay.server.last()->write(down);
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() == 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(relay.server.received.back().size(), up.size(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(relay.client.received.size(), down.size(), 15000);
    QCOMPARE(relay.server.received.back(), up);
    QCOMPARE(relay.client.received, down);

    const QString note = relay.statusLine()->noteText();
    QVERIFY2(note.startsWith(QStringLiteral("Capture to %1 stopped: ").arg(captureFile)), qPrintable(note));
    QVERIFY2(note.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(note));
    QVERIFY(!capture.isCapturing());

    // Relaying goes on after the capture stopped.
    relay.client.socket.write("after");
    QTRY_VERIFY(relay.server.received.back().endsWith("after"));
    QCOMPARE(relay.fixture.sckClient()->State(), int(sckConnected));
    QCOMPARE(relay.fixture.sckConnectToServer()->State(), int(sckConnected));
}

QTEST_MAIN(tst_StatusNotes)
#include "tst_statusnotes.moc"
