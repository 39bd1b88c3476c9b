#include "runtime/ScreenFit.h"

#include <QApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

void placeOnScreen(QWidget *window, QSize wanted)
{
    const QWidget *owner = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    QScreen *screen = owner && owner->screen() ? owner->screen() : window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // The frame the window manager adds is known only once the window is shown: leave room for
    // a title bar and borders of the style's size until then.
    const QMargins known = window->isVisible() ? QMargins(window->geometry().left() - window->frameGeometry().left(),
                                                          window->geometry().top() - window->frameGeometry().top(),
                                                          window->frameGeometry().right() - window->geometry().right(),
                                                          window->frameGeometry().bottom() - window->geometry().bottom())
                                               : QMargins();
    const int border = std::max(known.left(), window->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth));
    const int title = std::max(known.top(), window->style()->pixelMetric(QStyle::PM_TitleBarHeight));
    const QMargins frame(border, title, border, border);
    const QSize room = available.size().shrunkBy(frame);
    const QSize size = wanted.boundedTo(room).expandedTo(window->minimumSize());
    window->resize(size);
    const QPoint centre = owner && owner->isVisible() ? owner->frameGeometry().center() : available.center();
    QRect outer(QPoint(0, 0), size.grownBy(frame));
    outer.moveCenter(centre);
    // Inside the available area, its top left corner first where it cannot fit whole.
    outer.moveRight(std::min(outer.right(), available.right()));
    outer.moveBottom(std::min(outer.bottom(), available.bottom()));
    outer.moveLeft(std::max(outer.left(), available.left()));
    outer.moveTop(std::max(outer.top(), available.top()));
    window->move(outer.topLeft());
}
