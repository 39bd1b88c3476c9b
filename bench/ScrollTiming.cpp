/*
 * Drives a TextBoxView through its scroll bar and through key events, and stops each clock only
 * after repaint() returned, so the figures include the painting. Typing changes what the box
 * holds, so any check of its contents has to come first.
 */
#include "ScrollTiming.h"

#include "textview/TextBoxView.h"

#include "text/TextBoxModel.h"

#include <QScrollBar>
#include <QTest>

#include <chrono>

ScrollTiming timeScrollToTopAndBack(TextBoxView &box)
{
    using Clock = std::chrono::steady_clock;
    ScrollTiming timing;
    QScrollBar *bar = box.verticalScrollBar();
    const auto started = Clock::now();
    bar->setValue(bar->minimum());
    box.viewport()->repaint();
    // Read after the repaint, so a value or range that shifted while painting counts as not
    // reached.
    timing.reachedTop = bar->value() == bar->minimum();
    if (!timing.reachedTop)
        timing.where = QStringLiteral("top: %1 of %2..%3; ").arg(bar->value()).arg(bar->minimum()).arg(bar->maximum());
    bar->setValue(bar->maximum());
    box.viewport()->repaint();
    timing.reachedEnd = bar->value() == bar->maximum();
    if (!timing.reachedTop || !timing.reachedEnd)
        timing.where += QStringLiteral("end: scroll bar at %1 of %2..%3").arg(bar->value()).arg(bar->minimum()).arg(bar->maximum());
    timing.topAndBackMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return timing;
}

TypingTiming timeTypingAtStart(TextBoxView &box)
{
    using Clock = std::chrono::steady_clock;
    TypingTiming timing;
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_Home, Qt::ControlModifier);
    box.viewport()->repaint();
    // The jump to the start and its repaint are done before the clock starts: only the keystroke
    // is timed.
    const qint64 before = box.model()->size();
    const auto started = Clock::now();
    QTest::keyClick(&box, Qt::Key_X);
    box.viewport()->repaint();
    timing.typeAtStartMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // A box of 1000 bytes must now hold 1001 and begin with the x; the size tells a new x from one
    // that was there before.
    timing.typed = box.model()->size() == before + 1 && box.model()->at(0) == 'x';
    return timing;
}
