// Start options applied to the real window: boxes typed, buttons clicked, so that the
// handlers' own rules hold, also for a failing click.
#include "WindowStart.h"
#include "conversation/ConversationWindow.h"
#include "support/LoopbackPeers.h"
#include "support/WindowFixture.h"

#include <QApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QTcpServer>

class tst_WindowStart final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ApplicationSetup::apply(*qApp); }
    void noOptionsLeaveTheWindowAsItStarts();
    void optionsFillTheBoxesAndClick();
    void aFailingListenIsReportedAsAClickWouldBe();
    void logFolderMovesTheLogs();
    void eventDispatcherChoiceKeepsTheUsers_data();
    void eventDispatcherChoiceKeepsTheUsers();
    void changingTextsAreLaidOutWithoutShaping();
};

void tst_WindowStart::noOptionsLeaveTheWindowAsItStarts()
{
    WindowFixture f;
    // Options left unset must not touch the window, so the defaults stay and no conversation
    // window is created.
    WindowStart::apply(*f.window, StartOptions{});
    QCOMPARE(f.line("txtServerAddress")->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(f.line("txtServerPort")->text(), QStringLiteral("80"));
    QCOMPARE(f.line("txtListenPort")->text(), QStringLiteral("81"));
    QCOMPARE(f.button("cmdLink")->Tag(), QStringLiteral("0"));
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("Liste&n"));
    QCOMPARE(f.control<ValueCheckBox>("chkLogToFile")->Value(), 1);
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
    QVERIFY(!f.window->findChild<conversation::ConversationWindow *>());
}

void tst_WindowStart::optionsFillTheBoxesAndClick()
{
    PeerServer server;
    WindowFixture f;
    StartOptions options;
    options.serverHost = QStringLiteral("::1");
    options.serverPort = server.portText();
    ReservedPort reserved;
    options.listenPort = reserved.text();
    options.link = true;
    options.listen = true;
    options.noLog = true;
    options.conversation = true;
    reserved.release();
    WindowStart::apply(*f.window, options);

    QCOMPARE(f.line("txtServerAddress")->text(), QStringLiteral("::1"));
    QCOMPARE(f.line("txtServerPort")->text(), server.portText());
    QCOMPARE(f.line("txtListenPort")->text(), *options.listenPort);
    QCOMPARE(f.control<ValueCheckBox>("chkLogToFile")->Value(), 0);
    QCOMPARE(f.button("cmdLink")->Tag(), QStringLiteral("1"));
    QCOMPARE(f.button("cmdLink")->text(), QStringLiteral("Break Lin&k"));
    QVERIFY(!f.button("cmdConnectToServer")->isEnabled());
    QCOMPARE(f.sckClient()->State(), int(sckListening));
    QCOMPARE(f.sckClient()->LocalPort(), options.listenPort->toInt());
    QCOMPARE(f.button("cmdListen")->text(), QStringLiteral("&Listening"));
    auto *conversationWindow = f.window->findChild<conversation::ConversationWindow *>();
    QVERIFY(conversationWindow && conversationWindow->isVisible());
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_WindowStart::aFailingListenIsReportedAsAClickWouldBe()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    WindowFixture f;
    StartOptions options;
    options.listenPort = QString::number(holder.serverPort());
    options.listen = true;
    WindowStart::apply(*f.window, options);
    QCOMPARE(f.window->reportedErrors().size(), 1);
    QVERIFY2(f.window->reportedErrors().first().contains(QString::number(holder.serverPort())),
             qPrintable(f.window->reportedErrors().first()));
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
}

void tst_WindowStart::logFolderMovesTheLogs()
{
    QTemporaryDir folder;
    StartOptions options;
    options.logFolder = folder.path();
    // The temporary folder exists until the end of this test and is then removed, so the path is
    // compared while it is still valid.
    QCOMPARE(WindowStart::runtimeFor(options)->applicationFolder(), folder.path());
    // Without the option, the folder is the one the ordinary runtime would choose.
    QCOMPARE(WindowStart::runtimeFor(StartOptions{})->applicationFolder(), QtWindowRuntime().applicationFolder());
}

// Qt's dispatcher unless the user chose: QT_NO_GLIB set, also to an empty value, is kept.
void tst_WindowStart::eventDispatcherChoiceKeepsTheUsers_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("unset") << false << QByteArray() << QByteArray("1");
    QTest::newRow("set empty: glib's") << true << QByteArray() << QByteArray();
    QTest::newRow("set to 1") << true << QByteArray("1") << QByteArray("1");
    QTest::newRow("set to yes") << true << QByteArray("yes") << QByteArray("yes");
}

void tst_WindowStart::eventDispatcherChoiceKeepsTheUsers()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, expected);
    const bool wasSet = qEnvironmentVariableIsSet("QT_NO_GLIB");
    const QByteArray was = qgetenv("QT_NO_GLIB");
    const auto restore = qScopeGuard([&] {
        if (wasSet)
            qputenv("QT_NO_GLIB", was);
        else
            qunsetenv("QT_NO_GLIB");
    });
    if (set)
        qputenv("QT_NO_GLIB", given);
    else
        qunsetenv("QT_NO_GLIB");
    ApplicationSetup::chooseEventDispatcher();
    QVERIFY(qEnvironmentVariableIsSet("QT_NO_GLIB"));
    QCOMPARE(qgetenv("QT_NO_GLIB"), expected);
}

// The texts that each connection changes take the application font's strategy: Latin text
// without OpenType shaping.
void tst_WindowStart::changingTextsAreLaidOutWithoutShaping()
{
    QVERIFY(QApplication::font().styleStrategy() & QFont::PreferNoShaping);
    WindowFixture f;
    for (const char *name : {"txtClientAddress", "txtServerAddress"})
        QVERIFY2(f.line(name)->font().styleStrategy() & QFont::PreferNoShaping, name);
    for (const char *name : {"cmdListen", "cmdConnectToServer"})
        QVERIFY2(f.button(name)->font().styleStrategy() & QFont::PreferNoShaping, name);
    QVERIFY(f.control<QLabel>("statusEvent")->font().styleStrategy() & QFont::PreferNoShaping);
}

QTEST_MAIN(tst_WindowStart)
#include "tst_windowstart.moc"
