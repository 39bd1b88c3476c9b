/*
 * Measures one load relayed through the real window, which runs in this process together with the
 * peers. The window is set up through WindowDriver, the load is started against its listen port,
 * and an event loop runs until the load is done and the boxes have caught up or time is up. Speed,
 * CPU, memory and stalls are taken over that loop. Only afterwards are the boxes' contents
 * compared with what was sent, and then scrolling, typing and the conversation window are timed,
 * so none of that counts towards the relay's figures.
 */
#include "WindowPath.h"

#include "ConversationTiming.h"
#include "CpuAffinity.h"
#include "ProcessCpu.h"
#include "ProcessMemory.h"
#include "ScrollTiming.h"
#include "StallMonitor.h"
#include "StreamHash.h"
#include "WindowDriver.h"
#include "session/SessionRecorder.h"
#include "support/WindowFixture.h"

#include <QEventLoop>
#include <QGuiApplication>

#include <algorithm>
#include <optional>

namespace {

// Also the longest that check() in measureThroughWindow() normally goes without being run.
constexpr int kStallTickMs = 5;
// How long the boxes may still take after a load that lost bytes: they will never match.
constexpr std::chrono::milliseconds kGraceAfterLoss{2000};

// Hashes the box piece by piece without joining it into one array; the digest does not depend on
// where the pieces are cut. An empty piece ends the loop, which would otherwise never advance.
std::uint64_t hashOf(const TextBoxModel &box)
{
    StreamHash hash;
    for (qint64 at = 0; at < box.size();) {
        const QByteArray piece = box.contiguousAt(at);
        if (piece.isEmpty())
            break;
        hash.update(piece.data(), std::size_t(piece.size()));
        at += piece.size();
    }
    return hash.digest();
}

// Empty when every box holds exactly the bytes that its peer sent, else which does not.
QString boxesHoldWhatWasSent(const std::vector<TextBoxView *> &boxes, const PeerStreams &peer)
{
    for (TextBoxView *box : boxes) {
        const TextBoxModel &model = *box->model();
        // The sizes are compared first, so the contents are hashed only when the lengths agree.
        // When nothing was sent, an empty box is enough.
        if (std::uint64_t(model.size()) != peer.sentBytes || (peer.sentBytes > 0 && hashOf(model) != peer.sentHash))
            return QStringLiteral("%1 holds other bytes than were sent").arg(box->objectName());
    }
    return QString();
}

} // namespace

// The first problem is returned in m.error. The steps before the load return at once; those after
// it are skipped when an error is already set.
Measurement measureThroughWindow(const LoadParams &params, bool logToFile, bool withConversation)
{
    Measurement m;
    m.path = QGuiApplication::platformName() == u"xcb" ? QStringLiteral("window-x") : QStringLiteral("window");
    if (withConversation)
        m.path += QStringLiteral("+conv");
    m.shape = params.shape;
    m.logToFile = logToFile ? 1 : 0;

    WindowFixture fixture;
    if (!fixture.logDir.isValid()) {
        m.error = QStringLiteral("no temporary folder for the logs");
        return m;
    }
    frmTCPPassThrough &window = *fixture.window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 5000)) {
        m.error = QStringLiteral("the window was never shown");
        return m;
    }

    // Made before the window is set up, because its sink port is typed into the window, but
    // started only once the window listens.
    LoadRun load(params);
    WindowDriver driver(fixture);
    // The window listens again on the same port after each short connection; elsewhere the
    // system picks the port.
    m.error = driver.prepare(load.sinkPort(), logToFile, params.shape == LoadShape::ShortConnections);
    if (!m.error.isEmpty())
        return m;
    conversation::ConversationWindow *conversationWindow = nullptr;
    if (withConversation) {
        conversationWindow = openConversation(fixture, m.error);
        if (!m.error.isEmpty())
            return m;
    }

    const auto clientBoxes = driver.boxesOf(true, false);
    const auto serverBoxes = driver.boxesOf(false, true);
    const auto clientBytes = qint64(params.clientBytes());
    const auto serverBytes = qint64(params.serverBytes());
    const Deadline deadline(params.budget);
    std::optional<BenchClock::time_point> caughtUpAt;
    std::optional<LoadOutcome> outcome;
    std::optional<Deadline> grace;
    QEventLoop loop;
    // Runs on each monitor tick and whenever a box has caught up. It notes the first moment at
    // which all four boxes show their full size, and takes the load's outcome once. A one-way load
    // expects 0 bytes in the other column.
    auto check = [&] {
        if (!caughtUpAt && WindowDriver::boxesShow(clientBoxes, clientBytes)
            && WindowDriver::boxesShow(serverBoxes, serverBytes))
            caughtUpAt = BenchClock::now();
        if (!outcome && load.finished()) {
            outcome = load.wait(); // both ends are done: no wait
            if (!outcome->intact())
                grace.emplace(kGraceAfterLoss);
        }
        // Every way out needs the outcome, which is why *outcome can be read after exec(). With
        // it, the loop ends when the boxes caught up, the budget is spent, or a damaged load has
        // used up its 2 seconds of grace.
        if (outcome && (caughtUpAt || deadline.passed() || (grace && grace->passed())))
            loop.quit();
    };
    StallMonitor monitor(kStallTickMs);
    monitor.setOnTick(check);
    // Checking on the signal as well keeps the catch-up time from being rounded up to the next 5
    // ms tick.
    for (TextBoxView *box : driver.allBoxes())
        QObject::connect(box, &TextBoxView::viewCaughtUp, &loop, check);

    m.startRssKb = ProcessMemory::residentKb();
    m.relayCpus = CpuAffinity::listText(CpuAffinity::of());
    // The relay's CPU time: this process's over the load, until the boxes caught up, less
    // what the peers' threads in it spent.
    const double cpuBefore = ProcessCpu::ofThisProcess();
    monitor.start();
    load.start(driver.listenPort());
    loop.exec();
    monitor.stop();
    const double cpuAfter = ProcessCpu::ofThisProcess();
    // Read before the hashing, scrolling and conversation timings below, whose own memory would
    // otherwise raise the peak.
    m.peakRssKb = ProcessMemory::peakResidentKb();

    m.takeOutcome(*outcome);
    // A negative reading leaves the figure unset. If the process spent 3.0 s and the peers 1.2 s
    // of it, the relay is given 1.8 s; the two are measured separately, so a difference below zero
    // becomes 0.
    if (cpuBefore >= 0 && cpuAfter >= cpuBefore)
        m.relayCpuSeconds = std::max(0.0, cpuAfter - cpuBefore - outcome->peerCpuSeconds);
    m.maxStallMs = monitor.longestStallMs();
    // Boxes done at 1240 ms after a last byte at 1200 ms give 40; boxes that were done before
    // lastByteAt give 0, not a negative time.
    if (caughtUpAt && outcome->complete)
        m.boxesCaughtUpMs = std::max(0.0, std::chrono::duration<double, std::milli>(*caughtUpAt - outcome->lastByteAt).count());
    if (m.intact && !caughtUpAt)
        m.error = QStringLiteral("the boxes never showed all %1 + %2 bytes").arg(clientBytes).arg(serverBytes);
    if (m.error.isEmpty())
        m.error = boxesHoldWhatWasSent(clientBoxes, outcome->client);
    if (m.error.isEmpty())
        m.error = boxesHoldWhatWasSent(serverBoxes, outcome->server);
    if (m.error.isEmpty() && conversationWindow)
        m.error = conversationFollowsAndHolds(*conversationWindow, window.recorder(), outcome->client, outcome->server);
    if (m.error.isEmpty() && isBulk(params.shape)) {
        // A one-way load leaves two boxes empty, and these have nothing to scroll.
        std::vector<TextBoxView *> full;
        for (TextBoxView *box : driver.allBoxes())
            if (box->model()->size() > 0)
                full.push_back(box);
        for (TextBoxView *box : full) {
            const ScrollTiming timing = timeScrollToTopAndBack(*box);
            // The slowest box gives the figure, here and for the typing below.
            m.scrollMs = std::max(m.scrollMs, timing.topAndBackMs);
            if (!timing.reachedTop || !timing.reachedEnd)
                m.error = QStringLiteral("%1 did not scroll to the top and back (%2)").arg(box->objectName(), timing.where);
        }
        // Last: it changes what the boxes hold.
        for (TextBoxView *box : full) {
            const TypingTiming typing = timeTypingAtStart(*box);
            m.typeMs = std::max(m.typeMs, typing.typeAtStartMs);
            if (!typing.typed)
                m.error = QStringLiteral("%1 did not take a character typed at its start").arg(box->objectName());
        }
    }
    // Over everything the load recorded; after the typing, which changes only a box.
    if (m.error.isEmpty() && !withConversation && !logToFile && hasConversationRow(params.shape)) {
        // Gets the whole budget anew, not what the load left of it. Runs with the log on or with
        // the conversation already open do not come here.
        const ConversationTimings timings = timeConversation(fixture, params.budget);
        m.conversationOpenMs = timings.openMs;
        m.conversationHexMs = timings.toHexMs;
        m.conversationRawMs = timings.toRawMs;
        m.conversationStartMs = timings.toStartMs;
        m.conversationEndMs = timings.toEndMs;
        m.conversationFindMs = timings.findMs;
        m.conversationFindStallMs = timings.findStallMs;
        m.conversationFindMatchCaseMs = timings.findMatchCaseMs;
        m.conversationExportMs = timings.exportMs;
        m.conversationExportStallMs = timings.exportStallMs;
        m.conversationExportMBps = timings.exportMBps;
        m.conversationExportMemoryMB = timings.exportMemoryMB;
        m.error = timings.error;
    }
    // Asked last, so errors that the window reported during the scrolling, typing and conversation
    // timings count too.
    if (m.error.isEmpty() && !window.reportedErrors().isEmpty())
        m.error = window.reportedErrors().join(u"; ");
    // Keeps a run with any error from passing as intact, even when the relay itself delivered
    // every byte.
    if (!m.error.isEmpty())
        m.intact = false;
    window.close();
    return m;
}
