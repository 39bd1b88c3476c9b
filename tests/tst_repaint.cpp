// What the window repaints when a connection comes and goes: the controls whose text changed,
// not the frames they sit in, nor the status line and the window behind its labels.
#include "support/PaintCounter.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"
#include "runtime/PaintPacer.h"

#include "runtime/Controls.h"

#include "text/TextBoxModel.h"
#include "textview/TextBoxView.h"

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QScrollBar>

namespace {

// Until the window's last paint is done, the one its pacer holds for the end of a frame too.
void settle(WindowFixture &f)
{
    const PaintPacer *pacer = f.window->findChild<PaintPacer *>();
    QVERIFY(pacer);
    QApplication::processEvents();
    QTRY_VERIFY(!pacer->holdsAPaint());
    QApplication::processEvents();
}

} // namespace

class tst_Repaint final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ApplicationSetup::apply(*qApp);
        // A blinking text cursor repaints its line edit and the frame behind it every half
        // second, whatever else happens: these tests count what traffic and connections paint.
        QApplication::setCursorFlashTime(0);
    }
    void connectionComingAndGoingLeavesTheFramesAlone();
    void captionsLeaveTheFramesLayoutAlone();
    void growingBoxLeavesItsFrameAlone();
    void buttonFaceIsTheStylesFirstAndAfter_data();
    void buttonFaceIsTheStylesFirstAndAfter();
    void changesWithinAFrameShareOnePaint();
};

void tst_Repaint::connectionComingAndGoingLeavesTheFramesAlone()
{
    PeerServer server;
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const quint16 port = f.relayInLinkMode(server.portText());
    settle(f);

    PaintCounter serverFrame(f.control<QGroupBox>("fraConnectToServer"));
    PaintCounter clientFrame(f.control<QGroupBox>("fraListenForConnection"));
    PaintCounter listenButton(f.button("cmdListen"));
    PaintCounter statusLine(f.control("statusLine"));
    PaintCounter window(f.window.get());
    PaintCounter newestEvent(f.control("statusEvent"));
    for (int round = 0; round < 3; ++round) {
        PeerClient client;
        int before = listenButton.paints;
        client.connectTo(port);
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
        QTRY_COMPARE(f.button("cmdListen")->text(), QStringLiteral("C&lose"));
        // Each caption is painted, at the latest at the end of the window's frame.
        QTRY_VERIFY(listenButton.paints > before);
        before = listenButton.paints;
        client.socket.disconnectFromHost();
        QTRY_COMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
        QTRY_VERIFY(listenButton.paints > before);
    }
    QCOMPARE(serverFrame.paints, 0);
    QCOMPARE(clientFrame.paints, 0);
    QVERIFY(newestEvent.paints > 0);
    QCOMPARE(statusLine.paints, 0);
    QCOMPARE(window.paints, 0);
}

// The buttons' captions change several times per connection; the frames that hold them have
// no layout to redo, and the buttons keep their places and sizes.
void tst_Repaint::captionsLeaveTheFramesLayoutAlone()
{
    PeerServer server;
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const quint16 port = f.relayInLinkMode(server.portText());
    settle(f);
    const QRect listenPlace = f.button("cmdListen")->geometry();
    const QRect connectPlace = f.button("cmdConnectToServer")->geometry();
    EventCounter serverFrame(f.control<QGroupBox>("fraConnectToServer"), QEvent::LayoutRequest);
    EventCounter clientFrame(f.control<QGroupBox>("fraListenForConnection"), QEvent::LayoutRequest);
    for (int round = 0; round < 2; ++round) {
        PeerClient client;
        client.connectTo(port);
        QTRY_COMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Disconn&ect"));
        QTRY_COMPARE(f.button("cmdListen")->text(), QStringLiteral("C&lose"));
        client.socket.disconnectFromHost();
        QTRY_COMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
        QTRY_COMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    }
    QCoreApplication::sendPostedEvents();
    QCOMPARE(serverFrame.count, 0);
    QCOMPARE(clientFrame.count, 0);
    QCOMPARE(f.button("cmdListen")->geometry(), listenPlace);
    QCOMPARE(f.button("cmdConnectToServer")->geometry(), connectPlace);
}

// Traffic moves a box's scroll bar on every refresh: the bar and the text are repainted, not
// the box's frame and the window behind the bar.
void tst_Repaint::growingBoxLeavesItsFrameAlone()
{
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    settle(f);
    TextBoxView *box = f.control<TextBoxView>("txtServerReturn");
    PaintCounter frame(f.control<QGroupBox>("fraConnectToServer"));
    PaintCounter window(f.window.get());
    PaintCounter bar(box->verticalScrollBar());
    int maximum = box->verticalScrollBar()->maximum();
    for (int refresh = 0; refresh < 4; ++refresh) {
        for (int line = 0; line < 15; ++line)
            box->model()->append("HTTP/1.0 200 OK\r\n");
        QTRY_VERIFY(box->verticalScrollBar()->maximum() > maximum);
        maximum = box->verticalScrollBar()->maximum();
    }
    QTRY_VERIFY(bar.paints >= 4);
    QCOMPARE(frame.paints, 0);
    QCOMPARE(window.paints, 0);
}

void tst_Repaint::changesWithinAFrameShareOnePaint()
{
    // Forty captions in a row, each followed by a turn of the event loop (in which Qt would
    // paint it): the window is painted at most once a frame, and what it shows in the end is
    // the last one.
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    settle(f);
    QLineEdit *address = f.line("txtClientAddress");
    PaintCounter painted(address);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 40; ++i) {
        address->setText(QStringLiteral("127.0.0.1 %1").arg(50000 + i));
        QApplication::processEvents();
    }
    const qint64 spentMs = clock.elapsed();
    QTRY_VERIFY(painted.paints > 0);
    const int atMost = int(spentMs / PaintPacer::kFrameMs) + 2;
    QVERIFY2(painted.paints <= atMost, qPrintable(QStringLiteral("%1 paints in %2 ms").arg(painted.paints).arg(spentMs)));
    QCOMPARE(address->text(), QStringLiteral("127.0.0.1 50039"));
}

void tst_Repaint::buttonFaceIsTheStylesFirstAndAfter_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("coloured");
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
        const QByteArray name = format == QImage::Format_RGB32 ? "opaque screen" : "screen with alpha";
        QTest::newRow(name + ", caption") << format << QStringLiteral("&Listening") << true << false;
        QTest::newRow(name + ", disabled") << format << QStringLiteral("Send to &Client") << false << false;
        QTest::newRow(name + ", coloured face") << format << QStringLiteral("Break Lin&k") << true << true;
    }
}

// A button that copies the faces it drew shows the pixels that the style draws for a plain
// button in the same state, on the first paint and on the ones after.
void tst_Repaint::buttonFaceIsTheStylesFirstAndAfter()
{
    QFETCH(QImage::Format, format);
    QFETCH(QString, caption);
    QFETCH(bool, enabled);
    QFETCH(bool, coloured);
    QWidget parent;
    auto *button = new CommandButton(caption, &parent);
    auto *plain = new QPushButton(caption, &parent);
    for (QPushButton *each : {static_cast<QPushButton *>(button), plain}) {
        each->setGeometry(0, 0, 77, 21);
        each->setEnabled(enabled);
        each->setBackgroundRole(QPalette::Window);
        each->setAutoFillBackground(true);
    }
    if (coloured)
        button->setBackColor(0x0000FF00);
    plain->setPalette(button->palette());
    const auto drawn = [format](QWidget *widget) {
        QImage image(widget->size(), format);
        image.fill(Qt::red);
        widget->render(&image);
        return image;
    };
    const QImage expected = drawn(plain);
    QCOMPARE(drawn(button), expected);
    QCOMPARE(drawn(button), expected);
    button->setText(caption + QStringLiteral(" 2"));
    plain->setText(caption + QStringLiteral(" 2"));
    QCOMPARE(drawn(button), drawn(plain));
}

QTEST_MAIN(tst_Repaint)
#include "tst_repaint.moc"
