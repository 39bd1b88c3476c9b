#pragma once

// Figures of /proc/self/status in kB, or -1 where the system has none.
namespace ProcessMemory {

double residentKb(); // VmRSS
double peakResidentKb(); // VmHWM

} // namespace ProcessMemory
