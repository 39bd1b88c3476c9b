#pragma once

#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

// Which CPUs a process may run on. The bench pins itself, and through inheritance every
// thread and child it starts (the window's process, socat, the load's peers), to the CPUs
// that --cpus names, so that a run on two cores is two cores for every party.
namespace CpuAffinity {

// "0,1", "11-12" or a mix ("0,4-6"); nullopt when the text is not such a list.
std::optional<std::vector<int>> parseList(const QString &text);
// Sorted, ranges kept apart by commas: "0,1" or "0-3" for four or more in a row.
QString listText(const std::vector<int> &cpus);
// The CPUs that a thread (0: the calling one) or process may run on; empty if unreadable.
std::vector<int> of(pid_t thread = 0);

// Pins every thread of this process to the given CPUs for its lifetime and gives each thread
// back what it had at the end. Threads and processes started meanwhile inherit the pinning.
class ProcessPinning final
{
public:
    explicit ProcessPinning(const std::vector<int> &cpus);
    ~ProcessPinning();
    ProcessPinning(const ProcessPinning &) = delete;
    ProcessPinning &operator=(const ProcessPinning &) = delete;

    // Empty when every thread was pinned, else what went wrong.
    const QString &error() const { return m_error; }

private:
    std::vector<std::pair<pid_t, std::vector<int>>> m_before;
    QString m_error;
};

} // namespace CpuAffinity
