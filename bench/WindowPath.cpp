#include "WindowPath.h"

#include "ProcessMemory.h"
#include "ScrollTiming.h"
#include "StallMonitor.h"
#include "text/TextBoxView.h"
#include "WindowDriver.h"
#include "runtime/WindowRuntime.h"
#include "frmTCPPassThrough.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

constexpr int kStallTickMs = 5;

// The real runtime, with the traffic logs in a folder of the bench's own.
class BenchRuntime final : public QtWindowRuntime
{
public:
    explicit BenchRuntime(QString folder)
        : m_folder(std::move(folder))
    {
    }
    QString applicationFolder() const override { return m_folder; }

private:
    QString m_folder;
};

qint64 bytesInEachBox(const LoadParams &params)
{
    if (params.kind == LoadKind::RoundTrip)
        return qint64(params.rounds + params.warmupRounds) * params.messageSize;
    return qint64(params.bytes);
}

} // namespace

Measurement measureThroughWindow(const LoadParams &params, bool logToFile)
{
    Measurement m;
    m.path = QStringLiteral("window");
    m.kind = params.kind;
    m.logToFile = logToFile ? 1 : 0;

    QTemporaryDir logFolder;
    if (!logFolder.isValid()) {
        m.error = QStringLiteral("no temporary folder for the logs");
        return m;
    }
    frmTCPPassThrough window(std::make_unique<BenchRuntime>(logFolder.path()));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 5000)) {
        m.error = QStringLiteral("the window was never shown");
        return m;
    }

    LoadRun load(params);
    WindowDriver driver(window);
    m.error = driver.prepare(load.sinkPort(), logToFile);
    if (!m.error.isEmpty())
        return m;

    const qint64 expected = bytesInEachBox(params);
    const Deadline deadline(params.budget);
    std::optional<BenchClock::time_point> caughtUpAt;
    QEventLoop loop;
    auto check = [&] {
        if (!caughtUpAt && driver.boxesShow(params.kind, expected))
            caughtUpAt = BenchClock::now();
        if (load.finished() && (caughtUpAt || deadline.passed()))
            loop.quit();
    };
    StallMonitor monitor(kStallTickMs);
    monitor.setOnTick(check);
    for (TextBoxView *box : driver.boxesOf(params.kind))
        QObject::connect(box, &TextBoxView::viewCaughtUp, &loop, check);

    m.startRssKb = ProcessMemory::residentKb();
    monitor.start();
    load.start(driver.listenPort());
    loop.exec();
    monitor.stop();
    m.peakRssKb = ProcessMemory::peakResidentKb();

    const LoadOutcome outcome = load.wait();
    m.takeOutcome(outcome);
    m.maxStallMs = monitor.longestStallMs();
    if (caughtUpAt && outcome.complete)
        m.boxesCaughtUpMs = std::max(0.0, std::chrono::duration<double, std::milli>(*caughtUpAt - outcome.lastByteAt).count());
    if (m.error.isEmpty() && !caughtUpAt)
        m.error = QStringLiteral("the boxes never showed all %1 bytes").arg(expected);
    if (m.error.isEmpty() && caughtUpAt && params.kind != LoadKind::RoundTrip) {
        for (TextBoxView *box : driver.boxesOf(params.kind)) {
            const ScrollTiming timing = timeScrollToTopAndBack(*box);
            m.scrollMs = std::max(m.scrollMs, timing.topAndBackMs);
            if (!timing.reachedTop || !timing.reachedEnd)
                m.error = QStringLiteral("%1 did not scroll to the top and back").arg(box->objectName());
            // Last: it changes what the box holds.
            const TypingTiming typing = timeTypingAtStart(*box);
            m.typeMs = std::max(m.typeMs, typing.typeAtStartMs);
            if (!typing.typed)
                m.error = QStringLiteral("%1 did not take a character typed at its start").arg(box->objectName());
        }
    }
    if (m.error.isEmpty() && !window.reportedErrors().isEmpty())
        m.error = window.reportedErrors().join(u"; ");
    if (!m.error.isEmpty())
        m.intact = false;
    window.close();
    return m;
}
