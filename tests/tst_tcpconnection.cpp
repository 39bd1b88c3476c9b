// The connection under the socket endpoint, over real loopback sockets: its reading limit and
// prepared buffers, sending what was queued before it closes, and a reset from the peer.
#include "support/EventWait.h"
#include "support/FaultPeers.h"
#include "net/PrefaultedBuffers.h"
#include "net/ReceiveArena.h"
#include "net/TcpConnection.h"
#include "store/SharedBytes.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cstring>
#include <deque>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Hands out the descriptor of the one connection it accepts.
class DescriptorServer final : public QTcpServer
{
public:
    int accepted = -1;

protected:
    void incomingConnection(qintptr descriptor) override { accepted = int(descriptor); }
};

// A QTcpSocket peer and, on our side, a TcpConnection over the accepted descriptor.
struct ConnectedPair
{
    explicit ConnectedPair(std::shared_ptr<PrefaultedBuffers> buffers = {}, qint64 readLimit = 256 * 1024)
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!EventWait::until([&] { return server.accepted != -1 && peer.state() == QAbstractSocket::ConnectedState; }))
            qFatal("no loopback connection");
        ours = std::make_unique<TcpConnection>(server.accepted, std::move(buffers), readLimit);
    }

    DescriptorServer server;
    QTcpSocket peer;
    std::unique_ptr<TcpConnection> ours;
};

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4099) & 0xFF);
    return bytes;
}

} // namespace

class tst_TcpConnection final : public QObject
{
    Q_OBJECT

private slots:
    void preparedBuffersHaveTheirSize();
    void aLeasedBufferWaitsForItsChunks();
    void readsFollowEachOtherInOneBuffer();
    void onlyNeighbouringSlicesJoin();
    void heldChunksKeepTheirBytesWhileBuffersAreReused_data();
    void heldChunksKeepTheirBytesWhileBuffersAreReused();
    void smallChunksAreNotHeldBack();
    void readsStayWithinTheLimitAndInOrder_data();
    void readsStayWithinTheLimitAndInOrder();
    void queuedBytesGoOutBeforeTheClose();
    void thePeersEndComesAfterItsLastByte_data();
    void thePeersEndComesAfterItsLastByte();
    void writesOfEverySizeKeepTheirOrder_data();
    void writesOfEverySizeKeepTheirOrder();
    void aResetWhileALargeWriteGoesOutEndsTheConnection();
    void peerResetKeepsWhatArrived();
    void writeAfterOurCloseFails();
    void aReadKeepsTheLoopAwakeForAMoment();
    void aStreamReadOnTheThreadLetsTheLoopSleep();
    void chunksFromSeveralBuffersGoOutWithoutACopy();
};

void tst_TcpConnection::preparedBuffersHaveTheirSize()
{
    PrefaultedBuffers buffers(100000, 2);
    for (int i = 0; i < 5; ++i) { // more than are ever prepared at once
        QByteArray buffer = buffers.take();
        QCOMPARE(buffer.size(), 100000);
        buffer[99999] = 'x'; // writable to its end
    }
}

// A buffer is leased again only once nothing cut from it is left.
void tst_TcpConnection::aLeasedBufferWaitsForItsChunks()
{
    PrefaultedBuffers buffers(100000, 2);
    PrefaultedBuffers::Lease first = buffers.lease();
    QVERIFY(first.data != nullptr);
    std::memset(first.data, 'a', 100000);
    const char *a = first.data;
    const QByteArray chunk = SharedBytes::slice(first.bytes, 10, 20); // holds the buffer
    first = {};
    PrefaultedBuffers::Lease second = buffers.lease();
    QVERIFY(second.data != a);
    std::memset(second.data, 'b', 100000);
    QCOMPARE(chunk, QByteArray(20, 'a'));
    QCOMPARE(chunk.constData(), a + 10);
    const char *b = second.data;
    second = {};
    // Only the chunk holds a buffer now: the other one is leased, again and again.
    for (int i = 0; i < 3; ++i) {
        const PrefaultedBuffers::Lease again = buffers.lease();
        QCOMPARE(again.data, b);
        QCOMPARE(again.bytes.size(), 100000);
    }
    QCOMPARE(chunk, QByteArray(20, 'a'));
    QCOMPARE(buffers.keptCount(), 2);
}

// Reads fill one buffer one after the other until too little of it is left; each chunk keeps
// its bytes, and a buffer is taken again only once its chunks are gone.
void tst_TcpConnection::readsFollowEachOtherInOneBuffer()
{
    PrefaultedBuffers buffers(100000, 2);
    std::vector<QByteArray> chunks;
    const char *firstBuffer = nullptr;
    {
        ReceiveArena arena(buffers);
        const auto read = [&](qint64 wanted, qint64 got, char fill) {
            char *into = arena.room(wanted);
            const qint64 capacity = arena.capacity();
            std::memset(into, fill, size_t(got));
            chunks.push_back(arena.take(got));
            return std::pair{into, capacity};
        };
        const auto [a, aRoom] = read(30000, 30000, 'a');
        QCOMPARE(aRoom, 100000);
        firstBuffer = a;
        const auto [b, bRoom] = read(60000, 60000, 'b'); // fits the 70000 left
        QCOMPARE(b, a + 30000);
        QCOMPARE(bRoom, 70000);
        // 10000 left: a read of 5000 still fits, one of 20000 takes the next buffer.
        const auto [c, cRoom] = read(5000, 5000, 'c');
        QCOMPARE(c, a + 90000);
        QCOMPARE(cRoom, 10000);
        const auto [d, dRoom] = read(20000, 20000, 'd');
        QVERIFY(d < a || d >= a + 100000);
        QCOMPARE(dRoom, 100000);
        QCOMPARE(chunks[0], QByteArray(30000, 'a'));
        QCOMPARE(chunks[1], QByteArray(60000, 'b'));
        QCOMPARE(chunks[2], QByteArray(5000, 'c'));
        QCOMPARE(chunks[3], QByteArray(20000, 'd'));
        QCOMPARE(chunks[1].constData(), a + 30000);
        // The first buffer is still held by its chunks: a third one is made.
        const PrefaultedBuffers::Lease other = buffers.lease();
        QVERIFY(other.data != a && other.data != d);
    }
    // The reader and the chunks of the first buffer are gone: it is leased again.
    chunks.erase(chunks.begin(), chunks.begin() + 3);
    bool reused = false;
    for (int i = 0; i < 3 && !reused; ++i)
        reused = buffers.lease().data == firstBuffer;
    QVERIFY(reused);
    QCOMPARE(chunks[0], QByteArray(20000, 'd'));
}

void tst_TcpConnection::onlyNeighbouringSlicesJoin()
{
    QByteArray whole(1000, Qt::Uninitialized);
    for (int i = 0; i < whole.size(); ++i)
        whole[i] = char(i % 251);
    const QByteArray first = SharedBytes::slice(whole, 100, 200);
    const QByteArray next = SharedBytes::slice(whole, 300, 50);
    const QByteArray joined = SharedBytes::joined(first, next);
    QCOMPARE(joined, whole.mid(100, 250));
    QCOMPARE(joined.constData(), whole.constData() + 100);
    QCOMPARE(first.size(), 200); // the parts are left as they were
    QCOMPARE(next, whole.mid(300, 50));
    // A gap, the wrong order, or another allocation with the same bytes: no join.
    QVERIFY(SharedBytes::joined(first, SharedBytes::slice(whole, 301, 50)).isNull());
    QVERIFY(SharedBytes::joined(next, first).isNull());
    QVERIFY(SharedBytes::joined(first, QByteArray(next.constData(), next.size())).isNull());
    QVERIFY(SharedBytes::joined(QByteArray(), next).isNull());
}

void tst_TcpConnection::heldChunksKeepTheirBytesWhileBuffersAreReused_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<bool>("onThread");
    for (const bool onThread : {false, true}) {
        const char *where = onThread ? ", read on a thread" : "";
        QTest::addRow("every chunk held to the end%s", where) << -1 << onThread;
        QTest::addRow("the newest 3 held%s", where) << 3 << onThread;
        QTest::addRow("each let go at once%s", where) << 0 << onThread;
    }
}

// Chunks read into recycled buffers stay what arrived for as long as they are held, however
// many reads follow; buffers are used again once their chunks are gone.
void tst_TcpConnection::heldChunksKeepTheirBytesWhileBuffersAreReused()
{
    QFETCH(int, held);
    QFETCH(bool, onThread);
    constexpr qint64 kLimit = 128 * 1024;
    auto buffers = std::make_shared<PrefaultedBuffers>(kLimit, 2);
    ConnectedPair pair(buffers, kLimit);
    pair.ours->setReadOnThread(onThread);
    const QByteArray sent = pattern(16 * 1024 * 1024 + 7);
    pair.peer.write(sent);

    std::deque<QByteArray> kept;
    QByteArray checked; // copies of the chunks let go, in order, checked when they go
    qint64 total = 0;
    const auto letGo = [&] {
        checked += kept.front();
        kept.pop_front();
    };
    QObject::connect(pair.ours.get(), &TcpConnection::readyRead, pair.ours.get(), [&] {
        QByteArray chunk = pair.ours->read(pair.ours->bytesAvailable());
        total += chunk.size();
        kept.push_back(std::move(chunk));
        while (held >= 0 && qsizetype(kept.size()) > held)
            letGo();
    });
    QVERIFY(EventWait::until([&] { return total >= sent.size(); }, 30000));
    while (!kept.empty())
        letGo();
    QCOMPARE(checked.size(), sent.size());
    QVERIFY(checked == sent);
    QVERIFY(buffers->keptCount() <= PrefaultedBuffers::kMaxKept);
    if (held >= 0)
        QVERIFY2(buffers->keptCount() <= held + 4, qPrintable(QString::number(buffers->keptCount())));
    QCOMPARE(pair.ours->readsOnThread(), onThread);
}

void tst_TcpConnection::readsStayWithinTheLimitAndInOrder_data()
{
    QTest::addColumn<bool>("prepared");
    QTest::addColumn<bool>("onThread");
    QTest::newRow("prepared buffers") << true << false;
    QTest::newRow("prepared buffers, read on a thread") << true << true;
    QTest::newRow("buffers of the read's size") << false << false;
}

// Reads of every size, from a byte to beyond the limit, while the peer floods.
void tst_TcpConnection::readsStayWithinTheLimitAndInOrder()
{
    QFETCH(bool, prepared);
    QFETCH(bool, onThread);
    constexpr qint64 kLimit = 128 * 1024;
    ConnectedPair pair(prepared ? std::make_shared<PrefaultedBuffers>(kLimit, 2) : nullptr, kLimit);
    pair.ours->setReadOnThread(onThread);
    const QByteArray sent = pattern(6 * 1024 * 1024 + 5);
    pair.peer.write(sent);

    QByteArray received;
    qint64 mostWaiting = 0;
    QRandomGenerator random(11);
    QObject::connect(pair.ours.get(), &TcpConnection::readyRead, pair.ours.get(), [&] {
        mostWaiting = std::max(mostWaiting, pair.ours->bytesAvailable());
        // Now and then nothing is read, so that the limit is reached and reading stops.
        if (random.bounded(4) != 0)
            received += pair.ours->read(1 + qint64(random.bounded(quint32(2 * kLimit))));
    });
    QVERIFY(EventWait::until([&] {
        if (pair.ours->bytesAvailable() > 0 && random.bounded(3) == 0)
            received += pair.ours->read(pair.ours->bytesAvailable());
        return received.size() >= sent.size();
    }, 30000));
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    QVERIFY(mostWaiting <= kLimit);
    QCOMPARE(pair.ours->readsOnThread(), onThread);
}

void tst_TcpConnection::smallChunksAreNotHeldBack()
{
    // A chunk goes out when it is written, not after the peer acknowledged the one before it.
    ConnectedPair pair;
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    QCOMPARE(::getsockopt(pair.server.accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    QCOMPARE(noDelay, 1);
}

// Close right after queueing more than the system takes at once: everything still arrives,
// then the peer sees the end, and the connection reports its own end once the peer closes.
void tst_TcpConnection::queuedBytesGoOutBeforeTheClose()
{
    ConnectedPair pair;
    const QByteArray sent = pattern(12 * 1024 * 1024);
    QVERIFY(pair.ours->write(sent));
    QVERIFY(pair.ours->bytesToWrite() > 0);
    QSignalSpy ended(pair.ours.get(), &TcpConnection::disconnected);
    pair.ours->disconnectFromHost();
    QCOMPARE(pair.ours->state(), TcpConnection::State::Closing);

    QByteArray received;
    QObject::connect(&pair.peer, &QTcpSocket::readyRead, &pair.peer, [&] {
        received += pair.peer.readAll();
        pair.peer.write("late bytes the closed side drops");
    });
    QVERIFY(EventWait::until([&] { return pair.peer.state() != QAbstractSocket::ConnectedState; }, 30000));
    received += pair.peer.readAll();
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    QVERIFY(EventWait::until([&] { return ended.count() == 1; }));
    QCOMPARE(pair.ours->state(), TcpConnection::State::Closed);
}

void tst_TcpConnection::thePeersEndComesAfterItsLastByte_data()
{
    QTest::addColumn<bool>("onThread");
    QTest::newRow("read here") << false;
    QTest::newRow("read on a thread") << true;
}

// The peer sends a few megabytes and closes: every byte is read before the end is told, and
// the end is told once.
void tst_TcpConnection::thePeersEndComesAfterItsLastByte()
{
    QFETCH(bool, onThread);
    auto buffers = std::make_shared<PrefaultedBuffers>(256 * 1024, 2);
    ConnectedPair pair(buffers, 256 * 1024);
    pair.ours->setReadOnThread(onThread);
    const QByteArray sent = pattern(3 * 1024 * 1024 + 11);
    QByteArray received;
    qint64 receivedAtEnd = -1;
    int ends = 0;
    QObject::connect(pair.ours.get(), &TcpConnection::readyRead, pair.ours.get(),
                     [&] { received += pair.ours->read(pair.ours->bytesAvailable()); });
    QObject::connect(pair.ours.get(), &TcpConnection::readFinished, pair.ours.get(), [&] {
        ++ends;
        receivedAtEnd = received.size();
    });
    pair.peer.write(sent);
    pair.peer.disconnectFromHost();
    QVERIFY(EventWait::until([&] { return ends > 0; }, 30000));
    QCOMPARE(receivedAtEnd, qint64(sent.size()));
    QVERIFY(received == sent);
    QVERIFY(pair.ours->peerFinished());
    QCoreApplication::processEvents();
    QCOMPARE(ends, 1);
    QCOMPARE(pair.ours->readsOnThread(), onThread);
}

void tst_TcpConnection::writesOfEverySizeKeepTheirOrder_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("shutAtEnd");
    QTest::newRow("closed after the last write") << 5u << false;
    QTest::newRow("FIN after the last write") << 9u << true;
}

// Small writes go out at once, large ones through the sending thread; mixed, with the peer
// reading now and then, they arrive in the order written, the queue drains to nothing, and the
// end (FIN or close) follows the last byte.
void tst_TcpConnection::writesOfEverySizeKeepTheirOrder()
{
    QFETCH(quint32, seed);
    QFETCH(bool, shutAtEnd);
    ConnectedPair pair;
    QRandomGenerator random(seed);
    const QByteArray all = pattern(24 * 1024 * 1024);
    qsizetype at = 0;
    QList<qint64> remaining;
    QObject::connect(pair.ours.get(), &TcpConnection::bytesWritten, pair.ours.get(),
                     [&](qint64 left) { remaining.append(left); });
    QByteArray received;
    bool reading = false;
    QObject::connect(&pair.peer, &QTcpSocket::readyRead, &pair.peer, [&] {
        if (reading)
            received += pair.peer.readAll();
    });
    while (at < all.size()) {
        // Mostly a few bytes or a few kilobytes, now and then a megabyte or more.
        const quint32 kind = random.bounded(8u);
        const qsizetype size = kind < 4 ? 1 + random.bounded(100) : kind < 7 ? 1000 + random.bounded(100000) : 500000 + random.bounded(2000000);
        const qsizetype take = std::min<qsizetype>(size, all.size() - at);
        QVERIFY(pair.ours->write(all.mid(at, take)));
        at += take;
        if (random.bounded(4u) == 0) {
            reading = random.bounded(2u) == 0;
            QCoreApplication::processEvents();
        }
    }
    reading = true;
    received += pair.peer.readAll();
    if (shutAtEnd)
        pair.ours->shutdownSending();
    else
        pair.ours->disconnectFromHost();
    QVERIFY(EventWait::until([&] { return received.size() >= all.size() && pair.ours->bytesToWrite() == 0; }, 30000));
    // The end reaches the peer after the last byte.
    QVERIFY(EventWait::until([&] { return pair.peer.state() != QAbstractSocket::ConnectedState; }, 10000));
    received += pair.peer.readAll();
    QCOMPARE(received.size(), all.size());
    QVERIFY(received == all);
    QVERIFY(!remaining.isEmpty());
    QCOMPARE(remaining.last(), 0);
    QCOMPARE(pair.ours->sendingShut(), shutAtEnd);
}

// The peer resets while much is still queued for it on the sending thread: the connection
// ends as reset by the peer and nothing is left queued.
void tst_TcpConnection::aResetWhileALargeWriteGoesOutEndsTheConnection()
{
    ConnectedPair pair;
    const int small = 64 * 1024;
    ::setsockopt(int(pair.peer.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    pair.peer.setReadBufferSize(small);
    QSignalSpy ended(pair.ours.get(), &TcpConnection::disconnected);
    QVERIFY(pair.ours->write(pattern(32 * 1024 * 1024)));
    QVERIFY(EventWait::until([&] { return pair.ours->bytesToWrite() < 32 * 1024 * 1024; }));
    QVERIFY(pair.ours->bytesToWrite() > 0);
    resetConnection(&pair.peer);
    QVERIFY(EventWait::until([&] { return ended.count() == 1; }, 10000));
    QCOMPARE(pair.ours->state(), TcpConnection::State::Closed);
    QCOMPARE(pair.ours->endCause(), TcpConnection::End::PeerReset);
    QCOMPARE(pair.ours->bytesToWrite(), 0);
}

void tst_TcpConnection::peerResetKeepsWhatArrived()
{
    ConnectedPair pair;
    QSignalSpy ended(pair.ours.get(), &TcpConnection::disconnected);
    pair.peer.write("before the reset");
    QVERIFY(EventWait::until([&] { return pair.ours->bytesAvailable() == 16; }));
    resetConnection(&pair.peer);
    QVERIFY(EventWait::until([&] { return ended.count() == 1; }));
    QCOMPARE(pair.ours->state(), TcpConnection::State::Closed);
    QCOMPARE(pair.ours->read(100), QByteArray("before the reset"));
}

void tst_TcpConnection::writeAfterOurCloseFails()
{
    ConnectedPair pair;
    pair.ours->disconnectFromHost();
    QVERIFY(!pair.ours->write("too late"));
    pair.ours->abort();
    QVERIFY(!pair.ours->write("too late"));
    QCOMPARE(pair.ours->bytesToWrite(), 0);
}

// After a read the loop turns without sleeping, so that the peer's next chunk is taken at once;
// the window starts once the handlers of the read are done, and it ends by itself, or an idle
// relay would keep a CPU busy.
void tst_TcpConnection::aReadKeepsTheLoopAwakeForAMoment()
{
    ConnectedPair pair;
    QVERIFY(!pair.ours->keepingLoopAwake());
    const auto window = std::chrono::nanoseconds(EventLoopSpin::kWindow).count();
    connect(pair.ours.get(), &TcpConnection::readyRead, this, [&] {
        // A handler that takes longer than the window.
        QElapsedTimer busy;
        busy.start();
        while (busy.nsecsElapsed() < 4 * window) {
        }
    });
    QSignalSpy reads(pair.ours.get(), &TcpConnection::readyRead);
    pair.peer.write("ping");
    QVERIFY(reads.wait());
    QVERIFY(pair.ours->keepingLoopAwake());
    QCoreApplication::processEvents();
    QVERIFY(pair.ours->keepingLoopAwake());
    QTRY_VERIFY(!pair.ours->keepingLoopAwake());
    QCOMPARE(pair.ours->read(4), QByteArray("ping"));
}

// Chunks of a transfer that the receiving thread read do not keep the loop polling between
// them; a message that comes the same way does.
void tst_TcpConnection::aStreamReadOnTheThreadLetsTheLoopSleep()
{
    ConnectedPair pair(std::make_shared<PrefaultedBuffers>(256 * 1024, 2));
    pair.ours->setReadOnThread(true);
    qint64 total = 0;
    int largeBatches = 0;
    int largeBatchesAwake = 0;
    bool smallBatchAwake = false;
    connect(pair.ours.get(), &TcpConnection::readyRead, this, [&] {
        const bool awake = pair.ours->keepingLoopAwake();
        const QByteArray batch = pair.ours->read(pair.ours->bytesAvailable());
        total += batch.size();
        if (!pair.ours->readsOnThread())
            return;
        if (batch.size() > 4096) {
            ++largeBatches;
            largeBatchesAwake += awake ? 1 : 0;
        } else {
            smallBatchAwake = awake;
        }
    });
    const QByteArray transfer = pattern(4 * 1024 * 1024);
    pair.peer.write(transfer);
    QVERIFY(EventWait::until([&] { return total == transfer.size(); }, 30000));
    QVERIFY(pair.ours->readsOnThread());
    QTRY_VERIFY(!pair.ours->keepingLoopAwake());

    largeBatches = largeBatchesAwake = 0;
    pair.peer.write(transfer);
    QVERIFY(EventWait::until([&] { return total == 2 * transfer.size(); }, 30000));
    QVERIFY(largeBatches > 0);
    QCOMPARE(largeBatchesAwake, 0);

    QTRY_VERIFY(!pair.ours->keepingLoopAwake());
    pair.peer.write("ping");
    QVERIFY(EventWait::until([&] { return total == 2 * transfer.size() + 4; }, 30000));
    QVERIFY(smallBatchAwake);
}

// Chunks that piled up while the handler was busy go out as the runs that lie in one buffer
// each, sharing it, rather than copied into one array; every byte still comes in order.
void tst_TcpConnection::chunksFromSeveralBuffersGoOutWithoutACopy()
{
    // A reading limit of several buffers, so that one batch spans buffers.
    constexpr qint64 kBuffer = 128 * 1024;
    ConnectedPair pair(std::make_shared<PrefaultedBuffers>(kBuffer, 2), 4 * kBuffer);
    pair.ours->setReadOnThread(true);
    const QByteArray sent = pattern(8 * 1024 * 1024 + 3);
    QByteArray received;
    int handled = 0;
    int largeChunks = 0;
    int copiedChunks = 0;
    connect(pair.ours.get(), &TcpConnection::readyRead, this, [&] {
        if (handled++ == 1) {
            // Busy for a while, so that the receiving thread reads up to its limit meanwhile.
            QElapsedTimer busy;
            busy.start();
            while (busy.elapsed() < 30) {
            }
        }
        while (pair.ours->bytesAvailable() > 0) {
            const qint64 next = pair.ours->nextChunkBytes();
            QVERIFY(next > 0 && next <= pair.ours->bytesAvailable());
            const QByteArray chunk = pair.ours->read(next);
            QCOMPARE(chunk.size(), next);
            if (pair.ours->readsOnThread() && chunk.size() >= 64 * 1024) {
                ++largeChunks;
                copiedChunks += chunk.isDetached() ? 1 : 0; // a slice shares its buffer
            }
            received += chunk;
        }
    });
    pair.peer.write(sent);
    QVERIFY(EventWait::until([&] { return received.size() == sent.size(); }, 30000));
    QVERIFY(received == sent);
    QVERIFY(largeChunks > 0);
    QCOMPARE(copiedChunks, 0);
}

QTEST_GUILESS_MAIN(tst_TcpConnection)
#include "tst_tcpconnection.moc"
