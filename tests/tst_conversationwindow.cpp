// The conversation window and the status line on the real window: the entry points, the
// views, following, find, save through the file dialog, and the status line's words.
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptView.h"
#include "session/SessionRecorder.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"
#include "StatusLine.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <cmath>

using conversation::ConversationWindow;
using conversation::ViewMode;
using session::Direction;
using session::Side;

namespace {

ConversationWindow *conversationOf(const WindowFixture &f)
{
    return f.window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
}

EndpointEvent acceptedEvent()
{
    EndpointEvent e;
    e.kind = EndpointEvent::Kind::Accepted;
    e.text = QStringLiteral("Client 127.0.0.1 5000 connected");
    e.peerAddress = QHostAddress::LocalHost;
    e.peerPort = 5000;
    return e;
}

} // namespace

class TestConversationWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }
    void opensFromTheStatusLineLink();
    void opensFromTheShortcutWhereverTheFocusIs();
    void opensFromEachTrafficBoxMenu_data();
    void opensFromEachTrafficBoxMenu();
    void statusLineSaysARefusedConnection();
    void statusLineCountsBothSides();
    void clearAllLeavesTheRecording();
    void switchesViewsAtOnce();
    void followsAtTheBottomAndStaysWhenScrolledUp();
    void findHighlightsAndScrollsIntoView();
    void saveRawThroughTheFileDialog();
    void longSearchShowsProgressAndCancels();
    void goesToAnOffsetAndATime();
    void transcriptReachesAssistiveTools();
    void greetingHeldForTheArrivingClientIsAnEvent_data();
    void greetingHeldForTheArrivingClientIsAnEvent();
    void directionColoursStayApartInLightAndDark();
};

void TestConversationWindow::opensFromTheStatusLineLink()
{
    WindowFixture f;
    f.window->show();
    QVERIFY(!conversationOf(f));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    QVERIFY(conversationOf(f));
    QTRY_VERIFY(conversationOf(f)->isVisible());
    QVERIFY(conversationOf(f)->isWindow());
    // A second click shows the same window.
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    QCOMPARE(f.window->findChildren<ConversationWindow *>().size(), 1);
}

void TestConversationWindow::opensFromTheShortcutWhereverTheFocusIs()
{
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    f.control("txtClientReturn")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(conversationOf(f));
    QTRY_VERIFY(conversationOf(f)->isVisible());
    // Typing in the box went nowhere: the shortcut is not a character.
    QCOMPARE(f.box("txtClientReturn")->text(), QByteArray());
}

void TestConversationWindow::opensFromEachTrafficBoxMenu_data()
{
    QTest::addColumn<QString>("box");
    for (const char *name : {"txtSendToServer", "txtServerReturn", "txtClientReturn", "txtSendToClient"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestConversationWindow::opensFromEachTrafficBoxMenu()
{
    QFETCH(QString, box);
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QWidget *view = f.control(qPrintable(box));
    bool triggered = false;
    QTimer::singleShot(0, [&triggered] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            if (action->objectName() == QLatin1String("showConversation")) {
                triggered = true;
                action->trigger();
            }
        }
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), view->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(static_cast<QAbstractScrollArea *>(view)->viewport(), &event);
    QVERIFY(triggered);
    QVERIFY(conversationOf(f));
    QTRY_VERIFY(conversationOf(f)->isVisible());
}

void TestConversationWindow::statusLineSaysARefusedConnection()
{
    RefusingPort refusing;
    WindowFixture f;
    f.pointAtServer(refusing.text());
    QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
    auto *status = f.control<StatusLine>("statusLine");
    const QString expected = QStringLiteral("Connection to 127.0.0.1:%1 refused").arg(refusing.port());
    QTRY_COMPARE(status->eventText(), expected);
    // The window itself behaves as before: the caption is unchanged.
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(f.control<QLabel>("statusLogFolder")->toolTip().contains(QDir::toNativeSeparators(f.logDir.path())));
}

void TestConversationWindow::statusLineCountsBothSides()
{
    PeerServer server;
    WindowFixture f;
    const quint16 port = f.relayInLinkMode(server.portText());
    PeerClient client;
    client.connectTo(port);
    QTRY_VERIFY(server.lastIsOpen());
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    client.socket.write(QByteArray(1500, 'c'));
    QTRY_COMPARE(server.received.back().size(), 1500);
    server.last()->write(QByteArray(700, 's'));
    QTRY_COMPARE(client.received.size(), 700);
    auto *status = f.control<StatusLine>("statusLine");
    status->refresh();
    QTRY_COMPARE(status->countersText(),
                 QStringLiteral("Client: %1 in, %2 out · Server: %2 in, %1 out")
                     .arg(QLocale::c().formattedDataSize(1500, 1), QLocale::c().formattedDataSize(700, 1)));
    QVERIFY2(status->eventText().contains(QStringLiteral("connected")) || status->eventText().contains(QStringLiteral("Connected")),
             qPrintable(status->eventText()));
}

void TestConversationWindow::clearAllLeavesTheRecording()
{
    WindowFixture f;
    f.window->recorder().recordReceived(Side::Client, QByteArray("kept"));
    QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
    QCOMPARE(f.window->recorder().chunks().size(), size_t(1));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("clearRecording")), Qt::LeftButton);
    QCOMPARE(f.window->recorder().chunks().size(), size_t(0));
    QCOMPARE(window->model().entryCount(), 0);
}

void TestConversationWindow::switchesViewsAtOnce()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    recorder.recordReceived(Side::Client, QByteArray("GET / HTTP/1.1\r\n\r\n"));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    conversation::TranscriptView *view = window->view();
    QTRY_VERIFY(view->visibleText().contains(QStringLiteral("GET / HTTP/1.1")));
    QVERIFY(view->visibleText().contains(QStringLiteral("Client 127.0.0.1 5000 connected")));
    QVERIFY(view->visibleText().contains(QStringLiteral("client→relay  18 bytes")));
    QTest::mouseClick(window->findChild<QRadioButton *>(QStringLiteral("viewHex")), Qt::LeftButton);
    QCOMPARE(window->model().mode(), ViewMode::Hex);
    QVERIFY2(view->visibleText().contains(QStringLiteral("00000000  47 45 54 20")), qPrintable(view->visibleText()));
    QTest::mouseClick(window->findChild<QRadioButton *>(QStringLiteral("viewRaw")), Qt::LeftButton);
    QVERIFY(!view->visibleText().contains(QStringLiteral("18 bytes")));
    QVERIFY(view->visibleText().contains(QStringLiteral("GET / HTTP/1.1")));
    // Events off, and a direction off.
    window->findChild<QCheckBox *>(QStringLiteral("showEvents"))->setChecked(false);
    QVERIFY(!view->visibleText().contains(QStringLiteral("connected")));
    window->findChild<QCheckBox *>(QStringLiteral("showClientToRelay"))->setChecked(false);
    QVERIFY(!view->visibleText().contains(QStringLiteral("GET")));
}

void TestConversationWindow::followsAtTheBottomAndStaysWhenScrolledUp()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    for (int i = 0; i < 200; ++i)
        recorder.recordReceived(Side::Client, QByteArray("line ") + QByteArray::number(i) + "\n");
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    conversation::TranscriptView *view = window->view();
    QTRY_VERIFY(view->visibleText().contains(QStringLiteral("line 199")));
    QVERIFY(view->isFollowing());

    recorder.recordReceived(Side::Client, QByteArray("line 200\n"));
    window->refresh();
    QVERIFY(view->visibleText().contains(QStringLiteral("line 200")));

    // Scrolled up, it stays and says what arrived.
    QTest::keyClick(view, Qt::Key_Home);
    QVERIFY(!view->isFollowing());
    const conversation::RowPos top = view->top();
    const QString firstRows = view->visibleText().section(u'\n', 0, 3);
    recorder.recordReceived(Side::Client, QByteArray("line 201\n"));
    window->refresh();
    // The same rows at the top (the notice below may take a row of the view's height).
    QCOMPARE(view->top(), top);
    QVERIFY(view->visibleText().startsWith(firstRows));
    QVERIFY(!view->visibleText().contains(QStringLiteral("line 201")));
    auto *bar = window->findChild<QWidget *>(QStringLiteral("newTrafficBar"));
    QVERIFY(bar->isVisible());
    QVERIFY2(window->findChild<QLabel *>(QStringLiteral("newTrafficText"))->text().contains(QStringLiteral("9 bytes")),
             qPrintable(window->findChild<QLabel *>(QStringLiteral("newTrafficText"))->text()));
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("jumpToEnd")), Qt::LeftButton);
    QVERIFY(view->visibleText().contains(QStringLiteral("line 201")));
    QVERIFY(view->isFollowing());
    QVERIFY(!bar->isVisible());
}

void TestConversationWindow::findHighlightsAndScrollsIntoView()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    for (int i = 0; i < 300; ++i)
        recorder.recordReceived(Side::Server, QByteArray("filler ") + QByteArray::number(i) + "\n");
    recorder.recordReceived(Side::Server, QByteArray("a ne"));
    recorder.recordReceived(Side::Server, QByteArray("edle here\n"));
    for (int i = 0; i < 300; ++i)
        recorder.recordReceived(Side::Server, QByteArray("more ") + QByteArray::number(i) + "\n");
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    conversation::TranscriptView *view = window->view();
    QTest::keyClick(view, Qt::Key_Home);
    QVERIFY(!view->visibleText().contains(QStringLiteral("needle")));
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("NEEDLE"));
    window->findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(true);
    QSignalSpy finished(window, &ConversationWindow::searchFinished);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findNext")), Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), false);
    window->findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(false);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findNext")), Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), true);
    const conversation::StreamRange match = view->highlight();
    QCOMPARE(match.to - match.from, 6);
    QCOMPARE(match.direction, Direction::ServerToRelay);
    QVERIFY2(view->visibleText().contains(QStringLiteral("a ne")), qPrintable(view->visibleText()));
    QVERIFY(view->visibleText().contains(QStringLiteral("edle here")));
    QVERIFY(window->searchStatus().startsWith(QStringLiteral("Found")));
    // The highlight is painted: the view's picture changes with it.
    const QImage lit = view->viewport()->grab().toImage();
    view->setHighlight({});
    QVERIFY(view->viewport()->grab().toImage() != lit);
}

void TestConversationWindow::saveRawThroughTheFileDialog()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    QByteArray first("\x00\x01\x02 binary\r\n", 12);
    QByteArray second(3000, '\xff');
    recorder.recordReceived(Side::Client, first);
    recorder.recordReceived(Side::Client, second);
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    const QString target = f.logDir.filePath(QStringLiteral("saved.bin"));
    bool dialogSeen = false;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialogSeen = true;
        dialog->selectFile(target);
        static_cast<QDialog *>(dialog)->accept();
    });
    window->saveRaw(recorder.connections()[0].id, Direction::ClientToRelay);
    QVERIFY(dialogSeen);
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), first + second);
}

void TestConversationWindow::longSearchShowsProgressAndCancels()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    // A gigabyte and more of shared filler: the chunks share one buffer, the search reads them all.
    const QByteArray filler(64 * 1024, 'x');
    for (int i = 0; i < 20000; ++i)
        recorder.recordReceived(Side::Client, filler);
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("NOT THERE"));
    window->findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(false);
    QTest::keyClick(window->view(), Qt::Key_Home);
    window->find(true);
    QVERIFY(window->isSearching());
    auto *progress = window->findChild<QProgressBar *>(QStringLiteral("findProgress"));
    QVERIFY(progress->isVisible());
    // The event loop runs between slices: the bar moves while the search goes on.
    const int first = progress->value();
    QTRY_VERIFY(progress->value() > first || !window->isSearching());
    QVERIFY2(window->isSearching(), "the search should take longer than this");
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findCancel")), Qt::LeftButton);
    QVERIFY(!window->isSearching());
    QVERIFY(!progress->isVisible());
    QCOMPARE(window->searchStatus(), QStringLiteral("Search cancelled"));
}

void TestConversationWindow::goesToAnOffsetAndATime()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    for (int i = 0; i < 100; ++i)
        recorder.recordReceived(Side::Client, QByteArray("0123456789abcdef"));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::keyClick(window->view(), Qt::Key_Home);
    QVERIFY(window->goTo(QStringLiteral("0x320"))); // 800: the 51st chunk
    QCOMPARE(window->model().chunkOf(window->view()->top().entry).offset, 800);
    QCOMPARE(window->view()->highlight().from, 800);
    QVERIFY(!window->goTo(QStringLiteral("1600")));
    QVERIFY(!window->goTo(QStringLiteral("twelve")));
    const session::Microseconds time = recorder.chunks()[20].time;
    QVERIFY(window->goTo(conversation::TranscriptModel::timeText(time)));
    QVERIFY(window->model().timeOf(window->view()->top().entry) >= time - 1);
    QVERIFY(window->model().timeOf(window->view()->top().entry) <= time);
}

void TestConversationWindow::transcriptReachesAssistiveTools()
{
    WindowFixture f;
    f.window->recorder().recordReceived(Side::Client, QByteArray("spoken text\n"));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(window->view());
    QVERIFY(accessible);
    QTRY_VERIFY(accessible->text(QAccessible::Value).contains(QStringLiteral("spoken text")));
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Transcript"));
    // Every control of the window has a name for assistive tools.
    for (QWidget *control : window->findChildren<QWidget *>()) {
        if (control->focusPolicy() == Qt::NoFocus || !control->isVisible() || control->parentWidget() == nullptr)
            continue;
        if (qobject_cast<QAbstractButton *>(control) || qobject_cast<QLineEdit *>(control) || qobject_cast<QTreeWidget *>(control))
            QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName() + u' ' + control->metaObject()->className()));
    }
}

void TestConversationWindow::greetingHeldForTheArrivingClientIsAnEvent_data()
{
    QTest::addColumn<bool>("duringWait");
    QTest::newRow("greeting after the client is accepted") << false;
    QTest::newRow("greeting while the client is being accepted") << true;
}

void TestConversationWindow::greetingHeldForTheArrivingClientIsAnEvent()
{
    QFETCH(bool, duringWait);
    PeerServer server;
    const QByteArray greeting("220 greetings first\r\n");
    server.onAccept = [&greeting](QTcpSocket *socket) { socket->write(greeting); };
    WindowFixture f;
    if (duringWait) {
        // The wait for the server goes on until the greeting has been shown, so that it
        // arrives before the client is accepted.
        f.runtime().setAfterYield([&f] {
            QDeadlineTimer deadline(10000);
            while (f.sckConnectToServer()->State() == sckConnected && f.box("txtServerReturn")->isEmpty()
                   && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        });
    }
    const quint16 port = f.relayInLinkMode(server.portText());
    PeerClient client;
    client.connectTo(port);
    QTRY_COMPARE(client.received, greeting);
    f.runtime().setAfterYield(nullptr);
    const session::SessionRecorder &recorder = f.window->recorder();
    const auto greetingEvent = std::find_if(recorder.events().begin(), recorder.events().end(), [](const session::EventRecord &e) {
        return e.kind == session::EventKind::GreetingForwarded;
    });
    QCOMPARE(greetingEvent != recorder.events().end(), duringWait);
    if (duringWait)
        QVERIFY2(greetingEvent->text.contains(QStringLiteral("%1 bytes").arg(greeting.size())), qPrintable(greetingEvent->text));
    // Either way the greeting was received once and forwarded once, as the same bytes.
    qint64 forwarded = 0;
    for (const session::ChunkRecord &chunk : recorder.chunks()) {
        if (chunk.dir() == Direction::ServerToRelay)
            QVERIFY(chunk.wasForwarded());
        if (chunk.dir() == Direction::RelayToClient && chunk.from() == session::ChunkOrigin::Forwarded)
            forwarded += chunk.size();
    }
    QCOMPARE(forwarded, qint64(greeting.size()));
}

void TestConversationWindow::directionColoursStayApartInLightAndDark()
{
    // WCAG relative luminance and contrast.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const auto contrast = [&](const QColor &a, const QColor &b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    QPalette light;
    light.setColor(QPalette::Base, Qt::white);
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    for (const QPalette &palette : {light, dark}) {
        const QColor toServer = conversation::TranscriptView::directionColour(Direction::ClientToRelay, palette);
        const QColor toClient = conversation::TranscriptView::directionColour(Direction::ServerToRelay, palette);
        QCOMPARE(conversation::TranscriptView::directionColour(Direction::RelayToServer, palette), toServer);
        QCOMPARE(conversation::TranscriptView::directionColour(Direction::RelayToClient, palette), toClient);
        QVERIFY(contrast(toServer, palette.color(QPalette::Base)) >= 4.5);
        QVERIFY(contrast(toClient, palette.color(QPalette::Base)) >= 4.5);
        // Blue against orange: apart in hue, so apart for red-green colour blindness too.
        QVERIFY(qAbs(toServer.hsvHue() - toClient.hsvHue()) > 120);
    }
}

QTEST_MAIN(TestConversationWindow)
#include "tst_conversationwindow.moc"
