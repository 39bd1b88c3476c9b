/*
 * Measures every configured load shape over several paths (a direct connection, socat and the
 * window) and gathers the rounds into report rows. For each shape, run() builds a list of path
 * plans, adds one row per plan in the same order, then measures the plans in the order
 * roundOrder() gives, storing each result by plan index. A window measurement normally goes
 * through inChildProcess(), which starts the configured program with childArguments() and reads
 * the result back from its standard output. The row and report methods then condense the rounds,
 * with -1 standing for a figure that does not exist.
 */
#include "BenchRunner.h"

#include "CpuAffinity.h"
#include "HostSteal.h"
#include "ReferencePaths.h"
#include "SocatRelay.h"
#include "WindowPath.h"
#include "XvfbServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>

#include <unistd.h>

namespace {

// Goes both into the path's name and into the relay it is measured with, so the row's label and
// the buffer used stay in step.
constexpr int kLargeSocatBuffer = 262144;
// A path that loses a FIN loses the rest of a half-close case: a short budget reports it soon.
constexpr std::chrono::milliseconds kHalfCloseBudget{20000};

// Takes one value per round in round order and leaves none out, so a round that is not intact
// still counts in the minimum, median and maximum.
std::vector<double> figures(const BenchRow &row)
{
    std::vector<double> values;
    for (const Measurement &m : row.rounds)
        values.push_back(mainFigure(m));
    return values;
}

// One path that a load is measured over, as the rounds go round them.
struct PathPlan
{
    QString path;
    // -1 for a path without a log box, 0 for unchecked and 1 for checked; copied into the row,
    // where find() compares it.
    int log = -1;
    std::function<Measurement(const LoadParams &)> measure;
};

} // namespace

std::vector<std::size_t> roundOrder(std::size_t paths, const std::vector<std::pair<std::size_t, std::size_t>> &pairs,
                                    int round)
{
    std::vector<std::size_t> order(paths);
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Even rounds keep the listed order. With 6 paths and the pair {3, 5}, round 1 gives 0, 1, 2,
    // 5, 4, 3. A pair with an index out of range is passed over, which covers the std::size_t(-1)
    // that run() pairs when no unchecked window was listed.
    if (round % 2 == 1)
        for (const auto &[first, second] : pairs)
            if (first < paths && second < paths)
                std::swap(order[first], order[second]);
    return order;
}

QString machineLoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    // Keeps the first three space-separated fields, the averages over 1, 5 and 15 minutes: "0.52
    // 0.58 0.59 1/467 1234" becomes "0.52 0.58 0.59".
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Only the fields that matter to the shape are set; the others keep the defaults of LoadParams.
// The field rounds carries a different count by shape: round trips, messages or connections.
LoadParams BenchConfig::params(LoadShape shape) const
{
    LoadParams p;
    p.shape = shape;
    p.budget = budget;
    switch (shape) {
    case LoadShape::RoundTrip:
        p.rounds = rounds;
        p.warmupRounds = warmupRounds;
        break;
    case LoadShape::Messages:
        p.rounds = messages;
        p.warmupRounds = warmupRounds;
        break;
    case LoadShape::ShortConnections: p.rounds = connections; break;
    case LoadShape::HalfCloseClient: case LoadShape::HalfCloseServer:
        // Only ever shortens: the default 180000 ms becomes 20000, while a configured 5000 stays
        // 5000.
        p.budget = std::min(budget, kHalfCloseBudget);
        break;
    case LoadShape::Flood:
        p.bytes = bulkBytes;
        p.stall = stall;
        // The stall is added on top, so the time in which the server does not read is not taken
        // from the transfer: 180000 + 10000 = 190000 ms by default.
        p.budget = budget + stall;
        break;
    default: p.bytes = bulkBytes; break;
    }
    return p;
}

std::vector<bool> BenchConfig::logSettings(LoadShape shape) const
{
    // The flood and the half-close cases are about what arrives, not about the log.
    if (shape == LoadShape::Flood || shape == LoadShape::HalfCloseClient || shape == LoadShape::HalfCloseServer)
        return {false};
    switch (logRounds) {
    case LogRounds::Unchecked: return {false};
    case LogRounds::Checked: return {true};
    case LogRounds::Both: break;
    }
    return {false, true};
}

// The check for emptiness is needed because all_of is true for an empty range; a row that was
// never measured must not pass as intact.
bool BenchRow::intact() const
{
    return !rounds.empty() && std::all_of(rounds.begin(), rounds.end(), [](const Measurement &m) { return m.intact; });
}

double BenchRow::minimum() const
{
    const auto values = figures(*this);
    return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
}

double BenchRow::median() const
{
    return rounds.empty() ? -1 : percentile(figures(*this), 0.5);
}

double BenchRow::maximum() const
{
    const auto values = figures(*this);
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

// Every round counts here, even one whose field is negative; the overload for derived figures
// drops those.
double BenchRow::medianOf(double Measurement::*field) const
{
    std::vector<double> values;
    for (const Measurement &m : rounds)
        values.push_back(m.*field);
    return values.empty() ? -1 : percentile(values, 0.5);
}

double BenchRow::medianOf(double (Measurement::*figure)() const) const
{
    std::vector<double> values;
    // Negative values mean that the round has no such figure. Rounds giving -1, 4 and 6 yield the
    // median of 4 and 6 only.
    for (const Measurement &m : rounds)
        if (const double value = (m.*figure)(); value >= 0)
            values.push_back(value);
    return values.empty() ? -1 : percentile(values, 0.5);
}

double BenchRow::worstOf(double Measurement::*field) const
{
    double worst = -1;
    for (const Measurement &m : rounds)
        worst = std::max(worst, m.*field);
    return worst;
}

double BenchRow::worstPeakMbPerMb() const
{
    double worst = -1;
    for (const Measurement &m : rounds)
        worst = std::max(worst, m.peakMbPerMbRelayed());
    return worst;
}

int BenchRow::refused() const
{
    int total = 0;
    for (const Measurement &m : rounds)
        total += m.refused;
    return total;
}

// The text comes from the first failed round, the count from all of them, as in "failed (2 of 3
// rounds)". It is empty when no round failed, which includes a row without rounds, although
// intact() is false for that one.
QString BenchRow::failure() const
{
    const auto failed = std::count_if(rounds.begin(), rounds.end(), [](const Measurement &m) { return !m.intact; });
    for (const Measurement &m : rounds)
        if (!m.intact)
            return QStringLiteral("%1 (%2 of %3 rounds)").arg(m.error.isEmpty() ? QStringLiteral("failed") : m.error)
                .arg(failed).arg(rounds.size());
    return QString();
}

// The log setting must match exactly, so direct and socat rows are found with -1. The pointer
// refers into rows: it is valid only while the report lives and rows is not changed.
const BenchRow *BenchReport::find(const QString &path, LoadShape shape, int log) const
{
    for (const BenchRow &row : rows)
        if (row.path == path && row.shape == shape && row.logToFile == log)
            return &row;
    return nullptr;
}

// A report without rows counts as not intact. Skipping socat or Xvfb does not make it fail, since
// a skipped path has no row.
bool BenchReport::allIntact() const
{
    return pinningFailed.isEmpty() && !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const BenchRow &row) { return row.intact(); });
}

// Durations are passed in milliseconds. The display is not among the arguments: inChildProcess()
// hands it over in the environment.
QStringList BenchRunner::childArguments(const LoadParams &params, bool logToFile, bool withConversation)
{
    return {QStringLiteral("--window-child"), loadShapeName(params.shape),
            QStringLiteral("--log"), QString::number(logToFile ? 1 : 0),
            QStringLiteral("--conversation"), QString::number(withConversation ? 1 : 0),
            QStringLiteral("--bytes"), QString::number(params.bytes),
            QStringLiteral("--rounds"), QString::number(params.rounds),
            QStringLiteral("--warmup"), QString::number(params.warmupRounds),
            QStringLiteral("--stall-ms"), QString::number(params.stall.count()),
            QStringLiteral("--budget-ms"), QString::number(params.budget.count())};
}

Measurement BenchRunner::inChildProcess(const LoadParams &params, bool logToFile, bool withConversation,
                                        const QString &display) const
{
    // Labelled before the child starts, so that both failure exits return a measurement that names
    // its path, shape and log setting.
    Measurement failed;
    failed.path = display.isEmpty() ? QStringLiteral("window") : QStringLiteral("window-x");
    if (withConversation)
        failed.path += QStringLiteral("+conv");
    failed.shape = params.shape;
    failed.logToFile = logToFile ? 1 : 0;

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (display.isEmpty()) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), display);
        // libxkbcommon-x11 strndup()s fixed-size names that need not end in NUL, which strndup
        // allows and AddressSanitizer's strict string checks report; the check stays on for
        // everything else.
        QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        asan.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
        if (!asan.isEmpty())
            environment.insert(QStringLiteral("ASAN_OPTIONS"), asan);
    }
    child.setProcessEnvironment(environment);
    child.start(m_config.program, childArguments(params, logToFile, withConversation));
    // The child ends by itself within its budget; a margin covers its start, the checks
    // after the load and its exit. Its output is drained while it runs, so that a chatty
    // child never blocks on a full pipe.
    const qint64 wait = params.budget.count() + 60000;
    QByteArray out;
    QByteArray err;
    QElapsedTimer clock;
    clock.start();
    while (child.state() != QProcess::NotRunning && clock.elapsed() < wait) {
        // Waiting in slices of 100 ms lets the loop empty both pipes and check the deadline again
        // between them.
        child.waitForFinished(100);
        out += child.readAllStandardOutput();
        err += child.readAllStandardError();
    }
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished(5000);
        failed.error = QStringLiteral("the child process did not finish in %1 s").arg(wait / 1000);
        return failed;
    }
    out += child.readAllStandardOutput();
    err += child.readAllStandardError();
    const QString output = QString::fromLocal8Bit(out);
    // The first line that parses is the result, and other output is ignored. The exit status plays
    // a part only in the message below, when no line parsed.
    for (const QString &line : output.split(u'\n'))
        if (auto m = Measurement::parse(line))
            return *m;
    // Its diagnostics are shown only when it failed: a healthy run prints font warnings.
    const QStringList said = QString::fromLocal8Bit(err).trimmed().split(u'\n');
    // At most the last five lines of standard error are quoted: of 8 lines, mid(3) keeps the final
    // 5.
    failed.error = QStringLiteral("the child process (%1 %2) printed no measurement; it said: %3")
                       .arg(child.exitStatus() == QProcess::CrashExit ? QStringLiteral("killed, signal")
                                                                      : QStringLiteral("exit"))
                       .arg(child.exitCode())
                       .arg(said.mid(std::max<qsizetype>(0, said.size() - 5)).join(QStringLiteral(" | ")));
    return failed;
}

BenchReport BenchRunner::run(const std::function<void(const BenchRow &)> &progress) const
{
    BenchReport report;
    report.config = m_config;
    report.cores = QThread::idealThreadCount();
    report.loadAverage = machineLoadAverage();
    // Everything started from here on inherits the pinning: Xvfb, socat, the window's
    // processes and the peers' threads.
    std::optional<CpuAffinity::ProcessPinning> pinning;
    // Held until run() returns. A failed pinning ends the run before a row exists, so allIntact()
    // is false.
    if (!m_config.cpus.empty()) {
        pinning.emplace(m_config.cpus);
        if (!pinning->error().isEmpty()) {
            report.pinningFailed = pinning->error();
            return report;
        }
    }
    const auto startTimes = HostSteal::now();

    // One server serves all shapes. If it does not start, the reason is recorded and the remaining
    // paths are still measured.
    std::unique_ptr<XvfbServer> xvfb;
    if (m_config.xvfb) {
        xvfb = std::make_unique<XvfbServer>();
        if (!xvfb->isRunning())
            report.xvfbSkipped = xvfb->error();
    }
    report.socatSkipped = SocatRelay::unavailableReason();

    for (LoadShape shape : m_config.shapes) {
        std::vector<PathPlan> plans;
        plans.push_back({QStringLiteral("direct"), -1, measureDirect});
        if (report.socatSkipped.isEmpty()) {
            plans.push_back({socatPathName(0), -1, [](const LoadParams &p) { return measureThroughSocat(p, 0); }});
            if (m_config.socatWithLargeBuffer)
                plans.push_back({socatPathName(kLargeSocatBuffer), -1,
                                 [](const LoadParams &p) { return measureThroughSocat(p, kLargeSocatBuffer); }});
        }
        // An empty string stands for the offscreen platform, here and in inChildProcess().
        std::vector<QString> displays;
        if (m_config.offscreen)
            displays.push_back(QString());
        if (xvfb && xvfb->isRunning())
            displays.push_back(xvfb->display());
        // The conversation window open, and the window it is compared with.
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (const QString &display : displays) {
            const QString path = display.isEmpty() ? QStringLiteral("window") : QStringLiteral("window-x");
            std::size_t closed = std::size_t(-1);
            for (bool log : m_config.logSettings(shape)) {
                // The size before push_back is the index that the new plan gets. If only the
                // checked setting is measured, closed keeps its out-of-range value.
                if (!log)
                    closed = plans.size();
                plans.push_back({path, log ? 1 : 0, [this, log, display](const LoadParams &p) {
                                     return m_config.windowInChildProcess ? inChildProcess(p, log, false, display)
                                                                          : measureThroughWindow(p, log);
                                 }});
            }
            // Beside the closed one in the same rounds: the log box unchecked, the conversation open.
            if (m_config.conversation && hasConversationRow(shape)) {
                // With both log settings and both socat paths, the offscreen window is 3
                // unchecked, 4 checked and 5 with the conversation, so the pair is {3, 5}.
                pairs.emplace_back(closed, plans.size());
                plans.push_back({path + QStringLiteral("+conv"), 0, [this, display](const LoadParams &p) {
                                     return m_config.windowInChildProcess ? inChildProcess(p, false, true, display)
                                                                          : measureThroughWindow(p, false, true);
                                 }});
            }
        }

        // Rows of earlier shapes come before this index. Plan i belongs to row first + i, whatever
        // order a round measures the plans in.
        const std::size_t first = report.rows.size();
        for (const PathPlan &plan : plans)
            report.rows.push_back({plan.path, shape, plan.log, {}});
        const LoadParams params = m_config.params(shape);
        for (int round = 0; round < m_config.repeats; ++round) {
            for (std::size_t i : roundOrder(plans.size(), pairs, round)) {
                // What the path before wrote (boxes, logs) is on disk before this one starts:
                // otherwise its writing back runs during this measurement, always the one
                // that follows a window in the rounds' order.
                ::sync();
                // Read after the sync, so that stolen time during the flush is not charged to this
                // path.
                const auto before = HostSteal::now();
                Measurement m = plans[i].measure(params);
                m.stolenPercent = HostSteal::stolenPercent(before, HostSteal::now());
                report.rows[first + i].rounds.push_back(std::move(m));
            }
        }
        // Called once all rounds of the shape are done. The callback must not keep the reference,
        // because rows added for the next shape can move the vector's storage.
        if (progress)
            for (std::size_t i = first; i < report.rows.size(); ++i)
                progress(report.rows[i]);
    }
    report.stolenPercent = HostSteal::stolenPercent(startTimes, HostSteal::now());
    return report;
}
