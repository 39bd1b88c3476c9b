// The boxes' bytes in files: a text over the store against a plain copy in memory, a store whose
// writes fail, a real file system that fills up, and the private folder's life.
#include "text/ChunkStore.h"
#include "text/StorageFolder.h"
#include "text/StoredText.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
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

int segmentFiles(const QString &folder)
{
    return int(QDir(folder).entryList({QStringLiteral("segment-*")}, QDir::Files).size());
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

} // namespace

class tst_ChunkStore final : public QObject
{
    Q_OBJECT

private slots:
    void textMatchesAFlatCopy_data();
    void textMatchesAFlatCopy();
    void chunkForTwoTextsIsWrittenOnce();
    void filesOfAClearedTextAreDeleted();
    void clearedTextLeavesNothingCached();
    void failedWritesStopTheTextGrowing_data();
    void failedWritesStopTheTextGrowing();
    void fullFileSystemIsReported();
    void folderIsPrivateAndRemoved();
    void foldersOfGoneOwnersAreSwept();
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
        QVERIFY(shown.append(chunk));
        QVERIFY(forwarded.append(chunk));
        flat += chunk;
    }
    QCOMPARE(shown.text(), flat);
    QCOMPARE(forwarded.text(), flat);
    QCOMPARE(shown.pieceCount(), 1);
    const QFileInfoList files = QDir(store.folderPath()).entryInfoList({QStringLiteral("segment-*")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    QCOMPARE(files.front().size(), qint64(flat.size()));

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

void tst_ChunkStore::filesOfAClearedTextAreDeleted()
{
    QTemporaryDir parent;
    ChunkStore::Options options;
    options.blockBytes = 4096;
    options.segmentBytes = 64 * 1024;
    ChunkStore store(makeFolder(parent.path()), options);
    StoredText text(&store);
    std::mt19937 random(9);
    for (int i = 0; i < 40; ++i)
        QVERIFY(text.append(randomBytes(random, 16 * 1024)));
    QVERIFY(segmentFiles(store.folderPath()) >= 10);
    // A copy kept for undo holds the files until it goes too.
    StoredText kept = text;
    text.clear();
    QVERIFY(text.append(randomBytes(random, 100)));
    QVERIFY(segmentFiles(store.folderPath()) >= 10);
    kept.clear();
    text.clear();
    QVERIFY(text.append(randomBytes(random, 100)));
    QCOMPARE(segmentFiles(store.folderPath()), 1);
    QCOMPARE(text.size(), qint64(100));
}

void tst_ChunkStore::clearedTextLeavesNothingCached()
{
    // Once the last text over some files is emptied, their cached blocks and the files go
    // without waiting for another append.
    QTemporaryDir parent;
    ChunkStore::Options options;
    options.blockBytes = 4096;
    options.segmentBytes = 64 * 1024;
    ChunkStore store(makeFolder(parent.path()), options);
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
    QCOMPARE(segmentFiles(store.folderPath()), 0);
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

void tst_ChunkStore::folderIsPrivateAndRemoved()
{
    QTemporaryDir parent;
    QString path;
    {
        const std::shared_ptr<StorageFolder> folder = makeFolder(parent.path());
        path = folder->path();
        QVERIFY(QFileInfo(path).fileName().startsWith(QLatin1String(StorageFolder::kPrefix) + QString::number(::getpid())));
        struct stat info{};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0700);
        ChunkStore store(folder);
        StoredText text(&store);
        QVERIFY(text.append(QByteArray(5000, 'x')));
        QCOMPARE(segmentFiles(path), 1);
        // The folder of a live owner is never swept, by this run or another.
        QCOMPARE(StorageFolder::sweep(parent.path()), 0);
        QVERIFY(QFileInfo::exists(path));
    }
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_ChunkStore::foldersOfGoneOwnersAreSwept()
{
    QTemporaryDir parent;
    // A run that crashed: a child process makes its folder and a file in it, and dies without
    // cleaning up. The system drops its lock.
    const QString script = QStringLiteral(
        "d=\"$1/$2999999-crash\"; mkdir -m 700 \"$d\" && echo 1 > \"$d/segment-1\" && "
        "exec 9>\"$d/$3\" && flock 9 && kill -9 $$");
    QProcess crashed;
    crashed.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), parent.path(),
                                      QLatin1String(StorageFolder::kPrefix), QLatin1String(StorageFolder::kLockName)});
    QVERIFY(crashed.waitForFinished(10000));
    const QString left = QDir(parent.path()).filePath(QLatin1String(StorageFolder::kPrefix) + QStringLiteral("999999-crash"));
    QVERIFY(QFileInfo::exists(left + QLatin1String("/segment-1")));

    // A folder of another program with a similar name but no lock, just made: left alone.
    const QString starting = QDir(parent.path()).filePath(QLatin1String(StorageFolder::kPrefix) + QStringLiteral("1-starting"));
    QVERIFY(QDir().mkdir(starting));
    const QString unrelated = QDir(parent.path()).filePath(QStringLiteral("unrelated"));
    QVERIFY(QDir().mkdir(unrelated));

    const std::shared_ptr<StorageFolder> live = makeFolder(parent.path());
    QVERIFY(!QFileInfo::exists(left));
    QVERIFY(QFileInfo::exists(starting));
    QVERIFY(QFileInfo::exists(unrelated));
    QVERIFY(QFileInfo::exists(live->path()));
    // A second run beside the first one leaves the first one's folder alone.
    const std::shared_ptr<StorageFolder> second = makeFolder(parent.path());
    QVERIFY(QFileInfo::exists(live->path()));
    QVERIFY(second->path() != live->path());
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
