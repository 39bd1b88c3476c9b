#pragma once

#include "LoadRun.h"

#include <QString>

#include <optional>
#include <vector>

// One figure set of the table: one load over one path with one log setting.
struct Measurement
{
    QString path;        // "direct", "socat" or "window"
    LoadKind kind = LoadKind::ClientToServer;
    int logToFile = -1;  // the window's log box: 1 checked, 0 unchecked, -1 not applicable
    bool intact = false; // complete, and the hashes of both ends agree
    QString error;
    QString hashText;    // what arrived, as a hex digest

    // Bulk.
    double bytes = 0;
    double seconds = 0;
    // Round trip, in microseconds.
    int rounds = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
    // The window only; negative when not measured.
    double maxStallMs = -1;
    double boxesCaughtUpMs = -1; // after the last byte arrived
    double scrollMs = -1;        // the slowest box, to the top and back after a bulk load
    double typeMs = -1;          // the slowest box, a character typed at its start, shown
    double peakRssKb = -1;       // VmHWM at the end
    double startRssKb = -1;      // VmRSS before the load

    double megabytesPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
    // Growth of the peak resident memory per megabyte relayed.
    double peakMbPerMbRelayed() const;

    void takeOutcome(const LoadOutcome &outcome);

    // One line of key=value pairs, for passing a measurement out of a child process.
    QString serialize() const;
    static std::optional<Measurement> parse(const QString &line);
};

QString loadKindName(LoadKind kind);
std::optional<LoadKind> loadKindFromName(const QString &name);

// Percentile by the nearest-rank rule; q in [0, 1]. Sorts a copy.
double percentile(std::vector<double> values, double q);
