// Backpressure through the real window in link mode: a server that stops reading holds the
// flooding client back instead of the window's memory, and everything arrives once it reads.
#include "support/RawPeers.h"
#include "support/WindowFixture.h"
#include "net/Backpressure.h"
#include "store/ChunkStore.h"
#include "text/TextBoxModel.h"

#include <QApplication>

namespace {

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4099) & 0xFF);
    return bytes;
}

// The most that one read hands on at once, beyond the mark.
constexpr qint64 kOneRead = 256 * 1024;

// The window in link mode, with the log box unchecked, between a raw client and server.
struct RawRelay
{
    explicit RawRelay(RawServer &peer)
        : server(peer)
    {
    }
    bool connect()
    {
        f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
        client = RawStream::connectTo(f.relayInLinkMode(server.portText()));
        return client && QTest::qWaitFor([this] {
            return server.last() && f.sckConnectToServer()->State() == sckConnected;
        }, 10000);
    }

    RawServer &server;
    WindowFixture f;
    std::unique_ptr<RawStream> client;
};

} // namespace

class tst_Backpressure final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void stalledServerHoldsTheClientBack();
    void diskBehindHoldsBothPeersBack();
};

void tst_Backpressure::stalledServerHoldsTheClientBack()
{
    // Well beyond what the system's buffers on both connections hold (tens of MiB on
    // loopback), so that without backpressure most of it would wait in the window.
    const QByteArray flood = pattern(96 * 1024 * 1024);
    RawServer server(64 * 1024);
    server.onAccept = [](RawStream &stream) { stream.setReading(false); };
    RawRelay relay(server);
    QVERIFY(relay.connect());
    WindowFixture &f = relay.f;
    RawStream *client = relay.client.get();

    qint64 mostQueued = 0;
    QObject::connect(f.sckConnectToServer(), &SocketEndpoint::queueChanged, f.window.get(),
                     [&](qint64 queued) { mostQueued = std::max(mostQueued, queued); });
    QStringList told;
    QObject::connect(f.sckClient(), &SocketEndpoint::eventOccurred, f.window.get(), [&](const EndpointEvent &event) {
        if (event.kind == EndpointEvent::Kind::SendPaused || event.kind == EndpointEvent::Kind::SendResumed)
            told << event.text;
    });

    client->write(flood);
    QTRY_VERIFY_WITH_TIMEOUT(f.sckClient()->readingPaused(), 20000);
    // Held back: the client's bytes wait in its own socket, not in the window.
    QTRY_VERIFY(client->queued() > 0);
    const qint64 shownWhilePaused = f.box("txtClientReturn")->size();
    QVERIFY(shownWhilePaused < flood.size());
    QVERIFY(f.sckConnectToServer()->bytesToWrite() <= Backpressure::kHighWaterBytes + kOneRead);

    // The window answers meanwhile.
    f.click("cmdClearAll");
    QCOMPARE(f.box("txtClientReturn")->size(), 0);
    QCOMPARE(f.box("txtSendToServer")->size(), 0);
    QVERIFY(f.sckClient()->readingPaused());

    server.last()->setReading(true);
    QTRY_VERIFY_WITH_TIMEOUT(server.last()->received.size() >= flood.size(), 60000);
    QCOMPARE(server.last()->received.size(), flood.size());
    QVERIFY(server.last()->received == flood);
    QCOMPARE(client->queued(), 0);
    QVERIFY(!f.sckClient()->readingPaused());
    QVERIFY2(mostQueued <= Backpressure::kHighWaterBytes + kOneRead, qPrintable(QString::number(mostQueued)));
    QVERIFY(mostQueued > Backpressure::kHighWaterBytes / 2);
    QVERIFY(told.size() >= 2);
    QVERIFY2(told.first().startsWith(QStringLiteral("Stopped reading from Client 127.0.0.1")), qPrintable(told.first()));
    QVERIFY2(told.last().startsWith(QStringLiteral("Reading from Client 127.0.0.1")), qPrintable(told.last()));
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_Backpressure::diskBehindHoldsBothPeersBack()
{
    RawServer server;
    RawRelay relay(server);
    QVERIFY(relay.connect());
    WindowFixture &f = relay.f;
    RawStream *client = relay.client.get();
    ChunkStore *store = f.window->boxStore();
    QVERIFY(store);

    // The boxes' writer falls behind: neither peer is read, whatever it sends meanwhile.
    emit store->writerBehind(true);
    QVERIFY(f.sckClient()->readingPaused());
    QVERIFY(f.sckConnectToServer()->readingPaused());
    const QByteArray up = pattern(3 * 1024 * 1024);
    const QByteArray down = pattern(2 * 1024 * 1024 + 17);
    client->write(up);
    server.last()->write(down);
    // A slow server holds the client back as well; the disk catching up does not end that.
    f.sckClient()->pauseReading(0);
    emit store->writerBehind(false);
    QVERIFY(f.sckClient()->readingPaused());
    QVERIFY(!f.sckConnectToServer()->readingPaused());
    QTRY_VERIFY(client->received.size() >= down.size());
    QVERIFY(client->received == down);
    f.sckClient()->resumeReading(0);
    QTRY_VERIFY(server.last()->received.size() >= up.size());
    QVERIFY(server.last()->received == up);
    QCOMPARE(f.box("txtClientReturn")->size(), qint64(up.size()));
    QCOMPARE(f.box("txtServerReturn")->size(), qint64(down.size()));
    QVERIFY(f.window->reportedErrors().isEmpty());
}

QTEST_MAIN(tst_Backpressure)
#include "tst_backpressure.moc"
