// The traffic through the real window over real loopback sockets: what each chunk does in
// each mode, byte-exact forwarding, manual sending, and the log files it writes.
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include "net/Backpressure.h"

#include <QApplication>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kDefaultRequest = "GET / HTTP/1.1\r\nHost: localhost:81\r\n\r\n";
const QDateTime kLogTime(QDate(2000, 1, 1), QTime(14, 5, 9));
const QByteArray kStamp = "01/01/2000 14:05:09 ";

QByteArray everyByteValue(int repeat)
{
    QByteArray bytes;
    bytes.reserve(256 * repeat);
    for (int r = 0; r < repeat; ++r)
        for (int i = 0; i < 256; ++i)
            bytes.append(char((i + r) & 0xFF));
    return bytes;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A log file that is a pipe, read on a thread of its own once startReading() is called.
class PipeLog
{
public:
    explicit PipeLog(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        if (::mkfifo(name.constData(), 0600) != 0)
            return;
        // Opened without waiting for a writer, and kept from seeing an end between entries by a
        // write end of its own.
        m_reader = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_keepOpen = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
        if (m_reader >= 0)
            ::fcntl(m_reader, F_SETFL, ::fcntl(m_reader, F_GETFL) & ~O_NONBLOCK);
        m_thread = std::thread([this] { read(); });
    }
    ~PipeLog()
    {
        startReading();
        if (m_keepOpen >= 0)
            ::close(m_keepOpen);
        if (m_thread.joinable())
            m_thread.join();
        if (m_reader >= 0)
            ::close(m_reader);
    }
    bool isOpen() const { return m_reader >= 0 && m_keepOpen >= 0; }
    void startReading()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_reading = true;
        }
        m_start.notify_all();
    }
    // What was read, less the entries' stamps and line ends.
    qint64 textBytes()
    {
        const std::lock_guard lock(m_mutex);
        return m_read.size() - m_read.count("\r\n") * 2 - m_read.count(kStamp) * kStamp.size();
    }

private:
    void read()
    {
        {
            std::unique_lock lock(m_mutex);
            m_start.wait(lock, [this] { return m_reading; });
        }
        char buffer[65536];
        ssize_t got = 0;
        while (m_reader >= 0 && (got = ::read(m_reader, buffer, sizeof buffer)) > 0) {
            const std::lock_guard lock(m_mutex);
            m_read.append(buffer, got);
        }
    }

    int m_reader = -1;
    int m_keepOpen = -1;
    std::mutex m_mutex;
    std::condition_variable m_start;
    bool m_reading = false;
    QByteArray m_read;
    std::thread m_thread;
};

// A window with a fixed clock, a peer server it points at, and a client peer.
struct RelaySetup
{
    RelaySetup()
    {
        f.runtime().setClock([] { return kLogTime; });
        f.pointAtServer(server.portText());
    }
    void listen() { f.listenOnFreePort(); }
    void clickLink() { QTest::mouseClick(f.button("cmdLink"), Qt::LeftButton); }
    // Link mode on, listening, and a client connected through to the peer server.
    bool linkClientToServer()
    {
        clickLink();
        listen();
        client.connectTo(quint16(f.sckClient()->LocalPort()));
        return QTest::qWaitFor([this] { return f.sckClient()->State() == sckConnected && server.lastIsOpen(); }, 10000);
    }
    QString logPath(const char *suffix) const { return f.logDir.filePath(QStringLiteral("36526") + QLatin1String(suffix)); }

    PeerServer server;
    WindowFixture f;
    PeerClient client;
};

} // namespace

class tst_DataRelay final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }

    void chunkRouting_data();
    void chunkRouting();
    void bytesAreExactBothWays();
    void logEntryHoldsTheChunkUnchanged();
    void clientBytesReachTheServerOnlyOnceLogged();
    void responseThenCloseReachesClientWhole();
    void serverGreetingReachesClient_data();
    void serverGreetingReachesClient();
    void chunkNotForwardedIsNeverForwardedLater();
    void sendButtonsSendTheWholeBox();
    void clearAllThenChunksAppendToEmptyBoxes();
    void logFollowsTheClockAcrossMidnight();
    void unwritableLogFolderKeepsRelaying();
};

void tst_DataRelay::chunkRouting_data()
{
    QTest::addColumn<bool>("link");
    QTest::addColumn<bool>("serverSide");
    QTest::addColumn<bool>("clientSide");
    QTest::addColumn<int>("logValue");
    QTest::newRow("link off, both sides, log on") << false << true << true << 1;
    QTest::newRow("link on, both sides, log on") << true << true << true << 1;
    QTest::newRow("link on, both sides, log off") << true << true << true << 0;
    QTest::newRow("link on, both sides, log grayed") << true << true << true << 2;
    QTest::newRow("link on, no server, log on") << true << false << true << 1;
    QTest::newRow("link on, no client, log on") << true << true << false << 1;
    QTest::newRow("link off, no client, log on") << false << true << false << 1;
}

void tst_DataRelay::chunkRouting()
{
    QFETCH(bool, link);
    QFETCH(bool, serverSide);
    QFETCH(bool, clientSide);
    QFETCH(int, logValue);
    RelaySetup b;
    WindowFixture &f = b.f;
    if (serverSide) {
        QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        QTRY_VERIFY(b.server.lastIsOpen());
    }
    if (clientSide) {
        b.listen();
        b.client.connectTo(quint16(f.sckClient()->LocalPort()));
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    }
    if (link)
        b.clickLink();
    f.control<ValueCheckBox>("chkLogToFile")->setValue(logValue);

    const QByteArray fromClient("from client\0\xff\r\n", 16);
    const QByteArray fromServer("from server\r\n");
    const bool forwards = link && serverSide && clientSide;
    if (clientSide) {
        b.client.socket.write(fromClient);
        QTRY_COMPARE(f.box("txtClientReturn")->text(), fromClient);
    }
    if (serverSide) {
        b.server.last()->write(fromServer);
        QTRY_COMPARE(f.box("txtServerReturn")->text(), fromServer);
    }
    if (forwards) {
        QTRY_COMPARE(b.server.received.back(), fromClient);
        QTRY_COMPARE(b.client.received, fromServer);
    }
    QCOMPARE(f.box("txtSendToServer")->text(), kDefaultRequest + (forwards ? fromClient : QByteArray()));
    QCOMPARE(f.box("txtSendToClient")->text(), forwards ? fromServer : QByteArray());
    QCOMPARE(f.sckConnectToServer()->bytesToWrite(), 0);
    QCOMPARE(f.sckClient()->bytesToWrite(), 0);
    if (!forwards) {
        QVERIFY(b.server.received.empty() || b.server.received.back().isEmpty());
        QVERIFY(b.client.received.isEmpty());
    }

    // Client chunks are logged only when forwarded; server chunks whenever logging is on.
    const QByteArray clientLog = forwards && logValue == 1 ? kStamp + fromClient + "\r\n" : QByteArray();
    const QByteArray serverLog = serverSide && logValue == 1 ? kStamp + fromServer + "\r\n" : QByteArray();
    QCOMPARE(readFile(b.logPath(".cli.log")), clientLog);
    QCOMPARE(QFile::exists(b.logPath(".cli.log")), !clientLog.isEmpty());
    // A server chunk may be forwarded before its entry is written.
    QTRY_COMPARE(readFile(b.logPath(".svr.log")), serverLog);
    QCOMPARE(QFile::exists(b.logPath(".svr.log")), !serverLog.isEmpty());

    // Each box that got a chunk has its caret at the end.
    for (const char *name : {"txtClientReturn", "txtServerReturn", "txtSendToServer", "txtSendToClient"}) {
        TextBoxModel *box = f.box(name);
        if (name != QByteArray("txtSendToServer") || forwards)
            QVERIFY2(box->isEmpty() || box->selStart() == box->size(), name);
    }
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_DataRelay::bytesAreExactBothWays()
{
    RelaySetup b;
    WindowFixture &f = b.f;
    QVERIFY(b.linkClientToServer());

    const QByteArray up = everyByteValue(4096);   // 1 MB, every byte value, many chunks
    const QByteArray down = everyByteValue(3000); // not a multiple of the first
    b.client.socket.write(up);
    b.server.last()->write(down);
    QTRY_COMPARE_WITH_TIMEOUT(b.server.received.back().size(), up.size(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(b.client.received.size(), down.size(), 20000);
    QVERIFY(b.server.received.back() == up);
    QVERIFY(b.client.received == down);
    QVERIFY(f.box("txtClientReturn")->text() == up);
    QVERIFY(f.box("txtSendToServer")->text() == kDefaultRequest + up);
    QVERIFY(f.box("txtServerReturn")->text() == down);
    QVERIFY(f.box("txtSendToClient")->text() == down);
}

void tst_DataRelay::logEntryHoldsTheChunkUnchanged()
{
    RelaySetup b;
    QVERIFY(b.linkClientToServer());
    const QByteArray chunk = everyByteValue(1);
    b.client.socket.write(chunk);
    QTRY_COMPARE(b.server.received.back(), chunk);
    b.server.last()->write(chunk);
    QTRY_COMPARE(b.client.received, chunk);
    // A small chunk arrives in one piece on loopback: one entry, the bytes untouched. A client
    // chunk reaches the server only once it is logged.
    QCOMPARE(readFile(b.logPath(".cli.log")), kStamp + chunk + "\r\n");
    QTRY_COMPARE(readFile(b.logPath(".svr.log")), kStamp + chunk + "\r\n");
}

void tst_DataRelay::responseThenCloseReachesClientWhole()
{
    RelaySetup b;
    WindowFixture &f = b.f;
    const QByteArray response = "HTTP/1.0 200 OK\r\n\r\n" + everyByteValue(8192); // 2 MB
    b.server.onAccept = [&response](QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &response] {
            socket->write(response);
            socket->disconnectFromHost(); // answers and leaves at once, as HTTP/1.0 servers do
        });
    };
    b.clickLink();
    b.listen();
    QSignalSpy clientGone(&b.client.socket, &QTcpSocket::disconnected);
    b.client.connectTo(quint16(f.sckClient()->LocalPort()));
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    b.client.socket.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(clientGone.count() == 1, 20000);
    b.client.received += b.client.socket.readAll();
    QCOMPARE(b.client.received.size(), response.size());
    QVERIFY(b.client.received == response);
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
}

void tst_DataRelay::serverGreetingReachesClient_data()
{
    QTest::addColumn<bool>("duringWait");
    QTest::newRow("greeting after the client is accepted") << false;
    QTest::newRow("greeting while the client is being accepted") << true;
}

void tst_DataRelay::serverGreetingReachesClient()
{
    QFETCH(bool, duringWait);
    RelaySetup b;
    WindowFixture &f = b.f;
    const QByteArray greeting = "220 mail.example ESMTP ready\r\n";
    b.server.onAccept = [&greeting](QTcpSocket *socket) { socket->write(greeting); };
    if (duringWait) {
        // The wait for the server goes on until the greeting has been shown, so that it
        // arrives before the client is accepted.
        f.runtime().setAfterYield([&f] {
            QDeadlineTimer deadline(10000);
            while (f.sckConnectToServer()->State() == sckConnected && f.box("txtServerReturn")->isEmpty()
                   && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        });
    }
    b.clickLink();
    b.listen();
    b.client.connectTo(quint16(f.sckClient()->LocalPort()));
    QTRY_COMPARE(b.client.received, greeting);
    f.runtime().setAfterYield(nullptr);
    QCOMPARE(f.box("txtServerReturn")->text(), greeting);
    QCOMPARE(f.box("txtSendToClient")->text(), greeting);
    QTRY_COMPARE(readFile(b.logPath(".svr.log")), kStamp + greeting + "\r\n");
    // The conversation goes on in order.
    b.client.socket.write("EHLO me\r\n");
    QTRY_COMPARE(b.server.received.back(), QByteArray("EHLO me\r\n"));
    b.server.last()->write("250 ok\r\n");
    QTRY_COMPARE(b.client.received, greeting + "250 ok\r\n");
}

void tst_DataRelay::chunkNotForwardedIsNeverForwardedLater()
{
    RelaySetup b;
    WindowFixture &f = b.f;
    b.clickLink();
    const RefusingPort refusing;
    f.line("txtServerPort")->setText(refusing.text());
    b.listen();
    b.client.connectTo(quint16(f.sckClient()->LocalPort()));
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    b.client.socket.write("early");
    QTRY_COMPARE(f.box("txtClientReturn")->text(), QByteArray("early"));

    // Connect by hand, link on again: only what comes now is forwarded.
    b.clickLink();
    f.line("txtServerPort")->setText(b.server.portText());
    QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    b.clickLink();
    QTRY_VERIFY(b.server.lastIsOpen());
    b.client.socket.write("late");
    QTRY_COMPARE(b.server.received.back(), QByteArray("late"));
    QCOMPARE(f.box("txtSendToServer")->text(), kDefaultRequest + "late");
    QCOMPARE(readFile(b.logPath(".cli.log")), kStamp + "late\r\n");
}

void tst_DataRelay::sendButtonsSendTheWholeBox()
{
    RelaySetup b;
    WindowFixture &f = b.f;
    QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
    QTRY_VERIFY(f.button("cmdSendToServer")->isEnabled());
    QTRY_VERIFY(b.server.lastIsOpen());
    QTest::mouseClick(f.button("cmdSendToServer"), Qt::LeftButton);
    QTest::mouseClick(f.button("cmdSendToServer"), Qt::LeftButton);
    QTRY_COMPARE(b.server.received.back(), kDefaultRequest + kDefaultRequest);
    QCOMPARE(f.box("txtSendToServer")->text(), kDefaultRequest);

    b.listen();
    b.client.connectTo(quint16(f.sckClient()->LocalPort()));
    QTRY_VERIFY(f.button("cmdSendToClient")->isEnabled());
    f.box("txtSendToClient")->setText(QByteArray("typed\r\n\0end", 11));
    QTest::mouseClick(f.button("cmdSendToClient"), Qt::LeftButton);
    QTRY_COMPARE(b.client.received, QByteArray("typed\r\n\0end", 11));

    // In link mode the box also holds what was forwarded, and the button sends all of it.
    b.clickLink();
    b.server.last()->write("forwarded");
    QTRY_COMPARE(b.client.received, QByteArray("typed\r\n\0end", 11) + "forwarded");
    b.client.received.clear();
    QTest::mouseClick(f.button("cmdSendToClient"), Qt::LeftButton);
    QTRY_COMPARE(b.client.received, QByteArray("typed\r\n\0endforwarded", 20));
    QCOMPARE(f.box("txtSendToClient")->text(), QByteArray("typed\r\n\0endforwarded", 20));
    // Sending logs nothing and shows nothing elsewhere.
    QVERIFY(f.box("txtClientReturn")->isEmpty());
    QVERIFY(!QFile::exists(b.logPath(".cli.log")));
}

void tst_DataRelay::clearAllThenChunksAppendToEmptyBoxes()
{
    RelaySetup b;
    WindowFixture &f = b.f;
    QVERIFY(b.linkClientToServer());
    b.client.socket.write("one");
    QTRY_COMPARE(b.server.received.back(), QByteArray("one"));
    QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
    b.client.socket.write("two");
    QTRY_COMPARE(f.box("txtClientReturn")->text(), QByteArray("two"));
    QCOMPARE(f.box("txtSendToServer")->text(), QByteArray("two"));
    QCOMPARE(f.box("txtSendToServer")->selStart(), 3);
}

void tst_DataRelay::clientBytesReachTheServerOnlyOnceLogged()
{
    // The day's client log is a pipe that is read only once the test says so: a log that
    // cannot keep up. Until then the client's chunks wait in the window (and, past the
    // backpressure mark, in the client), not at the server.
    QTemporaryDir folder;
    PipeLog log(QDir(folder.path()).filePath(QStringLiteral("36526.cli.log")));
    QVERIFY(log.isOpen());
    RelaySetup b;
    b.f.runtime().setFolder(folder.path());
    // However the test ends, the log is read before the window goes: closing waits for it.
    const auto readAtTheEnd = qScopeGuard([&log] { log.startReading(); });
    QVERIFY(b.linkClientToServer());

    const QByteArray upload(12 * 1024 * 1024, 'u');
    b.client.socket.write(upload);
    QTRY_VERIFY_WITH_TIMEOUT(b.f.sckClient()->readingPaused(), 30000);
    QVERIFY(b.f.sckConnectToServer()->bytesToWrite() >= Backpressure::kHighWaterBytes);
    // At most what fits in the pipe was logged, so at most that was sent on.
    QVERIFY2(b.server.received.back().size() <= 1024 * 1024, qPrintable(QString::number(b.server.received.back().size())));

    log.startReading();
    QTRY_COMPARE_WITH_TIMEOUT(b.server.received.back().size(), upload.size(), 60000);
    QVERIFY(b.server.received.back() == upload);
    QTRY_COMPARE(log.textBytes(), qint64(upload.size()));
}

void tst_DataRelay::logFollowsTheClockAcrossMidnight()
{
    RelaySetup b;
    WindowFixture &f = b.f;
    QVERIFY(b.linkClientToServer());

    // Each reading of the clock moves it on; the first chunk's two readings straddle midnight.
    QList<QDateTime> readings = {QDateTime(QDate(2000, 1, 1), QTime(23, 59, 59, 999)),
                                 QDateTime(QDate(2000, 1, 2), QTime(0, 0, 0)),
                                 QDateTime(QDate(2000, 1, 2), QTime(0, 0, 1)),
                                 QDateTime(QDate(2000, 1, 2), QTime(0, 0, 1))};
    f.runtime().setClock([&readings] { return readings.size() > 1 ? readings.takeFirst() : readings.first(); });
    b.server.last()->write("before");
    QTRY_COMPARE(f.box("txtServerReturn")->text(), QByteArray("before"));
    b.server.last()->write("after");
    QTRY_COMPARE(f.box("txtServerReturn")->text(), QByteArray("beforeafter"));
    // The path came from the first reading, the stamp from the second.
    QTRY_COMPARE(readFile(f.logDir.filePath(QStringLiteral("36526.svr.log"))), QByteArray("02/01/2000 00:00:00 before\r\n"));
    QTRY_COMPARE(readFile(f.logDir.filePath(QStringLiteral("36527.svr.log"))), QByteArray("02/01/2000 00:00:01 after\r\n"));
}

void tst_DataRelay::unwritableLogFolderKeepsRelaying()
{
    RelaySetup b;
    WindowFixture &f = b.f;
    f.runtime().setFolder(f.logDir.filePath(QStringLiteral("no/such/folder")));
    QVERIFY(b.linkClientToServer());
    b.client.socket.write("request");
    QTRY_COMPARE(b.server.received.back(), QByteArray("request"));
    b.server.last()->write("response");
    QTRY_COMPARE(b.client.received, QByteArray("response"));
    QVERIFY(f.window->reportedErrors().isEmpty());
    QVERIFY(QDir(f.logDir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

QTEST_MAIN(tst_DataRelay)
#include "tst_datarelay.moc"
