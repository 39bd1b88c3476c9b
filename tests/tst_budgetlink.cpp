// The disk budget in the real window: shown in the status line from the start, changed
// through its link, its shortcut or the storage note, a size that does not read refused in
// the dialog itself, and a new budget that real traffic past it then keeps to.
#include "DiskBudgetDialog.h"
#include "StatusLine.h"

#include "store/ChunkStore.h"
#include "store/DiskBudget.h"
#include "support/HttpPeers.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>


namespace {

constexpr qint64 kMiB = 1024 * 1024;


QString budgetCaption(qint64 bytes)
{
    return bytes > 0 ? QStringLiteral("Disk budget ") + DiskBudget::formatBytes(bytes) : QStringLiteral("Disk budget off");
}

// The real window, shown and active, its boxes' files under a folder of the test's own.
struct ShownWindow
{
    ShownWindow()
        : f(parent.path())
    {
        f.control<ValueCheckBox>("chkLogToFile")->setValue(0);
        f.window->show();
        QApplication::setActiveWindow(f.window.get());
    }
    bool active() { return QTest::qWaitForWindowActive(f.window.get()); }
    QToolButton *budgetLink() const { return f.control<QToolButton>("statusBudgetLink"); }
    DiskBudgetDialog *dialog() const
    {
        auto *found = f.window->findChild<DiskBudgetDialog *>(QStringLiteral("diskBudgetDialog"));
        return found && found->isVisible() ? found : nullptr;
    }
    // Types over what the dialog offers, as a user does after it opened with the text selected.
    void type(const QString &text) const
    {
        auto *edit = dialog()->findChild<QLineEdit *>(QStringLiteral("diskBudgetEdit"));
        QVERIFY(edit->hasSelectedText());
        QTest::keyClicks(edit, text);
    }
    void pressOk() const
    {
        QTest::mouseClick(dialog()->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    }

    QTemporaryDir parent;
    WindowFixture f;
};

} // namespace

class tst_BudgetLink final : public QObject
{
    Q_OBJECT

private slots:
    void budgetIsInViewFromTheStart();
    void newBudgetIsKeptByTheTrafficPastIt_data();
    void newBudgetIsKeptByTheTrafficPastIt();
    void sizeThatDoesNotReadIsRefusedInTheDialog_data();
    void sizeThatDoesNotReadIsRefusedInTheDialog();
    void cancelLeavesTheBudget();
};

void tst_BudgetLink::budgetIsInViewFromTheStart()
{
    ShownWindow w;
    QVERIFY(w.active());
    QVERIFY(w.f.window->boxStore());
    QToolButton *link = w.budgetLink();
    QVERIFY(link->isVisible());
    QCOMPARE(link->text(), budgetCaption(w.f.window->diskBudget()));
    QCOMPARE(w.f.control<StatusLine>("statusLine")->diskBudgetText(), link->text());
    // Shown whole, on the counters' row, beside the counters and the log folder and over neither.
    QVERIFY2(link->width() >= link->sizeHint().width(), qPrintable(QString::number(link->width())));
    auto *counters = w.f.control<QLabel>("statusCounters");
    auto *folder = w.f.control<QLabel>("statusLogFolder");
    QVERIFY(counters->isVisible() && folder->isVisible());
    QCOMPARE(link->y(), counters->y());
    QVERIFY(!link->geometry().intersects(counters->geometry()));
    QVERIFY(!link->geometry().intersects(folder->geometry()));
    QVERIFY(w.f.control<StatusLine>("statusLine")->rect().contains(link->geometry()));
    // No drop yet: nothing is said about storage.
    QVERIFY(w.f.window->storageNote().isEmpty());
    QVERIFY(!w.f.control<QLabel>("statusStorageNote")->isVisible());
    QVERIFY(!w.dialog());
}

void tst_BudgetLink::newBudgetIsKeptByTheTrafficPastIt_data()
{
    QTest::addColumn<bool>("byKeyboard");
    QTest::newRow("click on the link") << false;
    QTest::newRow("Ctrl+Shift+D") << true;
}

void tst_BudgetLink::newBudgetIsKeptByTheTrafficPastIt()
{
    QFETCH(bool, byKeyboard);
    ShownWindow w;
    QVERIFY(w.active());
    const qint64 before = w.f.window->diskBudget();
    QVERIFY(before != 8 * kMiB);
    if (byKeyboard)
        QTest::keyClick(w.f.control<QWidget>("txtSendToServer"), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    else
        QTest::mouseClick(w.budgetLink(), Qt::LeftButton);
    QTRY_VERIFY(w.dialog());
    // The keys reached no box: the request is as it was.
    QVERIFY(w.f.box("txtSendToServer")->text().startsWith("GET / HTTP/1.1\r\n"));
    QCOMPARE(w.dialog()->findChild<QLineEdit *>(QStringLiteral("diskBudgetEdit"))->text(), DiskBudget::formatBytes(before));
    w.type(QStringLiteral("8M"));
    if (byKeyboard)
        QTest::keyClick(w.dialog()->findChild<QLineEdit *>(QStringLiteral("diskBudgetEdit")), Qt::Key_Return);
    else
        w.pressOk();
    QTRY_VERIFY(!w.dialog());
    QCOMPARE(w.f.window->diskBudget(), 8 * kMiB);
    QCOMPARE(w.f.window->boxStore()->budget(), 8 * kMiB);
    QCOMPARE(w.budgetLink()->text(), QStringLiteral("Disk budget 8.0 MiB"));
    QVERIFY(w.f.window->storageNote().isEmpty());

    // Four times the budget from a real client through a real relay to a real server.
    PeerServer server;
    const quint16 port = w.f.relayInLinkMode(server.portText());
    PeerClient client;
    client.connectTo(port);
    QTRY_VERIFY(w.f.sckClient()->State() == sckConnected && server.lastIsOpen());
    const QByteArray sent = randomBytes(32 * kMiB, 30);
    client.socket.write(sent);
    QTRY_COMPARE_WITH_TIMEOUT(server.received.back().size(), sent.size(), 60000);
    QVERIFY(server.received.back() == sent);

    TextBoxModel *box = w.f.box("txtClientReturn");
    QTRY_COMPARE_WITH_TIMEOUT(box->droppedBytes() + box->size(), qint64(sent.size()), 30000);
    QVERIFY(box->droppedBytes() > 0);
    QVERIFY(box->text() == sent.right(box->size()));
    ChunkStore *store = w.f.window->boxStore();
    // Within the budget and one segment, whatever the writer still held.
    QTRY_VERIFY_WITH_TIMEOUT(store->segmentFiles().writtenBytes() <= 8 * kMiB + store->segmentBytes(), 30000);

    // The counters' row now says what was dropped, and the budget link gives way to it.
    const QString expected = QStringLiteral("Disk budget 8.0 MiB: %1 (click to change)");
    QTRY_COMPARE(w.f.window->storageNote(), expected.arg(DiskBudget::droppedText(store->droppedBytes())));
    auto *note = w.f.control<QLabel>("statusStorageNote");
    QVERIFY(note->isVisible());
    QVERIFY(!w.budgetLink()->isVisible());
    QVERIFY(w.f.control<StatusLine>("statusLine")->diskBudgetText().isEmpty());
    QTRY_COMPARE(w.f.control<TextBoxView>("txtClientReturn")->droppedMarkerText(),
                 DiskBudget::droppedText(box->droppedBytes()));

    // The note is where the budget is changed from then on.
    QTest::mouseClick(note, Qt::LeftButton);
    QTRY_VERIFY(w.dialog());
    QCOMPARE(w.dialog()->findChild<QLineEdit *>(QStringLiteral("diskBudgetEdit"))->text(), QStringLiteral("8.0 MiB"));
    w.type(QStringLiteral("off"));
    w.pressOk();
    QTRY_VERIFY(!w.dialog());
    QCOMPARE(w.f.window->diskBudget(), qint64(0));
    QTRY_VERIFY(w.f.window->storageNote().startsWith(QStringLiteral("Disk budget off: ")));
}

void tst_BudgetLink::sizeThatDoesNotReadIsRefusedInTheDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saying");
    QTest::newRow("bare number") << QStringLiteral("8") << QStringLiteral("give a unit");
    QTest::newRow("words") << QStringLiteral("eight megs") << QStringLiteral("is not a size");
    QTest::newRow("below the least") << QStringLiteral("1M") << QStringLiteral("is too small");
    QTest::newRow("larger than any disk") << QStringLiteral("9000000T") << QStringLiteral("larger than any disk");
}

void tst_BudgetLink::sizeThatDoesNotReadIsRefusedInTheDialog()
{
    QFETCH(QString, typed);
    QFETCH(QString, saying);
    ShownWindow w;
    QVERIFY(w.active());
    const qint64 before = w.f.window->diskBudget();
    QTest::mouseClick(w.budgetLink(), Qt::LeftButton);
    QTRY_VERIFY(w.dialog());
    auto *refusal = w.dialog()->findChild<QLabel *>(QStringLiteral("diskBudgetRefusal"));
    QVERIFY(!refusal->isVisible());
    w.type(typed);
    w.pressOk();

    // Still open, saying why in words and that nothing changed, the text ready to be typed over.
    QVERIFY(w.dialog());
    QVERIFY(refusal->isVisible());
    QVERIFY2(refusal->text().startsWith(typed) && refusal->text().contains(saying), qPrintable(refusal->text()));
    QVERIFY2(refusal->text().endsWith(QStringLiteral("The budget stays %1.").arg(DiskBudget::formatBytes(before))),
             qPrintable(refusal->text()));
    QCOMPARE(refusal->accessibleName(), refusal->text());
    QCOMPARE(w.f.window->diskBudget(), before);
    QCOMPARE(w.budgetLink()->text(), budgetCaption(before));
    QVERIFY(w.f.window->storageNote().isEmpty());

    // Typing again takes the refusal away; a size that reads is then taken.
    w.type(QStringLiteral("16M"));
    QVERIFY(!refusal->isVisible());
    w.pressOk();
    QTRY_VERIFY(!w.dialog());
    QCOMPARE(w.f.window->diskBudget(), 16 * kMiB);
    QCOMPARE(w.budgetLink()->text(), QStringLiteral("Disk budget 16.0 MiB"));
}

void tst_BudgetLink::cancelLeavesTheBudget()
{
    ShownWindow w;
    QVERIFY(w.active());
    const qint64 before = w.f.window->diskBudget();
    QTest::mouseClick(w.budgetLink(), Qt::LeftButton);
    QTRY_VERIFY(w.dialog());
    // A second request while it is open brings the same dialog forward, not another.
    QTest::mouseClick(w.budgetLink(), Qt::LeftButton);
    QCOMPARE(w.f.window->findChildren<DiskBudgetDialog *>().size(), qsizetype(1));
    w.type(QStringLiteral("8M"));
    QTest::keyClick(w.dialog()->findChild<QLineEdit *>(QStringLiteral("diskBudgetEdit")), Qt::Key_Escape);
    QTRY_VERIFY(!w.dialog());
    QCOMPARE(w.f.window->diskBudget(), before);
    QCOMPARE(w.budgetLink()->text(), budgetCaption(before));
}

QTEST_MAIN(tst_BudgetLink)
#include "tst_budgetlink.moc"
