#include "conversation/TranscriptHeader.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>

namespace conversation {

using session::ChunkOrigin;
using session::Microseconds;

namespace {

QString durationText(Microseconds us)
{
    if (us < 1000)
        return QStringLiteral("%1 µs").arg(us);
    if (us < 1'000'000)
        return QStringLiteral("%1 ms").arg(double(us) / 1000.0, 0, 'f', 3);
    return QStringLiteral("%1 s").arg(double(us) / 1e6, 0, 'f', 6);
}

} // namespace

QString LocalTimeOfDay::text(Microseconds time)
{
    constexpr qint64 kQuarterMs = 15 * 60 * 1000;
    constexpr qint64 kDayMs = 24 * 3600 * 1000;
    const auto floorDiv = [](qint64 a, qint64 b) { return a / b - (a % b < 0 ? 1 : 0); };
    const qint64 ms = floorDiv(time, 1000);
    const qint64 quarter = floorDiv(ms, kQuarterMs);
    if (quarter != m_quarter) {
        m_offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(quarter * kQuarterMs).offsetFromUtc()) * 1000;
        m_quarter = quarter;
    }
    const qint64 ofDay = ((ms + m_offsetMs) % kDayMs + kDayMs) % kDayMs;
    char text[24];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d%03d", int(ofDay / 3'600'000), int(ofDay / 60'000 % 60),
                  int(ofDay / 1000 % 60), int(ofDay % 1000), int(time - ms * 1000));
    return QString::fromLatin1(text);
}

QString headerLine(const HeaderFacts &facts, LocalTimeOfDay &times)
{
    const session::ChunkRecord &chunk = facts.chunk;
    const QString since = facts.previousTime
                              ? u'+' + durationText(std::max<Microseconds>(0, chunk.time - *facts.previousTime))
                              : QStringLiteral("first");
    QString text = QStringLiteral(">> %1  %2  %3  %4 bytes  offset %5")
                       .arg(times.text(chunk.time), since, session::directionName(chunk.dir()))
                       .arg(chunk.size())
                       .arg(chunk.offset);
    switch (chunk.from()) {
    case ChunkOrigin::Received:
        text += chunk.wasForwarded() ? QStringLiteral("  (forwarded after %1)").arg(durationText(chunk.forwardDelay))
                                     : QStringLiteral("  (not forwarded)");
        break;
    case ChunkOrigin::Forwarded:
        text += QStringLiteral("  (forwarded)");
        break;
    case ChunkOrigin::SentByHand:
        text += QStringLiteral("  (sent by hand)");
        break;
    case ChunkOrigin::Altered:
        text += QStringLiteral("  (sent on by a fault)");
        break;
    }
    if (facts.peer)
        text += QStringLiteral("  #%1 %2").arg(chunk.connection).arg(*facts.peer);
    if (facts.turn > 0)
        text += QStringLiteral("  turn %1").arg(facts.turn);
    return text;
}

} // namespace conversation
