#pragma once

#include "Measurement.h"

#include <QString>

#include <chrono>
#include <functional>
#include <vector>

struct BenchConfig
{
    std::uint64_t bulkBytes = 256ull << 20; // each way
    int rounds = 10000;       // 64-byte round trips
    int messages = 100000;    // small messages with replies
    int connections = 2000;   // short connections one after another
    int warmupRounds = 10;
    std::chrono::milliseconds stall{10000}; // the flood's server does not read for this long
    int repeats = 3;          // rounds per row
    std::vector<LoadShape> shapes = allLoadShapes();
    bool socatWithLargeBuffer = true; // socat -b 262144 beside its default
    bool offscreen = true;    // the window on the offscreen platform
    bool xvfb = false;        // the window on an X server (Xvfb) too
    bool conversation = true; // the MB/s loads also with the conversation window open
    std::chrono::milliseconds budget{180000}; // per measurement
    // The CPUs that the bench, the window's process, socat and the peers run on; empty: all
    // that this process may use.
    std::vector<int> cpus;
    // Each window measurement in a fresh child process (this program run with
    // --window-child), so that peak memory and boxes start from nothing every time.
    bool windowInChildProcess = true;
    QString program;

    LoadParams params(LoadShape shape) const;
    // The log box settings the window is measured with for a shape.
    // Which log box settings the window is measured with: both, or only one.
    enum class LogRounds { Both, Unchecked, Checked } logRounds = LogRounds::Both;
    std::vector<bool> logSettings(LoadShape shape) const;
};

// Every round of one load over one path with one log setting.
struct BenchRow
{
    QString path;
    LoadShape shape = LoadShape::ClientToServer;
    int logToFile = -1;
    std::vector<Measurement> rounds;

    bool intact() const;
    // The main figure of the rounds (see mainFigure): lowest, median, highest.
    double minimum() const;
    double median() const;
    double maximum() const;
    // Over the rounds: the median of a figure, or the worst (largest) of one.
    double medianOf(double Measurement::*field) const;
    double worstOf(double Measurement::*field) const;
    // The median of a derived figure over the rounds that have it (>= 0); -1 if none has.
    double medianOf(double (Measurement::*figure)() const) const;
    double worstPeakMbPerMb() const;
    int refused() const;
    // What went wrong in the first round that failed, and how many did.
    QString failure() const;
};

struct BenchReport
{
    BenchConfig config;
    std::vector<BenchRow> rows;
    QString socatSkipped; // why socat was not measured, if it was not
    QString xvfbSkipped;  // why the window was not measured on Xvfb, if asked and not
    QString pinningFailed; // why the run could not keep to config.cpus; nothing was measured
    int cores = 0;
    QString loadAverage;  // of the machine when the run started
    double stolenPercent = -1; // of the machine's CPU time over the run, taken by the host

    const BenchRow *find(const QString &path, LoadShape shape, int log) const;
    bool allIntact() const;
};

// Runs every load over every path: direct, socat, and the window with the log box checked
// and unchecked. The rounds of a load go round the paths in turn, so that a change in the
// machine's load falls on every path alike (in roundOrder).
class BenchRunner final
{
public:
    explicit BenchRunner(BenchConfig config)
        : m_config(std::move(config))
    {
    }

    BenchReport run(const std::function<void(const BenchRow &)> &progress = {}) const;

    // Arguments that make this program measure one load through the window and print it.
    static QStringList childArguments(const LoadParams &params, bool logToFile, bool withConversation);

private:
    Measurement inChildProcess(const LoadParams &params, bool logToFile, bool withConversation,
                               const QString &display) const;

    BenchConfig m_config;
};

QString machineLoadAverage();

// The order in which one round measures its paths: as listed, except that in every other round
// each pair (two paths compared with each other, such as the window closed and open) swaps
// places, so that neither always runs right after the same path.
std::vector<std::size_t> roundOrder(std::size_t paths, const std::vector<std::pair<std::size_t, std::size_t>> &pairs,
                                    int round);
