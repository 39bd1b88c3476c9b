#pragma once

#include "Measurement.h"

// One load through a window made for it, in this process: the window is shown (offscreen when
// so configured), set up by WindowDriver, and watched by a StallMonitor until the load is done
// and its boxes show every byte. Needs a QApplication on this thread.
Measurement measureThroughWindow(const LoadParams &params, bool logToFile);
