#include "ReferencePaths.h"

#include "SocatRelay.h"

Measurement measureDirect(const LoadParams &params)
{
    Measurement m;
    m.path = QStringLiteral("direct");
    m.kind = params.kind;
    LoadRun load(params);
    load.start(load.sinkPort());
    m.takeOutcome(load.wait());
    return m;
}

Measurement measureThroughSocat(const LoadParams &params)
{
    Measurement m;
    m.path = QStringLiteral("socat");
    m.kind = params.kind;
    LoadRun load(params);
    SocatRelay socat(load.sinkPort(), std::chrono::milliseconds(10000));
    if (!socat.isListening()) {
        m.error = socat.error();
        return m;
    }
    load.start(socat.port());
    m.takeOutcome(load.wait());
    return m;
}
