// relay-bench: throughput, round trips, short connections, half-closes, event-loop stalls and
// memory of the relay window, beside the direct path and socat on the same loads. See README.md.
#include "ApplicationSetup.h"
#include "BenchRunner.h"
#include "CpuAffinity.h"
#include "ReportTable.h"
#include "WindowPath.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

// Flushed after each line because stdout to a pipe or file is otherwise held back in blocks, and a
// long run would show no rows until late.
void print(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// Gives the exit status 2, apart from the 1 that main returns when a load did not arrive intact.
int usageError(const char *message)
{
    std::fprintf(stderr, "relay-bench: %s\n", message);
    return 2;
}

// This program run by itself as the fresh process of one window measurement.
int runWindowChild(const QCommandLineParser &parser)
{
    const auto shape = loadShapeFromName(parser.value(QStringLiteral("window-child")));
    if (!shape)
        return usageError("unknown load for --window-child");
    LoadParams params;
    params.shape = *shape;
    // The hidden options have no default, so one that is left out reads as 0 here. The caller has
    // to pass them all; only "rounds" is shared with the public option and falls back to 10000.
    params.bytes = parser.value(QStringLiteral("bytes")).toULongLong();
    params.rounds = parser.value(QStringLiteral("rounds")).toInt();
    params.warmupRounds = parser.value(QStringLiteral("warmup")).toInt();
    params.stall = std::chrono::milliseconds(parser.value(QStringLiteral("stall-ms")).toLongLong());
    params.budget = std::chrono::milliseconds(parser.value(QStringLiteral("budget-ms")).toLongLong());
    const bool log = parser.value(QStringLiteral("log")).toInt() != 0;
    const bool conversation = parser.value(QStringLiteral("conversation")).toInt() != 0;
    // The result travels as one line of text on stdout. The status is 0 even for a measurement
    // that is not intact, since the failure is part of that line.
    print(measureThroughWindow(params, log, conversation).serialize());
    return 0;
}

// One unknown name rejects the whole list, and so does a list with no names in it, such as ","
// whose empty parts are skipped. The order given is kept, and so are repeated names.
std::optional<std::vector<LoadShape>> shapesFrom(const QString &list)
{
    std::vector<LoadShape> shapes;
    for (const QString &name : list.split(u',', Qt::SkipEmptyParts)) {
        const auto shape = loadShapeFromName(name.trimmed());
        if (!shape)
            return std::nullopt;
        shapes.push_back(*shape);
    }
    if (shapes.empty())
        return std::nullopt;
    return shapes;
}

} // namespace

int main(int argc, char *argv[])
{
    // Headless unless told otherwise: the window is real, the screen is not needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window runs on the event dispatcher that the program chooses for it.
    ApplicationSetup::chooseEventDispatcher();
    QApplication app(argc, argv);
    ApplicationSetup::apply(app);

    QStringList shapeNames;
    for (LoadShape shape : allLoadShapes())
        shapeNames << loadShapeName(shape);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the relay window against a direct connection and socat on loopback."));
    parser.addHelpOption();
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("Bulk transfer size each way in MiB (256)."),
                                  QStringLiteral("MiB"), QStringLiteral("256"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("64-byte round trips (10000)."),
                                    QStringLiteral("count"), QStringLiteral("10000"));
    const QCommandLineOption messages(QStringLiteral("messages"), QStringLiteral("Small messages with replies (100000)."),
                                      QStringLiteral("count"), QStringLiteral("100000"));
    const QCommandLineOption connections(QStringLiteral("connections"),
                                         QStringLiteral("Short connections one after another (2000)."),
                                         QStringLiteral("count"), QStringLiteral("2000"));
    const QCommandLineOption stall(QStringLiteral("stall"),
                                   QStringLiteral("Seconds the flood's server does not read (10)."),
                                   QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption repeats(QStringLiteral("repeats"), QStringLiteral("Rounds per row (3)."),
                                     QStringLiteral("count"), QStringLiteral("3"));
    const QCommandLineOption loads(QStringLiteral("loads"),
                                   QStringLiteral("Loads to run, comma-separated (all): %1.").arg(shapeNames.join(u',')),
                                   QStringLiteral("list"), shapeNames.join(u','));
    const QCommandLineOption budget(QStringLiteral("budget"),
                                    QStringLiteral("Seconds one measurement may take before it fails (180)."),
                                    QStringLiteral("seconds"), QStringLiteral("180"));
    const QCommandLineOption xvfb(QStringLiteral("xvfb"),
                                  QStringLiteral("Also measure the window on an X server (Xvfb, platform xcb)."));
    const QCommandLineOption xvfbOnly(QStringLiteral("xvfb-only"),
                                      QStringLiteral("Measure the window on Xvfb only, not offscreen."));
    const QCommandLineOption noLargeBuffer(QStringLiteral("no-socat256k"),
                                           QStringLiteral("Leave out socat -b 262144."));
    const QCommandLineOption smoke(QStringLiteral("smoke"),
                                   QStringLiteral("A short run: 4 MiB, 300 exchanges, 50 connections, one round."));
    const QCommandLineOption noConversation(QStringLiteral("no-conversation"),
                                            QStringLiteral("Leave out the window with the conversation window open."));
    const QCommandLineOption inProcess(QStringLiteral("in-process"),
                                       QStringLiteral("Measure the window in this process, not in fresh ones."));
    const QCommandLineOption logRounds(QStringLiteral("log-box"),
                                       QStringLiteral("Measure the window with the log box unchecked, checked or both "
                                                      "(both). A large run with it checked writes the load to disk twice."),
                                       QStringLiteral("unchecked|checked|both"), QStringLiteral("both"));
    const QCommandLineOption cpus(QStringLiteral("cpus"),
                                  QStringLiteral("Run the bench, the window, socat and the peers on these CPUs only "
                                                 "(e.g. 0,1 or 11-12; all by default)."),
                                  QStringLiteral("list"));
    parser.addOptions({cpus, size, rounds, messages, connections, stall, repeats, loads, budget, xvfb, xvfbOnly,
                       noLargeBuffer, noConversation, smoke, inProcess, logRounds});
    // Internal: one window measurement, printed as a MEASUREMENT line.
    for (const char *name : {"window-child", "log", "conversation", "bytes", "warmup", "stall-ms", "budget-ms"}) {
        QCommandLineOption internal(QLatin1String(name), QString(), QStringLiteral("value"));
        internal.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(internal);
    }
    parser.process(app);

    if (parser.isSet(QStringLiteral("window-child")))
        return runWindowChild(parser);

    BenchConfig config;
    config.program = QCoreApplication::applicationFilePath();
    config.windowInChildProcess = !parser.isSet(inProcess);
    config.bulkBytes = std::uint64_t(parser.value(size).toDouble() * double(1 << 20));
    config.rounds = parser.value(rounds).toInt();
    config.messages = parser.value(messages).toInt();
    config.connections = parser.value(connections).toInt();
    config.stall = std::chrono::milliseconds(qint64(parser.value(stall).toDouble() * 1000));
    config.repeats = parser.value(repeats).toInt();
    config.budget = std::chrono::milliseconds(qint64(parser.value(budget).toDouble() * 1000));
    config.xvfb = parser.isSet(xvfb) || parser.isSet(xvfbOnly);
    config.offscreen = !parser.isSet(xvfbOnly);
    config.socatWithLargeBuffer = !parser.isSet(noLargeBuffer);
    config.conversation = !parser.isSet(noConversation);
    if (const QString chosen = parser.value(logRounds); chosen == QLatin1String("unchecked"))
        config.logRounds = BenchConfig::LogRounds::Unchecked;
    else if (chosen == QLatin1String("checked"))
        config.logRounds = BenchConfig::LogRounds::Checked;
    else if (chosen != QLatin1String("both"))
        return usageError("--log-box takes unchecked, checked or both");
    if (parser.isSet(cpus)) {
        const auto chosen = CpuAffinity::parseList(parser.value(cpus));
        if (!chosen)
            return usageError("--cpus takes a list of CPU numbers such as 0,1 or 11-12");
        const std::vector<int> allowed = CpuAffinity::of();
        for (int cpu : *chosen)
            if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end())
                return usageError(qPrintable(QStringLiteral("CPU %1 is not one this process may run on (%2)")
                                                 .arg(cpu).arg(CpuAffinity::listText(allowed))));
        config.cpus = *chosen;
    }
    const auto shapes = shapesFrom(parser.value(loads));
    if (!shapes)
        return usageError("--loads takes a comma-separated list of the loads that --help names");
    config.shapes = *shapes;
    if (parser.isSet(smoke)) {
        config.bulkBytes = 4ull << 20;
        config.rounds = 300;
        config.messages = 300;
        config.connections = 50;
        config.stall = std::chrono::milliseconds(500);
        config.repeats = 1;
        config.budget = std::chrono::milliseconds(30000);
    }
    if (config.bulkBytes == 0 || config.rounds <= 0 || config.messages <= 0 || config.connections <= 0
        || config.repeats <= 0 || config.budget.count() <= 0 || config.stall.count() < 0)
        return usageError("--size, --rounds, --messages, --connections, --repeats and --budget must be positive");
    if (config.xvfb && !config.windowInChildProcess)
        return usageError("--xvfb measures the window in fresh processes; it does not go with --in-process");

    BenchReport partial;
    partial.config = config;
    partial.cores = QThread::idealThreadCount();
    partial.loadAverage = machineLoadAverage();
    print(ReportTable::heading(partial));
    print(ReportTable::columnTitles());
    const BenchReport report = BenchRunner(config).run([](const BenchRow &row) { print(ReportTable::row(row)); });
    for (const QString &line : ReportTable::ratioLines(report))
        print(line);
    for (const QString &line : ReportTable::conversationLines(report))
        print(line);
    return report.allIntact() ? 0 : 1;
}
