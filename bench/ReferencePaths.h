#pragma once

#include "Measurement.h"
#include "SocatRelay.h"

// The paths that the window is compared with, on the same load: client straight to server,
// and through socat.
Measurement measureDirect(const LoadParams &params);
Measurement measureThroughSocat(const LoadParams &params, int bufferBytes);
QString socatPathName(int bufferBytes);
