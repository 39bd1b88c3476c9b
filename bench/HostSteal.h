#pragma once

#include <optional>

// CPU time that the hypervisor gave to other guests while this machine wanted it ("steal" in
// /proc/stat). On a shared host it moves the figures of one row more than most changes do, and
// it can hold a whole process for a moment: the bench reports it beside the figures.
namespace HostSteal {

struct CpuTimes
{
    unsigned long long steal = 0; // in clock ticks, all CPUs together
    unsigned long long total = 0;
};

// The machine's counters now; none where the system has no /proc/stat.
std::optional<CpuTimes> now();

// The stolen share of all CPU time between two readings, in per cent; -1 if unknown.
double stolenPercent(const std::optional<CpuTimes> &before, const std::optional<CpuTimes> &after);

// The counters from the first line of /proc/stat's text ("cpu  user nice system idle iowait
// irq softirq steal ..."); none if it does not have that form.
std::optional<CpuTimes> parse(const char *procStatText);

} // namespace HostSteal
