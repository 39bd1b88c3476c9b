#include "faults/FaultSettings.h"

#include <cctype>

namespace faults {

QString wayName(Way way)
{
    return way == Way::ClientToServer ? QStringLiteral("client→server") : QStringLiteral("server→client");
}

QString durationText(int ms)
{
    return QStringLiteral("%1 ms").arg(ms);
}

QString rateText(qint64 bytesPerSecond)
{
    return QStringLiteral("%1 B/s").arg(bytesPerSecond);
}

QString endingName(Ending ending)
{
    return ending == Ending::Close ? QStringLiteral("close") : QStringLiteral("reset");
}

bool WayFaults::any() const
{
    return delay || rateBytesPerSecond || slice || limit || blackHole || slowCloseMs || hold;
}

QStringList WayFaults::describe() const
{
    QStringList parts;
    if (hold)
        parts << QStringLiteral("hold");
    if (delay)
        parts << (delay->jitterMs > 0 ? QStringLiteral("delay %1 ± %2 ms").arg(delay->ms).arg(delay->jitterMs)
                                      : QStringLiteral("delay ") + durationText(delay->ms));
    if (rateBytesPerSecond)
        parts << QStringLiteral("rate ") + rateText(*rateBytesPerSecond);
    if (slice) {
        QString text = QStringLiteral("slice %1").arg(slice->bytes);
        if (slice->variation > 0)
            text += QStringLiteral(" ± %1").arg(slice->variation);
        text += QStringLiteral(" bytes");
        if (slice->gapMs > 0)
            text += QStringLiteral(" every ") + durationText(slice->gapMs);
        parts << text;
    }
    if (limit)
        parts << QStringLiteral("limit %1 bytes then %2").arg(limit->bytes).arg(endingName(limit->ending));
    if (blackHole)
        parts << (blackHole->closeAfterMs > 0 ? QStringLiteral("black hole, close after ") + durationText(blackHole->closeAfterMs)
                                              : QStringLiteral("black hole"));
    if (slowCloseMs)
        parts << QStringLiteral("slow close ") + durationText(*slowCloseMs);
    return parts;
}

QByteArray Rule::literal() const
{
    switch (kind) {
    case MatchKind::Text:
        return pattern.toUtf8();
    case MatchKind::Hex:
        return bytesFromHex(pattern).value_or(QByteArray());
    case MatchKind::Regex:
        break;
    }
    return QByteArray();
}

QString actionText(const RuleAction &action)
{
    switch (action.kind) {
    case RuleActionKind::Hold: return QStringLiteral("hold");
    case RuleActionKind::Delay: return QStringLiteral("delay ") + durationText(action.delayMs);
    case RuleActionKind::Replace: return QStringLiteral("replace with ") + hexOf(action.replacement);
    case RuleActionKind::Drop: return QStringLiteral("drop");
    case RuleActionKind::Close: return QStringLiteral("close");
    case RuleActionKind::Reset: return QStringLiteral("reset");
    }
    return QString();
}

QString Rule::describe() const
{
    QString where;
    if (ways[0] && ways[1])
        where = QStringLiteral("both ways");
    else
        where = wayName(ways[0] ? Way::ClientToServer : Way::ServerToClient);
    QString what;
    switch (kind) {
    case MatchKind::Text: what = QStringLiteral("contains \"%1\"").arg(pattern); break;
    case MatchKind::Hex: what = QStringLiteral("contains hex %1").arg(hexOf(literal())); break;
    case MatchKind::Regex: what = QStringLiteral("matches /%1/").arg(pattern); break;
    }
    return QStringLiteral("%1 %2 → %3").arg(where, what, actionText(action));
}

bool FaultSettings::any() const
{
    return ways[0].any() || ways[1].any() || !rules.empty();
}

bool FaultSettings::actsOn(Way way) const
{
    if (of(way).any())
        return true;
    for (const Rule &rule : rules)
        if (rule.appliesTo(way))
            return true;
    return false;
}

QString FaultSettings::statusText() const
{
    if (!any())
        return QString();
    QStringList parts;
    const QStringList c2s = ways[0].describe();
    const QStringList s2c = ways[1].describe();
    for (const QString &part : c2s)
        parts << part + u' ' + (s2c.contains(part) ? QStringLiteral("both ways") : wayName(Way::ClientToServer));
    for (const QString &part : s2c)
        if (!c2s.contains(part))
            parts << part + u' ' + wayName(Way::ServerToClient);
    if (!rules.empty())
        parts << (rules.size() == 1 ? QStringLiteral("1 rule") : QStringLiteral("%1 rules").arg(rules.size()));
    return QStringLiteral("Faults: ") + parts.join(QStringLiteral(", "));
}

std::optional<QByteArray> bytesFromHex(const QString &hex)
{
    QByteArray digits;
    for (const QChar c : hex) {
        if (c.isSpace())
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 127)
            return std::nullopt;
        digits += char(c.toLatin1());
    }
    if (digits.size() % 2 != 0)
        return std::nullopt;
    return QByteArray::fromHex(digits);
}

QString hexOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace faults
