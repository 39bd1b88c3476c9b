/*
 * Reads CPU time from three kernel sources and turns each into seconds as a double. A figure that
 * can't be read comes back as -1, so a caller must test the sign before subtracting two readings.
 */
#include "ProcessCpu.h"

#include <cstdio>
#include <ctime>

#include <sys/resource.h>

namespace {

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

} // namespace

namespace ProcessCpu {

double ofThisProcess()
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ofThisThread()
{
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
        return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ofRunningProcess(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
    std::FILE *file = std::fopen(path, "re");
    if (!file)
        return -1;
    // The first number in the file is nanoseconds on a CPU: 1500000000 gives 1.5.
    unsigned long long onCpuNs = 0;
    const bool read = std::fscanf(file, "%llu", &onCpuNs) == 1;
    std::fclose(file);
    return read ? double(onCpuNs) / 1e9 : -1;
}

} // namespace ProcessCpu
