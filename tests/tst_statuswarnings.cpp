// Which failure or warning stands, from the events a recording gets, without a window: what
// raises one, what settles it, and which of several is shown.
#include "StatusWarnings.h"
#include "net/EndpointEvent.h"
#include "session/SessionRecorder.h"

#include <QtTest>

#include <cerrno>
#include <cstring>

namespace {

using Kind = EndpointEvent::Kind;
using session::Side;

// Makes an event by hand, since no socket is involved. The peer text fills both the address and
// the host, and the reason is derived from the error number, so an event made with only a kind and
// a text carries no peer, no error and no reason.
EndpointEvent endpointEvent(Kind kind, const QString &text, const QString &peer = QString(), quint16 port = 0, int error = 0)
{
    EndpointEvent e;
    e.kind = kind;
    e.text = text;
    e.peerAddress = QHostAddress(peer);
    e.peerPort = port;
    e.host = peer;
    e.systemError = error;
    e.reason = error ? QString::fromLocal8Bit(std::strerror(error)) : QString();
    return e;
}

// A recording and the warnings it gives, with link mode as the test sets it.
struct Bench
{
    // The link mode is handed over as a function that reads the member, not as a value, so a test
    // may change link after the bench is built and the warnings see it at the next question.
    Bench()
        : warnings(recorder, [this] { return link; })
    {
        // The tests compare shown() straight after recordEvent(), with no event loop turning in
        // between, so this connection has to deliver at once. Sender and context are the same
        // object, which makes it a direct call.
        QObject::connect(&recorder, &session::SessionRecorder::eventRecorded, &recorder,
                         [this](const session::EventRecord &record) { warnings.eventRecorded(record); });
    }
    // Plays a whole failed attempt: the start, then the refusal with its system error. The start
    // matters, because a Connecting event on the server side settles an earlier server failure, so
    // a repeated call begins anew.
    void serverRefused(quint16 port)
    {
        recorder.recordEvent(Side::Server, endpointEvent(Kind::Connecting, QStringLiteral("Connecting to 127.0.0.1:%1").arg(port),
                                                 QStringLiteral("127.0.0.1"), port));
        recorder.recordEvent(Side::Server, endpointEvent(Kind::ConnectFailed, QStringLiteral("Connection to 127.0.0.1:%1 refused").arg(port),
                                                 QStringLiteral("127.0.0.1"), port, ECONNREFUSED));
    }
    void clientAccepted(quint16 port)
    {
        recorder.recordEvent(Side::Client, endpointEvent(Kind::Accepted, QStringLiteral("Client 127.0.0.1 %1 connected").arg(port),
                                                 QStringLiteral("127.0.0.1"), port));
    }

    // The order of these members counts: warnings is built from recorder and from a function that
    // reads link, so it must stay the last of the three.
    bool link = true;
    session::SessionRecorder recorder;
    StatusWarnings warnings;
};

// What serverRefused(80) must lead to while no client is named: the event's own text, followed by
// what the refusal means for the user. The wording and the port have to match that helper.
const QString kRefused = QStringLiteral("Connection to 127.0.0.1:80 refused: nothing reaches the server until a connect succeeds");
// The same refusal told from the waiting client's side. It fits only clientAccepted(5000) together
// with serverRefused(80); a test with another client port derives its text from this one.
const QString kClientWithoutServer = QStringLiteral("Client 127.0.0.1 5000 is connected, but the server 127.0.0.1:80 refused "
                                                    "the connection: nothing it sends is forwarded");

} // namespace

// Every test function builds its own Bench, and does so again for each data row, so no standing
// warning carries over from one case to the next.
class tst_StatusWarnings final : public QObject
{
    Q_OBJECT

private slots:
    void serverFailureNamesTheWaitingClient_data();
    void serverFailureNamesTheWaitingClient();
    void whatSettlesAFailure_data();
    void whatSettlesAFailure();
    void newestStandingIsShown();
    void endOfAClosedConnectionLeavesTheNewerOne_data();
    void endOfAClosedConnectionLeavesTheNewerOne();
};

// In link mode the order of the two events must not matter: the client may come before or after
// the refusal, and both rows expect the same text. Without link mode the client stays unmentioned
// although it is connected.
void tst_StatusWarnings::serverFailureNamesTheWaitingClient_data()
{
    QTest::addColumn<bool>("link");
    QTest::addColumn<bool>("clientFirst");
    QTest::addColumn<QString>("shown");
    QTest::newRow("link mode, refused while the client waits") << true << false << kClientWithoutServer;
    QTest::newRow("link mode, refused after the client came") << true << true << kClientWithoutServer;
    QTest::newRow("no link mode") << false << false << kRefused;
}

void tst_StatusWarnings::serverFailureNamesTheWaitingClient()
{
    QFETCH(bool, link);
    QFETCH(bool, clientFirst);
    QFETCH(QString, shown);
    Bench bench;
    // Set before the first event, so that the whole row runs in one mode.
    bench.link = link;
    if (clientFirst)
        bench.clientAccepted(5000);
    bench.serverRefused(80);
    if (!clientFirst)
        bench.clientAccepted(5000);
    QCOMPARE(bench.warnings.shown(), shown);
    // The failed attempt is cleared away; that changes nothing for the client.
    bench.recorder.recordEvent(Side::Server, endpointEvent(Kind::ClosedByUser, QStringLiteral("Cleared the failed connect")));
    // A ClosedByUser on the server side is not a successful connect, so the refusal stands and the
    // text stays the same to the letter.
    QCOMPARE(bench.warnings.shown(), shown);
    // The client leaves: the refusal stands, told without it.
    bench.recorder.recordEvent(Side::Client, endpointEvent(Kind::PeerClosed, QStringLiteral("Client 127.0.0.1 5000 closed the connection")));
    // In link mode the text falls back from the client's wording to the plain refusal. In the row
    // without link mode it was the plain refusal all along, and the client's leaving must not
    // clear it.
    QCOMPARE(bench.warnings.shown(), kRefused);
}

void tst_StatusWarnings::endOfAClosedConnectionLeavesTheNewerOne_data()
{
    // The kinds travel as int and are cast back in the test, which spares registering the enum
    // with the meta-type system. They are the session's kinds, not the endpoint's, because
    // afterCloseEvent() takes those.
    QTest::addColumn<int>("endKind");
    QTest::newRow("its peer resets") << int(session::EventKind::PeerReset);
    QTest::newRow("its peer closes") << int(session::EventKind::PeerClosed);
    QTest::newRow("the faults reset it") << int(session::EventKind::ResetByUser);
    QTest::newRow("the close follows") << int(session::EventKind::ClosedAfterFaults);
}

// A client connection that the window closed goes on sending what faults held for it while a
// newer client stands: how the old one ends later says nothing of the newer one.
void tst_StatusWarnings::endOfAClosedConnectionLeavesTheNewerOne()
{
    QFETCH(int, endKind);
    Bench bench;
    bench.clientAccepted(5000);
    // The number is fetched while the old connection is still the current one. It is the only
    // thing that later ties the late end to this connection rather than to the client on port
    // 6000.
    const quint32 old = bench.recorder.closeFollowsFaults(Side::Client);
    QVERIFY(old != 0);
    bench.recorder.recordEvent(Side::Client, endpointEvent(Kind::ClosedByUser, QStringLiteral("Closed the connection with 127.0.0.1 5000")));
    bench.clientAccepted(6000);
    bench.serverRefused(80);
    const QString shown = QString(kClientWithoutServer).replace(QStringLiteral("5000"), QStringLiteral("6000"));
    QCOMPARE(bench.warnings.shown(), shown);
    // Had this end been taken for the current client's, the text would drop to the plain refusal,
    // as it does below when client 6000 really leaves.
    bench.recorder.afterCloseEvent(old, session::EventKind(endKind), QStringLiteral("The client's connection: the end"));
    QCOMPARE(bench.warnings.shown(), shown);
    // The newer client's own end still counts.
    bench.recorder.recordEvent(Side::Client, endpointEvent(Kind::PeerClosed, QStringLiteral("Client 127.0.0.1 6000 closed the connection")));
    QCOMPARE(bench.warnings.shown(), kRefused);
}

// Each row records one failure and then one further event, each with its side. A failure is
// settled by progress on its own side, such as Connecting after a refusal or Listening after a
// failed accept. Events of the other side leave it standing, and so does the mere close that
// follows a failed client connection.
void tst_StatusWarnings::whatSettlesAFailure_data()
{
    QTest::addColumn<int>("failureSide");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("nextSide");
    QTest::addColumn<int>("next");
    QTest::addColumn<bool>("settled");

    const int client = int(Side::Client);
    const int server = int(Side::Server);
    QTest::newRow("refusal, then a new attempt") << server << int(Kind::ConnectFailed) << server << int(Kind::Connecting) << true;
    QTest::newRow("refusal, then connected") << server << int(Kind::ConnectFailed) << server << int(Kind::Connected) << true;
    QTest::newRow("refusal, then the client leaves") << server << int(Kind::ConnectFailed) << client << int(Kind::PeerClosed) << false;
    QTest::newRow("server reset, then a new attempt") << server << int(Kind::PeerReset) << server << int(Kind::Connecting) << true;
    QTest::newRow("server reset, then listening") << server << int(Kind::PeerReset) << client << int(Kind::Listening) << false;
    QTest::newRow("listen failed, then listening") << client << int(Kind::ListenFailed) << client << int(Kind::Listening) << true;
    QTest::newRow("listen failed, then a server attempt") << client << int(Kind::ListenFailed) << server << int(Kind::Connecting) << false;
    QTest::newRow("accept failed, then accepting again") << client << int(Kind::AcceptFailed) << client << int(Kind::Listening) << true;
    QTest::newRow("client reset, then the next client") << client << int(Kind::PeerReset) << client << int(Kind::Accepted) << true;
    QTest::newRow("client failed, then its close") << client << int(Kind::Failed) << client << int(Kind::ClosedByUser) << false;
}

void tst_StatusWarnings::whatSettlesAFailure()
{
    QFETCH(int, failureSide);
    QFETCH(int, failure);
    QFETCH(int, nextSide);
    QFETCH(int, next);
    QFETCH(bool, settled);
    Bench bench;
    // Keeps the wording about a waiting client out, so that only the failure and its settling
    // decide the text.
    bench.link = false;
    bench.recorder.recordEvent(Side(failureSide), endpointEvent(Kind(failure), QStringLiteral("It went wrong"), QStringLiteral("127.0.0.1"), 80,
                                                        ECONNRESET));
    // Only the beginning is checked, since what follows the event's text differs with the kind of
    // failure. The whole text is kept, because a failure that is not settled must read exactly the
    // same afterwards.
    const QString standing = bench.warnings.shown();
    QVERIFY2(standing.startsWith(QStringLiteral("It went wrong")), qPrintable(standing));
    // The second event names port 81 where the failure had port 80: an attempt at a different port
    // settles the old failure too.
    bench.recorder.recordEvent(Side(nextSide), endpointEvent(Kind(next), QStringLiteral("Then this"), QStringLiteral("127.0.0.1"), 81));
    QCOMPARE(bench.warnings.shown(), settled ? QString() : standing);
}

// Walks through three standing warnings: the refusal, then log, then capture on top. Raising the
// log again moves it above the capture, and settling log and then capture uncovers the refusal
// once more.
void tst_StatusWarnings::newestStandingIsShown()
{
    Bench bench;
    bench.link = false;
    bench.serverRefused(80);
    QCOMPARE(bench.warnings.shown(), kRefused);
    QVERIFY(bench.warnings.raise(StatusWarnings::Concern::Log, QStringLiteral("Log failed")));
    QVERIFY(bench.warnings.raise(StatusWarnings::Concern::Capture, QStringLiteral("Capture stopped")));
    QCOMPARE(bench.warnings.shown(), QStringLiteral("Capture stopped"));
    // The log's again: it becomes the newest.
    QVERIFY(bench.warnings.raise(StatusWarnings::Concern::Log, QStringLiteral("Log failed again")));
    QCOMPARE(bench.warnings.shown(), QStringLiteral("Log failed again"));
    // One settle ends the log's warning although it was raised twice: the second raise took the
    // place of the first, so "Log failed" does not come back.
    QVERIFY(bench.warnings.settle(StatusWarnings::Concern::Log));
    QCOMPARE(bench.warnings.shown(), QStringLiteral("Capture stopped"));
    QVERIFY(bench.warnings.settle(StatusWarnings::Concern::Capture));
    QCOMPARE(bench.warnings.shown(), kRefused);
    // Settling what does not stand changes nothing.
    QVERIFY(!bench.warnings.settle(StatusWarnings::Concern::Capture));
    // The refusal came from an event and is ended by one, unlike the two above. Connected is
    // enough without a Connecting before it.
    bench.recorder.recordEvent(Side::Server, endpointEvent(Kind::Connected, QStringLiteral("Connected"), QStringLiteral("127.0.0.1"), 80));
    QCOMPARE(bench.warnings.shown(), QString());
}

QTEST_GUILESS_MAIN(tst_StatusWarnings)
#include "tst_statuswarnings.moc"
