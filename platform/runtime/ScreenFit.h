#pragma once

#include <QSize>

class QWidget;

// Gives a top-level window the size it asks for, or less where the screen's available area is
// smaller (a large scale factor, a small screen), and places it whole inside that area:
// centred on the window it belongs to when it has one, else on the screen. Called before the
// window first shows, so it never appears cut off.
void placeOnScreen(QWidget *window, QSize wanted);
