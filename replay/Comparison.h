#pragma once

#include "replay/Turns.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace replay {

// Regular expressions whose matches are not compared (a date, a session id). They match the
// bytes read as Latin-1, so that every byte is one character and offsets stay byte offsets.
class IgnoreRules
{
public:
    // nullopt and a message naming the pattern when one does not compile.
    static std::optional<IgnoreRules> fromPatterns(const QStringList &patterns, QString *error);

    QStringList patterns() const;
    bool isEmpty() const { return m_expressions.empty(); }
    // The [start, end) ranges of bytes that match, in order, not overlapping.
    std::vector<std::pair<qint64, qint64>> ignoredRanges(const QByteArray &bytes) const;

private:
    std::vector<QRegularExpression> m_expressions;
};

// One pair of turns: the same end's turn of the same slot in both conversations. A turn one
// conversation lacks compares as empty.
struct TurnComparison
{
    End end = End::Dialler;
    int slot = 0;
    int number = 0; // the left conversation's turn number (the right's when the left lacks it)
    QByteArray left;
    QByteArray right;
    bool inLeft = true;
    bool inRight = true;
    qint64 differingBytes = 0;  // after the ignore rules
    qint64 firstDifference = -1; // byte offset in the left turn, -1 when they are the same

    bool differs() const { return differingBytes > 0; }
};

// The bytes of each turn that differ, [start, end) in each turn's own offsets: between the
// longest common start and the longest common end, as the count takes them. Empty spans when
// the turns are the same.
struct DifferingSpans
{
    std::pair<qint64, qint64> left;
    std::pair<qint64, qint64> right;
};
DifferingSpans differingSpans(const TurnComparison &turn, const IgnoreRules &rules);

enum class ComparedEnds { Both, AnswersOnly };

struct Comparison
{
    std::vector<TurnComparison> turns; // by slot, the dialler's turn before the answer
    qint64 differingBytes = 0;
    int differingTurns = 0;

    bool identical() const { return differingTurns == 0; }
    const TurnComparison *firstDifference() const;
    // "identical", or "N bytes differ in M of K turns; first difference at turn 3, offset 17".
    QString summary() const;
};

// Compares two conversations end by end and turn by turn. Bytes that differ are counted as
// what lies between the longest common start and the longest common end of the two turns
// (ignored matches taken out of both), so that one inserted byte counts as one.
Comparison compareConversations(const Conversation &left, const Conversation &right, const IgnoreRules &rules,
                                ComparedEnds ends = ComparedEnds::Both);

} // namespace replay
