/*
 * Turns CPU lists between text and sorted numbers, and moves the threads of the running process
 * onto such a list and back. Pinning walks the thread ids under /proc/self/task, reads each
 * thread's mask with sched_getaffinity, sets the new one and keeps the old one. The destructor
 * replays what was kept, so a pinning that stopped half way undoes just the threads it had moved.
 */
#include "CpuAffinity.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sched.h>

namespace {

bool apply(pid_t thread, const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return ::sched_setaffinity(thread, sizeof set, &set) == 0;
}

std::vector<pid_t> threadsOfThisProcess()
{
    std::vector<pid_t> threads;
    for (const QString &name : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Entries whose name is not a number are skipped.
        bool ok = false;
        const int tid = name.toInt(&ok);
        if (ok)
            threads.push_back(pid_t(tid));
    }
    return threads;
}

} // namespace

namespace CpuAffinity {

std::optional<std::vector<int>> parseList(const QString &text)
{
    std::vector<int> cpus;
    const QStringList parts = text.split(u',', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList ends = part.trimmed().split(u'-');
        if (ends.size() > 2)
            return std::nullopt;
        bool firstOk = false;
        bool lastOk = false;
        const int first = ends.front().toInt(&firstOk);
        // A lone number is a range of one: the comma expression copies firstOk to lastOk and
        // yields first, so "5" gives 5 to 5. "-1" splits into an empty start and "1" and is
        // refused.
        const int last = ends.size() == 2 ? ends.back().toInt(&lastOk) : (lastOk = firstOk, first);
        if (!firstOk || !lastOk || first < 0 || last < first || last >= CPU_SETSIZE)
            return std::nullopt;
        for (int cpu = first; cpu <= last; ++cpu)
            cpus.push_back(cpu);
    }
    if (cpus.empty())
        return std::nullopt;
    // Overlapping parts merge here: "2,0-2" collects 2,0,1,2 and becomes 0,1,2.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

QString listText(const std::vector<int> &cpus)
{
    std::vector<int> sorted = cpus;
    std::sort(sorted.begin(), sorted.end());
    QStringList parts;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t end = i;
        while (end + 1 < sorted.size() && sorted[end + 1] == sorted[end] + 1)
            ++end;
        // A difference of 3 means four in a row: 0,1,2,3,6 becomes "0-3,6", while 0,1,2 stays
        // "0,1,2".
        if (end - i >= 3) {
            parts << QStringLiteral("%1-%2").arg(sorted[i]).arg(sorted[end]);
        } else {
            for (std::size_t k = i; k <= end; ++k)
                parts << QString::number(sorted[k]);
        }
        i = end + 1;
    }
    return parts.join(u',');
}

std::vector<int> of(pid_t thread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(thread, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

ProcessPinning::ProcessPinning(const std::vector<int> &cpus)
{
    for (pid_t thread : threadsOfThisProcess()) {
        std::vector<int> before = of(thread);
        if (before.empty())
            continue; // a thread that ended meanwhile
        // The old mask is recorded after a successful change, so a refused thread is not in
        // m_before.
        if (!apply(thread, cpus)) {
            m_error = QStringLiteral("cannot run on CPUs %1: %2").arg(listText(cpus), QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_before.emplace_back(thread, std::move(before));
    }
}

ProcessPinning::~ProcessPinning()
{
    for (const auto &[thread, cpus] : m_before)
        apply(thread, cpus);
}

} // namespace CpuAffinity
