#include "ReferencePaths.h"

#include "CpuAffinity.h"
#include "ProcessCpu.h"
#include "ProcessMemory.h"

#include <thread>

Measurement measureDirect(const LoadParams &params)
{
    Measurement m;
    m.path = QStringLiteral("direct");
    m.shape = params.shape;
    LoadRun load(params);
    load.start(load.sinkPort());
    m.takeOutcome(load.wait());
    return m;
}

QString socatPathName(int bufferBytes)
{
    return bufferBytes > 0 ? QStringLiteral("socat%1k").arg(bufferBytes / 1024) : QStringLiteral("socat");
}

Measurement measureThroughSocat(const LoadParams &params, int bufferBytes)
{
    Measurement m;
    m.path = socatPathName(bufferBytes);
    m.shape = params.shape;
    LoadRun load(params);
    SocatRelay::Options options;
    options.bufferBytes = bufferBytes;
    options.forkPerConnection = params.shape == LoadShape::ShortConnections;
    SocatRelay socat(load.sinkPort(), options, std::chrono::milliseconds(10000));
    if (!socat.isListening()) {
        m.error = socat.error();
        return m;
    }
    m.relayCpus = CpuAffinity::listText(CpuAffinity::of(pid_t(socat.processId())));
    // What socat spent before the load (starting, listening) is left out.
    const double cpuBefore = ProcessCpu::ofRunningProcess(pid_t(socat.processId()));
    load.start(socat.port());
    // Its peak memory, read until the load is done: with one connection socat ends soon after.
    // With fork the children relay, and the parent's figure would say nothing.
    while (!load.finished()) {
        if (!options.forkPerConnection)
            m.peakRssKb = std::max(m.peakRssKb, ProcessMemory::peakResidentKb(socat.processId()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m.takeOutcome(load.wait());
    // With one connection socat ends once it closed both sides; with fork it is stopped, and
    // what it reports then holds the children it reaped, one per connection.
    if (options.forkPerConnection)
        socat.stop();
    if (cpuBefore >= 0 && (options.forkPerConnection || socat.waitForExit(std::chrono::milliseconds(5000)))
        && socat.cpuSecondsAtExit() >= 0)
        m.relayCpuSeconds = std::max(0.0, socat.cpuSecondsAtExit() - cpuBefore);
    return m;
}
