// The row arithmetic of a text box without a widget: wrapped row counts per display line, the
// row of a line and the line of a row, kept through appends and edits; and which line layouts
// stay cached.
#include "text/ByteDisplay.h"
#include "textview/LayoutCache.h"
#include "text/RowCounts.h"
#include "text/TextBoxModel.h"

#include <QtTest>

#include <cmath>
#include <random>

using ByteDisplay::DisplayLineIndex;

namespace {

// What every line's count must be when none was laid out: its bytes over the bytes per row,
// rounded up, at least one.
int estimated(const DisplayLineIndex &lines, qsizetype line, qreal bytesPerRow)
{
    const qint64 bytes = lines.end(line) - lines.start(line);
    return std::max(1, int(std::ceil(qreal(bytes) / bytesPerRow)));
}

// Every reader against sums over the single counts.
void checkSums(const RowCounts &rows)
{
    qint64 before = 0;
    for (qsizetype line = 0; line < rows.lineCount(); ++line) {
        QCOMPARE(rows.prefix(line), before);
        for (int row = 0; row < rows.rowsOf(line); ++row) {
            const auto [foundLine, foundRow] = rows.locate(before + row);
            QCOMPARE(foundLine, line);
            QCOMPARE(foundRow, row);
        }
        before += rows.rowsOf(line);
    }
    QCOMPARE(rows.total(), before);
}

// A box model whose line index and row counts follow it as a view keeps them.
struct Box
{
    explicit Box(qreal bytesPerRow)
        : bytesPerRow(bytesPerRow)
    {
        lines.setBytesPerRow(model, bytesPerRow);
        rows.reset(lines);
        QObject::connect(&model, &TextBoxModel::textReset, [this] {
            lines.rebuild(model);
            rows.reset(lines);
        });
        QObject::connect(&model, &TextBoxModel::appended, [this] { rows.replace(lines.appended(model)); });
        QObject::connect(&model, &TextBoxModel::edited, [this](qint64 pos, qint64 removed, qint64 inserted) {
            rows.replace(lines.edited(model, pos, removed, inserted));
        });
    }

    qreal bytesPerRow;
    TextBoxModel model;
    DisplayLineIndex lines;
    RowCounts rows;
};

QByteArray randomText(std::mt19937 &random, int length)
{
    static const char *const kPieces[] = {"a", "word ", "\r\n", "\n", "longer words here ", "\n\n"};
    QByteArray out;
    while (out.size() < length)
        out += kPieces[random() % std::size(kPieces)];
    return out.left(length);
}

} // namespace

class tst_RowCounts final : public QObject
{
    Q_OBJECT

private slots:
    void estimatesFromBytes_data();
    void estimatesFromBytes();
    void followsAppendsAndEdits_data();
    void followsAppendsAndEdits();
    void exactCountsMoveTheSums();
    void rowsPastTheEnd();
    void layoutCacheDropsTheFarEnd();
    void sharedChunkScansGiveTheSameLines_data();
    void sharedChunkScansGiveTheSameLines();
    void lineFeedsAroundTheLongestLine_data();
    void lineFeedsAroundTheLongestLine();
};

void tst_RowCounts::estimatesFromBytes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qreal>("bytesPerRow");
    QTest::addColumn<qint64>("total");

    QTest::newRow("empty box: one row") << QByteArray() << qreal(40) << qint64(1);
    QTest::newRow("short lines, one row each") << QByteArray("ab\r\n").repeated(1000) << qreal(40) << qint64(1001);
    QTest::newRow("a line of exactly one row") << QByteArray(40, 'x') << qreal(40) << qint64(1);
    QTest::newRow("one byte more wraps") << QByteArray(41, 'x') << qreal(40) << qint64(2);
    QTest::newRow("fractional bytes per row") << QByteArray(100, 'x') << qreal(33.5) << qint64(3);
    // Lines are cut after 4096 bytes, so 10000 bytes make lines of 4096, 4096 and 1808.
    QTest::newRow("long run without line feed") << QByteArray(10000, 'x') << qreal(40) << qint64(103 + 103 + 46);
    QTest::newRow("narrower than a byte") << QByteArray("abc\n") << qreal(0.2) << qint64(4 + 1);
}

void tst_RowCounts::estimatesFromBytes()
{
    QFETCH(QByteArray, text);
    QFETCH(qreal, bytesPerRow);
    QFETCH(qint64, total);

    TextBoxModel model;
    model.setText(text);
    DisplayLineIndex lines;
    lines.setBytesPerRow(model, bytesPerRow);
    RowCounts rows;
    rows.reset(lines);
    QCOMPARE(rows.lineCount(), lines.count());
    QCOMPARE(rows.total(), total);
    checkSums(rows);
}

void tst_RowCounts::followsAppendsAndEdits_data()
{
    QTest::addColumn<int>("seed");
    QTest::addColumn<qreal>("bytesPerRow");
    QTest::newRow("narrow") << 1 << qreal(7);
    QTest::newRow("wide") << 2 << qreal(40);
    QTest::newRow("one byte per row") << 3 << qreal(1);
}

// After any appends and edits the counts equal those of a fresh start over the same text.
void tst_RowCounts::followsAppendsAndEdits()
{
    QFETCH(int, seed);
    QFETCH(qreal, bytesPerRow);
    std::mt19937 random(seed);
    Box box(bytesPerRow);

    auto check = [&] {
        QCOMPARE(box.rows.lineCount(), box.lines.count());
        for (qsizetype line = 0; line < box.lines.count(); ++line)
            QCOMPARE(box.rows.rowsOf(line), estimated(box.lines, line, bytesPerRow));
        checkSums(box.rows);
    };
    // Enough lines for several blocks of counts.
    for (int i = 0; i < 400; ++i)
        box.model.append(randomText(random, 1 + int(random() % 30)));
    check();
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < 300; ++i) {
        const qint64 pos = qint64(random() % quint64(box.model.size() + 1));
        const qint64 removed = std::min<qint64>(box.model.size() - pos, random() % 4 == 0 ? random() % 200 : random() % 3);
        box.model.replace(pos, removed, randomText(random, int(random() % (i % 10 == 0 ? 300 : 6))));
        if (i % 30 == 0) {
            check();
            if (QTest::currentTestFailed())
                return;
        }
    }
    check();
}

void tst_RowCounts::exactCountsMoveTheSums()
{
    // 17-byte lines, two rows each at 10 bytes per row, over several blocks of the index.
    constexpr int kLines = 10000;
    Box box(10);
    box.model.setText(QByteArray("0123456789abcdef\n").repeated(kLines));
    QVERIFY(box.lines.blockCount() > 2);
    QCOMPARE(box.rows.total(), qint64(kLines * 2 + 1));

    // A line laid out at three rows, one in a later block at one row.
    const qsizetype late = kLines - 100;
    QVERIFY(box.lines.blockOfLine(late) > box.lines.blockOfLine(5));
    box.rows.setExact(5, 3);
    box.rows.setExact(late, 1);
    QCOMPARE(box.rows.rowsOf(5), 3);
    QCOMPARE(box.rows.rowsOf(late), 1);
    QCOMPARE(box.rows.exactCount(), size_t(2));
    QCOMPARE(box.rows.total(), qint64(kLines * 2 + 1 + 1 - 1));
    QCOMPARE(box.rows.prefix(6), qint64(5 * 2 + 3));
    QCOMPARE(box.rows.prefix(late + 1), qint64(late * 2 + 1 + 1));
    checkSums(box.rows);

    // An edit in an earlier block shifts the later lines with their exact counts.
    box.model.insert(0, "new line\n");
    QCOMPARE(box.rows.rowsOf(late + 1), 1);
    checkSums(box.rows);

    // An edit inside a line gives it an estimate again.
    box.model.insert(box.lines.start(late + 1) + 1, "x");
    QCOMPARE(box.rows.rowsOf(late + 1), estimated(box.lines, late + 1, 10));
    checkSums(box.rows);
    // A line laid out at its estimate costs no entry.
    box.rows.setExact(7, estimated(box.lines, 7, 10));
    QCOMPARE(box.rows.rowsOf(7), estimated(box.lines, 7, 10));
}

void tst_RowCounts::rowsPastTheEnd()
{
    Box box(40);
    box.model.append("one\ntwo\nthree");
    const qint64 total = box.rows.total();
    QCOMPARE(total, qint64(3));
    const auto [line, row] = box.rows.locate(total + 10);
    QCOMPARE(line, qsizetype(2));
    QCOMPARE(row, 0);
    QCOMPARE(box.rows.prefix(100), total);
}

void tst_RowCounts::layoutCacheDropsTheFarEnd()
{
    using Cache = LayoutCache<int>;
    Cache cache;
    for (qsizetype line = 0; line < qsizetype(Cache::kLimit); ++line)
        cache.insert(line, std::make_shared<int>(int(line)));
    QCOMPARE(cache.size(), Cache::kLimit);

    // Scrolling down: the top goes.
    cache.insert(qsizetype(Cache::kLimit), std::make_shared<int>(-1));
    QCOMPARE(cache.size(), Cache::kLimit);
    QVERIFY(!cache.find(0));
    QVERIFY(cache.find(1));
    QCOMPARE(*cache.find(qsizetype(Cache::kLimit)), -1);

    // Scrolling back up past the top: the bottom goes.
    cache.insert(0, std::make_shared<int>(0));
    QVERIFY(cache.find(0));
    QVERIFY(!cache.find(qsizetype(Cache::kLimit)));

    cache.dropFrom(100);
    QVERIFY(cache.find(99));
    QVERIFY(!cache.find(100));
    QCOMPARE(cache.size(), size_t(100));
    cache.clear();
    QCOMPARE(cache.size(), size_t(0));
}

void tst_RowCounts::sharedChunkScansGiveTheSameLines_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QString>("kind");
    QTest::newRow("short lines, same start") << QByteArray() << "lines";
    QTest::newRow("short lines, other box has a partial line") << QByteArray("GET / HTTP/1.1\r\nHost") << "lines";
    QTest::newRow("long runs without LF, cut") << QByteArray(5000, 'p') << "runs";
    QTest::newRow("UTF-8 across the chunk ends") << QByteArray("\xE2\x82") << "utf8";
}

// Two boxes append the same large chunks, as link mode does; the second reuses the first one's
// scan. Both must hold exactly the lines of a rebuild, whatever each box held before.
void tst_RowCounts::sharedChunkScansGiveTheSameLines()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QString, kind);
    std::mt19937 random(11);
    TextBoxModel first;
    TextBoxModel second;
    second.setText(prefix);
    ByteDisplay::ChunkScanCache shared;
    for (const qint64 blockBytes : {qint64(256), DisplayLineIndex::kBlockBytes}) {
        DisplayLineIndex a(blockBytes);
        DisplayLineIndex b(blockBytes);
        a.setBytesPerRow(first, 9);
        b.setBytesPerRow(second, 9);
        for (int i = 0; i < 12; ++i) {
            QByteArray chunk;
            const int size = 2 * int(blockBytes) + int(random() % 200000);
            while (chunk.size() < size) {
                if (kind == QLatin1String("runs"))
                    chunk += QByteArray(1 + int(random() % 9000), 'r') + '\n';
                else if (kind == QLatin1String("utf8"))
                    chunk += QByteArray("\xAC \xF0\x9F\x98\x80\n\xE2\x82");
                else
                    chunk += randomText(random, 60);
            }
            first.append(chunk);
            a.appended(first, &shared);
            const bool recorded = !shared.isEmpty();
            second.append(chunk);
            b.appended(second, &shared);
            // The second box took what the first one left.
            QVERIFY(shared.isEmpty());
            if (kind == QLatin1String("lines"))
                QVERIFY(recorded);
        }
        for (auto [model, index] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
            DisplayLineIndex fresh(blockBytes);
            fresh.setBytesPerRow(*model, 9);
            QCOMPARE(index->count(), fresh.count());
            for (qsizetype line = 0; line < fresh.count(); ++line) {
                QCOMPARE(index->start(line), fresh.start(line));
                QCOMPARE(index->lineAt(fresh.start(line)), line);
            }
            QCOMPARE(index->estimatedRowsTotal(), fresh.estimatedRowsTotal());
            QCOMPARE(index->estimatedRowsBefore(fresh.count() / 2), fresh.estimatedRowsBefore(fresh.count() / 2));
        }
        first.setText({});
        second.setText(prefix);
    }
}

void tst_RowCounts::lineFeedsAroundTheLongestLine_data()
{
    constexpr int kMax = int(DisplayLineIndex::kMaxLineBytes);
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("LF as the last byte a line holds") << (QByteArray(kMax - 1, 'a') + '\n').repeated(5) + "end";
    QTest::newRow("LF one byte past the longest line") << (QByteArray(kMax, 'b') + '\n').repeated(5) + "end";
    QTest::newRow("LF two bytes past it") << (QByteArray(kMax + 1, 'c') + '\n').repeated(5) + "end";
    QTest::newRow("a long run, then short lines") << QByteArray(3 * kMax + 5, 'd') + QByteArray("ab\n").repeated(300);
    QTest::newRow("lines ending around every 64 bytes")
        << (QByteArray(62, 'e') + '\n' + QByteArray(63, 'f') + '\n' + QByteArray(64, 'g') + '\n').repeated(200);
    QTest::newRow("LF only") << QByteArray(5000, '\n');
}

// Lines end at an LF less than kMaxLineBytes past their start, else are cut there, whichever
// way the text arrives: byte by byte, in odd chunks, in pages, at once.
void tst_RowCounts::lineFeedsAroundTheLongestLine()
{
    QFETCH(QByteArray, text);
    constexpr qint64 kMax = DisplayLineIndex::kMaxLineBytes;
    // The plain rule for ASCII, where every byte is a cell.
    std::vector<qint64> plain{0};
    for (;;) {
        const qint64 start = plain.back();
        const qint64 lineFeed = text.indexOf('\n', start);
        if (lineFeed >= 0 && lineFeed < start + kMax)
            plain.push_back(lineFeed + 1);
        else if (start + kMax + 3 <= text.size())
            plain.push_back(start + kMax);
        else
            break;
    }
    for (const qsizetype chunk : {qsizetype(1), qsizetype(61), qsizetype(4096), text.size()}) {
        TextBoxModel model;
        DisplayLineIndex lines(256);
        lines.setBytesPerRow(model, 40);
        for (qsizetype at = 0; at < text.size(); at += chunk) {
            model.append(text.mid(at, chunk));
            lines.appended(model);
        }
        QCOMPARE(lines.count(), qsizetype(plain.size()));
        for (qsizetype line = 0; line < lines.count(); ++line)
            QCOMPARE(lines.start(line), plain[size_t(line)]);
    }
}

QTEST_GUILESS_MAIN(tst_RowCounts)
#include "tst_rowcounts.moc"
