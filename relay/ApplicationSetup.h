#pragma once

class QApplication;

namespace ApplicationSetup {

// The look that the window's fixed layout was made for: one style and a default font whose
// captions fit their controls on every desktop; and an allocator that gives the memory of
// cleared boxes back to the system. Tests apply the same.
void apply(QApplication &app);

} // namespace ApplicationSetup
