#include "replay/TurnDiff.h"

#include <algorithm>
#include <vector>

namespace replay {

namespace {

using Ranges = std::vector<std::pair<qint64, qint64>>;

bool printable(char c) { return c >= 0x20 && c < 0x7F; }

const QString kIgnored = QStringLiteral("[ignored]");

// Past which a diff of the changed middle is not worth its cost: it shows as one change.
constexpr qint64 kMostCells = 4'000'000;

enum class Op { Same, Removed, Added };

struct Edit
{
    Op op;
    int left;  // line index in left, or where it would be
    int right;
};

std::vector<Edit> editScript(const QStringList &a, const QStringList &b)
{
    const int n = int(a.size());
    const int m = int(b.size());
    int prefix = 0;
    while (prefix < n && prefix < m && a[prefix] == b[prefix])
        ++prefix;
    int suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && a[n - 1 - suffix] == b[m - 1 - suffix])
        ++suffix;
    std::vector<Edit> edits;
    for (int i = 0; i < prefix; ++i)
        edits.push_back({Op::Same, i, i});
    const int rows = n - prefix - suffix;
    const int columns = m - prefix - suffix;
    if (qint64(rows) * columns <= kMostCells) {
        // Longest common subsequence of the middle, from the end so that the walk goes forward.
        std::vector<int> lengths(size_t(rows + 1) * size_t(columns + 1), 0);
        const auto at = [&](int i, int j) -> int & { return lengths[size_t(i) * size_t(columns + 1) + size_t(j)]; };
        for (int i = rows - 1; i >= 0; --i) {
            for (int j = columns - 1; j >= 0; --j)
                at(i, j) = a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        }
        int i = 0;
        int j = 0;
        while (i < rows || j < columns) {
            if (i < rows && j < columns && a[prefix + i] == b[prefix + j]) {
                edits.push_back({Op::Same, prefix + i++, prefix + j++});
            } else if (i < rows && (j == columns || at(i + 1, j) >= at(i, j + 1))) {
                edits.push_back({Op::Removed, prefix + i++, prefix + j}); // removals first, as diff shows them
            } else {
                edits.push_back({Op::Added, prefix + i, prefix + j++});
            }
        }
    } else {
        for (int i = 0; i < rows; ++i)
            edits.push_back({Op::Removed, prefix + i, prefix});
        for (int j = 0; j < columns; ++j)
            edits.push_back({Op::Added, n - suffix, prefix + j});
    }
    for (int k = 0; k < suffix; ++k)
        edits.push_back({Op::Same, n - suffix + k, m - suffix + k});
    return edits;
}

QString hunkRange(int start, int count)
{
    // A hunk's range names its first line, 1-based; an empty one the line before it.
    return count == 1 ? QString::number(start + 1) : QStringLiteral("%1,%2").arg(count == 0 ? start : start + 1).arg(count);
}

} // namespace

QStringList escapedLines(const QByteArray &bytes, const Ranges &ignored)
{
    QStringList lines;
    QString line;
    size_t next = 0;
    for (qint64 i = 0; i < bytes.size(); ++i) {
        while (next < ignored.size() && ignored[next].second <= i)
            ++next;
        if (next < ignored.size() && ignored[next].first <= i) {
            if (ignored[next].first == i)
                line += kIgnored;
            continue;
        }
        const char c = bytes[i];
        if (c == '\n') {
            line += QLatin1String("\\n");
            lines << line;
            line.clear();
        } else if (c == '\r') {
            line += QLatin1String("\\r");
        } else if (c == '\t') {
            line += QLatin1String("\\t");
        } else if (c == '\\') {
            line += QLatin1String("\\\\");
        } else if (printable(c)) {
            line += QLatin1Char(c);
        } else {
            line += QStringLiteral("\\x%1").arg(quint8(c), 2, 16, QLatin1Char('0'));
        }
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

QStringList hexLines(const QByteArray &bytes, const Ranges &ignored)
{
    QStringList lines;
    size_t next = 0;
    for (qint64 start = 0; start < bytes.size(); start += 16) {
        QString hex;
        QString text;
        for (qint64 i = start; i < start + 16; ++i) {
            if (i >= bytes.size()) {
                hex += QLatin1String("   ");
                continue;
            }
            while (next < ignored.size() && ignored[next].second <= i)
                ++next;
            const bool skip = next < ignored.size() && ignored[next].first <= i;
            const char c = bytes[i];
            hex += skip ? QStringLiteral(" ..") : QStringLiteral(" %1").arg(quint8(c), 2, 16, QLatin1Char('0'));
            text += skip ? QLatin1Char(' ') : printable(c) ? QLatin1Char(c) : QLatin1Char('.');
        }
        lines << QStringLiteral("%1 %2  |%3|").arg(start, 8, 16, QLatin1Char('0')).arg(hex, text);
    }
    return lines;
}

bool looksBinary(const QByteArray &bytes)
{
    const qint64 odd = std::count_if(bytes.begin(), bytes.end(), [](char c) {
        return !printable(c) && c != '\r' && c != '\n' && c != '\t';
    });
    return odd * 10 > bytes.size();
}

QString unifiedDiff(const QStringList &left, const QStringList &right, const QString &leftLabel, const QString &rightLabel,
                    int context)
{
    const std::vector<Edit> edits = editScript(left, right);
    QString out;
    size_t k = 0;
    while (k < edits.size()) {
        while (k < edits.size() && edits[k].op == Op::Same)
            ++k;
        if (k == edits.size())
            break;
        // A hunk: context before, then changes until the next change is further than twice
        // the context away, then context after.
        const size_t begin = k >= size_t(context) ? k - size_t(context) : 0;
        size_t end = k;
        size_t sameRun = 0;
        for (size_t j = k; j < edits.size(); ++j) {
            if (edits[j].op == Op::Same) {
                if (++sameRun > size_t(2 * context))
                    break;
            } else {
                sameRun = 0;
                end = j + 1;
            }
        }
        end = std::min(edits.size(), end + size_t(context));
        int leftCount = 0;
        int rightCount = 0;
        QString body;
        for (size_t j = begin; j < end; ++j) {
            const Edit &edit = edits[j];
            if (edit.op == Op::Same) {
                body += u' ' + left[edit.left] + u'\n';
                ++leftCount;
                ++rightCount;
            } else if (edit.op == Op::Removed) {
                body += u'-' + left[edit.left] + u'\n';
                ++leftCount;
            } else {
                body += u'+' + right[edit.right] + u'\n';
                ++rightCount;
            }
        }
        if (out.isEmpty())
            out = QStringLiteral("--- %1\n+++ %2\n").arg(leftLabel, rightLabel);
        out += QStringLiteral("@@ -%1 +%2 @@\n").arg(hunkRange(edits[begin].left, leftCount), hunkRange(edits[begin].right, rightCount));
        out += body;
        k = end;
    }
    return out;
}

QString turnDiff(const TurnComparison &turn, const IgnoreRules &rules, const QString &leftName, const QString &rightName)
{
    const bool binary = looksBinary(turn.left) || looksBinary(turn.right);
    const auto lines = [&](const QByteArray &bytes) {
        const Ranges ignored = rules.ignoredRanges(bytes);
        return binary ? hexLines(bytes, ignored) : escapedLines(bytes, ignored);
    };
    const QString who = turn.end == End::Dialler ? QStringLiteral("client") : QStringLiteral("server");
    const auto label = [&](const QString &name, const QByteArray &bytes, bool present) {
        return present ? QStringLiteral("%1 turn %2 (%3, %4 bytes)").arg(name).arg(turn.number).arg(who).arg(bytes.size())
                       : QStringLiteral("%1 turn %2 (%3, none)").arg(name).arg(turn.number).arg(who);
    };
    return unifiedDiff(lines(turn.left), lines(turn.right), label(leftName, turn.left, turn.inLeft),
                       label(rightName, turn.right, turn.inRight));
}

} // namespace replay
