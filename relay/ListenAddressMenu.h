#pragma once

class QLineEdit;
class SocketEndpoint;

// The listen port box's context menu offers, below its editing commands, the address to listen
// on: every address (the default), loopback only, or one address of the machine. The choice is
// the endpoint's; it is taken by the next Listen, as the port box's text is.
namespace ListenAddressMenu {

void attach(QLineEdit *portBox, SocketEndpoint *endpoint);

} // namespace ListenAddressMenu
