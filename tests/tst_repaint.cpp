// What the window repaints when a connection comes and goes: the controls whose text changed,
// not the frames they sit in, nor the status line and the window behind its labels.
#include "support/PaintCounter.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QGroupBox>

class tst_Repaint final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void connectionComingAndGoingLeavesTheFramesAlone();
};

void tst_Repaint::connectionComingAndGoingLeavesTheFramesAlone()
{
    PeerServer server;
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const quint16 port = f.relayInLinkMode(server.portText());
    QApplication::processEvents();

    PaintCounter serverFrame(f.control<QGroupBox>("fraConnectToServer"));
    PaintCounter clientFrame(f.control<QGroupBox>("fraListenForConnection"));
    PaintCounter listenButton(f.button("cmdListen"));
    PaintCounter statusLine(f.control("statusLine"));
    PaintCounter window(f.window.get());
    PaintCounter newestEvent(f.control("statusEvent"));
    for (int round = 0; round < 3; ++round) {
        PeerClient client;
        client.connectTo(port);
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        QTRY_COMPARE(f.button("cmdListen")->text(), QStringLiteral("C&lose"));
        QTRY_VERIFY(listenButton.paints > 0);
        client.socket.disconnectFromHost();
        QTRY_COMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    }
    QTRY_VERIFY(listenButton.paints >= 6);
    QCOMPARE(serverFrame.paints, 0);
    QCOMPARE(clientFrame.paints, 0);
    QVERIFY(newestEvent.paints > 0);
    QCOMPARE(statusLine.paints, 0);
    QCOMPARE(window.paints, 0);
}

QTEST_MAIN(tst_Repaint)
#include "tst_repaint.moc"
