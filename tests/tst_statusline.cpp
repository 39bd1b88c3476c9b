// The status line of the real window: a failure stays in view beside the routine events until
// the situation changes, says what follows from it, and reads in the palette's colours.
#include "GeneralFunctions.h"
#include "StatusHistory.h"
#include "StatusLine.h"

#include "net/EndpointEvent.h"
#include "runtime/SystemColor.h"
#include "session/SessionRecorder.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QAccessible>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QtTest>

#include <cmath>

namespace {

QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
    return dark;
}

} // namespace

class tst_StatusLine final : public QObject
{
    Q_OBJECT

private slots:
    void refusedServerOfALinkedClientStaysInView();
    void newerWarningGoesAndTheOlderOneComesBack();
    void warningReadsInThePalette_data();
    void warningReadsInThePalette();
    void longFailureIsCutAtItsEndAndShownWhole();
    void widerWindowWidensTheStatusLineOnly();
    void assistiveToolsReadTheWholeTexts();
    void historyOpensFromTheKeyboard();
    void countersAndLogFolderAreReadWhole();
    void burstOfEventsEndsShowingTheNewest_data();
    void burstOfEventsEndsShowingTheNewest();
    void eventToolTipCarriesTheReason();
};

void tst_StatusLine::refusedServerOfALinkedClientStaysInView()
{
    RefusingPort refused;
    WindowFixture f;
    auto *status = f.control<StatusLine>("statusLine");
    auto *line = f.control<QLabel>("statusNote");
    QVERIFY(status->noteText().isEmpty());
    const quint16 port = f.relayInLinkMode(refused.text());

    PeerClient client;
    client.connectTo(port);
    // The client is accepted whatever became of its server.
    QTRY_COMPARE(f.sckClient()->State(), int(sckConnected));
    QTRY_VERIFY(client.isOpen());
    const QString expected = QStringLiteral("Client 127.0.0.1 %1 is connected, but the server 127.0.0.1:%2 refused the "
                                            "connection: nothing it sends is forwarded")
                                 .arg(client.socket.localPort())
                                 .arg(refused.port());
    QTRY_COMPARE(status->noteText(), expected);
    QCOMPARE(line->accessibleName(), expected);
    QVERIFY(!line->text().isEmpty());
    QVERIFY(line->isVisibleTo(f.window.get()));

    // What the client sends is not forwarded, and routine events do not push the warning away.
    client.socket.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_COMPARE(f.box("txtClientReturn")->text(), QByteArray("GET / HTTP/1.0\r\n\r\n"));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    QVERIFY(f.box("txtSendToServer")->text().startsWith("GET / HTTP/1.1"));
    QVERIFY(status->eventText() != expected);
    QCOMPARE(status->noteText(), expected);

    // The client leaves: the relay listens again and the refusal is told without it.
    client.socket.disconnectFromHost();
    QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
    QTRY_COMPARE(status->noteText(), QStringLiteral("Connection to 127.0.0.1:%1 refused: nothing reaches the server until a "
                                                    "connect succeeds")
                                         .arg(refused.port()));

    // A server that answers: the next client's connect settles the failure.
    PeerServer server;
    f.line("txtServerPort")->setText(server.portText());
    PeerClient next;
    next.connectTo(port);
    QTRY_VERIFY(server.lastIsOpen());
    QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckConnected));
    QTRY_VERIFY(status->noteText().isEmpty());
    QVERIFY(line->text().isEmpty());
}

void tst_StatusLine::newerWarningGoesAndTheOlderOneComesBack()
{
    RefusingPort refused;
    WindowFixture f;
    auto *status = f.control<StatusLine>("statusLine");
    f.pointAtServer(refused.text());
    f.click("cmdConnectToServer");
    const QString refusal = QStringLiteral("Connection to 127.0.0.1:%1 refused: nothing reaches the server until a connect "
                                           "succeeds")
                                .arg(refused.port());
    QTRY_COMPARE(status->noteText(), refusal);

    status->showNote(QStringLiteral("Capture to x stopped"), StatusWarnings::Concern::Capture);
    QCOMPARE(status->noteText(), QStringLiteral("Capture to x stopped"));
    status->showNote(QString(), StatusWarnings::Concern::Capture);
    QCOMPARE(status->noteText(), refusal);
    QCOMPARE(f.control<QLabel>("statusNote")->accessibleName(), refusal);
}

void tst_StatusLine::warningReadsInThePalette_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void tst_StatusLine::warningReadsInThePalette()
{
    QFETCH(bool, dark);
    WindowFixture f;
    if (dark)
        f.window->setPalette(darkPalette());
    auto *status = f.control<StatusLine>("statusLine");
    status->showNote(QStringLiteral("Something failed: it matters"));
    auto *line = f.control<QLabel>("statusNote");
    const QPalette colours = line->palette();
    QCOMPARE(colours.color(QPalette::Window), f.window->palette().color(QPalette::Window));
    const qreal ratio = SystemColor::contrast(colours.color(QPalette::WindowText), colours.color(QPalette::Window));
    QVERIFY2(ratio >= 4.5, qPrintable(QString::number(ratio)));
    // Told apart from the routine text by its colour.
    QVERIFY(colours.color(QPalette::WindowText) != f.control<QLabel>("statusEvent")->palette().color(QPalette::WindowText));

    // Rendered: the label's own pixels hold the warning colour (text drawn) on the window colour.
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const QImage image = line->grab().toImage();
    const QColor want = colours.color(QPalette::WindowText);
    bool seen = false;
    for (int y = 0; y < image.height() && !seen; ++y) {
        for (int x = 0; x < image.width() && !seen; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            seen = std::abs(pixel.red() - want.red()) < 8 && std::abs(pixel.green() - want.green()) < 8
                   && std::abs(pixel.blue() - want.blue()) < 8;
        }
    }
    QVERIFY(seen);
    QCOMPARE(image.pixelColor(image.width() - 1, 0), colours.color(QPalette::Window));
}

// A log entry that cannot be written (a link planted where the day's file goes) is a failure
// longer than the status line is wide.
void tst_StatusLine::longFailureIsCutAtItsEndAndShownWhole()
{
    WindowFixture f;
    f.runtime().setClock([] { return QDateTime(QDate(2000, 1, 1), QTime(14, 5, 9)); });
    const QString clientLog = GeneralFunctions::DailyLogPath(f.logDir.path(), QDate(2000, 1, 1),
                                                             GeneralFunctions::kClientLogSuffix);
    QVERIFY(QFile::link(f.logDir.filePath(QStringLiteral("elsewhere")), clientLog));
    PeerServer server;
    PeerClient client;
    client.connectTo(f.relayInLinkMode(server.portText()));
    QTRY_VERIFY(server.lastIsOpen());
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    client.socket.write("logged?");
    QTRY_VERIFY(server.received.back().endsWith("logged?"));

    auto *status = f.control<StatusLine>("statusLine");
    const QString whole = QStringLiteral("Log entry could not be written to %1: it is a symbolic link, which the log does "
                                         "not follow; the traffic is relayed but not logged")
                              .arg(clientLog);
    QTRY_COMPARE(status->noteText(), whole);
    auto *line = f.control<QLabel>("statusNote");
    const QString shown = line->text();
    QVERIFY2(line->fontMetrics().horizontalAdvance(whole) > line->width(), "the text fits; the test needs a longer one");
    // Cut at its end only: everything shown is the text's own beginning.
    QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
    QVERIFY2(whole.startsWith(shown.chopped(1)), qPrintable(shown));
    QVERIFY(shown.size() > 20);
    QCOMPARE(line->toolTip().section(u'\n', 0, 0), whole);

    // A click on the line opens the recent events and notes, where the text is whole.
    QTest::mouseClick(line, Qt::LeftButton);
    auto *history = f.control<StatusHistory>("statusHistory");
    QTRY_VERIFY(history->isVisible());
    QVERIFY(history->texts().contains(whole));
    auto *list = history->findChild<QListWidget *>(QStringLiteral("statusHistoryList"));
    QVERIFY(list->wordWrap());
    QList<QListWidgetItem *> found = list->findItems(whole, Qt::MatchContains);
    QCOMPARE(found.size(), 1);
    QVERIFY(found.front()->text().endsWith(whole));
    // The routine events are there too, in order, the connection's before the failure.
    const QStringList texts = history->texts();
    const qsizetype connected = texts.indexOf(QRegularExpression(QStringLiteral("Connected to 127\\.0\\.0\\.1:%1 from .*").arg(server.portText())));
    QVERIFY2(connected >= 0, qPrintable(texts.join(u'\n')));
    QVERIFY(connected < texts.indexOf(whole));
}

void tst_StatusLine::widerWindowWidensTheStatusLineOnly()
{
    WindowFixture f;
    auto *status = f.control<StatusLine>("statusLine");
    const QString whole = QStringLiteral("Capture to /a/folder/with/a/rather/long/name/of/its/own/session.pcapng stopped: No "
                                         "space left on device; the relay goes on, but nothing more is captured");
    status->showNote(whole, StatusWarnings::Concern::Capture);
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto *line = f.control<QLabel>("statusNote");
    QVERIFY(line->text().endsWith(QChar(0x2026)));

    // Every control of the frames, and the frames, as they were designed.
    QMap<QString, QRect> before;
    for (const char *frame : {"fraConnectToServer", "fraListenForConnection"}) {
        auto *box = f.control<QGroupBox>(frame);
        before.insert(QLatin1String(frame), box->geometry());
        for (QWidget *child : box->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            before.insert(child->objectName(), child->geometry());
    }
    const QRect link = f.button("cmdLink")->geometry();
    const int height = f.window->height();
    const int lineWidth = line->width();
    QCOMPARE(status->width(), f.window->width());

    f.window->resize(f.window->width() + 600, height + 100);
    QTRY_COMPARE(f.window->width(), 557 + 600);
    QCOMPARE(f.window->height(), height);
    QCOMPARE(status->width(), f.window->width());
    QCOMPARE(line->width(), lineWidth + 600);
    QCOMPARE(line->text(), whole);
    for (const char *frame : {"fraConnectToServer", "fraListenForConnection"}) {
        auto *box = f.control<QGroupBox>(frame);
        QCOMPARE(box->geometry(), before.value(QLatin1String(frame)));
        for (QWidget *child : box->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            QCOMPARE(child->geometry(), before.value(child->objectName()));
    }
    QCOMPARE(f.button("cmdLink")->geometry(), link);

    // Never narrower than designed.
    f.window->resize(300, height);
    QCOMPARE(f.window->width(), 557);
    QCOMPARE(status->width(), 557);
}

// Through QAccessible, as a screen reader asks: the event and the warning lines are named by
// their whole texts, also while the screen shows them cut.
void tst_StatusLine::assistiveToolsReadTheWholeTexts()
{
    RefusingPort refused;
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto *status = f.control<StatusLine>("statusLine");
    const quint16 port = f.relayInLinkMode(refused.text());
    PeerClient client;
    client.connectTo(port);
    QTRY_VERIFY(!status->noteText().isEmpty());
    QTRY_VERIFY(status->noteText().startsWith(QStringLiteral("Client 127.0.0.1")));

    QAccessibleInterface *event = QAccessible::queryAccessibleInterface(f.control<QLabel>("statusEvent"));
    QAccessibleInterface *warning = QAccessible::queryAccessibleInterface(f.control<QLabel>("statusNote"));
    QVERIFY(event && warning);
    QCOMPARE(event->text(QAccessible::Name), status->eventText());
    QCOMPARE(warning->text(QAccessible::Name), status->noteText());
    QCOMPARE(warning->text(QAccessible::Description), QStringLiteral("Newest failure or warning"));

    // A text longer than the line: the screen cuts it, the name does not.
    const QString whole = QStringLiteral("Capture to /a/folder/with/a/rather/long/name/of/its/own/session.pcapng stopped: No "
                                         "space left on device; the relay goes on, but nothing more is captured");
    status->showNote(whole, StatusWarnings::Concern::Capture);
    QVERIFY(f.control<QLabel>("statusNote")->text() != whole);
    QCOMPARE(warning->text(QAccessible::Name), whole);
    // Each row of the status line is found from the window down, as a screen reader walks it.
    QAccessibleInterface *line = QAccessible::queryAccessibleInterface(status);
    QStringList names;
    for (int i = 0; i < line->childCount(); ++i)
        names << line->child(i)->text(QAccessible::Name);
    QVERIFY2(names.contains(whole), qPrintable(names.join(u'|')));
    QVERIFY2(names.contains(status->eventText()), qPrintable(names.join(u'|')));
}

// The byte counters and the log folder are named by their whole texts too, with what they are
// as the description: a screen reader reads the numbers, not only "Bytes each way".
void tst_StatusLine::countersAndLogFolderAreReadWhole()
{
    PeerServer server;
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto *status = f.control<StatusLine>("statusLine");
    const quint16 port = f.relayInLinkMode(server.portText());
    PeerClient client;
    client.connectTo(port);
    QTRY_VERIFY(server.lastIsOpen());
    client.socket.write(QByteArray(1234, 'c'));
    QTRY_COMPARE(server.received.back().size(), 1234);
    status->refresh();
    QVERIFY(status->countersText().contains(QStringLiteral("1.2 KiB")));
    QAccessibleInterface *counters = QAccessible::queryAccessibleInterface(f.control<QLabel>("statusCounters"));
    QAccessibleInterface *folder = QAccessible::queryAccessibleInterface(f.control<QLabel>("statusLogFolder"));
    QVERIFY(counters && folder);
    QCOMPARE(counters->text(QAccessible::Name), status->countersText());
    QCOMPARE(counters->text(QAccessible::Description), QStringLiteral("Bytes each way"));
    QCOMPARE(folder->text(QAccessible::Name), QStringLiteral("Logs: ") + QDir::toNativeSeparators(f.logDir.path()));
    QCOMPARE(folder->text(QAccessible::Description), QStringLiteral("Log folder"));
}

// The labels take no focus (the window's tab order is as designed), so the keyboard has a
// shortcut of its own, from whichever control has the focus.
void tst_StatusLine::historyOpensFromTheKeyboard()
{
    WindowFixture f;
    f.window->show();
    QApplication::setActiveWindow(f.window.get());
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto *history = f.control<StatusHistory>("statusHistory");
    QVERIFY(!history->isVisible());
    QWidget *focused = f.control<QWidget>("txtSendToServer");
    focused->setFocus();
    QTRY_VERIFY(focused->hasFocus());
    QTest::keyClick(focused, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY(history->isVisible());
    // The keys reached no box: the request is as it was.
    QVERIFY(f.box("txtSendToServer")->text().startsWith("GET / HTTP/1.1\r\n"));
    QCOMPARE(history->texts().first(), QStringLiteral("No connection yet"));
    QApplication::setActiveWindow(history);
    QVERIFY(QTest::qWaitForWindowActive(history));
    QTest::keyClick(history->findChild<QListWidget *>(QStringLiteral("statusHistoryList")), Qt::Key_Escape);
    QTRY_VERIFY(!history->isVisible());
}


void tst_StatusLine::burstOfEventsEndsShowingTheNewest_data()
{
    QTest::addColumn<int>("events");
    QTest::addColumn<int>("later");
    // One alone; a burst recorded in one pass of the event loop; a burst, then more events
    // while the line waits to show the next one.
    QTest::newRow("one") << 1 << 0;
    QTest::newRow("a burst") << 200 << 0;
    QTest::newRow("a burst, then more while it waits") << 200 << 5;
}

// Short connections one after another record events faster than anyone can read them: the
// line may skip some, but always ends showing the newest, and says it to assistive tools at
// once.
void tst_StatusLine::burstOfEventsEndsShowingTheNewest()
{
    QFETCH(int, events);
    QFETCH(int, later);
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto *status = f.control<StatusLine>("statusLine");
    auto *shown = f.control<QLabel>("statusEvent");
    const auto record = [&](int number) {
        EndpointEvent event;
        event.kind = EndpointEvent::Kind::Listening;
        event.localPort = quint16(1000 + number);
        event.text = QStringLiteral("Event %1").arg(number);
        f.window->recorder().recordEvent(session::Side::Client, event);
        QCOMPARE(status->eventText(), event.text);
        QCOMPARE(QAccessible::queryAccessibleInterface(shown)->text(QAccessible::Name), event.text);
    };
    for (int number = 0; number < events; ++number)
        record(number);
    QTRY_COMPARE(shown->text(), QStringLiteral("Event %1").arg(events - 1));
    for (int number = events; number < events + later; ++number) {
        record(number);
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE(shown->text(), QStringLiteral("Event %1").arg(events + later - 1));
    // The tool tip tells the event shown, whole, and how to see the ones before it.
    const QStringList tip = shown->toolTip().split(u'\n');
    QCOMPARE(tip.value(0), QStringLiteral("Event %1").arg(events + later - 1));
    QCOMPARE(tip.value(1), QStringLiteral("(click for the recent events and notes, Ctrl+Shift+E)"));
}

// A reason that the event carries is in the tool tip beside the text, not on the line.
void tst_StatusLine::eventToolTipCarriesTheReason()
{
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    auto *shown = f.control<QLabel>("statusEvent");
    EndpointEvent failed;
    failed.kind = EndpointEvent::Kind::ConnectFailed;
    failed.text = QStringLiteral("Could not connect to 127.0.0.1:9");
    failed.reason = QStringLiteral("Connection refused");
    f.window->recorder().recordEvent(session::Side::Server, failed);
    QTRY_COMPARE(shown->toolTip().section(u'\n', 0, 0), QStringLiteral("Could not connect to 127.0.0.1:9 (Connection refused)"));
    QVERIFY(shown->text().startsWith(QStringLiteral("Could not connect")));
    QVERIFY(!shown->text().contains(QStringLiteral("refused")));
}

QTEST_MAIN(tst_StatusLine)
#include "tst_statusline.moc"
