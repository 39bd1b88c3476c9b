#include "text/ByteDisplay.h"

#include "text/TextBoxModel.h"

#include <QChar>

#include <algorithm>
#include <cstring>

namespace ByteDisplay {

namespace {

struct Decoded
{
    int length;
    char32_t codePoint;
    bool valid;
};

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF. A sequence cut short by
// the end of the data is invalid here; the caller re-decodes once more bytes arrive.
Decoded decode(const uchar *p, qsizetype available)
{
    const uchar lead = p[0];
    if (lead < 0x80)
        return {1, lead, true};
    int length = 0;
    char32_t codePoint = 0;
    uchar low = 0x80;
    uchar high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {1, 0, false};
    }
    if (available < length)
        return {1, 0, false};
    for (int i = 1; i < length; ++i) {
        const uchar next = p[i];
        if (next < low || next > high)
            return {1, 0, false};
        low = 0x80;
        high = 0xBF;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return {length, codePoint, true};
}

bool isShownAsItself(char32_t codePoint)
{
    if (!QChar::isPrint(codePoint))
        return false;
    // Text layout would break the line at these.
    const QChar::Category category = QChar::category(codePoint);
    return category != QChar::Separator_Line && category != QChar::Separator_Paragraph;
}

void appendHex(QString &out, const uchar *p, int length)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < length; ++i) {
        out += QLatin1Char('x');
        out += QLatin1Char(kDigits[p[i] >> 4]);
        out += QLatin1Char(kDigits[p[i] & 0x0F]);
    }
}

void appendControl(QString &out, char32_t code, Symbols symbols)
{
    static constexpr const char *kNames[] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "TAB", "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",
    };
    if (symbols == Symbols::Names)
        out += QLatin1String(code == 0x7F ? "DEL" : kNames[code]);
    else
        out += QChar(char16_t(code == 0x7F ? 0x2421 : 0x2400 + code));
}

struct CellShape
{
    int length;
    bool faint;
    bool lineBreak;
};

// Appends what the cell at p shows to out.
CellShape appendCell(QString &out, const uchar *p, qsizetype available, Symbols symbols)
{
    const uchar lead = p[0];
    if (lead >= 0x20 && lead < 0x7F) {
        out += QLatin1Char(char(lead));
        return {1, false, false};
    }
    const Decoded decoded = decode(p, available);
    if (!decoded.valid) {
        appendHex(out, p, 1);
        return {1, true, false};
    }
    const char32_t cp = decoded.codePoint;
    if (cp == '\n')
        return {1, false, true};
    if (cp < 0x20 || cp == 0x7F) {
        appendControl(out, cp, symbols);
        return {1, true, false};
    }
    if (!isShownAsItself(cp)) {
        appendHex(out, p, decoded.length);
        return {decoded.length, true, false};
    }
    if (QChar::requiresSurrogates(cp)) {
        out += QChar(QChar::highSurrogate(cp));
        out += QChar(QChar::lowSurrogate(cp));
    } else {
        out += QChar(char16_t(cp));
    }
    return {decoded.length, false, false};
}

} // namespace

int cellLength(const char *data, qsizetype available)
{
    const auto *p = reinterpret_cast<const uchar *>(data);
    if (p[0] < 0x80)
        return 1;
    return decode(p, available).length;
}

std::vector<Cell> cells(const QByteArray &bytes, qint64 firstOffset, Symbols symbols)
{
    std::vector<Cell> out;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        Cell cell;
        const CellShape shape = appendCell(cell.text, p + pos, bytes.size() - pos, symbols);
        cell.offset = firstOffset + pos;
        cell.length = shape.length;
        cell.faint = shape.faint;
        cell.lineBreak = shape.lineBreak;
        out.push_back(std::move(cell));
        pos += shape.length;
    }
    return out;
}

LineText lineText(const char *data, qsizetype size, Symbols symbols)
{
    LineText line;
    line.text.reserve(size);
    line.cellBytes.reserve(size_t(size) + 1);
    line.cellChars.reserve(size_t(size) + 1);
    const auto *p = reinterpret_cast<const uchar *>(data);
    qsizetype pos = 0;
    while (pos < size) {
        const int firstChar = int(line.text.size());
        line.cellBytes.push_back(int(pos));
        line.cellChars.push_back(firstChar);
        const CellShape shape = appendCell(line.text, p + pos, size - pos, symbols);
        if (shape.lineBreak)
            line.endsWithLineBreak = true;
        if (shape.faint) {
            const int count = int(line.text.size()) - firstChar;
            auto &runs = line.faintRuns;
            if (!runs.empty() && runs.back().first + runs.back().second == firstChar)
                runs.back().second += count;
            else
                runs.emplace_back(firstChar, count);
        }
        pos += shape.length;
    }
    line.cellBytes.push_back(int(size));
    line.cellChars.push_back(int(line.text.size()));
    return line;
}

int LineText::cellAtByte(int byte) const
{
    if (byte >= byteCount())
        return cellCount();
    const auto it = std::upper_bound(cellBytes.begin(), cellBytes.end(), byte);
    return std::max(0, int(it - cellBytes.begin()) - 1);
}

int LineText::cellAtChar(int ch) const
{
    // A line break has no characters: the end of the text is the position before it.
    const auto it = std::lower_bound(cellChars.begin(), cellChars.end(), ch);
    const int index = int(it - cellChars.begin());
    if (index > cellCount())
        return cellCount();
    return *it == ch ? index : std::max(0, index - 1);
}

// Reads the text where it lies, piece by piece; only a short range that spans two pieces is
// copied.
class DisplayLineIndex::Reader
{
public:
    explicit Reader(const TextBoxModel &text)
        : m_text(text)
    {
    }

    // Bytes [pos, pos + length), which must lie inside the text; valid until the next call.
    const char *bytes(qint64 pos, qint64 length)
    {
        if (pos >= m_spanStart && pos + length <= m_spanStart + m_span.size())
            return m_span.data() + (pos - m_spanStart);
        QByteArray run = m_text.contiguousAt(pos);
        if (run.size() >= length) {
            m_run = std::move(run);
            m_span = m_run;
            m_spanStart = pos;
            return m_span.data();
        }
        m_joined = m_text.mid(pos, length);
        m_span = m_joined;
        m_spanStart = pos;
        return m_joined.constData();
    }

    qint64 find(char ch, qint64 from, qint64 to)
    {
        while (from < to) {
            if (from < m_spanStart || from >= m_spanStart + m_span.size()) {
                m_run = m_text.contiguousAt(from);
                m_span = m_run;
                m_spanStart = from;
                if (m_span.isEmpty())
                    return -1;
            }
            const char *p = m_span.data() + (from - m_spanStart);
            const qint64 length = std::min(to, m_spanStart + m_span.size()) - from;
            if (const void *hit = std::memchr(p, ch, size_t(length)))
                return from + (static_cast<const char *>(hit) - p);
            from += length;
        }
        return -1;
    }

private:
    const TextBoxModel &m_text;
    // Holds the bytes that m_span points into, so that a cache cannot drop them meanwhile.
    QByteArray m_run;
    QByteArrayView m_span;
    qint64 m_spanStart = 0;
    QByteArray m_joined;
};

// A cut needs the bytes that decide the cell before it: a cell is decided by its first 4.
constexpr qint64 kLookahead = 3;

struct DisplayLineIndex::NoCandidates
{
    static size_t size() { return 0; }
    qint64 operator[](size_t) const { return 0; }
};

// The old line starts from index from on, at the offsets an edit moved them to; read in
// place, so that an edit does not copy the starts of every line after it.
struct DisplayLineIndex::ShiftedStarts
{
    const ChunkedVector<qint64> &starts;
    size_t from;
    qint64 delta;
    size_t size() const { return starts.size() - from; }
    qint64 operator[](size_t i) const { return starts[from + i] + delta; }
};

void DisplayLineIndex::rebuild(const TextBoxModel &text)
{
    m_starts.assign(1, 0);
    m_scanned = 0;
    m_size = text.size();
    Reader reader(text);
    scan(reader, m_starts, NoCandidates{});
}

DisplayLineIndex::Change DisplayLineIndex::appended(const TextBoxModel &text)
{
    const qsizetype first = count() - 1;
    m_size = text.size();
    Reader reader(text);
    scan(reader, m_starts, NoCandidates{});
    return {first, 1, count() - first};
}

DisplayLineIndex::Change DisplayLineIndex::edited(const TextBoxModel &text, qint64 pos,
                                                  qint64 removed, qint64 inserted)
{
    // Cells that start 4 or more bytes before pos cannot change, so neither can a line start
    // at or before pos - 4.
    const size_t first = size_t(lineAt(std::max<qint64>(0, pos - 4)));
    const qint64 delta = inserted - removed;
    const size_t after = size_t(std::lower_bound(m_starts.begin() + qsizetype(first) + 1, m_starts.end(), pos + removed)
                                - m_starts.begin());
    const size_t oldCount = m_starts.size();
    const qint64 oldScanned = m_scanned;

    // The lines from first on, until they meet an old line start again.
    std::vector<qint64> fresh{m_starts[first]};
    m_scanned = fresh.back();
    m_size = text.size();
    Reader reader(text);
    const qsizetype hit = scan(reader, fresh, ShiftedStarts{m_starts, after, delta});
    if (hit < 0) {
        m_starts.resize(first);
        m_starts.append(fresh.begin(), fresh.end());
        return {qsizetype(first), qsizetype(oldCount - first), qsizetype(m_starts.size() - first)};
    }
    m_scanned = oldScanned + delta;
    // fresh ends with the old start it met; the old starts after that one are kept, moved by
    // delta, and shifted in place to follow fresh.
    const size_t keptFrom = after + size_t(hit) + 1;
    m_starts.moveTail(keptFrom, first + fresh.size(), [delta](qint64 start) { return start + delta; });
    for (size_t i = 0; i < fresh.size(); ++i)
        m_starts[first + i] = fresh[i];
    const size_t keptLines = oldCount - keptFrom + 1; // with the line that starts where fresh met the old
    return {qsizetype(first), qsizetype(oldCount - keptLines - first), qsizetype(m_starts.size() - keptLines - first)};
}

qsizetype DisplayLineIndex::lineAt(qint64 pos) const
{
    const auto it = std::upper_bound(m_starts.begin(), m_starts.end(), pos);
    return std::max<qsizetype>(0, qsizetype(it - m_starts.begin()) - 1);
}

// Continues the last line to the end of the text. With candidates (old line starts after an
// edit, moved to their new offsets), stops at the first line start that equals one of them
// and returns its index; returns -1 when the scan reached the end.
template<typename Starts, typename Candidates>
qsizetype DisplayLineIndex::scan(Reader &reader, Starts &starts, const Candidates &candidates)
{
    size_t next = 0;
    for (;;) {
        const qint64 lineStart = starts.back();
        while (next < candidates.size() && candidates[next] <= lineStart) {
            if (candidates[next] == lineStart)
                return qsizetype(next);
            ++next;
        }
        const qint64 limit = std::min(m_size, lineStart + kMaxLineBytes);
        const qint64 lineFeed = reader.find('\n', m_scanned, limit);
        const qint64 reach = lineFeed >= 0 ? lineFeed + 1 : limit;
        if (next < candidates.size() && candidates[next] < reach) {
            // An old line start inside this line: the old lines resume there if it is still a
            // cell boundary that no later byte can move, and the line it ends is a long one
            // that was cut anyway. A short line ends only at its line feed: the old start may
            // be there only because of a line feed that the edit removed.
            const qint64 candidate = candidates[next];
            if (candidate + kLookahead <= m_size && candidate - lineStart > kMaxLineBytes / 2
                && isBoundary(reader, lineStart, candidate)) {
                starts.push_back(candidate);
                m_scanned = candidate;
                return qsizetype(next);
            }
            ++next;
            continue;
        }
        if (lineFeed >= 0) {
            starts.push_back(lineFeed + 1);
            m_scanned = lineFeed + 1;
            continue;
        }
        m_scanned = limit;
        if (lineStart + kMaxLineBytes + kLookahead > m_size)
            return -1;
        const qint64 cut = cutPoint(reader, lineStart);
        starts.push_back(cut);
        m_scanned = cut;
    }
}

// The last cell boundary at or before lineStart + kMaxLineBytes.
qint64 DisplayLineIndex::cutPoint(Reader &reader, qint64 lineStart) const
{
    const qint64 available = kMaxLineBytes + kLookahead;
    const char *p = reader.bytes(lineStart, available);
    qint64 pos = 0;
    while (pos < kMaxLineBytes) {
        const int length = cellLength(p + pos, available - pos);
        if (pos + length > kMaxLineBytes)
            break;
        pos += length;
    }
    return lineStart + pos;
}

bool DisplayLineIndex::isBoundary(Reader &reader, qint64 lineStart, qint64 pos) const
{
    const qint64 available = std::min(pos + kLookahead, m_size) - lineStart;
    const char *p = reader.bytes(lineStart, available);
    qint64 at = 0;
    while (at < pos - lineStart)
        at += cellLength(p + at, available - at);
    return at == pos - lineStart;
}

} // namespace ByteDisplay
