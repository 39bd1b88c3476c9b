#include "ScrollTiming.h"

#include "TextBoxView.h"

#include <QScrollBar>

#include <chrono>

ScrollTiming timeScrollToTopAndBack(TextBoxView &box)
{
    using Clock = std::chrono::steady_clock;
    ScrollTiming timing;
    QScrollBar *bar = box.verticalScrollBar();
    const auto started = Clock::now();
    bar->setValue(bar->minimum());
    box.viewport()->repaint();
    timing.reachedTop = bar->value() == bar->minimum();
    bar->setValue(bar->maximum());
    box.viewport()->repaint();
    timing.reachedEnd = bar->value() == bar->maximum();
    timing.topAndBackMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return timing;
}
