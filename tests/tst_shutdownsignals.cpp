// The real program ended by SIGTERM, SIGINT or SIGHUP in the middle of a transfer ends as
// closing its window ends it: the capture is whole for tshark, the log's last entry is whole,
// the client gets an end of stream rather than a reset, and nothing is left in the temporary
// folder. A second signal while it ends ends it at once.
#include "support/RelayProcess.h"
#include "support/TsharkReader.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Letters only: no line end inside a chunk, so that each log entry is one line.
QByteArray letters(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &c : bytes)
        c = char('a' + random.bounded(26));
    return bytes;
}

// A server that sends the same endless stream of letters on every connection it accepts.
class StreamingServer final : public QObject
{
public:
    explicit StreamingServer(QByteArray pattern)
        : m_pattern(std::move(pattern))
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { feed(socket); });
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
                feed(socket);
            }
        });
    }
    QString portText() const { return QString::number(m_server.serverPort()); }

private:
    void feed(QTcpSocket *socket)
    {
        while (socket->bytesToWrite() < (1 << 20))
            socket->write(m_pattern);
    }

    QByteArray m_pattern;
    QTcpServer m_server;
};

// A client on a plain socket of its own thread, so that an end of stream and a reset can be
// told apart: it sends a line, then reads until the stream ends.
class ReadingClient
{
public:
    explicit ReadingClient(quint16 port)
        : m_thread([this, port] { run(port); })
    {
    }
    ~ReadingClient()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 received() const { return m_received.load(); }
    bool done() const { return m_done.load(); }
    // Once done: 0 for an end of stream, else the errno of the read that failed.
    int endError() const { return m_error; }
    const QByteArray &bytes() const { return m_bytes; }

private:
    void run(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            m_error = errno;
        } else {
            const char hello[] = "hello";
            if (::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) < 0)
                m_error = errno;
            char buffer[65536];
            while (m_error == 0) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got == 0)
                    break;
                if (got < 0) {
                    if (errno != EINTR)
                        m_error = errno;
                    continue;
                }
                m_bytes.append(buffer, got);
                m_received += got;
            }
        }
        ::close(fd);
        m_done = true;
    }

    std::atomic<qint64> m_received{0};
    std::atomic<bool> m_done{false};
    int m_error = 0;
    QByteArray m_bytes;
    std::thread m_thread;
};

} // namespace

class tst_ShutdownSignals final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signalEndsItAsClosingTheWindow_data();
    void signalEndsItAsClosingTheWindow();
    void secondSignalEndsItAtOnce();
};

void tst_ShutdownSignals::initTestCase()
{
    if (!tsharkAvailable())
        QFAIL("tshark is needed; scripts/setup.sh installs it");
}

void tst_ShutdownSignals::signalEndsItAsClosingTheWindow_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void tst_ShutdownSignals::signalEndsItAsClosingTheWindow()
{
    QFETCH(int, signalNumber);
    const QByteArray pattern = letters(256 * 1024, 7);
    StreamingServer server(pattern);
    QTemporaryDir temporary;
    QTemporaryDir output;
    const QString capture = output.filePath(QStringLiteral("live.pcapng"));
    const QString logs = output.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(logs));
    RelayProcess relay(temporary.path());
    QVERIFY(relay.start(server.portText(), {QStringLiteral("--log-folder"), logs, QStringLiteral("--capture"), capture}));
    ReadingClient client(relay.listenPort());
    QTRY_VERIFY_WITH_TIMEOUT(client.received() > (8 << 20) || client.done(), 30000);
    QVERIFY(!client.done());

    ::kill(relay.pid(), signalNumber);
    QTRY_VERIFY_WITH_TIMEOUT(relay.process().state() == QProcess::NotRunning, 15000);
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);

    // The client saw the stream end, not a reset, and got a true beginning of the stream.
    QTRY_VERIFY_WITH_TIMEOUT(client.done(), 15000);
    QCOMPARE(client.endError(), 0);
    QVERIFY(client.bytes().size() > (8 << 20));
    QByteArray expected;
    while (expected.size() < client.bytes().size())
        expected += pattern;
    QVERIFY(client.bytes() == expected.left(client.bytes().size()));

    // tshark reads the whole capture without complaint.
    const TsharkRun read = runTshark(capture, {QStringLiteral("-q")});
    QVERIFY2(read.exitCode == 0, read.err.constData());

    // The server's log: whole entries only, each a time stamp and a chunk, the chunks a true
    // beginning of the stream.
    const QStringList serverLogs = QDir(logs).entryList({QStringLiteral("*.svr.log")}, QDir::Files);
    QCOMPARE(serverLogs.size(), 1);
    QFile log(QDir(logs).filePath(serverLogs.front()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY(logged.endsWith("\r\n"));
    QByteArray chunks;
    const QRegularExpression timeStamp(QStringLiteral("^\\S.*?\\d\\d:\\d\\d:\\d\\d "));
    const QList<QByteArray> entries = logged.left(logged.size() - 2).split('\n');
    QVERIFY(entries.size() > 1);
    for (const QByteArray &entry : entries) {
        QVERIFY(entry.endsWith('\r') || &entry == &entries.back());
        const QByteArray line = entry.endsWith('\r') ? entry.chopped(1) : entry;
        // The date and the time, then the chunk.
        const QRegularExpressionMatch stamp = timeStamp.match(QString::fromLatin1(line));
        QVERIFY2(stamp.hasMatch(), line.left(80).constData());
        chunks += line.mid(stamp.capturedLength());
    }
    while (expected.size() < chunks.size())
        expected += pattern;
    QVERIFY(chunks == expected.left(chunks.size()));
    QVERIFY(chunks.size() > (4 << 20));

    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
}

void tst_ShutdownSignals::secondSignalEndsItAtOnce()
{
    // The first signal starts the end; a second one, sent before the first is taken from the
    // event loop (the program is stopped meanwhile), ends it by that signal's default action.
    const QByteArray pattern = letters(64 * 1024, 8);
    StreamingServer server(pattern);
    QTemporaryDir temporary;
    RelayProcess relay(temporary.path());
    QVERIFY(relay.start(server.portText(), {QStringLiteral("--no-log")}));
    ::kill(relay.pid(), SIGSTOP);
    ::kill(relay.pid(), SIGTERM);
    ::kill(relay.pid(), SIGINT);
    ::kill(relay.pid(), SIGCONT);
    QTRY_VERIFY_WITH_TIMEOUT(relay.process().state() == QProcess::NotRunning, 15000);
    QCOMPARE(relay.process().exitStatus(), QProcess::CrashExit);
    // The system delivers the two in an order of its own.
    QVERIFY2(relay.process().exitCode() == SIGINT || relay.process().exitCode() == SIGTERM,
             qPrintable(QString::number(relay.process().exitCode())));
}

QTEST_GUILESS_MAIN(tst_ShutdownSignals)
#include "tst_shutdownsignals.moc"
