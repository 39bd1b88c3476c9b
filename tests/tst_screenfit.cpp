// Every window opens whole inside the screen's available area at a scale factor of 2 on a
// 1600x1200 screen (800x600 in the windows' own pixels): CTest runs this with that screen
// and QT_SCALE_FACTOR=2.
#include "conversation/ConversationWindow.h"
#include "support/WindowFixture.h"

#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QtTest>

using conversation::ConversationWindow;

namespace {

QByteArray said(const QRect &inner, const QRect &outer)
{
    return QStringLiteral("%1,%2 %3x%4 is not inside %5,%6 %7x%8")
        .arg(inner.x()).arg(inner.y()).arg(inner.width()).arg(inner.height())
        .arg(outer.x()).arg(outer.y()).arg(outer.width()).arg(outer.height())
        .toUtf8();
}

} // namespace

class tst_ScreenFit : public QObject
{
    Q_OBJECT

private slots:
    void runsOnTheScaledScreen();
    void everyWindowOpensInsideTheScreen();
};

void tst_ScreenFit::runsOnTheScaledScreen()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    QCOMPARE(screen->devicePixelRatio(), 2.0);
    QCOMPARE(screen->geometry().size(), QSize(800, 600));
}

void tst_ScreenFit::everyWindowOpensInsideTheScreen()
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    WindowFixture f;
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QVERIFY2(available.contains(f.window->frameGeometry()), said(f.window->frameGeometry(), available));
    QTest::mouseClick(f.control<QToolButton>("statusConversationLink"), Qt::LeftButton);
    auto *window = f.window->findChild<ConversationWindow *>(QStringLiteral("conversationWindow"));
    QVERIFY(window && QTest::qWaitForWindowExposed(window));
    QVERIFY2(available.contains(window->frameGeometry()), said(window->frameGeometry(), available));
    // Its controls at the right and the bottom are on the screen too.
    for (const char *name : {"findNext", "clearRecording", "conversationStatus"}) {
        auto *control = window->findChild<QWidget *>(QLatin1String(name));
        QVERIFY(control);
        const QRect global(control->mapToGlobal(QPoint(0, 0)), control->size());
        QVERIFY2(available.contains(global), QByteArray(name) + ": " + said(global, available));
        QVERIFY2(window->rect().contains(QRect(control->mapTo(window, QPoint(0, 0)), control->size())), name);
    }
}

QTEST_MAIN(tst_ScreenFit)
#include "tst_screenfit.moc"
