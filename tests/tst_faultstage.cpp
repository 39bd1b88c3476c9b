// The forwarding stage of one way, without sockets: what comes out, in what pieces, when.
#include "faults/FaultOptions.h"
#include "faults/FaultStage.h"
#include "faults/PreciseDeadline.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

using namespace faults;

namespace {

// Collects the pieces a stage sends, with the time each one left.
struct Output
{
    explicit Output(FaultStage &stage)
    {
        clock.start();
        QObject::connect(&stage, &FaultStage::sendPiece, &stage, [this](const QByteArray &piece) {
            pieces.push_back(piece);
            times.push_back(clock.elapsed());
            bytes += piece;
        });
        QObject::connect(&stage, &FaultStage::finishNow, &stage, [this] { finishedAt = clock.elapsed(); });
        QObject::connect(&stage, &FaultStage::endBoth, &stage, [this](Ending ending, const QString &) { endings.push_back(ending); });
        QObject::connect(&stage, &FaultStage::fired, &stage, [this](const QString &text) { events << text; });
    }
    QElapsedTimer clock;
    std::vector<QByteArray> pieces;
    std::vector<qint64> times;
    QByteArray bytes;
    qint64 finishedAt = -1;
    std::vector<Ending> endings;
    QStringList events;
};

WayFaults faultsFrom(const QString &option, const QString &value)
{
    FaultSettings settings;
    if (const std::optional<QString> error = applyFaultOption(option, value, settings))
        qFatal("%s", qPrintable(*error));
    return settings.of(Way::ServerToClient);
}

std::vector<Rule> rulesFrom(const QStringList &texts)
{
    std::vector<Rule> rules;
    for (const QString &text : texts) {
        const RuleParse parse = parseRule(text);
        if (!parse.rule)
            qFatal("%s", qPrintable(parse.error));
        rules.push_back(*parse.rule);
    }
    return rules;
}

QByteArray pattern(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

} // namespace

class tst_FaultStage : public QObject
{
    Q_OBJECT

private slots:
    void nothingSetIsNotInUse();
    void withoutFaultsPassesTheSameBytesAtOnce();
    void delayKeepsOrderUnderJitter();
    void delayWaitsItsTime();
    void delayedChunkNeverLeavesEarly_data();
    void delayedChunkNeverLeavesEarly();
    void deadlineFiresOnceAndStops();
    void sliceCutsPieces_data();
    void sliceCutsPieces();
    void backToBackSlicesArePacedAndWaitForTheSink();
    void leftoversMoveToAnotherStage();
    void countStartsAgainForANewPair();
    void rateKeepsTheBucket();
    void limitEnds_data();
    void limitEnds();
    void blackHoleSwallowsAndCloses();
    void holdEditDropForwardInOrder();
    void finishWaitsBehindHeldAndDelayed();
    void slowCloseIsLate();
    void ruleActions_data();
    void ruleActions();
    void matchAcrossChunkBoundary_data();
    void matchAcrossChunkBoundary();
    void firstRuleInOrderWins();
    void heldChunksFollowAHeldOne();
    void resetForgetsEverything();
};

void tst_FaultStage::nothingSetIsNotInUse()
{
    FaultStage stage(Way::ServerToClient);
    QVERIFY(!stage.inUse());
    stage.setFaults(faultsFrom(QStringLiteral("delay"), QStringLiteral("s2c:10")));
    QVERIFY(stage.inUse());
    stage.setFaults(WayFaults());
    QVERIFY(!stage.inUse());
    stage.setRules(rulesFrom({QStringLiteral("c2s:text:x:drop")}));
    QVERIFY2(!stage.inUse(), "a rule of the other way does not act here");
    stage.setRules(rulesFrom({QStringLiteral("s2c:text:x:drop")}));
    QVERIFY(stage.inUse());
}

void tst_FaultStage::withoutFaultsPassesTheSameBytesAtOnce()
{
    FaultStage stage(Way::ServerToClient);
    stage.setRules(rulesFrom({QStringLiteral("s2c:text:never-there:drop")}));
    Output out(stage);
    const QByteArray chunk = pattern(1000, 1);
    stage.push(chunk);
    QCOMPARE(out.pieces.size(), size_t(1));
    // The very bytes: the recording knows the forward by them.
    QCOMPARE(out.pieces[0].constData(), chunk.constData());
    QCOMPARE(stage.queuedBytes(), 0);
}

void tst_FaultStage::delayKeepsOrderUnderJitter()
{
    FaultStage stage(Way::ServerToClient);
    stage.setSeed(7);
    stage.setFaults(faultsFrom(QStringLiteral("delay"), QStringLiteral("s2c:30:30")));
    Output out(stage);
    QByteArray all;
    for (int i = 0; i < 60; ++i) {
        const QByteArray chunk = QByteArray::number(i) + ',';
        all += chunk;
        stage.push(chunk);
    }
    QCOMPARE(stage.queuedBytes(), all.size());
    QTRY_COMPARE_WITH_TIMEOUT(out.bytes.size(), all.size(), 10000);
    QCOMPARE(out.bytes, all);
    QCOMPARE(stage.queuedBytes(), 0);
}

void tst_FaultStage::delayWaitsItsTime()
{
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(faultsFrom(QStringLiteral("delay"), QStringLiteral("s2c:150")));
    Output out(stage);
    stage.push("first");
    QVERIFY(out.pieces.empty());
    QTRY_COMPARE_WITH_TIMEOUT(out.pieces.size(), size_t(1), 10000);
    QVERIFY2(out.times[0] >= 149, qPrintable(QString::number(out.times[0])));
    QCOMPARE(out.pieces[0], QByteArray("first"));
}

void tst_FaultStage::delayedChunkNeverLeavesEarly_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("chunks");
    QTest::newRow("3 ms") << 3 << 40;
    QTest::newRow("20 ms") << 20 << 12;
}

// Chunks pushed at any point within a millisecond each leave no sooner than their delay after
// they came, measured to the nanosecond.
void tst_FaultStage::delayedChunkNeverLeavesEarly()
{
    QFETCH(int, delayMs);
    QFETCH(int, chunks);
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(faultsFrom(QStringLiteral("delay"), QStringLiteral("s2c:%1").arg(delayMs)));
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> pushedNs;
    std::vector<qint64> sentNs;
    QObject::connect(&stage, &FaultStage::sendPiece, &stage, [&](const QByteArray &) { sentNs.push_back(clock.nsecsElapsed()); });
    QRandomGenerator random(4242);
    const auto pushAfter = [&](qint64 ns, char fill) {
        // Busy-waited, so that the point is exact.
        const qint64 at = clock.nsecsElapsed() + ns;
        while (clock.nsecsElapsed() < at) {
        }
        pushedNs.push_back(clock.nsecsElapsed());
        stage.push(QByteArray(8, fill));
    };
    for (int i = 0; i < chunks; ++i) {
        // Two chunks a fraction of a millisecond apart, often within the same one: the
        // second must not go with the first.
        pushAfter(qint64(random.bounded(1'000'000)), 'a');
        pushAfter(100'000 + qint64(random.bounded(800'000)), 'b');
        QTRY_COMPARE_WITH_TIMEOUT(sentNs.size(), size_t(2 * i + 2), 5000);
    }
    for (size_t i = 0; i < pushedNs.size(); ++i)
        QVERIFY2(sentNs[i] - pushedNs[i] >= qint64(delayMs) * 1'000'000,
                 qPrintable(QStringLiteral("chunk %1 left after %2 ns").arg(i).arg(sentNs[i] - pushedNs[i])));
}

// The deadline fires once, not before its time; a later start replaces it, and stop cancels it.
void tst_FaultStage::deadlineFiresOnceAndStops()
{
    PreciseDeadline deadline;
    QSignalSpy fired(&deadline, &PreciseDeadline::timeout);
    QElapsedTimer clock;
    clock.start();
    deadline.startIn(2'500'000);
    QVERIFY(deadline.isActive());
    QVERIFY(deadline.remainingNs() > 0 && deadline.remainingNs() <= 2'500'000);
    QVERIFY(fired.wait(5000));
    QVERIFY(clock.nsecsElapsed() >= 2'500'000);
    QVERIFY(!deadline.isActive());
    QCOMPARE(deadline.remainingNs(), qint64(0));

    // Replaced by a later one: fires once, at the later time.
    clock.restart();
    deadline.startIn(1'000'000);
    deadline.startIn(15'000'000);
    QVERIFY(fired.wait(5000));
    QVERIFY(clock.nsecsElapsed() >= 15'000'000);
    QCOMPARE(fired.count(), 2);

    // Stopped: a second deadline fires, the stopped one never does.
    PreciseDeadline other;
    QSignalSpy otherFired(&other, &PreciseDeadline::timeout);
    deadline.startIn(1'000'000);
    deadline.stop();
    other.startIn(10'000'000);
    QVERIFY(otherFired.wait(5000));
    QCOMPARE(fired.count(), 2);
    QVERIFY(!deadline.isActive());

    // Stopped again while nothing is armed, and after it fired unstopped: the next start
    // still fires, once.
    deadline.stop();
    deadline.startIn(1'000'000);
    QVERIFY(fired.wait(5000));
    QCOMPARE(fired.count(), 3);
    deadline.stop();
    deadline.stop();
    clock.restart();
    deadline.startIn(3'000'000);
    QVERIFY(deadline.isActive());
    QVERIFY(fired.wait(5000));
    QVERIFY(clock.nsecsElapsed() >= 3'000'000);
    QCOMPARE(fired.count(), 4);
}

void tst_FaultStage::sliceCutsPieces_data()
{
    QTest::addColumn<QString>("slice");
    QTest::addColumn<int>("smallest");
    QTest::addColumn<int>("largest");
    QTest::newRow("7 bytes") << "s2c:7" << 7 << 7;
    QTest::newRow("10 ± 3") << "s2c:10:3" << 7 << 13;
    QTest::newRow("1 byte, 1 ms apart") << "s2c:1:0:1" << 1 << 1;
}

void tst_FaultStage::sliceCutsPieces()
{
    QFETCH(QString, slice);
    QFETCH(int, smallest);
    QFETCH(int, largest);
    FaultStage stage(Way::ServerToClient);
    stage.setSeed(11);
    stage.setFaults(faultsFrom(QStringLiteral("slice"), slice));
    Output out(stage);
    const QByteArray first = pattern(200, 2);
    const QByteArray second = pattern(101, 3);
    stage.push(first);
    stage.push(second);
    QTRY_COMPARE_WITH_TIMEOUT(out.bytes.size(), first.size() + second.size(), 10000);
    QCOMPARE(out.bytes, first + second);
    qsizetype consumed = 0;
    for (const QByteArray &piece : out.pieces) {
        consumed += piece.size();
        // The last piece of a chunk may be shorter; none is longer.
        const bool endsChunk = consumed == first.size() || consumed == first.size() + second.size();
        QVERIFY2(piece.size() <= largest, qPrintable(QString::number(piece.size())));
        if (!endsChunk)
            QVERIFY2(piece.size() >= smallest, qPrintable(QString::number(piece.size())));
        QVERIFY2(consumed <= first.size() || consumed - piece.size() >= first.size(), "a piece spans two chunks");
    }
}

// Back to back means one piece at a time, each once the receiver has all before it, and never
// closer than a millisecond.
void tst_FaultStage::backToBackSlicesArePacedAndWaitForTheSink()
{
    FaultStage stage(Way::ServerToClient);
    bool sinkReady = false;
    int asked = 0;
    stage.setSinkReady([&] {
        ++asked;
        return sinkReady;
    });
    stage.setFaults(faultsFrom(QStringLiteral("slice"), QStringLiteral("s2c:3")));
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> sentNs;
    QByteArray out;
    connect(&stage, &FaultStage::sendPiece, this, [&](const QByteArray &piece) {
        sentNs.push_back(clock.nsecsElapsed());
        out += piece;
    });
    const QByteArray data = pattern(30, 5);
    stage.push(data);
    // A receiver that still has bytes is asked again and again, and nothing leaves meanwhile.
    QTRY_VERIFY(asked >= 5);
    QVERIFY(out.isEmpty());
    sinkReady = true;
    QTRY_COMPARE(out, data);
    QCOMPARE(sentNs.size(), size_t(10));
    for (size_t i = 1; i < sentNs.size(); ++i)
        QVERIFY2(sentNs[i] - sentNs[i - 1] >= 1000 * 1000, qPrintable(QString::number(sentNs[i] - sentNs[i - 1])));
}

// A closing connection takes what waits for it, held and queued, in order; the stage it
// leaves starts empty for the next connection.
void tst_FaultStage::leftoversMoveToAnotherStage()
{
    FaultStage stage(Way::ClientToServer);
    WayFaults faults = faultsFrom(QStringLiteral("delay"), QStringLiteral("s2c:200"));
    stage.setFaults(faults);
    Output first(stage);
    stage.push("delayed ");
    faults.hold = true;
    stage.setFaults(faults);
    stage.push("held");
    stage.finishAfterQueued();
    FaultStage drain(Way::ClientToServer);
    drain.setFaults(faults);
    Output second(drain);
    stage.moveInto(drain);
    QVERIFY(!stage.busy());
    QCOMPARE(stage.queuedBytes(), 0);
    QCOMPARE(drain.held().size(), size_t(1));
    QCOMPARE(drain.queuedBytes(), 12);
    // The delay is kept from when the chunk came, not from the move.
    QTRY_COMPARE(second.bytes, QByteArray("delayed "));
    QVERIFY2(second.times.back() <= 400, qPrintable(QString::number(second.times.back())));
    QCOMPARE(second.finishedAt, -1);
    faults.hold = false;
    drain.setFaults(faults);
    stage.setFaults(faults);
    QTRY_COMPARE(second.bytes, QByteArray("delayed held"));
    QTRY_VERIFY(second.finishedAt >= 0);
    QVERIFY(first.bytes.isEmpty());
    QCOMPARE(first.finishedAt, -1);
    // The next connection's chunks go through the old stage again.
    stage.push("next");
    QTRY_COMPARE(first.bytes, QByteArray("next"));
}

void tst_FaultStage::countStartsAgainForANewPair()
{
    FaultStage stage(Way::ClientToServer);
    stage.setFaults(faultsFrom(QStringLiteral("limit"), QStringLiteral("s2c:10:close")));
    Output out(stage);
    stage.push("1234567");
    stage.restartCount();
    stage.push("abcdefg");
    QVERIFY(out.endings.empty());
    stage.push("XYZW");
    QCOMPARE(out.endings.size(), size_t(1));
    QCOMPARE(out.bytes, QByteArray("1234567abcdefgXYZ"));
}

void tst_FaultStage::rateKeepsTheBucket()
{
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(faultsFrom(QStringLiteral("rate"), QStringLiteral("s2c:4000")));
    Output out(stage);
    const QByteArray data = pattern(2000, 4);
    stage.push(data);
    QTRY_COMPARE_WITH_TIMEOUT(out.bytes.size(), data.size(), 10000);
    QCOMPARE(out.bytes, data);
    // The bucket starts empty: 2000 bytes at 4000 B/s take half a second, never much less.
    QVERIFY2(out.times.back() >= 450, qPrintable(QString::number(out.times.back())));
    // By any moment, no more went than the rate allows since the start.
    for (size_t i = 0, sent = 0; i < out.pieces.size(); ++i) {
        sent += size_t(out.pieces[i].size());
        QVERIFY2(double(sent) <= 4000.0 * double(out.times[i] + 2) / 1000.0 + 40, qPrintable(QString::number(i)));
    }
}

void tst_FaultStage::limitEnds_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("passed");
    QTest::addColumn<int>("ending");
    QTest::newRow("close after 10") << "s2c:10:close" << 10 << int(Ending::Close);
    QTest::newRow("reset after 23") << "s2c:23:reset" << 23 << int(Ending::Reset);
    QTest::newRow("reset at once") << "s2c:0:reset" << 0 << int(Ending::Reset);
}

void tst_FaultStage::limitEnds()
{
    QFETCH(QString, limit);
    QFETCH(int, passed);
    QFETCH(int, ending);
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(faultsFrom(QStringLiteral("limit"), limit));
    Output out(stage);
    const QByteArray data = pattern(15, 5);
    stage.push(data);
    stage.push(data);
    stage.push(data);
    QCOMPARE(out.bytes, (data + data + data).left(passed));
    QCOMPARE(out.endings.size(), size_t(1));
    QCOMPARE(int(out.endings[0]), ending);
    QVERIFY(out.events.last().contains(QStringLiteral("Limit of %1 bytes").arg(passed)));
    stage.push(data);
    QCOMPARE(out.bytes.size(), passed);
}

void tst_FaultStage::blackHoleSwallowsAndCloses()
{
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(faultsFrom(QStringLiteral("blackhole"), QStringLiteral("s2c:100")));
    Output out(stage);
    stage.push("swallowed");
    stage.push("this too");
    QTRY_COMPARE_WITH_TIMEOUT(out.endings.size(), size_t(1), 10000);
    QCOMPARE(out.endings[0], Ending::Close);
    QVERIFY(out.pieces.empty());
    QVERIFY(out.events.last().startsWith(QStringLiteral("Black hole server→client")));

    // Until the connection has gone, nothing more goes on, even with the black hole off.
    stage.setFaults(WayFaults());
    stage.push("not now");
    QCOMPARE(out.bytes, QByteArray());
    // The next connection forwards again.
    stage.reset();
    stage.push("through");
    QCOMPARE(out.bytes, QByteArray("through"));
}

void tst_FaultStage::holdEditDropForwardInOrder()
{
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(faultsFrom(QStringLiteral("hold"), QStringLiteral("s2c")));
    Output out(stage);
    QSignalSpy heldChanged(&stage, &FaultStage::heldChanged);
    for (const char *chunk : {"one ", "two ", "three ", "four "})
        stage.push(chunk);
    QVERIFY(out.pieces.empty());
    QCOMPARE(stage.held().size(), size_t(4));
    QCOMPARE(stage.queuedBytes(), 19);
    QCOMPARE(heldChanged.count(), 4);
    const quint64 two = stage.held()[1].id;
    const quint64 three = stage.held()[2].id;
    QVERIFY(stage.edit(two, QByteArray("2\0\xff ", 4)));
    QVERIFY(stage.drop(three));
    QVERIFY(!stage.drop(three));
    QCOMPARE(stage.queuedBytes(), 4 + 4 + 5);

    QVERIFY(stage.forwardFirst());
    QCOMPARE(out.bytes, QByteArray("one "));
    // Hold switched off forwards the rest in order, the edit byte for byte.
    stage.setFaults(WayFaults());
    QCOMPARE(out.bytes, QByteArray("one 2\0\xff four ", 4 + 4 + 5));
    QVERIFY(stage.held().empty());
    QVERIFY(out.events.join(u'\n').contains(QStringLiteral("dropped")));
}

void tst_FaultStage::finishWaitsBehindHeldAndDelayed()
{
    FaultStage stage(Way::ServerToClient);
    WayFaults faults = faultsFrom(QStringLiteral("hold"), QStringLiteral("s2c"));
    faults.delay = Delay{100, 0};
    stage.setFaults(faults);
    Output out(stage);
    stage.push("held");
    stage.finishAfterQueued();
    QVERIFY(stage.busy());
    QCOMPARE(out.finishedAt, -1);
    stage.forwardAll();
    QCOMPARE(out.finishedAt, -1);
    QTRY_VERIFY_WITH_TIMEOUT(out.finishedAt >= 0, 10000);
    QCOMPARE(out.pieces.size(), size_t(1));
    QVERIFY(out.times[0] <= out.finishedAt);
    QVERIFY(!stage.busy());
}

void tst_FaultStage::slowCloseIsLate()
{
    FaultStage stage(Way::ServerToClient);
    stage.setFaults(faultsFrom(QStringLiteral("slow-close"), QStringLiteral("s2c:200")));
    Output out(stage);
    stage.push("bytes go at once");
    QCOMPARE(out.pieces.size(), size_t(1));
    stage.finishAfterQueued();
    QCOMPARE(out.finishedAt, -1);
    QTRY_VERIFY_WITH_TIMEOUT(out.finishedAt >= 0, 10000);
    QVERIFY2(out.finishedAt >= 199, qPrintable(QString::number(out.finishedAt)));
    QVERIFY(out.events.last().startsWith(QStringLiteral("Slow close server→client")));
}

void tst_FaultStage::ruleActions_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QByteArray>("sentAtOnce");
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("endings");
    QTest::addColumn<QByteArray>("sentInTheEnd");
    const QByteArray chunk = "GET /secret HTTP/1.1\r\n";
    QTest::newRow("hold") << "s2c:text:secret:hold" << QByteArray() << 1 << 0 << QByteArray();
    QTest::newRow("delay") << "s2c:text:secret:delay=100" << QByteArray() << 0 << 0 << chunk;
    QTest::newRow("replace") << "s2c:text:secret:replace=2a2a" << QByteArray("GET /** HTTP/1.1\r\n") << 0 << 0
                             << QByteArray("GET /** HTTP/1.1\r\n");
    QTest::newRow("replace hex every match") << "s2c:hex:0d0a:replace=0a" << QByteArray("GET /secret HTTP/1.1\n") << 0 << 0
                                             << QByteArray("GET /secret HTTP/1.1\n");
    QTest::newRow("regex drop") << "s2c:regex:/s[a-z]+t:drop" << QByteArray() << 0 << 0 << QByteArray();
    QTest::newRow("close") << "s2c:text:secret:close" << QByteArray() << 0 << 1 << QByteArray();
    QTest::newRow("reset") << "s2c:text:secret:reset" << QByteArray() << 0 << 1 << QByteArray();
    QTest::newRow("no match passes") << "s2c:text:public:drop" << chunk << 0 << 0 << chunk;
}

void tst_FaultStage::ruleActions()
{
    QFETCH(QString, rule);
    QFETCH(QByteArray, sentAtOnce);
    QFETCH(int, held);
    QFETCH(int, endings);
    QFETCH(QByteArray, sentInTheEnd);
    FaultStage stage(Way::ServerToClient);
    stage.setRules(rulesFrom({rule}));
    Output out(stage);
    QSignalSpy fired(&stage, &FaultStage::ruleFired);
    stage.push("GET /secret HTTP/1.1\r\n");
    QCOMPARE(out.bytes, sentAtOnce);
    QCOMPARE(int(stage.held().size()), held);
    QCOMPARE(int(out.endings.size()), endings);
    const bool matches = !rule.contains(QStringLiteral("public"));
    QCOMPARE(fired.count(), matches ? 1 : 0);
    if (matches)
        QVERIFY(out.events.first().startsWith(QStringLiteral("Rule 1 fired on 22 bytes server→client")));
    QTRY_COMPARE_WITH_TIMEOUT(out.bytes, sentInTheEnd, 10000);
    // After a close or reset, nothing more is sent on the connection that ends.
    stage.push("more");
    QCOMPARE(out.bytes.endsWith("more"), endings == 0 && held == 0);
}

void tst_FaultStage::matchAcrossChunkBoundary_data()
{
    QTest::addColumn<QString>("rule");
    QTest::newRow("text") << "s2c:text:BOUNDARY:drop";
    QTest::newRow("hex") << "s2c:hex:424f554e44415259:drop";
    QTest::newRow("regex") << "s2c:regex:BOUN[A-Z]+Y:drop";
}

void tst_FaultStage::matchAcrossChunkBoundary()
{
    QFETCH(QString, rule);
    FaultStage stage(Way::ServerToClient);
    stage.setRules(rulesFrom({rule}));
    Output out(stage);
    QSignalSpy fired(&stage, &FaultStage::ruleFired);
    stage.push("xxxxBOU");
    QCOMPARE(fired.count(), 0);
    stage.push("NDARYyyyy");
    QCOMPARE(fired.count(), 1);
    // The chunk that completed the match is the one the rule acts on.
    QCOMPARE(out.bytes, QByteArray("xxxxBOU"));
    // A match in the tail alone does not fire again.
    stage.push("zzz");
    QCOMPARE(fired.count(), 1);
    QCOMPARE(out.bytes, QByteArray("xxxxBOUzzz"));
}

void tst_FaultStage::firstRuleInOrderWins()
{
    FaultStage stage(Way::ServerToClient);
    stage.setRules(rulesFrom({QStringLiteral("s2c:text:zzz:drop"), QStringLiteral("s2c:text:b:replace=42"),
                              QStringLiteral("s2c:text:a:drop")}));
    Output out(stage);
    QSignalSpy fired(&stage, &FaultStage::ruleFired);
    stage.push("ab");
    QCOMPARE(fired.count(), 1);
    QCOMPARE(fired.at(0).at(0).toInt(), 1);
    QCOMPARE(out.bytes, QByteArray("aB"));
    stage.push("a");
    QCOMPARE(fired.at(1).at(0).toInt(), 2);
    QCOMPARE(out.bytes, QByteArray("aB"));
}

void tst_FaultStage::heldChunksFollowAHeldOne()
{
    // A chunk that a rule holds keeps the ones after it behind it: the stream keeps its order.
    FaultStage stage(Way::ServerToClient);
    stage.setRules(rulesFrom({QStringLiteral("s2c:text:STOP:hold")}));
    Output out(stage);
    stage.push("before ");
    stage.push("STOP ");
    stage.push("after");
    QCOMPARE(out.bytes, QByteArray("before "));
    QCOMPARE(stage.held().size(), size_t(2));
    stage.forwardAll();
    QCOMPARE(out.bytes, QByteArray("before STOP after"));
}

void tst_FaultStage::resetForgetsEverything()
{
    FaultStage stage(Way::ServerToClient);
    WayFaults faults = faultsFrom(QStringLiteral("hold"), QStringLiteral("s2c"));
    faults.limit = Limit{3, Ending::Close};
    stage.setFaults(faults);
    stage.setRules(rulesFrom({QStringLiteral("s2c:text:AB:drop")}));
    Output out(stage);
    stage.push("xA");
    stage.finishAfterQueued();
    stage.reset();
    QCOMPARE(stage.queuedBytes(), 0);
    QVERIFY(!stage.busy());
    // No tail from the connection before: "B" alone does not complete "AB".
    WayFaults limitOnly;
    limitOnly.limit = Limit{3, Ending::Close};
    stage.setFaults(limitOnly);
    stage.push("B");
    QCOMPARE(out.bytes, QByteArray("B"));
    QCOMPARE(out.finishedAt, -1);
}

QTEST_GUILESS_MAIN(tst_FaultStage)
#include "tst_faultstage.moc"
