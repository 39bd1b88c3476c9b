#include "Measurement.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

constexpr QLatin1String kPrefix("MEASUREMENT");

QString encode(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

QString decode(const QString &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toLatin1()));
}

} // namespace

QString loadKindName(LoadKind kind)
{
    switch (kind) {
    case LoadKind::ClientToServer: return QStringLiteral("c2s");
    case LoadKind::ServerToClient: return QStringLiteral("s2c");
    case LoadKind::RoundTrip: return QStringLiteral("rtt");
    }
    return QString();
}

std::optional<LoadKind> loadKindFromName(const QString &name)
{
    for (LoadKind kind : {LoadKind::ClientToServer, LoadKind::ServerToClient, LoadKind::RoundTrip})
        if (loadKindName(kind) == name)
            return kind;
    return std::nullopt;
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = std::size_t(std::ceil(q * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double Measurement::peakMbPerMbRelayed() const
{
    if (peakRssKb < 0 || startRssKb < 0 || bytes <= 0)
        return -1;
    return std::max(0.0, peakRssKb - startRssKb) * 1024.0 / bytes;
}

void Measurement::takeOutcome(const LoadOutcome &outcome)
{
    intact = outcome.intact();
    error = QString::fromStdString(outcome.error);
    if (error.isEmpty() && !intact)
        error = QStringLiteral("hash mismatch");
    hashText = QString::number(outcome.receivedHash, 16).rightJustified(16, u'0');
    if (kind == LoadKind::RoundTrip) {
        rounds = int(outcome.roundTripsUs.size());
        medianUs = percentile(outcome.roundTripsUs, 0.5);
        p99Us = percentile(outcome.roundTripsUs, 0.99);
        maxUs = outcome.roundTripsUs.empty()
            ? 0 : *std::max_element(outcome.roundTripsUs.begin(), outcome.roundTripsUs.end());
        bytes = double(outcome.payloadBytes);
    } else {
        bytes = double(outcome.payloadBytes);
        seconds = outcome.seconds;
    }
}

QString Measurement::serialize() const
{
    QStringList fields{QString(kPrefix)};
    auto add = [&fields](const char *key, const QString &value) {
        fields << QLatin1String(key) + u'=' + value;
    };
    auto number = [&add](const char *key, double value) { add(key, QString::number(value, 'g', 17)); };
    add("path", encode(path));
    add("kind", loadKindName(kind));
    number("log", logToFile);
    number("intact", intact ? 1 : 0);
    add("error", encode(error));
    add("hash", encode(hashText));
    number("bytes", bytes);
    number("seconds", seconds);
    number("rounds", rounds);
    number("median", medianUs);
    number("p99", p99Us);
    number("max", maxUs);
    number("stall", maxStallMs);
    number("caughtup", boxesCaughtUpMs);
    number("scroll", scrollMs);
    number("type", typeMs);
    number("hwm", peakRssKb);
    number("rss0", startRssKb);
    return fields.join(u' ');
}

std::optional<Measurement> Measurement::parse(const QString &line)
{
    const QStringList fields = line.trimmed().split(u' ', Qt::SkipEmptyParts);
    if (fields.isEmpty() || fields.front() != kPrefix)
        return std::nullopt;
    Measurement m;
    bool kindSeen = false;
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const qsizetype eq = fields[i].indexOf(u'=');
        if (eq < 0)
            return std::nullopt;
        const QString key = fields[i].left(eq);
        const QString value = fields[i].mid(eq + 1);
        const double n = value.toDouble();
        if (key == u"path") m.path = decode(value);
        else if (key == u"kind") {
            const auto kind = loadKindFromName(value);
            if (!kind)
                return std::nullopt;
            m.kind = *kind;
            kindSeen = true;
        }
        else if (key == u"log") m.logToFile = int(n);
        else if (key == u"intact") m.intact = n != 0;
        else if (key == u"error") m.error = decode(value);
        else if (key == u"hash") m.hashText = decode(value);
        else if (key == u"bytes") m.bytes = n;
        else if (key == u"seconds") m.seconds = n;
        else if (key == u"rounds") m.rounds = int(n);
        else if (key == u"median") m.medianUs = n;
        else if (key == u"p99") m.p99Us = n;
        else if (key == u"max") m.maxUs = n;
        else if (key == u"stall") m.maxStallMs = n;
        else if (key == u"caughtup") m.boxesCaughtUpMs = n;
        else if (key == u"scroll") m.scrollMs = n;
        else if (key == u"type") m.typeMs = n;
        else if (key == u"hwm") m.peakRssKb = n;
        else if (key == u"rss0") m.startRssKb = n;
    }
    if (!kindSeen)
        return std::nullopt;
    return m;
}
