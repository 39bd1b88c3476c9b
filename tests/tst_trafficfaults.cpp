// Faults and rules on the real window's forwarding in link mode, measured at real loopback
// peers: when bytes arrive, in what pieces, how the connections end and what errno a peer
// sees; the hold queue; and what the recording, the transcript and a capture say of it.
#include "capture/LiveCapture.h"
#include "capture/SessionCapture.h"
#include "conversation/TranscriptModel.h"
#include "faults/FaultOptions.h"
#include "net/Backpressure.h"
#include "session/SessionRecorder.h"
#include "support/RawPeers.h"
#include "support/TsharkReader.h"
#include "support/WindowFixture.h"
#include "TrafficFaults.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>

using namespace faults;

namespace {

// Options go in by list order through applyFaultOption, the value written as the test names it. A
// refused option ends the whole run through qFatal, so a mistyped value cannot turn into a test
// that passes with no fault set. A name may come twice: two "on-match" entries give two rules,
// numbered in that order.
FaultSettings settingsFrom(const QList<std::pair<QString, QString>> &options)
{
    FaultSettings settings;
    for (const auto &[name, value] : options)
        if (const std::optional<QString> error = applyFaultOption(name, value, settings))
            qFatal("%s", qPrintable(*error));
    return settings;
}

// The same size and seed give the same bytes on each run, so a failure can be repeated.
// bounded(256) yields 0 to 255, so zero bytes and line ends can turn up in the data. The loop
// writes every byte, which is why the array may start uninitialized.
QByteArray pattern(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// What a peer took, read by read: each recv's size and when it came.
struct Arrivals
{
    // Takes over the stream's onReceived and onFinished callbacks and starts the clock, so it has
    // to be built before the traffic it is to measure. The callbacks hold a pointer to this
    // object: it must not be copied or moved afterwards.
    explicit Arrivals(RawStream &stream)
    {
        clock.start();
        stream.onReceived = [this, &stream] {
            // The stream's buffer only grows here, so the size of one read is the difference from
            // the last total: a buffer of 7 and then 14 bytes gives two entries of 7.
            sizes.push_back(stream.received.size() - total);
            times.push_back(clock.elapsed());
            total = stream.received.size();
        };
        stream.onFinished = [this] { finishedAt = clock.elapsed(); };
    }
    QElapsedTimer clock;
    std::vector<qsizetype> sizes;
    std::vector<qint64> times;
    qsizetype total = 0;
    // Milliseconds on the same clock as the times; it stays -1 until the stream has finished.
    qint64 finishedAt = -1;
};

// A client and a server joined by the window in link mode.
struct LinkedPair
{
    // The window needs the server's port before it can relay, and the client needs the port the
    // window then listens on. The constructor does not wait for the connections to stand, so a
    // test first waits for joined(). It stops with qFatal because a QVERIFY would only return from
    // the constructor and let the test go on.
    LinkedPair()
    {
        const quint16 port = f.relayInLinkMode(server.portText());
        client = RawStream::connectTo(port);
        if (!client)
            qFatal("cannot connect to the window");
    }
    // Tests server.last() first, because upstream() dereferences it and it is null until the
    // server has a connection. Both of the window's sockets must be connected as well, so that
    // faults are set on a pair that is complete.
    bool joined() const
    {
        return server.last() && f.sckClient()->State() == sckConnected && f.sckConnectToServer()->State() == sckConnected;
    }
    TrafficFaults &faults() const { return f.window->trafficFaults(); }
    // Valid only once joined() has been true. It follows the newest connection of the server,
    // which is the only one as long as a test keeps to this pair's single client.
    RawStream &upstream() const { return *server.last(); }
    QString eventsText() const
    {
        QStringList texts;
        for (const session::EventRecord &event : f.window->recorder().events())
            texts << event.text;
        return texts.join(u'\n');
    }
    // Looks for a part of the text in every event since the window began, whatever the order. A
    // test that passes a short text could therefore match an earlier event than the one it means.
    bool hasEvent(const QString &part) const
    {
        for (const session::EventRecord &event : f.window->recorder().events())
            if (event.text.contains(part))
                return true;
        return false;
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and the
    // window last.
    WindowFixture f;
    RawServer server;
    std::unique_ptr<RawStream> client;
};

} // namespace

// Every test builds its own window and peers, so settings, rules and recorded events do not carry
// over. Slots ending in _data fill the table of rows for the test of the same name, which then
// runs once for each row.
class tst_TrafficFaults final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the application's setup is in place before
    // a window is made.
    void initTestCase() { ApplicationSetup::apply(*qApp); }

    void delayHoldsEachChunkBack();
    void slicesArriveAsSmallReads_data();
    void slicesArriveAsSmallReads();
    void rateSpreadsTheBytes();
    void limitEndsBothSides_data();
    void limitEndsBothSides();
    void blackHoleSwallowsThenCloses();
    void slowClosePassesTheFinLate();
    void resetNow_data();
    void resetNow();
    void resetWithoutConnectionsLeavesTheSidesAlone();
    void liveChangeWhileTrafficFlows();
    void holdEditDropAndReleaseInOrder();
    void finWaitsBehindHeldChunks();
    void closeWaitsBehindFaults_data();
    void closeWaitsBehindFaults();
    void receiverGoneFirstIsRecorded();
    void limitCountsEachClientAnew();
    void heldFloodStaysWithinTheBound();
    void ruleActionsAtThePeer_data();
    void ruleActionsAtThePeer();
    void ruleMatchesAcrossChunks();
    void recordedInTranscriptAndCapture();
    void sentOnAfterCloseIsRecordedOnItsConnection_data();
    void sentOnAfterCloseIsRecordedOnItsConnection();
};

void tst_TrafficFaults::delayHoldsEachChunkBack()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    // Set while the pair is already connected, as in the other tests on it: faults have to take
    // hold on standing connections too. Only the way from server to client is delayed, so the
    // question goes through without a wait.
    p.faults().setSettings(settingsFrom({{QStringLiteral("delay"), QStringLiteral("s2c:300")}}));
    Arrivals atClient(*p.client);
    Arrivals atServer(p.upstream());
    p.upstream().write("late answer");
    p.client->write("prompt question");
    QTRY_COMPARE(p.upstream().received, QByteArray("prompt question"));
    QTRY_COMPARE_WITH_TIMEOUT(p.client->received, QByteArray("late answer"), 10000);
    // The clock started before the write, so the measured time can only be longer than the delay
    // itself. The 5 ms below 300 leave room for timers and for times cut to whole milliseconds.
    QVERIFY2(atClient.times.front() >= 295, qPrintable(QString::number(atClient.times.front())));
    QVERIFY(p.f.window->reportedErrors().isEmpty());
}

void tst_TrafficFaults::slicesArriveAsSmallReads_data()
{
    QTest::addColumn<QString>("slice");
    // The value reads way, slice size, spread and pause in milliseconds, and the last two may be
    // left out. So "s2c:7:3:0" cuts pieces of 4 to 10 bytes with no pause between them.
    QTest::newRow("15 ms apart") << "s2c:7:0:15";
    QTest::newRow("back to back") << "s2c:7";
    QTest::newRow("back to back, 7 ± 3") << "s2c:7:3:0";
}

void tst_TrafficFaults::slicesArriveAsSmallReads()
{
    QFETCH(QString, slice);
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("slice"), slice}}));
    Arrivals atClient(*p.client);
    const QByteArray answer = pattern(150, 21);
    p.upstream().write(answer);
    QTRY_COMPARE_WITH_TIMEOUT(p.client->received.size(), answer.size(), 20000);
    QCOMPARE(p.client->received, answer);
    // The largest piece a row allows: 7 + 3 = 10 with the spread, else 7. Each read at the client
    // must stay within it, so even slices sent back to back may not melt into one larger read.
    const qsizetype largest = slice.endsWith(QStringLiteral(":3:0")) ? 10 : 7;
    for (qsizetype size : atClient.sizes)
        QVERIFY2(size <= largest, qPrintable(QString::number(size)));
    // The division rounds up: 150 bytes in pieces of at most 7 need (150 + 6) / 7 = 22 reads, and
    // in pieces of at most 10 they need 15.
    QVERIFY(atClient.sizes.size() >= size_t((answer.size() + largest - 1) / largest));
}

void tst_TrafficFaults::rateSpreadsTheBytes()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("rate"), QStringLiteral("c2s:20000")}}));
    Arrivals atServer(p.upstream());
    const QByteArray upload = pattern(10000, 22);
    p.client->write(upload);
    QTRY_COMPARE_WITH_TIMEOUT(p.upstream().received.size(), upload.size(), 20000);
    QCOMPARE(p.upstream().received, upload);
    // 10,000 bytes at 20,000 B/s from an empty bucket: half a second at the least.
    QVERIFY2(atServer.times.back() >= 450, qPrintable(QString::number(atServer.times.back())));
    // More than ten reads for 10,000 bytes means fewer than 1,000 a read on average. Without this
    // check, one long wait followed by the whole upload at once would pass as well.
    QVERIFY(atServer.sizes.size() > 10);
}

void tst_TrafficFaults::limitEndsBothSides_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("peerError"); // what the client's read ends with
    QTest::newRow("close") << "s2c:1000:close" << 0;
    QTest::newRow("reset") << "s2c:1000:reset" << ECONNRESET;
}

void tst_TrafficFaults::limitEndsBothSides()
{
    QFETCH(QString, limit);
    QFETCH(int, peerError);
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("limit"), limit}}));
    const QByteArray answer = pattern(5000, 23);
    // The answer goes out in two parts to show that the limit counts across chunks. The first 600
    // bytes pass whole; of the 4,400 that follow only 400 do, so the cut falls inside the second
    // chunk at 1,000.
    p.upstream().write(answer.left(600));
    QTRY_COMPARE(p.client->received.size(), 600);
    p.upstream().write(answer.mid(600));
    QTRY_VERIFY_WITH_TIMEOUT(p.client->finished, 10000);
    QCOMPARE(p.client->received, answer.left(1000));
    QCOMPARE(p.client->error, peerError);
    // The server's side ends the same way.
    QTRY_VERIFY_WITH_TIMEOUT(p.upstream().finished, 10000);
    QCOMPARE(p.upstream().error, peerError);
    // After the end the client side listens again while the server side stays closed. State()
    // gives an int, and QCOMPARE wants both arguments of one type, hence the casts.
    QTRY_COMPARE(p.f.sckClient()->State(), int(sckListening));
    QCOMPARE(p.f.sckConnectToServer()->State(), int(sckClosed));
    QVERIFY(p.hasEvent(QStringLiteral("Limit of 1000 bytes server→client reached")));
    QVERIFY(p.f.window->reportedErrors().isEmpty());
}

void tst_TrafficFaults::blackHoleSwallowsThenCloses()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("blackhole"), QStringLiteral("c2s:300")}}));
    p.client->write("into the void");
    // The client's stream ends without an error, so a black hole closes in the orderly way and
    // does not reset. The test waits for that end but does not measure when it comes.
    QTRY_VERIFY_WITH_TIMEOUT(p.client->finished, 10000);
    QCOMPARE(p.client->error, 0);
    QTRY_VERIFY(p.upstream().finished);
    QCOMPARE(p.upstream().received, QByteArray());
    // Read, shown and recorded all the same.
    QCOMPARE(p.f.box("txtClientReturn")->text(), QByteArray("into the void"));
    QVERIFY(p.hasEvent(QStringLiteral("Black hole client→server: closing both sides after 300 ms")));
}

void tst_TrafficFaults::slowClosePassesTheFinLate()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("slow-close"), QStringLiteral("s2c:400")}}));
    Arrivals atClient(*p.client);
    p.upstream().write("goodbye");
    // Only the server's sending direction ends, so the connection is half closed and the client
    // can go on writing. The fault must hold back this FIN alone: the goodbye before it arrives
    // without the wait.
    p.upstream().shutdownWrite();
    QTRY_COMPARE(p.client->received, QByteArray("goodbye"));
    QTRY_VERIFY_WITH_TIMEOUT(p.client->finished, 10000);
    // 400 ms less the same small allowance for timers. The clock started before the FIN was sent,
    // so a slow machine can only make the number larger.
    QVERIFY2(atClient.finishedAt >= 395, qPrintable(QString::number(atClient.finishedAt)));
    QCOMPARE(p.client->error, 0);
    // The other direction still went through while the FIN waited, and after.
    p.client->write("after");
    QTRY_COMPARE(p.upstream().received, QByteArray("after"));
}

void tst_TrafficFaults::resetNow_data()
{
    QTest::addColumn<bool>("client");
    QTest::addColumn<bool>("server");
    QTest::newRow("client") << true << false;
    QTest::newRow("server") << false << true;
    QTest::newRow("both") << true << true;
}

void tst_TrafficFaults::resetNow()
{
    QFETCH(bool, client);
    QFETCH(bool, server);
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    // The arguments say which of the two connections is to be reset, the client's first and the
    // server's second.
    p.faults().resetNow(client, server);
    // Picks a side that was reset. In the row "both" that is the client, and the server's stream
    // then becomes the other one.
    RawStream &reset = client ? *p.client : p.upstream();
    QTRY_VERIFY_WITH_TIMEOUT(reset.finished, 10000);
    QCOMPARE(reset.error, ECONNRESET);
    // The other one goes as it goes when that side's peer leaves: closed, not reset.
    RawStream &other = client ? p.upstream() : *p.client;
    QTRY_VERIFY_WITH_TIMEOUT(other.finished, 10000);
    // In the rows with one reset side the second peer has to see an orderly end, error 0. Only
    // when both were asked for does it see ECONNRESET too.
    QCOMPARE(other.error, client && server ? ECONNRESET : 0);
    QTRY_COMPARE(p.f.sckClient()->State(), int(sckListening));
    QCOMPARE(p.f.sckConnectToServer()->State(), int(sckClosed));
    QVERIFY(p.f.window->reportedErrors().isEmpty());
    QVERIFY(p.hasEvent(QStringLiteral("Reset the connection with")));
}

void tst_TrafficFaults::resetWithoutConnectionsLeavesTheSidesAlone()
{
    WindowFixture f;
    f.listenOnFreePort();
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    // Counted once the listener is up, so the events of starting to listen are not taken for
    // effects of the reset.
    const size_t events = f.window->recorder().events().size();
    f.window->trafficFaults().resetNow(true, true);
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    // Only the reset itself is recorded: no listener closed and opened again.
    QCOMPARE(f.window->recorder().events().size(), events + 1);
    QVERIFY(f.window->reportedErrors().isEmpty());
}

// Traffic never stops while the settings go from none to hold, then to slices, then to none again.
// The test then compares the whole stream, so a byte lost, doubled or moved at any of the changes
// shows up.
void tst_TrafficFaults::liveChangeWhileTrafficFlows()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    // A steady stream of numbered lines from the server; hold goes on and off in the middle.
    int sent = 0;
    QByteArray expected;
    // Declared after the data its callback refers to, so it is destroyed before them and cannot
    // fire into variables that are gone.
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const QByteArray line = QByteArray::number(sent++) + '\n';
        expected += line;
        p.upstream().write(line);
    });
    feeder.start(5);
    QTRY_VERIFY(p.client->received.size() > 20);
    p.faults().setSettings(settingsFrom({{QStringLiteral("hold"), QStringLiteral("s2c")}}));
    // Waits for a real backlog, at least ten chunks, so that turning the hold off has something to
    // release in front of the lines still coming in.
    QTRY_VERIFY(p.faults().stage(Way::ServerToClient).held().size() >= 10);
    const qsizetype whileHeld = p.client->received.size();
    // setSettings takes a complete set, not a change to the last one. These options do not name
    // hold, so the hold ends here and the queue is let go under the new slicing.
    p.faults().setSettings(settingsFrom({{QStringLiteral("slice"), QStringLiteral("s2c:3")}}));
    QTRY_VERIFY(p.faults().stage(Way::ServerToClient).held().empty());
    // Thirty bytes more than during the hold are ten slices of 3 or more, enough to know that
    // traffic runs under the slice fault before it is taken off as well.
    QTRY_VERIFY(p.client->received.size() > whileHeld + 30);
    p.faults().setSettings(FaultSettings());
    // Lets more than twenty further lines pass with no fault set, so that the return to plain
    // forwarding is covered too.
    const int last = sent + 20;
    QTRY_VERIFY(sent > last);
    // The feeder appends to the expected text with every line, so it has to stop before the
    // comparison; otherwise the target would keep moving while the client catches up.
    feeder.stop();
    QTRY_COMPARE_WITH_TIMEOUT(p.client->received, expected, 10000);
    QVERIFY(p.hasEvent(QStringLiteral("Faults server→client: hold on")));
    // The event names the difference from the settings before: what came on and what went off in
    // the same step.
    QVERIFY(p.hasEvent(QStringLiteral("Faults server→client: slice 3 bytes on, hold off")));
    QVERIFY(p.hasEvent(QStringLiteral("Faults server→client: slice 3 bytes off")));
}

void tst_TrafficFaults::holdEditDropAndReleaseInOrder()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("hold"), QStringLiteral("c2s")}}));
    FaultStage &stage = p.faults().stage(Way::ClientToServer);
    const QList<QByteArray> chunks{"first ", "second ", "third ", "fourth "};
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        p.client->write(chunks[i]);
        // Each write must be in the queue before the next one is made. TCP keeps no message
        // borders, so writes made together could be read as one chunk and the queue would hold
        // fewer entries than the test edits.
        QTRY_COMPARE(stage.held().size(), size_t(i + 1));
    }
    // Held bytes are already shown in the window, since they were read; only the sending on waits.
    QCOMPARE(p.f.box("txtClientReturn")->text(), QByteArray("first second third fourth "));
    QVERIFY(stage.forwardFirst());
    QTRY_COMPARE(p.upstream().received, QByteArray("first "));
    // Edited as hex (every byte value) and as text; one dropped.
    const QByteArray binary = QByteArray::fromHex("00ff0d0a7f80");
    // With "first " gone, entries 0, 1 and 2 are "second ", "third " and "fourth ". Edits leave
    // the positions as they are, but a drop moves the later entries up, so the drop comes last:
    // made earlier, index 2 would lie past the end.
    QVERIFY(stage.edit(stage.held()[0].id, binary));
    QVERIFY(stage.edit(stage.held()[2].id, QByteArray("FOURTH!")));
    QVERIFY(stage.drop(stage.held()[1].id));
    // Turning the hold off sends on what is left, in queue order and as edited: the six binary
    // bytes, then "FOURTH!". What the client writes next must come behind them.
    p.faults().setSettings(FaultSettings());
    QTRY_COMPARE(p.upstream().received, QByteArray("first ") + binary + "FOURTH!");
    p.client->write("after");
    QTRY_COMPARE(p.upstream().received, QByteArray("first ") + binary + "FOURTH!after");
    QVERIFY(p.hasEvent(QStringLiteral("dropped client→server")));
    QVERIFY(p.hasEvent(QStringLiteral("6 bytes, edited) forwarded client→server")));
}

void tst_TrafficFaults::finWaitsBehindHeldChunks()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("hold"), QStringLiteral("c2s")}}));
    p.client->write("request");
    p.client->shutdownWrite();
    // The window has seen the client's FIN and keeps it, because the request in front of it has
    // not gone on yet.
    QTRY_VERIFY(p.f.sckClient()->holdingPeerFinish());
    QCOMPARE(p.faults().stage(Way::ClientToServer).held().size(), size_t(1));
    // Nothing passed on: neither the bytes nor the FIN behind them.
    QVERIFY(!p.f.sckConnectToServer()->sendingShut());
    // The hold is on one way only, so the server's words must still reach the client while the
    // client's own FIN waits.
    p.upstream().write("meanwhile");
    QTRY_COMPARE(p.client->received, QByteArray("meanwhile"));
    QVERIFY(p.upstream().received.isEmpty());
    QVERIFY(!p.upstream().finished);
    // The setting stays on; only the queue is emptied. The FIN follows by itself once nothing is
    // left in front of it.
    p.faults().stage(Way::ClientToServer).forwardAll();
    QTRY_VERIFY(p.upstream().finished);
    QCOMPARE(p.upstream().received, QByteArray("request"));
    QCOMPARE(p.upstream().error, 0);
    // The other direction ends, and the pair closes as it always does.
    p.upstream().shutdownWrite();
    QTRY_VERIFY(p.client->finished);
    QTRY_COMPARE(p.f.sckClient()->State(), int(sckListening));
    QVERIFY(p.f.window->reportedErrors().isEmpty());
}

void tst_TrafficFaults::closeWaitsBehindFaults_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("way"); // who sends: c2s the client, s2c the server
    QTest::addColumn<QString>("value"); // after the way
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("reset"); // the sender resets instead of closing
    // The fault and the size must leave bytes in the queue when the sender goes away. 3,000 bytes
    // at 2,000 a second take about 1.5 s, and 700 bytes in slices of 7, 10 ms apart, are 100
    // pieces and about a second. A hold lasts until the test ends it.
    QTest::newRow("hold, close") << "hold" << "c2s" << "" << 2000 << false;
    QTest::newRow("hold, reset") << "hold" << "c2s" << "" << 2000 << true;
    QTest::newRow("delay, close") << "delay" << "c2s" << ":1500" << 2000 << false;
    QTest::newRow("delay, reset") << "delay" << "c2s" << ":1500" << 2000 << true;
    QTest::newRow("rate, close") << "rate" << "c2s" << ":2000" << 3000 << false;
    QTest::newRow("slice, close") << "slice" << "c2s" << ":7:0:10" << 700 << false;
    QTest::newRow("server: delay, reset") << "delay" << "s2c" << ":1500" << 2000 << true;
    QTest::newRow("server: hold, close") << "hold" << "s2c" << "" << 2000 << false;
    QTest::newRow("server: rate, close") << "rate" << "s2c" << ":2000" << 3000 << false;
}

// One peer sends and goes away at once; the window closes the other side as its handlers say,
// and the other peer still gets every byte, on the faults' schedule, and then the close.
void tst_TrafficFaults::closeWaitsBehindFaults()
{
    QFETCH(QString, option);
    QFETCH(QString, way);
    QFETCH(QString, value);
    QFETCH(int, size);
    QFETCH(bool, reset);
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    const bool fromClient = way == QStringLiteral("c2s");
    const Way faultWay = fromClient ? Way::ClientToServer : Way::ServerToClient;
    RawStream &sender = fromClient ? *p.client : p.upstream();
    RawStream &receiver = fromClient ? p.upstream() : *p.client;
    // The window's own socket towards the sending peer; the next one is its socket towards the
    // receiver. Their states are checked apart from what the peers see, because the two differ
    // while bytes are still owed.
    SocketEndpoint *senderSide = fromClient ? p.f.sckClient() : p.f.sckConnectToServer();
    SocketEndpoint *receiverSide = fromClient ? p.f.sckConnectToServer() : p.f.sckClient();
    p.faults().setSettings(settingsFrom({{option, way + value}}));
    // Base64 makes the payload printable and turns 3 bytes into 4, so it is cut back to the size
    // asked for: 2,000 bytes become 2,668 characters and then 2,000 again.
    const QByteArray sent = pattern(size, 27).toBase64().left(size);
    sender.write(sent);
    // The window must have read everything before the sender goes away, since a reset can throw
    // away bytes that were not read yet. What is lost after this point would be the forwarding's
    // doing.
    QTRY_COMPARE(p.f.box(fromClient ? "txtClientReturn" : "txtServerReturn")->text(), sent);
    QVERIFY(p.faults().stage(faultWay).queuedBytes() > 0);
    if (reset) {
        sender.reset();
    } else {
        // A peer that closes outright: what it is sent after its close makes its system
        // answer with a reset.
        sender.closeNow();
        // The FIN has to be in and held back before the late words are written, so the reset that
        // answers them meets a side that is already waiting to close.
        QTRY_VERIFY(senderSide->holdingPeerFinish());
        receiver.write("late words");
    }
    QTRY_COMPARE(receiverSide->State(), fromClient ? int(sckClosed) : int(sckListening));
    QTRY_COMPARE(p.f.sckClient()->State(), int(sckListening));
    QCOMPARE(p.f.sckConnectToServer()->State(), int(sckClosed));
    // The stage that still owes bytes to the closed connection stays in the list, at the front,
    // beside a second one. The list is back to one entry when the old stage has delivered
    // everything and passed the close on.
    QCOMPARE(p.faults().stagesOf(faultWay).size(), size_t(2));
    // The window already counts its side as closed or listening, yet the peer must not see an end
    // before it has its bytes.
    QVERIFY(!receiver.finished);
    // The other faults run out by themselves, but a hold has no schedule: someone must release it.
    // Clearing the settings has to reach the old stage too, although its connection no longer
    // belongs to the window's socket.
    if (option == QStringLiteral("hold")) {
        QCOMPARE(p.faults().stagesOf(faultWay).front()->held().size(), size_t(1));
        QVERIFY(receiver.received.isEmpty());
        p.faults().setSettings(FaultSettings());
    }
    QTRY_VERIFY_WITH_TIMEOUT(receiver.finished, 10000);
    QCOMPARE(receiver.received, sent);
    QCOMPARE(receiver.error, 0);
    QTRY_COMPARE(p.faults().stagesOf(faultWay).size(), size_t(1));
    // What was still to send when the receiver's side closed is what went on after it.
    const QString events = p.eventsText();
    const QString connection = fromClient ? QStringLiteral("The server's connection") : QStringLiteral("The client's connection");
    const QString wayText = wayName(faultWay);
    // The number is taken from the event and not fixed here, because with a rate or slices part of
    // the data may have gone before the close. The later event must then name the same number.
    const QRegularExpressionMatch left =
        QRegularExpression(QStringLiteral("%1 closes with (\\d+) bytes %2 still to send on").arg(connection, wayText)).match(events);
    QVERIFY2(left.hasMatch(), qPrintable(events));
    QVERIFY(left.captured(1).toInt() > 0);
    QVERIFY2(events.contains(QStringLiteral("%1: %2 bytes sent on %3 after the close, then the close passed on")
                                 .arg(connection, left.captured(1), wayText)),
             qPrintable(events));
    QVERIFY(p.f.window->reportedErrors().isEmpty());
}

// Bytes held for a server that goes away first cannot be delivered: an event says how many.
void tst_TrafficFaults::receiverGoneFirstIsRecorded()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("hold"), QStringLiteral("c2s")}}));
    p.client->write("held for nobody");
    QTRY_COMPARE(p.faults().stage(Way::ClientToServer).held().size(), size_t(1));
    // The receiver itself goes away, so nobody is left to deliver to. The queue is emptied, and no
    // second stage stays behind for the old connection.
    p.upstream().reset();
    QTRY_COMPARE(p.f.sckClient()->State(), int(sckListening));
    QCOMPARE(p.faults().stage(Way::ClientToServer).queuedBytes(), 0);
    QVERIFY(p.hasEvent(QStringLiteral("15 bytes client→server not delivered: the server's connection ended")));
    QCOMPARE(p.faults().stagesOf(Way::ClientToServer).size(), size_t(1));

    // Held for a server whose connection is closing, and that resets before it is forwarded.
    LinkedPair q;
    QTRY_VERIFY(q.joined());
    q.faults().setSettings(settingsFrom({{QStringLiteral("hold"), QStringLiteral("c2s")}}));
    q.client->write("held, then lost");
    QTRY_COMPARE(q.faults().stage(Way::ClientToServer).held().size(), size_t(1));
    // This time the client goes first. The window closes its server side and keeps a stage for the
    // 15 held bytes; the server's reset then has to end that stage, though the window's socket is
    // closed already. The event's wording tells the two cases apart.
    q.client->reset();
    QTRY_COMPARE(q.f.sckConnectToServer()->State(), int(sckClosed));
    QCOMPARE(q.faults().stagesOf(Way::ClientToServer).size(), size_t(2));
    q.upstream().reset();
    QTRY_COMPARE(q.faults().stagesOf(Way::ClientToServer).size(), size_t(1));
    QVERIFY(q.hasEvent(QStringLiteral("15 bytes client→server not delivered: the peer reset the connection first")));
}

// With the server connected by hand, clients come and go on it: each one's bytes are counted
// from zero.
void tst_TrafficFaults::limitCountsEachClientAnew()
{
    WindowFixture f;
    RawServer server;
    // The server is connected before anyone listens, so its connection does not come from a client
    // and can outlive each of them.
    f.pointAtServer(server.portText());
    f.click("cmdConnectToServer");
    QTRY_VERIFY(server.last() && f.sckConnectToServer()->State() == sckConnected);
    f.click("cmdLink");
    const quint16 port = f.listenOnFreePort();
    f.window->trafficFaults().setSettings(settingsFrom({{QStringLiteral("limit"), QStringLiteral("c2s:10:close")}}));
    QByteArray expected;
    // Each request has 7 bytes and the limit is 10. One client stays below it, but a count carried
    // over would reach 14 with the second client and close both sides.
    for (const QByteArray &request : {QByteArray("first12"), QByteArray("second7"), QByteArray("third12")}) {
        std::unique_ptr<RawStream> client = RawStream::connectTo(port);
        QVERIFY(client);
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
        client->write(request);
        expected += request;
        QTRY_COMPARE(server.last()->received, expected);
        client->shutdownWrite();
        // Waits until the window listens again, so that the next client finds the client side
        // free.
        QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    }
    QCOMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QVERIFY(!server.last()->finished);
    // Within one client the limit still holds.
    std::unique_ptr<RawStream> client = RawStream::connectTo(port);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    // Sixteen bytes from one client: the first ten go on, then the limit closes both sides, and
    // with them the server connection that had outlived the other clients.
    client->write("0123456789abcdef");
    QTRY_VERIFY(client->finished);
    QTRY_VERIFY(server.last()->finished);
    QCOMPARE(server.last()->received, expected + "0123456789");
}

void tst_TrafficFaults::heldFloodStaysWithinTheBound()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("hold"), QStringLiteral("c2s")}}));
    const QByteArray flood = pattern(48 * 1024 * 1024, 24);
    p.client->write(flood);
    // A hold takes nothing out of the queue, so the window must stop reading from the client or
    // the queue would grow to the full 48 MiB.
    QTRY_VERIFY_WITH_TIMEOUT(p.f.sckClient()->readingPaused(), 20000);
    FaultStage &stage = p.faults().stage(Way::ClientToServer);
    // Reading stops above the bound, one read past it at the most.
    const qint64 bound = Backpressure::kHighWaterBytes + 256 * 1024;
    QVERIFY2(stage.queuedBytes() <= bound, qPrintable(QString::number(stage.queuedBytes())));
    QVERIFY(stage.queuedBytes() > Backpressure::kHighWaterBytes);
    // With reading paused the pressure goes back to the sender: part of the flood is still waiting
    // in the client's own queue.
    QVERIFY(p.client->queued() > 0);
    // Released, the whole flood goes on in order.
    p.faults().setSettings(FaultSettings());
    QTRY_COMPARE_WITH_TIMEOUT(p.upstream().received.size(), flood.size(), 60000);
    QVERIFY(p.upstream().received == flood);
    // The drained queue must also have switched reading on again, or the connection would stay
    // stuck for later data.
    QVERIFY(!p.f.sckClient()->readingPaused());
}

void tst_TrafficFaults::ruleActionsAtThePeer_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QByteArray>("atServer"); // after the request and then "next"
    QTest::addColumn<int>("serverError");     // -1: the connection stays
    QTest::addColumn<int>("lateMs");
    const QByteArray request = "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n";
    // A replacement is written in hex and takes the place of the matched bytes only; the rest of
    // the request stays as it was.
    QTest::newRow("replace") << "c2s:text:/admin:replace=2f7075626c6963"
                             << QByteArray("GET /public HTTP/1.1\r\nHost: x\r\n\r\nnext") << -1 << 0;
    QTest::newRow("delay") << "c2s:regex:^GET :delay=200" << request + "next" << -1 << 200;
    // A drop takes the whole chunk and not just the match: of the 32 request bytes none arrives,
    // and the server sees only what is written afterwards.
    QTest::newRow("drop") << "c2s:hex:2f61646d696e:drop" << QByteArray("next") << -1 << 0;
    // Held, and what follows waits behind it until it is forwarded.
    QTest::newRow("hold") << "c2s:text:admin:hold" << request + "next" << -1 << 0;
    QTest::newRow("close") << "c2s:text:admin:close" << QByteArray() << 0 << 0;
    QTest::newRow("reset") << "both:text:admin:reset" << QByteArray() << ECONNRESET << 0;
}

void tst_TrafficFaults::ruleActionsAtThePeer()
{
    QFETCH(QString, rule);
    QFETCH(QByteArray, atServer);
    QFETCH(int, serverError);
    QFETCH(int, lateMs);
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    // The first rule watches the other way for a text that is not sent, so it must stay at 0 while
    // the second counts 1. That shows that fires are counted for each rule and that events number
    // the rules from 1.
    p.faults().setSettings(settingsFrom({{QStringLiteral("on-match"), QStringLiteral("s2c:text:never:drop")},
                                         {QStringLiteral("on-match"), rule}}));
    Arrivals atServerSide(p.upstream());
    p.client->write("GET /admin HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_COMPARE(p.faults().ruleFires(), (std::vector<qint64>{0, 1}));
    QVERIFY(p.hasEvent(QStringLiteral("Rule 2 fired on 32 bytes client→server")));
    if (serverError >= 0) {
        QTRY_VERIFY_WITH_TIMEOUT(p.upstream().finished, 10000);
        QCOMPARE(p.upstream().error, serverError);
        // For close and reset the matching chunk itself must not slip through before the
        // connection ends.
        QCOMPARE(p.upstream().received, QByteArray());
        QTRY_VERIFY(p.client->finished);
        QTRY_COMPARE(p.f.sckClient()->State(), int(sckListening));
    } else {
        FaultStage &stage = p.faults().stage(Way::ClientToServer);
        const bool holds = rule.endsWith(QStringLiteral(":hold"));
        // For a hold this waits until the request is in the queue, so the next write becomes a
        // second entry and is not read together with the first.
        QTRY_COMPARE(int(stage.held().size()), holds ? 1 : 0);
        p.client->write("next");
        if (holds) {
            // "next" matches no rule, yet it has to queue behind the held request; passing it on
            // would change the order of the stream.
            QTRY_COMPARE(stage.held().size(), size_t(2));
            QVERIFY(p.upstream().received.isEmpty());
            stage.forwardAll();
        }
        QTRY_COMPARE(p.upstream().received, atServer);
        QCOMPARE(p.faults().ruleFires(), (std::vector<qint64>{0, 1}));
        if (lateMs > 0)
            QVERIFY2(atServerSide.times.front() >= lateMs - 5, qPrintable(QString::number(atServerSide.times.front())));
    }
    QVERIFY(p.f.window->reportedErrors().isEmpty());
}

void tst_TrafficFaults::ruleMatchesAcrossChunks()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    p.faults().setSettings(settingsFrom({{QStringLiteral("on-match"), QStringLiteral("s2c:text:SECRET:replace=2a")}}));
    p.upstream().write("the SEC");
    // Waits until the first half has reached the client, so it can no longer be changed when the
    // match is completed.
    QTRY_COMPARE(p.client->received, QByteArray("the SEC"));
    p.upstream().write("RET is out");
    // The part of the match that had gone on is out; the rest of it is replaced.
    QTRY_COMPARE(p.client->received, QByteArray("the SEC* is out"));
    // A match spread over two chunks counts as one fire, and the window's box, checked next, keeps
    // the text as the server sent it.
    QCOMPARE(p.faults().ruleFires(), std::vector<qint64>{1});
    QCOMPARE(p.f.box("txtServerReturn")->text(), QByteArray("the SECRET is out"));
}

void tst_TrafficFaults::recordedInTranscriptAndCapture()
{
    LinkedPair p;
    QTRY_VERIFY(p.joined());
    // The replacement is as long as the text it replaces, so the response stays at 19 bytes. Delay
    // and rule act on the same chunk, and the checks below look for both.
    p.faults().setSettings(settingsFrom({{QStringLiteral("delay"), QStringLiteral("s2c:100")},
                                         {QStringLiteral("on-match"), QStringLiteral("s2c:text:200 OK:replace=353030204e6f")}}));
    p.client->write("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(p.upstream().received, QByteArray("GET / HTTP/1.1\r\n\r\n"));
    p.upstream().write("HTTP/1.1 200 OK\r\n\r\n");
    QTRY_COMPARE(p.client->received, QByteArray("HTTP/1.1 500 No\r\n\r\n"));

    const session::SessionRecorder &recorder = p.f.window->recorder();
    QVERIFY(p.hasEvent(QStringLiteral("Faults server→client: delay 100 ms on")));
    QVERIFY(p.hasEvent(QStringLiteral("Rules: 1. server→client contains \"200 OK\" → replace with 35 30 30 20 4e 6f")));
    QVERIFY(p.hasEvent(QStringLiteral("Rule 1 fired on 19 bytes server→client")));

    conversation::TranscriptModel transcript(recorder);
    transcript.sync();
    QBuffer text;
    text.open(QIODevice::WriteOnly);
    QVERIFY(transcript.writeTranscript(text));
    const QByteArray written = text.data();
    QVERIFY2(written.contains("** ") && written.contains("Rule 1 fired"), written.constData());
    QVERIFY2(written.contains("(sent on by a fault)"), written.constData());
    QVERIFY(written.contains("HTTP/1.1 200 OK") && written.contains("HTTP/1.1 500 No"));

    // The recording and the transcript have been checked by now; without tshark only the capture
    // part is left out, though Qt Test reports the test as skipped.
    if (!tsharkAvailable())
        QSKIP("tshark is not installed");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("faults.pcapng"));
    QVERIFY(exportPcapng(recorder, {}, file).ok());
    // The field name also serves as the display filter, so only the frames that carry a comment
    // are listed.
    const QByteArray notes = tsharkFields(file, {QStringLiteral("frame.comment")}, QStringLiteral("frame.comment")).join('\n');
    QVERIFY2(notes.contains("Faults server→client: delay 100 ms on"), notes.constData());
    QVERIFY2(notes.contains("Rule 1 fired"), notes.constData());
    // The server connection stood first. The client's carries what the client got, the
    // server's what the server sent.
    const auto clientStream = followStream(file, 1);
    const auto serverStream = followStream(file, 0);
    // The second half of a followed stream is what the dialled end sent. That is the window on the
    // client's connection and the server on the other, so one file shows the answer both after and
    // before the rule.
    QCOMPARE(clientStream.second, QByteArray("HTTP/1.1 500 No\r\n\r\n"));
    QCOMPARE(serverStream.second, QByteArray("HTTP/1.1 200 OK\r\n\r\n"));
}

namespace {

// The newest connection recorded on a side, 0 for none.
quint32 newestConnection(const session::Recording &recording, session::Side side)
{
    // The loop does not stop at a match, so the last one wins. This rests on the recording listing
    // its connections in the order they began.
    quint32 id = 0;
    for (const session::ConnectionRecord &connection : recording.connections())
        if (connection.side == side)
            id = connection.id;
    return id;
}

// The two vectors run side by side with one entry for each chunk, while the bytes of those chunks
// are joined into one array.
struct SentRecords
{
    QByteArray bytes;
    std::vector<qint64> indexes; // among the recording's chunks
    std::vector<session::ChunkOrigin> origins;
};

// Picks the chunks of one connection and direction in recorded order. The indexes count through
// the whole recording, not through the selection, so they can be compared with an event's
// chunksBefore.
SentRecords sentOn(const session::Recording &recording, quint32 connection, session::Direction direction)
{
    SentRecords sent;
    const auto &chunks = recording.chunks();
    for (size_t i = 0; i < chunks.size(); ++i) {
        const session::ChunkRecord &chunk = chunks[i];
        if (chunk.connection != connection || chunk.dir() != direction)
            continue;
        sent.bytes += recording.bytesOf(chunk);
        sent.indexes.push_back(qint64(i));
        sent.origins.push_back(chunk.from());
    }
    return sent;
}

// Returns the first match, or null if there is none. The pointer leads into the recording's own
// list of events, so it must not be kept while new events can be added.
const session::EventRecord *eventOf(const session::Recording &recording, quint32 connection, session::EventKind kind)
{
    for (const session::EventRecord &event : recording.events())
        if (event.connection == connection && event.kind == kind)
            return &event;
    return nullptr;
}

// One TCP stream of a capture as tshark reads it: the relay's bytes to the server, and
// whether its FIN came after every one of them.
struct CapturedServerStream
{
    QByteArray fromRelay;
    bool finAfterData = false;
    QByteArray frames; // for a failure message
};

CapturedServerStream capturedServerStream(const QString &file, quint16 relayPort)
{
    CapturedServerStream captured;
    // The filter gives one row for each frame on that port, and the first row names the stream.
    // With no row the result stays empty and finAfterData false, which fails the caller's checks.
    const QList<QByteArray> streams =
        tsharkFields(file, {QStringLiteral("tcp.stream")}, QStringLiteral("tcp.port == %1").arg(relayPort));
    if (streams.isEmpty())
        return captured;
    const int stream = streams.front().toInt();
    captured.fromRelay = followStream(file, stream).first; // the relay dialled: node 0
    const QList<QByteArray> frames =
        tsharkFields(file, {QStringLiteral("tcp.srcport"), QStringLiteral("tcp.len"), QStringLiteral("tcp.flags.fin")},
                     QStringLiteral("tcp.stream == %1").arg(stream));
    captured.frames = frames.join('\n');
    int lastData = -1;
    int fin = -1;
    for (int i = 0; i < frames.size(); ++i) {
        const QList<QByteArray> fields = frames[i].split('\t');
        // Skips rows without all three fields and the frames the server sent: only the relay's
        // data and the relay's FIN are compared.
        if (fields.size() < 3 || fields[0].toUInt() != relayPort)
            continue;
        if (fields[1].toInt() > 0)
            lastData = i;
        // The flag may be printed as a number or as a word, so both forms count. Only the first
        // FIN is kept, as a repeated one would hide that it had come too early.
        if ((fields[2] == "1" || fields[2] == "True") && fin < 0)
            fin = i;
    }
    // Needs at least one data frame and a FIN in a later frame. Data in rows 3 and 5 with the FIN
    // in row 7 passes; a FIN in row 4, or none at all, does not.
    captured.finAfterData = lastData >= 0 && fin > lastData;
    return captured;
}

} // namespace

void tst_TrafficFaults::sentOnAfterCloseIsRecordedOnItsConnection_data()
{
    QTest::addColumn<bool>("reset"); // the client resets instead of closing
    QTest::newRow("client closes") << false;
    QTest::newRow("client resets") << true;
}

// Held bytes for a server whose side the window closed go to it when the hold is released,
// while a newer client and server connection stand: the recording, the transcript, a live
// capture and an export put them on the old server connection, after its close and before its
// FIN, and the newer connections' records hold only their own bytes.
void tst_TrafficFaults::sentOnAfterCloseIsRecordedOnItsConnection()
{
    QFETCH(bool, reset);
    WindowFixture f;
    RawServer server;
    const quint16 port = f.relayInLinkMode(server.portText());
    const session::SessionRecorder &recorder = f.window->recorder();
    QTemporaryDir dir;
    const QString livePath = dir.filePath(QStringLiteral("live.pcapng"));
    LiveCapture live;
    // Started before the first client connects, so the live file holds both connections from their
    // beginning.
    QVERIFY(!live.start(livePath, recorder, f.sckClient(), f.sckConnectToServer()).failed());
    TrafficFaults &faults = f.window->trafficFaults();

    std::unique_ptr<RawStream> client = RawStream::connectTo(port);
    QVERIFY(client);
    QTRY_VERIFY(server.last() && f.sckClient()->State() == sckConnected && f.sckConnectToServer()->State() == sckConnected);
    // Kept as a reference because server.last() will mean the newer connection as soon as the
    // second client has joined.
    RawStream &oldServer = *server.last();
    const quint32 oldId = newestConnection(recorder, session::Side::Server);
    QVERIFY(oldId != 0);
    // The window's own port towards the server tells the old connection's TCP stream from the
    // newer one in the capture files.
    const quint16 oldRelayPort = recorder.connection(oldId)->localPort;

    faults.setSettings(settingsFrom({{QStringLiteral("hold"), QStringLiteral("c2s")}}));
    const QByteArray held = pattern(3000, 2727).toBase64();
    client->write(held);
    // All 4,000 characters, which is what 3,000 bytes make in Base64, must be in the queue before
    // the client goes away.
    QTRY_COMPARE(faults.stage(Way::ClientToServer).queuedBytes(), qint64(held.size()));
    if (reset) {
        client->reset();
    } else {
        client->closeNow();
        QTRY_VERIFY(f.sckClient()->holdingPeerFinish());
        oldServer.write("late words");
    }
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    const session::EventRecord *closed = eventOf(recorder, oldId, session::EventKind::ClosedByUser);
    QVERIFY(closed);
    // The events grow: keep what is needed of this one.
    const qint64 closedAt = closed->time;
    // The number of chunks recorded before the close. A chunk with this index or a higher one was
    // therefore recorded after it.
    const qint64 chunksBeforeClose = closed->chunksBefore;
    const QByteArray closedText = closed->text.toUtf8();
    // Marks the connection as one whose real close is still to come, behind the bytes that the
    // fault keeps back.
    QVERIFY(recorder.connection(oldId)->closeFollowsFaults);

    // A newer client, and with it a newer server connection, before the hold is released.
    std::unique_ptr<RawStream> newClient = RawStream::connectTo(port);
    QVERIFY(newClient);
    // Two server connections now stand at the peer: the old one, still open there because its
    // bytes are owed, and the one made for the newer client.
    QTRY_VERIFY(server.connections.size() == 2 && f.sckConnectToServer()->State() == sckConnected
                && f.sckClient()->State() == sckConnected);
    RawStream &newServer = *server.last();
    const quint32 newServerId = newestConnection(recorder, session::Side::Server);
    const quint32 newClientId = newestConnection(recorder, session::Side::Client);
    QVERIFY(newServerId != oldId);

    // Ending the hold releases the old bytes while the window's sockets belong to the newer pair,
    // so they must go to the connection they were held for and not to the current one.
    faults.setSettings(FaultSettings());
    QTRY_VERIFY_WITH_TIMEOUT(oldServer.finished, 10000);
    QCOMPARE(oldServer.received, held);
    QCOMPARE(oldServer.error, 0);
    QTRY_COMPARE(faults.stagesOf(Way::ClientToServer).size(), size_t(1));

    const QByteArray newWords = "the newer client's own words";
    newClient->write(newWords);
    QTRY_COMPARE(newServer.received, newWords);
    newServer.write("and the answer");
    QTRY_COMPARE(newClient->received, QByteArray("and the answer"));

    // The old server connection: every byte sent on after its close, as a fault sent it, and
    // its end when the close followed them.
    const SentRecords old = sentOn(recorder, oldId, session::Direction::RelayToServer);
    QCOMPARE(old.bytes, held);
    for (size_t i = 0; i < old.indexes.size(); ++i) {
        QVERIFY(old.indexes[i] >= chunksBeforeClose);
        // The bytes equal what the client sent, yet their origin is Altered and not Forwarded,
        // because a fault decided when they went out.
        QCOMPARE(old.origins[i], session::ChunkOrigin::Altered);
        QVERIFY(recorder.chunks()[size_t(old.indexes[i])].time >= closedAt);
    }
    const session::ConnectionRecord *oldRecord = recorder.connection(oldId);
    QCOMPARE(oldRecord->bytesOut, qint64(held.size()));
    const session::EventRecord *end = eventOf(recorder, oldId, session::EventKind::ClosedAfterFaults);
    QVERIFY(end);
    // The end must be recorded behind the last chunk sent on: if that chunk has index 9, at least
    // 10 chunks stand before the event. back() is valid, since the bytes compared above were not
    // empty.
    QVERIFY(end->chunksBefore > old.indexes.back());
    // The connection ends when the close was passed on, not at the earlier moment when the window
    // closed its side.
    QCOMPARE(oldRecord->end, end->time);
    QVERIFY2(oldRecord->endText.contains(QStringLiteral("bytes sent on client→server after the close, then the close passed on")),
             qPrintable(oldRecord->endText));

    // The newer connections hold only their own bytes.
    const SentRecords toNewServer = sentOn(recorder, newServerId, session::Direction::RelayToServer);
    QCOMPARE(toNewServer.bytes, newWords);
    for (const session::ChunkOrigin origin : toNewServer.origins)
        QCOMPARE(origin, session::ChunkOrigin::Forwarded);
    QCOMPARE(recorder.connection(newServerId)->bytesOut, qint64(newWords.size()));
    QCOMPARE(sentOn(recorder, newClientId, session::Direction::ClientToRelay).bytes, newWords);
    QCOMPARE(sentOn(recorder, newClientId, session::Direction::RelayToClient).bytes, QByteArray("and the answer"));
    QVERIFY(recorder.connection(newServerId)->isOpen());
    QVERIFY(!eventOf(recorder, newServerId, session::EventKind::ClosedAfterFaults));

    // The transcript of the old connection shows them, sent on by a fault, after the close.
    conversation::TranscriptModel transcript(recorder);
    transcript.setConnection(oldId);
    transcript.sync();
    QBuffer text;
    text.open(QIODevice::WriteOnly);
    QVERIFY(transcript.writeTranscript(text));
    const QByteArray written = text.data();
    // indexOf gives -1 for a text that is missing. With closeAt at 0 or more, asking for a greater
    // sentAt rules out both a missing note and one placed before the close.
    const qsizetype closeAt = written.indexOf(closedText);
    const qsizetype sentAt = written.indexOf("(sent on by a fault)");
    QVERIFY2(closeAt >= 0 && sentAt > closeAt, written.constData());
    QVERIFY2(written.indexOf(held.left(40)) > closeAt, written.constData());
    QVERIFY2(!written.contains(newWords), written.constData());

    if (!tsharkAvailable())
        QSKIP("tshark is not installed");
    // The capture is stopped before its file is read, so tshark does not work on a file that is
    // still being written.
    live.stop();
    const QString exportPath = dir.filePath(QStringLiteral("export.pcapng"));
    QVERIFY(exportPcapng(recorder, {}, exportPath).ok());
    // The live file and the one exported from the recording are made in different ways but must
    // tell the same story, so both go through the same checks.
    for (const QString &file : {livePath, exportPath}) {
        const CapturedServerStream captured = capturedServerStream(file, oldRelayPort);
        QVERIFY2(captured.fromRelay == held, qPrintable(file));
        QVERIFY2(captured.finAfterData, qPrintable(file + u'\n' + QString::fromLatin1(captured.frames)));
        const CapturedServerStream newer = capturedServerStream(file, recorder.connection(newServerId)->localPort);
        QCOMPARE(newer.fromRelay, newWords);
    }
}

QTEST_MAIN(tst_TrafficFaults)
#include "tst_trafficfaults.moc"
