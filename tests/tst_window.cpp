// The window as it starts, its look, and the two toggles that need no connection.
#include "support/WindowFixture.h"
#include "WindowIcon.h"

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QStyleOptionButton>

// Checks the main window through its named child widgets: starting values, geometry, focus,
// accessibility, captions, the link toggle, clearing and the icon. Qt Test runs initTestCase once,
// then the other slots in the order declared; a slot with a matching _data slot runs once per row
// of that table. Every test that needs a window builds its own WindowFixture, so clicks and typed
// text in one test or row don't reach the next. No test here opens a connection: the sockets are
// looked at only to confirm that they are closed.
class tst_Window final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startState_data();
    void startState();
    void defaultRequestIsExact();
    void geometryFollowsTheDesign_data();
    void geometryFollowsTheDesign();
    void tabOrderAndInitialFocus();
    void accessKeysOfLabelsReachTheirBoxes();
    void trafficBoxesAreNamedForAssistiveTools_data();
    void trafficBoxesAreNamedForAssistiveTools();
    void captionsFitTheirControls();
    void socketsStartClosed();
    void linkToggleRoundTrip();
    void linkModeReadsTheTagLeniently_data();
    void linkModeReadsTheTagLeniently();
    void clearAllEmptiesOnlyTheTrafficBoxes();
    void iconHasBothSizes();
    void screenshot();
};

void tst_Window::initTestCase()
{
    // The setup is applied to the application object that QTEST_MAIN has already made, and before
    // any fixture creates a window, so each window in this run is built under the same settings.
    ApplicationSetup::apply(*qApp);
}

void tst_Window::startState_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("expected");
    // Each row is named after its control and property, for example "cmdListen.enabled", so a
    // failure names the exact setting. QVariant lets captions and on/off states share one column;
    // the expected type must suit the property, a bool for enabled and a string for text.
    auto row = [](const char *control, const char *property, QVariant expected) {
        QTest::addRow("%s.%s", control, property) << control << property << expected;
    };
    row("frmTCPPassThrough", "windowTitle", QStringLiteral("TCP-IP Passthrough"));
    row("fraConnectToServer", "title", QStringLiteral("Connect To Server:"));
    row("fraListenForConnection", "title", QStringLiteral("Listen for Connection:"));
    // The ampersand is part of the stored caption and marks the access key, so moving it to
    // another letter fails the row even though the visible words stay the same.
    row("lblServerAddress", "text", QStringLiteral("&Address:"));
    row("txtServerAddress", "text", QStringLiteral("127.0.0.1"));
    row("lblServerPort", "text", QStringLiteral("&Port:"));
    row("txtServerPort", "text", QStringLiteral("80"));
    row("cmdConnectToServer", "text", QStringLiteral("Conn&ect"));
    row("cmdConnectToServer", "enabled", true);
    row("cmdSendToServer", "text", QStringLiteral("Send to &Server"));
    // Both send buttons start disabled because no socket is connected yet; the tab order test
    // relies on this.
    row("cmdSendToServer", "enabled", false);
    row("lblReturnText", "text", QStringLiteral("Returned Text:"));
    row("cmdClearAll", "text", QStringLiteral("Clear All"));
    row("cmdClearAll", "enabled", true);
    row("cmdLink", "text", QStringLiteral("Lin&k Client To Server"));
    row("cmdLink", "enabled", true);
    row("chkLogToFile", "text", QStringLiteral(" Log To File"));
    row("chkLogToFile", "checked", true);
    row("lblClientSentText", "text", QStringLiteral("Sent by Client:"));
    row("lblListenPort", "text", QStringLiteral("&Listen Port:"));
    row("txtListenPort", "text", QStringLiteral("81"));
    row("cmdListen", "text", QStringLiteral("Liste&n"));
    row("cmdListen", "enabled", true);
    row("lblClientAddress", "text", QStringLiteral("Cl&ient Address:"));
    row("txtClientAddress", "text", QString());
    row("cmdSendToClient", "text", QStringLiteral("Send to &Client"));
    row("cmdSendToClient", "enabled", false);
}

void tst_Window::startState()
{
    QFETCH(QString, control);
    QFETCH(QString, property);
    QFETCH(QVariant, expected);
    WindowFixture f;
    // findChild searches the descendants and not the object it is called on, so the window itself
    // has to be picked by name here.
    QObject *object = control == QLatin1String("frmTCPPassThrough")
                          ? static_cast<QObject *>(f.window.get())
                          : f.window->findChild<QObject *>(control);
    QVERIFY2(object, qPrintable(control));
    // The property is read by name through the meta-object. A misspelt or missing property gives
    // an invalid QVariant, which doesn't equal the expected value, so a typing error in the table
    // fails rather than passes.
    QCOMPARE(object->property(qPrintable(property)), expected);
}

void tst_Window::defaultRequestIsExact()
{
    WindowFixture f;
    // The comparison is on bytes, so both carriage returns and the blank line that ends an HTTP
    // header must be present. The port in the Host line, 81, is the same as the starting text of
    // txtListenPort; a change to one default probably concerns the other.
    QCOMPARE(f.box("txtSendToServer")->text(), QByteArray("GET / HTTP/1.1\r\nHost: localhost:81\r\n\r\n"));
    for (const char *name : {"txtServerReturn", "txtClientReturn", "txtSendToClient"})
        QVERIFY2(f.box(name)->isEmpty(), name);
    // The link state is kept as text in the button's Tag, "0" for off, and linkModeOn below has to
    // agree with it.
    QCOMPARE(f.button("cmdLink")->Tag(), QStringLiteral("0"));
    QCOMPARE(f.button("cmdLink")->BackColor(), quint32(0x8000000F));
    QCOMPARE(f.control<ValueCheckBox>("chkLogToFile")->Value(), 1);
    QVERIFY(!f.window->linkModeOn());
    QVERIFY(!f.window->blnServerOpenedForClientValue());
}

void tst_Window::geometryFollowsTheDesign_data()
{
    // Twips divided by 15; positions inside a frame are relative to the frame.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("container");
    // Rectangles are x, y, width, height. The frame is 549 wide with 4 on the left, which leaves 4
    // on the right of the 557 wide window. It ends at y 205 and the second frame begins at 208.
    QTest::newRow("fraConnectToServer") << "fraConnectToServer" << QRect(4, 0, 549, 205) << "frmTCPPassThrough";
    QTest::newRow("fraListenForConnection") << "fraListenForConnection" << QRect(4, 208, 549, 205) << "frmTCPPassThrough";
    QTest::newRow("txtServerAddress") << "txtServerAddress" << QRect(52, 20, 85, 19) << "fraConnectToServer";
    QTest::newRow("cmdConnectToServer") << "cmdConnectToServer" << QRect(204, 20, 69, 21) << "fraConnectToServer";
    QTest::newRow("txtSendToServer") << "txtSendToServer" << QRect(8, 44, 265, 129) << "fraConnectToServer";
    QTest::newRow("txtServerReturn") << "txtServerReturn" << QRect(276, 44, 265, 153) << "fraConnectToServer";
    QTest::newRow("cmdClearAll") << "cmdClearAll" << QRect(488, 12, 53, 29) << "fraConnectToServer";
    // This button covers y 200 to 217, across the gap between the two frames, so its parent must
    // be the window. Inside either frame it would be clipped at the frame's edge.
    QTest::newRow("cmdLink") << "cmdLink" << QRect(200, 200, 161, 17) << "frmTCPPassThrough";
    QTest::newRow("chkLogToFile") << "chkLogToFile" << QRect(460, 200, 81, 17) << "frmTCPPassThrough";
    QTest::newRow("txtListenPort") << "txtListenPort" << QRect(160, 20, 33, 19) << "fraListenForConnection";
    QTest::newRow("txtClientAddress") << "txtClientAddress" << QRect(348, 20, 193, 19) << "fraListenForConnection";
    QTest::newRow("txtSendToClient") << "txtSendToClient" << QRect(276, 44, 265, 129) << "fraListenForConnection";
    QTest::newRow("cmdSendToClient") << "cmdSendToClient" << QRect(276, 176, 265, 21) << "fraListenForConnection";
}

void tst_Window::geometryFollowsTheDesign()
{
    QFETCH(QString, control);
    QFETCH(QRect, geometry);
    QFETCH(QString, container);
    WindowFixture f;
    // The designed client area, with the status line added below it.
    QCOMPARE(f.window->size(), QSize(557, 417 + f.control("statusLine")->height()));
    QCOMPARE(f.control("statusLine")->geometry().top(), 417);
    QWidget *widget = f.control(qPrintable(control));
    QCOMPARE(widget->geometry(), geometry);
    // The parent is checked as well, because a geometry is relative to it: the same numbers in
    // another container would put the control elsewhere on the screen.
    QCOMPARE(widget->parentWidget()->objectName(), container);
}

void tst_Window::tabOrderAndInitialFocus()
{
    WindowFixture f;
    f.window->show();
    // Focus exists only in an active window. Without this wait focusWidget could still be null,
    // and the key clicks below would have no target.
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    QCOMPARE(QApplication::focusWidget(), f.control("txtServerAddress"));
    // Disabled send buttons are skipped, as in any dialog.
    const QStringList expected = {"txtServerPort", "cmdConnectToServer", "txtSendToServer", "txtServerReturn",
                                  "cmdLink", "txtListenPort", "cmdListen", "txtClientReturn", "txtClientAddress",
                                  "txtSendToClient", "cmdClearAll", "chkLogToFile", "txtServerAddress"};
    for (const QString &name : expected) {
        // The key goes to whichever widget has the focus now. A multi-line box that took Tab as
        // text would keep the focus, and the next comparison would name that box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), name);
    }
}

void tst_Window::accessKeysOfLabelsReachTheirBoxes()
{
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    const QList<QPair<QString, QString>> labels = {{"lblServerAddress", "txtServerAddress"},
                                                   {"lblServerPort", "txtServerPort"},
                                                   {"lblListenPort", "txtListenPort"},
                                                   {"lblClientAddress", "txtClientAddress"}};
    // A QLabel can't take the focus for its access key; it hands it to its buddy. Without a buddy
    // the ampersand would be shown as a plain character and the key would do nothing.
    for (const auto &[label, box] : labels)
        QCOMPARE(f.control<QLabel>(qPrintable(label))->buddy(), f.control(qPrintable(box)));
    QTest::keyClick(f.window.get(), Qt::Key_I, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), f.control("txtClientAddress"));
    QTest::keyClick(f.window.get(), Qt::Key_P, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), f.control("txtServerPort"));
}

void tst_Window::trafficBoxesAreNamedForAssistiveTools_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("name");
    // These names have no ampersand or colon, unlike the captions on screen, since a screen reader
    // would speak the name as it stands.
    QTest::newRow("txtSendToServer") << "txtSendToServer" << "Send to Server";
    QTest::newRow("txtServerReturn") << "txtServerReturn" << "Returned Text";
    QTest::newRow("txtClientReturn") << "txtClientReturn" << "Sent by Client";
    QTest::newRow("txtSendToClient") << "txtSendToClient" << "Send to Client";
}

// Each box is named, and its text can be read and set through the accessibility interface.
void tst_Window::trafficBoxesAreNamedForAssistiveTools()
{
    QFETCH(QString, box);
    QFETCH(QString, name);
    WindowFixture f;
    QWidget *widget = f.window->findChild<QWidget *>(box);
    QVERIFY(widget);
    // Qt owns the returned interface and keeps it with the widget, so it is not deleted here.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(accessible->role(), QAccessible::EditableText);
    QAccessibleEditableTextInterface *editable = accessible->editableTextInterface();
    QVERIFY(editable);
    // The text is taken before the insertion because txtSendToServer starts with the default
    // request. That row shows that inserting at 0 puts text in front and doesn't replace what was
    // there.
    const QByteArray before = f.box(qPrintable(box))->text();
    editable->insertText(0, QStringLiteral("set by a tool\r\n"));
    // The carriage return and line feed must come back as two bytes. A box that turned line ends
    // into a bare line feed would change the traffic that is sent.
    QCOMPARE(f.box(qPrintable(box))->text(), "set by a tool\r\n" + before);
    // The end offset is exclusive: "set by a tool" has 13 characters, at 0 to 12, so the line end
    // that follows is left out.
    QCOMPARE(accessible->textInterface()->text(0, 13), QStringLiteral("set by a tool"));
}

void tst_Window::captionsFitTheirControls()
{
    WindowFixture f;
    // The caption is passed by value because remove changes the string in place. The ampersand is
    // taken out since it is drawn as an underline and needs no width of its own.
    auto visible = [](QString caption) { return caption.remove(QLatin1Char('&')); };
    for (QLabel *label : f.window->findChildren<QLabel *>()) {
        const int needed = label->fontMetrics().horizontalAdvance(visible(label->text()));
        QVERIFY2(needed <= label->width(), qPrintable(QStringLiteral("%1 needs %2 px, has %3").arg(label->objectName()).arg(needed).arg(label->width())));
        // The font's height may exceed the label by one pixel; from two pixels on the test fails.
        QVERIFY2(label->fontMetrics().height() <= label->height() + 1, qPrintable(label->objectName()));
    }
    QStringList buttonCaptions = {"Disconn&ect", "&Listening", "C&lose", "Break Lin&k"};
    for (QPushButton *button : f.window->findChildren<QPushButton *>()) {
        // Some buttons change their caption while the program runs. The later captions are added
        // to the present one, so a text that would be cut off after a click is found without
        // making that click.
        QStringList captions = {button->text()};
        if (button->objectName() == QLatin1String("cmdConnectToServer"))
            captions << "Disconn&ect";
        if (button->objectName() == QLatin1String("cmdListen"))
            captions << "&Listening" << "C&lose" << "&Listen";
        if (button->objectName() == QLatin1String("cmdLink"))
            captions << "Break Lin&k";
        for (const QString &caption : captions) {
            // Six pixels are kept for the space around the text. cmdConnectToServer is 69 wide, so
            // its longest caption may measure 63.
            const int needed = button->fontMetrics().horizontalAdvance(visible(caption)) + 6;
            QVERIFY2(needed <= button->width(), qPrintable(QStringLiteral("%1 \"%2\" needs %3 px, has %4").arg(button->objectName(), caption).arg(needed).arg(button->width())));
        }
    }
    auto *check = f.control<QCheckBox>("chkLogToFile");
    // The size hint already includes the tick box and the style's spacing, so no margin is added
    // as it is for the buttons.
    QVERIFY2(check->sizeHint().width() <= check->width(), qPrintable(QString::number(check->sizeHint().width())));
}

void tst_Window::socketsStartClosed()
{
    WindowFixture f;
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
}

void tst_Window::linkToggleRoundTrip()
{
    WindowFixture f;
    CommandButton *link = f.button("cmdLink");
    CommandButton *connectButton = f.button("cmdConnectToServer");

    // The click is sent as mouse events to the button, so its real handler runs; the window
    // needn't be shown for that.
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(link->Tag(), QStringLiteral("1"));
    QCOMPARE(link->text(), QStringLiteral("Break Lin&k"));
    QCOMPARE(link->BackColor(), quint32(0x0000FF00));
    // BackColor is the stored number, while the palette is what gets painted. Both are checked so
    // that the two can't drift apart.
    QCOMPARE(link->palette().color(QPalette::Button), QColor(0, 255, 0));
    // Link mode takes the Connect button out of use but leaves its caption alone.
    QVERIFY(!connectButton->isEnabled());
    QCOMPARE(connectButton->text(), QStringLiteral("Conn&ect"));
    QVERIFY(f.window->linkModeOn());

    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(link->Tag(), QStringLiteral("0"));
    QCOMPARE(link->text(), QStringLiteral("Lin&k Client To Server"));
    QCOMPARE(link->BackColor(), quint32(0x8000000F));
    // Going back must restore the window's own button colour, whatever the current theme gives, so
    // it is compared with the window's palette and not with a fixed value.
    QCOMPARE(link->palette().color(QPalette::Button), f.window->palette().color(QPalette::Button));
    QVERIFY(connectButton->isEnabled());
    QVERIFY(!f.window->linkModeOn());
    QCOMPARE(f.sckConnectToServer()->State(), int(sckClosed));
    QCOMPARE(f.sckClient()->State(), int(sckClosed));
}

void tst_Window::linkModeReadsTheTagLeniently_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("on");
    QTest::newRow("0") << "0" << false;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("text") << "yes" << false;
    // A leading number counts and the rest is ignored: "2x" reads as 2, which is on. "yes" has no
    // leading number and reads as off. Any value other than zero is on, including -1.
    QTest::newRow("number then text") << "2x" << true;
    QTest::newRow("minus one") << "-1" << true;
}

void tst_Window::linkModeReadsTheTagLeniently()
{
    QFETCH(QString, tag);
    QFETCH(bool, on);
    WindowFixture f;
    // Setting the Tag without a click is enough to change linkModeOn, so the mode follows the Tag
    // and has no separate copy that could disagree.
    f.button("cmdLink")->setTag(tag);
    QCOMPARE(f.window->linkModeOn(), on);
    // A click always turns to the other state and stores a clean digit.
    QTest::mouseClick(f.button("cmdLink"), Qt::LeftButton);
    // "2x" is on, so the click stores "0"; "yes" is off, so it stores "1".
    QCOMPARE(f.button("cmdLink")->Tag(), on ? QStringLiteral("0") : QStringLiteral("1"));
}

void tst_Window::clearAllEmptiesOnlyTheTrafficBoxes()
{
    WindowFixture f;
    // txtSendToServer is not filled here because it already holds the default request, so all four
    // boxes have something to lose.
    for (const char *name : {"txtServerReturn", "txtClientReturn", "txtSendToClient"})
        f.box(name)->setText("some bytes\r\n");
    // The address differs from its default, so the test would notice both an emptied box and one
    // put back to 127.0.0.1.
    f.line("txtServerAddress")->setText(QStringLiteral("example.invalid"));
    // Link mode is switched on first; clearing must leave it on.
    QTest::mouseClick(f.button("cmdLink"), Qt::LeftButton);
    QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
    for (const char *name : {"txtSendToServer", "txtServerReturn", "txtClientReturn", "txtSendToClient"})
        QVERIFY2(f.box(name)->isEmpty(), name);
    QCOMPARE(f.line("txtServerAddress")->text(), QStringLiteral("example.invalid"));
    QCOMPARE(f.line("txtListenPort")->text(), QStringLiteral("81"));
    QVERIFY(f.window->linkModeOn());
    QCOMPARE(f.control<ValueCheckBox>("chkLogToFile")->Value(), 1);
    // Clearing empty boxes again is harmless.
    QTest::mouseClick(f.button("cmdClearAll"), Qt::LeftButton);
    QVERIFY(f.box("txtSendToServer")->isEmpty());
    QVERIFY(f.window->reportedErrors().isEmpty());
}

void tst_Window::iconHasBothSizes()
{
    WindowFixture f;
    // An icon can scale a picture to a size it lacks, so the list of stored sizes is checked and
    // not a pixmap asked for by size.
    const QList<QSize> sizes = f.window->windowIcon().availableSizes();
    QVERIFY(sizes.contains(QSize(32, 32)));
    QVERIFY(sizes.contains(QSize(16, 16)));
    // Grey boxes: the centre of the upper left box is a grey pixel.
    const QImage image = WindowIcon::draw(32).toImage();
    const QColor centre = image.pixelColor(7, 8);
    QCOMPARE(centre.red(), centre.green());
    QCOMPARE(centre.green(), centre.blue());
    // Equal channels alone would also accept black or white; the range from 101 to 229 leaves a
    // middle grey.
    QVERIFY(centre.red() > 100 && centre.red() < 230);
    // The upper right corner lies outside the drawing and must stay fully transparent.
    QCOMPARE(image.pixelColor(31, 0).alpha(), 0);
}

void tst_Window::screenshot()
{
    WindowFixture f;
    f.window->show();
    // Being exposed is enough to paint. This test needs no focus, so it doesn't wait for the
    // window to become active.
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    // The picture is put beside the test program, whatever the working directory is, and a later
    // run overwrites it. The file ending selects the PNG format.
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("window.png"));
    QVERIFY(f.window->grab().save(path));
    QVERIFY(QFileInfo(path).size() > 0);
    qInfo("screenshot: %s", qPrintable(path));
}

// The macro supplies main, creates the application object and runs the slots. The moc file is
// included after it because a Q_OBJECT class defined in a source file needs its generated code in
// the same source file.
QTEST_MAIN(tst_Window)
#include "tst_window.moc"
