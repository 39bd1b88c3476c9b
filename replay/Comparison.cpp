#include "replay/Comparison.h"

#include <algorithm>
#include <map>

namespace replay {

std::optional<IgnoreRules> IgnoreRules::fromPatterns(const QStringList &patterns, QString *error)
{
    IgnoreRules rules;
    for (const QString &pattern : patterns) {
        QRegularExpression expression(pattern, QRegularExpression::DontCaptureOption);
        if (!expression.isValid()) {
            if (error)
                *error = QStringLiteral("The ignore rule \"%1\" is not a valid regular expression: %2")
                             .arg(pattern, expression.errorString());
            return std::nullopt;
        }
        rules.m_expressions.push_back(std::move(expression));
    }
    return rules;
}

QStringList IgnoreRules::patterns() const
{
    QStringList patterns;
    for (const QRegularExpression &expression : m_expressions)
        patterns << expression.pattern();
    return patterns;
}

std::vector<std::pair<qint64, qint64>> IgnoreRules::ignoredRanges(const QByteArray &bytes) const
{
    std::vector<std::pair<qint64, qint64>> ranges;
    if (m_expressions.empty() || bytes.isEmpty())
        return ranges;
    const QString text = QString::fromLatin1(bytes);
    for (const QRegularExpression &expression : m_expressions) {
        for (auto it = expression.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (match.capturedLength() > 0)
                ranges.emplace_back(match.capturedStart(), match.capturedEnd());
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<qint64, qint64>> merged;
    for (const auto &range : ranges) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    return merged;
}

namespace {

// The bytes that are compared, and where each of them lies in the turn.
struct Compared
{
    QByteArray bytes;
    std::vector<qint64> offsets;
};

Compared comparedPart(const QByteArray &bytes, const IgnoreRules &rules)
{
    Compared compared;
    const auto ranges = rules.ignoredRanges(bytes);
    compared.bytes.reserve(bytes.size());
    compared.offsets.reserve(size_t(bytes.size()));
    size_t next = 0;
    for (qint64 i = 0; i < bytes.size(); ++i) {
        while (next < ranges.size() && ranges[next].second <= i)
            ++next;
        if (next < ranges.size() && ranges[next].first <= i)
            continue;
        compared.bytes.append(bytes[i]);
        compared.offsets.push_back(i);
    }
    return compared;
}

struct Common
{
    Compared a;
    Compared b;
    qint64 prefix = 0;
    qint64 suffix = 0;
};

Common commonEnds(const TurnComparison &turn, const IgnoreRules &rules)
{
    Common common{comparedPart(turn.left, rules), comparedPart(turn.right, rules)};
    const QByteArray &a = common.a.bytes;
    const QByteArray &b = common.b.bytes;
    const qint64 shorter = std::min(a.size(), b.size());
    while (common.prefix < shorter && a[common.prefix] == b[common.prefix])
        ++common.prefix;
    while (common.suffix < shorter - common.prefix && a[a.size() - 1 - common.suffix] == b[b.size() - 1 - common.suffix])
        ++common.suffix;
    return common;
}

// Where the compared byte at index lies in the turn; the turn's end past the last one.
qint64 placeOf(const Compared &compared, qint64 index, qint64 turnSize)
{
    return index < qint64(compared.offsets.size()) ? compared.offsets[size_t(index)] : turnSize;
}

void compareTurn(TurnComparison &turn, const IgnoreRules &rules)
{
    const Common common = commonEnds(turn, rules);
    turn.differingBytes = std::max(common.a.bytes.size(), common.b.bytes.size()) - common.prefix - common.suffix;
    if (turn.differingBytes > 0)
        turn.firstDifference = placeOf(common.a, common.prefix, turn.left.size());
}

} // namespace

Comparison compareConversations(const Conversation &left, const Conversation &right, const IgnoreRules &rules,
                                ComparedEnds ends)
{
    // Turns pair up by slot and end; in a slot the dialler speaks before the answer.
    std::map<std::pair<int, int>, TurnComparison> pairs;
    const auto take = [&](const Conversation &conversation, bool isLeft) {
        for (const Turn &turn : conversation.turns) {
            if (ends == ComparedEnds::AnswersOnly && turn.end != End::Answerer)
                continue;
            auto [it, added] = pairs.try_emplace({turn.slot, int(turn.end)});
            TurnComparison &pair = it->second;
            if (added) {
                pair.end = turn.end;
                pair.slot = turn.slot;
                pair.inLeft = pair.inRight = false;
            }
            if (isLeft) {
                pair.left += turn.bytes;
                pair.inLeft = true;
                pair.number = turn.number;
            } else {
                pair.right += turn.bytes;
                pair.inRight = true;
                if (!pair.inLeft)
                    pair.number = turn.number;
            }
        }
    };
    take(left, true);
    take(right, false);
    Comparison comparison;
    for (auto &[key, pair] : pairs) {
        compareTurn(pair, rules);
        if (pair.differs()) {
            ++comparison.differingTurns;
            comparison.differingBytes += pair.differingBytes;
        }
        comparison.turns.push_back(std::move(pair));
    }
    return comparison;
}

DifferingSpans differingSpans(const TurnComparison &turn, const IgnoreRules &rules)
{
    const Common common = commonEnds(turn, rules);
    DifferingSpans spans;
    if (std::max(common.a.bytes.size(), common.b.bytes.size()) - common.prefix - common.suffix <= 0)
        return spans;
    const auto span = [&](const Compared &compared, const QByteArray &bytes) {
        const qint64 start = placeOf(compared, common.prefix, bytes.size());
        const qint64 lastIndex = qint64(compared.offsets.size()) - common.suffix; // first of the common end
        const qint64 end = lastIndex > common.prefix ? placeOf(compared, lastIndex - 1, bytes.size()) + 1 : start;
        return std::make_pair(start, std::max(start, end));
    };
    spans.left = span(common.a, turn.left);
    spans.right = span(common.b, turn.right);
    return spans;
}

const TurnComparison *Comparison::firstDifference() const
{
    for (const TurnComparison &turn : turns) {
        if (turn.differs())
            return &turn;
    }
    return nullptr;
}

QString Comparison::summary() const
{
    const TurnComparison *first = firstDifference();
    if (!first)
        return QStringLiteral("identical");
    return QStringLiteral("%1 bytes differ in %2 of %3 turns; first difference at turn %4, offset %5")
        .arg(differingBytes)
        .arg(differingTurns)
        .arg(turns.size())
        .arg(first->number)
        .arg(first->firstDifference);
}

} // namespace replay
