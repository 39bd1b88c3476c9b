/*
 * Turns a finished BenchReport into plain text: a heading, a fixed-width table with one line per
 * row, ratios of the window to socat, and the conversation window's own figures. The functions
 * only read the report and hand back strings, so they share no state, and whole() sets their
 * order. A missing measurement arrives as a negative number and leaves as "-", while a ratio
 * without two usable sides leaves as "n/a". Titles and rows are built separately with the same
 * widths written out twice, so a column has to be changed in both places.
 */
#include "ReportTable.h"

#include "CpuAffinity.h"
#include "LoadRun.h"

#include <QStringList>

#include <algorithm>

namespace {

constexpr int kPathWidth = 12;

// Pads on the left so that figures line up at their right edge. Nothing is cut: a text longer than
// its width pushes the rest of that line to the right.
QString cell(const QString &text, int width)
{
    return text.rightJustified(width);
}

// A negative value means not measured and prints "-", while 0 is a real result and is printed.
// With shown false the caller hides a figure that has no meaning for the row. figure(12.34, 1)
// gives "12.3", figure(-1, 1) gives "-".
QString figure(double value, int decimals, bool shown = true)
{
    return shown && value >= 0 ? QString::number(value, 'f', decimals) : QStringLiteral("-");
}

// Three states in one int: negative for a path that has no log setting, as in the socat lookups
// with -1 below, 0 for off, anything else for on.
QString logText(int log)
{
    return log < 0 ? QStringLiteral("-") : log ? QStringLiteral("on") : QStringLiteral("off");
}

int decimalsOf(Figure f)
{
    return f == Figure::MedianMicroseconds || f == Figure::MegabytesPerSecond ? 1 : 0;
}

// Divides the medians of the main figure, ours by theirs: 250 over 200 gives "1.25". Whether above
// 1 is good depends on the figure, which is why the titles say which way is better. Either pointer
// may be null, for a row that was not measured.
QString ratio(const BenchRow *ours, const BenchRow *theirs)
{
    // What a half-close case delivered counts also when it lost the rest.
    const bool lossCounts = ours && mainFigureOf(ours->shape) == Figure::BytesDelivered;
    // The null tests come first because the later terms dereference both rows. Loss is forgiven on
    // our side alone; a reference that lost bytes gives no ratio. The last term keeps a zero or
    // missing median from becoming the divisor.
    if (!ours || !theirs || !(ours->intact() || lossCounts) || !theirs->intact() || theirs->median() <= 0)
        return QStringLiteral("n/a");
    return QString::number(ours->median() / theirs->median(), 'f', 2);
}

// The window's CPU figure over socat's, from the medians of the rounds that have one.
QString cpuRatio(const BenchRow *ours, const BenchRow *theirs, double (Measurement::*figureOf)() const)
{
    if (!ours || !theirs || !ours->intact() || !theirs->intact())
        return QStringLiteral("n/a");
    // An intact row can still lack CPU figures, so both medians are tested again. Ours may be 0
    // and then gives "0.00"; theirs may not, since it is the divisor.
    const double mine = ours->medianOf(figureOf);
    const double other = theirs->medianOf(figureOf);
    if (mine < 0 || other <= 0)
        return QStringLiteral("n/a");
    return QString::number(mine / other, 'f', 2);
}

QString describeLoad(const BenchConfig &c)
{
    // Chained arg() calls fill the lowest marker still left, so the calls must stay in the order
    // of the numbers. The 'g' format drops trailing zeros: 1572864 bytes print as 1.5 MiB, a stall
    // of 2500 ms as 2.5 s.
    return QStringLiteral("bulk %1 MiB each way (binary, 60- and 38-byte text lines, text both ways at once); "
                          "%2 round trips of 64 bytes; %3 messages of 32 bytes answered by 128; "
                          "%4 short connections; a flood of the bulk size at a server that does not read for %5 s; "
                          "half-close: a %6-byte answer after the client's FIN, a %7-byte upload after the server's")
        .arg(double(c.bulkBytes) / (1 << 20), 0, 'g', 6)
        .arg(c.rounds)
        .arg(c.messages)
        .arg(c.connections)
        .arg(double(c.stall.count()) / 1000.0, 0, 'g', 3)
        .arg(LoadSizes::kHalfCloseAnswer)
        .arg(LoadSizes::kUpload);
}

} // namespace

namespace ReportTable {

QString heading(const BenchReport &report)
{
    const BenchConfig &c = report.config;
    // The load description goes in first and is searched again by the later arg() calls, so it
    // must not contain a percent sign followed by a digit. describeLoad() fills all seven of its
    // own markers before it returns.
    return QStringLiteral("relay-bench: %1.\n%2 rounds per row (min/med/max), %3 cores, load average %4 at the start, "
                          "window measurements %5, cpus: %6")
        .arg(describeLoad(c))
        .arg(c.repeats)
        .arg(report.cores)
        .arg(report.loadAverage)
        .arg(c.windowInChildProcess ? QStringLiteral("each in a fresh process") : QStringLiteral("in this process"))
        .arg(c.cpus.empty() ? QStringLiteral("all this process may use (%1)").arg(CpuAffinity::listText(CpuAffinity::of()))
                            : CpuAffinity::listText(c.cpus));
}

QString columnTitles()
{
    // These cells match those in row() one for one, in order and in width. The check text stands
    // outside the list because it has no fixed width and so must come last.
    const QStringList cells{
        QStringLiteral("load").leftJustified(6), QStringLiteral("path").leftJustified(kPathWidth), cell(QStringLiteral("log"), 3),
        cell(QStringLiteral("unit"), 6), cell(QStringLiteral("min"), 8), cell(QStringLiteral("med"), 8),
        cell(QStringLiteral("max"), 8), cell(QStringLiteral("p99 us"), 7), cell(QStringLiteral("cpu s/GiB"), 9),
        cell(QStringLiteral("cpu us/op"), 9), cell(QStringLiteral("stall ms"), 8), cell(QStringLiteral("shown+ms"), 8),
        cell(QStringLiteral("scroll ms"), 9), cell(QStringLiteral("type ms"), 7), cell(QStringLiteral("peak MB"), 7),
        cell(QStringLiteral("MB/MB"), 5), cell(QStringLiteral("steal%"), 6)};
    return cells.join(u' ') + QStringLiteral("  check");
}

// Sums up the rounds of one row in different ways: minimum, median and maximum for the main
// figure, medians for p99 and CPU time, and the worst round for stalls, typing, scrolling, memory
// and stolen time. Those worst-round cells do not depend on the shown flag, so a failed row still
// prints them.
QString row(const BenchRow &r)
{
    const Figure f = mainFigureOf(r.shape);
    const int d = decimalsOf(f);
    // Figures of rounds that lost bytes are shown for the half-close cases, where what arrived
    // is the figure; elsewhere only intact rounds give figures.
    const bool shown = r.intact() || f == Figure::BytesDelivered || f == Figure::PeakMegabytes;
    // An intact row shows the hash text of its first round, so this counts on such a row having at
    // least one round. A failed row gives its reason in the same place.
    QString check;
    if (r.intact()) {
        check = QStringLiteral("ok %1").arg(r.rounds.front().hashText);
        if (r.shape == LoadShape::ShortConnections)
            check += QStringLiteral(", %1 refused").arg(r.refused());
    } else {
        check = QStringLiteral("FAILED: %1").arg(r.failure());
    }
    // In kB, printed in MB: 153600 gives 150. The extra test for more than zero in the cell below
    // makes a peak of 0 print as "-" too, which figure() alone would show as a number.
    const double peakKb = r.worstOf(&Measurement::peakRssKb);
    // CPU time per GiB is shown for loads measured in MB/s; exchanges and short connections get
    // CPU time per operation in the next column instead.
    const bool cpuPerGiB = f == Figure::MegabytesPerSecond && shown;
    const QStringList cells{
        loadShapeName(r.shape).leftJustified(6), r.path.leftJustified(kPathWidth), cell(logText(r.logToFile), 3),
        cell(figureUnit(f), 6), cell(figure(r.minimum(), d, shown), 8), cell(figure(r.median(), d, shown), 8),
        cell(figure(r.maximum(), d, shown), 8),
        cell(figure(r.medianOf(&Measurement::p99Us), 1, isExchange(r.shape) && shown), 7),
        cell(figure(r.medianOf(&Measurement::cpuSecondsPerGiB), 2, cpuPerGiB), 9),
        cell(figure(r.medianOf(&Measurement::cpuMicrosecondsPerOperation), 1,
                    (isExchange(r.shape) || r.shape == LoadShape::ShortConnections) && shown), 9),
        cell(figure(r.worstOf(&Measurement::maxStallMs), 1), 8),
        cell(figure(r.worstOf(&Measurement::boxesCaughtUpMs), 0), 8),
        cell(figure(r.worstOf(&Measurement::scrollMs), 1), 9), cell(figure(r.worstOf(&Measurement::typeMs), 1), 7),
        cell(figure(peakKb / 1024.0, 0, peakKb > 0), 7), cell(figure(r.worstPeakMbPerMb(), 2, isBulk(r.shape)), 5),
        cell(figure(r.worstOf(&Measurement::stolenPercent), 1), 6)};
    return cells.join(u' ') + QStringLiteral("  ") + check;
}

QStringList ratioLines(const BenchReport &report)
{
    QStringList lines;
    // Starts at -1 so that a report in which no row has a stall figure ends with "-" rather than
    // 0. All rows count here, socat and failed ones included.
    double longestStall = -1;
    for (const BenchRow &r : report.rows)
        longestStall = std::max(longestStall, r.worstOf(&Measurement::maxStallMs));
    lines << QStringLiteral("window over socat, medians of the main figure (p50 us and peak MB: lower is "
                            "better; the rest: higher is better):");
    // One line per load shape, holding up to eight parts: four window variants, each with the log
    // off and on. A shape for which no window row exists gets no line.
    for (LoadShape shape : report.config.shapes) {
        QStringList parts;
        for (const QString &window : {QStringLiteral("window"), QStringLiteral("window+conv"), QStringLiteral("window-x"),
                                      QStringLiteral("window-x+conv")}) {
            for (int log : {0, 1}) {
                const BenchRow *ours = report.find(window, shape, log);
                if (!ours)
                    continue;
                // Socat has no log setting, so its rows are found under -1 and the same one serves
                // both log states. If it is absent the part still appears, with "n/a". A full part
                // reads like "window log off: 0.85 (socat256k 0.60)".
                QString part = QStringLiteral("%1 log %2: %3").arg(window, logText(log), ratio(ours, report.find(QStringLiteral("socat"), shape, -1)));
                // The comparison with the larger buffer is optional: without such a row it is left
                // out entirely instead of showing "n/a".
                if (const BenchRow *large = report.find(QStringLiteral("socat256k"), shape, -1))
                    part += QStringLiteral(" (socat256k %1)").arg(ratio(ours, large));
                parts << part;
            }
        }
        if (!parts.isEmpty())
            lines << QStringLiteral("  %1: %2").arg(loadShapeName(shape).leftJustified(6), parts.join(QStringLiteral("; ")));
    }
    lines << QStringLiteral("CPU time of the relaying process, window over socat, medians (per GiB for MB/s loads, per "
                            "round trip for rtt and msgs, per connection for conn; lower is better):");
    for (LoadShape shape : report.config.shapes) {
        const bool perGiB = mainFigureOf(shape) == Figure::MegabytesPerSecond;
        // The remaining shapes have no CPU figure that can be set against an amount of work, so
        // they are skipped before any lookup.
        if (!perGiB && !isExchange(shape) && shape != LoadShape::ShortConnections)
            continue;
        // One member function is chosen per shape and used for both sides, so a cost per GiB is
        // never divided by a cost per operation.
        const auto figureOf = perGiB ? &Measurement::cpuSecondsPerGiB : &Measurement::cpuMicrosecondsPerOperation;
        QStringList parts;
        for (const QString &window : {QStringLiteral("window"), QStringLiteral("window-x")}) {
            for (int log : {0, 1}) {
                const BenchRow *ours = report.find(window, shape, log);
                if (!ours)
                    continue;
                QString part = QStringLiteral("%1 log %2: %3").arg(window, logText(log),
                    cpuRatio(ours, report.find(QStringLiteral("socat"), shape, -1), figureOf));
                if (const BenchRow *large = report.find(QStringLiteral("socat256k"), shape, -1))
                    part += QStringLiteral(" (socat256k %1)").arg(cpuRatio(ours, large, figureOf));
                parts << part;
            }
        }
        if (!parts.isEmpty())
            lines << QStringLiteral("  %1: %2").arg(loadShapeName(shape).leftJustified(6), parts.join(QStringLiteral("; ")));
    }
    // The closing line has the stall in every report; each further note is added only if the
    // report holds a value or a reason for it.
    QString last = QStringLiteral("longest stall %1 ms").arg(figure(longestStall, 1));
    if (report.stolenPercent >= 0)
        last += QStringLiteral("; CPU time taken by the host over the run %1 %").arg(figure(report.stolenPercent, 1));
    if (!report.socatSkipped.isEmpty())
        last += QStringLiteral("; socat not measured: %1").arg(report.socatSkipped);
    if (!report.pinningFailed.isEmpty())
        last += QStringLiteral("; nothing measured: %1").arg(report.pinningFailed);
    if (!report.xvfbSkipped.isEmpty())
        last += QStringLiteral("; window on Xvfb not measured: %1").arg(report.xvfbSkipped);
    lines << last;
    return lines;
}

// Builds up to three blocks: throughput with the conversation window open against closed, the
// times of its actions, and the export. Each block writes its title just before its first line, so
// a report without these measurements returns an empty list and adds nothing to the whole.
QStringList conversationLines(const BenchReport &report)
{
    QStringList lines;
    // Takes a pointer to a data member, so one helper serves all the timing columns. Testing the
    // worst value is enough to detect a field that no round measured. Rounds of 10, 12 and 30 ms
    // print as "12.0/30.0".
    const auto medianWorst = [](const BenchRow &r, double Measurement::*field) {
        const double worst = r.worstOf(field);
        return worst < 0 ? QStringLiteral("-")
                         : QStringLiteral("%1/%2").arg(r.medianOf(field), 0, 'f', 1).arg(worst, 0, 'f', 1);
    };
    for (LoadShape shape : report.config.shapes) {
        for (const QString &window : {QStringLiteral("window"), QStringLiteral("window-x")}) {
            // The open and closed rows are paired by path name, shape and log off. Both must
            // exist, since a single one leaves nothing to compare.
            const BenchRow *open = report.find(window + QStringLiteral("+conv"), shape, 0);
            const BenchRow *closed = report.find(window, shape, 0);
            if (!open || !closed)
                continue;
            // An empty list can stand for "no title yet" only because this is the first block; the
            // later ones need a flag of their own.
            if (lines.isEmpty())
                lines << QStringLiteral("the conversation window open and following, beside it closed (log box unchecked, the same "
                                        "rounds): median MB/s, open over closed, the longest stall of the rounds:");
            // The ratio takes the open window as ours, so for MB/s a value below 1 means that
            // opening it cost speed: 150 open over 200 closed gives 0.75. A median from a row that
            // isn't intact prints as "-", but its stall is still shown.
            lines << QStringLiteral("  %1 %2: closed %3 MB/s, stall %4 ms; open %5 MB/s (%6), stall %7 ms")
                         .arg(loadShapeName(shape).leftJustified(6), window.leftJustified(8),
                              figure(closed->median(), 1, closed->intact()),
                              figure(closed->worstOf(&Measurement::maxStallMs), 1),
                              figure(open->median(), 1, open->intact()), ratio(open, closed),
                              figure(open->worstOf(&Measurement::maxStallMs), 1));
        }
    }
    bool titled = false;
    for (const BenchRow &r : report.rows) {
        // A negative worst opening time marks a row whose rounds never opened the window over the
        // recording. Rows with the log on, and socat's with -1, are passed over as well.
        if (r.logToFile != 0 || r.worstOf(&Measurement::conversationOpenMs) < 0)
            continue;
        if (!titled) {
            lines << QStringLiteral("the conversation window over the whole recorded load (%1 MiB each way), opened after the "
                                    "load through the closed window; ms, each until painted, median/worst of the rounds (find: case "
                                    "box unchecked, as it starts; find, case: text only, the same with it checked):")
                         .arg(double(report.config.bulkBytes) / (1 << 20), 0, 'g', 6);
            // The first arg() call fills %1 to %9 in one pass and leaves %10 to the chained call.
            // The widths here, 13 and 15, are repeated in the data line below and must stay equal
            // to them.
            lines << QStringLiteral("  %1 %2 %3 %4 %5 %6 %7 %8 %9 %10")
                         .arg(QStringLiteral("load").leftJustified(6), QStringLiteral("path").leftJustified(8),
                              cell(QStringLiteral("open"), 13), cell(QStringLiteral("text>hex"), 13),
                              cell(QStringLiteral("hex>raw"), 13), cell(QStringLiteral("start"), 13),
                              cell(QStringLiteral("end"), 13), cell(QStringLiteral("find"), 15),
                              cell(QStringLiteral("find stall"), 13))
                         .arg(cell(QStringLiteral("find, case"), 15));
            titled = true;
        }
        lines << QStringLiteral("  %1 %2 %3 %4 %5 %6 %7 %8 %9 %10")
                     .arg(loadShapeName(r.shape).leftJustified(6), r.path.leftJustified(8),
                          cell(medianWorst(r, &Measurement::conversationOpenMs), 13),
                          cell(medianWorst(r, &Measurement::conversationHexMs), 13),
                          cell(medianWorst(r, &Measurement::conversationRawMs), 13),
                          cell(medianWorst(r, &Measurement::conversationStartMs), 13),
                          cell(medianWorst(r, &Measurement::conversationEndMs), 13),
                          cell(medianWorst(r, &Measurement::conversationFindMs), 15),
                          cell(medianWorst(r, &Measurement::conversationFindStallMs), 13))
                     .arg(cell(medianWorst(r, &Measurement::conversationFindMatchCaseMs), 15));
    }
    // The flag is used again for the export block, so it must be cleared, or the title would be
    // missing whenever the block above had printed its own.
    titled = false;
    for (const BenchRow &r : report.rows) {
        if (r.logToFile != 0 || r.worstOf(&Measurement::conversationExportMs) < 0)
            continue;
        if (!titled) {
            lines << QStringLiteral("Export pcapng… of that whole recording, from the click until the file is whole, median/worst of "
                                    "the rounds (stall: a 1 ms timer on the window's thread; memory: growth of resident memory "
                                    "meanwhile):");
            lines << QStringLiteral("  %1 %2 %3 %4 %5 %6")
                         .arg(QStringLiteral("load").leftJustified(6), QStringLiteral("path").leftJustified(8),
                              cell(QStringLiteral("ms"), 17), cell(QStringLiteral("MB/s, median"), 15),
                              cell(QStringLiteral("stall ms"), 13), cell(QStringLiteral("memory MB"), 13));
            titled = true;
        }
        // Same order and widths as the title line above. Speed has a median alone, while time,
        // stall and memory show the median and the worst round.
        lines << QStringLiteral("  %1 %2 %3 %4 %5 %6")
                     .arg(loadShapeName(r.shape).leftJustified(6), r.path.leftJustified(8),
                          cell(medianWorst(r, &Measurement::conversationExportMs), 17),
                          cell(QString::number(r.medianOf(&Measurement::conversationExportMBps), 'f', 1), 15),
                          cell(medianWorst(r, &Measurement::conversationExportStallMs), 13),
                          cell(medianWorst(r, &Measurement::conversationExportMemoryMB), 13));
    }
    return lines;
}

QString whole(const BenchReport &report)
{
    // The titles come directly before the rows so that the columns stand under them. The lines are
    // joined without a final newline, which is left to whoever prints the text.
    QStringList lines{heading(report), columnTitles()};
    for (const BenchRow &r : report.rows)
        lines << row(r);
    lines << ratioLines(report);
    lines << conversationLines(report);
    return lines.join(u'\n');
}

} // namespace ReportTable
