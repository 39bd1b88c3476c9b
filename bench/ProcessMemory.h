#pragma once

// Figures of /proc/<pid>/status in kB, or -1 where the system has none.
namespace ProcessMemory {

double residentKb(); // VmRSS of this process
double peakResidentKb(); // VmHWM of this process
double peakResidentKb(long long pid); // VmHWM of another process

} // namespace ProcessMemory
