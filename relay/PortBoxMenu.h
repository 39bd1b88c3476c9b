#pragma once

#include <functional>

class QLineEdit;
class QMenu;

// A port box's context menu: its editing commands, then the sections that the window's parts
// add (the address to listen on, TLS), each filled afresh when the menu opens.
namespace PortBoxMenu {

// menuName, when given, becomes the menu's objectName (the first one given stays).
void addSection(QLineEdit *portBox, std::function<void(QMenu *)> fill, const char *menuName = nullptr);

} // namespace PortBoxMenu
