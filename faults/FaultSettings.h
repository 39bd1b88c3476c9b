#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace faults {

// The two ways traffic crosses the relay; a fault acts on one of them.
enum class Way : quint8 { ClientToServer = 0, ServerToClient = 1 };
inline constexpr int kWayCount = 2;
inline constexpr std::array<Way, kWayCount> kWays{Way::ClientToServer, Way::ServerToClient};

// "client→server", "server→client".
QString wayName(Way way);

struct Delay
{
    int ms = 0;
    int jitterMs = 0; // each chunk waits ms ± jitterMs, uniform
    bool operator==(const Delay &) const = default;
};

struct Slice
{
    int bytes = 1;
    int variation = 0; // each piece is bytes ± variation long, at least one byte
    int gapMs = 0;     // between two pieces
    bool operator==(const Slice &) const = default;
};

// How the relay ends both sides when a fault or a rule says so.
enum class Ending : quint8 { Close, Reset };

struct Limit
{
    qint64 bytes = 0;
    Ending ending = Ending::Close;
    bool operator==(const Limit &) const = default;
};

struct BlackHole
{
    int closeAfterMs = 0; // 0: never closes; otherwise after the first chunk it swallowed
    bool operator==(const BlackHole &) const = default;
};

// Everything that acts on one way.
struct WayFaults
{
    std::optional<Delay> delay;
    std::optional<qint64> rateBytesPerSecond;
    std::optional<Slice> slice;
    std::optional<Limit> limit;
    std::optional<BlackHole> blackHole;
    std::optional<int> slowCloseMs;
    bool hold = false;

    bool any() const;
    // "delay 200 ms", "rate 1000 B/s", ... one entry per fault that is on.
    QStringList describe() const;
    bool operator==(const WayFaults &) const = default;
};

enum class MatchKind : quint8 { Text, Hex, Regex };

enum class RuleActionKind : quint8 { Hold, Delay, Replace, Drop, Close, Reset };

struct RuleAction
{
    RuleActionKind kind = RuleActionKind::Hold;
    int delayMs = 0;         // Delay
    QByteArray replacement;  // Replace
    bool operator==(const RuleAction &) const = default;
};

// "When a chunk in these ways contains this, do that."
struct Rule
{
    std::array<bool, kWayCount> ways{true, true};
    MatchKind kind = MatchKind::Text;
    // As the user wrote it: text, hex digits, or a regular expression over the bytes read
    // one character per byte.
    QString pattern;
    RuleAction action;

    bool appliesTo(Way way) const { return ways[size_t(way)]; }
    // The bytes a text or hex pattern looks for (empty for a regular expression).
    QByteArray literal() const;
    // "c2s text \"GET\" → hold", for lists and events.
    QString describe() const;
    bool operator==(const Rule &) const = default;
};

struct FaultSettings
{
    std::array<WayFaults, kWayCount> ways;
    std::vector<Rule> rules;

    WayFaults &of(Way way) { return ways[size_t(way)]; }
    const WayFaults &of(Way way) const { return ways[size_t(way)]; }
    bool any() const;
    // Whether anything acts on this way: a fault of its own or a rule that looks at it.
    bool actsOn(Way way) const;
    // What the status line shows while anything is on, empty otherwise:
    // "Faults: delay 200 ms server→client".
    QString statusText() const;
    bool operator==(const FaultSettings &) const = default;
};

// "3 ms", "1.5 s" as the texts show durations; "1000 B/s".
QString durationText(int ms);
QString rateText(qint64 bytesPerSecond);
QString endingName(Ending ending);
QString actionText(const RuleAction &action);

// Hex digits, optionally separated by spaces, into bytes; nullopt when they are not whole bytes.
std::optional<QByteArray> bytesFromHex(const QString &hex);
QString hexOf(const QByteArray &bytes);

} // namespace faults
