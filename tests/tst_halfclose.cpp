// Half-close through the real window in link mode, over real loopback peers that end only
// their sending: the FIN is passed on, the other direction goes on whole, and the close
// handlers run once both directions have ended.
#include "support/RawPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QTimer>

namespace {

QByteArray pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed + i / 4099) & 0xFF);
    return bytes;
}

// The relay back at rest after a coupled pair ended: listening again, server side closed.
void verifyEndedAsToday(WindowFixture &f)
{
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(!f.button("cmdSendToClient")->isEnabled());
    QVERIFY(!f.button("cmdSendToServer")->isEnabled());
    QVERIFY(!f.window->blnServerOpenedForClientValue());
    QVERIFY(f.window->reportedErrors().isEmpty());
}

} // namespace

class tst_HalfClose final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }

    void clientHalfClosesAndReadsTheAnswer_data();
    void clientHalfClosesAndReadsTheAnswer();
    void serverHalfClosesAfterBannerAndReadsUpload();
    void halfClosedSideClosedByUser();
    void resetDuringHalfClose_data();
    void resetDuringHalfClose();
    void bothSidesHalfClose();
    void outsideLinkModeFinClosesTheSide();
};

void tst_HalfClose::clientHalfClosesAndReadsTheAnswer_data()
{
    QTest::addColumn<int>("chunks");
    QTest::addColumn<bool>("beforeAccept");
    QTest::newRow("answer after a delay, at once") << 1 << false;
    QTest::newRow("answer in many chunks") << 100 << false;
    // As "echo x | nc" does: request and FIN while the window still connects for the client.
    QTest::newRow("request and FIN before the client is accepted") << 1 << true;
}

// As nc -N, "echo x | nc" and HTTP/1.0 clients do: the request, FIN, then the answer.
void tst_HalfClose::clientHalfClosesAndReadsTheAnswer()
{
    QFETCH(int, chunks);
    QFETCH(bool, beforeAccept);
    const QByteArray request("GET / HTTP/1.0\r\n\r\n");
    const QByteArray answer = pattern(100000, 3);
    RawServer server;
    server.onAccept = [&](RawStream &stream) {
        // Answers once the request's end arrived, after a while, in pieces on a timer.
        stream.onFinished = [&stream, &answer, chunks] {
            auto *timer = new QTimer(&stream);
            auto sent = std::make_shared<int>(0);
            timer->setInterval(chunks == 1 ? 300 : 2);
            QObject::connect(timer, &QTimer::timeout, &stream, [&stream, &answer, chunks, sent, timer] {
                const qsizetype piece = answer.size() / chunks;
                const qsizetype from = *sent * piece;
                stream.write(answer.mid(from, *sent == chunks - 1 ? -1 : piece));
                if (++*sent == chunks) {
                    timer->stop();
                    stream.shutdownWrite();
                }
            });
            timer->start();
        };
    };
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    auto client = RawStream::connectTo(port);
    QVERIFY(client);
    if (beforeAccept) {
        QCOMPARE(f.sckClient()->State(), int(sckListening));
    } else {
        QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
        QTRY_VERIFY(server.last());
    }
    client->write(request);
    client->shutdownWrite();

    QTRY_VERIFY_WITH_TIMEOUT(client->finished, 20000);
    QCOMPARE(client->received.size(), answer.size());
    QVERIFY(client->received == answer);
    QCOMPARE(client->error, 0);
    QCOMPARE(server.last()->received, request);
    QVERIFY(server.last()->finished);
    verifyEndedAsToday(f);
    QCOMPARE(f.box("txtServerReturn")->size(), answer.size());
}

// As SMTP and FTP servers can: the banner, FIN, then the client's upload read to its end.
void tst_HalfClose::serverHalfClosesAfterBannerAndReadsUpload()
{
    const QByteArray banner("220 ready, send your data\r\n");
    const QByteArray upload = pattern(2 * 1024 * 1024, 5);
    RawServer server;
    server.onAccept = [&](RawStream &stream) {
        stream.write(banner);
        stream.shutdownWrite();
    };
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    auto client = RawStream::connectTo(port);
    QVERIFY(client);
    QTRY_VERIFY(client->finished);
    QCOMPARE(client->received, banner);
    // The server's end is held: both sides still stand for the client's upload.
    QCOMPARE(f.sckClient()->State(), int(sckConnected));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("C&lose"));

    client->write(upload);
    client->shutdownWrite();
    QTRY_VERIFY_WITH_TIMEOUT(server.last()->finished, 20000);
    QCOMPARE(server.last()->received.size(), upload.size());
    QVERIFY(server.last()->received == upload);
    verifyEndedAsToday(f);
}

void tst_HalfClose::halfClosedSideClosedByUser()
{
    RawServer server;
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    auto client = RawStream::connectTo(port);
    QVERIFY(client);
    QTRY_VERIFY(server.last());
    client->write("request");
    client->shutdownWrite();
    QTRY_VERIFY(server.last()->finished); // the FIN went on
    QCOMPARE(server.last()->received, QByteArray("request"));
    QVERIFY(f.sckClient()->holdingPeerFinish());
    // The server still answers through the half-closed side.
    server.last()->write("partial answer");
    QTRY_COMPARE(client->received, QByteArray("partial answer"));

    f.click("cmdListen"); // "C&lose"
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listen"));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(!f.window->blnServerOpenedForClientValue());
    QTRY_VERIFY(client->finished);
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_HalfClose::resetDuringHalfClose_data()
{
    QTest::addColumn<bool>("clientResets");
    QTest::newRow("the half-closed client resets") << true;
    QTest::newRow("the answering server resets") << false;
}

void tst_HalfClose::resetDuringHalfClose()
{
    QFETCH(bool, clientResets);
    RawServer server;
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    auto client = RawStream::connectTo(port);
    QVERIFY(client);
    QTRY_VERIFY(server.last());
    client->write("request");
    client->shutdownWrite();
    QTRY_VERIFY(server.last()->finished);
    server.last()->write("half an answer");
    QTRY_COMPARE(client->received, QByteArray("half an answer"));

    if (clientResets)
        client->reset();
    else
        server.last()->reset();
    verifyEndedAsToday(f);
    if (!clientResets)
        QTRY_VERIFY(client->finished);
}

void tst_HalfClose::bothSidesHalfClose()
{
    const QByteArray request = pattern(300000, 7);
    const QByteArray answer = pattern(500000, 9);
    RawServer server;
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    auto client = RawStream::connectTo(port);
    QVERIFY(client);
    QTRY_VERIFY(server.last());
    // Each side sends and ends its sending before it has read anything of the other's.
    client->write(request);
    client->shutdownWrite();
    server.last()->write(answer);
    server.last()->shutdownWrite();

    QTRY_VERIFY_WITH_TIMEOUT(client->finished && server.last()->finished, 20000);
    QVERIFY(client->received == answer);
    QVERIFY(server.last()->received == request);
    verifyEndedAsToday(f);
}

// Without link mode nothing is passed on: the client's FIN closes its side, as always.
void tst_HalfClose::outsideLinkModeFinClosesTheSide()
{
    RawServer server;
    WindowFixture f;
    f.pointAtServer(server.portText());
    f.click("cmdConnectToServer");
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    const quint16 port = f.listenOnFreePort();
    auto client = RawStream::connectTo(port);
    QVERIFY(client);
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    client->write("bye");
    client->shutdownWrite();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QTRY_VERIFY(client->finished); // its connection closed entirely, no answer awaited
    QCOMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QTRY_VERIFY(server.last());
    QVERIFY(!server.last()->finished);
}

QTEST_MAIN(tst_HalfClose)
#include "tst_halfclose.moc"
