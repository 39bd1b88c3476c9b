#pragma once

#include <QString>

class TextBoxView;

// How long a box takes to scroll from where it is (the end, after a load) to the top and
// back, each move shown on screen before the next: what a user waits for who drags the
// scroll bar to the top of a box that holds the whole transfer and back again.
struct ScrollTiming
{
    double topAndBackMs = -1;
    bool reachedTop = false;
    bool reachedEnd = false;
    QString where; // the scroll bar's value and range where it stopped, when it did not get there
};

ScrollTiming timeScrollToTopAndBack(TextBoxView &box);

// How long a box takes to take a typed character at its very start and show it: an edit
// before every line of the box.
struct TypingTiming
{
    double typeAtStartMs = -1;
    bool typed = false;
};

TypingTiming timeTypingAtStart(TextBoxView &box);
