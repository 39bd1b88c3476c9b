#pragma once

#include "Measurement.h"

// The two paths that the window is compared with, on the same load: source straight to sink,
// and through socat.
Measurement measureDirect(const LoadParams &params);
Measurement measureThroughSocat(const LoadParams &params);
