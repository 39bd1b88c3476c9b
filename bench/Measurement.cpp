/*
 * Turns the raw outcome of one load into figures and carries them as a single line of text. The
 * load shape chooses a main figure in mainFigureOf, and the value, the bulk test and the
 * conversation row follow from that choice. takeOutcome fills a Measurement, serialize writes it
 * as key=value fields, and parse rebuilds one from the same keys. The shape must be set before
 * takeOutcome, because the round-trip figures are computed for exchanges only.
 */
#include "Measurement.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

// Must be the first field of a line; parse turns down a line that starts with anything else, so
// unrelated output is not mistaken for a measurement.
constexpr QLatin1String kPrefix("MEASUREMENT");

// The encoded text holds no space, line break or '=', which keeps each field whole when parse
// splits the line: "a b=c" becomes "a%20b%3Dc". The result is plain ASCII, so Latin-1 loses
// nothing.
QString encode(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// Reverses encode: the percent sequences give back the UTF-8 bytes, so text outside ASCII survives
// the trip.
QString decode(const QString &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toLatin1()));
}

} // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
// loadShapeFromName searches this list, so a shape left out of it could be written by serialize
// but not parsed again.
const std::vector<LoadShape> &allLoadShapes()
{
    static const std::vector<LoadShape> shapes{
        LoadShape::ClientToServer, LoadShape::ServerToClient, LoadShape::Lines60, LoadShape::Lines38,
        LoadShape::Duplex, LoadShape::RoundTrip, LoadShape::Messages, LoadShape::ShortConnections,
        LoadShape::Flood, LoadShape::HalfCloseClient, LoadShape::HalfCloseServer};
    return shapes;
}

// These names go into the serialized line without encoding, so they must hold no spaces, and they
// must differ, because loadShapeFromName takes the first match.
QString loadShapeName(LoadShape shape)
{
    switch (shape) {
    case LoadShape::ClientToServer: return QStringLiteral("c2s");
    case LoadShape::ServerToClient: return QStringLiteral("s2c");
    case LoadShape::Lines60: return QStringLiteral("txt60");
    case LoadShape::Lines38: return QStringLiteral("txt38");
    case LoadShape::Duplex: return QStringLiteral("duplex");
    case LoadShape::RoundTrip: return QStringLiteral("rtt");
    case LoadShape::Messages: return QStringLiteral("msgs");
    case LoadShape::ShortConnections: return QStringLiteral("conn");
    case LoadShape::Flood: return QStringLiteral("flood");
    case LoadShape::HalfCloseClient: return QStringLiteral("hc-cli");
    case LoadShape::HalfCloseServer: return QStringLiteral("hc-srv");
    }
    return QString();
}

// The match is exact and case-sensitive: "rtt" gives RoundTrip, "RTT" gives nullopt.
std::optional<LoadShape> loadShapeFromName(const QString &name)
{
    for (LoadShape shape : allLoadShapes())
        if (loadShapeName(shape) == name)
            return shape;
    return std::nullopt;
}

bool isExchange(LoadShape shape)
{
    return shape == LoadShape::RoundTrip || shape == LoadShape::Messages;
}

bool hasConversationRow(LoadShape shape)
{
    return mainFigureOf(shape) == Figure::MegabytesPerSecond;
}

// Flood counts as bulk although its main figure is memory, so this is wider than
// hasConversationRow by that one shape.
bool isBulk(LoadShape shape)
{
    const Figure f = mainFigureOf(shape);
    return f == Figure::MegabytesPerSecond || f == Figure::PeakMegabytes;
}

// A shape not named here falls to the default and gets MB/s. It thereby also becomes bulk and gets
// a conversation row, so a new shape of another kind needs its own case.
Figure mainFigureOf(LoadShape shape)
{
    switch (shape) {
    case LoadShape::RoundTrip: case LoadShape::Messages: return Figure::MedianMicroseconds;
    case LoadShape::ShortConnections: return Figure::ConnectionsPerSecond;
    case LoadShape::HalfCloseClient: case LoadShape::HalfCloseServer: return Figure::BytesDelivered;
    case LoadShape::Flood: return Figure::PeakMegabytes;
    default: return Figure::MegabytesPerSecond;
    }
}

QString figureUnit(Figure figure)
{
    switch (figure) {
    case Figure::MegabytesPerSecond: return QStringLiteral("MB/s");
    case Figure::MedianMicroseconds: return QStringLiteral("p50 us");
    case Figure::ConnectionsPerSecond: return QStringLiteral("conn/s");
    case Figure::PeakMegabytes: return QStringLiteral("peakMB");
    case Figure::BytesDelivered: return QStringLiteral("bytes");
    }
    return QString();
}

double mainFigure(const Measurement &m)
{
    switch (mainFigureOf(m.shape)) {
    case Figure::MegabytesPerSecond: return m.megabytesPerSecond();
    case Figure::MedianMicroseconds: return m.medianUs;
    case Figure::ConnectionsPerSecond: return m.connectionsPerSecond();
    // Unknown memory gives exactly -1; dividing it as well would give about -0.001, which reads as
    // zero when rounded. Otherwise KiB become MiB: 204800 gives 200.
    case Figure::PeakMegabytes: return m.peakRssKb < 0 ? -1 : m.peakRssKb / 1024.0;
    // The end that closed its sending side can still receive, so the bytes counted are those that
    // flow towards it.
    case Figure::BytesDelivered: return m.shape == LoadShape::HalfCloseClient ? m.bytesToClient : m.bytesToServer;
    }
    return 0;
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The rank counts from 1. With 10 values, q = 0.5 gives rank 5 and index 4, and q = 0.99 gives
    // ceil(9.9) = 10 and index 9.
    const auto rank = std::size_t(std::ceil(q * double(values.size())));
    // q = 0 gives rank 0, which the clamp raises to 1; without it the subtraction would wrap
    // around to a huge index.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double Measurement::peakMbPerMbRelayed() const
{
    if (peakRssKb < 0 || startRssKb < 0 || bytes <= 0)
        return -1;
    // KiB times 1024 over bytes is a plain ratio: growth of 102400 KiB for 209715200 bytes relayed
    // gives 0.5. A peak below the start counts as no growth, so a negative result is left to mean
    // unknown.
    return std::max(0.0, peakRssKb - startRssKb) * 1024.0 / bytes;
}

double Measurement::cpuSecondsPerGiB() const
{
    if (relayCpuSeconds < 0 || bytes <= 0)
        return -1;
    // For example, 3 CPU seconds for 1.5 GiB give 2. The check above also keeps a load that
    // delivered nothing from dividing by zero.
    return relayCpuSeconds / (bytes / double(1ull << 30));
}

double Measurement::cpuMicrosecondsPerOperation() const
{
    // Short connections count sessions, other shapes count exchanges; 0.5 CPU seconds over 10000
    // exchanges give 50 microseconds. A shape without exchanges ends at -1.
    const int operations = shape == LoadShape::ShortConnections ? sessions : exchanges;
    if (relayCpuSeconds < 0 || operations <= 0)
        return -1;
    return relayCpuSeconds * 1e6 / operations;
}

// Overwrites only what the outcome knows; path, shape, log setting, relay memory and CPU, and the
// window's timings keep the values the caller gave them.
void Measurement::takeOutcome(const LoadOutcome &outcome)
{
    exchanges = outcome.exchanges;
    peerCpus = QString::fromStdString(outcome.peerCpus);
    intact = outcome.intact();
    error = QString::fromStdString(outcome.error);
    // Zero padding gives short digests the same width as long ones: 255 becomes 00000000000000ff.
    hashText = QString::number(outcome.digest(), 16).rightJustified(16, u'0');
    bytes = double(outcome.deliveredBytes());
    bytesToServer = double(outcome.server.receivedBytes);
    bytesToClient = double(outcome.client.receivedBytes);
    seconds = outcome.seconds;
    sessions = outcome.sessions;
    refused = outcome.refusedAttempts;
    // For other shapes the round-trip fields are left untouched. With no samples, percentile
    // returns 0 and the maximum is set to 0 too, since the end iterator must not be dereferenced.
    if (isExchange(shape)) {
        rounds = int(outcome.roundTripsUs.size());
        medianUs = percentile(outcome.roundTripsUs, 0.5);
        p99Us = percentile(outcome.roundTripsUs, 0.99);
        maxUs = outcome.roundTripsUs.empty()
            ? 0 : *std::max_element(outcome.roundTripsUs.begin(), outcome.roundTripsUs.end());
    }
}

// Each key written here needs its branch in parse, which passes over unknown keys without an
// error, so a misspelt key would show only as a default value.
QString Measurement::serialize() const
{
    QStringList fields{QString(kPrefix)};
    auto add = [&fields](const char *key, const QString &value) {
        fields << QLatin1String(key) + u'=' + value;
    };
    // 17 significant digits are enough for a double to come back bit for bit. Integers and flags
    // take the same way, and parse casts them back.
    auto number = [&add](const char *key, double value) { add(key, QString::number(value, 'g', 17)); };
    add("path", encode(path));
    add("shape", loadShapeName(shape));
    number("log", logToFile);
    number("intact", intact ? 1 : 0);
    add("error", encode(error));
    add("hash", encode(hashText));
    number("bytes", bytes);
    number("toserver", bytesToServer);
    number("toclient", bytesToClient);
    number("seconds", seconds);
    number("rounds", rounds);
    number("median", medianUs);
    number("p99", p99Us);
    number("max", maxUs);
    number("sessions", sessions);
    number("refused", refused);
    number("stall", maxStallMs);
    number("caughtup", boxesCaughtUpMs);
    number("scroll", scrollMs);
    number("type", typeMs);
    number("hwm", peakRssKb);
    number("rss0", startRssKb);
    number("cpu", relayCpuSeconds);
    number("exchanges", exchanges);
    add("cpus", encode(relayCpus));
    add("peercpus", encode(peerCpus));
    number("cvopen", conversationOpenMs);
    number("cvhex", conversationHexMs);
    number("cvraw", conversationRawMs);
    number("cvstart", conversationStartMs);
    number("cvend", conversationEndMs);
    number("cvfind", conversationFindMs);
    number("cvfindstall", conversationFindStallMs);
    number("cvfindcase", conversationFindMatchCaseMs);
    number("cvexport", conversationExportMs);
    number("cvexportstall", conversationExportStallMs);
    number("cvexportrate", conversationExportMBps);
    number("cvexportmem", conversationExportMemoryMB);
    return fields.join(u' ');
}

// Fields may come in any order; a missing one keeps its default, and of a repeated one the last
// wins. A field without '=' or an unknown shape name rejects the whole line.
std::optional<Measurement> Measurement::parse(const QString &line)
{
    const QStringList fields = line.trimmed().split(u' ', Qt::SkipEmptyParts);
    if (fields.isEmpty() || fields.front() != kPrefix)
        return std::nullopt;
    Measurement m;
    bool shapeSeen = false;
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const qsizetype eq = fields[i].indexOf(u'=');
        if (eq < 0)
            return std::nullopt;
        const QString key = fields[i].left(eq);
        const QString value = fields[i].mid(eq + 1);
        // Converted before the key is known; text that is no number gives 0, which the branches
        // for text fields do not use.
        const double n = value.toDouble();
        if (key == u"path") m.path = decode(value);
        else if (key == u"shape") {
            const auto shape = loadShapeFromName(value);
            if (!shape)
                return std::nullopt;
            m.shape = *shape;
            shapeSeen = true;
        }
        else if (key == u"log") m.logToFile = int(n);
        else if (key == u"intact") m.intact = n != 0;
        else if (key == u"error") m.error = decode(value);
        else if (key == u"hash") m.hashText = decode(value);
        else if (key == u"bytes") m.bytes = n;
        else if (key == u"toserver") m.bytesToServer = n;
        else if (key == u"toclient") m.bytesToClient = n;
        else if (key == u"seconds") m.seconds = n;
        else if (key == u"rounds") m.rounds = int(n);
        else if (key == u"median") m.medianUs = n;
        else if (key == u"p99") m.p99Us = n;
        else if (key == u"max") m.maxUs = n;
        else if (key == u"sessions") m.sessions = int(n);
        else if (key == u"refused") m.refused = int(n);
        else if (key == u"stall") m.maxStallMs = n;
        else if (key == u"caughtup") m.boxesCaughtUpMs = n;
        else if (key == u"scroll") m.scrollMs = n;
        else if (key == u"type") m.typeMs = n;
        else if (key == u"hwm") m.peakRssKb = n;
        else if (key == u"rss0") m.startRssKb = n;
        else if (key == u"cpu") m.relayCpuSeconds = n;
        else if (key == u"exchanges") m.exchanges = int(n);
        else if (key == u"cpus") m.relayCpus = decode(value);
        else if (key == u"peercpus") m.peerCpus = decode(value);
        else if (key == u"cvopen") m.conversationOpenMs = n;
        else if (key == u"cvhex") m.conversationHexMs = n;
        else if (key == u"cvraw") m.conversationRawMs = n;
        else if (key == u"cvstart") m.conversationStartMs = n;
        else if (key == u"cvend") m.conversationEndMs = n;
        else if (key == u"cvfind") m.conversationFindMs = n;
        else if (key == u"cvfindstall") m.conversationFindStallMs = n;
        else if (key == u"cvfindcase") m.conversationFindMatchCaseMs = n;
        else if (key == u"cvexport") m.conversationExportMs = n;
        else if (key == u"cvexportstall") m.conversationExportStallMs = n;
        else if (key == u"cvexportrate") m.conversationExportMBps = n;
        else if (key == u"cvexportmem") m.conversationExportMemoryMB = n;
    }
    // Without this check a line lacking its shape would pass as ClientToServer, the default, and
    // its figures would be read as the wrong kind.
    if (!shapeSeen)
        return std::nullopt;
    return m;
}
