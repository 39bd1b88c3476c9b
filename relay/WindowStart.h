#pragma once

#include "StartOptions.h"

#include <memory>

class LiveCapture;
class frmTCPPassThrough;
class WindowRuntime;
struct CaptureError;

namespace WindowStart {

// The real runtime, with the traffic logs and the boxes' files moved to the folders that the
// options name.
std::unique_ptr<WindowRuntime> runtimeFor(const StartOptions &options);

// Fills the window's boxes and clicks its buttons as a user would, so that each click goes
// through its handler with every rule it has: a failing listen is reported like one clicked
// by hand. Boxes first, then the log box, link mode, listening, and the conversation last.
void apply(frmTCPPassThrough &window, const StartOptions &options);

// Starts capturing the window's session into the file the options name, if any. A failure to
// open it is returned; a later write failure stops the capture and is reported by the window.
CaptureError startCapture(frmTCPPassThrough &window, const StartOptions &options, LiveCapture &capture);

// Puts TLS on the sides the options name; the error in words when it cannot be set up (a
// certificate that cannot be read, a key log that cannot be made), else empty.
QString startTls(frmTCPPassThrough &window, const StartOptions &options, const QString &authorityFolder);

} // namespace WindowStart
