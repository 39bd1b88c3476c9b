// The byte-exact text of a box, in memory and in files: appends, edits in the middle, sharing
// of large chunks, and the block-wise array that indexes its lines.
#include "text/DisplayLineIndex.h"
#include "store/ChunkStore.h"
#include "store/ChunkedVector.h"
#include "store/SegmentFiles.h"
#include "store/StorageFolder.h"
#include "text/TextBoxModel.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <random>

#include <unistd.h>

namespace {

// A store in a temporary folder with tiny blocks and a tiny cache, so that reads of anything
// but the newest chunks go to the files and cross block ends often.
struct FileBacking
{
    explicit FileBacking(ChunkStore::WriteFunction write = {}, qint64 pendingBytes = ChunkStore::Options().pendingBytes)
    {
        StorageFolder::Created created = StorageFolder::create(parent.path());
        if (!created.folder)
            qFatal("%s", qPrintable(created.error));
        ChunkStore::Options options;
        options.blockBytes = 4096;
        options.cacheBytes = 4 * 4096;
        options.segmentBytes = 256 * 1024;
        options.write = std::move(write);
        options.pendingBytes = pendingBytes;
        store = std::make_shared<ChunkStore>(std::shared_ptr<StorageFolder>(std::move(created.folder)), options);
    }
    qint64 bytesInFiles() const
    {
        return store->segmentFiles().writtenBytes();
    }

    QTemporaryDir parent;
    std::shared_ptr<ChunkStore> store;
};

// Backs the model with files when the test row asks for it.
void backIfAsked(TextBoxModel &model, std::unique_ptr<FileBacking> &backing)
{
    QFETCH(bool, inFiles);
    if (!inFiles)
        return;
    backing = std::make_unique<FileBacking>();
    model.setStore(backing->store);
}

void addStorageRows()
{
    QTest::addColumn<bool>("inFiles");
    QTest::newRow("in memory") << false;
    QTest::newRow("in files") << true;
}

} // namespace

class tst_TextBoxModel final : public QObject
{
    Q_OBJECT

private slots:
    void keepsEveryByteValue_data() { addStorageRows(); }
    void keepsEveryByteValue();
    void appendsSmallAndLargeChunksInOrder_data() { addStorageRows(); }
    void appendsSmallAndLargeChunksInOrder();
    void largeChunkIsSharedBetweenBoxes();
    void chunkInFilesIsWrittenOnceForBothBoxes();
    void chunksInFilesAreLetGoOfInMemory();
    void editsMatchAFlatCopy_data() { addStorageRows(); }
    void editsMatchAFlatCopy();
    void editsKeepPiecesWhole_data() { addStorageRows(); }
    void editsKeepPiecesWhole();
    void searchesAcrossPieces_data() { addStorageRows(); }
    void searchesAcrossPieces();
    void selectionIsClampedToText();
    void signalsTellWhatChanged_data() { addStorageRows(); }
    void signalsTellWhatChanged();
    void contiguousAtStaysInsideOnePiece();
    void runInFilesOutlivesTheCache();
    void lineIndexReadsNewestChunksFromMemory();
    void failedStoreStopsTheBoxGrowing();
    void chunkedVectorMatchesAVector();
};

void tst_TextBoxModel::keepsEveryByteValue()
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    all.append("\r\n\0\xff", 4);
    TextBoxModel model;
    std::unique_ptr<FileBacking> backing;
    backIfAsked(model, backing);
    model.setText(all);
    QCOMPARE(model.text(), all);
    model.append(all);
    QCOMPARE(model.text(), all + all);
    QCOMPARE(model.size(), qint64(2 * all.size()));
}

void tst_TextBoxModel::appendsSmallAndLargeChunksInOrder()
{
    TextBoxModel model;
    std::unique_ptr<FileBacking> backing;
    backIfAsked(model, backing);
    QByteArray expected;
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        const int length = (i % 10 == 0) ? 5000 + int(random() % 70000) : int(random() % 100);
        QByteArray chunk(length, Qt::Uninitialized);
        for (char &c : chunk)
            c = char(random());
        model.append(chunk);
        expected.append(chunk);
    }
    QCOMPARE(model.size(), qint64(expected.size()));
    QCOMPARE(model.text(), expected);
    QCOMPARE(model.mid(1234, 90000), expected.mid(1234, 90000));
    QCOMPARE(model.at(expected.size() - 1), expected.back());
    // Small chunks were merged rather than kept one by one.
    QVERIFY(model.pieceCount() < 100);
}

void tst_TextBoxModel::largeChunkIsSharedBetweenBoxes()
{
    const QByteArray chunk(1 << 20, 'x');
    TextBoxModel returned;
    TextBoxModel mirror;
    returned.append(chunk);
    mirror.append(chunk);
    QByteArray fromReturned;
    returned.forEachPiece([&](const QByteArray &piece) { fromReturned = piece; });
    QByteArray fromMirror;
    mirror.forEachPiece([&](const QByteArray &piece) { fromMirror = piece; });
    QCOMPARE(fromReturned.constData(), chunk.constData());
    QCOMPARE(fromMirror.constData(), chunk.constData());
}

void tst_TextBoxModel::chunkInFilesIsWrittenOnceForBothBoxes()
{
    // In files, the chunk that goes into the box of what arrived and into the box of what was
    // forwarded is written once and read back the same from both.
    FileBacking backing;
    TextBoxModel returned;
    TextBoxModel mirror;
    returned.setStore(backing.store);
    mirror.setStore(backing.store);
    QByteArray flat;
    std::mt19937 random(3);
    for (int i = 0; i < 12; ++i) {
        QByteArray chunk(30000 + i, Qt::Uninitialized);
        for (char &c : chunk)
            c = char(random());
        // Stored once, as the recording does; both boxes refer to the span it was given.
        const std::optional<StoredSpan> span = backing.store->append(chunk);
        returned.appendStored(chunk, span);
        mirror.appendStored(chunk, span);
        flat += chunk;
    }
    QTRY_COMPARE(backing.bytesInFiles(), qint64(flat.size()));
    QCOMPARE(returned.text(), flat);
    QCOMPARE(mirror.text(), flat);
    QCOMPARE(returned.refusedBytes(), qint64(0));
}

void tst_TextBoxModel::chunksInFilesAreLetGoOfInMemory()
{
    // A box in files keeps only its newest chunks in memory; older ones are let go (on another
    // thread), and still read back from the files.
    FileBacking backing;
    TextBoxModel model;
    model.setStore(backing.store);
    std::vector<QByteArray> sent;
    QByteArray flat;
    for (int i = 0; i < 64; ++i) {
        QByteArray chunk(256 * 1024, char('a' + i % 26));
        model.append(chunk);
        flat += chunk;
        sent.push_back(std::move(chunk));
    }
    // Written, and out of the newest 8 MiB: nothing but this test holds the first chunks.
    QTRY_VERIFY(sent.front().isDetached());
    QTRY_VERIFY(sent[20].isDetached());
    // The newest ones are still shared with the box.
    QVERIFY(!sent.back().isDetached());
    QCOMPARE(model.text(), flat);
}

void tst_TextBoxModel::editsMatchAFlatCopy()
{
    // Random edits on the model and on a plain QByteArray must give the same bytes.
    TextBoxModel model;
    std::unique_ptr<FileBacking> backing;
    backIfAsked(model, backing);
    QByteArray flat;
    std::mt19937 random(42);
    for (int step = 0; step < 2000; ++step) {
        const int op = int(random() % 4);
        const qint64 pos = flat.isEmpty() ? 0 : qint64(random() % (flat.size() + 1));
        QByteArray bytes(int(random() % (step % 50 == 0 ? 9000 : 8)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(random());
        if (op == 0) {
            model.append(bytes);
            flat.append(bytes);
        } else if (op == 1) {
            model.insert(pos, bytes);
            flat.insert(pos, bytes);
        } else if (op == 2) {
            const qint64 length = qint64(random() % 20);
            model.remove(pos, length);
            flat.remove(pos, length);
        } else {
            const qint64 length = qint64(random() % 20);
            model.replace(pos, length, bytes);
            flat.replace(pos, std::min<qint64>(length, flat.size() - pos), bytes);
        }
        QCOMPARE(model.size(), qint64(flat.size()));
    }
    QCOMPARE(model.text(), flat);
    model.setText(QByteArray());
    QVERIFY(model.isEmpty());
    QCOMPARE(model.text(), QByteArray());
}

void tst_TextBoxModel::editsKeepPiecesWhole()
{
    // Edits that empty a piece, span several pieces or touch both ends leave no empty piece,
    // and every byte is found where the pieces say it is.
    TextBoxModel model;
    std::unique_ptr<FileBacking> backing;
    backIfAsked(model, backing);
    QByteArray flat;
    std::mt19937 random(7);
    for (int step = 0; step < 3000; ++step) {
        const int op = int(random() % 3);
        const qint64 pos = flat.isEmpty() ? 0 : qint64(random() % (flat.size() + 1));
        const qint64 length = qint64(random() % (step % 7 == 0 ? 70000 : 30));
        QByteArray bytes(int(random() % (step % 11 == 0 ? 5000 : 4)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char('a' + random() % 26);
        if (op == 0) {
            model.append(bytes);
            flat.append(bytes);
        } else if (op == 1) {
            model.replace(pos, length, bytes);
            flat.replace(pos, std::min<qint64>(length, flat.size() - pos), bytes);
        } else {
            model.remove(pos, length);
            flat.remove(pos, std::min<qint64>(length, flat.size() - pos));
        }
        qint64 total = 0;
        bool emptyPiece = false;
        model.forEachPiece([&](const QByteArray &piece) {
            emptyPiece = emptyPiece || piece.isEmpty();
            total += piece.size();
        });
        QVERIFY2(!emptyPiece, qPrintable(QStringLiteral("step %1").arg(step)));
        QCOMPARE(total, qint64(flat.size()));
        QCOMPARE(model.size(), qint64(flat.size()));
        if (!flat.isEmpty()) {
            const qint64 probe = qint64(random() % flat.size());
            QCOMPARE(model.at(probe), flat.at(probe));
            const QByteArray run = model.contiguousAt(probe);
            QVERIFY(!run.isEmpty());
            QCOMPARE(QByteArray(run.data(), run.size()), flat.mid(probe, run.size()));
        }
    }
    QCOMPARE(model.text(), flat);
}

void tst_TextBoxModel::searchesAcrossPieces()
{
    TextBoxModel model;
    std::unique_ptr<FileBacking> backing;
    backIfAsked(model, backing);
    model.append(QByteArray(5000, 'a'));
    model.append(QByteArray("b\n") + QByteArray(5000, 'c'));
    model.append(QByteArray(5000, 'd') + "\n");
    QCOMPARE(model.indexOf('\n', 0), qint64(5001));
    QCOMPARE(model.indexOf('\n', 5002), qint64(5002 + 5000 + 5000));
    QCOMPARE(model.lastIndexOf('\n', model.size()), qint64(5002 + 5000 + 5000));
    QCOMPARE(model.lastIndexOf('\n', 5001), qint64(-1));
    QCOMPARE(model.lastIndexOf('\n', 5002), qint64(5001));
    QCOMPARE(model.indexOf('z', 0), qint64(-1));
}

void tst_TextBoxModel::selectionIsClampedToText()
{
    TextBoxModel model;
    model.setText("hello");
    model.setSelStart(99);
    QCOMPARE(model.selStart(), qint64(5));
    model.setSelection(1, 4);
    QCOMPARE(model.selectionStart(), qint64(1));
    QCOMPARE(model.selectionEnd(), qint64(4));
    model.setText("hi");
    QCOMPARE(model.selStart(), qint64(2));
    QCOMPARE(model.anchor(), qint64(1));
}

void tst_TextBoxModel::signalsTellWhatChanged()
{
    TextBoxModel model;
    std::unique_ptr<FileBacking> backing;
    backIfAsked(model, backing);
    QSignalSpy appended(&model, &TextBoxModel::appended);
    QSignalSpy edited(&model, &TextBoxModel::edited);
    QSignalSpy reset(&model, &TextBoxModel::textReset);
    model.append("abc");
    model.append("");
    model.append("def");
    QCOMPARE(appended.count(), 2);
    QCOMPARE(appended.at(1).at(0).toLongLong(), 3);
    model.replace(1, 2, "XYZ");
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.at(0).at(0).toLongLong(), 1);
    QCOMPARE(edited.at(0).at(1).toLongLong(), 2);
    QCOMPARE(edited.at(0).at(2).toLongLong(), 3);
    QCOMPARE(model.text(), QByteArray("aXYZdef"));
    model.setText("x");
    QCOMPARE(reset.count(), 1);
}

void tst_TextBoxModel::contiguousAtStaysInsideOnePiece()
{
    TextBoxModel model;
    const QByteArray first(5000, 'a');
    const QByteArray second(6000, 'b');
    model.append(first);
    model.append(second);
    QCOMPARE(model.pieceCount(), 2);
    const QByteArray head = model.contiguousAt(4990);
    QCOMPARE(head.size(), 10);
    QCOMPARE(head.constData(), first.constData() + 4990); // the box's own bytes, not a copy
    const QByteArray tail = model.contiguousAt(5000);
    QCOMPARE(tail.size(), 6000);
    QCOMPARE(tail.constData(), second.constData());
    QVERIFY(model.contiguousAt(11000).isEmpty());
    QVERIFY(model.contiguousAt(-1).isEmpty());
}

void tst_TextBoxModel::runInFilesOutlivesTheCache()
{
    // A run handed out holds its block: reading the rest of the text, which pushes that block
    // out of the tiny cache, must not change or free the bytes it shows.
    FileBacking backing;
    TextBoxModel model;
    model.setStore(backing.store);
    QByteArray flat;
    std::mt19937 random(11);
    // More than the newest chunks that stay in memory, so the start is read from the files.
    for (int i = 0; i < 160; ++i) {
        QByteArray chunk(64 * 1024, Qt::Uninitialized);
        for (char &c : chunk)
            c = char(random());
        model.append(chunk);
        flat += chunk;
    }
    const QByteArray run = model.contiguousAt(100);
    QVERIFY(!run.isEmpty());
    QVERIFY(run.size() <= 4096);
    const QByteArray before(run.constData(), run.size());
    QCOMPARE(before, flat.mid(100, run.size()));
    QCOMPARE(model.mid(0, 2 * 1024 * 1024), flat.left(2 * 1024 * 1024));
    QVERIFY(backing.store->cachedBytes() <= backing.store->cacheLimit());
    QCOMPARE(QByteArray(run.constData(), run.size()), before);
    QCOMPARE(model.text(), flat);
}

void tst_TextBoxModel::lineIndexReadsNewestChunksFromMemory()
{
    // The line index scans each chunk as it arrives; in files, it finds the chunk in memory
    // rather than reading it back, so the store's cache stays empty.
    FileBacking backing;
    TextBoxModel model;
    model.setStore(backing.store);
    ByteDisplay::DisplayLineIndex index;
    connect(&model, &TextBoxModel::appended, this, [&] { index.appended(model); });
    std::mt19937 random(9);
    QByteArray flat;
    for (int i = 0; i < 200; ++i) {
        QByteArray chunk(int(1 + random() % 20000), Qt::Uninitialized);
        for (char &c : chunk)
            c = random() % 40 == 0 ? '\n' : char('a' + random() % 26);
        model.append(chunk);
        flat += chunk;
    }
    QCOMPARE(backing.store->cachedBytes(), qint64(0));
    TextBoxModel plain;
    plain.setText(flat);
    ByteDisplay::DisplayLineIndex rebuilt;
    rebuilt.rebuild(plain);
    QCOMPARE(index.count(), rebuilt.count());
    for (qsizetype line = 0; line < rebuilt.count(); ++line)
        QCOMPARE(index.start(line), rebuilt.start(line));
}

void tst_TextBoxModel::failedStoreStopsTheBoxGrowing()
{
    // A full disk after 100000 bytes: the box keeps what was stored before, refuses the rest,
    // and can still be edited and read. The writer may be one chunk behind (the bound of its
    // queue), so the box also keeps the chunk whose write failed, from memory; an append after
    // it learns of the failure.
    auto budget = std::make_shared<qint64>(100000);
    FileBacking backing([budget](int descriptor, const char *data, qint64 size, qint64 offset) -> qint64 {
        if (*budget <= 0) {
            errno = ENOSPC;
            return -1;
        }
        const qint64 take = std::min(size, *budget);
        const qint64 wrote = qint64(::pwrite(descriptor, data, size_t(take), off_t(offset)));
        if (wrote > 0)
            *budget -= wrote;
        return wrote;
    }, 7000);
    QSignalSpy failed(backing.store.get(), &ChunkStore::failed);
    TextBoxModel model;
    model.setStore(backing.store);
    QSignalSpy appended(&model, &TextBoxModel::appended);
    QByteArray kept;
    qint64 offered = 0;
    for (int i = 0; i < 30; ++i) {
        const QByteArray chunk(7000, char('A' + i));
        const qint64 before = model.size();
        model.append(chunk);
        offered += chunk.size();
        if (model.size() > before)
            kept += chunk;
    }
    QCOMPARE(failed.count(), 1);
    QVERIFY(kept.size() > 0 && kept.size() <= 100000 + 7000);
    QCOMPARE(model.text(), kept);
    QCOMPARE(model.size() + model.refusedBytes(), offered);
    QCOMPARE(appended.count(), int(kept.size() / 7000));
    model.replace(5, 3, "typed");
    kept.replace(5, 3, "typed");
    QCOMPARE(model.text(), kept);
    model.setText("fresh");
    QCOMPARE(model.text(), QByteArray("fresh"));
}

// Tiny blocks, so that every operation crosses block ends often.
void tst_TextBoxModel::chunkedVectorMatchesAVector()
{
    std::mt19937 random(7);
    ChunkedVector<qint64, 4> chunked{0};
    std::vector<qint64> plain{0};
    for (int step = 0; step < 3000; ++step) {
        switch (random() % 5) {
        case 0:
        case 1:
            chunked.push_back(plain.back() + 1 + qint64(random() % 9));
            plain.push_back(chunked.back());
            break;
        case 2: {
            // Mostly a few entries more or less; now and then a cut deep into the array.
            const size_t count = random() % 10 == 0 ? random() % (plain.size() + 1)
                                                    : size_t(std::max<qint64>(0, qint64(plain.size()) + qint64(random() % 7) - 3));
            const qint64 fill = plain.empty() ? 0 : plain.back();
            chunked.resize(count, fill);
            plain.resize(count, fill);
            break;
        }
        case 3: {
            std::vector<qint64> more(random() % 11);
            qint64 next = plain.empty() ? 0 : plain.back();
            for (qint64 &value : more)
                value = next += 1 + qint64(random() % 5);
            chunked.append(more.begin(), more.end());
            plain.insert(plain.end(), more.begin(), more.end());
            break;
        }
        default:
            if (!plain.empty()) {
                const qint64 probe = qint64(random() % quint32(plain.back() + 2));
                const auto inChunked = std::upper_bound(chunked.begin(), chunked.end(), probe) - chunked.begin();
                const auto inPlain = std::upper_bound(plain.begin(), plain.end(), probe) - plain.begin();
                QCOMPARE(inChunked, inPlain);
            }
            break;
        }
        QCOMPARE(chunked.size(), plain.size());
        QCOMPARE(chunked.empty(), plain.empty());
        if (!plain.empty())
            QCOMPARE(chunked.back(), plain.back());
    }
    QVERIFY(plain.size() > 8);
    QVERIFY(std::equal(chunked.begin(), chunked.end(), plain.begin(), plain.end()));
    chunked.clear();
    QVERIFY(chunked.empty());
}

QTEST_GUILESS_MAIN(tst_TextBoxModel)
#include "tst_textboxmodel.moc"
