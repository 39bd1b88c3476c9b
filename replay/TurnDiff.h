#pragma once

#include "replay/Comparison.h"

#include <QString>
#include <QStringList>

namespace replay {

// A turn's bytes as lines a person can read and a diff can compare: printable ASCII as it is,
// everything else escaped (\r, \t, \\, \xNN), a line ending after each \n. Ignored matches
// show as "[ignored]".
QStringList escapedLines(const QByteArray &bytes, const std::vector<std::pair<qint64, qint64>> &ignored = {});
// A hex dump, 16 bytes a line with their offset; ignored bytes show as "..".
QStringList hexLines(const QByteArray &bytes, const std::vector<std::pair<qint64, qint64>> &ignored = {});
// More than one byte in ten outside printable ASCII and \r\n\t: shown as hex, not as text.
bool looksBinary(const QByteArray &bytes);

// A unified diff of two lists of lines with context lines around each change, headed by the
// two labels; empty when the lists are the same.
QString unifiedDiff(const QStringList &left, const QStringList &right, const QString &leftLabel,
                    const QString &rightLabel, int context = 3);

// The unified diff of one pair of turns, as escaped text or, for binary bytes, as hex dumps.
QString turnDiff(const TurnComparison &turn, const IgnoreRules &rules, const QString &leftName = QStringLiteral("recorded"),
                 const QString &rightName = QStringLiteral("replay"));

} // namespace replay
