// A short run of the benchmark as a test of correctness, not of speed: every path moves the
// load intact and every figure is produced. No figure is compared with a target here.
#include "ApplicationSetup.h"
#include "BenchRunner.h"
#include "CpuAffinity.h"
#include "HostSteal.h"
#include "PatternStream.h"
#include "ReportTable.h"
#include "SocatRelay.h"
#include "StreamHash.h"
#include "TextLineStream.h"

#include <QApplication>
#include <QStandardPaths>
#include <QtTest>

#include <array>
#include <cstring>

namespace {

// How many of the conversation window's seven figures were produced.
int conversationFigures(const Measurement &m)
{
    // Each figure holds a negative number until it is measured, so zero counts as produced. The
    // time of the find with Match case checked is left out on purpose: only text loads have it,
    // and smokeRun checks it on its own. Adding it here would break the tests that expect exactly
    // 7.
    const double figures[] = {m.conversationOpenMs, m.conversationHexMs, m.conversationRawMs, m.conversationStartMs,
                              m.conversationEndMs, m.conversationFindMs, m.conversationFindStallMs};
    return int(std::count_if(std::begin(figures), std::end(figures), [](double f) { return f >= 0; }));
}

// Appended to the row text when a check on these figures fails, so that the log shows which one is
// missing. The Match case time is printed too, although conversationFigures does not count it.
QString conversationFiguresText(const Measurement &m)
{
    return QStringLiteral(" (conversation: open %1, hex %2, raw %3, start %4, end %5, find %6, stall %7, match case %8)")
        .arg(m.conversationOpenMs).arg(m.conversationHexMs).arg(m.conversationRawMs).arg(m.conversationStartMs)
        .arg(m.conversationEndMs).arg(m.conversationFindMs).arg(m.conversationFindStallMs)
        .arg(m.conversationFindMatchCaseMs);
}

} // namespace

// Qt Test calls the private slots in the order of their declaration. A slot ending in _data is not
// a test itself: it fills the table for the slot of the same name, which then runs once per row.
// The tests of the parts come first, and the last two run the benchmark itself through
// BenchRunner.
class tst_BenchSmoke final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test. The application object exists by then,
    // because the main function made by QTEST_MAIN creates it before the test object runs.
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void hashMatchesKnownDigests();
    void hashDoesNotDependOnChunking();
    void patternHasEveryByteAndIgnoresChunking();
    void textLinesHaveTheirShape_data();
    void textLinesHaveTheirShape();
    void cpuListsParse_data();
    void cpuListsParse();
    void measurementSurvivesItsLine();
    void roundsGiveMinimumMedianMaximum();
    void roundOrderSwapsPairsEveryOtherRound_data();
    void roundOrderSwapsPairsEveryOtherRound();
    void hostStealFromProcStat_data();
    void hostStealFromProcStat();
    void smokeRun();
    void windowInFreshProcessesOnXvfb();
};

// Fixed digests pin the algorithm itself. The other tests compare one hash with another, so a
// mistake made the same way on both sides would go unseen there. The empty case checks a digest
// taken without any update, and the length 3 keeps the terminating zero of the literal out.
void tst_BenchSmoke::hashMatchesKnownDigests()
{
    StreamHash empty;
    QCOMPARE(empty.digest(), 0xEF46DB3751D8E999ull);
    StreamHash abc;
    abc.update("abc", 3);
    QCOMPARE(abc.digest(), 0x44BC2CF5AD770999ull);
}

void tst_BenchSmoke::hashDoesNotDependOnChunking()
{
    // The bytes may start uninitialized because fill writes all 1000 of them before anything reads
    // the buffer.
    QByteArray data(1000, Qt::Uninitialized);
    PatternStream(3).fill(data.data(), size_t(data.size()));
    StreamHash whole;
    whole.update(data.constData(), size_t(data.size()));
    // The sizes lie on both sides of 32 and at both extremes. Most leave a shorter last piece:
    // steps of 7 give 142 full pieces, or 994 bytes, and then 6 bytes, while 999 leaves a single
    // byte. A hash that lost or misplaced bytes carried over between updates would differ here.
    for (int step : {1, 7, 31, 32, 33, 999}) {
        StreamHash pieces;
        // The last piece is cut to what is left. With a step of 33, thirty pieces reach 990 and
        // the final one is 10 bytes, so no read goes past the buffer.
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
    // The cast to unsigned char matters: where char is signed, bytes from 0x80 up are negative and
    // would index outside the array.
    for (char c : whole)
        seen[static_cast<unsigned char>(c)] = true;
    QVERIFY(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));

    std::vector<char> pieces(kSize);
    PatternStream stream(11);
    // Piece sizes grow as 1, 4, 13, 40 and so on, so the cuts fall at irregular offsets. The
    // eleventh piece, of 88573 bytes, ends at 132854; the next step would be 265720 and is cut to
    // the remaining 67146. The position advances by the old step before the step is renewed, so
    // the pieces neither overlap nor leave gaps.
    for (size_t at = 0, step = 1; at < kSize; at += step, step = step * 3 + 1)
        stream.fill(pieces.data() + at, std::min(step, kSize - at));
    QVERIFY(whole == pieces);
    // A different constructor argument must give different bytes. Without this check a stream that
    // ignored its argument would pass.
    std::vector<char> other(kSize);
    PatternStream(12).fill(other.data(), kSize);
    QVERIFY(whole != other);
}

void tst_BenchSmoke::textLinesHaveTheirShape_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("38 bytes") << 38;
    QTest::newRow("60 bytes") << 60;
    QTest::newRow("128 bytes") << 128;
}

void tst_BenchSmoke::textLinesHaveTheirShape()
{
    QFETCH(int, length);
    constexpr int kLines = 3000; // more than the table of random lines holds
    QByteArray whole(qsizetype(length) * kLines, Qt::Uninitialized);
    TextLineStream(length, 5).fill(whole.data(), size_t(whole.size()));
    QSet<QByteArray> seen;
    for (int i = 0; i < kLines; ++i) {
        // Lines have a fixed length that includes the CR LF, so line i starts at i * length and no
        // search for line ends is needed.
        const QByteArray line = whole.mid(qsizetype(i) * length, length);
        QVERIFY2(line.endsWith("\r\n"), line.constData());
        // Together with the check of the ending, one LF and one CR per line mean that neither
        // occurs inside the text.
        QCOMPARE(line.count('\n'), 1);
        QCOMPARE(line.count('\r'), 1);
        // Without its CR LF the line must be printable ASCII, 0x20 to 0x7E. Where char is signed,
        // bytes from 0x80 up are negative and fail the first comparison.
        for (char c : line.chopped(2))
            QVERIFY2(c >= 0x20 && c < 0x7F, line.constData());
        // The first eight characters are the line's index in hexadecimal, counted from zero: the
        // last line, 2999, reads as BB7 after its leading zeros. This keeps lines distinct even
        // where the text behind the number comes round again.
        QCOMPARE(line.left(8).toUInt(nullptr, 16), uint(i));
        seen.insert(line);
    }
    QCOMPARE(seen.size(), kLines);

    QByteArray pieces(whole.size(), Qt::Uninitialized);
    TextLineStream stream(length, 5);
    // After the first byte the step stays between 13 and 109: 1, 14, 27, up to 92, 105, then 21.
    // The cuts therefore wander through the lines, and the stream has to resume in the middle of
    // one, which whole-line pieces would never ask of it.
    for (qsizetype at = 0, step = 1; at < pieces.size(); at += step, step = step % 97 + 13)
        stream.fill(pieces.data() + at, size_t(std::min(step, pieces.size() - at)));
    QCOMPARE(pieces, whole);
}

using Cpus = std::vector<int>;

void tst_BenchSmoke::cpuListsParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<Cpus>("cpus");
    QTest::addColumn<QString>("shown");
    QTest::newRow("two") << QStringLiteral("0,1") << true << Cpus{0, 1} << QStringLiteral("0,1");
    QTest::newRow("range") << QStringLiteral("11-12") << true << Cpus{11, 12} << QStringLiteral("11,12");
    // Parsing sorts the list, drops the second 3 and accepts the space after the comma. In the
    // text form the run from 3 to 7 is joined with a dash, whereas the run of two in the row above
    // stays as 11,12.
    QTest::newRow("unsorted, twice, a long range") << QStringLiteral("7, 3-6,0,3") << true << Cpus{0, 3, 4, 5, 6, 7}
                                                   << QStringLiteral("0,3-7");
    QTest::newRow("one") << QStringLiteral("5") << true << Cpus{5} << QStringLiteral("5");
    // An empty text is refused instead of giving an empty list, so a list that parsed names at
    // least one CPU in these cases.
    QTest::newRow("empty") << QString() << false << Cpus{} << QString();
    QTest::newRow("backwards range") << QStringLiteral("3-1") << false << Cpus{} << QString();
    QTest::newRow("not a number") << QStringLiteral("0,x") << false << Cpus{} << QString();
    QTest::newRow("negative") << QStringLiteral("-1") << false << Cpus{} << QString();
    QTest::newRow("two dashes") << QStringLiteral("1-2-3") << false << Cpus{} << QString();
}

void tst_BenchSmoke::cpuListsParse()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(Cpus, cpus);
    QFETCH(QString, shown);
    const auto parsed = CpuAffinity::parseList(text);
    // For an invalid text the test ends after this check, because reading the value of an empty
    // optional is undefined. The last two columns of those rows are only placeholders.
    QCOMPARE(parsed.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(*parsed, cpus);
    QCOMPARE(CpuAffinity::listText(*parsed), shown);
}

void tst_BenchSmoke::measurementSurvivesItsLine()
{
    // The fields get values other than the ones a run would leave unset, so that a field dropped
    // from the line shows up as a difference when it is read back.
    Measurement m;
    m.path = QStringLiteral("window-x");
    m.shape = LoadShape::HalfCloseServer;
    m.logToFile = 0;
    m.intact = false;
    // The text holds spaces, an equals sign and a percent sign on purpose. The line is made of
    // key=value words, so an error written without escaping would be split up or cut short on the
    // way back.
    m.error = QStringLiteral("lost 5 of 10 bytes = and %");
    m.bytes = 4194304;
    m.bytesToServer = 5;
    m.bytesToClient = 64;
    m.seconds = 0.125;
    m.sessions = 7;
    m.refused = 2;
    m.maxStallMs = 12.5;
    m.boxesCaughtUpMs = 30;
    m.scrollMs = 4.25;
    m.typeMs = 1.5;
    m.peakRssKb = 9000;
    m.startRssKb = 5000;
    m.conversationOpenMs = 21.5;
    m.conversationHexMs = 3.25;
    m.conversationRawMs = 2.5;
    m.conversationStartMs = 1.75;
    m.conversationEndMs = 1.125;
    m.conversationFindMs = 812.5;
    m.conversationFindStallMs = 16.5;
    m.conversationFindMatchCaseMs = 406.25;
    m.relayCpuSeconds = 0.75;
    m.exchanges = 300;
    m.relayCpus = QStringLiteral("11,12");
    m.peerCpus = QStringLiteral("0-3");
    // This is the path a measurement takes as a single line of text: serialize writes it, and
    // parse returns an optional that is empty when the line is not acceptable.
    const auto back = Measurement::parse(m.serialize());
    QVERIFY(back);
    QCOMPARE(back->path, m.path);
    QCOMPARE(int(back->shape), int(m.shape));
    QCOMPARE(back->logToFile, 0);
    QCOMPARE(back->intact, false);
    QCOMPARE(back->error, m.error);
    QCOMPARE(back->seconds, m.seconds);
    QCOMPARE(back->sessions, 7);
    QCOMPARE(back->refused, 2);
    QCOMPARE(back->scrollMs, m.scrollMs);
    QCOMPARE(back->typeMs, m.typeMs);
    QCOMPARE(back->conversationOpenMs, m.conversationOpenMs);
    QCOMPARE(back->conversationHexMs, m.conversationHexMs);
    QCOMPARE(back->conversationRawMs, m.conversationRawMs);
    QCOMPARE(back->conversationStartMs, m.conversationStartMs);
    QCOMPARE(back->conversationEndMs, m.conversationEndMs);
    QCOMPARE(back->conversationFindMs, m.conversationFindMs);
    QCOMPARE(back->conversationFindStallMs, m.conversationFindStallMs);
    QCOMPARE(back->conversationFindMatchCaseMs, m.conversationFindMatchCaseMs);
    QCOMPARE(back->relayCpuSeconds, 0.75);
    QCOMPARE(back->exchanges, 300);
    QCOMPARE(back->relayCpus, m.relayCpus);
    QCOMPARE(back->peerCpus, m.peerCpus);
    // 0.75 s over 4 MiB, and over 300 round trips.
    QCOMPARE(back->cpuSecondsPerGiB(), 0.75 * 256);
    // The divisor is the 300 exchanges: 0.75 s / 300 is 2500 microseconds. The 7 sessions are not
    // used for this shape, as they would give over 100000.
    QCOMPARE(back->cpuMicrosecondsPerOperation(), 2500.0);
    // A short connection is the operation of its load: 0.1 s over 500 of them.
    Measurement connections;
    connections.shape = LoadShape::ShortConnections;
    connections.sessions = 500;
    connections.relayCpuSeconds = 0.1;
    QCOMPARE(connections.cpuMicrosecondsPerOperation(), 200.0);
    // A negative CPU time means that none was measured. It has to come out as exactly -1; dividing
    // it like a real time would give -2000 microseconds.
    connections.relayCpuSeconds = -1;
    QCOMPARE(connections.cpuMicrosecondsPerOperation(), -1.0);
    // Of the two byte counts, 5 to the server and 64 to the client, this shape's main figure takes
    // the first.
    QCOMPARE(mainFigure(*back), 5.0); // the upload that reached the server
    QCOMPARE(back->peakMbPerMbRelayed(), m.peakMbPerMbRelayed());
    // A line without the MEASUREMENT marker is refused, and so is a marked one whose shape is
    // unknown. No half-filled result comes back in either case.
    QVERIFY(!Measurement::parse(QStringLiteral("something else")));
    QVERIFY(!Measurement::parse(QStringLiteral("MEASUREMENT shape=nonesuch")));
}

void tst_BenchSmoke::roundsGiveMinimumMedianMaximum()
{
    BenchRow row{QStringLiteral("socat"), LoadShape::ShortConnections, -1, {}};
    // The seconds are out of order so that the median cannot simply be the middle entry. 100
    // sessions in 2, 1 and 4 s give 50, 100 and 25 per second, and the stalls are 20, 10 and 40
    // ms. The worst stall is the largest, while the minimum rate belongs to the slowest round.
    for (double seconds : {2.0, 1.0, 4.0}) {
        Measurement m;
        m.shape = row.shape;
        m.intact = true;
        m.sessions = 100;
        m.seconds = seconds;
        m.maxStallMs = seconds * 10;
        row.rounds.push_back(m);
    }
    QCOMPARE(row.minimum(), 25.0);
    QCOMPARE(row.median(), 50.0);
    QCOMPARE(row.maximum(), 100.0);
    QCOMPARE(row.worstOf(&Measurement::maxStallMs), 40.0);
    QCOMPARE(row.medianOf(&Measurement::maxStallMs), 20.0);
    QVERIFY(row.intact());
    // One bad round is enough to spoil the whole row. The failure text carries that round's error
    // and how many of the rounds failed.
    row.rounds[1].intact = false;
    row.rounds[1].error = QStringLiteral("lost 3 of 9 bytes");
    QVERIFY(!row.intact());
    QCOMPARE(row.failure(), QStringLiteral("lost 3 of 9 bytes (1 of 3 rounds)"));
}

using Order = std::vector<std::size_t>;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// A pair holds two positions in the list of paths. Even rounds keep the listed order and odd
// rounds exchange the two positions, so neither partner always runs first. An index of size_t(-1)
// stands for an absent partner, and such a pair must be skipped, since using it would reach
// outside the list.
void tst_BenchSmoke::roundOrderSwapsPairsEveryOtherRound_data()
{
    QTest::addColumn<Pairs>("pairs");
    QTest::addColumn<int>("round");
    QTest::addColumn<Order>("order");
    // direct, socat, window, window+conv, window-x, window-x+conv
    const Pairs both{{2, 3}, {4, 5}};
    QTest::newRow("first round as listed") << both << 0 << Order{0, 1, 2, 3, 4, 5};
    QTest::newRow("second round, each pair swapped") << both << 1 << Order{0, 1, 3, 2, 5, 4};
    QTest::newRow("third round as listed") << both << 2 << Order{0, 1, 2, 3, 4, 5};
    // The window with the log box checked between the two compared.
    QTest::newRow("pair apart") << Pairs{{2, 4}} << 3 << Order{0, 1, 4, 3, 2, 5};
    // Only the checked window measured: no partner to swap with.
    QTest::newRow("no partner") << Pairs{{std::size_t(-1), 3}} << 1 << Order{0, 1, 2, 3, 4, 5};
}

void tst_BenchSmoke::roundOrderSwapsPairsEveryOtherRound()
{
    QFETCH(Pairs, pairs);
    QFETCH(int, round);
    QFETCH(Order, order);
    // Six is the number of paths to order. For the pair 2 and 4 in round 3 only those two change
    // places, and 3 keeps its position between them.
    QCOMPARE(roundOrder(6, pairs, round), order);
}

void tst_BenchSmoke::hostStealFromProcStat_data()
{
    QTest::addColumn<QByteArray>("later");
    QTest::addColumn<double>("percent");
    // The earlier reading: 900 ticks in all, 50 of them stolen; guest time is part of user time.
    QTest::newRow("a quarter of 400 more ticks stolen") << QByteArray("cpu  700 0 300 50 50 0 50 150 9 0\n") << 25.0;
    // The total rises from 900 to 1100 while the stolen ticks stay at 50, so the answer is a true
    // 0. That must stay distinct from -1, which means that no percentage can be given.
    QTest::newRow("none stolen") << QByteArray("cpu  600 0 300 50 50 0 50 50 7 0\n") << 0.0;
    QTest::newRow("no time passed") << QByteArray("cpu  400 0 300 50 50 0 50 50 0 0\n") << -1.0;
    // The total still grows here, from 900 to 1390, but the stolen ticks fall from 50 to 40. One
    // counter going back is enough to reject the pair of readings.
    QTest::newRow("counters went back") << QByteArray("cpu  900 0 300 50 50 0 50 40 0 0\n") << -1.0;
    // Only the line summed over all CPUs counts. If this one were accepted, 100 of 200 more ticks
    // would be stolen and the result would be 50 instead of -1.
    QTest::newRow("one CPU's line") << QByteArray("cpu0 500 0 300 50 50 0 50 150 0 0\n") << -1.0;
    QTest::newRow("no steal field") << QByteArray("cpu  500 0 300 50 50 0 50\n") << -1.0;
}

void tst_BenchSmoke::hostStealFromProcStat()
{
    QFETCH(QByteArray, later);
    QFETCH(double, percent);
    // The first eight numbers add up to 900, and the eighth, 50, is the stolen time. The last two
    // are guest time, already contained in user time: adding the 9 in the first row of the table
    // would make 409 ticks out of 400 and spoil its 25 percent.
    const auto before = HostSteal::parse("cpu  400 0 300 50 50 0 50 50 0 0\n");
    QVERIFY(before);
    QCOMPARE(before->total, 900ull);
    QCOMPARE(before->steal, 50ull);
    // The later reading goes in as parse returns it, without a check, so stolenPercent has to
    // answer -1 for a line that did not parse.
    QCOMPARE(HostSteal::stolenPercent(before, HostSteal::parse(later.constData())), percent);
    // This machine's own counters read, and time only goes forward.
    const auto first = HostSteal::now();
    QVERIFY(first);
    const auto second = HostSteal::now();
    // Equality is allowed, because two readings this close together can fall within the same tick.
    QVERIFY(second && second->total >= first->total && second->steal >= first->steal);
}

void tst_BenchSmoke::smokeRun()
{
    // An empty reason means that socat can be used. Otherwise the test is skipped with that
    // reason, since the rows checked below include socat.
    const QString noSocat = SocatRelay::unavailableReason();
    if (!noSocat.isEmpty())
        QSKIP(qPrintable(noSocat));

    BenchConfig config;
    config.bulkBytes = 3ull << 20;
    // Rounds and messages differ so that the checks below can tell which of the two a load used.
    config.rounds = 200;
    config.messages = 300;
    config.connections = 30;
    config.warmupRounds = 5;
    config.stall = std::chrono::milliseconds(300);
    config.repeats = 1;
    config.budget = std::chrono::milliseconds(30000);
    config.windowInChildProcess = false;
    // On two of the CPUs this test may use (one if it has one): the window, socat and the peers.
    const std::vector<int> allowedBefore = CpuAffinity::of();
    QVERIFY(!allowedBefore.empty());
    // The minimum keeps the end iterator inside the list when the process may use only one CPU.
    config.cpus.assign(allowedBefore.begin(), allowedBefore.begin() + std::min<std::size_t>(2, allowedBefore.size()));
    const QString pinned = CpuAffinity::listText(config.cpus);
    const BenchReport report = BenchRunner(config).run();
    qInfo().noquote() << ReportTable::whole(report);
    QVERIFY2(report.pinningFailed.isEmpty(), qPrintable(report.pinningFailed));
    QVERIFY2(ReportTable::heading(report).contains(QStringLiteral("cpus: %1").arg(pinned)), qPrintable(ReportTable::heading(report)));
    // The run gave this thread back the CPUs it had.
    QCOMPARE(CpuAffinity::of(), allowedBefore);

    for (LoadShape shape : allLoadShapes()) {
        // The direct connection is the reference for each load: it must exist and be intact before
        // its hash is taken. The -1 is the log setting of paths that have no log box.
        const BenchRow *direct = report.find(QStringLiteral("direct"), shape, -1);
        QVERIFY2(direct && direct->intact(), qPrintable(loadShapeName(shape)));
        const QString hash = direct->rounds.front().hashText;
        const size_t windows = config.logSettings(shape).size();
        int rows = 0;
        for (const BenchRow &row : report.rows) {
            if (row.shape != shape)
                continue;
            ++rows;
            const QString text = ReportTable::row(row);
            QCOMPARE(row.rounds.size(), size_t(1));
            const Measurement &m = row.rounds.front();
            QVERIFY2(m.intact, qPrintable(text));
            // Every path carried the same bytes.
            QCOMPARE(m.hashText, hash);
            // The peers, and the relay where there is one, kept to the CPUs they were given.
            QCOMPARE(m.peerCpus, pinned);
            if (row.path != u"direct")
                QCOMPARE(m.relayCpus, pinned);
            // The relay's CPU time, per GiB for the MB/s loads, per round trip for exchanges and
            // per connection for short ones (socat's with the children it forked).
            const bool relayTimed = row.path != u"direct";
            // Comparing two truth values checks both directions: a relayed path must have CPU
            // time, and the direct one must not claim any.
            QVERIFY2((m.relayCpuSeconds > 0) == relayTimed, qPrintable(text));
            if (mainFigureOf(shape) == Figure::MegabytesPerSecond)
                QVERIFY2((m.cpuSecondsPerGiB() > 0) == relayTimed, qPrintable(text));
            if (isExchange(shape)) {
                // The warm-up rounds count as exchanges but not as timed rounds, so 200 timed
                // rounds with 5 of warm-up make 205.
                QCOMPARE(m.exchanges, m.rounds + config.warmupRounds);
                QVERIFY2((m.cpuMicrosecondsPerOperation() > 0) == relayTimed, qPrintable(text));
            }
            if (shape == LoadShape::ShortConnections)
                QVERIFY2((m.cpuMicrosecondsPerOperation() > 0) == relayTimed, qPrintable(text));
            switch (mainFigureOf(shape)) {
            case Figure::MegabytesPerSecond:
                // A duplex load carries the configured amount in each direction, so 3 MiB becomes
                // 6291456 bytes in all.
                QCOMPARE(m.bytes, double(config.bulkBytes) * (shape == LoadShape::Duplex ? 2 : 1));
                QVERIFY2(m.megabytesPerSecond() > 0, qPrintable(text));
                break;
            case Figure::MedianMicroseconds:
                QCOMPARE(m.rounds, shape == LoadShape::RoundTrip ? config.rounds : config.messages);
                QVERIFY2(m.medianUs > 0 && m.p99Us >= m.medianUs && m.maxUs >= m.p99Us, qPrintable(text));
                break;
            case Figure::ConnectionsPerSecond:
                QCOMPARE(m.sessions, config.connections);
                QVERIFY2(m.connectionsPerSecond() > 0, qPrintable(text));
                break;
            case Figure::PeakMegabytes:
                QCOMPARE(m.bytes, double(config.bulkBytes));
                // The flood waited for the server to read.
                QVERIFY2(m.seconds >= 0.3, qPrintable(text));
                QVERIFY2(row.path == u"direct" || m.peakRssKb > 0, qPrintable(text));
                break;
            case Figure::BytesDelivered:
                QCOMPARE(mainFigure(m), double(shape == LoadShape::HalfCloseClient ? LoadSizes::kHalfCloseAnswer
                                                                                    : LoadSizes::kUpload));
                break;
            }
            // The conversation window, timed after the MB/s loads through the closed window with
            // the log box unchecked; with it open, the row was checked to follow and hold every byte.
            const bool timed = row.path == u"window" && row.logToFile == 0 && hasConversationRow(shape);
            // The count must be 7 or 0, so a partly filled set fails as well. A row that should
            // not have been timed fails if even one figure is present.
            QVERIFY2(conversationFigures(m) == (timed ? 7 : 0), qPrintable(text + conversationFiguresText(m)));
            // The find with Match case checked is made in text only.
            const bool textLoad = shape == LoadShape::Lines60 || shape == LoadShape::Lines38 || shape == LoadShape::Duplex;
            QVERIFY2((m.conversationFindMatchCaseMs >= 0) == (timed && textLoad), qPrintable(text + conversationFiguresText(m)));
            // Then the whole recording exported, with its stall, rate and memory.
            QVERIFY2((m.conversationExportMs >= 0) == timed, qPrintable(text));
            QVERIFY2((m.conversationExportStallMs >= 0 && m.conversationExportMBps > 0) == timed, qPrintable(text));
            if (row.path == u"window+conv") {
                QCOMPARE(row.logToFile, 0);
                QVERIFY2(m.maxStallMs >= 0 && m.boxesCaughtUpMs >= 0 && m.peakRssKb > 0, qPrintable(text));
            }
            if (row.path == u"window") {
                QVERIFY2(m.maxStallMs >= 0 && m.boxesCaughtUpMs >= 0, qPrintable(text));
                QVERIFY2(m.peakRssKb > 0 && m.startRssKb > 0, qPrintable(text));
                // Scrolling and typing are timed after the bulk loads, which fill boxes.
                QVERIFY2((m.scrollMs >= 0) == isBulk(shape), qPrintable(text));
                QVERIFY2((m.typeMs >= 0) == isBulk(shape), qPrintable(text));
            }
        }
        // direct, socat at two buffer sizes, the window with each log setting, and for the MB/s
        // loads the window with the conversation open
        QCOMPARE(rows, int(3 + windows + (hasConversationRow(shape) ? 1 : 0)));
        // The pointer is null when there is no such row, so this check also fails when a
        // conversation row turns up for a load that should have none.
        QCOMPARE(report.find(QStringLiteral("window+conv"), shape, 0) != nullptr, hasConversationRow(shape));
    }
    const QString ratios = ReportTable::ratioLines(report).join(u'\n');
    QVERIFY2(ratios.contains(u"c2s") && ratios.contains(u"conn") && ratios.contains(u"longest stall"), qPrintable(ratios));
    // The CPU ratios: a figure for every MB/s load and exchange, none missing.
    const QString cpuRatios = ratios.section(QStringLiteral("CPU time of the relaying process"), 1).section(u'\n', 1);
    for (LoadShape shape : allLoadShapes()) {
        const bool listed = mainFigureOf(shape) == Figure::MegabytesPerSecond || isExchange(shape)
            || shape == LoadShape::ShortConnections;
        // Names are padded to six characters, so a three-letter name is followed by three spaces
        // and the colon. The leading spaces and the colon keep a name from matching inside other
        // text. Loads without a CPU ratio must not be listed.
        QCOMPARE(cpuRatios.contains(QStringLiteral("  %1:").arg(loadShapeName(shape).leftJustified(6))), listed);
    }
    // The text taken above runs on past the CPU ratios, so it is cut at the title of the stall
    // section before the search for missing figures.
    QVERIFY2(!cpuRatios.section(QStringLiteral("longest stall"), 0, 0).contains(u"n/a"), qPrintable(cpuRatios));
    const QStringList conversation = ReportTable::conversationLines(report);
    // A comparison line per MB/s load, then the timings' title, column titles and a row per load,
    // and the same for the export.
    const auto conversationLoads = std::count_if(allLoadShapes().begin(), allLoadShapes().end(), hasConversationRow);
    // With n such loads the sum is 3n + 5 lines, for example 17 for four loads.
    QCOMPARE(conversation.size(), qsizetype(1 + conversationLoads + 2 + conversationLoads + 2 + conversationLoads));
    QVERIFY2(!conversation.join(u'\n').contains(u"n/a"), qPrintable(conversation.join(u'\n')));
}

void tst_BenchSmoke::windowInFreshProcessesOnXvfb()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("Xvfb is not installed");
    BenchConfig config;
    config.bulkBytes = 2ull << 20;
    config.connections = 10;
    config.repeats = 1;
    config.budget = std::chrono::milliseconds(30000);
    config.shapes = {LoadShape::ClientToServer, LoadShape::ShortConnections};
    config.socatWithLargeBuffer = false;
    config.xvfb = true;
    // The macro has to expand to a string literal, because QStringLiteral builds its data at
    // compile time.
    config.program = QStringLiteral(RELAY_BENCH_PROGRAM);
    // One CPU: the window's fresh processes inherit it.
    config.cpus = {CpuAffinity::of().front()};
    const BenchReport report = BenchRunner(config).run();
    qInfo().noquote() << ReportTable::whole(report);
    // Finding the executable does not prove that the display came up. Checking this first reports
    // the reason itself, where otherwise the window-x rows would merely be missing below.
    QVERIFY2(report.xvfbSkipped.isEmpty(), qPrintable(report.xvfbSkipped));
    for (LoadShape shape : config.shapes) {
        // The hash of the direct path is again the reference, here for windows that ran in
        // processes of their own.
        const QString hash = report.find(QStringLiteral("direct"), shape, -1)->rounds.front().hashText;
        for (const char *path : {"window", "window-x"}) {
            for (int log : {0, 1}) {
                const BenchRow *row = report.find(QLatin1String(path), shape, log);
                QVERIFY2(row, path);
                // The conversation's figures come out of the fresh process too.
                QCOMPARE(conversationFigures(row->rounds.front()), log == 0 && hasConversationRow(shape) ? 7 : 0);
                QVERIFY2(row->intact(), qPrintable(ReportTable::row(*row)));
                QCOMPARE(row->rounds.front().hashText, hash);
                // The CPU lists come back as text in the measurement, so this shows that the fresh
                // process really ran on the single CPU chosen above.
                QCOMPARE(row->rounds.front().relayCpus, CpuAffinity::listText(config.cpus));
                QCOMPARE(row->rounds.front().peerCpus, CpuAffinity::listText(config.cpus));
                // Its own process: the peak memory is the load's alone.
                QVERIFY2(row->rounds.front().peakRssKb > 0, qPrintable(ReportTable::row(*row)));
            }
            // The row with the conversation open is looked up only with the log box unchecked,
            // under the path's name with +conv added.
            const BenchRow *open = report.find(QLatin1String(path) + QStringLiteral("+conv"), shape, 0);
            QCOMPARE(open != nullptr, hasConversationRow(shape));
            if (open) {
                QVERIFY2(open->intact(), qPrintable(ReportTable::row(*open)));
                QCOMPARE(open->rounds.front().hashText, hash);
                QVERIFY2(open->rounds.front().maxStallMs >= 0, qPrintable(ReportTable::row(*open)));
            }
        }
    }
}

// This defines main, which creates the application object and runs the test class. The generated
// moc file has to be included after the class, because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(tst_BenchSmoke)
#include "tst_bench_smoke.moc"
