#pragma once

#include <QIcon>
#include <QImage>

namespace WindowIcon {

// Two grey boxes joined by connecting lines, drawn at 32 and 16 pixels.
QIcon create();
QPixmap draw(int size);
// The same drawing at any size, without a window system: the installed icons are made from it.
QImage image(int size);

} // namespace WindowIcon
