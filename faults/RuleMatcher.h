#pragma once

#include "faults/FaultSettings.h"

#include <QByteArray>
#include <QByteArrayMatcher>
#include <QRegularExpression>

#include <optional>
#include <vector>

namespace faults {

// Finds the first rule, in the list's order, whose pattern occurs in the traffic of one way.
// It keeps the tail of the chunks before, so that a pattern split over two chunks is found in
// the chunk that completes it; a match that lies wholly in the tail was found before and does
// not count again.
class RuleMatcher
{
public:
    // What a regular expression may look back over the chunks before.
    static constexpr qsizetype kRegexTailBytes = 4096;

    struct Match
    {
        int rule = -1;       // index in the list given to setRules
        qsizetype start = 0; // in the chunk; negative when the match began in the chunks before
        qsizetype length = 0;
    };

    void setRules(const std::vector<Rule> &rules, Way way);
    bool empty() const { return m_rules.empty(); }
    // Looks at the next chunk of the way and keeps its tail.
    std::optional<Match> scan(const QByteArray &chunk);
    // The chunk with every match of the rule that lies in it replaced (a match that began in
    // the chunks before has only its part in this chunk replaced).
    QByteArray replaceAll(const QByteArray &chunk, const Match &first, const QByteArray &replacement) const;
    // A new connection: nothing before.
    void forgetTail() { m_tail.clear(); }

private:
    struct Compiled
    {
        int index = -1;
        MatchKind kind = MatchKind::Text;
        QByteArray literal;
        QByteArrayMatcher matcher;
        QRegularExpression expression;
    };
    std::optional<Match> find(const Compiled &rule, const QByteArray &subject, qsizetype tail, qsizetype from) const;

    std::vector<Compiled> m_rules;
    QByteArray m_tail;
    qsizetype m_keep = 0;
};

} // namespace faults
