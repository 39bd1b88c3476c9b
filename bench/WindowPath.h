#pragma once

#include "Measurement.h"

// One load through a window made for it, in this process: the window is shown (offscreen or
// on the X server, as the platform is), set up by WindowDriver, and watched by a StallMonitor
// until the load is done and its boxes show every byte; then what the boxes hold is hashed
// against what the peers sent. Needs a QApplication on this thread.
// With withConversation the conversation window is opened before the load and must still be
// following it at the end, holding every byte. Without it, after a load of the MB/s kind with the
// log box unchecked, the conversation window is opened over the whole recording and timed
// (ConversationTiming).
Measurement measureThroughWindow(const LoadParams &params, bool logToFile, bool withConversation = false);
