/*
 * Reads the machine's CPU time counters from the first line of /proc/stat and turns two readings
 * into the percentage taken by the host; a failed reading is empty and yields -1.
 */
#include "HostSteal.h"

#include <cstdio>
#include <cstring>

namespace HostSteal {

std::optional<CpuTimes> parse(const char *text)
{
    // The space after "cpu" accepts the line for all CPUs and rejects cpu0 and the like.
    if (std::strncmp(text, "cpu ", 4) != 0)
        return std::nullopt;
    unsigned long long field[8] = {};
    if (std::sscanf(text + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1], &field[2], &field[3],
                    &field[4], &field[5], &field[6], &field[7])
        != 8)
        return std::nullopt;
    CpuTimes times;
    for (unsigned long long value : field)
        times.total += value;
    times.steal = field[7];
    return times;
}

std::optional<CpuTimes> now()
{
    std::FILE *file = std::fopen("/proc/stat", "re");
    if (!file)
        return std::nullopt;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return read ? parse(line) : std::nullopt;
}

double stolenPercent(const std::optional<CpuTimes> &before, const std::optional<CpuTimes> &after)
{
    if (!before || !after || after->total <= before->total || after->steal < before->steal)
        return -1;
    // A total grown by 400 with steal grown by 10 gives 2.5.
    return 100.0 * double(after->steal - before->steal) / double(after->total - before->total);
}

} // namespace HostSteal
