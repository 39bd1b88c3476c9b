// relay-bench: throughput, round trip, event-loop stalls and memory of the relay window,
// beside the direct path and socat on the same load. See README.md.
#include "ApplicationSetup.h"
#include "BenchRunner.h"
#include "ReportTable.h"
#include "WindowPath.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QThread>

#include <cstdio>

namespace {

void print(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// This program run by itself as the fresh process of one window measurement.
int runWindowChild(const QCommandLineParser &parser)
{
    const auto kind = loadKindFromName(parser.value(QStringLiteral("window-child")));
    if (!kind) {
        std::fputs("relay-bench: unknown load for --window-child\n", stderr);
        return 2;
    }
    LoadParams params;
    params.kind = *kind;
    params.bytes = parser.value(QStringLiteral("bytes")).toULongLong();
    params.rounds = parser.value(QStringLiteral("rounds")).toInt();
    params.warmupRounds = parser.value(QStringLiteral("warmup")).toInt();
    params.budget = std::chrono::milliseconds(parser.value(QStringLiteral("budget-ms")).toLongLong());
    const bool log = parser.value(QStringLiteral("log")).toInt() != 0;
    print(measureThroughWindow(params, log).serialize());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Headless unless told otherwise: the window is real, the screen is not needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ApplicationSetup::apply(app);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures the relay window against a direct connection and socat on loopback."));
    parser.addHelpOption();
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("Bulk transfer size in MiB (256)."),
                                  QStringLiteral("MiB"), QStringLiteral("256"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("Round trips (10000)."),
                                    QStringLiteral("count"), QStringLiteral("10000"));
    const QCommandLineOption budget(QStringLiteral("budget"),
                                    QStringLiteral("Seconds one measurement may take before it fails (180)."),
                                    QStringLiteral("seconds"), QStringLiteral("180"));
    const QCommandLineOption smoke(QStringLiteral("smoke"), QStringLiteral("A short run: 4 MiB, 300 round trips."));
    const QCommandLineOption inProcess(QStringLiteral("in-process"),
                                       QStringLiteral("Measure the window in this process, not in fresh ones."));
    parser.addOptions({size, rounds, budget, smoke, inProcess});
    // Internal: one window measurement, printed as a MEASUREMENT line.
    for (const char *name : {"window-child", "log", "bytes", "warmup", "budget-ms"}) {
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
    config.budget = std::chrono::milliseconds(qint64(parser.value(budget).toDouble() * 1000));
    if (parser.isSet(smoke)) {
        config.bulkBytes = 4ull << 20;
        config.rounds = 300;
        config.budget = std::chrono::milliseconds(30000);
    }
    if (config.bulkBytes == 0 || config.rounds <= 0 || config.budget.count() <= 0) {
        std::fputs("relay-bench: --size, --rounds and --budget must be positive\n", stderr);
        return 2;
    }

    BenchReport partial;
    partial.config = config;
    partial.cores = QThread::idealThreadCount();
    print(ReportTable::heading(partial));
    print(ReportTable::columnTitles());
    const BenchReport report = BenchRunner(config).run([](const Measurement &m) { print(ReportTable::row(m)); });
    print(ReportTable::ratioLine(report));
    return report.allIntact() ? 0 : 1;
}
