#include "faults/RuleMatcher.h"

#include <algorithm>

namespace faults {

void RuleMatcher::setRules(const std::vector<Rule> &rules, Way way)
{
    m_rules.clear();
    m_keep = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule &rule = rules[i];
        if (!rule.appliesTo(way))
            continue;
        Compiled compiled;
        compiled.index = int(i);
        compiled.kind = rule.kind;
        if (rule.kind == MatchKind::Regex) {
            compiled.expression = QRegularExpression(rule.pattern, QRegularExpression::DotMatchesEverythingOption);
            if (!compiled.expression.isValid())
                continue;
            m_keep = std::max(m_keep, kRegexTailBytes);
        } else {
            compiled.literal = rule.literal();
            if (compiled.literal.isEmpty())
                continue;
            compiled.matcher.setPattern(compiled.literal);
            m_keep = std::max(m_keep, compiled.literal.size() - 1);
        }
        m_rules.push_back(std::move(compiled));
    }
    if (m_tail.size() > m_keep)
        m_tail = m_tail.right(m_keep);
}

std::optional<RuleMatcher::Match> RuleMatcher::find(const Compiled &rule, const QByteArray &subject, qsizetype tail,
                                                    qsizetype from) const
{
    // Only a match that ends after the tail is new.
    if (rule.kind != MatchKind::Regex) {
        const qsizetype length = rule.literal.size();
        const qsizetype at = rule.matcher.indexIn(subject, std::max(from, tail - length + 1));
        if (at < 0)
            return std::nullopt;
        return Match{rule.index, at - tail, length};
    }
    // One character per byte, so that every byte value matches as itself.
    const QString text = QString::fromLatin1(subject);
    QRegularExpressionMatchIterator it = rule.expression.globalMatch(text, from);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedLength() > 0 && match.capturedEnd() > tail)
            return Match{rule.index, match.capturedStart() - tail, match.capturedLength()};
    }
    return std::nullopt;
}

std::optional<RuleMatcher::Match> RuleMatcher::scan(const QByteArray &chunk)
{
    if (m_rules.empty())
        return std::nullopt;
    const QByteArray subject = m_tail + chunk;
    const qsizetype tail = m_tail.size();
    std::optional<Match> found;
    for (const Compiled &rule : m_rules) {
        found = find(rule, subject, tail, 0);
        if (found)
            break;
    }
    m_tail = m_keep > 0 ? subject.right(m_keep) : QByteArray();
    return found;
}

QByteArray RuleMatcher::replaceAll(const QByteArray &chunk, const Match &first, const QByteArray &replacement) const
{
    const auto rule = std::find_if(m_rules.begin(), m_rules.end(), [&](const Compiled &c) { return c.index == first.rule; });
    QByteArray out;
    qsizetype done = 0; // of chunk
    Match match = first;
    for (;;) {
        const qsizetype start = std::max<qsizetype>(0, match.start);
        out += chunk.mid(done, start - done);
        out += replacement;
        done = match.start + match.length;
        if (rule == m_rules.end() || done >= chunk.size())
            break;
        const std::optional<Match> next = find(*rule, chunk, 0, done);
        if (!next)
            break;
        match = *next;
    }
    out += chunk.mid(done);
    return out;
}

} // namespace faults
