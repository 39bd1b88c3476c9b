#pragma once

#include "Measurement.h"

#include <QString>

#include <chrono>
#include <functional>
#include <vector>

struct BenchConfig
{
    std::uint64_t bulkBytes = 256ull << 20;
    int rounds = 10000;
    int warmupRounds = 10;
    std::chrono::milliseconds budget{180000}; // per measurement
    // Each window measurement in a fresh child process (this program run with
    // --window-child), so that peak memory and boxes start from nothing every time.
    bool windowInChildProcess = true;
    QString program;

    LoadParams params(LoadKind kind) const;
};

struct BenchReport
{
    BenchConfig config;
    std::vector<Measurement> rows;
    QString socatSkipped; // why socat was not measured, if it was not
    int cores = 0;

    const Measurement *find(const QString &path, LoadKind kind, int log) const;
    bool allIntact() const;
};

// Runs every load over every path: direct, socat, and the window with the log box checked
// and unchecked.
class BenchRunner final
{
public:
    explicit BenchRunner(BenchConfig config)
        : m_config(std::move(config))
    {
    }

    BenchReport run(const std::function<void(const Measurement &)> &progress = {}) const;

    // Arguments that make this program measure one load through the window and print it.
    static QStringList childArguments(const LoadParams &params, bool logToFile);

private:
    Measurement windowMeasurement(LoadKind kind, bool logToFile) const;
    Measurement inChildProcess(const LoadParams &params, bool logToFile) const;

    BenchConfig m_config;
};
