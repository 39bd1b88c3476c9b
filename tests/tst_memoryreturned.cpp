// A large load relayed again and again through the real window in link mode, between real
// loopback peers: every byte arrives as it was sent, the boxes hold all of it, and Clear All
// with the conversation's Clear empties the boxes and the recording each time. How much memory
// comes back to the system then depends on the machine and its allocator; memory-bench in
// bench/ measures it against its target.
#include "support/LoopbackPeers.h"
#include "support/ProcessProbes.h"
#include "support/StreamPeers.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QCryptographicHash>

namespace {

using namespace StreamPeers;

// Several of the box store's segments and block cache's worth, small enough for a test run.
constexpr qint64 kLoadBytes = 256 * kMiB;
constexpr int kRounds = 4;

} // namespace

class tst_MemoryReturned final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (ProcessProbes::underAddressSanitizer())
            QSKIP("a gigabyte through the window is for the normal build");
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

    QCryptographicHash sent(QCryptographicHash::Md5);
    // The send box starts with the window's default request; Clear All empties it too.
    qint64 typed = f.box("txtSendToServer")->size();
    for (int round = 1; round <= kRounds; ++round) {
        const qint64 target = sink.received + kLoadBytes;
        source.start(block, kLoadBytes);
        StreamingSource::addSent(sent, block, kLoadBytes);
        QTRY_VERIFY_WITH_TIMEOUT(sink.received == target, 120000);
        QCOMPARE(sink.digest(), sent.result());
        QTRY_COMPARE(f.box("txtClientReturn")->size(), kLoadBytes);
        QCOMPARE(f.box("txtSendToServer")->size(), typed + kLoadBytes);
        typed = 0;
        QVERIFY(!f.window->recorder().chunks().empty());
        f.click("cmdClearAll");
        // The recorded conversation shares the boxes' bytes and keeps them until its own
        // Clear, which a user gives with Clear All to have the memory back.
        f.window->recorder().clear();
        for (const char *name : {"txtClientReturn", "txtSendToServer", "txtServerReturn", "txtSendToClient"})
            QCOMPARE(f.box(name)->size(), 0);
        QVERIFY(f.window->recorder().chunks().empty());
        // The relay goes on: the connection stays up for the next round.
        QCOMPARE(f.sckClient()->State(), int(sckConnected));
        QVERIFY(sink.isOpen());
        qInfo("round %d: %lld MiB relayed whole, resident %lld MiB after Clear All", round, kLoadBytes / kMiB,
              ProcessProbes::residentKiB() / 1024);
    }
}

QTEST_MAIN(tst_MemoryReturned)
#include "tst_memoryreturned.moc"
