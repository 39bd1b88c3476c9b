#include "conversation/TranscriptSearch.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>

namespace conversation {

using session::ChunkRecord;

namespace {

char folded(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

SearchPattern SearchPattern::text(const QString &text, bool caseSensitive)
{
    SearchPattern pattern;
    pattern.bytes = text.toUtf8();
    pattern.caseSensitive = caseSensitive;
    if (!caseSensitive)
        std::transform(pattern.bytes.begin(), pattern.bytes.end(), pattern.bytes.begin(), folded);
    return pattern;
}

std::optional<SearchPattern> SearchPattern::hex(const QString &text)
{
    QString digits = text;
    digits.remove(QRegularExpression(QStringLiteral("[\\s:,\\-]|0[xX]")));
    if (digits.isEmpty() || digits.size() % 2 != 0)
        return std::nullopt;
    for (const QChar c : digits) {
        if (!c.isDigit() && !(c.toLower() >= u'a' && c.toLower() <= u'f'))
            return std::nullopt;
    }
    SearchPattern pattern;
    pattern.bytes = QByteArray::fromHex(digits.toLatin1());
    return pattern;
}

TranscriptSearch::TranscriptSearch(const TranscriptModel &model, SearchPattern pattern, bool forwards,
                                   qint64 entry, qint64 startOffset)
    : m_model(model)
    , m_pattern(std::move(pattern))
    , m_forwards(forwards)
    , m_next(std::clamp<qint64>(entry, 0, std::max<qint64>(0, model.entryCount() - 1)))
    , m_startOffset(startOffset)
{
    m_total = forwards ? model.entryCount() - m_next : m_next + 1;
    for (int c = 0; c < 256; ++c)
        m_fold[size_t(c)] = quint8(m_pattern.caseSensitive ? char(c) : folded(char(c)));
    for (char &c : m_pattern.bytes)
        c = char(m_fold[quint8(c)]);
    const qsizetype n = m_pattern.bytes.size();
    const auto *bytes = reinterpret_cast<const quint8 *>(m_pattern.bytes.constData());
    m_shiftForwards.fill(n);
    m_shiftBackwards.fill(n);
    for (qsizetype i = 0; i + 1 < n; ++i)
        m_shiftForwards[bytes[i]] = n - 1 - i;
    for (qsizetype i = n - 1; i >= 1; --i)
        m_shiftBackwards[bytes[i]] = i;
    // Keyed on the text's own bytes, so the walk looks up no fold.
    for (int c = 0; c < 256; ++c) {
        m_shiftForwards[size_t(c)] = m_shiftForwards[m_fold[size_t(c)]];
        m_shiftBackwards[size_t(c)] = m_shiftBackwards[m_fold[size_t(c)]];
    }
    if (m_pattern.bytes.isEmpty() || model.entryCount() == 0) {
        m_state = State::NotFound;
        return;
    }
    if (!model.isEvent(m_next)) {
        const ChunkRecord &first = model.chunkOf(m_next);
        m_startStream = std::make_pair(quint32(first.connection), int(first.direction));
    }
    // Backwards, a match may start in the first chunk and end in the one after it.
    if (!forwards && !model.isEvent(m_next)) {
        const ChunkRecord &first = model.chunkOf(m_next);
        QByteArray after;
        for (qint64 e = m_next + 1; e < model.entryCount() && after.size() < m_pattern.bytes.size() - 1; ++e) {
            if (model.isEvent(e))
                continue;
            const ChunkRecord &chunk = model.chunkOf(e);
            if (chunk.connection == first.connection && chunk.direction == first.direction)
                after += model.bytesOf(e).left(m_pattern.bytes.size() - 1 - after.size());
        }
        m_carry[std::make_pair(quint32(first.connection), int(first.direction))] = after;
    }
}

bool TranscriptSearch::restEqualAt(const char *p, qsizetype from, qsizetype to) const
{
    const char *q = m_pattern.bytes.constData();
    if (m_pattern.caseSensitive)
        return std::memcmp(p + from, q + from, size_t(to - from)) == 0;
    for (qsizetype i = from; i < to; ++i) {
        if (m_fold[quint8(p[i])] != quint8(q[i]))
            return false;
    }
    return true;
}

qint64 TranscriptSearch::findIn(const QByteArray &window, qint64 lo, qint64 hi) const
{
    const qsizetype n = m_pattern.bytes.size();
    const char *p = window.constData();
    hi = std::min<qint64>(hi, window.size() - n + 1);
    if (lo >= hi)
        return -1;
    const auto *text = reinterpret_cast<const quint8 *>(p);
    if (m_forwards) {
        if (m_pattern.caseSensitive) {
            const QByteArrayView view(p + lo, window.size() - lo);
            const qsizetype at = view.indexOf(QByteArrayView(m_pattern.bytes));
            return at >= 0 && lo + at < hi ? lo + at : -1;
        }
        const quint8 last = quint8(m_pattern.bytes.back());
        for (qint64 i = lo; i < hi;) {
            const quint8 c = text[i + n - 1];
            if (m_fold[c] == last && restEqualAt(p + i, 0, n - 1))
                return i;
            i += m_shiftForwards[c];
        }
        return -1;
    }
    const quint8 first = quint8(m_pattern.bytes.front());
    for (qint64 i = hi - 1; i >= lo;) {
        const quint8 c = text[i];
        if (m_fold[c] == first && restEqualAt(p + i, 1, n))
            return i;
        i -= m_shiftBackwards[c];
    }
    return -1;
}

TranscriptSearch::State TranscriptSearch::step(int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    while (m_state == State::Running) {
        if (m_next < 0 || m_next >= m_model.entryCount()) {
            m_state = State::NotFound;
            break;
        }
        const qint64 entry = m_next;
        m_next += m_forwards ? 1 : -1;
        ++m_done;
        if (!m_model.isEvent(entry) && (m_forwards ? searchForwards(entry) : searchBackwards(entry))) {
            m_matchEntry = entry;
            m_state = State::Found;
            break;
        }
        if (clock.elapsed() >= budgetMs)
            break;
    }
    return m_state;
}

// The start offset bounds the matches of the stream the search started in.
bool TranscriptSearch::sameStreamAsStart(const ChunkRecord &chunk) const
{
    return m_startStream == std::make_pair(quint32(chunk.connection), int(chunk.direction));
}

bool TranscriptSearch::searchForwards(qint64 entry)
{
    const ChunkRecord &chunk = m_model.chunkOf(entry);
    m_model.readPassing(entry, m_chunkBytes);
    const QByteArray &data = m_chunkBytes;
    const qsizetype n = m_pattern.bytes.size();
    QByteArray &carry = m_carry[std::make_pair(quint32(chunk.connection), int(chunk.direction))];
    // Only the chunk's first offset that a match may start at, in stream offsets.
    const qint64 from = sameStreamAsStart(chunk) ? std::max(m_startOffset, chunk.offset - carry.size())
                                                 : chunk.offset - carry.size();
    // First the matches that begin in the previous chunk's last bytes and end in this one,
    // then those inside this chunk: the chunk itself is searched where it lies.
    if (!carry.isEmpty()) {
        const QByteArray seam = carry + data.left(n - 1);
        const qint64 seamStart = chunk.offset - carry.size();
        const qint64 at = findIn(seam, std::max<qint64>(0, from - seamStart), carry.size());
        if (at >= 0) {
            m_match = {chunk.connection, chunk.dir(), seamStart + at, seamStart + at + n};
            return true;
        }
    }
    const qint64 at = findIn(data, std::max<qint64>(0, from - chunk.offset), chunk.size());
    carry = chunk.size() >= n - 1 ? data.right(n - 1) : (carry + data).right(n - 1);
    if (at < 0)
        return false;
    m_match = {chunk.connection, chunk.dir(), chunk.offset + at, chunk.offset + at + n};
    return true;
}

bool TranscriptSearch::searchBackwards(qint64 entry)
{
    const ChunkRecord &chunk = m_model.chunkOf(entry);
    m_model.readPassing(entry, m_chunkBytes);
    const QByteArray &data = m_chunkBytes;
    const qsizetype n = m_pattern.bytes.size();
    QByteArray &carry = m_carry[std::make_pair(quint32(chunk.connection), int(chunk.direction))];
    // Matches start before this limit (a chunk offset).
    const qint64 limit = sameStreamAsStart(chunk) ? std::clamp<qint64>(m_startOffset - chunk.offset, 0, chunk.size())
                                                  : chunk.size();
    // The latest matches are those that begin in the chunk's last bytes and end in the next.
    if (!carry.isEmpty()) {
        const qint64 seamStart = std::max<qint64>(0, chunk.size() - (n - 1));
        const QByteArray seam = data.mid(seamStart) + carry;
        const qint64 at = findIn(seam, 0, limit - seamStart);
        if (at >= 0) {
            m_match = {chunk.connection, chunk.dir(), chunk.offset + seamStart + at, chunk.offset + seamStart + at + n};
            return true;
        }
    }
    const qint64 at = findIn(data, 0, limit);
    carry = chunk.size() >= n - 1 ? data.left(n - 1) : (data + carry).left(n - 1);
    if (at < 0)
        return false;
    m_match = {chunk.connection, chunk.dir(), chunk.offset + at, chunk.offset + at + n};
    return true;
}

} // namespace conversation
