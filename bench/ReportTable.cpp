#include "ReportTable.h"

#include <QStringList>

#include <algorithm>

namespace {

QString cell(const QString &text, int width)
{
    return text.rightJustified(width);
}

QString figure(double value, int decimals, bool shown = true)
{
    return shown && value >= 0 ? QString::number(value, 'f', decimals) : QStringLiteral("-");
}

QString logText(int log)
{
    return log < 0 ? QStringLiteral("-") : log ? QStringLiteral("on") : QStringLiteral("off");
}

QString ratio(const Measurement *ours, const Measurement *theirs, bool throughput)
{
    if (!ours || !theirs || !ours->intact || !theirs->intact)
        return QStringLiteral("n/a");
    const double a = throughput ? ours->megabytesPerSecond() : ours->medianUs;
    const double b = throughput ? theirs->megabytesPerSecond() : theirs->medianUs;
    return b > 0 ? QString::number(a / b, 'f', 2) : QStringLiteral("n/a");
}

} // namespace

namespace ReportTable {

QString heading(const BenchReport &report)
{
    const BenchConfig &c = report.config;
    return QStringLiteral("relay-bench: bulk %1 MiB each way, %2 round trips of 64 bytes (+%3 warm-up), "
                          "%4 cores, window measurements %5")
        .arg(double(c.bulkBytes) / (1 << 20), 0, 'g', 6)
        .arg(c.rounds)
        .arg(c.warmupRounds)
        .arg(report.cores)
        .arg(c.windowInChildProcess ? QStringLiteral("each in a fresh process") : QStringLiteral("in this process"));
}

QString columnTitles()
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12  %13")
        .arg(QStringLiteral("path").leftJustified(6), cell(QStringLiteral("log"), 3), cell(QStringLiteral("load"), 4),
             cell(QStringLiteral("MB/s"), 9), cell(QStringLiteral("rtt med us"), 10), cell(QStringLiteral("p99 us"), 8),
             cell(QStringLiteral("max us"), 8), cell(QStringLiteral("stall ms"), 8),
             cell(QStringLiteral("shown+ms"), 8), cell(QStringLiteral("scroll ms"), 9), cell(QStringLiteral("type ms"), 7),
             cell(QStringLiteral("peakMB/MB"), 9))
        .arg(QStringLiteral("check"));
}

QString row(const Measurement &m)
{
    const bool bulk = m.kind != LoadKind::RoundTrip;
    const QString check = m.intact ? QStringLiteral("ok %1").arg(m.hashText) : QStringLiteral("FAILED: %1").arg(m.error);
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12  %13")
        .arg(m.path.leftJustified(6), cell(logText(m.logToFile), 3), cell(loadKindName(m.kind), 4),
             cell(figure(m.megabytesPerSecond(), 1, bulk && m.intact), 9),
             cell(figure(m.medianUs, 1, !bulk && m.intact), 10), cell(figure(m.p99Us, 1, !bulk && m.intact), 8),
             cell(figure(m.maxUs, 0, !bulk && m.intact), 8), cell(figure(m.maxStallMs, 1), 8),
             cell(figure(m.boxesCaughtUpMs, 0), 8), cell(figure(m.scrollMs, 1, bulk), 9),
             cell(figure(m.typeMs, 1, bulk), 7), cell(figure(m.peakMbPerMbRelayed(), 2, bulk), 9))
        .arg(check);
}

QString ratioLine(const BenchReport &report)
{
    auto window = [&](LoadKind kind, int log) { return report.find(QStringLiteral("window"), kind, log); };
    auto socat = [&](LoadKind kind) { return report.find(QStringLiteral("socat"), kind, -1); };
    double longestStall = -1;
    for (const Measurement &m : report.rows)
        longestStall = std::max(longestStall, m.maxStallMs);
    QStringList parts;
    for (LoadKind kind : {LoadKind::ClientToServer, LoadKind::ServerToClient})
        for (int log : {1, 0})
            parts << QStringLiteral("%1 log %2 %3").arg(loadKindName(kind), logText(log),
                                                        ratio(window(kind, log), socat(kind), true));
    for (int log : {1, 0})
        parts << QStringLiteral("rtt median log %1 %2").arg(logText(log),
                                                            ratio(window(LoadKind::RoundTrip, log), socat(LoadKind::RoundTrip), false));
    QString line = QStringLiteral("window/socat: ") + parts.join(QStringLiteral(", "))
        + QStringLiteral("; longest stall %1 ms").arg(figure(longestStall, 1));
    if (!report.socatSkipped.isEmpty())
        line += QStringLiteral(" (socat not measured: %1)").arg(report.socatSkipped);
    return line;
}

QString whole(const BenchReport &report)
{
    QStringList lines{heading(report), columnTitles()};
    for (const Measurement &m : report.rows)
        lines << row(m);
    lines << ratioLine(report);
    return lines.join(u'\n');
}

} // namespace ReportTable
