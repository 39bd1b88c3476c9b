// A short run of the benchmark as a test of correctness, not of speed: every path moves the
// load intact and every figure is produced. No figure is compared with a target here.
#include "ApplicationSetup.h"
#include "BenchRunner.h"
#include "PatternStream.h"
#include "ReportTable.h"
#include "SocatRelay.h"
#include "StreamHash.h"

#include <QApplication>
#include <QtTest>

#include <array>
#include <cstring>

// The first four tests check the tools that the last one leans on. smokeRun compares the hashes of
// different paths, which means something only if the hash and the pattern do not depend on how the
// data is cut up, and if a measurement keeps its values as a line of text.
class tst_BenchSmoke final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void hashMatchesKnownDigests();
    void hashDoesNotDependOnChunking();
    void patternHasEveryByteAndIgnoresChunking();
    void measurementSurvivesItsLine();
    void smokeRun();
};

void tst_BenchSmoke::hashMatchesKnownDigests()
{
    // Fixed digests catch an algorithm that is consistently wrong, which comparing the hash with
    // itself would miss. The empty case also covers a digest taken without any update.
    StreamHash empty;
    QCOMPARE(empty.digest(), 0xEF46DB3751D8E999ull);
    StreamHash abc;
    abc.update("abc", 3);
    QCOMPARE(abc.digest(), 0x44BC2CF5AD770999ull);
}

void tst_BenchSmoke::hashDoesNotDependOnChunking()
{
    QByteArray data(1000, Qt::Uninitialized);
    PatternStream(3).fill(data.data(), size_t(data.size()));
    StreamHash whole;
    whole.update(data.constData(), size_t(data.size()));
    // Steps of 31, 32 and 33 fall just below, on and just above a power of two, and 999 leaves a
    // single byte for the last call. The length is clipped at the end: with step 7 the last piece
    // is 6 bytes.
    for (int step : {1, 7, 31, 32, 33, 999}) {
        StreamHash pieces;
        for (qsizetype at = 0; at < data.size(); at += step)
            pieces.update(data.constData() + at, size_t(std::min<qsizetype>(step, data.size() - at)));
        QCOMPARE(pieces.digest(), whole.digest());
    }
}

void tst_BenchSmoke::patternHasEveryByteAndIgnoresChunking()
{
    constexpr size_t kSize = 200000; // crosses several blocks of the stream
    std::vector<char> whole(kSize);
    PatternStream(11).fill(whole.data(), kSize);
    std::array<bool, 256> seen{};
    for (char c : whole)
        seen[static_cast<unsigned char>(c)] = true;
    QVERIFY(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));

    std::vector<char> pieces(kSize);
    PatternStream stream(11);
    // The pieces grow as 1, 4, 13, 40 and so on, starting at 0, 1, 5 and 18, so the cuts fall at
    // irregular places. The last piece is clipped to the buffer.
    for (size_t at = 0, step = 1; at < kSize; at += step, step = step * 3 + 1)
        stream.fill(pieces.data() + at, std::min(step, kSize - at));
    QVERIFY(whole == pieces);
    // A different number must give different data, or a mix-up of two streams would go unnoticed.
    std::vector<char> other(kSize);
    PatternStream(12).fill(other.data(), kSize);
    QVERIFY(whole != other);
}

void tst_BenchSmoke::measurementSurvivesItsLine()
{
    Measurement m;
    m.path = QStringLiteral("window");
    m.kind = LoadKind::ServerToClient;
    m.logToFile = 0;
    m.intact = true;
    // Blanks, an equals sign and a percent sign are characters that could break up a line of
    // fields, so they have to come back unchanged.
    m.error = QStringLiteral("a message with spaces = and %");
    m.bytes = 4194304;
    m.seconds = 0.125;
    m.maxStallMs = 12.5;
    m.boxesCaughtUpMs = 30;
    m.scrollMs = 4.25;
    m.typeMs = 1.5;
    m.peakRssKb = 9000;
    m.startRssKb = 5000;
    const auto back = Measurement::parse(m.serialize());
    QVERIFY(back);
    QCOMPARE(back->path, m.path);
    QCOMPARE(int(back->kind), int(m.kind));
    QCOMPARE(back->logToFile, 0);
    QCOMPARE(back->error, m.error);
    QCOMPARE(back->seconds, m.seconds);
    QCOMPARE(back->scrollMs, m.scrollMs);
    QCOMPARE(back->typeMs, m.typeMs);
    QCOMPARE(back->peakMbPerMbRelayed(), m.peakMbPerMbRelayed());
    // A line that is not a measurement must give an empty result, not one with default values.
    QVERIFY(!Measurement::parse(QStringLiteral("something else")));
}

void tst_BenchSmoke::smokeRun()
{
    const QString noSocat = SocatRelay::unavailableReason();
    // The run needs socat for a third of its rows, so without it the test is skipped with the
    // reason.
    if (!noSocat.isEmpty())
        QSKIP(qPrintable(noSocat));

    BenchConfig config;
    // 3 MiB, or 3,145,728 bytes: enough to move real data while the test stays short.
    config.bulkBytes = 3ull << 20;
    config.rounds = 200;
    config.warmupRounds = 5;
    config.budget = std::chrono::milliseconds(30000);
    config.windowInChildProcess = false;
    const BenchReport report = BenchRunner(config).run();
    const QString table = ReportTable::whole(report);
    qInfo().noquote() << table;

    QCOMPARE(report.rows.size(), size_t(12)); // 3 loads over direct, socat, window log on and off
    for (const Measurement &m : report.rows) {
        const QString row = ReportTable::row(m);
        QVERIFY2(m.intact, qPrintable(row));
        QVERIFY2(!m.hashText.isEmpty(), qPrintable(row));
        if (m.kind == LoadKind::RoundTrip) {
            QCOMPARE(m.rounds, config.rounds);
            // The figures must be in order, since a median cannot exceed the 99th percentile, nor
            // that the maximum.
            QVERIFY2(m.medianUs > 0 && m.p99Us >= m.medianUs && m.maxUs >= m.p99Us, qPrintable(row));
        } else {
            QCOMPARE(m.bytes, double(config.bulkBytes));
            QVERIFY2(m.megabytesPerSecond() > 0, qPrintable(row));
        }
        if (m.path == u"window") {
            QVERIFY2(m.maxStallMs >= 0 && m.boxesCaughtUpMs >= 0, qPrintable(row));
            QVERIFY2(m.peakRssKb > 0 && m.startRssKb > 0, qPrintable(row));
            // Scrolling is timed after the bulk loads, which fill a box.
            QVERIFY2((m.scrollMs >= 0) == (m.kind != LoadKind::RoundTrip), qPrintable(row));
            // A negative time stands for not measured, so round trips must have one here and bulk
            // loads must not.
            QVERIFY2((m.typeMs >= 0) == (m.kind != LoadKind::RoundTrip), qPrintable(row));
        }
    }
    // Every run of one load carried the same bytes, whatever the path.
    for (LoadKind kind : {LoadKind::ClientToServer, LoadKind::RoundTrip}) {
        // The last argument is the log setting: 1 or 0 for the window, and -1 for the paths that
        // have none.
        const QString direct = report.find(QStringLiteral("direct"), kind, -1)->hashText;
        QCOMPARE(report.find(QStringLiteral("socat"), kind, -1)->hashText, direct);
        QCOMPARE(report.find(QStringLiteral("window"), kind, 1)->hashText, direct);
        QCOMPARE(report.find(QStringLiteral("window"), kind, 0)->hashText, direct);
    }
    // A ratio that could not be worked out would show as n/a in this line.
    QVERIFY2(!ReportTable::ratioLine(report).contains(u"n/a"), qPrintable(ReportTable::ratioLine(report)));
}

QTEST_MAIN(tst_BenchSmoke)
#include "tst_bench_smoke.moc"
