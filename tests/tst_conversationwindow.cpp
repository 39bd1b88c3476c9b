// The conversation window and the status line on the real window: the entry points, the
// views, following, find, save through the file dialog, and the status line's words.
#include "conversation/ConversationWindow.h"
#include "conversation/TranscriptEscape.h"
#include "conversation/TranscriptView.h"
#include "replaywindow/CaptureWindow.h"
#include "session/SessionRecorder.h"
#include "faults/FaultStage.h"
#include "faults/ui/HoldQueuePane.h"
#include "faults/ui/HoldQueueView.h"
#include "store/DiskBudget.h"
#include "support/AccessKeys.h"
#include "support/PaintCounter.h"
#include "support/LoopbackPeers.h"
#include "support/MissingGlyph.h"
#include "support/TsharkReader.h"
#include "support/WindowFixture.h"
#include "StatusLine.h"
#include "TrafficFaults.h"

#include <QAccessible>
#include <QCryptographicHash>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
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

// Looks the window up by object name below the main window. It gives nullptr until an entry point
// has created it, which tests use to show that it was not there before.
ConversationWindow *conversationOf(const WindowFixture &f)
{
    return f.window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
}

// Opens the conversation window from the status line's link, as a user does; nullptr when it
// did not come up.
ConversationWindow *openConversation(const WindowFixture &f)
{
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    // Also nullptr when the window exists but is not exposed within Qt's default wait, so callers
    // check the result with QVERIFY before using it.
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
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

// Hashes what is written to it.
class HashingDevice final : public QIODevice
{
public:
    // Opened on construction, so it can be handed to writeTranscript() as it is.
    HashingDevice() { open(QIODevice::WriteOnly); }
    QByteArray result() const { return m_hash.result(); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        m_hash.addData(QByteArrayView(data, size));
        // Reporting the whole block as taken makes QIODevice move pos() on by that much;
        // largeSaveKeepsTheWindowAnswering() reads pos() as the length of the expected file.
        return size;
    }

private:
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
};

QByteArray fileHash(const QString &path)
{
    // A file that cannot be opened gives an empty array, which cannot equal a digest of 32 bytes.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the device piece by piece, so a file of hundreds of megabytes is not held in memory.
    hash.addData(&file);
    return hash.result();
}

// Records megabytes of client and server chunks of 64 KiB, each its own bytes: text lines,
// control bytes and invalid UTF-8.
void recordMegabytes(session::SessionRecorder &recorder, int mebibytes)
{
    recorder.recordEvent(Side::Client, acceptedEvent());
    constexpr qsizetype kChunk = 64 * 1024;
    // One pattern, each chunk a window of it at its own offset: made byte by byte, 256 MiB
    // would take minutes in the sanitizer build.
    QByteArray pattern(kChunk + 256, Qt::Uninitialized);
    // Each 97th byte ends a line. Of the others, each 251st takes the low byte of its index: b =
    // 250 gives 0xFA and b = 501 gives 0xF5, neither valid in UTF-8, and b = 11796 gives the
    // control byte 0x14. The rest run through a to z.
    for (qsizetype b = 0; b < pattern.size(); ++b)
        pattern[b] = char(b % 97 == 96 ? '\n' : b % 251 == 250 ? b & 0xff : 'a' + b % 26);
    // Sixteen chunks of 64 KiB make a mebibyte, and one in three is the server's. The offset (i *
    // 37) % 256 takes 256 different values before it repeats, as 37 is odd; i = 7 gives 3. It
    // stays below 256, so the window fits into the pattern's spare bytes.
    for (int i = 0; i < mebibytes * 16; ++i)
        recorder.recordReceived(i % 3 == 2 ? Side::Server : Side::Client,
                                QByteArray(pattern.constData() + (i * 37) % 256, kChunk));
}

// Accepts the next file dialog with target; seen tells whether one came.
void acceptNextFileDialog(const QString &target, bool &seen)
{
    // The caller's flag is written later, from the timer, so it has to live until the dialog has
    // been opened.
    seen = false;
    // The dialog blocks its caller in an event loop of its own, and this timer fires inside that
    // loop. The helper therefore has to be called before the step that opens the dialog.
    QTimer::singleShot(0, [target, &seen] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seen = true;
        dialog->selectFile(target);
        // A file that is there already is replaced, as the user confirms.
        QTimer::singleShot(0, [] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                box->button(QMessageBox::Yes)->click();
        });
        // QFileDialog declares accept() protected; called through QDialog it is public, and the
        // virtual call still reaches QFileDialog's version.
        static_cast<QDialog *>(dialog)->accept();
    });
}

// Accepts the next file dialog with target, telling the folder it opened in (empty: none came).
void acceptNextFileDialogIn(const QString &target, QString &openedIn)
{
    openedIn.clear();
    QTimer::singleShot(0, [target, &openedIn] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Read before selectFile(), which moves the dialog to the folder of the target.
        openedIn = dialog->directory().absolutePath();
        dialog->selectFile(target);
        // Armed before accept(), because the question about replacing a file blocks inside that
        // call and something has to answer it from there.
        QTimer::singleShot(0, [] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                box->button(QMessageBox::Yes)->click();
        });
        static_cast<QDialog *>(dialog)->accept();
    });
}

// Clicks the row of a connection (0: "All connections") in the conversation's list.
void clickConnection(ConversationWindow *window, quint32 id)
{
    auto *list = window->findChild<QTreeWidget *>(QStringLiteral("connectionList"));
    // The rows are the children of the invisible root, and each carries its connection id as user
    // data of column 0.
    QTreeWidgetItem *root = list->invisibleRootItem();
    for (int i = 0; i < root->childCount(); ++i) {
        QTreeWidgetItem *item = root->child(i);
        if (item->data(0, Qt::UserRole).toUInt() == id) {
            // The click goes to a point in the viewport, so the row is scrolled into view before
            // its rectangle is taken.
            list->scrollToItem(item);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
            return;
        }
    }
    // Marks the test as failed but returns from this helper alone; the calling test runs on.
    QFAIL("no such connection in the list");
}

// A relay in link mode between real loopback peers: the client sends 777 bytes, the server
// answers "pong\n", then the client sends 300 short lines (600 bytes, so no later chunk is
// 777 bytes long), more than a screen, so that the window opens far below the first headers.
// Returns once everything has arrived.
struct RelayedExchange
{
    // Members are destroyed in reverse order: the client goes first, then the window with the
    // relay, and the server it was connected to last.
    PeerServer server;
    WindowFixture f;
    PeerClient client;

    // Gives false as soon as a step takes longer than ten seconds. Each wait runs the event loop,
    // which the peers and the relay need, as they share this thread.
    bool run()
    {
        const quint16 port = f.relayInLinkMode(server.portText());
        client.connectTo(port);
        if (!QTest::qWaitFor([this] { return server.lastIsOpen(); }, 10000))
            return false;
        client.socket.write(QByteArray(777, 'c'));
        // All 777 bytes have to be through before anything else is sent. The same goes for the
        // answer below: waiting for it keeps the first chunk apart from the short lines that
        // follow.
        if (!QTest::qWaitFor([this] { return server.received.back().size() == 777; }, 10000))
            return false;
        server.last()->write("pong\n");
        if (!QTest::qWaitFor([this] { return client.received == "pong\n"; }, 10000))
            return false;
        QByteArray lines;
        for (int i = 0; i < 300; ++i)
            lines += "f\n";
        client.socket.write(lines);
        return QTest::qWaitFor([this] { return server.received.back().size() == 777 + 600; }, 10000);
    }
};

// The entry of the first chunk of direction in the view, -1 when none.
qint64 firstChunkOf(const conversation::TranscriptModel &model, Direction direction)
{
    for (qint64 e = 0; e < model.entryCount(); ++e) {
        // isEvent() is asked first, so that chunkOf() is not called for an event line.
        if (!model.isEvent(e) && model.chunkOf(e).dir() == direction)
            return e;
    }
    return -1;
}

// Clicks Next or Previous and waits for the outcome.
bool findOnce(ConversationWindow *window, bool forwards)
{
    // The spy exists before the click because a short search may end within it. The signal is then
    // already counted, and waiting for another one would run into the timeout.
    QSignalSpy finished(window, &ConversationWindow::searchFinished);
    QTest::mouseClick(window->findChild<QPushButton *>(forwards ? QStringLiteral("findNext") : QStringLiteral("findPrevious")),
                      Qt::LeftButton);
    return finished.count() == 1 || finished.wait(10000);
}

} // namespace

// Each test has a window of its own. Many write straight into the SessionRecorder and need no
// sockets; the others run real peers on loopback. A test that records while the conversation
// window is open calls refresh() or retries with QTRY, as the window takes new traffic in with a
// delay.
class tst_ConversationWindow : public QObject
{
    Q_OBJECT

private slots:
    // A native dialog would not be a QFileDialog among Qt's widgets, so the helpers that fetch the
    // active modal widget could not find and accept it.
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
    void followingPaintsEachBurstOfBinary();
    void followingAFloodLeavesTheScrollBarsAlone();
    void connectionListWidensForGrowingCounters();
    void findHighlightsAndScrollsIntoView();
    void findWrapsAndSearchesWhatIsShown_data();
    void findWrapsAndSearchesWhatIsShown();
    void findNextWalksEveryMatchRound();
    void findSearchesHeaderLinesOfARealConnection_data();
    void findSearchesHeaderLinesOfARealConnection();
    void findNextWalksHeaderLinesAndComesRound();
    void copyOfTheRawViewReadsBackToTheBytes();
    void accessKeyCheckSeesEveryKindOfClash();
    void escapeAndCloseKeyCloseTheWindow_data();
    void escapeAndCloseKeyCloseTheWindow();
    void escapeStopsASearchFirst();
    void fileDialogsOpenWhereTheirKindWasLastSaved();
    void scrollsToTheEndOfALongEventLine_data();
    void scrollsToTheEndOfALongEventLine();
    void scrollRangeEndsAtTheLastRow_data();
    void scrollRangeEndsAtTheLastRow();
    void accessKeysAreUniqueInEachWindow_data();
    void accessKeysAreUniqueInEachWindow();
    void framesOfTheEndMatchAPaintOfTheWindow();
    void charactersNoFontHasArePaintedAsABox();
    void saveRawThroughTheFileDialog();
    void droppedTrafficIsMarkedAndFindAndSaveSaySo();
    void longSearchShowsProgressAndCancels();
    void goesToAnOffsetAndATime();
    void transcriptReachesAssistiveTools();
    void transcriptTextInterfaceReadsRowsAndMovesByLine();
    void greetingHeldForTheArrivingClientIsAnEvent_data();
    void greetingHeldForTheArrivingClientIsAnEvent();
    void directionColoursStayApartInLightAndDark();
    void exportsPcapngThroughTheFileDialog();
    void exportFailureIsSaidInWords();
    void largeSaveKeepsTheWindowAnswering_data();
    void largeSaveKeepsTheWindowAnswering();
    void saveCanBeCancelled();
};

void tst_ConversationWindow::opensFromTheStatusLineLink()
{
    WindowFixture f;
    f.window->show();
    QVERIFY(!conversationOf(f));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    QVERIFY(conversationOf(f));
    QTRY_VERIFY(conversationOf(f)->isVisible());
    // A child of the main window by ownership, yet a top-level window on the screen.
    QVERIFY(conversationOf(f)->isWindow());
    // A second click shows the same window.
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    QCOMPARE(f.window->findChildren<ConversationWindow *>().size(), 1);
}

void tst_ConversationWindow::opensFromTheShortcutWhereverTheFocusIs()
{
    WindowFixture f;
    f.window->show();
    // Shortcuts work in the active window, so being merely exposed is not enough here.
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    f.control("txtClientReturn")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(conversationOf(f));
    QTRY_VERIFY(conversationOf(f)->isVisible());
    // Typing in the box went nowhere: the shortcut is not a character.
    QCOMPARE(f.box("txtClientReturn")->text(), QByteArray());
}

void tst_ConversationWindow::opensFromEachTrafficBoxMenu_data()
{
    QTest::addColumn<QString>("box");
    // Each row is named after its box, so a failure tells which menu lacks the entry.
    for (const char *name : {"txtSendToServer", "txtServerReturn", "txtClientReturn", "txtSendToClient"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_ConversationWindow::opensFromEachTrafficBoxMenu()
{
    QFETCH(QString, box);
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QWidget *view = f.control(qPrintable(box));
    bool triggered = false;
    // The menu runs its own event loop while sendEvent() below waits, so the timer set here is
    // what operates it.
    QTimer::singleShot(0, [&triggered] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            // Recognised by its object name, so a changed caption does not break the test.
            if (action->objectName() == QLatin1String("showConversation")) {
                triggered = true;
                action->trigger();
            }
        }
        // Closed whether or not the action was there. Otherwise a missing action would leave
        // sendEvent() waiting in the menu; this way the test goes on and fails on triggered.
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), view->mapToGlobal(QPoint(10, 10)));
    // Sent to the viewport, the widget that receives mouse and context menu events in a scroll
    // area.
    QApplication::sendEvent(static_cast<QAbstractScrollArea *>(view)->viewport(), &event);
    QVERIFY(triggered);
    QVERIFY(conversationOf(f));
    QTRY_VERIFY(conversationOf(f)->isVisible());
}

void tst_ConversationWindow::statusLineSaysARefusedConnection()
{
    RefusingPort refusing;
    WindowFixture f;
    f.pointAtServer(refusing.text());
    QTest::mouseClick(f.button("cmdConnectToServer"), Qt::LeftButton);
    auto *status = f.control<StatusLine>("statusLine");
    const QString expected = QStringLiteral("Connection to 127.0.0.1:%1 refused").arg(refusing.port());
    // The refusal comes in from the network after the click, so the text is waited for.
    QTRY_COMPARE(status->eventText(), expected);
    // The window itself behaves as before: the caption is unchanged.
    QCOMPARE(f.button("cmdConnectToServer")->text(), QStringLiteral("Conn&ect"));
    QVERIFY(f.control<QLabel>("statusLogFolder")->toolTip().contains(QDir::toNativeSeparators(f.logDir.path())));
}

void tst_ConversationWindow::statusLineCountsBothSides()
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
    // What comes in from one side goes out to the other, so two sizes fill four places: 1500 bytes
    // from the client and 700 from the server read "Client: 1.5 KiB in, 700 bytes out · Server:
    // 700 bytes in, 1.5 KiB out".
    QTRY_COMPARE(status->countersText(),
                 QStringLiteral("Client: %1 in, %2 out · Server: %2 in, %1 out")
                     .arg(QLocale::c().formattedDataSize(1500, 1), QLocale::c().formattedDataSize(700, 1)));
    QVERIFY2(status->eventText().contains(QStringLiteral("connected")) || status->eventText().contains(QStringLiteral("Connected")),
             qPrintable(status->eventText()));
}

void tst_ConversationWindow::clearAllLeavesTheRecording()
{
    WindowFixture f;
    f.window->recorder().recordReceived(Side::Client, QByteArray("kept"));
    QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
    // The main window's button leaves the chunk alone. The recording is emptied further down by
    // the conversation window's own button, and the entries of the model go with it.
    QCOMPARE(f.window->recorder().chunks().size(), size_t(1));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("clearRecording")), Qt::LeftButton);
    QCOMPARE(f.window->recorder().chunks().size(), size_t(0));
    QCOMPARE(window->model().entryCount(), 0);
}

void tst_ConversationWindow::switchesViewsAtOnce()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    // 14 characters and two line ends of two bytes each: the 18 bytes the header line has to show.
    recorder.recordReceived(Side::Client, QByteArray("GET / HTTP/1.1\r\n\r\n"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    QTRY_VERIFY(view->visibleText().contains(QStringLiteral("GET / HTTP/1.1")));
    QVERIFY(view->visibleText().contains(QStringLiteral("Client 127.0.0.1 5000 connected")));
    QVERIFY(view->visibleText().contains(QStringLiteral("client→relay  18 bytes")));
    QTest::mouseClick(window->findChild<QRadioButton *>(QStringLiteral("viewHex")), Qt::LeftButton);
    QCOMPARE(window->model().mode(), ViewMode::Hex);
    // 47 45 54 20 are the bytes of "GET ". The checks after each switch do not wait, so the view
    // has to change within the click.
    QVERIFY2(view->visibleText().contains(QStringLiteral("00000000  47 45 54 20")), qPrintable(view->visibleText()));
    QTest::mouseClick(window->findChild<QRadioButton *>(QStringLiteral("viewRaw")), Qt::LeftButton);
    // The raw view has no header lines, so the size is gone while the traffic stays.
    QVERIFY(!view->visibleText().contains(QStringLiteral("18 bytes")));
    QVERIFY(view->visibleText().contains(QStringLiteral("GET / HTTP/1.1")));
    // Events off, and a direction off.
    window->findChild<QCheckBox *>(QStringLiteral("showEvents"))->setChecked(false);
    QVERIFY(!view->visibleText().contains(QStringLiteral("connected")));
    window->findChild<QCheckBox *>(QStringLiteral("showClientToRelay"))->setChecked(false);
    QVERIFY(!view->visibleText().contains(QStringLiteral("GET")));
}

void tst_ConversationWindow::followsAtTheBottomAndStaysWhenScrolledUp()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    // Far more rows than fit on the screen, so there is room to scroll up from the end.
    for (int i = 0; i < 200; ++i)
        recorder.recordReceived(Side::Client, QByteArray("line ") + QByteArray::number(i) + "\n");
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    QTRY_VERIFY(view->visibleText().contains(QStringLiteral("line 199")));
    QVERIFY(view->isFollowing());

    recorder.recordReceived(Side::Client, QByteArray("line 200\n"));
    // The window takes new traffic in on refresh(). Calling it here saves waiting for the window's
    // own update.
    window->refresh();
    QVERIFY(view->visibleText().contains(QStringLiteral("line 200")));

    // Scrolled up, it stays and says what arrived.
    QTest::keyClick(view, Qt::Key_Home);
    QVERIFY(!view->isFollowing());
    // Position and text are both kept. The text is cut to the first four rows because the notice
    // about new traffic can make the view shorter.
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
    // Jumping to the end turns following on again, and the notice goes away with it.
    QVERIFY(view->isFollowing());
    QVERIFY(!bar->isVisible());
}

// Painting a screen of binary takes a while, so a following view spaces its paints; each burst
// of traffic is painted all the same, and what is painted is the end of it.
void tst_ConversationWindow::followingPaintsEachBurstOfBinary()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    QByteArray binary(4096, Qt::Uninitialized);
    // Since 37 is odd, each run of 256 bytes holds each value once, and i / 256 shifts the next
    // run by one: byte 0 is 0x00 and byte 256 is 0x01. No two neighbouring runs look alike.
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 37 + i / 256) & 0xFF);
    recorder.recordReceived(Side::Server, binary);
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    PaintCounter paints(view->viewport());
    // Asks for a first paint and waits for it, so that the bursts are measured on a view that is
    // already on the screen.
    view->viewport()->update();
    QTRY_VERIFY(paints.paints > 0);
    QVERIFY(view->isFollowing());
    for (int burst = 0; burst < 3; ++burst) {
        const QImage before = view->viewport()->grab().toImage();
        // Taken after the grab, which paints the viewport as well and would otherwise pass for the
        // paint of this burst.
        const int painted = paints.paints;
        // The same XOR turns the bytes back every second time, so each burst differs from the one
        // before it.
        for (char &c : binary)
            c = char(c ^ 0x5A); // other bytes on screen than before
        recorder.recordReceived(Side::Server, binary + QByteArray("burst ") + QByteArray::number(burst));
        window->refresh();
        QVERIFY(view->isFollowing());
        QVERIFY2(view->visibleText().endsWith(QStringLiteral("burst %1").arg(burst)), qPrintable(view->visibleText()));
        // The view may put a paint off, so the test waits for the count to rise before it compares
        // pictures.
        QTRY_VERIFY(paints.paints > painted);
        QVERIFY(view->viewport()->grab().toImage() != before);
    }
}

// Over thousands of entries a following view's slider stays at the bottom while the range
// grows: the rows are repainted, the scroll bars only when the slider moves.
void tst_ConversationWindow::followingAFloodLeavesTheScrollBarsAlone()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    // Each chunk taller than the view, so the top row of the end is in the last entry.
    QByteArray chunk;
    // A hundred lines to a chunk, and 2000 chunks of them, so the range is in the thousands before
    // the first burst.
    for (int line = 0; line < 100; ++line)
        chunk += "line " + QByteArray::number(line) + '\n';
    for (int i = 0; i < 2000; ++i)
        recorder.recordReceived(Side::Client, chunk);
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    QScrollBar *vertical = view->verticalScrollBar();
    QTRY_COMPARE(vertical->value(), vertical->maximum());
    PaintCounter rows(view->viewport());
    PaintCounter verticalPaints(vertical);
    PaintCounter horizontalPaints(view->horizontalScrollBar());
    QTRY_VERIFY(view->isFollowing());
    // Set at burst 1 together with the cleared counters, so what is checked at the end covers
    // bursts 1 to 4.
    int maximumBefore = 0;
    // Counted from the second burst: the first refresh after opening repaints the whole window.
    for (int burst = 0; burst < 5; ++burst) {
        if (burst == 1) {
            maximumBefore = vertical->maximum();
            verticalPaints.paints = 0;
            horizontalPaints.paints = 0;
        }
        const int painted = rows.paints;
        for (int i = 0; i < 50; ++i)
            recorder.recordReceived(Side::Client, chunk + "burst " + QByteArray::number(burst) + '\n');
        window->refresh();
        // The rows have to be painted for each burst. Without this wait, a view that painted
        // nothing at all would pass the checks on the scroll bars.
        QTRY_VERIFY(rows.paints > painted);
        QApplication::processEvents();
    }
    QVERIFY(view->visibleText().endsWith(QStringLiteral("burst 4")));
    // Four counted bursts of 50 chunks add 200 entries, and the range grows by one for each of
    // them.
    QCOMPARE(vertical->maximum(), maximumBefore + 200);
    QCOMPARE(vertical->value(), vertical->maximum());
    // Value and maximum grew together, so the slider is where it was and there is nothing to
    // repaint on either bar.
    QCOMPARE(verticalPaints.paints, 0);
    QCOMPARE(horizontalPaints.paints, 0);

    // Where the slider moves, it is repainted.
    QTest::keyClick(view, Qt::Key_Home);
    QCOMPARE(vertical->value(), 0);
    QTRY_VERIFY(verticalPaints.paints > 0);
}

// The list sizes a column to its contents when a wider text comes, so that a counter that grows
// is not cut short.
void tst_ConversationWindow::connectionListWidensForGrowingCounters()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    recorder.recordReceived(Side::Client, QByteArray("x"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    auto *list = window->findChild<QTreeWidget *>(QStringLiteral("connectionList"));
    // Row 0 stands for all connections; the recorded client is row 1.
    QTreeWidgetItem *row = list->invisibleRootItem()->child(1);
    QVERIFY(row);
    constexpr int kBytesIn = 5;
    QCOMPARE(row->text(kBytesIn), QStringLiteral("1"));
    // The width for the single digit "1", to be compared with the width needed after the counter
    // has grown.
    const int narrow = list->header()->sectionSize(kBytesIn);
    // The same chunk again and again: counted each time, held once.
    const QByteArray chunk(4 << 20, 'x');
    for (int i = 0; i < 100; ++i)
        recorder.recordReceived(Side::Client, chunk);
    // 100 times 4194304 and the first byte: 419430401.
    const QString total = QString::number(1 + 100 * qint64(chunk.size()));
    // Non-digits are removed first, as the number may be shown with group separators.
    QTRY_COMPARE(row->text(kBytesIn).remove(QRegularExpression(QStringLiteral("\\D"))), total);
    const int wide = list->fontMetrics().horizontalAdvance(row->text(kBytesIn));
    // Guards the test itself: if the long number fitted into the old column, the check below would
    // hold without any widening.
    QVERIFY2(wide > narrow, "the test needs a text wider than the column was");
    QVERIFY(list->header()->sectionSize(kBytesIn) >= wide);
}

// While following, frames of the end are painted on a thread of their own: what it paints is
// what the window's thread paints, pixel for pixel, text and binary alike, frame after frame.
void tst_ConversationWindow::framesOfTheEndMatchAPaintOfTheWindow()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    QByteArray binary(3000, Qt::Uninitialized);
    // Neighbouring runs of 256 bytes are shifted by one, so rows painted in the wrong place show
    // up in the comparison.
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 37 + i / 256) & 0xFF);
    recorder.recordReceived(Side::Client, QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    QVERIFY(view->isFollowing());
    // Tells when a frame has been painted, so that the picture is taken after it and not while an
    // older one is still on the screen.
    QSignalSpy frames(view, &conversation::TranscriptView::followingFramePainted);
    // From the third frame on, the paint thread paints over the image of the frame before last.
    for (int burst = 0; burst < 4; ++burst) {
        for (char &c : binary)
            c = char(c ^ 0x33);
        recorder.recordReceived(Side::Server, binary);
        // Mixes two valid UTF-8 characters, of two and of three bytes, with FF and FE, which do
        // not occur in UTF-8, and ends in the burst's number.
        recorder.recordReceived(Side::Server, QByteArray("caf\xc3\xa9 \xe2\x82\xac \xff\xfe tail ") + QByteArray::number(burst) + '\n');
        // Cleared right before the refresh, so the wait below ends with the frame of this burst.
        frames.clear();
        window->refresh();
        QVERIFY(frames.wait());
        QCOMPARE(frames.last().first().toBool(), true);
        QVERIFY(view->visibleText().endsWith(QStringLiteral("tail %1").arg(burst)));
        const QImage fromThread = view->viewport()->grab().toImage();
        // Asking for the same highlight again paints anew on the window's thread.
        view->setHighlight(view->highlight());
        // Grabbed before the event loop runs again, so no newer frame can come between the two
        // pictures.
        const QImage fromWindow = view->viewport()->grab().toImage();
        QCOMPARE(fromThread, fromWindow);
        // The update that asked for is still due: a paint on the window's thread, which would
        // take the next burst's place.
        QApplication::processEvents();
    }
}

void tst_ConversationWindow::findHighlightsAndScrollsIntoView()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    for (int i = 0; i < 300; ++i)
        recorder.recordReceived(Side::Server, QByteArray("filler ") + QByteArray::number(i) + "\n");
    // The word is split between two chunks. The search has to go through the stream of the
    // direction and not through one chunk at a time.
    recorder.recordReceived(Side::Server, QByteArray("a ne"));
    recorder.recordReceived(Side::Server, QByteArray("edle here\n"));
    for (int i = 0; i < 300; ++i)
        recorder.recordReceived(Side::Server, QByteArray("more ") + QByteArray::number(i) + "\n");
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    QTest::keyClick(view, Qt::Key_Home);
    QVERIFY(!view->visibleText().contains(QStringLiteral("needle")));
    // In capitals, so that it is missed with the case box ticked and found without it.
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("NEEDLE"));
    window->findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(true);
    QSignalSpy finished(window, &ConversationWindow::searchFinished);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findNext")), Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    // takeFirst() also empties the spy, so the count of 1 can be awaited again for the second
    // search.
    QCOMPARE(finished.takeFirst().at(0).toBool(), false);
    window->findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(false);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findNext")), Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), true);
    const conversation::StreamRange match = view->highlight();
    // Six bytes, the length of "needle", although they lie in two chunks.
    QCOMPARE(match.to - match.from, 6);
    QCOMPARE(match.direction, Direction::ServerToRelay);
    // The halves stand in rows of their own with a header between them, so each is looked for by
    // itself.
    QVERIFY2(view->visibleText().contains(QStringLiteral("a ne")), qPrintable(view->visibleText()));
    QVERIFY(view->visibleText().contains(QStringLiteral("edle here")));
    QVERIFY(window->searchStatus().startsWith(QStringLiteral("Found")));
    // The highlight is painted: the view's picture changes with it.
    const QImage lit = view->viewport()->grab().toImage();
    view->setHighlight({});
    QVERIFY(view->viewport()->grab().toImage() != lit);
}

void tst_ConversationWindow::findWrapsAndSearchesWhatIsShown_data()
{
    // fromTheTop chooses where the search starts, hiddenBox names a check box to clear first, and
    // status is the start of the expected message. An empty shownLine means that nothing may be
    // found.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<bool>("forwards");
    QTest::addColumn<bool>("fromTheTop");
    QTest::addColumn<QString>("hiddenBox");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("shownLine");
    // "first " is six bytes long, hence offset 6. The window opens at the newest traffic, below
    // the match, so Next has to wrap.
    QTest::newRow("next from the newest wraps to the start")
        << "needle" << false << true << false << QString() << "Wrapped to the start. Found at offset 6 of client→relay"
        << "first needle";
    // "first needle" and its newline take 13 bytes and "last " five more, which makes 18. The
    // server's filler in between belongs to another stream and does not count.
    QTest::newRow("previous from the top wraps to the end")
        << "straw" << false << false << true << QString() << "Wrapped to the end. Found at offset 18 of client→relay"
        << "last straw";
    QTest::newRow("next below the top finds it without wrapping")
        << "straw" << false << true << true << QString() << "Found at offset 18 of client→relay" << "last straw";
    QTest::newRow("an event line is searched")
        << "5000 connected" << false << true << false << QString() << "Wrapped to the start. Found in the event at"
        << "Client 127.0.0.1 5000 connected";
    QTest::newRow("a direction filtered out is not searched")
        << "needle" << false << true << false << "showClientToRelay" << "Not found" << QString();
    QTest::newRow("hidden events are not searched")
        << "5000 connected" << false << true << false << "showEvents" << "Not found" << QString();
    // These are the bytes of "5000", which stands in the event line but nowhere in the traffic.
    QTest::newRow("hex bytes are looked for in the traffic only")
        << "35 30 30 30" << true << true << false << QString() << "Not found" << QString();
}

void tst_ConversationWindow::findWrapsAndSearchesWhatIsShown()
{
    QFETCH(QString, text);
    QFETCH(bool, hex);
    QFETCH(bool, forwards);
    QFETCH(bool, fromTheTop);
    QFETCH(QString, hiddenBox);
    QFETCH(QString, status);
    QFETCH(QString, shownLine);
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    recorder.recordReceived(Side::Client, QByteArray("first needle\n"));
    // Filler of the other direction keeps the first and the last client line more than a screen
    // apart.
    for (int i = 0; i < 300; ++i)
        recorder.recordReceived(Side::Server, QByteArray("filler ") + QByteArray::number(i) + "\n");
    recorder.recordReceived(Side::Client, QByteArray("last straw\n"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    if (!hiddenBox.isEmpty())
        window->findChild<QCheckBox *>(hiddenBox)->setChecked(false);
    conversation::TranscriptView *view = window->view();
    if (fromTheTop)
        QTest::keyClick(view, Qt::Key_Home);
    else
        QVERIFY(!view->visibleText().contains(QStringLiteral("needle")));
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(text);
    window->findChild<QCheckBox *>(QStringLiteral("findHex"))->setChecked(hex);
    QSignalSpy finished(window, &ConversationWindow::searchFinished);
    QTest::mouseClick(window->findChild<QPushButton *>(forwards ? QStringLiteral("findNext") : QStringLiteral("findPrevious")),
                      Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    // Whether a match is expected follows from shownLine, which needs no column of its own.
    QCOMPARE(finished.takeFirst().at(0).toBool(), !shownLine.isEmpty());
    QVERIFY2(window->searchStatus().startsWith(status), qPrintable(window->searchStatus()));
    // The general status line has to carry the outcome of the search too.
    QCOMPARE(window->statusText(), window->searchStatus());
    // Assistive tools read the outcome as the status line's name.
    QAccessibleInterface *said = QAccessible::queryAccessibleInterface(window->findChild<QLabel *>(QStringLiteral("conversationStatus")));
    QVERIFY(said);
    QCOMPARE(said->text(QAccessible::Name), window->searchStatus());
    if (!shownLine.isEmpty()) {
        QVERIFY2(view->visibleText().contains(shownLine), qPrintable(view->visibleText()));
        // The match is painted: the picture changes when it is taken away.
        const QImage lit = view->viewport()->grab().toImage();
        view->setHighlight({});
        QVERIFY(view->viewport()->grab().toImage() != lit);
    }
}

void tst_ConversationWindow::findNextWalksEveryMatchRound()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    for (int i = 0; i < 3; ++i) {
        recorder.recordReceived(Side::Server, QByteArray("mark ") + QByteArray::number(i) + "\n");
        // A hundred chunks between the marks, so each step has to scroll to the next one.
        for (int j = 0; j < 100; ++j)
            recorder.recordReceived(Side::Client, QByteArray("filler\n"));
    }
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    QTest::keyClick(window->view(), Qt::Key_Home);
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("mark"));
    QSignalSpy finished(window, &ConversationWindow::searchFinished);
    // Starts a search and waits for its end. The spy has to be empty at the start, which the
    // takeFirst() after each call sees to.
    const auto next = [&](bool forwards) {
        window->find(forwards);
        return finished.count() == 1 || finished.wait(10000);
    };
    // Three marks at offsets 0, 7 and 14 of server→relay: Next walks them and comes round,
    // Previous walks them back.
    const QStringList walk = {"Found at offset 0 ", "Found at offset 7 ", "Found at offset 14 ",
                              "Wrapped to the start. Found at offset 0 "};
    for (const QString &expected : walk) {
        QVERIFY(next(true));
        QVERIFY(finished.takeFirst().at(0).toBool());
        QVERIFY2(window->searchStatus().startsWith(expected), qPrintable(window->searchStatus()));
    }
    // The walk ended on the first mark again, so one step back has to wrap to the last.
    QVERIFY(next(false));
    QVERIFY(finished.takeFirst().at(0).toBool());
    QVERIFY2(window->searchStatus().startsWith(QStringLiteral("Wrapped to the end. Found at offset 14 ")),
             qPrintable(window->searchStatus()));
}

void tst_ConversationWindow::findSearchesHeaderLinesOfARealConnection_data()
{
    // "server's header": the server's header line as shown, up to its direction
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("forwards");
    QTest::addColumn<QString>("hiddenBox");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("direction"); // of the chunk whose header is found; -1 none
    // Capitals, to show that headers are searched without regard to case as well. The view opens
    // below the first headers, so Next reaches this one after wrapping.
    QTest::newRow("a size in a header, after wrapping")
        << "777 BYTES" << true << QString() << false
        << "Wrapped to the start. Found in the header of the chunk at offset 0 of client→relay in #" << int(Direction::ClientToRelay);
    QTest::newRow("a time in a header") << "server's header" << false << QString() << false
                                        << "Found in the header of the chunk at offset 0 of server→relay in #"
                                        << int(Direction::ServerToRelay);
    // The server's answer is the one chunk in this direction, so going backwards from the end
    // leads to its header.
    QTest::newRow("a direction word") << "server→relay" << false << QString() << false
                                      << "Found in the header of the chunk at offset 0 of server→relay in #"
                                      << int(Direction::ServerToRelay);
    // With the direction switched off, its headers are not shown and must not be searched.
    QTest::newRow("a hidden direction hides its headers")
        << "server→relay" << true << "showServerToRelay" << false << "Not found" << -1;
    QTest::newRow("the raw view has no header lines") << "777 bytes" << true << QString() << true << "Not found" << -1;
    QTest::newRow("in neither header nor traffic")
        << "nowhere in this exchange" << true << QString() << false << "Not found" << -1;
}

// Text shown only in a chunk's header line is found there, highlighted on screen, and only
// while the view shows that header.
void tst_ConversationWindow::findSearchesHeaderLinesOfARealConnection()
{
    QFETCH(QString, text);
    QFETCH(bool, forwards);
    QFETCH(QString, hiddenBox);
    QFETCH(bool, raw);
    QFETCH(QString, status);
    QFETCH(int, direction);
    RelayedExchange exchange;
    QVERIFY(exchange.run());
    ConversationWindow *window = openConversation(exchange.f);
    QVERIFY(window);
    const conversation::TranscriptModel &model = window->model();
    const qint64 server = firstChunkOf(model, Direction::ServerToRelay);
    QVERIFY(server >= 0);
    if (text == QLatin1String("server's header")) {
        const QString header = model.row(server, 0).text;
        // "server→relay" is 12 characters long, so the text runs from the start of the line to the
        // end of the direction.
        text = header.left(header.indexOf(QStringLiteral("server→relay")) + 12);
        QVERIFY2(text.startsWith(QStringLiteral(">> ") + conversation::TranscriptModel::timeText(model.chunkOf(server).time)),
                 qPrintable(text));
    }
    // The text is in no byte of the traffic.
    for (const session::ChunkRecord &chunk : exchange.f.window->recorder().chunks())
        QVERIFY(!exchange.f.window->recorder().bytesOf(chunk).contains(text.toUtf8()));
    // Filters and view are set before the search, as it covers what is shown when it starts.
    if (!hiddenBox.isEmpty())
        window->findChild<QCheckBox *>(hiddenBox)->setChecked(false);
    if (raw)
        QTest::mouseClick(window->findChild<QRadioButton *>(QStringLiteral("viewRaw")), Qt::LeftButton);
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(text);
    QVERIFY(findOnce(window, forwards));
    QVERIFY2(window->searchStatus().startsWith(status), qPrintable(window->searchStatus()));
    conversation::TranscriptView *view = window->view();
    // A failed search leaves neither kind of highlight: not the one in a header or event line, nor
    // the one in the traffic.
    if (direction < 0) {
        QCOMPARE(view->eventHighlight().entry, -1);
        QVERIFY(view->highlight().isEmpty());
        return;
    }
    const qint64 entry = firstChunkOf(model, Direction(direction));
    QCOMPARE(view->eventHighlight().entry, entry);
    // The highlight covers the text in the header line as painted.
    const QString header = model.row(entry, 0).text;
    // The highlight counts UTF-8 bytes, not characters. The arrow takes three bytes, so positions
    // after it would be off by two if they were applied to the QString.
    const QByteArray utf8 = header.toUtf8();
    const conversation::TranscriptView::EventHighlight lit = view->eventHighlight();
    QCOMPARE(QString::fromUtf8(utf8.mid(lit.from, lit.to - lit.from)).compare(text, Qt::CaseInsensitive), 0);
    QVERIFY2(view->visibleText().contains(header), qPrintable(view->visibleText()));
    const QImage shown = view->viewport()->grab().toImage();
    view->setHighlight({});
    // The picture has to change once the highlight is gone, which shows that it was painted and
    // not merely noted.
    QVERIFY(view->viewport()->grab().toImage() != shown);
}

// Next goes from the client's header to the relay's copy of it and on round; Previous back.
void tst_ConversationWindow::findNextWalksHeaderLinesAndComesRound()
{
    RelayedExchange exchange;
    QVERIFY(exchange.run());
    ConversationWindow *window = openConversation(exchange.f);
    QVERIFY(window);
    const conversation::TranscriptModel &model = window->model();
    const qint64 received = firstChunkOf(model, Direction::ClientToRelay);
    const qint64 sent = firstChunkOf(model, Direction::RelayToServer);
    // The relay's copy is recorded after the client's chunk, so it comes later in the transcript.
    // The order of the walk below rests on this.
    QVERIFY(received >= 0 && sent > received);
    // One write on loopback arrives whole: both lines say "777 bytes".
    QCOMPARE(model.chunkOf(received).size(), 777);
    QCOMPARE(model.chunkOf(sent).size(), 777);
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("777 bytes"));
    QTest::keyClick(window->view(), Qt::Key_Home);
    // Two headers say "777 bytes". From the top, two steps forwards find them and the third wraps;
    // back from the first wraps to the second, and one more step returns to the first.
    const struct
    {
        bool forwards;
        qint64 entry;
        const char *status;
    } walk[] = {{true, received, "Found in the header of the chunk at offset 0 of client→relay"},
                {true, sent, "Found in the header of the chunk at offset 0 of relay→server"},
                {true, received, "Wrapped to the start. Found in the header of the chunk at offset 0 of client→relay"},
                {false, sent, "Wrapped to the end. Found in the header of the chunk at offset 0 of relay→server"},
                {false, received, "Found in the header of the chunk at offset 0 of client→relay"}};
    for (const auto &step : walk) {
        QVERIFY(findOnce(window, step.forwards));
        // The messages contain an arrow, so the literals are read as UTF-8.
        QVERIFY2(window->searchStatus().startsWith(QString::fromUtf8(step.status)), qPrintable(window->searchStatus()));
        QCOMPARE(window->view()->eventHighlight().entry, step.entry);
    }
}

void tst_ConversationWindow::copyOfTheRawViewReadsBackToTheBytes()
{
    WindowFixture f;
    // The length is given and counts 33 bytes. The path spells out "CR" and "x9B" in plain
    // letters, so a copy that wrote the real bytes the same way could not be read back.
    const QByteArray sent("GET /literal-CR-x9B HTTP/1.0\r\n\x9b\\\n", 33);
    f.window->recorder().recordReceived(Side::Client, sent);
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    QTest::mouseClick(window->findChild<QRadioButton *>(QStringLiteral("viewRaw")), Qt::LeftButton);
    conversation::TranscriptView *view = window->view();
    // The screen keeps its marks (a picture, or the name where the font has no pictures).
    QTRY_VERIFY2(view->visibleText().contains(QRegularExpression(QStringLiteral("HTTP/1\\.0(\u240D|CR)"))),
                 qPrintable(view->visibleText()));
    // Emptied first, so that text left from before cannot pass for the copy.
    QApplication::clipboard()->clear();
    view->setFocus();
    QTest::keySequence(view, QKeySequence::Copy);
    const QString copied = QApplication::clipboard()->text();
    // A carriage return is copied as \r, a newline as \n followed by a real line break, the byte
    // 9B as \x9b, and a backslash as two.
    QCOMPARE(copied, QStringLiteral("GET /literal-CR-x9B HTTP/1.0\\r\\n\n\\x9b\\\\\\n"));
    QByteArray back;
    // The real line breaks are there for the reader alone. Splitting at them and joining the
    // unescaped lines gives back the 33 bytes.
    for (const QString &line : copied.split(u'\n'))
        back += conversation::TranscriptEscape::unescaped(line);
    QCOMPARE(back, sent);
}

void tst_ConversationWindow::scrollsToTheEndOfALongEventLine_data()
{
    // The length of the certificate text in the event, chosen to make lines several times as wide
    // as the window.
    QTest::addColumn<int>("certificateChars");
    QTest::newRow("a handshake with one certificate") << 260;
    QTest::newRow("a handshake with two certificates") << 600;
}

void tst_ConversationWindow::scrollsToTheEndOfALongEventLine()
{
    QFETCH(int, certificateChars);
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    EndpointEvent handshake = acceptedEvent();
    handshake.kind = EndpointEvent::Kind::TlsEstablished;
    handshake.text = QStringLiteral("TLS with Client 127.0.0.1 5000: TLSv1.3, TLS_AES_256_GCM_SHA384; certificate shown: ")
                     + QString(certificateChars, u'c') + QStringLiteral(" SHA-256 45:FB:CF:F6");
    recorder.recordEvent(Side::Client, handshake);
    recorder.recordReceived(Side::Client, QByteArray("GET / HTTP/1.1\r\n\r\n"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    // A fixed size, so that the line is wider than the view whatever size the window opens in.
    window->resize(900, 600);
    conversation::TranscriptView *view = window->view();
    QTRY_VERIFY(view->visibleText().contains(QStringLiteral("GET / HTTP/1.1")));
    QString line;
    for (qint64 entry = 0; entry < window->model().entryCount(); ++entry) {
        if (window->model().isEvent(entry) && window->model().eventText(entry).contains(u"SHA-256"))
            line = window->model().eventText(entry);
    }
    // The model has to keep the whole line; if it were cut there, the width measured below would
    // prove nothing.
    QVERIFY(line.endsWith(QStringLiteral("SHA-256 45:FB:CF:F6")));
    // Scrolled fully to the right, the line's last character is inside the viewport.
    QScrollBar *across = view->horizontalScrollBar();
    QTRY_VERIFY(across->maximum() > 0);
    QFont italic = view->font(); // as events are painted
    italic.setItalic(true);
    // Rounded up, so that a fraction of a pixel at the end of the line counts as needed.
    const int lineWidth = int(std::ceil(QFontMetricsF(italic).horizontalAdvance(line)));
    // The largest scroll position plus the width in view has to reach the end of the line: one of
    // 3000 pixels in a view of 700 needs a maximum of at least 2300.
    QVERIFY2(across->maximum() + view->viewport()->width() >= lineWidth,
             qPrintable(QStringLiteral("%1 + %2 < %3").arg(across->maximum()).arg(view->viewport()->width()).arg(lineWidth)));
}

void tst_ConversationWindow::scrollRangeEndsAtTheLastRow_data()
{
    // How many one-line chunks come first and how many lines the last chunk has. The rows vary
    // whether the last screen consists of many entries or lies within one.
    QTest::addColumn<int>("chunks");
    QTest::addColumn<int>("lastChunkLines");
    QTest::newRow("many short chunks") << 500 << 1;
    QTest::newRow("a last chunk taller than the view") << 50 << 300;
    QTest::newRow("a last chunk a little shorter than the view") << 50 << 5;
}

void tst_ConversationWindow::scrollRangeEndsAtTheLastRow()
{
    QFETCH(int, chunks);
    QFETCH(int, lastChunkLines);
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    for (int i = 0; i < chunks; ++i)
        recorder.recordReceived(Side::Client, QByteArray("line ") + QByteArray::number(i) + "\n");
    QByteArray last;
    for (int i = 0; i < lastChunkLines; ++i)
        last += QByteArray("last ") + QByteArray::number(i) + "\n";
    recorder.recordReceived(Side::Server, last);
    // Lines are numbered from 0, so a last chunk of 300 lines ends in "last 299".
    const QString lastRow = QStringLiteral("last %1").arg(lastChunkLines - 1);
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    QScrollBar *bar = view->verticalScrollBar();
    // Both conditions are needed. The last row at the bottom is not enough, as a view scrolled too
    // far would show it too, with fewer lines than it has room for.
    const auto endsAtTheBottom = [view, &lastRow] {
        const QStringList lines = view->visibleText().split(u'\n');
        return lines.size() == view->visibleRows() && lines.back() == lastRow;
    };
    // Opened at the newest traffic: the slider is at the end of its range.
    QTRY_VERIFY2(endsAtTheBottom(), qPrintable(view->visibleText()));
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->maximum() > 0);
    // From the top, dragged to the end, and stepped past it: the last row stays at the bottom.
    QTest::keyClick(view, Qt::Key_Home);
    // Home has to reach the very start of the range, not merely leave the end.
    QCOMPARE(bar->value(), 0);
    QVERIFY(!endsAtTheBottom());
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    QVERIFY2(endsAtTheBottom(), qPrintable(view->visibleText()));
    // Stepping and paging at the maximum must not move the view; otherwise empty rows would appear
    // below the last one.
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    QVERIFY2(endsAtTheBottom(), qPrintable(view->visibleText()));
    QCOMPARE(bar->value(), bar->maximum());
    // The keyboard has a path of its own into the view and has to stop at the same place.
    QTest::keyClick(view, Qt::Key_PageDown);
    QVERIFY2(endsAtTheBottom(), qPrintable(view->visibleText()));
    // One step up from the end leaves the last row.
    bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    QVERIFY(!endsAtTheBottom());
}

void tst_ConversationWindow::escapeAndCloseKeyCloseTheWindow_data()
{
    // The key is sent to the widget named by focus, because a line edit or a list may handle a key
    // itself before the window sees it.
    QTest::addColumn<QKeySequence>("key");
    QTest::addColumn<QString>("focus");
    QTest::newRow("Esc in the transcript") << QKeySequence(Qt::Key_Escape) << "transcript";
    QTest::newRow("Esc in the find box") << QKeySequence(Qt::Key_Escape) << "findText";
    QTest::newRow("Ctrl+W in the transcript") << QKeySequence(QKeySequence::Close) << "transcript";
    QTest::newRow("Ctrl+W in the connection list") << QKeySequence(QKeySequence::Close) << "connectionList";
}

void tst_ConversationWindow::escapeAndCloseKeyCloseTheWindow()
{
    QFETCH(QKeySequence, key);
    QFETCH(QString, focus);
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    for (int round = 0; round < 2; ++round) {
        // Opened again after it closed, the keys still work.
        ConversationWindow *window = openConversation(f);
        QVERIFY(window);
        auto *target = window->findChild<QWidget *>(focus);
        QVERIFY(target);
        target->setFocus();
        QTest::keySequence(target, key);
        // Closing may take a turn of the event loop, so it is waited for.
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(f.window->isVisible());
    }
}

void tst_ConversationWindow::escapeStopsASearchFirst()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    // Gigabytes of shared filler that a search without case walks a byte at a time.
    const QByteArray filler(64 * 1024, 'x');
    // 50000 times 64 KiB is about 3 GiB, but each chunk refers to the same buffer, so next to no
    // memory is used.
    for (int i = 0; i < 50000; ++i)
        recorder.recordReceived(Side::Client, filler);
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("NOTxx"));
    window->findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(false);
    // From the top, the whole recording lies ahead of the search, which therefore is still running
    // when Escape comes.
    QTest::keyClick(window->view(), Qt::Key_Home);
    window->find(true);
    QVERIFY(window->isSearching());
    QTest::keyClick(window->view(), Qt::Key_Escape);
    // Cancelling takes effect within the key press. The window stays open, and only the second
    // Escape closes it.
    QVERIFY(!window->isSearching());
    QCOMPARE(window->searchStatus(), QStringLiteral("Search cancelled"));
    QVERIFY(window->isVisible());
    QTest::keyClick(window->view(), Qt::Key_Escape);
    QTRY_VERIFY(!window->isVisible());
}

void tst_ConversationWindow::fileDialogsOpenWhereTheirKindWasLastSaved()
{
    WindowFixture f;
    f.window->recorder().recordReceived(Side::Client, QByteArray("saved\n"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    QTemporaryDir texts;
    QTemporaryDir captures;
    QSignalSpy saved(window, &ConversationWindow::saveFinished);
    QString openedIn;
    // Arms the helper, starts the save and waits for its end. The order counts, as
    // saveTranscript() stays in the dialog until the helper has accepted it.
    const auto saveTo = [&](ViewMode mode, const QString &target) {
        acceptNextFileDialogIn(target, openedIn);
        window->saveTranscript(mode);
        return saved.count() == 1 || saved.wait(10000);
    };

    QVERIFY(saveTo(ViewMode::Text, texts.filePath(QStringLiteral("one.txt"))));
    QVERIFY(saved.takeFirst().at(0).toBool());
    const QString firstFolder = openedIn;
    QVERIFY(!firstFolder.isEmpty());
    // The first dialog must not open in the target folder by chance, or the later checks could not
    // tell a remembered folder from the default.
    QVERIFY(firstFolder != QDir(texts.path()).absolutePath());

    // A capture is another kind: its dialog does not open where the text went.
    acceptNextFileDialogIn(captures.filePath(QStringLiteral("one.pcapng")), openedIn);
    window->exportCapture();
    // Still the starting folder: saving a text has not changed where captures open.
    QCOMPARE(openedIn, firstFolder);
    // An export is written in the background, and tells its end as a save does.
    QVERIFY(saved.count() == 1 || saved.wait(10000));
    QVERIFY(saved.takeFirst().at(0).toBool());
    QVERIFY(QFileInfo::exists(captures.filePath(QStringLiteral("one.pcapng"))));

    // Each kind opens where it was last saved.
    QVERIFY(saveTo(ViewMode::Hex, texts.filePath(QStringLiteral("two.txt"))));
    QVERIFY(saved.takeFirst().at(0).toBool());
    // A hex dump is saved after a text and opens where the text went, so these two count as one
    // kind.
    QCOMPARE(openedIn, QDir(texts.path()).absolutePath());
    acceptNextFileDialogIn(captures.filePath(QStringLiteral("two.pcapng")), openedIn);
    window->exportCapture();
    QCOMPARE(openedIn, QDir(captures.path()).absolutePath());
    // An export is written in the background, and tells its end as a save does.
    QVERIFY(saved.count() == 1 || saved.wait(10000));
    QVERIFY(saved.takeFirst().at(0).toBool());
    QVERIFY(QFileInfo::exists(captures.filePath(QStringLiteral("two.pcapng"))));
}

// The check itself, on a window made to clash in each way it looks at.
void tst_ConversationWindow::accessKeyCheckSeesEveryKindOfClash()
{
    QWidget window;
    window.setObjectName(QStringLiteral("clashing"));
    // Two controls on Alt+P: the button itself and, below, a label that passes its key on to its
    // buddy.
    auto *previous = new QPushButton(QStringLiteral("&Previous"), &window);
    previous->setObjectName(QStringLiteral("previous"));
    auto *label = new QLabel(QStringLiteral("&Pattern:"), &window);
    label->setBuddy(new QLineEdit(&window));
    // A label without a buddy has no access key.
    new QLabel(QStringLiteral("&Xylophone"), &window);
    // Shares X with the label above. That label has no buddy and so no key, which means there is
    // no clash here.
    new QCheckBox(QStringLiteral("He&x"), &window);
    auto *withMenu = new QPushButton(QStringLiteral("&Menu"), &window);
    auto *menu = new QMenu(withMenu);
    // Open and Other clash within the menu. The third entry shares its key with the button that
    // opens the menu, which is allowed.
    menu->addAction(QStringLiteral("&Open"));
    menu->addAction(QStringLiteral("&Other"));
    menu->addAction(QStringLiteral("&Menu item"));
    withMenu->setMenu(menu);
    const QStringList clashes = accesskeys::clashesIn(&window);
    // Exactly the two clashes, so a false report of Alt+X or Alt+M would fail here as well.
    QCOMPARE(clashes.size(), 2);
    QVERIFY2(clashes.filter(QStringLiteral("Alt+P in clashing: Previous (previous), Pattern:")).size() == 1,
             qPrintable(clashes.join(u'\n')));
    QVERIFY2(clashes.filter(QStringLiteral("Alt+O in menu")).size() == 1, qPrintable(clashes.join(u'\n')));
    // The same key in the window and in one of its menus is no clash: the menu's works only
    // while it is open.
    QVERIFY(clashes.filter(QStringLiteral("Alt+M")).isEmpty());
}

void tst_ConversationWindow::accessKeysAreUniqueInEachWindow_data()
{
    QTest::addColumn<QString>("window");
    // A lower limit on the captions found. A walk over an empty or wrong window finds no clash
    // either, and would pass without it.
    QTest::addColumn<int>("fewestCaptions"); // that the walk must find, so that it walked
    QTest::newRow("conversation window") << QStringLiteral("conversation") << 10;
    QTest::newRow("conversation window holding a chunk") << QStringLiteral("conversation holding") << 14;
    QTest::newRow("faults window") << QStringLiteral("faults") << 5;
    QTest::newRow("capture window") << QStringLiteral("capture") << 3;
}

// Every window the program adds to the main window: each control's access key is its own.
void tst_ConversationWindow::accessKeysAreUniqueInEachWindow()
{
    QFETCH(QString, window);
    QFETCH(int, fewestCaptions);
    WindowFixture f;
    QWidget *opened = nullptr;
    // The capture window has no parent, so it is owned here. Declared after the fixture, it is
    // destroyed before it.
    std::unique_ptr<replaywindow::CaptureWindow> capture;
    if (window == QLatin1String("conversation")) {
        opened = openConversation(f);
    } else if (window == QLatin1String("conversation holding")) {
        // With the hold queue's pane shown and its buttons enabled.
        faults::FaultSettings settings;
        // With holding switched on, the pushed bytes stay in the queue. The pane appears for them,
        // and its captions are checked along with the rest.
        settings.of(faults::Way::ClientToServer).hold = true;
        f.window->trafficFaults().setSettings(settings);
        f.window->trafficFaults().stage(faults::Way::ClientToServer).push("held");
        opened = openConversation(f);
        QVERIFY(opened);
        auto *pane = opened->findChild<faults::HoldQueuePane *>(QStringLiteral("holdQueuePane"));
        QVERIFY(pane);
        QTRY_VERIFY(pane->isVisible());
        QTRY_COMPARE(pane->queue()->list()->topLevelItemCount(), 1);
    } else if (window == QLatin1String("faults")) {
        QTest::mouseClick(f.control<QWidget>("statusFaultsLink"), Qt::LeftButton);
        opened = f.window->findChild<QWidget *>(QStringLiteral("faultsPanel"));
    } else if (window == QLatin1String("capture")) {
        capture = std::make_unique<replaywindow::CaptureWindow>();
        capture->show();
        opened = capture.get();
    }
    // opened is still nullptr when the row's name matched no branch, which is reported like a
    // window that did not open.
    QVERIFY2(opened && QTest::qWaitForWindowExposed(opened), "the window did not open");
    // The walk takes the controls of this window: it must be one of its own.
    QVERIFY(opened->isWindow());
    int captions = 0;
    for (const QAbstractButton *button : opened->findChildren<QAbstractButton *>())
        captions += accesskeys::of(button->text()).isEmpty() ? 0 : 1;
    // A label counts only with a buddy, as its access key has nowhere to go without one.
    for (const QLabel *label : opened->findChildren<QLabel *>())
        captions += label->buddy() && !accesskeys::of(label->text()).isEmpty() ? 1 : 0;
    QVERIFY2(captions >= fewestCaptions, qPrintable(QStringLiteral("the walk found %1 captions with access keys").arg(captions)));
    const QStringList clashes = accesskeys::clashesIn(opened);
    QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(u'\n')));
}

void tst_ConversationWindow::charactersNoFontHasArePaintedAsABox()
{
    const auto coverage = FontCoverage::ofInstalledFonts();
    // Empty when the installed fonts cover each character tried. The painting of a missing one
    // cannot be shown then, and the test is skipped.
    const std::optional<QString> missing = printableWithoutFont(*coverage);
    if (!missing)
        QSKIP("this machine has a font for every script tried");
    // A recorder and a model are enough, without a window. Entry 0 holds the character no font has
    // and entry 1 a real U+25A1 in the same place.
    session::SessionRecorder recorder;
    recorder.recordReceived(Side::Client, (QStringLiteral("x") + *missing + QStringLiteral("y\n")).toUtf8());
    recorder.recordReceived(Side::Client, QStringLiteral("x\u25A1y\n").toUtf8());
    conversation::TranscriptModel model(recorder);
    // The data row of an entry, alone in a frame.
    const auto frameOf = [&](qint64 entry, std::shared_ptr<const FontCoverage> fonts) {
        conversation::TranscriptFrame frame;
        frame.size = QSize(200, 40);
        frame.font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        frame.palette = QApplication::palette();
        frame.fontCoverage = std::move(fonts);
        // Data rows alone are put into the frame; the headers hold sizes and times that can differ
        // between the two entries.
        for (qint64 r = 0; r < model.rowCount(entry); ++r)
            if (model.row(entry, r).kind == conversation::Row::Kind::Data)
                frame.lines.push_back({model.row(entry, r), {}});
        return frame;
    };
    conversation::TranscriptPainter painter;
    const QImage boxed = painter.render(frameOf(0, coverage));
    // With the coverage given, the missing character has to look exactly like U+25A1 drawn as
    // ordinary text.
    QCOMPARE(boxed, painter.render(frameOf(1, nullptr)));
    // Without the coverage the character goes to Qt as it is, and looks otherwise.
    QVERIFY(painter.render(frameOf(0, nullptr)) != boxed);
}

void tst_ConversationWindow::saveRawThroughTheFileDialog()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end.
    QByteArray first("\x00\x01\x02 binary\r\n", 12);
    QByteArray second(3000, '\xff');
    recorder.recordReceived(Side::Client, first);
    recorder.recordReceived(Side::Client, second);
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    const QString target = f.logDir.filePath(QStringLiteral("saved.bin"));
    bool dialogSeen = false;
    // Set before saveRaw(), which does not return until the dialog has been accepted from here.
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
    // The bytes are written on a thread of their own.
    QTRY_VERIFY(!window->isSaving());
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // The chunks follow each other without anything in between, so the file is the stream as it
    // was received.
    QCOMPARE(saved.readAll(), first + second);
}

void tst_ConversationWindow::droppedTrafficIsMarkedAndFindAndSaveSaySo()
{
    QTemporaryDir boxes;
    QVERIFY(boxes.isValid());
    WindowFixture f(boxes.path());
    QVERIFY(f.window->boxStore());
    // Four mebibytes for sixteen of traffic, so the greater part has to be dropped.
    f.window->setDiskBudget(qint64(4) << 20);
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    // The window is open while the oldest chunks go: it follows them.
    QByteArray sent;
    for (int i = 0; i < 16 * 16; ++i) {
        // Seven digits and a newline, 8192 times over, are 65536 bytes. 256 such chunks make 16
        // MiB, and the number tells them apart.
        QByteArray chunk = QByteArray::number(i).rightJustified(7, '0').append('\n').repeated(8 * 1024);
        // Nine bytes replaced by nine, so the chunk keeps its size. This text lies in the first
        // chunk, which will be dropped; the other is put into one of the last eight chunks, which
        // are kept.
        if (i == 0)
            chunk.replace(0, 9, "OLDNEEDLE");
        if (i == 16 * 16 - 8)
            chunk.replace(100, 9, "NEWNEEDLE");
        recorder.recordReceived(Side::Client, chunk);
        // A copy of the whole stream, against which offsets and saved bytes are checked later.
        sent += chunk;
        // Lets the window and the dropping take their turn while traffic still comes in.
        if (i % 8 == 0)
            QCoreApplication::processEvents();
    }
    QTRY_VERIFY(recorder.droppedChunks() > 0);
    // The window has taken in every chunk.
    const conversation::TranscriptModel &model = window->model();
    QTRY_VERIFY(model.entryCount() > 0 && !model.isEvent(model.entryCount() - 1)
                && model.chunkIndex(model.entryCount() - 1) == qint64(recorder.chunks().size()) - 1);
    // Entry 0 is the event of the connection; the mark for what was dropped takes the place right
    // after it.
    QVERIFY(model.isDroppedMarker(1));
    const quint32 client = recorder.connections()[0].id;
    // The offset in the stream at which the kept bytes begin. Above 0, it shows that the start of
    // this connection is gone.
    const qint64 keptFrom = recorder.keptStreamStart(client, Direction::ClientToRelay);
    QVERIFY(keptFrom > 0);
    const QString note = QStringLiteral("; older traffic was dropped");

    auto *findText = window->findChild<QLineEdit *>(QStringLiteral("findText"));
    QSignalSpy finished(window, &ConversationWindow::searchFinished);
    findText->setText(QStringLiteral("OLDNEEDLE"));
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findNext")), Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), false);
    // The records of dropped chunks stay at the front of the list, so their number is the index of
    // the first one kept.
    const session::ChunkRecord firstKept = recorder.chunks()[recorder.droppedChunks()];
    QCOMPARE(window->searchStatus(), QStringLiteral("Not found. Searched from %1%2")
                                         .arg(conversation::TranscriptModel::timeText(firstKept.time), note));
    findText->setText(QStringLiteral("NEWNEEDLE"));
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findNext")), Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QCOMPARE(finished.takeFirst().at(0).toBool(), true);
    QVERIFY2(window->searchStatus().contains(QStringLiteral("Found at offset ")) && window->searchStatus().endsWith(note),
             qPrintable(window->searchStatus()));
    // Offsets go on counting from the first byte received, dropped or not: 248 chunks of 65536
    // bytes and 100 more make 16253028.
    QCOMPARE(window->view()->highlight().from, qint64(sent.indexOf("NEWNEEDLE")));

    // At the top, the marked line stands where the dropped chunks were.
    QTest::keyClick(window->view(), Qt::Key_Home);
    QTRY_VERIFY2(window->view()->visibleText().contains(DiskBudget::droppedText(recorder.droppedBytes())),
                 qPrintable(window->view()->visibleText()));
    QVERIFY(!window->view()->visibleText().contains(QStringLiteral("OLDNEEDLE")));

    // The raw bytes saved are what is kept, byte for byte, and the message says what is not.
    const QString target = f.logDir.filePath(QStringLiteral("kept.bin"));
    bool seen = false;
    acceptNextFileDialog(target, seen);
    window->saveRaw(client, Direction::ClientToRelay);
    QVERIFY(seen);
    QTRY_VERIFY(!window->isSaving());
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Compared without QCOMPARE, which would try to print megabytes on a mismatch.
    QVERIFY(saved.readAll() == sent.mid(keptFrom));
    QVERIFY2(window->statusText().startsWith(QStringLiteral("Saved ")) && window->statusText().contains(QStringLiteral(". Saved from "))
                 && window->statusText().endsWith(note),
             qPrintable(window->statusText()));
}

void tst_ConversationWindow::longSearchShowsProgressAndCancels()
{
    WindowFixture f;
    // All of it is kept, however little room the disk has: the default budget, a quarter of
    // the free space, dropped the older part on a fuller disk, and the search ended early.
    f.window->setDiskBudget(0);
    session::SessionRecorder &recorder = f.window->recorder();
    // Six gigabytes of shared filler: the chunks share one buffer, the search reads them all.
    // The pattern ends in the filler's byte and has it once before, so the search moves one
    // byte at a time and takes seconds on every thread there is.
    const QByteArray filler(64 * 1024, 'x');
    // Each chunk shares the one buffer of the filler, so the recording takes up little memory
    // despite its size.
    for (int i = 0; i < 100000; ++i)
        recorder.recordReceived(Side::Client, filler);
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    window->findChild<QLineEdit *>(QStringLiteral("findText"))->setText(QStringLiteral("NOTxx"));
    window->findChild<QCheckBox *>(QStringLiteral("findCase"))->setChecked(false);
    QTest::keyClick(window->view(), Qt::Key_Home);
    window->find(true);
    QVERIFY(window->isSearching());
    auto *progress = window->findChild<QProgressBar *>(QStringLiteral("findProgress"));
    QVERIFY(progress->isVisible());
    // The event loop runs between slices: the bar moves while the search goes on.
    const int first = progress->value();
    // The wait also ends when the search does, so a search that was too quick fails on the next
    // line with a message that says so.
    QTRY_VERIFY(progress->value() > first || !window->isSearching());
    QVERIFY2(window->isSearching(), "the search should take longer than this");
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("findCancel")), Qt::LeftButton);
    // Checked without waiting: the click itself has to end the search and hide the bar.
    QVERIFY(!window->isSearching());
    QVERIFY(!progress->isVisible());
    QCOMPARE(window->searchStatus(), QStringLiteral("Search cancelled"));
}

void tst_ConversationWindow::goesToAnOffsetAndATime()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    // 100 chunks of 16 bytes, so chunk n starts at offset 16 * n and the stream is 1600 bytes
    // long.
    for (int i = 0; i < 100; ++i)
        recorder.recordReceived(Side::Client, QByteArray("0123456789abcdef"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    QTest::keyClick(window->view(), Qt::Key_Home);
    QVERIFY(window->goTo(QStringLiteral("0x320"))); // 800: the 51st chunk
    QCOMPARE(window->model().chunkOf(window->view()->top().entry).offset, 800);
    QCOMPARE(window->view()->highlight().from, 800);
    // The last byte is at offset 1599, so 1600 is just past the end and has to be refused.
    QVERIFY(!window->goTo(QStringLiteral("1600")));
    // Neither a number nor a time of day.
    QVERIFY(!window->goTo(QStringLiteral("twelve")));
    const session::Microseconds time = recorder.chunks()[20].time;
    QVERIFY(window->goTo(conversation::TranscriptModel::timeText(time)));
    // The entry at the top may lie up to one microsecond before the time asked for, but not after
    // it.
    QVERIFY(window->model().timeOf(window->view()->top().entry) >= time - 1);
    QVERIFY(window->model().timeOf(window->view()->top().entry) <= time);
}

void tst_ConversationWindow::transcriptReachesAssistiveTools()
{
    WindowFixture f;
    f.window->recorder().recordReceived(Side::Client, QByteArray("spoken text\n"));
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(window->view());
    QVERIFY(accessible);
    // The accessible value carries the rows in view, so a screen reader gets the transcript's text
    // although the widget paints it itself.
    QTRY_VERIFY(accessible->text(QAccessible::Value).contains(QStringLiteral("spoken text")));
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Transcript"));
    // Every control of the window has a name for assistive tools.
    for (QWidget *control : window->findChildren<QWidget *>()) {
        // Leaves out what the keyboard cannot reach, what is hidden and what has no parent; the
        // rest is narrowed below to buttons, line edits and lists.
        if (control->focusPolicy() == Qt::NoFocus || !control->isVisible() || control->parentWidget() == nullptr)
            continue;
        if (qobject_cast<QAbstractButton *>(control) || qobject_cast<QLineEdit *>(control) || qobject_cast<QTreeWidget *>(control))
            QVERIFY2(!control->accessibleName().isEmpty(), qPrintable(control->objectName() + u' ' + control->metaObject()->className()));
    }
}

void tst_ConversationWindow::transcriptTextInterfaceReadsRowsAndMovesByLine()
{
    WindowFixture f;
    for (int i = 0; i < 100; ++i)
        f.window->recorder().recordReceived(Side::Client, QByteArray("row ") + QByteArray::number(i) + "\n");
    ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    conversation::TranscriptView *view = window->view();
    QTest::keyClick(view, Qt::Key_Home);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(view);
    QVERIFY(accessible);
    QAccessibleTextInterface *text = accessible->textInterface();
    QVERIFY(text);
    QCOMPARE(accessible->role(), QAccessible::EditableText);
    QVERIFY(accessible->state().readOnly);
    QVERIFY(accessible->state().multiLine);
    // The rows in view, one a line, as they are shown.
    const QString shown = view->visibleText();
    const QStringList lines = shown.split(u'\n');
    // The text offered is the screen and not the recording: as many lines as there are rows in
    // view, each line break counting as one character.
    QCOMPARE(lines.size(), view->visibleRows());
    QCOMPARE(text->characterCount(), int(shown.size()));
    QCOMPARE(text->text(0, text->characterCount()), shown);
    QVERIFY(lines[0].startsWith(QStringLiteral(">> ")));
    QCOMPARE(lines[1], QStringLiteral("row 0"));
    // The search text starts with the newline before the row, so one is added to get to its first
    // letter. rowZero + 4 is then the digit in "row 0".
    const int rowZero = int(shown.indexOf(QStringLiteral("\nrow 0\n"))) + 1;
    int start = -1, end = -1;
    // Offset 2 is the "w" of the row. The line may come with its newline, hence trimmed().
    QCOMPARE(text->textAtOffset(rowZero + 2, QAccessible::LineBoundary, &start, &end).trimmed(), QStringLiteral("row 0"));
    QCOMPARE(start, rowZero);
    QCOMPARE(text->textAtOffset(rowZero + 2, QAccessible::WordBoundary, &start, &end), QStringLiteral("row"));
    // The caret, and where its character is on the screen.
    text->setCursorPosition(rowZero + 4);
    QCOMPARE(text->cursorPosition(), rowZero + 4);
    // The rectangle is in screen coordinates, so the viewport is mapped to the screen before the
    // two are compared.
    const QRect zero = text->characterRect(rowZero + 4);
    QVERIFY(QRect(view->viewport()->mapToGlobal(QPoint(0, 0)), view->viewport()->size()).contains(zero));
    // Going back from the middle of the rectangle has to lead to the same character.
    QCOMPARE(text->offsetAtPoint(zero.center()), rowZero + 4);
    // Down moves the text a line: the line under the caret's row is the one that was below.
    text->setCursorPosition(0);
    QTest::keyClick(view, Qt::Key_Down);
    // The view started with the header of the first chunk; one line further down, its data is at
    // the top.
    QCOMPARE(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end).trimmed(), QStringLiteral("row 0"));
    QTest::keyClick(view, Qt::Key_Down);
    // After a second step the header of the next chunk follows.
    QVERIFY(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end).startsWith(QStringLiteral(">> ")));
    QTest::keyClick(view, Qt::Key_End);
    QCOMPARE(text->text(0, text->characterCount()).split(u'\n').last(), QStringLiteral("row 99"));
}

void tst_ConversationWindow::greetingHeldForTheArrivingClientIsAnEvent_data()
{
    QTest::addColumn<bool>("duringWait");
    QTest::newRow("greeting after the client is accepted") << false;
    QTest::newRow("greeting while the client is being accepted") << true;
}

void tst_ConversationWindow::greetingHeldForTheArrivingClientIsAnEvent()
{
    QFETCH(bool, duringWait);
    PeerServer server;
    const QByteArray greeting("220 greetings first\r\n");
    // The server speaks first, as soon as the relay has connected to it, without waiting for data
    // from the client.
    server.onAccept = [&greeting](QTcpSocket *socket) { socket->write(greeting); };
    WindowFixture f;
    if (duringWait) {
        // The wait for the server goes on until the greeting has been shown, so that it
        // arrives before the client is accepted.
        f.runtime().setAfterYield([&f] {
            // A limit of ten seconds, so that a greeting that does not come fails the test instead
            // of hanging it.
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
    // The hook is needed while the client is being accepted and has no part in what follows.
    f.runtime().setAfterYield(nullptr);
    const session::SessionRecorder &recorder = f.window->recorder();
    const auto greetingEvent = std::find_if(recorder.events().begin(), recorder.events().end(), [](const session::EventRecord &e) {
        return e.kind == session::EventKind::GreetingForwarded;
    });
    // The event has to be there exactly when the greeting came in during the wait. In the other
    // case it is passed on like other traffic, with no event.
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
    // A sum over chunks, since the greeting may be forwarded in more than one piece. Sent twice it
    // would give 42 bytes instead of 21.
    QCOMPARE(forwarded, qint64(greeting.size()));
}

void tst_ConversationWindow::directionColoursStayApartInLightAndDark()
{
    // WCAG relative luminance and contrast.
    const auto luminance = [](const QColor &c) {
        // Undoes the gamma of one sRGB channel: linear near black, a power curve above that.
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // Worked out here and not taken from the program, so that an error in its own formula would
    // show. White against black gives 1.05 / 0.05 = 21.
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
        // Colours stand for the way the bytes travel: received from the client and sent on to the
        // server look the same, and likewise for the way back.
        QCOMPARE(conversation::TranscriptView::directionColour(Direction::RelayToServer, palette), toServer);
        QCOMPARE(conversation::TranscriptView::directionColour(Direction::RelayToClient, palette), toClient);
        QVERIFY(contrast(toServer, palette.color(QPalette::Base)) >= 4.5);
        QVERIFY(contrast(toClient, palette.color(QPalette::Base)) >= 4.5);
        // Blue against orange: apart in hue, so apart for red-green colour blindness too.
        QVERIFY(qAbs(toServer.hsvHue() - toClient.hsvHue()) > 120);
    }
}

void tst_ConversationWindow::exportsPcapngThroughTheFileDialog()
{
    if (!tsharkAvailable())
        QSKIP("tshark is not installed");
    // Two rounds through the relay in link mode, each a client connection and the server
    // connection opened for it; every byte value goes each way.
    WindowFixture f;
    PeerServer server;
    const quint16 port = f.relayInLinkMode(server.portText());
    // Each byte value once, to show that none is changed or lost in the capture.
    QByteArray every(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        every[i] = char(i);
    // The four texts differ, so a stream found in the capture can be assigned to its round and its
    // direction.
    const QByteArray up[2] = {every + "first request", QByteArray("second request\r\n") + every};
    const QByteArray down[2] = {QByteArray("first answer ") + every + every, every + QByteArray(5000, 'z')};
    for (int round = 0; round < 2; ++round) {
        PeerClient client;
        client.connectTo(port);
        QTRY_VERIFY(client.isOpen() && server.connections.size() == size_t(round + 1) && server.lastIsOpen());
        client.socket.write(up[round]);
        QTRY_COMPARE(server.received[size_t(round)], up[round]);
        server.last()->write(down[round]);
        QTRY_COMPARE(client.received, down[round]);
        client.socket.disconnectFromHost();
        // The relay has to be listening again and its server connection closed; only then does the
        // next round get a connection of its own on both sides.
        QTRY_COMPARE(f.sckClient()->State(), int(sckListening));
        QTRY_COMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    }

    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    QVERIFY(window);
    window->refresh();
    auto *exportButton = window->findChild<QPushButton *>(QStringLiteral("exportPcapng"));
    QVERIFY(exportButton);
    QVERIFY(!exportButton->accessibleName().isEmpty());

    // The whole conversation: four TCP streams, each with exactly its round's bytes.
    const QString whole = f.logDir.filePath(QStringLiteral("whole.pcapng"));
    // Id 0 is the row for all connections, so the export takes in the whole conversation.
    clickConnection(window, 0);
    bool seen = false;
    acceptNextFileDialog(whole, seen);
    QTest::mouseClick(exportButton, Qt::LeftButton);
    QVERIFY(seen);
    QTRY_VERIFY(!window->isSaving());
    QVERIFY2(window->statusText().startsWith(QStringLiteral("Exported the conversation")), qPrintable(window->statusText()));
    // Keyed by what was sent towards the server, with the answer as the value. The client's and
    // the server's connection of a round carry the same bytes, so each key has to hold the same
    // answer twice.
    QMultiMap<QByteArray, QByteArray> streams;
    for (int stream = 0; stream < 4; ++stream) {
        const auto [first, second] = followStream(whole, stream);
        streams.insert(first, second);
    }
    for (int round = 0; round < 2; ++round)
        QCOMPARE(streams.values(up[round]), (QList<QByteArray>{down[round], down[round]}));
    // Streams are numbered from 0, so number 4 would be a fifth one.
    QVERIFY(followStream(whole, 4).first.isEmpty());
    // tshark sets these flags on packets whose sequence numbers do not fit, such as gaps and
    // retransmissions. An empty result means that the numbering adds up.
    QVERIFY(tsharkFields(whole, {QStringLiteral("frame.number")}, QStringLiteral("tcp.analysis.flags")).isEmpty());

    // The second client connection alone: one stream, the client's own ends.
    quint32 secondClient = 0;
    int clients = 0;
    // Connections are counted for the client side alone, as the condition on the side comes first;
    // the second one found is the one wanted.
    for (const session::ConnectionRecord &c : f.window->recorder().connections())
        if (c.side == Side::Client && ++clients == 2)
            secondClient = c.id;
    QVERIFY(secondClient != 0);
    clickConnection(window, secondClient);
    QCOMPARE(window->selectedConnections(), QList<quint32>{secondClient});
    const QString selected = f.logDir.filePath(QStringLiteral("selected.pcapng"));
    acceptNextFileDialog(selected, seen);
    QTest::mouseClick(exportButton, Qt::LeftButton);
    QVERIFY(seen);
    QTRY_VERIFY(!window->isSaving());
    QCOMPARE(window->statusText(), QStringLiteral("Exported connection #%1 to %2").arg(secondClient).arg(selected));
    // The round at index 1 belongs to the second client, and its bytes have to make up the whole
    // of stream 0.
    QCOMPARE(followStream(selected, 0), std::make_pair(up[1], down[1]));
    QVERIFY(followStream(selected, 1).first.isEmpty());
    const QList<QByteArray> streamOfEachPacket = tsharkFields(selected, {QStringLiteral("tcp.stream"), QStringLiteral("tcp.port")});
    QVERIFY(!streamOfEachPacket.isEmpty());
    for (const QByteArray &line : streamOfEachPacket) {
        QCOMPARE(line.split('\t').value(0), QByteArray("0"));
        // tcp.port appears twice in a packet, once for each end, and tshark joins the two with a
        // comma. One of them has to be the port the relay listens on.
        QVERIFY2(line.split('\t').value(1).split(',').contains(QByteArray::number(port)), line.constData());
    }
}

void tst_ConversationWindow::exportFailureIsSaidInWords()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recorder.recordEvent(Side::Client, acceptedEvent());
    recorder.recordReceived(Side::Client, QByteArray("request"));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    // The folder does not exist, so the file cannot be created and the export has to fail at that
    // point.
    const QString target = f.logDir.filePath(QStringLiteral("no such folder/out.pcapng"));
    bool seen = false;
    // The dialog refuses a folder that does not exist, so the name is typed past it.
    window->setFileChooser([&](QWidget *, const QString &, const QString &) {
        seen = true;
        return target;
    });
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("exportPcapng")), Qt::LeftButton);
    QVERIFY(seen);
    // The reason after the colon comes from the system and is left open; the name of the file has
    // to be in the message.
    QVERIFY2(window->statusText().startsWith(QStringLiteral("Cannot write the capture file %1: ").arg(target)),
             qPrintable(window->statusText()));
    QVERIFY(!QFile::exists(target));
}

void tst_ConversationWindow::largeSaveKeepsTheWindowAnswering_data()
{
    // The view mode travels as an int and is cast back in the test.
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("mebibytes");
#ifdef RELAY_SANITIZE_BUILD
    // Every byte costs many times more there; what is tested does not depend on the size.
    constexpr int kScale = 8;
#else
    constexpr int kScale = 1;
#endif
    // 256 MiB of text and, in the next row, 32 MiB as a hex dump. In the sanitizer build the scale
    // of 8 makes that 32 and 4.
    QTest::addRow("transcript of %d MiB", 256 / kScale) << int(ViewMode::Text) << 256 / kScale;
    QTest::addRow("hex dump of %d MiB", 32 / kScale) << int(ViewMode::Hex) << 32 / kScale;
}

void tst_ConversationWindow::largeSaveKeepsTheWindowAnswering()
{
    QFETCH(int, mode);
    QFETCH(int, mebibytes);
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recordMegabytes(recorder, mebibytes);
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    window->refresh();
    QSignalSpy finished(window, &ConversationWindow::saveFinished);

    // A timer of the window's thread keeps firing while the file is written.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    // With an interval of one millisecond it fires whenever the window's thread is free, so the
    // number of ticks shows whether that thread was held up.
    ticker.start(1);
    const QString target = f.logDir.filePath(QStringLiteral("large.txt"));
    bool seen = false;
    acceptNextFileDialog(target, seen);
    QTest::mouseClick(window->findChild<QPushButton *>(ViewMode(mode) == ViewMode::Hex ? QStringLiteral("saveHexDump")
                                                                                         : QStringLiteral("saveTranscript")),
                      Qt::LeftButton);
    QVERIFY(seen);
    QVERIFY(window->isSaving());
    // Counted from here, because the dialog ran an event loop of its own and the timer has ticked
    // in it already.
    const int ticksAtStart = ticks;
    QVERIFY(window->findChild<QProgressBar *>(QStringLiteral("saveProgress"))->isVisibleTo(window));
    // Waits in an event loop for up to five minutes, which is what gives the timer and the
    // progress bar their turn.
    QVERIFY(finished.wait(300000));
    ticker.stop();
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY2(ticks - ticksAtStart >= 10, qPrintable(QString::number(ticks - ticksAtStart)));
    QVERIFY(!window->findChild<QProgressBar *>(QStringLiteral("saveProgress"))->isVisibleTo(window));
    QVERIFY2(window->statusText().startsWith(QStringLiteral("Saved ")), qPrintable(window->statusText()));

    // Exactly what the model writes in one go, and not the view's mode changed.
    HashingDevice expected;
    // Writing uses the model's current mode, so it is switched for the comparison and put back
    // afterwards.
    const ViewMode shown = window->model().mode();
    window->model().setMode(ViewMode(mode));
    QVERIFY(window->model().writeTranscript(expected));
    window->model().setMode(shown);
    // HashingDevice keeps no bytes: its position is the expected length and its digest the
    // expected content.
    QCOMPARE(QFileInfo(target).size(), expected.pos());
    QCOMPARE(fileHash(target), expected.result());
    // Headers and escapes come on top of the traffic, so the file has to be larger than what was
    // recorded.
    QVERIFY(QFileInfo(target).size() > qint64(mebibytes) * 1024 * 1024);
}

void tst_ConversationWindow::saveCanBeCancelled()
{
    WindowFixture f;
    session::SessionRecorder &recorder = f.window->recorder();
    recordMegabytes(recorder, 64);
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    ConversationWindow *window = conversationOf(f);
    window->refresh();
    QSignalSpy finished(window, &ConversationWindow::saveFinished);
    const QString target = f.logDir.filePath(QStringLiteral("kept.txt"));
    {
        // A file that is there already, to show what a cancelled save does to it. The scope closes
        // it before the save starts.
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("what was there");
    }
    bool seen = false;
    acceptNextFileDialog(target, seen);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("saveHexDump")), Qt::LeftButton);
    QVERIFY(seen);
    auto *progress = window->findChild<QProgressBar *>(QStringLiteral("saveProgress"));
    // Waits until part of the file has been written, so that the cancel comes in the middle of the
    // work and not before it.
    QTRY_VERIFY(progress->value() > 0);
    auto *cancel = window->findChild<QPushButton *>(QStringLiteral("saveCancel"));
    QVERIFY(cancel->isVisibleTo(window));
    QVERIFY(!cancel->accessibleName().isEmpty());
    QTest::mouseClick(cancel, Qt::LeftButton);
    // Already counted when the click returns: cancelling ends the save at once and reports it as
    // not successful.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), false);
    QVERIFY(!window->isSaving());
    QCOMPARE(window->statusText(), QStringLiteral("Save to %1 cancelled").arg(target));
    QFile kept(target);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // The old content is untouched, so the target must not be opened for writing before the new
    // file is complete.
    QCOMPARE(kept.readAll(), QByteArray("what was there"));
    // Nothing else may be left in the folder, such as a half-written file under another name.
    QCOMPARE(QDir(f.logDir.path()).entryList(QDir::Files), QStringList{QStringLiteral("kept.txt")});
}

QTEST_MAIN(tst_ConversationWindow)
#include "tst_conversationwindow.moc"
