// The disk budget: sizes as the user gives them, the default read from the file system, and a
// store over real files that keeps the newest traffic of the boxes within its budget, with the
// dropped beginning marked above the text and never copied as traffic.
#include "store/ChunkStore.h"
#include "store/DiskBudget.h"
#include "store/SegmentFiles.h"
#include "store/StorageFolder.h"
#include "text/DisplayLineIndex.h"
#include "text/TextBoxModel.h"
#include "support/BudgetFixtures.h"
#include "textview/TextBoxView.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <random>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;
constexpr qint64 kGiB = qint64(1) << 30;

std::shared_ptr<StorageFolder> makeFolder(const QString &parent)
{
    StorageFolder::Created created = StorageFolder::create(parent);
    if (!created.folder)
        qFatal("%s", qPrintable(created.error));
    return std::move(created.folder);
}


QByteArray trafficChunk(std::mt19937 &random, qint64 size)
{
    return testsupport::trafficChunk(random, size, 64);
}

QByteArray copiedBytes(TextBoxView &view)
{
    view.selectAll();
    view.copy();
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data ? data->data(QString::fromLatin1(TextBoxView::kBytesMimeType)) : QByteArray();
}

} // namespace

class DiskBudgetTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void formatBytes_data();
    void formatBytes();
    void defaultFromTheFileSystem();
    void boxesKeepTheNewestWithinTheBudget_data();
    void boxesKeepTheNewestWithinTheBudget();
    void boxDropsToALineStart_data();
    void boxDropsToALineStart();
    void smallerBudgetDropsAtOnce();
    void clearingTheBoxTakesTheMarkerAway();
};

void DiskBudgetTest::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::newRow("4G") << "4G" << 4 * kGiB << true;
    QTest::newRow("4GiB") << "4GiB" << 4 * kGiB << true;
    QTest::newRow("4gib lower case") << "4gib" << 4 * kGiB << true;
    QTest::newRow("512M") << "512M" << 512 * kMiB << true;
    QTest::newRow("300MB") << "300MB" << 300 * kMiB << true;
    QTest::newRow("1.5G") << "1.5G" << 3 * kGiB / 2 << true;
    QTest::newRow("8192K") << "8192K" << 8 * kMiB << true;
    QTest::newRow("2T") << "2T" << 2048 * kGiB << true;
    QTest::newRow("space before unit") << "6 MiB" << 6 * kMiB << true;
    QTest::newRow("off") << "off" << qint64(0) << true;
    QTest::newRow("OFF") << "OFF" << qint64(0) << true;
    QTest::newRow("0") << "0" << qint64(0) << true;
    QTest::newRow("bare number") << "4096" << qint64(0) << false;
    QTest::newRow("too small") << "1M" << qint64(0) << false;
    QTest::newRow("negative") << "-4G" << qint64(0) << false;
    QTest::newRow("unknown unit") << "4X" << qint64(0) << false;
    QTest::newRow("words") << "plenty" << qint64(0) << false;
    QTest::newRow("empty") << "" << qint64(0) << false;
    QTest::newRow("too large") << "9000000T" << qint64(0) << false;
}

void DiskBudgetTest::parse()
{
    QFETCH(QString, text);
    QFETCH(qint64, bytes);
    QFETCH(bool, valid);
    const DiskBudget::Parsed parsed = DiskBudget::parse(text);
    QCOMPARE(parsed.error.isEmpty(), valid);
    QCOMPARE(parsed.bytes, bytes);
}

void DiskBudgetTest::formatBytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("bytes") << qint64(900) << "900 B";
    QTest::newRow("KiB") << qint64(1536) << "1.5 KiB";
    QTest::newRow("MiB") << 512 * kMiB << "512.0 MiB";
    QTest::newRow("2.1 GiB") << qint64(2.1 * double(kGiB)) << "2.1 GiB";
    QTest::newRow("just under a GiB") << kGiB - 1 << "1.0 GiB";
    QTest::newRow("TiB") << 3 * 1024 * kGiB << "3.0 TiB";
}

void DiskBudgetTest::formatBytes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(DiskBudget::formatBytes(bytes), text);
    QCOMPARE(DiskBudget::droppedText(bytes), text + QStringLiteral(" of older traffic dropped"));
}

void DiskBudgetTest::defaultFromTheFileSystem()
{
    QCOMPARE(DiskBudget::defaultFor(-1), DiskBudget::kLargestDefault);
    QCOMPARE(DiskBudget::defaultFor(40 * kGiB), 10 * kGiB);
    QCOMPARE(DiskBudget::defaultFor(1024 * kGiB), 64 * kGiB);
    QCOMPARE(DiskBudget::defaultFor(kMiB), DiskBudget::kSmallest);

    // What df says the folder's file system has free, before and after the program reads it:
    // other tests write and delete large files on the same disk meanwhile, so the program's
    // figure must lie between the two, and a reading is taken again while they differ much.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto dfFree = [&dir]() -> qint64 {
        QProcess df;
        df.start(QStringLiteral("df"), {QStringLiteral("--output=avail"), QStringLiteral("-B1"), dir.path()});
        if (!df.waitForFinished(30000) || df.exitCode() != 0)
            return -1;
        const QList<QByteArray> lines = df.readAllStandardOutput().trimmed().split('\n');
        bool ok = false;
        const qint64 avail = lines.size() == 2 ? lines.at(1).trimmed().toLongLong(&ok) : -1;
        return ok ? avail : -1;
    };
    qint64 free = -1;
    qint64 before = -1;
    qint64 after = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        before = dfFree();
        free = DiskBudget::freeBytesOf(dir.path());
        after = dfFree();
        if (before >= 0 && after >= 0 && std::abs(before - after) < 64 * kMiB)
            break;
    }
    QVERIFY(before >= 0 && after >= 0);
    QVERIFY(free > 0);
    const qint64 slack = 64 * kMiB;
    QVERIFY2(free >= std::min(before, after) - slack && free <= std::max(before, after) + slack,
             qPrintable(QStringLiteral("%1 against %2 before and %3 after").arg(free).arg(before).arg(after)));
    QCOMPARE(DiskBudget::defaultFor(free), std::clamp(free / 4, DiskBudget::kSmallest, 64 * kGiB));
    QCOMPARE(DiskBudget::freeBytesOf(dir.path() + QStringLiteral("/no-such-folder")), qint64(-1));
}

void DiskBudgetTest::boxesKeepTheNewestWithinTheBudget_data()
{
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<qint64>("largestChunk");
    QTest::addColumn<qint64>("traffic");
    QTest::newRow("4 MiB, small chunks") << 4 * kMiB << qint64(600) << 12 * kMiB;
    QTest::newRow("4 MiB, large chunks") << 4 * kMiB << qint64(200 * 1024) << 24 * kMiB;
    QTest::newRow("6 MiB, mixed chunks") << 6 * kMiB << qint64(64 * 1024) << 20 * kMiB;
    QTest::newRow("no budget") << qint64(0) << qint64(64 * 1024) << 12 * kMiB;
}

void DiskBudgetTest::boxesKeepTheNewestWithinTheBudget()
{
    QFETCH(qint64, budget);
    QFETCH(qint64, largestChunk);
    QFETCH(qint64, traffic);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto store = std::make_shared<ChunkStore>(makeFolder(dir.path()), testsupport::budgetStoreOptions(budget));
    const qint64 segment = store->segmentBytes();
    if (budget > 0)
        QCOMPARE(segment, std::max<qint64>(64 * 1024, budget / 16));
    // The box a chunk came in, and the send box it is forwarded through: one span, two boxes.
    TextBoxView received;
    TextBoxView forwarded;
    received.resize(400, 300);
    forwarded.resize(400, 300);
    received.show();
    forwarded.show();
    received.model()->setStore(store);
    forwarded.model()->setStore(store);
    QSignalSpy drops(store.get(), &ChunkStore::olderTrafficDropped);

    std::mt19937 random(30);
    QByteArray sent;
    qint64 largestOnDisk = 0;
    qint64 nextLook = 0;
    while (sent.size() < traffic) {
        const QByteArray chunk = trafficChunk(random, 1 + qint64(random() % quint32(largestChunk)));
        const std::optional<StoredSpan> span = store->append(chunk);
        QVERIFY(span);
        received.model()->appendStored(chunk, span);
        forwarded.model()->appendStored(chunk, span);
        sent += chunk;
        if (sent.size() >= nextLook) {
            // The drop is told between events, as the window's loop would run them.
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const qint64 live = qint64(store->segmentFiles().liveSegments()) * segment;
            largestOnDisk = std::max(largestOnDisk, live);
            if (budget > 0)
                QVERIFY2(live <= budget + 2 * segment,
                         qPrintable(QStringLiteral("%1 bytes in live segments, budget %2").arg(live).arg(budget)));
            nextLook = sent.size() + segment / 2;
        }
    }
    QCoreApplication::processEvents();

    for (TextBoxView *box : {&received, &forwarded}) {
        TextBoxModel &model = *box->model();
        // What stays is the end of what was sent, byte for byte, and the marker tells the rest.
        QCOMPARE(model.droppedBytes() + model.size(), qint64(sent.size()));
        QVERIFY(model.text() == sent.right(model.size()));
        if (budget > 0) {
            QVERIFY(!drops.isEmpty());
            QVERIFY(model.droppedBytes() > 0);
            QVERIFY(model.size() <= budget + segment + largestChunk);
            QVERIFY2(model.size() >= budget - 2 * segment - largestChunk, qPrintable(QString::number(model.size())));
            QTRY_COMPARE(box->droppedMarkerText(), DiskBudget::droppedText(model.droppedBytes()));
            QVERIFY(box->droppedMarkerText().endsWith(QStringLiteral(" of older traffic dropped")));
        } else {
            QCOMPARE(model.droppedBytes(), qint64(0));
            QVERIFY(box->droppedMarkerText().isEmpty());
        }
        // The marker is no part of the text: a copy of everything is the bytes that stayed.
        QVERIFY(copiedBytes(*box) == sent.right(model.size()));
    }
    if (budget > 0) {
        QCOMPARE(store->droppedThrough() > 0, true);
        // The disk space of what was dropped is given back: the files take at most the budget
        // and one segment (holes are punched on another thread).
        QTRY_VERIFY_WITH_TIMEOUT(store->segmentFiles().allocatedBytes() <= budget + segment + largestChunk, 10000);
        QVERIFY(largestOnDisk <= budget + 2 * segment);
    } else {
        QCOMPARE(store->droppedThrough(), quint64(0));
        QCOMPARE(drops.count(), 0);
    }
}

void DiskBudgetTest::boxDropsToALineStart_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::newRow("no line feed at all") << QByteArray("x");
    QTest::newRow("two-byte characters, no line feed") << QByteArray("\xc3\xa9");
    QTest::newRow("lines of 60 bytes") << QByteArray(59, 'l').append('\n');
    QTest::newRow("lines of 9000 bytes") << QByteArray(8999, 'L').append('\n');
}

void DiskBudgetTest::boxDropsToALineStart()
{
    QFETCH(QByteArray, unit);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto store = std::make_shared<ChunkStore>(makeFolder(dir.path()), testsupport::budgetStoreOptions(4 * kMiB));
    TextBoxView box;
    box.resize(400, 300);
    box.show();
    box.model()->setStore(store);
    std::mt19937 random(5);
    QByteArray sent;
    const QByteArray run = unit.repeated(3 * 1024 * 1024 / unit.size());
    qint64 at = 0;
    while (sent.size() < 16 * kMiB) {
        // Chunks that end anywhere, inside a character too.
        const qint64 size = 1000 + qint64(random() % 2000);
        QByteArray chunk;
        while (chunk.size() < size) {
            const qint64 take = std::min<qint64>(size - chunk.size(), run.size() - at % run.size());
            chunk += run.mid(at % run.size(), take);
            at += take;
        }
        box.model()->append(chunk);
        sent += chunk;
        QCoreApplication::processEvents();
    }
    QTRY_VERIFY(box.model()->droppedBytes() > 0);
    const TextBoxModel &model = *box.model();
    QCOMPARE(model.droppedBytes() + model.size(), qint64(sent.size()));
    QVERIFY(model.text() == sent.right(model.size()));
    // The cut is a line start of the text as it was, so the lines after it stay as they were.
    TextBoxModel whole;
    whole.setText(sent);
    ByteDisplay::DisplayLineIndex lines;
    lines.rebuild(whole);
    QCOMPARE(lines.start(lines.lineAt(model.droppedBytes())), model.droppedBytes());
    // And the box's own lines are those of what stayed.
    ByteDisplay::DisplayLineIndex kept;
    kept.rebuild(model);
    const qsizetype first = lines.lineAt(model.droppedBytes());
    QCOMPARE(kept.count(), lines.count() - first);
    for (qsizetype line = 0; line < kept.count(); line += std::max<qsizetype>(1, kept.count() / 97))
        QCOMPARE(kept.start(line) + model.droppedBytes(), lines.start(first + line));
}

void DiskBudgetTest::smallerBudgetDropsAtOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ChunkStore::Options options = testsupport::budgetStoreOptions(0);
    options.segmentBytes = 256 * 1024;
    auto store = std::make_shared<ChunkStore>(makeFolder(dir.path()), options);
    TextBoxModel box;
    box.setStore(store);
    std::mt19937 random(7);
    QByteArray sent;
    while (sent.size() < 10 * kMiB) {
        const QByteArray chunk = trafficChunk(random, 32 * 1024);
        box.append(chunk);
        sent += chunk;
    }
    QCOMPARE(box.size(), qint64(sent.size()));
    QSignalSpy drops(store.get(), &ChunkStore::olderTrafficDropped);
    QSignalSpy boxDrops(&box, &TextBoxModel::olderBytesDropped);
    QSignalSpy edits(&box, &TextBoxModel::edited);
    store->setBudget(4 * kMiB);
    QVERIFY(drops.wait(5000));
    QCOMPARE(boxDrops.count(), 1);
    QCOMPARE(edits.count(), 1);
    QCOMPARE(edits.at(0).at(0).toLongLong(), qint64(0));
    QCOMPARE(edits.at(0).at(1).toLongLong(), box.droppedBytes());
    QVERIFY(box.size() <= 4 * kMiB);
    QVERIFY(box.size() >= 4 * kMiB - 2 * options.segmentBytes);
    QCOMPARE(box.droppedBytes() + box.size(), qint64(sent.size()));
    QVERIFY(box.text() == sent.right(box.size()));
    QCOMPARE(store->droppedBytes(), box.droppedBytes());
}

void DiskBudgetTest::clearingTheBoxTakesTheMarkerAway()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto store = std::make_shared<ChunkStore>(makeFolder(dir.path()), testsupport::budgetStoreOptions(4 * kMiB));
    TextBoxView box;
    box.resize(300, 200);
    box.show();
    box.model()->setStore(store);
    std::mt19937 random(11);
    for (int i = 0; i < 200; ++i)
        box.model()->append(trafficChunk(random, 64 * 1024));
    QTRY_VERIFY(box.model()->droppedBytes() > 0);
    QTRY_VERIFY(!box.droppedMarkerText().isEmpty());
    box.model()->setText(QByteArray());
    QCOMPARE(box.model()->droppedBytes(), qint64(0));
    QVERIFY(box.droppedMarkerText().isEmpty());
    // Typed text after a clear is the box's whole text again.
    box.model()->setText(QByteArrayLiteral("typed"));
    QVERIFY(copiedBytes(box) == QByteArrayLiteral("typed"));
}

QTEST_MAIN(DiskBudgetTest)
#include "tst_diskbudget.moc"
