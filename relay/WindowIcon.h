#pragma once

#include <QIcon>

namespace WindowIcon {

// Two grey boxes joined by connecting lines, drawn at 32 and 16 pixels.
QIcon create();
QPixmap draw(int size);

} // namespace WindowIcon
