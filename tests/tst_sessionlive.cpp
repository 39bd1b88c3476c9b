// The session recorder on real endpoints against real loopback peers: the events the
// endpoints raise, in their words, and the chunks with their counters and offsets.
#include "net/SocketEndpoint.h"
#include "session/SessionRecorder.h"
#include "support/FaultPeers.h"
#include "support/LoopbackPeers.h"

#include <QtTest>

using namespace session;

namespace {

// Runs real endpoints over loopback and checks what a recorder attached to them has written down.
// Each test attaches the recorder before any traffic, brings about one situation on the socket,
// waits with the QTRY macros so that the event loop can run, and then compares events, chunks and
// connection records with each other. What follows from a direct call such as Listen or Close is
// checked without waiting, so it has to be recorded within the call.
bool hasEvent(const SessionRecorder &recorder, EventKind kind)
{
    for (const EventRecord &event : recorder.events())
        if (event.kind == kind)
            return true;
    return false;
}

// Searches from the back, so the newest event of the kind wins; null means there is none. The
// pointer leads into the recorder's own list, so read it before more events are let in.
const EventRecord *lastEvent(const SessionRecorder &recorder, EventKind kind)
{
    for (auto it = recorder.events().rbegin(); it != recorder.events().rend(); ++it)
        if (it->kind == kind)
            return &*it;
    return nullptr;
}

// A listening client-side endpoint that accepts every request, reads everything and can
// answer; the recorder observes it.
struct AcceptingSide
{
    SocketEndpoint client{QStringLiteral("sckClient")};
    SocketEndpoint server{QStringLiteral("sckConnectToServer")};
    // Declared after the endpoints, so it is destroyed while both still exist.
    SessionRecorder recorder;
    // One entry for each DataArrival, in order, which lets a test walk it in step with the inbound
    // chunks.
    QList<QByteArray> taken;

    AcceptingSide()
    {
        recorder.observe(&client, &server);
        QObject::connect(&client, &SocketEndpoint::ConnectionRequest, &client, [this](qint32 id) {
            client.Close();
            client.Accept(id);
        });
        QObject::connect(&client, &SocketEndpoint::DataArrival, &client,
                         [this](qint32 n) { taken << client.GetData(n); });
        client.setLocalPort(0);
        client.Listen();
    }
};

} // namespace

class tst_SessionLive : public QObject
{
    Q_OBJECT

private slots:
    void refusedConnectionIsSaidInPlainWords();
    void listeningAcceptingAndTheBytesBothWays();
    void peerResetIsRecorded();
    void closeByTheUserEndsTheStream();
};

void tst_SessionLive::refusedConnectionIsSaidInPlainWords()
{
    RefusingPort refusing;
    SocketEndpoint client(QStringLiteral("sckClient"));
    SocketEndpoint server(QStringLiteral("sckConnectToServer"));
    SessionRecorder recorder;
    recorder.observe(&client, &server);
    server.Connect(QStringLiteral("127.0.0.1"), refusing.text());
    QTRY_COMPARE(server.State(), int(sckError));
    QVERIFY(hasEvent(recorder, EventKind::Connecting));
    const EventRecord *failed = lastEvent(recorder, EventKind::ConnectFailed);
    QVERIFY(failed);
    QCOMPARE(failed->text, QStringLiteral("Connection to 127.0.0.1:%1 refused").arg(refusing.port()));
    QCOMPARE(failed->side, Side::Server);
    QCOMPARE(recorder.connections().size(), size_t(1));
    const ConnectionRecord &attempt = recorder.connections()[0];
    QVERIFY(!attempt.established);
    QVERIFY(!attempt.isOpen());
    QCOMPARE(attempt.endText, failed->text);
    QCOMPARE(failed->connection, attempt.id);
}

void tst_SessionLive::listeningAcceptingAndTheBytesBothWays()
{
    AcceptingSide side;
    QVERIFY(lastEvent(side.recorder, EventKind::Listening));
    QVERIFY(lastEvent(side.recorder, EventKind::Listening)->text.contains(QString::number(side.client.LocalPort())));
    PeerClient peer;
    peer.connectTo(quint16(side.client.LocalPort()));
    QTRY_COMPARE(side.client.State(), int(sckConnected));
    const EventRecord *accepted = lastEvent(side.recorder, EventKind::Accepted);
    QVERIFY(accepted);
    const quint16 peerPort = peer.socket.localPort();
    QCOMPARE(accepted->text, QStringLiteral("Client 127.0.0.1 %1 connected").arg(peerPort));

    peer.socket.write("hello ");
    QTRY_COMPARE(side.taken.join(), QByteArray("hello "));
    peer.socket.write("relay");
    QTRY_COMPARE(side.taken.join(), QByteArray("hello relay"));
    const QByteArray answer("the answer");
    side.client.SendData(answer);
    QTRY_COMPARE(peer.received, answer);

    const auto &chunks = side.recorder.chunks();
    QVERIFY(chunks.size() >= 3);
    // Every chunk the handlers took is recorded as the same bytes, not a copy.
    qint64 inbound = 0;
    size_t taken = 0;
    for (const ChunkRecord &chunk : chunks) {
        if (chunk.dir() != Direction::ClientToRelay)
            continue;
        QCOMPARE(chunk.offset, inbound);
        QVERIFY(side.recorder.bytesOf(chunk).isSharedWith(side.taken[qsizetype(taken)]));
        inbound += chunk.size();
        ++taken;
    }
    QCOMPARE(taken, size_t(side.taken.size()));
    QCOMPARE(chunks.back().dir(), Direction::RelayToClient);
    QCOMPARE(chunks.back().from(), ChunkOrigin::SentByHand);
    QVERIFY(side.recorder.bytesOf(chunks.back()).isSharedWith(answer));

    peer.socket.disconnectFromHost();
    QTRY_VERIFY(hasEvent(side.recorder, EventKind::PeerClosed));
    const ConnectionRecord &connection = side.recorder.connections().back();
    QCOMPARE(connection.side, Side::Client);
    QCOMPARE(connection.bytesIn, 11);
    QCOMPARE(connection.bytesOut, qint64(answer.size()));
    QCOMPARE(connection.chunksOut, 1);
    QCOMPARE(connection.peerPort, peerPort);
    QTRY_VERIFY(!side.recorder.connections().back().isOpen());
    QVERIFY(side.recorder.connections().back().endText.contains(QStringLiteral("closed")));
}

void tst_SessionLive::peerResetIsRecorded()
{
    AcceptingSide side;
    PeerClient peer;
    peer.connectTo(quint16(side.client.LocalPort()));
    QTRY_COMPARE(side.client.State(), int(sckConnected));
    resetConnection(&peer.socket);
    QTRY_VERIFY(hasEvent(side.recorder, EventKind::PeerReset));
    const EventRecord *reset = lastEvent(side.recorder, EventKind::PeerReset);
    QVERIFY2(reset->text.contains(QStringLiteral("reset the connection")), qPrintable(reset->text));
    QVERIFY(!side.recorder.connections().back().isOpen());
    QCOMPARE(side.recorder.connections().back().endText, reset->text);
}

void tst_SessionLive::closeByTheUserEndsTheStream()
{
    AcceptingSide side;
    PeerClient peer;
    peer.connectTo(quint16(side.client.LocalPort()));
    QTRY_COMPARE(side.client.State(), int(sckConnected));
    side.client.Close();
    QVERIFY(hasEvent(side.recorder, EventKind::ClosedByUser));
    const ConnectionRecord &connection = side.recorder.connections().back();
    QVERIFY(!connection.isOpen());
    QVERIFY(connection.duration(0) >= 0);
    QCOMPARE(connection.endText, lastEvent(side.recorder, EventKind::ClosedByUser)->text);
}

QTEST_GUILESS_MAIN(tst_SessionLive)
#include "tst_sessionlive.moc"
