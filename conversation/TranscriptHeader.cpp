#include "conversation/TranscriptHeader.h"

#include "conversation/TranscriptModel.h"

#include <algorithm>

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

QString headerLine(const HeaderFacts &facts)
{
    const session::ChunkRecord &chunk = facts.chunk;
    const QString since = facts.previousTime
                              ? u'+' + durationText(std::max<Microseconds>(0, chunk.time - *facts.previousTime))
                              : QStringLiteral("first");
    QString text = QStringLiteral(">> %1  %2  %3  %4 bytes  offset %5")
                       .arg(TranscriptModel::timeText(chunk.time), since, session::directionName(chunk.dir()))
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
    return text;
}

} // namespace conversation
