#pragma once

#include <QString>
#include <QStringList>

class QApplication;

namespace ApplicationSetup {

// Process settings that must hold before Qt starts: a peer or a reader that went away
// (a closed socket, a dead standard error) must never end the program through SIGPIPE; the
// failing write reports EPIPE instead, and every send passes MSG_NOSIGNAL anyway.
// It also raises the soft limit of open descriptors to the hard one.
void beforeQt();
void raiseDescriptorLimit();
// Qt's own event dispatcher in place of glib's, unless QT_NO_GLIB is already set (set and
// empty keeps glib's). glib's wakes the loop through its eventfd for every posted event and
// every socket watch added or removed, some twenty times per relayed connection; Qt's wakes
// it once for all that are posted before the loop turns. Nothing in the window needs glib:
// its dialogs are Qt's own. Called before the application object exists.
void chooseEventDispatcher();

// The look that the window's fixed layout was made for: one style and a default font whose
// captions fit their controls on every desktop; and an allocator that gives the memory of
// cleared boxes back to the system. Tests apply the same.
void apply(QApplication &app);

// Why no window can open, before Qt tries and aborts with a message about its plugins: no
// display is set and no platform was chosen (QT_QPA_PLATFORM, or -platform among arguments).
// Empty when a window system may be there.
QString missingDisplay(const QStringList &arguments);

} // namespace ApplicationSetup
