// The boxes' bytes in files: a text over the store against a plain copy in memory, a store whose
// writes fail, a real file system that fills up, and the private folder's life.
#include "store/ChunkStore.h"
#include "store/SegmentFiles.h"
#include "store/StorageFolder.h"
#include "support/TreeSnapshot.h"
#include "text/StoredText.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::shared_ptr<StorageFolder> makeFolder(const QString &parent)
{
    StorageFolder::Created created = StorageFolder::create(parent);
    if (!created.folder)
        qFatal("%s", qPrintable(created.error));
    return std::move(created.folder);
}

QByteArray randomBytes(std::mt19937 &random, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random());
    return bytes;
}

QByteArray piecesOf(const StoredText &text)
{
    QByteArray joined;
    text.forEachPiece([&joined](const QByteArray &piece) { joined += piece; });
    return joined;
}

// Files of 64 KiB, read in blocks of 4 KiB: a few appends fill several.
ChunkStore::Options smallFiles()
{
    ChunkStore::Options options;
    options.blockBytes = 4096;
    options.segmentBytes = 64 * 1024;
    // Only the newest chunk or so in memory: the rest is read through the cache.
    options.recentBytes = 16 * 1024;
    return options;
}

int segmentFiles(const ChunkStore &store)
{
    return store.segmentFiles().liveSegments();
}

// A writer that takes budget bytes, then fails as a full disk does.
struct FillingWriter
{
    std::shared_ptr<qint64> budget;
    qint64 operator()(int descriptor, const char *data, qint64 size, qint64 offset) const
    {
        if (*budget <= 0) {
            errno = ENOSPC;
            return -1;
        }
        const qint64 take = std::min(size, *budget);
        const qint64 wrote = qint64(::pwrite(descriptor, data, size_t(take), off_t(offset)));
        if (wrote > 0)
            *budget -= wrote;
        return wrote;
    }
};

// Holds the store's writes back until the test lets some through, so that bytes are really
// pending while they are read. The writes after failFrom fail as a full disk does.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    qint64 allowed = 0;
    qint64 finished = 0;
    qint64 failFrom = std::numeric_limits<qint64>::max();

    void allow(qint64 writes)
    {
        {
            const std::lock_guard lock(mutex);
            allowed += writes;
        }
        changed.notify_all();
    }
    void open() { allow(std::numeric_limits<qint64>::max() / 2); }
    // True once count writes are done (or have failed); a generous bound only against a hang.
    bool waitFinished(qint64 count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished >= count; });
    }
    qint64 finishedWrites()
    {
        const std::lock_guard lock(mutex);
        return finished;
    }
};

struct GatedWriter
{
    std::shared_ptr<Gate> gate;
    qint64 operator()(int descriptor, const char *data, qint64 size, qint64 offset) const
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [this] { return gate->allowed > 0; });
        --gate->allowed;
        const bool fails = gate->finished >= gate->failFrom;
        lock.unlock();
        const qint64 wrote = fails ? -1 : qint64(::pwrite(descriptor, data, size_t(size), off_t(offset)));
        lock.lock();
        ++gate->finished;
        lock.unlock();
        gate->changed.notify_all();
        if (fails)
            errno = ENOSPC;
        return wrote;
    }
};

// Options for a store of 4 KiB blocks whose writes wait for the gate.
ChunkStore::Options gatedOptions(const std::shared_ptr<Gate> &gate)
{
    ChunkStore::Options options;
    options.blockBytes = 4096;
    options.write = GatedWriter{gate};
    return options;
}

QByteArray fileBytes(const ChunkStore &store)
{
    // The segments in the order they were made, read from their files.
    return store.segmentFiles().writtenContents();
}

// What the process holds open in folder: the targets of its descriptors there.
QStringList descriptorsInto(const QString &folder)
{
    const QString prefix = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    QStringList targets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(name));
        if (target.startsWith(prefix))
            targets << target;
    }
    return targets;
}

} // namespace

class tst_ChunkStore final : public QObject
{
    Q_OBJECT

private slots:
    void textMatchesAFlatCopy_data();
    void textMatchesAFlatCopy();
    void chunkForTwoTextsIsWrittenOnce();
    void pendingBytesReadBackExactly_data();
    void pendingBytesReadBackExactly();
    void failedQueuedWriteIsReportedOnce();
    void storeGoesWithWritesPending();
    void writerBehindIsToldBeforeAppendWaits();
    void filesOfAClearedTextAreDeleted();
    void nextFileIsMadeBeforeTheCurrentFills();
    void clearedTextLeavesNothingCached();
    void newestChunksAreReadFromMemory();
    void failedWritesStopTheTextGrowing_data();
    void failedWritesStopTheTextGrowing();
    void fullFileSystemIsReported();
    void filesHaveNoNameAndGoWithTheStore_data();
    void filesHaveNoNameAndGoWithTheStore();
    void othersFilesAreNeverTouched();
    void descriptorsStayFewHoweverMuchIsHeld();
    void spaceIsSetAsideAheadOfTheWritesAndGivenBack();
    void storeTakesBytesAgainWhenTheDiskHasRoom_data();
    void storeTakesBytesAgainWhenTheDiskHasRoom();
    void missingParentIsReportedInWords();
};

void tst_ChunkStore::textMatchesAFlatCopy_data()
{
    QTest::addColumn<qint64>("blockBytes");
    QTest::addColumn<qint64>("cacheBytes");
    QTest::addColumn<qint64>("segmentBytes");
    QTest::newRow("small blocks, tiny cache, many files") << qint64(512) << qint64(2048) << qint64(64 * 1024);
    QTest::newRow("odd block size") << qint64(1000) << qint64(16 * 1000) << qint64(300 * 1000);
    QTest::newRow("defaults") << qint64(1 << 20) << qint64(256 << 20) << qint64(256 << 20);
}

void tst_ChunkStore::textMatchesAFlatCopy()
{
    QFETCH(qint64, blockBytes);
    QFETCH(qint64, cacheBytes);
    QFETCH(qint64, segmentBytes);
    QTemporaryDir parent;
    ChunkStore::Options options;
    options.blockBytes = blockBytes;
    options.cacheBytes = cacheBytes;
    options.segmentBytes = segmentBytes;
    ChunkStore store(makeFolder(parent.path()), options);

    // Random appends, edits, undo and clears on the stored text and on a plain copy.
    StoredText text(&store);
    QByteArray flat;
    std::vector<std::pair<StoredText, QByteArray>> undo;
    std::mt19937 random(1234);
    for (int step = 0; step < 4000; ++step) {
        const int op = int(random() % 100);
        const qint64 pos = flat.isEmpty() ? 0 : qint64(random() % (flat.size() + 1));
        if (op < 45) {
            const QByteArray bytes = randomBytes(random, step % 97 == 0 ? 70000 : qint64(random() % 3000));
            QVERIFY(text.append(bytes));
            flat += bytes;
        } else if (op < 75) {
            undo.emplace_back(text, flat);
            const qint64 length = qint64(random() % (step % 13 == 0 ? 20000 : 40));
            const QByteArray bytes = randomBytes(random, qint64(random() % 6));
            text.replace(pos, length, bytes);
            flat.replace(pos, std::min<qint64>(length, flat.size() - pos), bytes);
        } else if (op < 93) {
            if (!undo.empty()) {
                std::tie(text, flat) = undo.back();
                undo.pop_back();
            }
        } else if (op < 95) {
            undo.emplace_back(text, flat);
            text.clear();
            flat.clear();
        } else {
            QCOMPARE(text.text(), flat);
            QCOMPARE(piecesOf(text), flat);
        }
        QCOMPARE(text.size(), qint64(flat.size()));
        if (!flat.isEmpty()) {
            const qint64 probe = qint64(random() % flat.size());
            QCOMPARE(text.at(probe), flat.at(probe));
            const qint64 length = qint64(random() % 5000);
            QCOMPARE(text.mid(probe, length), flat.mid(probe, length));
        }
        QVERIFY(store.cachedBytes() <= store.cacheLimit());
    }
    QCOMPARE(text.text(), flat);
    QCOMPARE(piecesOf(text), flat);
    // What was appended is in the files, not in memory; only edits are.
    QVERIFY(text.bytesInMemory() < qint64(flat.size()) / 4);
    QVERIFY(!store.hasFailed());
}

void tst_ChunkStore::chunkForTwoTextsIsWrittenOnce()
{
    QTemporaryDir parent;
    ChunkStore store(makeFolder(parent.path()));
    StoredText shown(&store);
    StoredText forwarded(&store);
    std::mt19937 random(5);
    QByteArray flat;
    for (int i = 0; i < 20; ++i) {
        const QByteArray chunk = randomBytes(random, 10000 + i);
        // Stored once; both texts refer to the span the store gave it.
        const std::optional<StoredSpan> span = store.append(chunk);
        QVERIFY(span);
        QVERIFY(shown.appendStored(chunk, span));
        QVERIFY(forwarded.appendStored(chunk, span));
        flat += chunk;
    }
    QCOMPARE(shown.text(), flat);
    QCOMPARE(forwarded.text(), flat);
    QCOMPARE(shown.pieceCount(), 1);
    QCOMPARE(segmentFiles(store), 1);
    QTRY_COMPARE(store.segmentFiles().writtenEnds(), std::vector<qint64>{qint64(flat.size())});
    QCOMPARE(fileBytes(store), flat);

    // A chunk changed in place after it was appended, or raw data at the same address, is new.
    QByteArray reused = randomBytes(random, 3000);
    QVERIFY(shown.append(reused));
    reused[0] = char(reused[0] + 1);
    QVERIFY(shown.append(reused));
    char buffer[64];
    std::memset(buffer, 'a', sizeof buffer);
    QVERIFY(shown.append(QByteArray::fromRawData(buffer, sizeof buffer)));
    std::memset(buffer, 'b', sizeof buffer);
    QVERIFY(shown.append(QByteArray::fromRawData(buffer, sizeof buffer)));
    QCOMPARE(shown.mid(flat.size(), 6000 + 128),
             reused.mid(0, 1) .replace(0, 1, QByteArray(1, char(reused[0] - 1))) + reused.mid(1) + reused
                 + QByteArray(64, 'a') + QByteArray(64, 'b'));
}

void tst_ChunkStore::pendingBytesReadBackExactly_data()
{
    QTest::addColumn<qint64>("blockBytes");
    QTest::addColumn<qint64>("segmentBytes");
    QTest::newRow("small blocks, many files") << qint64(512) << qint64(40 * 1000);
    QTest::newRow("blocks larger than chunks") << qint64(64 * 1024) << qint64(1 << 20);
}

void tst_ChunkStore::pendingBytesReadBackExactly()
{
    // Random appends, through both overloads and into two texts, read back while the writer
    // holds them back, while it writes some of them (so that blocks end where the written part
    // of a file ends), and once it wrote them all.
    QFETCH(qint64, blockBytes);
    QFETCH(qint64, segmentBytes);
    QTemporaryDir parent;
    auto gate = std::make_shared<Gate>();
    ChunkStore::Options options;
    options.blockBytes = blockBytes;
    options.cacheBytes = 4 * blockBytes;
    options.segmentBytes = segmentBytes;
    options.write = GatedWriter{gate};
    ChunkStore store(makeFolder(parent.path()), options);
    StoredText text(&store);
    StoredText mirror(&store);
    QByteArray flat;
    std::mt19937 random(77);
    std::vector<std::pair<StoredSpan, QByteArray>> spans;
    const auto check = [&] {
        QCOMPARE(text.text(), flat);
        QCOMPARE(piecesOf(text), flat);
        QCOMPARE(mirror.text(), flat);
        for (int probe = 0; probe < 50 && !flat.isEmpty(); ++probe) {
            const qint64 at = qint64(random() % flat.size());
            QCOMPARE(text.at(at), flat.at(at));
            const QByteArray run = text.runAt(at);
            QVERIFY(!run.isEmpty());
            QCOMPARE(run, flat.mid(at, run.size()));
            const qint64 length = qint64(random() % 9000);
            QCOMPARE(mirror.mid(at, length), flat.mid(at, length));
        }
        QVERIFY(store.cachedBytes() <= store.cacheLimit());
        // A pass over spans, written or still queued, reads them whole and leaves the cache.
        const qint64 cached = store.cachedBytes();
        QByteArray passing;
        for (const auto &[span, bytes] : spans) {
            store.readPassing(span, passing);
            QCOMPARE(passing, bytes);
        }
        QCOMPARE(store.cachedBytes(), cached);
    };
    qint64 writes = 0;
    qint64 let = 0;
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 15; ++i) {
            const QByteArray chunk = randomBytes(random, 1 + qint64(random() % 20000));
            if (i % 3 == 0) {
                // A view of memory that changes once appended: the store keeps its own copy.
                QByteArray scratch = chunk;
                const std::optional<StoredSpan> span = store.append(QByteArrayView(scratch));
                QVERIFY(span);
                scratch.fill('!');
                spans.emplace_back(*span, chunk);
                QVERIFY(text.append(store.read(*span, 0, span->length)) && mirror.append(chunk));
                writes += 3;
            } else {
                QVERIFY(text.append(chunk) && mirror.append(chunk));
                ++writes;
            }
            flat += chunk;
        }
        QCOMPARE(gate->finishedWrites(), let);
        QVERIFY(store.pendingBytes() > 0);
        check();
        if (QTest::currentTestFailed())
            return;
        // Some of the writes go through, and the rest stay pending.
        let += (writes - let) / 2;
        gate->allow(let - gate->finishedWrites());
        QVERIFY(gate->waitFinished(let));
        check();
        if (QTest::currentTestFailed())
            return;
    }
    gate->open();
    QVERIFY(gate->waitFinished(writes));
    QTRY_COMPARE(store.pendingBytes(), qint64(0));
    check();
    QVERIFY(!store.hasFailed());
}

void tst_ChunkStore::failedQueuedWriteIsReportedOnce()
{
    // The fifth write fails while the rest wait behind it: the store learns of it with no
    // append to tell it, says so once on its own thread, keeps every byte it gave a span for,
    // and refuses more.
    QTemporaryDir parent;
    auto gate = std::make_shared<Gate>();
    gate->failFrom = 4;
    ChunkStore::Options options = gatedOptions(gate);
    options.cacheBytes = 2 * 4096;
    ChunkStore store(makeFolder(parent.path()), options);
    QSignalSpy failed(&store, &ChunkStore::failed);
    QThread *saidOn = nullptr;
    connect(&store, &ChunkStore::failed, &store, [&saidOn] { saidOn = QThread::currentThread(); }, Qt::DirectConnection);
    StoredText text(&store);
    QByteArray flat;
    std::mt19937 random(8);
    for (int i = 0; i < 10; ++i) {
        const QByteArray chunk = randomBytes(random, 10000);
        QVERIFY(text.append(chunk));
        flat += chunk;
    }
    gate->open();
    QVERIFY(failed.wait());
    QCOMPARE(saidOn, store.thread());
    QVERIFY(store.hasFailed());
    QVERIFY2(store.errorString().contains(QLatin1String("the disk is full")), qPrintable(store.errorString()));
    QCOMPARE(gate->finishedWrites(), qint64(5));
    // Four chunks in the file, the other six (the failed one and those behind it) in memory.
    QCOMPARE(fileBytes(store), flat.left(4 * 10000));
    QCOMPARE(store.pendingBytes(), qint64(6 * 10000));
    QCOMPARE(text.text(), flat);
    QCOMPARE(piecesOf(text), flat);
    QVERIFY(!text.append(randomBytes(random, 100)));
    QVERIFY(!store.append(QByteArrayView("more")));
    QCoreApplication::processEvents();
    QCOMPARE(failed.count(), 1);
    QCOMPARE(gate->finishedWrites(), qint64(5));
    // Emptied, the text gives that memory back.
    text.clear();
    store.dropUnusedBlocks();
    QCOMPARE(store.pendingBytes(), qint64(0));
    QCOMPARE(segmentFiles(store), 0);
}

void tst_ChunkStore::writerBehindIsToldBeforeAppendWaits()
{
    // A disk that takes nothing for a while: past three quarters of the bound the store says
    // its writer is behind (appends still return at once), and says it caught up under a
    // quarter.
    QTemporaryDir parent;
    auto gate = std::make_shared<Gate>();
    ChunkStore::Options options = gatedOptions(gate);
    options.pendingBytes = 100 * 1000;
    ChunkStore store(makeFolder(parent.path()), options);
    QSignalSpy behind(&store, &ChunkStore::writerBehind);
    StoredText text(&store);
    std::mt19937 random(5);
    for (int i = 0; i < 7; ++i)
        QVERIFY(text.append(randomBytes(random, 10000)));
    QCoreApplication::processEvents();
    QCOMPARE(behind.count(), 0);
    QVERIFY(text.append(randomBytes(random, 10000)));
    QVERIFY(text.append(randomBytes(random, 10000)));
    QTRY_COMPARE(behind.count(), 1);
    QCOMPARE(behind.at(0).at(0).toBool(), true);
    QCOMPARE(store.pendingBytes(), qint64(90000));

    // Six of the nine writes leave 30000 queued, more than a quarter; the seventh, 20000.
    gate->allow(6);
    QVERIFY(gate->waitFinished(6));
    QCoreApplication::processEvents();
    QCOMPARE(behind.count(), 1);
    gate->allow(1);
    QTRY_COMPARE(behind.count(), 2);
    QCOMPARE(behind.at(1).at(0).toBool(), false);
    gate->open();
    QTRY_COMPARE(store.pendingBytes(), qint64(0));
    QCOMPARE(behind.count(), 2);
}

void tst_ChunkStore::storeGoesWithWritesPending()
{
    // The store goes while a write is under way and more wait behind it, and the texts over it
    // go after it: nothing crashes or leaks (the sanitizer build checks that), the files never
    // had a name, and they close once the texts go too.
    QTemporaryDir parent;
    auto gate = std::make_shared<Gate>();
    auto store = std::make_unique<ChunkStore>(makeFolder(parent.path()), gatedOptions(gate));
    auto text = std::make_unique<StoredText>(store.get());
    std::mt19937 random(4);
    for (int i = 0; i < 50; ++i)
        QVERIFY(text->append(randomBytes(random, 64 * 1024)));
    gate->allow(2);
    QVERIFY(gate->waitFinished(2));
    QVERIFY(store->pendingBytes() > 0);
    // Lets the write under way finish; the destructor does not wait for the others.
    gate->open();
    store.reset();
    QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList());
    const qint64 written = gate->finishedWrites();
    text.reset();
    QCOMPARE(gate->finishedWrites(), written);
    QTRY_COMPARE(descriptorsInto(parent.path()), QStringList());
}

void tst_ChunkStore::filesOfAClearedTextAreDeleted()
{
    QTemporaryDir parent;
    ChunkStore store(makeFolder(parent.path()), smallFiles());
    StoredText text(&store);
    std::mt19937 random(9);
    for (int i = 0; i < 40; ++i)
        QVERIFY(text.append(randomBytes(random, 16 * 1024)));
    QVERIFY(segmentFiles(store) >= 10);
    // A copy kept for undo holds the files until it goes too.
    StoredText kept = text;
    text.clear();
    QVERIFY(text.append(randomBytes(random, 100)));
    QVERIFY(segmentFiles(store) >= 10);
    kept.clear();
    text.clear();
    QVERIFY(text.append(randomBytes(random, 100)));
    QCOMPARE(segmentFiles(store), 1);
    QCOMPARE(text.size(), qint64(100));
}

void tst_ChunkStore::nextFileIsMadeBeforeTheCurrentFills()
{
    // Making a file waits on the folder's lookup, which a busy disk can make long: the next
    // one is made on another thread once the current one is half full, and used when it is full.
    QTemporaryDir parent;
    ChunkStore store(makeFolder(parent.path()), smallFiles());
    StoredText text(&store);
    std::mt19937 random(21);
    QByteArray flat;
    const auto append = [&](qsizetype size) {
        const QByteArray chunk = randomBytes(random, size);
        flat += chunk;
        return text.append(chunk);
    };
    QVERIFY(append(20 * 1024));
    QCOMPARE(segmentFiles(store), 1);
    QVERIFY(append(20 * 1024));
    QTRY_COMPARE(segmentFiles(store), 2);
    QCOMPARE(store.segmentFiles().writtenEnds().at(1), qint64(0));
    QVERIFY(append(30 * 1024)); // fills the first
    QVERIFY(append(10 * 1024)); // goes to the second
    QTRY_COMPARE(store.pendingBytes(), qint64(0));
    QCOMPARE(store.segmentFiles().writtenEnds().at(1), qint64(10 * 1024));
    QCOMPARE(text.text(), flat);
    QCOMPARE(fileBytes(store), flat);
}

void tst_ChunkStore::clearedTextLeavesNothingCached()
{
    // Once the last text over some files is emptied, their cached blocks and the files go
    // without waiting for another append.
    QTemporaryDir parent;
    ChunkStore store(makeFolder(parent.path()), smallFiles());
    StoredText text(&store);
    StoredText other(&store);
    std::mt19937 random(12);
    QByteArray flat;
    for (int i = 0; i < 20; ++i) {
        const QByteArray chunk = randomBytes(random, 10 * 1024);
        QVERIFY(text.append(chunk));
        QVERIFY(other.append(chunk));
        flat += chunk;
    }
    // Read from the files, through the cache, once the writer has written them.
    QTRY_COMPARE(store.pendingBytes(), qint64(0));
    QCOMPARE(text.text(), flat);
    QVERIFY(store.cachedBytes() > 0);
    text.clear();
    store.dropUnusedBlocks();
    // The other text still refers to every file.
    QVERIFY(store.cachedBytes() > 0);
    QCOMPARE(other.mid(0, 4096 * 3), flat.left(4096 * 3));
    other.clear();
    store.dropUnusedBlocks();
    QCOMPARE(store.cachedBytes(), qint64(0));
    QCOMPARE(segmentFiles(store), 0);
}

void tst_ChunkStore::newestChunksAreReadFromMemory()
{
    // A view that follows the end reads the newest chunk on every frame: it gets the appended
    // memory itself, written to the file or not, while older chunks come from the file.
    QTemporaryDir parent;
    ChunkStore::Options options = smallFiles();
    options.recentBytes = 3 * 10 * 1024;
    ChunkStore store(makeFolder(parent.path()), options);
    std::mt19937 random(5);
    std::vector<std::pair<StoredSpan, QByteArray>> appended;
    for (int i = 0; i < 5; ++i) {
        const QByteArray chunk = randomBytes(random, 10 * 1024);
        const std::optional<StoredSpan> span = store.append(chunk);
        QVERIFY(span);
        appended.emplace_back(*span, chunk);
    }
    QTRY_COMPARE(store.pendingBytes(), qint64(0));
    for (size_t i = 0; i < appended.size(); ++i) {
        const auto &[span, chunk] = appended[i];
        const QByteArray whole = store.read(span, 0, span.length);
        QCOMPARE(whole, chunk);
        const QByteArray tail = store.readRun(span, 100);
        QCOMPARE(tail, chunk.mid(100, tail.size()));
        const bool newest = i >= appended.size() - 3;
        QCOMPARE(whole.constData() == chunk.constData(), newest);
        QCOMPARE(tail.constData() == chunk.constData() + 100, newest);
        if (newest)
            QCOMPARE(tail.size(), chunk.size() - 100);
    }
    // A store whose texts were all cleared holds none of them any more.
    appended.clear();
    const QByteArray last = randomBytes(random, 10 * 1024);
    std::optional<StoredSpan> span = store.append(last);
    QVERIFY(span);
    span.reset();
    store.dropUnusedBlocks();
    QTRY_VERIFY(last.isDetached());
}

void tst_ChunkStore::failedWritesStopTheTextGrowing_data()
{
    QTest::addColumn<qint64>("budget");
    QTest::newRow("fails at once") << qint64(0);
    QTest::newRow("fails inside a chunk") << qint64(100 * 1000 + 17);
    QTest::newRow("fails at a chunk's end") << qint64(4096 * 3);
}

void tst_ChunkStore::failedWritesStopTheTextGrowing()
{
    QFETCH(qint64, budget);
    QTemporaryDir parent;
    ChunkStore::Options options;
    options.blockBytes = 4096;
    options.cacheBytes = 4 * 4096;
    options.write = FillingWriter{std::make_shared<qint64>(budget)};
    // One chunk queued at most: each append waits for the write before it, so the one after a
    // failed write is refused.
    options.pendingBytes = 4096;
    ChunkStore store(makeFolder(parent.path()), options);
    QSignalSpy failed(&store, &ChunkStore::failed);
    StoredText text(&store);
    QByteArray flat;
    std::mt19937 random(3);
    int refused = 0;
    for (int step = 0; step < 300; ++step) {
        const qint64 pos = flat.isEmpty() ? 0 : qint64(random() % (flat.size() + 1));
        if (step % 3 == 2) {
            // Edits go on in memory whatever the disk does.
            const QByteArray bytes = randomBytes(random, qint64(random() % 5));
            const qint64 length = qint64(random() % 30);
            text.replace(pos, length, bytes);
            flat.replace(pos, std::min<qint64>(length, flat.size() - pos), bytes);
        } else {
            const QByteArray chunk = randomBytes(random, 4096);
            if (text.append(chunk))
                flat += chunk;
            else
                ++refused;
        }
        QCOMPARE(text.size(), qint64(flat.size()));
    }
    QVERIFY(refused > 0);
    QCOMPARE(text.text(), flat);
    QCOMPARE(piecesOf(text), flat);
    QVERIFY(store.hasFailed());
    QCOMPARE(failed.count(), 1);
    const QString message = failed.front().front().toString();
    QCOMPARE(message, store.errorString());
    QVERIFY2(message.contains(QLatin1String("the disk is full")), qPrintable(message));
    QVERIFY2(message.contains(QLatin1String("relay goes on forwarding")), qPrintable(message));
}

namespace {

// A disk that the test fills and empties: while full, writes fail as on a full disk and the
// file system says it has no room.
struct SwitchedDisk
{
    std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);

    void options(ChunkStore::Options &options) const
    {
        options.write = [full = full](int descriptor, const char *data, qint64 size, qint64 offset) -> qint64 {
            if (*full) {
                errno = ENOSPC;
                return -1;
            }
            return qint64(::pwrite(descriptor, data, size_t(size), off_t(offset)));
        };
        options.freeBytes = [full = full](const QString &) -> qint64 { return *full ? 0 : qint64(1) << 30; };
        options.retryInterval = std::chrono::milliseconds(10);
    }
};

} // namespace

void tst_ChunkStore::storeTakesBytesAgainWhenTheDiskHasRoom_data()
{
    QTest::addColumn<int>("chunksBefore");
    QTest::newRow("full from the start") << 0;
    QTest::newRow("full after some files") << 60;
}

void tst_ChunkStore::storeTakesBytesAgainWhenTheDiskHasRoom()
{
    // The disk fills: the text stops growing, and what it held stays readable, including the
    // chunk whose write failed. Once there is room, the store takes bytes again in a new file,
    // and every byte of the text reads back exactly, from before, and after.
    QFETCH(int, chunksBefore);
    QTemporaryDir parent;
    SwitchedDisk disk;
    ChunkStore::Options options = smallFiles();
    options.cacheBytes = 4 * 4096;
    options.pendingBytes = 16 * 1024;
    disk.options(options);
    ChunkStore store(makeFolder(parent.path()), options);
    QSignalSpy failed(&store, &ChunkStore::failed);
    QSignalSpy recovered(&store, &ChunkStore::recovered);
    StoredText text(&store);
    std::mt19937 random(31);
    QByteArray flat;
    std::vector<std::pair<StoredSpan, QByteArray>> spans;
    const auto appendChunk = [&] {
        const QByteArray chunk = randomBytes(random, 1000 + qint64(random() % 3000));
        const std::optional<StoredSpan> span = store.append(chunk);
        if (!span)
            return false;
        text.appendSpan(*span);
        flat += chunk;
        spans.emplace_back(*span, chunk);
        return true;
    };
    for (int i = 0; i < chunksBefore; ++i)
        QVERIFY(appendChunk());
    QTRY_COMPARE(store.pendingBytes(), qint64(0));

    // Taken until the failure is known: at most what the writer may queue.
    *disk.full = true;
    const qint64 held = flat.size();
    for (int i = 0; i < 100 && appendChunk(); ++i) {
    }
    QVERIFY(flat.size() - held <= options.pendingBytes + 4000);
    for (int i = 0; i < 20; ++i)
        QVERIFY(!appendChunk());
    QVERIFY(store.hasFailed());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(store.failureReason(), QStringLiteral("the disk is full"));
    QVERIFY2(store.errorString().contains(QLatin1String("the recording")), qPrintable(store.errorString()));
    QCOMPARE(text.text(), flat);
    QCOMPARE(recovered.count(), 0);

    *disk.full = false;
    QVERIFY(recovered.wait());
    QVERIFY(!store.hasFailed());
    QVERIFY(store.failureReason().isEmpty());
    // What the failed writer could not write stays queued, in memory, while a span refers to it.
    const qint64 neverWritten = store.pendingBytes();
    QVERIFY(neverWritten <= options.pendingBytes);
    const qint64 before = flat.size();
    for (int i = 0; i < 80; ++i)
        QVERIFY(appendChunk());
    QVERIFY(flat.size() > before);
    QTRY_COMPARE(store.pendingBytes(), neverWritten);
    QCOMPARE(text.text(), flat);
    QCOMPARE(piecesOf(text), flat);
    for (const auto &[span, chunk] : spans) {
        QCOMPARE(store.read(span, 0, span.length), chunk);
        QByteArray passing;
        store.readPassing(span, passing);
        QCOMPARE(passing, chunk);
    }
    QCOMPARE(failed.count(), 1);

    // Full again: said again, and the text holds what it held.
    *disk.full = true;
    for (int i = 0; i < 100 && appendChunk(); ++i) {
    }
    QVERIFY(!appendChunk());
    QCOMPARE(failed.count(), 2);
    QCOMPARE(text.text(), flat);
}

void tst_ChunkStore::fullFileSystemIsReported()
{
    // A real file system of 1 MiB that fills up; mounting it needs the administrator.
    QTemporaryDir mountPoint;
    if (::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        QSKIP("cannot mount a small file system here (needs root)");
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(mountPoint.path()).constData(), MNT_DETACH); });
    {
        ChunkStore::Options options;
        options.blockBytes = 64 * 1024;
        options.cacheBytes = 4 * 64 * 1024;
        options.pendingBytes = 50 * 1000;
        ChunkStore store(makeFolder(mountPoint.path()), options);
        QSignalSpy failed(&store, &ChunkStore::failed);
        StoredText text(&store);
        QByteArray flat;
        std::mt19937 random(21);
        int refused = 0;
        for (int i = 0; i < 40; ++i) {
            const QByteArray chunk = randomBytes(random, 50 * 1000);
            if (text.append(chunk))
                flat += chunk;
            else
                ++refused;
        }
        QVERIFY(refused > 0);
        QVERIFY(flat.size() > 500 * 1000);
        QCOMPARE(failed.count(), 1);
        QVERIFY2(store.errorString().contains(QLatin1String("the disk is full")), qPrintable(store.errorString()));
        text.replace(10, 5, "typed");
        flat.replace(10, 5, "typed");
        QCOMPARE(text.text(), flat);
    }
    // The folder went with the store, on the full file system too.
    QCOMPARE(QDir(mountPoint.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_ChunkStore::filesHaveNoNameAndGoWithTheStore_data()
{
    QTest::addColumn<StorageFolder::Anonymity>("anonymity");
    QTest::newRow("made without a name") << StorageFolder::Anonymity::Kernel;
    QTest::newRow("named, then unlinked at once") << StorageFolder::Anonymity::NamedThenUnlinked;
}

void tst_ChunkStore::filesHaveNoNameAndGoWithTheStore()
{
    // Whatever the umask, the files are their owner's only; they never show in the folder, so
    // nothing is left for anyone to remove, however the program ends.
    QFETCH(StorageFolder::Anonymity, anonymity);
    QTemporaryDir parent;
    const mode_t oldMask = ::umask(0);
    const auto restoreMask = qScopeGuard([oldMask] { ::umask(oldMask); });
    QByteArray flat;
    {
        StorageFolder::Created created = StorageFolder::create(parent.path(), anonymity);
        QVERIFY2(created.folder, qPrintable(created.error));
        QCOMPARE(created.folder->kernelAnonymity(), anonymity == StorageFolder::Anonymity::Kernel);
        ChunkStore store(std::shared_ptr<StorageFolder>(std::move(created.folder)), smallFiles());
        StoredText text(&store);
        std::mt19937 random(17);
        for (int i = 0; i < 20; ++i) {
            const QByteArray chunk = randomBytes(random, 20 * 1000 + i);
            QVERIFY(text.append(chunk));
            flat += chunk;
        }
        QTRY_COMPARE(store.pendingBytes(), qint64(0));
        QCOMPARE(fileBytes(store), flat);
        QVERIFY(segmentFiles(store) >= 6);
        QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 QStringList());
        // Six segments and more share one file.
        const QStringList open = descriptorsInto(parent.path());
        QCOMPARE(open.size(), 1);
        QCOMPARE(store.segmentFiles().openFiles(), 1);
        for (const QString &target : open)
            QVERIFY2(target.endsWith(QLatin1String(" (deleted)")), qPrintable(target));
        const QDir fds(QStringLiteral("/proc/self/fd"));
        int checked = 0;
        for (const QString &name : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (!open.contains(QFile::symLinkTarget(fds.filePath(name))))
                continue;
            struct stat info{};
            QCOMPARE(::fstat(name.toInt(), &info), 0);
            QCOMPARE(int(info.st_nlink), 0);
            QCOMPARE(int(info.st_mode & 0777), 0600);
            QCOMPARE(info.st_uid, ::geteuid());
            ++checked;
        }
        QCOMPARE(checked, 1);
        QCOMPARE(text.text(), flat);
    }
    QTRY_COMPARE(descriptorsInto(parent.path()), QStringList());
    QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
}

void tst_ChunkStore::othersFilesAreNeverTouched()
{
    // What another run or another user left in the folder, named as this program once named
    // its folders, and links into a folder of files that must stay: nothing of it changes
    // while stores are made, filled, cleared and destroyed, with either way of making files.
    QTemporaryDir parent;
    QTemporaryDir victim;
    const QDir top(parent.path());
    for (int i = 0; i < 5; ++i) {
        QFile file(victim.filePath(QStringLiteral("keep-%1").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("victim's file ") + QByteArray::number(i));
    }
    const QString prefix = QLatin1String(StorageFolder::kPrefix);
    // A run that crashed long ago, with an unlocked lock file and a segment in its folder.
    const QString crashed = top.filePath(prefix + QStringLiteral("999999-crashed"));
    QVERIFY(QDir().mkpath(crashed));
    for (const char *name : {"owner.lock", "segment-1"}) {
        QFile file(QDir(crashed).filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("left behind");
        file.setFileTime(QDateTime::currentDateTime().addDays(-2), QFileDevice::FileModificationTime);
    }
    // A folder of ours in name that is a link to the victim's, and one with a link inside.
    QVERIFY(QFile::link(victim.path(), top.filePath(prefix + QStringLiteral("1-link"))));
    QVERIFY(QDir().mkpath(top.filePath(prefix + QStringLiteral("2-inner"))));
    QVERIFY(QFile::link(victim.path(), top.filePath(prefix + QStringLiteral("2-inner/segment-1"))));
    QVERIFY(QFile::link(victim.path(), top.filePath(prefix + QString::number(::getpid()) + QStringLiteral("-mine"))));
    const QStringList before = treeSnapshot(parent.path());
    const QStringList victimBefore = treeSnapshot(victim.path());

    for (const auto anonymity : {StorageFolder::Anonymity::Automatic, StorageFolder::Anonymity::NamedThenUnlinked}) {
        StorageFolder::Created created = StorageFolder::create(parent.path(), anonymity);
        QVERIFY2(created.folder, qPrintable(created.error));
        auto store = std::make_unique<ChunkStore>(std::shared_ptr<StorageFolder>(std::move(created.folder)), smallFiles());
        auto text = std::make_unique<StoredText>(store.get());
        std::mt19937 random(3);
        for (int i = 0; i < 20; ++i)
            QVERIFY(text->append(randomBytes(random, 20 * 1000)));
        QCOMPARE(treeSnapshot(parent.path()), before);
        text->clear();
        store->dropUnusedBlocks();
        QVERIFY(text->append(randomBytes(random, 100)));
        store.reset();
        text.reset();
        QTRY_COMPARE(descriptorsInto(parent.path()), QStringList());
        QCOMPARE(treeSnapshot(parent.path()), before);
        QCOMPARE(treeSnapshot(victim.path()), victimBefore);
    }
}

// The writer has the file system set space aside a step ahead of what it writes, without
// changing what the file holds; the region gives it back when it goes.
void tst_ChunkStore::spaceIsSetAsideAheadOfTheWritesAndGivenBack()
{
    QTemporaryDir parent;
    auto files = std::make_shared<SegmentFiles>(makeFolder(parent.path()), qint64(64) << 20);
    // A later region of the same file keeps the file open once the one measured goes, and
    // holds a byte, so that the measured region lies inside the file.
    std::shared_ptr<SegmentFile> segment = files->allocate(1);
    const std::shared_ptr<SegmentFile> neighbour = files->allocate(2);
    QVERIFY(neighbour && segment);
    QCOMPARE(segment->descriptor(), neighbour->descriptor());
    QVERIFY(neighbour->fileOffset(0) >= 2 * SegmentFile::kReserveStep);
    const int watch = ::dup(segment->descriptor());
    QVERIFY(watch != -1);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    const auto allocated = [watch] {
        struct stat status {};
        return ::fstat(watch, &status) == 0 ? qint64(status.st_blocks) * 512 : qint64(-1);
    };
    const auto size = [watch] {
        struct stat status {};
        return ::fstat(watch, &status) == 0 ? qint64(status.st_size) : qint64(-1);
    };
    QCOMPARE(::pwrite(neighbour->descriptor(), "x", 1, neighbour->fileOffset(0)), ssize_t(1));
    const qint64 fileSize = size();
    const qint64 before = allocated();

    std::mt19937 random(17);
    const QByteArray first = randomBytes(random, 1 << 20);
    segment->reserveAhead(first.size());
    QCOMPARE(segment->reservedEnd(), SegmentFile::kReserveStep);
    QVERIFY2(allocated() - before >= SegmentFile::kReserveStep, qPrintable(QString::number(allocated())));
    QCOMPARE(size(), fileSize); // what the file holds is unchanged
    QCOMPARE(::pwrite(segment->descriptor(), first.constData(), size_t(first.size()), segment->fileOffset(0)), ssize_t(first.size()));

    // Within what is set aside nothing more is asked; past it, another step.
    const qint64 afterFirst = allocated();
    segment->reserveAhead(SegmentFile::kReserveStep);
    QCOMPARE(allocated(), afterFirst);
    segment->reserveAhead(SegmentFile::kReserveStep + 1);
    QCOMPARE(segment->reservedEnd(), 2 * SegmentFile::kReserveStep);
    QVERIFY(allocated() - before >= 2 * SegmentFile::kReserveStep);
    QByteArray back(first.size(), Qt::Uninitialized);
    QCOMPARE(::pread(watch, back.data(), size_t(back.size()), segment->fileOffset(0)), ssize_t(back.size()));
    QVERIFY(back == first);

    segment.reset();
    QTRY_VERIFY2(allocated() - before < qint64(1) << 20, qPrintable(QString::number(allocated() - before)));
}

void tst_ChunkStore::descriptorsStayFewHoweverMuchIsHeld()
{
    // 320 segments share five files, whose regions are used again once their segments go; a
    // chunk larger than a region gets a file of its own. Every byte reads back exactly.
    QTemporaryDir parent;
    ChunkStore::Options options = smallFiles();
    options.cacheBytes = 4 * 4096;
    ChunkStore store(makeFolder(parent.path()), options);
    StoredText text(&store);
    std::mt19937 random(31);
    QByteArray flat;
    for (int i = 0; i < 320; ++i) {
        const QByteArray chunk = randomBytes(random, 64 * 1024);
        QVERIFY(text.append(chunk));
        flat += chunk;
    }
    QTRY_COMPARE(store.pendingBytes(), qint64(0));
    QVERIFY(segmentFiles(store) >= 320);
    const int files = (segmentFiles(store) + SegmentFiles::kRegionsPerFile - 1) / SegmentFiles::kRegionsPerFile;
    QCOMPARE(store.segmentFiles().openFiles(), files);
    QCOMPARE(descriptorsInto(parent.path()).size(), files);
    QCOMPARE(text.text(), flat);
    QCOMPARE(fileBytes(store), flat);

    // Cleared, the regions and then the files go; new segments reuse what was given back.
    text.clear();
    store.dropUnusedBlocks();
    QCOMPARE(segmentFiles(store), 0);
    // Giving the space back waits for the file system to write back what it holds of the
    // files, which a disk busy with other writes can make take seconds.
    QTRY_COMPARE_WITH_TIMEOUT(store.segmentFiles().openFiles(), 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(descriptorsInto(parent.path()), QStringList(), 30000);
    flat.clear();
    const QByteArray huge = randomBytes(random, 3 * store.segmentFiles().regionBytes() + 5);
    for (int i = 0; i < 6; ++i) {
        const QByteArray chunk = i == 2 ? huge : randomBytes(random, 50 * 1000);
        QVERIFY(text.append(chunk));
        flat += chunk;
    }
    QTRY_COMPARE(store.pendingBytes(), qint64(0));
    QCOMPARE(store.segmentFiles().openFiles(), 2);
    QCOMPARE(text.text(), flat);
    QCOMPARE(fileBytes(store), flat);
}

void tst_ChunkStore::missingParentIsReportedInWords()
{
    QTemporaryDir parent;
    const QString missing = parent.filePath(QStringLiteral("not-there"));
    const StorageFolder::Created created = StorageFolder::create(missing);
    QVERIFY(!created.folder);
    QVERIFY2(created.error.contains(missing), qPrintable(created.error));
    QVERIFY(!QFileInfo::exists(missing));
}

QTEST_GUILESS_MAIN(tst_ChunkStore)
#include "tst_chunkstore.moc"
