// The session recorder against real endpoints, fed through the endpoints' own observation
// signals, and the window-free rules of chunks, offsets, forwards, connections and events.
#include "net/EndpointEvent.h"
#include "net/SocketEndpoint.h"
#include "session/SessionRecorder.h"
#include "store/ChunkStore.h"
#include "store/DeferredRelease.h"
#include "store/StorageFolder.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include <unistd.h>

using namespace session;

namespace {

// Drives a SessionRecorder by raising the eventOccurred, received and sent signals of two
// endpoints, then reads its chunk, connection and event records back and compares them with what
// was raised. The order of the emits is part of each case: stream offsets, the matching of a
// forward to its receipt and the connection a chunk belongs to follow from what the recorder saw
// earlier. Tests with a ChunkStore also check where bytes lie in the file and which memory is let
// go, so they poll for work that finishes after the emit returns. The small builders and Bench
// supply events and a linked pair.
EndpointEvent endpointEvent(EndpointEvent::Kind kind, const QString &text = QString(), const QString &reason = QString())
{
    EndpointEvent e;
    e.kind = kind;
    e.text = text;
    e.reason = reason;
    return e;
}

EndpointEvent accepted(quint16 peerPort)
{
    EndpointEvent e = endpointEvent(EndpointEvent::Kind::Accepted, QStringLiteral("Client 127.0.0.1 %1 connected").arg(peerPort));
    e.localAddress = QHostAddress::LocalHost;
    e.localPort = 81;
    e.peerAddress = QHostAddress::LocalHost;
    e.peerPort = peerPort;
    return e;
}

// Sets addresses and ports but no host name. Some tests raise it with no Connecting event before
// it, and the recorder must open a server connection from it alone.
EndpointEvent connected()
{
    EndpointEvent e = endpointEvent(EndpointEvent::Kind::Connected, QStringLiteral("Connected to 127.0.0.1:80"));
    e.localAddress = QHostAddress::LocalHost;
    e.localPort = 40000;
    e.peerAddress = QHostAddress::LocalHost;
    e.peerPort = 80;
    return e;
}

// Two real endpoints with a recorder on them; the test raises their observation signals.
struct Bench
{
    SocketEndpoint client{QStringLiteral("sckClient")};
    SocketEndpoint server{QStringLiteral("sckConnectToServer")};
    // Declared after the endpoints, so it is destroyed before them and never outlives the objects
    // it observes.
    SessionRecorder recorder;
    Bench() { recorder.observe(&client, &server); }

    // The client is accepted first, so connections()[0] is the client and connections().back() the
    // server, which several tests rely on. Connecting and Connected together make one server
    // connection, not two.
    void linkBoth()
    {
        emit client.eventOccurred(accepted(51234));
        EndpointEvent connecting = endpointEvent(EndpointEvent::Kind::Connecting, QStringLiteral("Connecting to 127.0.0.1:80"));
        connecting.host = QStringLiteral("127.0.0.1");
        connecting.peerPort = 80;
        emit server.eventOccurred(connecting);
        emit server.eventOccurred(connected());
    }
};

} // namespace

// Qt Test runs each private slot as a test and takes a slot ending in _data as the table of rows
// for the slot without that ending. The class has no fields, so nothing passes from one test to
// the next.
class tst_SessionRecorder : public QObject
{
    Q_OBJECT

private slots:
    void chunkMetadataFitsItsBudget();
    void receivedChunksHaveDirectionOffsetAndTime();
    void forwardIsTheSameBytesNotAnEqualCopy();
    void heldGreetingChunksMatchTheirForwards();
    void bytesAreSharedNotCopied();
    void storedChunksAreWrittenOnceWhereTheBoxesFindThem();
    void boxesFindTheSpanOfWhatTheyShow();
    void chunksAreCountedNotKeptWhileTheStoreFails();
    void manyTinyChunksKeepTimeDirectionAndBytes_data();
    void manyTinyChunksKeepTimeDirectionAndBytes();
    void connectionsCountBothWays();
    void refusedAttemptIsAConnectionThatEnded();
    void eventsKeepTheirWordsAndPlace_data();
    void eventsKeepTheirWordsAndPlace();
    void greetingEventComesFromTheWindow();
    void clearKeepsOpenStreamsAndTheirOffsets();
    void chunkOutsideAConnectionStillHasAStream();
    void sentAfterCloseStaysOnItsConnection_data();
    void sentAfterCloseStaysOnItsConnection();
};

// A record is kept for each chunk, and traffic can come in very small pieces, so its size is held
// to 48 bytes.
void tst_SessionRecorder::chunkMetadataFitsItsBudget()
{
    QVERIFY(sizeof(ChunkRecord) <= 48);
    ChunkRecord record;
    // 16777215, the largest number that fits in 24 bits. Direction and origin are set after it, so
    // a field that was too narrow, or that ran into its neighbour, would change one of the three
    // values read back.
    record.connection = (1u << 24) - 1;
    record.direction = quint32(Direction::RelayToClient);
    record.origin = quint32(ChunkOrigin::SentByHand);
    QCOMPARE(record.connection, (1u << 24) - 1);
    QCOMPARE(record.dir(), Direction::RelayToClient);
    QCOMPARE(record.from(), ChunkOrigin::SentByHand);
}

void tst_SessionRecorder::receivedChunksHaveDirectionOffsetAndTime()
{
    Bench b;
    b.linkBoth();
    // The two clock readings enclose the emits. A chunk's time can lie between them only if the
    // recorder stamps it during the emit, not later from the event loop.
    const Microseconds before = SessionRecorder::now();
    emit b.client.received(QByteArray("GET / HTTP/1.1\r\n"));
    emit b.client.received(QByteArray("Host: x\r\n\r\n"));
    emit b.server.received(QByteArray("HTTP/1.1 200 OK\r\n"));
    const Microseconds after = SessionRecorder::now();

    const auto &chunks = b.recorder.chunks();
    QCOMPARE(chunks.size(), size_t(3));
    QCOMPARE(chunks[0].dir(), Direction::ClientToRelay);
    QCOMPARE(chunks[0].offset, 0);
    QCOMPARE(chunks[1].dir(), Direction::ClientToRelay);
    // The first chunk is 14 characters and a line end, 16 bytes, so the second starts at 16. It
    // holds 7 characters and two line ends, 11 bytes.
    QCOMPARE(chunks[1].offset, 16);
    QCOMPARE(chunks[1].size(), 11);
    QCOMPARE(chunks[2].dir(), Direction::ServerToRelay);
    // The server's stream starts at 0 although the client's already holds 27 bytes: an offset
    // counts one direction of one connection.
    QCOMPARE(chunks[2].offset, 0);
    QVERIFY(chunks[0].connection != chunks[2].connection);
    for (const ChunkRecord &chunk : chunks) {
        QVERIFY(chunk.time >= before && chunk.time <= after);
        QCOMPARE(chunk.from(), ChunkOrigin::Received);
        QVERIFY(!chunk.wasForwarded());
    }
    // Equal times are allowed, because two chunks can arrive within the same microsecond.
    QVERIFY(chunks[0].time <= chunks[1].time && chunks[1].time <= chunks[2].time);
    // Microseconds since the epoch: a plausible wall clock, not a tick count.
    QVERIFY(qAbs(before / 1000 - QDateTime::currentMSecsSinceEpoch()) < 60'000);
}

// A send counts as a forward when it passes the same shared buffer that was received. Content does
// not decide it, since a user may type the very bytes that a peer has sent.
void tst_SessionRecorder::forwardIsTheSameBytesNotAnEqualCopy()
{
    Bench b;
    b.linkBoth();
    const QByteArray chunk("hello server");
    emit b.client.received(chunk);
    emit b.server.sent(chunk); // forwarded: the very QByteArray
    // Building from pointer and size makes a deep copy, so this array has equal content in a
    // buffer of its own.
    const QByteArray copy(chunk.constData(), chunk.size());
    emit b.client.received(copy);
    emit b.server.sent(QByteArray(copy.constData(), copy.size())); // equal bytes, sent by hand

    const auto &chunks = b.recorder.chunks();
    QCOMPARE(chunks.size(), size_t(4));
    QVERIFY(chunks[0].wasForwarded());
    // Zero is a valid delay: receipt and forward may fall in the same microsecond. That is why
    // wasForwarded() is asked separately.
    QVERIFY(chunks[0].forwardDelay >= 0);
    QCOMPARE(chunks[1].dir(), Direction::RelayToServer);
    QCOMPARE(chunks[1].from(), ChunkOrigin::Forwarded);
    QCOMPARE(chunks[1].offset, 0);
    // The second receipt stays unforwarded although equal bytes went to the server after it,
    // because they came from yet another buffer.
    QVERIFY(!chunks[2].wasForwarded());
    QCOMPARE(chunks[3].from(), ChunkOrigin::SentByHand);
    // Forwarded and typed bytes share one outgoing stream: the forward took 0 to 11, so the typed
    // chunk starts at 12.
    QCOMPARE(chunks[3].offset, chunk.size());
    // A by-hand send of the same bytes again does not forward the chunk a second time.
    emit b.server.sent(chunk);
    // The reference taken earlier follows the recording, so the fifth record is visible through
    // it. Chunk 0 was already matched once, and its buffer no longer marks a forward.
    QCOMPARE(chunks[4].from(), ChunkOrigin::SentByHand);
}

// Five server chunks arrive before there is a client, so five receipts wait at once, and each
// later send must find its own.
void tst_SessionRecorder::heldGreetingChunksMatchTheirForwards()
{
    Bench b;
    EndpointEvent connecting = endpointEvent(EndpointEvent::Kind::Connecting);
    connecting.host = QStringLiteral("localhost");
    connecting.peerPort = 25;
    emit b.server.eventOccurred(connecting);
    emit b.server.eventOccurred(connected());
    // Keeps the very arrays that were received, so that the sends further down pass the same
    // buffers; equal copies would be recorded as sent by hand.
    std::vector<QByteArray> greeting;
    for (int i = 0; i < 5; ++i) {
        greeting.push_back(QByteArray("220 part ") + QByteArray::number(i) + "\r\n");
        emit b.server.received(greeting.back());
    }
    emit b.client.eventOccurred(accepted(50000));
    for (const QByteArray &chunk : greeting)
        emit b.client.sent(chunk);
    // The count of chunks comes first, then the bytes: each part is 12 bytes long, so five make
    // 60. It is called after the sends, which makes its event the last one.
    b.recorder.greetingForwarded(qint64(greeting.size()), 60);

    const auto &chunks = b.recorder.chunks();
    for (size_t i = 0; i < greeting.size(); ++i) {
        QVERIFY2(chunks[i].wasForwarded(), qPrintable(QString::number(i)));
        // Receipts fill indexes 0 to 4 and their forwards 5 to 9 in the same order, so the forward
        // of chunk i is at 5 + i.
        QCOMPARE(chunks[greeting.size() + i].from(), ChunkOrigin::Forwarded);
        QCOMPARE(chunks[greeting.size() + i].dir(), Direction::RelayToClient);
    }
    QCOMPARE(b.recorder.events().back().kind, EventKind::GreetingForwarded);
}

void tst_SessionRecorder::bytesAreSharedNotCopied()
{
    Bench b;
    b.linkBoth();
    QByteArray big(1 << 20, 'x');
    emit b.client.received(big);
    emit b.server.sent(big);
    const auto &chunks = b.recorder.chunks();
    // No store is set, so the recorder must hold the bytes itself. isSharedWith() is true only for
    // the same buffer, so a copy made for either record would fail here.
    QVERIFY(b.recorder.bytesOf(chunks[0]).isSharedWith(big));
    QVERIFY(b.recorder.bytesOf(chunks[1]).isSharedWith(big));
    QCOMPARE(b.recorder.bytesOf(chunks[0]).constData(), big.constData());
}

namespace {

// Returns null when the folder cannot be created, so callers check the result before use. The
// store takes shared ownership of the folder. Callers declare the QTemporaryDir before the store,
// so that the directory is removed only after their own pointer to the store is gone.
std::shared_ptr<ChunkStore> storeIn(const QTemporaryDir &dir, ChunkStore::Options options = {})
{
    StorageFolder::Created created = StorageFolder::create(dir.path());
    if (!created.folder)
        return nullptr;
    return std::make_shared<ChunkStore>(std::shared_ptr<StorageFolder>(std::move(created.folder)), std::move(options));
}

// The term i * 7 alone repeats every 256 bytes; i / 251 shifts it, so that bytes read from a wrong
// place show up. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xFF = 1.
QByteArray pattern(qsizetype size)
{
    // The content is undefined until the loop has written each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

void tst_SessionRecorder::storedChunksAreWrittenOnceWhereTheBoxesFindThem()
{
    QTemporaryDir dir;
    const std::shared_ptr<ChunkStore> store = storeIn(dir);
    QVERIFY(store);
    Bench b;
    b.recorder.setStore(store);
    b.linkBoth();
    // Larger than a cached block, so it is read back across two.
    QByteArray big = pattern((1 << 20) + 4099);
    emit b.client.received(big);
    // The box that shows the chunk is handed the recorder's span.
    const std::optional<StoredSpan> boxSpan = b.recorder.storedSpanOf(big);
    // The span must be asked for between receipt and forward: it is found only while the chunk
    // still waits to be forwarded.
    QVERIFY(boxSpan);
    emit b.server.sent(big);
    const QByteArray typed("typed by hand");
    emit b.server.sent(typed);

    const auto &chunks = b.recorder.chunks();
    QCOMPARE(chunks.size(), size_t(3));
    QVERIFY(!chunks[0].inMemory);
    QCOMPARE(chunks[0].where, boxSpan->offset);
    // The forward points at the bytes already stored for the receipt, so no second copy goes to
    // the file.
    QCOMPARE(chunks[1].where, chunks[0].where);
    QCOMPARE(chunks[1].from(), ChunkOrigin::Forwarded);
    // The chunk went to the file once: what was typed lies right after it.
    QCOMPARE(chunks[2].where, chunks[0].where + big.size());
    QCOMPARE(b.recorder.bytesOf(chunks[0]), big);
    QCOMPARE(b.recorder.bytesOf(chunks[1]), big);
    QCOMPARE(b.recorder.bytesOf(chunks[2]), typed);
    // Ten bytes from 1048573: three before the 1 MiB mark and seven after it, so a partial read
    // across that mark is checked as well as the whole chunk.
    QCOMPARE(b.recorder.bytesOf(chunks[0], (1 << 20) - 3, 10), big.mid((1 << 20) - 3, 10));
    // Once the chunk is in the file and newer chunks took its place among the store's newest
    // (let go of a batch at a time), nothing but this test holds its memory: the recording
    // keeps no copy.
    const QByteArray filler(1 << 20, 'f');
    // The filler goes straight to the store, so the recording keeps its three records. The loop
    // ends only when more than recentBytes plus one release batch has been appended, enough to
    // push the big chunk out of both.
    for (qint64 put = 0; put <= ChunkStore::Options().recentBytes + DeferredRelease::kBatchBytes; put += filler.size())
        QVERIFY(store->append(QByteArrayView(filler)));
    // True once this variable holds the only reference to the buffer. It is polled because the
    // write and the release may finish after append() has returned.
    QTRY_VERIFY(big.isDetached());

    b.recorder.clear();
    QVERIFY(b.recorder.chunks().empty());
}

void tst_SessionRecorder::boxesFindTheSpanOfWhatTheyShow()
{
    // A held greeting and a live chunk: each is found where the recording stored it, until it
    // is forwarded; a copy with the same bytes is another chunk, and is not found.
    QTemporaryDir dir;
    const std::shared_ptr<ChunkStore> store = storeIn(dir);
    QVERIFY(store);
    Bench b;
    b.recorder.setStore(store);
    // No client is there yet, so the three chunks that follow are held as a greeting.
    emit b.server.eventOccurred(connected());
    std::vector<QByteArray> greeting;
    for (int i = 0; i < 3; ++i) {
        greeting.push_back(pattern(100 + i));
        emit b.server.received(greeting.back());
    }
    emit b.client.eventOccurred(accepted(50001));
    const QByteArray live = pattern(5000);
    emit b.client.received(live);
    const auto &chunks = b.recorder.chunks();
    QCOMPARE(chunks.size(), size_t(4));
    // Checks the span against the record and then against the bytes in the store. A failed check
    // returns from the lambda, so an empty span is never dereferenced.
    const auto expectFound = [&](const QByteArray &chunk, size_t index) {
        const std::optional<StoredSpan> span = b.recorder.storedSpanOf(chunk);
        QVERIFY(span);
        QCOMPARE(span->offset, chunks[index].where);
        QCOMPARE(span->length, qint64(chunk.size()));
        QCOMPARE(store->read(*span, 0, span->length), chunk);
    };
    for (size_t i = 0; i < greeting.size(); ++i)
        expectFound(greeting[i], i);
    expectFound(live, 3);
    const QByteArray copy(live.constData(), live.size());
    // Waiting chunks are looked up by buffer, not by content.
    QVERIFY(!b.recorder.storedSpanOf(copy));
    emit b.server.sent(live);
    QVERIFY(!b.recorder.storedSpanOf(live));
    // Forwarding the client's chunk ends the wait of that chunk only; the server's greeting still
    // waits and is still found.
    expectFound(greeting[1], 1);

    // Without a store the bytes are held in memory and no box is handed a span.
    Bench plain;
    emit plain.client.eventOccurred(accepted(50002));
    emit plain.client.received(live);
    QVERIFY(!plain.recorder.storedSpanOf(live));
}

void tst_SessionRecorder::chunksAreCountedNotKeptWhileTheStoreFails()
{
    // A disk that fills and then has room again. While it is full, chunks are counted but
    // neither their bytes nor their records are kept; an event tells how many bytes went by on
    // each side, and once the store takes bytes again the recording goes on, with the stream
    // offsets that count what was not kept.
    QTemporaryDir dir;
    // Shared by the test and both hooks, so it lives as long as any of them. It is atomic because
    // the hooks may be called on a thread other than the test's.
    auto full = std::make_shared<std::atomic<bool>>(false);
    ChunkStore::Options options;
    // Follows the convention of pwrite: the number of bytes written, or -1 with errno set. ENOSPC
    // is what a full disk reports.
    options.write = [full](int descriptor, const char *data, qint64 size, qint64 offset) -> qint64 {
        if (*full) {
            errno = ENOSPC;
            return -1;
        }
        return qint64(::pwrite(descriptor, data, size_t(size), off_t(offset)));
    };
    // Uses the same flag as the write hook, so the two agree about the disk: no room while it is
    // full, otherwise 1 GiB.
    options.freeBytes = [full](const QString &) -> qint64 { return *full ? 0 : qint64(1) << 30; };
    // A short interval, so that the store tries again soon after the flag is cleared and the test
    // does not wait long.
    options.retryInterval = std::chrono::milliseconds(10);
    const std::shared_ptr<ChunkStore> store = storeIn(dir, options);
    QVERIFY(store);
    Bench b;
    b.recorder.setStore(store);
    b.linkBoth();
    const QByteArray first("first");
    emit b.client.received(first);
    emit b.server.sent(first);
    // The first chunk must be in the file before the disk fills; otherwise its write could be the
    // one that fails.
    QTRY_COMPARE(store->pendingBytes(), qint64(0));

    *full = true;
    // The write of this one fails; its span was given before the failure was known, so the
    // store keeps it in memory and the recording has it.
    const QByteArray failing("failing");
    emit b.client.received(failing);
    QTRY_VERIFY(store->hasFailed());
    const auto &chunks = b.recorder.chunks();
    // Three records: the first chunk received, the same chunk forwarded, and the failing one
    // received. The count must not move until the store works again.
    const size_t kept = chunks.size();
    QCOMPARE(kept, size_t(3));
    QCOMPARE(b.recorder.bytesOf(chunks[2]), failing);

    // Set up only now, so that it counts what the outage causes and not the events of linking.
    QSignalSpy events(&b.recorder, &SessionRecorder::eventRecorded);
    qint64 upBytes = 0;
    qint64 downBytes = 0;
    for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 7 here and from 1 to 5 the other way. Over 2000 rounds that makes
        // 7995 bytes up and 6000 down.
        const QByteArray up(1 + i % 7, 'u');
        emit b.client.received(up);
        emit b.server.sent(up);
        const QByteArray down(1 + i % 5, 'd');
        emit b.server.received(down);
        emit b.client.sent(down);
        upBytes += up.size();
        downBytes += down.size();
    }
    // Sent by hand to the server only.
    const QByteArray typed("typed by hand");
    emit b.server.sent(typed);
    // Each chunk crosses both sides, once as received and once as sent, so up and down count on
    // each. The client side has 13995 bytes; the server side has 13 more for the typed text,
    // 14008.
    const qint64 clientSide = upBytes + downBytes;
    const qint64 serverSide = upBytes + downBytes + typed.size();
    // Nothing of it is held: not its bytes, not a record.
    QCOMPARE(chunks.size(), kept);
    QCOMPARE(chunks.pagesInMemory(), size_t(1));
    const ConnectionRecord *client = b.recorder.connection(chunks[0].connection);
    QVERIFY(client);
    // The connection's counters go on while records are not kept: 5 + 7 + 7995 = 8007 bytes in.
    QCOMPARE(client->bytesIn, qint64(first.size() + failing.size()) + upBytes);
    QCOMPARE(client->bytesOut, downBytes);

    *full = false;
    // The test appends nothing after the disk has room, so recovery must come from the store's own
    // retry.
    QVERIFY(QSignalSpy(store.get(), &ChunkStore::recovered).wait());
    // One event for each side, the client's first, not one for each chunk that was dropped.
    QTRY_COMPARE(events.count(), 2);
    QStringList texts;
    for (const QList<QVariant> &event : events) {
        const auto record = event.front().value<session::EventRecord>();
        QCOMPARE(record.kind, EventKind::BytesNotKept);
        texts << record.text;
    }
    QCOMPARE(texts, (QStringList{QStringLiteral("%1 bytes not kept: the disk is full").arg(clientSide),
                                 QStringLiteral("%1 bytes not kept: the disk is full").arg(serverSide)}));
    // Puts the event after the last record kept, which marks the place of the gap in the
    // recording.
    QCOMPARE(b.recorder.events().back().chunksBefore, qint64(kept));

    // Kept again, at its place in the stream.
    const QByteArray again("again");
    emit b.client.received(again);
    QCOMPARE(chunks.size(), kept + 1);
    const ChunkRecord last = chunks.back();
    // The offset is 8007 although the records before it hold only 12 bytes of this stream: the gap
    // shows as a jump, and later chunks keep their true place.
    QCOMPARE(last.offset, qint64(first.size() + failing.size()) + upBytes);
    QCOMPARE(b.recorder.bytesOf(last), again);
    QVERIFY(!last.inMemory);
}

void tst_SessionRecorder::manyTinyChunksKeepTimeDirectionAndBytes_data()
{
    QTest::addColumn<QString>("storage");
    QTest::newRow("records in files") << QStringLiteral("files");
    QTest::newRow("no store") << QStringLiteral("none");
}

void tst_SessionRecorder::manyTinyChunksKeepTimeDirectionAndBytes()
{
    // Tiny chunks both ways, most forwarded at once and a held greeting forwarded only after
    // pages of other traffic: every record reads back with its time, direction, offset, origin,
    // forward and bytes, and with a store only the newest pages stay in memory.
    QFETCH(QString, storage);
    QTemporaryDir dir;
    const std::shared_ptr<ChunkStore> store = storage == QLatin1String("none") ? nullptr : storeIn(dir);
    Bench b;
    if (store)
        b.recorder.setStore(store);
    emit b.server.eventOccurred(connected());
    const QByteArray greeting("220 ready\r\n");
    emit b.server.received(greeting);
    emit b.client.eventOccurred(accepted(50003));

    // Client traffic first (its forwards keep the server's held chunk waiting), the greeting
    // forwarded once its record went to the files, then both ways at random.
    struct Expected
    {
        Direction direction;
        ChunkOrigin origin;
        QByteArray bytes;
        size_t receivedAt; // for a forward: the index of its receipt
    };
    // The greeting is record 0. Its own receivedAt is not used, because only forwards are followed
    // back to a receipt.
    std::vector<Expected> expected{{Direction::ServerToRelay, ChunkOrigin::Received, greeting, 0}};
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(21);
    const auto pair = [&](bool client, int i) {
        const QByteArray chunk(1 + int(random() % 3), char('a' + i % 26));
        emit (client ? b.client : b.server).received(chunk);
        emit (client ? b.server : b.client).sent(chunk);
        // Taken before the receipt is added, so it is the receipt's own index. For the first pair
        // it is 1, which puts the receipt at 1 and its forward at 2, pointing back to 1.
        const size_t at = expected.size();
        expected.push_back({client ? Direction::ClientToRelay : Direction::ServerToRelay, ChunkOrigin::Received, chunk, 0});
        expected.push_back({client ? Direction::RelayToServer : Direction::RelayToClient, ChunkOrigin::Forwarded, chunk, at});
    };
    const Microseconds before = SessionRecorder::now();
    // Each pair adds two records, so one and a half pages of pairs fill about three pages. That
    // puts the greeting's page well behind the newest.
    const int firstPairs = 3 * int(ChunkRecords::kPageRecords) / 2;
    for (int i = 0; i < firstPairs; ++i)
        pair(true, i);
    // Recording this forward means setting the delay in record 0, long after that record was made;
    // the loop below reads it back through receivedAt.
    emit b.client.sent(greeting);
    expected.push_back({Direction::RelayToClient, ChunkOrigin::Forwarded, greeting, 0});
    for (int i = 0; i < 2 * int(ChunkRecords::kPageRecords) + 123; ++i)
        pair(random() % 3 != 0, i);
    const Microseconds after = SessionRecorder::now();

    const auto &chunks = b.recorder.chunks();
    QCOMPARE(chunks.size(), expected.size());
    // One running offset for each direction is enough, because each side has a single connection
    // throughout this test.
    qint64 streamOffset[kDirectionCount] = {};
    Microseconds last = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const ChunkRecord chunk = chunks[i];
        const Expected &want = expected[i];
        QCOMPARE(chunk.dir(), want.direction);
        QCOMPARE(chunk.from(), want.origin);
        QCOMPARE(chunk.offset, streamOffset[int(want.direction)]);
        streamOffset[int(want.direction)] += want.bytes.size();
        QVERIFY(chunk.time >= last && chunk.time <= after);
        // Record 0, the greeting, arrived before the clock was read and is exempt from the lower
        // bound.
        QVERIFY(i == 0 || chunk.time >= before);
        last = chunk.time;
        QCOMPARE(b.recorder.bytesOf(chunk), want.bytes);
        if (want.origin == ChunkOrigin::Forwarded) {
            const ChunkRecord received = chunks[want.receivedAt];
            QVERIFY(received.wasForwarded());
            // The delay kept with the receipt must be exactly the difference between the two
            // recorded times, so both have to come from the same clock reading.
            QCOMPARE(chunk.time - received.time, Microseconds(received.forwardDelay));
        }
    }
    // In order through the iterator as well.
    size_t counted = 0;
    Microseconds previous = 0;
    for (const ChunkRecord &chunk : chunks) {
        QVERIFY(chunk.time >= previous);
        previous = chunk.time;
        ++counted;
    }
    QCOMPARE(counted, chunks.size());
    // Rounded up, so that a partly filled last page counts as one. Without a store all of these
    // pages have to stay in memory.
    const size_t pages = (chunks.size() + ChunkRecords::kPageRecords - 1) / ChunkRecords::kPageRecords;
    if (store)
        QVERIFY2(chunks.pagesInMemory() <= 3, qPrintable(QString::number(chunks.pagesInMemory())));
    else
        QCOMPARE(chunks.pagesInMemory(), pages);
    b.recorder.clear();
    QCOMPARE(b.recorder.chunks().pagesInMemory(), size_t(0));
}

void tst_SessionRecorder::connectionsCountBothWays()
{
    Bench b;
    b.linkBoth();
    emit b.client.received(QByteArray(100, 'a'));
    emit b.client.received(QByteArray(50, 'b'));
    emit b.client.sent(QByteArray(7, 'c'));
    emit b.server.received(QByteArray(1000, 'd'));
    emit b.client.eventOccurred(endpointEvent(EndpointEvent::Kind::PeerClosed, QStringLiteral("Client closed the connection")));

    const auto &connections = b.recorder.connections();
    QCOMPARE(connections.size(), size_t(2));
    // This reference and the one to the server are read only before the next client is accepted;
    // after that the test asks the recorder again, as adding a connection could move the records.
    const ConnectionRecord &client = connections[0];
    QCOMPARE(client.side, Side::Client);
    QCOMPARE(client.bytesIn, 150);
    QCOMPARE(client.chunksIn, 2);
    QCOMPARE(client.bytesOut, 7);
    QCOMPARE(client.chunksOut, 1);
    QVERIFY(!client.isOpen());
    QVERIFY(client.end >= client.start);
    // For an ended connection the argument does not matter: the duration runs from start to end.
    QCOMPARE(client.duration(0), client.end - client.start);
    QCOMPARE(client.endText, QStringLiteral("Client closed the connection"));
    QCOMPARE(client.peerText(), QStringLiteral("127.0.0.1 51234"));
    const ConnectionRecord &server = connections[1];
    QVERIFY(server.isOpen());
    QVERIFY(server.established);
    QCOMPARE(server.bytesIn, 1000);
    QCOMPARE(server.peerText(), QStringLiteral("127.0.0.1 80"));
    // The total for a direction is the sum of its chunks, 100 + 50, and leaves out the 7 bytes
    // that went the other way.
    QCOMPARE(b.recorder.totalBytes(Direction::ClientToRelay), 150);
    QCOMPARE(b.recorder.totalBytes(Direction::ServerToRelay), 1000);

    // The next client is a stream of its own, with offsets from 0.
    emit b.client.eventOccurred(accepted(51235));
    emit b.client.received(QByteArray(3, 'e'));
    QCOMPARE(b.recorder.connections().size(), size_t(3));
    QCOMPARE(b.recorder.chunks().back().offset, 0);
    QCOMPARE(b.recorder.chunks().back().connection, b.recorder.connections().back().id);
}

// The attempt gets its connection at Connecting, before anything is known of its outcome. The
// failure then ends that same record without ever marking it established.
void tst_SessionRecorder::refusedAttemptIsAConnectionThatEnded()
{
    Bench b;
    EndpointEvent connecting = endpointEvent(EndpointEvent::Kind::Connecting, QStringLiteral("Connecting to 127.0.0.1:80"));
    connecting.host = QStringLiteral("127.0.0.1");
    connecting.peerPort = 80;
    emit b.server.eventOccurred(connecting);
    emit b.server.eventOccurred(endpointEvent(EndpointEvent::Kind::ConnectFailed, QStringLiteral("Connection to 127.0.0.1:80 refused"),
                                      QStringLiteral("Connection refused")));
    QCOMPARE(b.recorder.connections().size(), size_t(1));
    const ConnectionRecord &attempt = b.recorder.connections()[0];
    QVERIFY(!attempt.established);
    QVERIFY(!attempt.isOpen());
    QCOMPARE(attempt.endText, QStringLiteral("Connection to 127.0.0.1:80 refused"));
    // With no Connected event the peer is written as the host and port that were asked for, joined
    // by a colon. An established connection gives address and port with a space.
    QCOMPARE(attempt.peerText(), QStringLiteral("127.0.0.1:80"));
    QCOMPARE(b.recorder.latestEvent()->reason, QStringLiteral("Connection refused"));
    QCOMPARE(b.recorder.latestEvent()->connection, attempt.id);
}

void tst_SessionRecorder::eventsKeepTheirWordsAndPlace_data()
{
    // The kinds travel as plain int, a type that test columns take without registering the enums.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("onConnection");
    using K = EndpointEvent::Kind;
    QTest::newRow("listening") << int(K::Listening) << "Listening on port 81 (0.0.0.0, ::)" << int(EventKind::Listening) << false;
    QTest::newRow("listen failed") << int(K::ListenFailed) << "Could not listen on port 81: address in use" << int(EventKind::ListenFailed) << false;
    // A client is connected in this test when the event comes, yet the event concerns another one,
    // so it must not be filed under the current connection.
    QTest::newRow("turned away") << int(K::ClientTurnedAway) << "Client 127.0.0.1 5000 turned away" << int(EventKind::ClientTurnedAway) << false;
    QTest::newRow("peer reset") << int(K::PeerReset) << "Client reset the connection" << int(EventKind::PeerReset) << true;
    QTest::newRow("peer finished") << int(K::PeerFinished) << "Client finished sending" << int(EventKind::PeerFinished) << true;
    QTest::newRow("closed by user") << int(K::ClosedByUser) << "Client connection closed" << int(EventKind::ClosedByUser) << true;
    // With no text in the event the recorder has to supply words of its own, which the test
    // compares with a fixed sentence.
    QTest::newRow("no words") << int(K::PeerClosed) << "" << int(EventKind::PeerClosed) << true;
}

void tst_SessionRecorder::eventsKeepTheirWordsAndPlace()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(int, expected);
    QFETCH(bool, onConnection);
    Bench b;
    emit b.client.eventOccurred(accepted(5000));
    // One chunk before the event, so that chunksBefore is 1 and differs from a value that was
    // never set.
    emit b.client.received(QByteArray("x"));
    QSignalSpy spy(&b.recorder, &SessionRecorder::eventRecorded);
    emit b.client.eventOccurred(endpointEvent(EndpointEvent::Kind(kind), text));
    QCOMPARE(spy.count(), 1);
    const EventRecord &record = b.recorder.events().back();
    QCOMPARE(int(record.kind), expected);
    QCOMPARE(record.side, Side::Client);
    QCOMPARE(record.chunksBefore, 1);
    if (text.isEmpty())
        QCOMPARE(record.text, QStringLiteral("Client closed the connection"));
    else
        QCOMPARE(record.text, text);
    // Connection 0 stands for an event that belongs to no connection.
    QCOMPARE(record.connection != 0, onConnection);
}

void tst_SessionRecorder::greetingEventComesFromTheWindow()
{
    Bench b;
    b.linkBoth();
    // No chunk is raised here, so the 37 bytes in the event's text can come only from this
    // argument.
    b.recorder.greetingForwarded(2, 37);
    const EventRecord &record = b.recorder.events().back();
    QCOMPARE(record.kind, EventKind::GreetingForwarded);
    QCOMPARE(record.side, Side::Server);
    QCOMPARE(record.connection, b.recorder.connections().back().id);
    QVERIFY(record.text.contains(QStringLiteral("37 bytes")));
    QVERIFY(record.text.contains(QStringLiteral("held for the arriving client and forwarded")));
}

// A clear drops chunks, events and ended connections but must not disturb a stream still running:
// the second client keeps its record and its byte count.
void tst_SessionRecorder::clearKeepsOpenStreamsAndTheirOffsets()
{
    Bench b;
    emit b.client.eventOccurred(accepted(1));
    emit b.client.received(QByteArray(10, 'a'));
    emit b.client.eventOccurred(endpointEvent(EndpointEvent::Kind::PeerClosed, QStringLiteral("Client closed the connection")));
    emit b.client.eventOccurred(accepted(2));
    QByteArray kept(20, 'b');
    emit b.client.received(kept);
    QSignalSpy spy(&b.recorder, &SessionRecorder::cleared);
    b.recorder.clear();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(b.recorder.clearCount(), quint64(1));
    QCOMPARE(b.recorder.chunks().size(), size_t(0));
    QVERIFY(b.recorder.events().empty());
    // True only if the recorder's reference is gone. There is no store here, so until the clear
    // the recording itself held this buffer.
    QVERIFY(kept.isDetached()); // the recording let go of its reference
    QCOMPARE(b.recorder.connections().size(), size_t(1));
    QCOMPARE(b.recorder.connections()[0].peerPort, quint16(2));
    emit b.client.received(QByteArray(5, 'c'));
    QCOMPARE(b.recorder.chunks().size(), size_t(1));
    // The 20 bytes before the clear still count, although their record is gone, so the new chunk
    // starts at 20 and not at 0.
    QCOMPARE(b.recorder.chunks()[0].offset, 20);
    QCOMPARE(b.recorder.chunks()[0].connection, b.recorder.connections()[0].id);
}

void tst_SessionRecorder::chunkOutsideAConnectionStillHasAStream()
{
    Bench b;
    // No event has announced a connection, so the recorder has to make one itself for the chunk to
    // belong to.
    emit b.server.received(QByteArray("late"));
    QCOMPARE(b.recorder.connections().size(), size_t(1));
    QCOMPARE(b.recorder.connections()[0].side, Side::Server);
    QCOMPARE(b.recorder.chunks()[0].connection, b.recorder.connections()[0].id);
}

void tst_SessionRecorder::sentAfterCloseStaysOnItsConnection_data()
{
    QTest::addColumn<int>("endKind"); // EventKind that ends the old connection
    QTest::addColumn<bool>("clearedBetween");
    QTest::newRow("close follows") << int(EventKind::ClosedAfterFaults) << false;
    QTest::newRow("close follows, cleared meanwhile") << int(EventKind::ClosedAfterFaults) << true;
    QTest::newRow("peer resets first") << int(EventKind::PeerReset) << false;
}

// A server connection closed by the window with bytes still to send on: what it sends and how
// it ends are its own, while a newer server connection is current and gets its own bytes.
void tst_SessionRecorder::sentAfterCloseStaysOnItsConnection()
{
    QFETCH(int, endKind);
    QFETCH(bool, clearedBetween);
    Bench b;
    b.linkBoth();
    emit b.server.sent(QByteArrayLiteral("before"));
    // Asked for while the connection is still open, since the id is needed after the close. Once
    // the close event has come, the same call gives 0.
    const quint32 old = b.recorder.closeFollowsFaults(Side::Server);
    QCOMPARE(old, b.recorder.connections().back().id);
    emit b.server.eventOccurred(endpointEvent(EndpointEvent::Kind::ClosedByUser, QStringLiteral("Closed the connection")));
    QVERIFY(!b.recorder.connection(old)->isOpen());
    QCOMPARE(b.recorder.closeFollowsFaults(Side::Server), quint32(0)); // none open now

    emit b.server.eventOccurred(connected());
    const quint32 newer = b.recorder.connections().back().id;
    QVERIFY(newer != old);
    if (clearedBetween)
        b.recorder.clear();
    // Only bytes recorded for a closed connection are announced, so the ordinary send between the
    // two late ones must leave the count at 2.
    QSignalSpy announced(&b.recorder, &SessionRecorder::sentAfterClose);
    b.recorder.recordSentAfterClose(old, QByteArrayLiteral("late one"));
    emit b.server.sent(QByteArrayLiteral("newer's"));
    b.recorder.recordSentAfterClose(old, QByteArrayLiteral("late two"));
    QCOMPARE(announced.count(), 2);
    b.recorder.afterCloseEvent(old, EventKind(endKind), QStringLiteral("the end of the old one"));

    const ConnectionRecord *oldRecord = b.recorder.connection(old);
    // The old connection has ended, but it must outlast the clear in the middle, because its
    // remaining bytes were still to come.
    QVERIFY(oldRecord);
    // "before" has 6 bytes and each late chunk 8, so 22 in all. The sum is the same after a clear,
    // which removes records but not the counters of a connection it keeps.
    QCOMPARE(oldRecord->bytesOut, qint64(6 + 8 + 8));
    QCOMPARE(oldRecord->chunksOut, qint64(3));
    QCOMPARE(oldRecord->endText, QStringLiteral("the end of the old one"));
    // The end moves from the time of the window's close to that of the final event, and the end
    // text changes with it.
    QCOMPARE(oldRecord->end, b.recorder.events().back().time);
    QCOMPARE(b.recorder.events().back().connection, old);
    QCOMPARE(b.recorder.events().back().side, Side::Server);
    QByteArray oldBytes;
    QByteArray newerBytes;
    // After a clear the record of "before" is gone, so the first chunk left on the old connection
    // starts at 6. The late chunks lie at 6 and 14 in either case.
    qint64 expectedOffset = clearedBetween ? 6 : 0;
    for (size_t i = 0; i < b.recorder.chunks().size(); ++i) {
        const ChunkRecord &chunk = b.recorder.chunks()[i];
        QCOMPARE(chunk.dir(), Direction::RelayToServer);
        if (chunk.connection == old) {
            QCOMPARE(chunk.offset, expectedOffset);
            expectedOffset += chunk.size();
            // From offset 6 on only the late chunks remain, and bytes recorded after the close
            // count as altered rather than forwarded or typed.
            if (chunk.offset >= 6)
                QCOMPARE(chunk.from(), ChunkOrigin::Altered);
            oldBytes += b.recorder.bytesOf(chunk);
        } else {
            QCOMPARE(quint32(chunk.connection), newer);
            newerBytes += b.recorder.bytesOf(chunk);
        }
    }
    QCOMPARE(oldBytes, clearedBetween ? QByteArray("late onelate two") : QByteArray("beforelate onelate two"));
    QCOMPARE(newerBytes, QByteArray("newer's"));
    const ConnectionRecord *newerRecord = b.recorder.connection(newer);
    QVERIFY(newerRecord->isOpen());
    QCOMPARE(newerRecord->bytesOut, qint64(7));

    // Once it ended, a clear lets it go like any ended connection.
    b.recorder.clear();
    // afterCloseEvent() finished the old connection, so this clear drops it, while the newer one
    // is still open and stays.
    QVERIFY(!b.recorder.connection(old));
    QVERIFY(b.recorder.connection(newer));
}

// Runs the tests under a QCoreApplication, which gives the polling checks and signal waits an
// event loop without needing a display.
QTEST_GUILESS_MAIN(tst_SessionRecorder)
#include "tst_sessionrecorder.moc"
