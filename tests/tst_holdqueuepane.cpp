// The hold queue in the conversation window: the same live queue as the Faults window's,
// shown while hold is on or anything is held, and acting on real traffic.
#include "conversation/ConversationWindow.h"
#include "faults/FaultStage.h"
#include "faults/ui/ChunkEditDialog.h"
#include "faults/ui/FaultsPanel.h"
#include "faults/ui/HoldQueuePane.h"
#include "faults/ui/HoldQueueView.h"
#include "support/RawPeers.h"
#include "support/WindowFixture.h"
#include "TrafficFaults.h"

#include <QApplication>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

using namespace faults;

namespace {

// Clicks the status line's conversation link, as a user would, and looks the window up among the
// main window's children. Returns null when no such window was created or it was not exposed in
// time, so callers check the result with QVERIFY before using it.
conversation::ConversationWindow *openConversation(const WindowFixture &f)
{
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    auto *window = f.window->findChild<conversation::ConversationWindow *>();
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

// QVERIFY returns without a value, so it cannot be used in a function that returns a pointer. A
// missing button ends the whole test program through qFatal instead, and callers can click the
// result unchecked.
QPushButton *buttonIn(const QWidget *pane, const char *name)
{
    auto *button = pane->findChild<QPushButton *>(QLatin1String(name));
    if (!button)
        qFatal("no button %s", name);
    return button;
}

} // namespace

class tst_HoldQueuePane final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void heldChunkIsEditedInHexAndForwarded();
    void bothWindowsShowTheSameQueue();
};

// Sends four chunks through one connection, with a different fate for each: edited and forwarded,
// dropped, or released when hold ends. What the server has received is compared as a whole each
// time, so a chunk that slipped past the queue would show up there.
void tst_HoldQueuePane::heldChunkIsEditedInHexAndForwarded()
{
    WindowFixture f;
    RawServer server;
    const quint16 port = f.relayInLinkMode(server.portText());
    std::unique_ptr<RawStream> client = RawStream::connectTo(port);
    QVERIFY(client);
    // Both sides must be connected before hold is switched on, so that the first chunk meets a
    // finished relay path. server.last() is tested first because it is null until the server has
    // accepted.
    QTRY_VERIFY(server.last() && f.sckClient()->State() == sckConnected
                && f.sckConnectToServer()->State() == sckConnected);
    conversation::ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    auto *pane = window->findChild<HoldQueuePane *>(QStringLiteral("holdQueuePane"));
    QVERIFY(pane);
    // Out of the way while nothing is held and hold is off.
    QVERIFY(pane->isHidden());

    FaultSettings settings;
    settings.of(Way::ClientToServer).hold = true;
    f.window->trafficFaults().setSettings(settings);
    QTRY_VERIFY(pane->isVisible());
    client->write("GET /a HTTP/1.0\r\n\r\n");
    QTreeWidget *list = pane->queue()->list();
    QTRY_COMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("client→server"));
    // The size in bytes: 15 for "GET /a HTTP/1.0" and 4 for the two line ends make 19. The next
    // column shows those line ends as visible escapes.
    QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("19"));
    QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("GET /a HTTP/1.0\\r\\n\\r\\n"));
    QVERIFY(!list->topLevelItem(0)->text(1).isEmpty());
    QVERIFY(server.last()->received.isEmpty());

    // Edited in hex, with bytes that no text keeps, and forwarded from the pane.
    list->setCurrentItem(list->topLevelItem(0));
    // The hook has to be in place before the click on editHeld, since it fills in and accepts the
    // dialog that the click opens. Hex mode is set first, so that the text is taken as byte values
    // and not as characters.
    pane->queue()->setEditHook([](ChunkEditDialog &dialog) {
        dialog.setHexMode(true);
        dialog.setEditedText(QStringLiteral("47 45 54 20 2f 00 ff 80 0d 0a 0d 0a"));
        dialog.accept();
    });
    QTest::mouseClick(buttonIn(pane, "editHeld"), Qt::LeftButton);
    // Checked without waiting: the edit is finished by the time the click returns.
    QVERIFY(list->topLevelItem(0)->text(3).startsWith(QStringLiteral("(edited) GET /\\x00\\xff\\x80")));
    QTest::mouseClick(buttonIn(pane, "forwardFirst"), Qt::LeftButton);
    // The length is given because the array holds a zero byte, at which a plain C string would
    // end. It counts 5 bytes for "GET /", 3 for the edited ones and 4 for the line ends.
    const QByteArray edited("GET /\x00\xff\x80\r\n\r\n", 12);
    QTRY_COMPARE(server.last()->received, edited);
    QCOMPARE(list->topLevelItemCount(), 0);
    // Hold is still on: the pane stays, and the next chunk waits in it.
    QVERIFY(pane->isVisible());
    client->write("second");
    QTRY_COMPARE(list->topLevelItemCount(), 1);
    QTest::mouseClick(buttonIn(pane, "dropHeld"), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 1); // nothing selected: nothing dropped
    list->setCurrentItem(list->topLevelItem(0));
    QTest::mouseClick(buttonIn(pane, "dropHeld"), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 0);
    client->write("third");
    QTRY_COMPARE(list->topLevelItemCount(), 1);
    f.window->trafficFaults().setSettings(FaultSettings());
    // Default settings have hold off, which lets the waiting chunk go. The server then has the 12
    // edited bytes and "third", and the missing "second" proves that the drop was real.
    QTRY_COMPARE(server.last()->received, edited + "third");
    QTRY_VERIFY(pane->isHidden());
}

// Needs no peers: the chunks go straight into the stage that both windows show.
void tst_HoldQueuePane::bothWindowsShowTheSameQueue()
{
    WindowFixture f;
    conversation::ConversationWindow *window = openConversation(f);
    QVERIFY(window);
    QTest::mouseClick(f.control<QWidget>("statusFaultsLink"), Qt::LeftButton);
    auto *panel = f.window->findChild<FaultsPanel *>(QStringLiteral("faultsPanel"));
    QVERIFY(panel);
    auto *pane = window->findChild<HoldQueuePane *>(QStringLiteral("holdQueuePane"));
    QVERIFY(pane);
    TrafficFaults &faults = f.window->trafficFaults();
    FaultSettings settings;
    settings.of(Way::ServerToClient).hold = true;
    faults.setSettings(settings);
    // Pushed one by one rather than sent over a socket, where TCP could join them into one read
    // and the count of 3 would not be sure.
    for (const QByteArray &chunk : {QByteArray("one"), QByteArray("two"), QByteArray("three")})
        faults.stage(Way::ServerToClient).push(chunk);
    QTRY_COMPARE(pane->queue()->list()->topLevelItemCount(), 3);
    QTRY_COMPARE(panel->holdQueue()->list()->topLevelItemCount(), 3);
    // Forwarded in one window, gone from both.
    QTest::mouseClick(buttonIn(panel, "forwardFirst"), Qt::LeftButton);
    QTRY_COMPARE(pane->queue()->list()->topLevelItemCount(), 2);
    // The oldest chunk is first in the list, so forwarding the first of one, two, three leaves
    // "two" on top.
    QCOMPARE(pane->queue()->list()->topLevelItem(0)->text(3), QStringLiteral("two"));
    QTest::mouseClick(buttonIn(pane, "forwardAll"), Qt::LeftButton);
    QTRY_COMPARE(panel->holdQueue()->list()->topLevelItemCount(), 0);
    // The stage itself is asked too, so an emptied list cannot hide a chunk that is still held.
    QVERIFY(faults.stage(Way::ServerToClient).held().empty());
}

QTEST_MAIN(tst_HoldQueuePane)
#include "tst_holdqueuepane.moc"
