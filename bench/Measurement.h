#pragma once

#include "LoadRun.h"

#include <QString>

#include <optional>
#include <vector>

// One figure set: one load over one path with one log setting, one round.
struct Measurement
{
    QString path;        // "direct", "socat", "socat256k", "window" or "window-x", and those two
                         // with "+conv" when the conversation window was open and following
    LoadShape shape = LoadShape::ClientToServer;
    int logToFile = -1;  // the window's log box: 1 checked, 0 unchecked, -1 not applicable
    bool intact = false; // complete, and each end received exactly what the other sent
    QString error;
    QString hashText;    // what arrived, as a hex digest

    double bytes = 0;    // delivered, both directions together
    double bytesToServer = 0;
    double bytesToClient = 0;
    double seconds = 0;
    // Exchanges, in microseconds.
    int rounds = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
    // Short connections.
    int sessions = 0;
    int refused = 0;     // attempts that the path did not take
    // Negative when not measured.
    double maxStallMs = -1;      // the window's event loop
    double boxesCaughtUpMs = -1; // after the last byte arrived
    double scrollMs = -1;        // the slowest box, to the top and back after a bulk load
    double typeMs = -1;          // the slowest box, a character typed at its start, shown
    double peakRssKb = -1;       // VmHWM of the relay's process (the window's, or socat's)
    double startRssKb = -1;      // VmRSS of the window's process before the load
    double stolenPercent = -1;   // of the machine's CPU time during the round, taken by the host
    // User + system CPU time of the relaying process over the load (the window's process
    // without the peers' threads, or socat's), in seconds; and the round trips it covers.
    double relayCpuSeconds = -1;
    int exchanges = 0;
    QString relayCpus; // the CPUs the relaying process was allowed, "0,1"
    QString peerCpus;  // the same for the load's client
    // The conversation window over the whole recorded load (see ConversationTiming), in ms.
    double conversationOpenMs = -1;
    double conversationHexMs = -1;
    double conversationRawMs = -1;
    double conversationStartMs = -1;
    double conversationEndMs = -1;
    double conversationFindMs = -1;
    double conversationFindStallMs = -1;
    double conversationFindMatchCaseMs = -1; // text loads only
    double conversationExportMs = -1;
    double conversationExportStallMs = -1;
    double conversationExportMBps = -1;
    double conversationExportMemoryMB = -1;

    double megabytesPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
    double connectionsPerSecond() const { return seconds > 0 ? sessions / seconds : 0; }
    // The relay's CPU seconds per GiB delivered, and microseconds per operation: per round
    // trip for exchanges, per connection for short connections; -1 unknown.
    double cpuSecondsPerGiB() const;
    double cpuMicrosecondsPerOperation() const;
    // Growth of the peak resident memory per megabyte relayed.
    double peakMbPerMbRelayed() const;

    void takeOutcome(const LoadOutcome &outcome);

    // One line of key=value pairs, for passing a measurement out of a child process.
    QString serialize() const;
    static std::optional<Measurement> parse(const QString &line);
};

QString loadShapeName(LoadShape shape);
std::optional<LoadShape> loadShapeFromName(const QString &name);
const std::vector<LoadShape> &allLoadShapes();

// What the table shows first for a shape: MB/s for bulk loads, the median round trip for
// exchanges, connections per second, the relay's peak memory for the flood, or for the
// half-close cases the bytes delivered after the FIN (the answer, or the upload).
enum class Figure { MegabytesPerSecond, MedianMicroseconds, ConnectionsPerSecond, PeakMegabytes, BytesDelivered };
Figure mainFigureOf(LoadShape shape);
QString figureUnit(Figure figure);
double mainFigure(const Measurement &m);
bool isBulk(LoadShape shape);
bool isExchange(LoadShape shape);
// The loads measured through the window also with the conversation window open (the MB/s ones).
bool hasConversationRow(LoadShape shape);

// Percentile by the nearest-rank rule; q in [0, 1]. Sorts a copy.
double percentile(std::vector<double> values, double q);
