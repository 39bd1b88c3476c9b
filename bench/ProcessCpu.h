#pragma once

#include <sys/types.h>

// CPU time (user + system), in seconds, of this process, of the calling thread, or of another
// running process.
namespace ProcessCpu {

// getrusage(RUSAGE_SELF): every thread of this process, the ended ones included.
double ofThisProcess();
// CLOCK_THREAD_CPUTIME_ID of the calling thread.
double ofThisThread();
// /proc/PID/schedstat: the time its main thread (all of a one-threaded process such as socat)
// spent on a CPU, in nanoseconds there; -1 when the process is gone.
double ofRunningProcess(pid_t pid);

} // namespace ProcessCpu
