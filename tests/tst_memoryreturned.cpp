// Memory that the boxes held comes back to the system after Clear All: a large load relayed
// through the real window in link mode, between real loopback peers, measured on the process.
#include "support/LoopbackPeers.h"
#include "support/ProcessProbes.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <random>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// Enough to show what the allocator keeps (a quarter of the reported gigabyte), small enough
// for a test run.
constexpr qint64 kLoadBytes = 256 * kMiB;
constexpr qint64 kAllowedGrowthKiB = 64 * 1024;
constexpr int kRounds = 4;

// A server that accepts one connection and counts what arrives without keeping it.
class CountingSink final : public QObject
{
public:
    CountingSink()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setReadBufferSize(kMiB);
                m_socket = socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    char scratch[64 * 1024];
                    for (qint64 got; (got = socket->read(scratch, sizeof scratch)) > 0;)
                        received += got;
                });
            }
        });
    }
    QString portText() const { return QString::number(m_server.serverPort()); }
    bool isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

    qint64 received = 0;

private:
    QTcpServer m_server;
    QTcpSocket *m_socket = nullptr;
};

// A client that sends a load block by block, as fast as the relay takes it, without queueing
// the whole load in its socket.
class StreamingSource final : public QObject
{
public:
    StreamingSource()
    {
        connect(&socket, &QTcpSocket::bytesWritten, this, [this] { topUp(); });
    }
    void start(const QByteArray &block, qint64 total)
    {
        m_block = block;
        m_left = total;
        topUp();
    }

    QTcpSocket socket;

private:
    void topUp()
    {
        while (m_left > 0 && socket.bytesToWrite() < 2 * m_block.size()) {
            const qint64 take = std::min<qint64>(m_left, m_block.size());
            socket.write(m_block.constData(), take);
            m_left -= take;
        }
    }

    QByteArray m_block;
    qint64 m_left = 0;
};

QByteArray randomBlock()
{
    QByteArray block(int(kMiB), Qt::Uninitialized);
    std::mt19937 random(11);
    for (char &c : block)
        c = char(random());
    return block;
}

// 36 characters and CR LF, the short lines of logs and line protocols.
QByteArray textBlock()
{
    QByteArray block;
    block.reserve(int(kMiB));
    for (int line = 0; block.size() + 38 <= kMiB; ++line)
        block += QByteArray::number(line).rightJustified(8, '0') + " abcdefghijklmnopqrstuvwxyz0\r\n";
    return block;
}

} // namespace

class tst_MemoryReturned final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (ProcessProbes::underAddressSanitizer())
            QSKIP("the sanitizer keeps freed memory in quarantine");
        ApplicationSetup::apply(*qApp);
    }

    void clearAllReturnsTheLoad_data();
    void clearAllReturnsTheLoad();
};

void tst_MemoryReturned::clearAllReturnsTheLoad_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::newRow("binary") << randomBlock();
    QTest::newRow("short text lines") << textBlock();
}

void tst_MemoryReturned::clearAllReturnsTheLoad()
{
    QFETCH(QByteArray, block);
    CountingSink sink;
    WindowFixture f;
    f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const quint16 port = f.relayInLinkMode(sink.portText());
    StreamingSource source;
    source.socket.connectToHost(QHostAddress::LocalHost, port);
    QTRY_VERIFY_WITH_TIMEOUT(f.sckClient()->State() == sckConnected && sink.isOpen(), 10000);

    const qint64 before = ProcessProbes::residentKiB();
    QVERIFY(before > 0);
    for (int round = 1; round <= kRounds; ++round) {
        const qint64 target = sink.received + kLoadBytes;
        source.start(block, kLoadBytes);
        QTRY_VERIFY_WITH_TIMEOUT(sink.received == target, 120000);
        QTRY_COMPARE(f.box("txtClientReturn")->size(), kLoadBytes);
        const qint64 loaded = ProcessProbes::residentKiB();
        f.click("cmdClearAll");
        // The recorded conversation shares the boxes' bytes and keeps them until its own
        // Clear, which a user gives with Clear All to have the memory back.
        f.window->recorder().clear();
        // What the views still hold goes when they catch up with the emptied boxes.
        (void)QTest::qWaitFor([&] { return ProcessProbes::residentKiB() - before <= kAllowedGrowthKiB; }, 5000);
        const qint64 after = ProcessProbes::residentKiB();
        qInfo("round %d: before %lld MiB, loaded %lld MiB, after Clear All %lld MiB", round, before / 1024,
              loaded / 1024, after / 1024);
        QVERIFY2(after - before <= kAllowedGrowthKiB,
                 qPrintable(QStringLiteral("round %1: %2 MiB kept after Clear All")
                                .arg(round)
                                .arg((after - before) / 1024)));
    }
}

QTEST_MAIN(tst_MemoryReturned)
#include "tst_memoryreturned.moc"
