// The Faults window of the real relay window: opened from the status line and the shortcuts,
// its controls set the faults, its hold queue and rules act on the stages, its access keys are
// unique, and the status line says that faults are on.
#include "faults/FaultOptions.h"
#include "faults/FaultStage.h"
#include "faults/ui/ChunkEditDialog.h"
#include "faults/ui/FaultsPanel.h"
#include "faults/ui/HoldQueueView.h"
#include "faults/ui/RulesView.h"
#include "StatusLine.h"
#include "support/WindowFixture.h"
#include "TrafficFaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTreeWidget>

using namespace faults;

namespace {

FaultsPanel *openPanel(WindowFixture &f)
{
    QTest::mouseClick(f.control<QWidget>("statusFaultsLink"), Qt::LeftButton);
    FaultsPanel *panel = f.window->findChild<FaultsPanel *>(QStringLiteral("faultsPanel"));
    if (!panel)
        qFatal("no faults panel");
    return panel;
}

// The letter after a single "&" of a caption, or a null character.
QChar accessKey(const QString &caption)
{
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != u'&')
            continue;
        if (caption[i + 1] == u'&') {
            ++i;
            continue;
        }
        return caption[i + 1].toLower();
    }
    return QChar();
}

} // namespace

class tst_FaultsPanel final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void opensFromStatusLineAndShortcuts();
    void accessKeysAreUnique();
    void boxesAndApplySetTheFaults();
    void statusLineNamesTheFaults();
    void holdQueueShowsEditsDropsAndForwards();
    void manyHeldChunksAreCounted();
    void rulesAreAddedAndCountTheirFires();
    void saveAndLoad();
};

void tst_FaultsPanel::opensFromStatusLineAndShortcuts()
{
    WindowFixture f;
    f.window->show();
    FaultsPanel *panel = openPanel(f);
    QVERIFY(panel->isVisible());
    QVERIFY(panel->isWindow());
    panel->close();
    QShortcut *shortcut = f.control<QShortcut>("faultsShortcut");
    emit shortcut->activated();
    QVERIFY(panel->isVisible());
    // The conversation window has the same key.
    QTest::mouseClick(f.control<QWidget>("statusConversationLink"), Qt::LeftButton);
    QWidget *conversation = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top != panel && top != f.window.get() && top->isVisible() && top->findChild<QShortcut *>(QStringLiteral("faultsShortcut")))
            conversation = top;
    QVERIFY(conversation);
    QCOMPARE(conversation->findChild<QShortcut *>(QStringLiteral("faultsShortcut"))->key(),
             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
}

void tst_FaultsPanel::accessKeysAreUnique()
{
    WindowFixture f;
    FaultsPanel *panel = openPanel(f);
    QMap<QChar, QString> seen;
    QStringList captions;
    for (QLabel *label : panel->findChildren<QLabel *>())
        captions << label->text();
    for (QAbstractButton *button : panel->findChildren<QAbstractButton *>())
        captions << button->text();
    for (QGroupBox *box : panel->findChildren<QGroupBox *>())
        captions << box->title();
    int keys = 0;
    for (const QString &caption : captions) {
        const QChar key = accessKey(caption);
        if (key.isNull())
            continue;
        ++keys;
        QVERIFY2(!seen.contains(key), qPrintable(QStringLiteral("%1 and %2 share %3").arg(seen.value(key), caption, key)));
        seen.insert(key, caption);
    }
    QVERIFY(keys >= 18);
    // Every push button has one.
    for (QPushButton *button : panel->findChildren<QPushButton *>())
        QVERIFY2(!accessKey(button->text()).isNull(), qPrintable(button->text()));
}

void tst_FaultsPanel::boxesAndApplySetTheFaults()
{
    WindowFixture f;
    FaultsPanel *panel = openPanel(f);
    TrafficFaults &faults = f.window->trafficFaults();
    panel->findChild<QSpinBox *>(QStringLiteral("s2c_delayMs"))->setValue(250);
    panel->findChild<QCheckBox *>(QStringLiteral("s2c_delay"))->click();
    QCOMPARE(faults.settings().of(Way::ServerToClient).delay, (Delay{250, 0}));
    QVERIFY(!faults.settings().of(Way::ClientToServer).delay);
    // A changed number waits for Apply.
    panel->findChild<QSpinBox *>(QStringLiteral("s2c_delayMs"))->setValue(300);
    panel->findChild<QSpinBox *>(QStringLiteral("c2s_sliceBytes"))->setValue(9);
    panel->findChild<QCheckBox *>(QStringLiteral("c2s_slice"))->click();
    QCOMPARE(faults.settings().of(Way::ServerToClient).delay->ms, 300);
    QCOMPARE(faults.settings().of(Way::ClientToServer).slice->bytes, 9);
    panel->findChild<QSpinBox *>(QStringLiteral("c2s_sliceBytes"))->setValue(5);
    QCOMPARE(faults.settings().of(Way::ClientToServer).slice->bytes, 9);
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("applyFaults")), Qt::LeftButton);
    QCOMPARE(faults.settings().of(Way::ClientToServer).slice->bytes, 5);
    // Settings made elsewhere show in the boxes.
    FaultSettings fromElsewhere;
    fromElsewhere.of(Way::ClientToServer).hold = true;
    faults.setSettings(fromElsewhere);
    QVERIFY(panel->findChild<QCheckBox *>(QStringLiteral("c2s_hold"))->isChecked());
    QVERIFY(!panel->findChild<QCheckBox *>(QStringLiteral("s2c_delay"))->isChecked());
    QCOMPARE(panel->editedSettings(), fromElsewhere);
}

void tst_FaultsPanel::statusLineNamesTheFaults()
{
    WindowFixture f;
    StatusLine *status = f.control<StatusLine>("statusLine");
    QCOMPARE(status->faultsNote(), QString());
    QVERIFY(!f.control<QWidget>("statusFaultsNote")->isVisibleTo(status));
    FaultSettings settings;
    QVERIFY(!applyFaultOption(QStringLiteral("delay"), QStringLiteral("s2c:200"), settings));
    f.window->trafficFaults().setSettings(settings);
    QCOMPARE(status->faultsNote(), QStringLiteral("Faults: delay 200 ms server→client"));
    QVERIFY(f.control<QWidget>("statusFaultsNote")->isVisibleTo(status));
    QVERIFY(!f.control<QWidget>("statusLogFolder")->isVisibleTo(status));
    f.window->trafficFaults().setSettings(FaultSettings());
    QCOMPARE(status->faultsNote(), QString());
    QVERIFY(!f.control<QWidget>("statusFaultsNote")->isVisibleTo(status));
    QVERIFY(f.control<QWidget>("statusLogFolder")->isVisibleTo(status));
}

void tst_FaultsPanel::holdQueueShowsEditsDropsAndForwards()
{
    WindowFixture f;
    FaultsPanel *panel = openPanel(f);
    TrafficFaults &faults = f.window->trafficFaults();
    FaultSettings settings;
    settings.of(Way::ClientToServer).hold = true;
    settings.of(Way::ServerToClient).hold = true;
    faults.setSettings(settings);
    FaultStage &up = faults.stage(Way::ClientToServer);
    up.push("GET / HTTP/1.1\r\n");
    up.push("Host: example\r\n\r\n");
    faults.stage(Way::ServerToClient).push(QByteArray("\x00\x01 binary", 9));
    QTreeWidget *list = panel->holdQueue()->list();
    QTRY_COMPARE(list->topLevelItemCount(), 3);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("client→server"));
    QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("16"));
    QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("GET / HTTP/1.1\\r\\n"));
    QCOMPARE(list->topLevelItem(2)->text(0), QStringLiteral("server→client"));
    QCOMPARE(list->topLevelItem(2)->text(3), QStringLiteral("\\x00\\x01 binary"));

    // Edit the second in hex, byte for byte.
    list->setCurrentItem(list->topLevelItem(1));
    panel->holdQueue()->setEditHook([](ChunkEditDialog &dialog) {
        dialog.setHexMode(true);
        dialog.setEditedText(QStringLiteral("48 6f 73 74 3a 20 00 ff 0d 0a"));
        dialog.accept();
    });
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("editHeld")), Qt::LeftButton);
    QCOMPARE(up.held()[1].bytes, QByteArray("Host: \x00\xff\r\n", 10));
    QVERIFY(list->topLevelItem(1)->text(3).startsWith(QStringLiteral("(edited) ")));
    // And the first as text, where a carriage return survives.
    list->setCurrentItem(list->topLevelItem(0));
    panel->holdQueue()->setEditHook([](ChunkEditDialog &dialog) {
        QCOMPARE(ChunkEditDialog::fromText(ChunkEditDialog::asText("GET / HTTP/1.1\r\n")), QByteArray("GET / HTTP/1.1\r\n"));
        dialog.setEditedText(ChunkEditDialog::asText("HEAD / HTTP/1.0\r\n") + QStringLiteral("é€"));
        dialog.accept();
    });
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("editHeld")), Qt::LeftButton);
    QCOMPARE(up.held()[0].bytes, QByteArray("HEAD / HTTP/1.0\r\n\xe9\xe2\x82\xac"));
    // A dialog that was cancelled changes nothing.
    panel->holdQueue()->setEditHook([](ChunkEditDialog &dialog) {
        dialog.setEditedText(QStringLiteral("changed"));
        dialog.reject();
    });
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("editHeld")), Qt::LeftButton);
    QCOMPARE(up.held()[0].bytes, QByteArray("HEAD / HTTP/1.0\r\n\xe9\xe2\x82\xac"));

    list->setCurrentItem(list->topLevelItem(2));
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("dropHeld")), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 2);
    QVERIFY(faults.stage(Way::ServerToClient).held().empty());
    list->clearSelection();
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("forwardFirst")), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 1);
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("forwardAll")), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 0);
    QVERIFY(!panel->findChild<QPushButton *>(QStringLiteral("forwardAll"))->isEnabled());
}

void tst_FaultsPanel::manyHeldChunksAreCounted()
{
    WindowFixture f;
    FaultsPanel *panel = openPanel(f);
    TrafficFaults &faults = f.window->trafficFaults();
    FaultSettings settings;
    settings.of(Way::ServerToClient).hold = true;
    faults.setSettings(settings);
    for (int i = 0; i < 1005; ++i)
        faults.stage(Way::ServerToClient).push(QByteArray::number(i));
    QTreeWidget *list = panel->holdQueue()->list();
    QTRY_COMPARE(list->topLevelItemCount(), 1001);
    QCOMPARE(list->topLevelItem(999)->text(3), QStringLiteral("999"));
    QCOMPARE(list->topLevelItem(1000)->text(3), QStringLiteral("… and 5 more"));
    // The count is no chunk: nothing to edit or drop.
    list->setCurrentItem(list->topLevelItem(1000));
    QVERIFY(!panel->findChild<QPushButton *>(QStringLiteral("dropHeld"))->isEnabled());
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("forwardAll")), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 0);
}

void tst_FaultsPanel::rulesAreAddedAndCountTheirFires()
{
    WindowFixture f;
    FaultsPanel *panel = openPanel(f);
    TrafficFaults &faults = f.window->trafficFaults();
    RulesView *rules = panel->rules();
    rules->newRule()->setText(QStringLiteral("c2s:text:GET:hold"));
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("addRule")), Qt::LeftButton);
    rules->newRule()->setText(QStringLiteral("s2c:regex:^HTTP/1\\.1 5..:reset"));
    QVERIFY(rules->addTypedRule());
    rules->newRule()->setText(QStringLiteral("s2c:text:x:explode"));
    QVERIFY(!rules->addTypedRule());
    QVERIFY(panel->findChild<QLabel *>(QStringLiteral("ruleProblem"))->text().contains(QStringLiteral("explode")));
    QCOMPARE(faults.settings().rules.size(), size_t(2));
    QCOMPARE(rules->list()->topLevelItemCount(), 2);
    QCOMPARE(rules->list()->topLevelItem(0)->text(1), QStringLiteral("client→server contains \"GET\" → hold"));
    QCOMPARE(rules->list()->topLevelItem(0)->text(2), QStringLiteral("0"));
    faults.stage(Way::ClientToServer).push("GET /");
    faults.stage(Way::ClientToServer).push("GET /again");
    QCOMPARE(rules->list()->topLevelItem(0)->text(2), QStringLiteral("2"));
    QTRY_COMPARE(panel->holdQueue()->list()->topLevelItemCount(), 2);
    rules->list()->setCurrentItem(rules->list()->topLevelItem(0));
    QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("deleteRule")), Qt::LeftButton);
    QCOMPARE(faults.settings().rules.size(), size_t(1));
    QCOMPARE(faults.settings().rules[0].kind, MatchKind::Regex);

    // The screenshot of the window with a hold queue and two rules, when asked for under X.
    const QString shot = qEnvironmentVariable("FAULTS_PANEL_SCREENSHOT");
    if (!shot.isEmpty()) {
        rules->newRule()->setText(QStringLiteral("both:hex:0d0a0d0a:delay=500"));
        QVERIFY(rules->addTypedRule());
        FaultSettings settings = faults.settings();
        QVERIFY(!applyFaultOption(QStringLiteral("hold"), QStringLiteral("s2c"), settings));
        QVERIFY(!applyFaultOption(QStringLiteral("delay"), QStringLiteral("c2s:200:20"), settings));
        faults.setSettings(settings);
        faults.stage(Way::ServerToClient).push("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        panel->move(0, 0);
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QCoreApplication::processEvents();
        QCOMPARE(QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot}), 0);
    }
}

void tst_FaultsPanel::saveAndLoad()
{
    WindowFixture f;
    FaultsPanel *panel = openPanel(f);
    TrafficFaults &faults = f.window->trafficFaults();
    FaultSettings settings;
    QVERIFY(!applyFaultOption(QStringLiteral("rate"), QStringLiteral("c2s:1234"), settings));
    QVERIFY(!applyFaultOption(QStringLiteral("limit"), QStringLiteral("s2c:99:reset"), settings));
    QVERIFY(!applyFaultOption(QStringLiteral("on-match"), QStringLiteral("both:hex:00ff:replace=41"), settings));
    faults.setSettings(settings);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("faults.json"));
    QCOMPARE(panel->saveTo(file), QString());
    faults.setSettings(FaultSettings());
    QVERIFY(!panel->findChild<QCheckBox *>(QStringLiteral("c2s_rate"))->isChecked());
    QCOMPARE(panel->loadFrom(file), QString());
    QCOMPARE(faults.settings(), settings);
    QVERIFY(panel->findChild<QCheckBox *>(QStringLiteral("c2s_rate"))->isChecked());
    QCOMPARE(panel->findChild<QSpinBox *>(QStringLiteral("s2c_limitBytes"))->value(), 99);
    QVERIFY(!panel->loadFrom(dir.filePath(QStringLiteral("missing.json"))).isEmpty());
    QCOMPARE(faults.settings(), settings);
}

QTEST_MAIN(tst_FaultsPanel)
#include "tst_faultspanel.moc"
