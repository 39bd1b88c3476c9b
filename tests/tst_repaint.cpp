// What the window repaints when a connection comes and goes: the controls whose text changed,
// not the frames they sit in, nor the status line and the window behind its labels.
#include "support/PaintCounter.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include "runtime/Controls.h"

#include "text/TextBoxModel.h"
#include "text/TextBoxView.h"

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QScrollBar>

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
    void growingBoxLeavesItsFrameAlone();
    void buttonFaceIsTheStylesFirstAndAfter_data();
    void buttonFaceIsTheStylesFirstAndAfter();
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

// Traffic moves a box's scroll bar on every refresh: the bar and the text are repainted, not
// the box's frame and the window behind the bar.
void tst_Repaint::growingBoxLeavesItsFrameAlone()
{
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QApplication::processEvents();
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
