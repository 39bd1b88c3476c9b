#pragma once

#include <QColor>
#include <QPalette>

// Colours as the window stores them: 0x00BBGGRR for a colour of its own, or 0x80000000 plus a
// system colour index for one of the desktop's colours, taken from the palette.
namespace SystemColor {

constexpr quint32 kButtonFace = 0x8000000F;
constexpr quint32 kButtonText = 0x80000012;

QColor resolve(quint32 value, const QPalette &palette);

// WCAG 2 relative luminance and the contrast ratio of two colours (1 to 21).
double luminance(const QColor &colour);
double contrast(const QColor &a, const QColor &b);
// Black or white, whichever stands out more on background.
QColor readableOn(const QColor &background);

} // namespace SystemColor
