/*
 * Turns raw bytes into the text shown for them, cut into cells: a decoded character, a control
 * code or a single byte that does not decode. One routine appends a cell's text and returns how
 * many bytes it took, and both the cell list and the line layout step forward by that length, so
 * the cells cover the bytes without gaps. The line layout also records where each cell starts in
 * bytes and in characters, and the two lookups search those arrays to get from a position back to
 * its cell.
 */
#include "text/ByteDisplay.h"

#include <QChar>

#include <algorithm>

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
    // Read before available is looked at, so the caller must pass at least one byte.
    const uchar lead = p[0];
    if (lead < 0x80)
        return {1, lead, true};
    int length = 0;
    char32_t codePoint = 0;
    // The bounds hold for the second byte only and are narrowed for four lead bytes. ED A0 80
    // would decode to the surrogate U+D800, but A0 is above 9F and is refused.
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
        // Every refusal has length 1, so decoding resumes at the very next byte: E2 41 shows as
        // "xE2" and then "A".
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
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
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
    // isPrint() lets both separators through, so they are refused here and U+2028 appears as
    // "xE2x80xA8".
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
    // Indexed by the code itself, so the order is fixed and code must be below 0x20 or be 0x7F,
    // which is handled apart. The symbols work the same way: TAB, 9, becomes U+2409.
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
    // A line break takes one byte but appends no text, so its cell starts and ends at the same
    // character position.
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
    // Such a character takes two QChars in one cell, so character positions and cell indexes can
    // drift apart.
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
    // A sequence cut short by available gives 1 here, and its full length once the remaining bytes
    // are there.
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
            // Neighbouring faint cells share one run of first character and count: NUL and SOH by
            // name after "A" give (1, 3), then (1, 6).
            if (!runs.empty() && runs.back().first + runs.back().second == firstChar)
                runs.back().second += count;
            else
                runs.emplace_back(firstChar, count);
        }
        pos += shape.length;
    }
    // The closing entries mark the end of the last cell. For "é" and a line break the bytes are 0,
    // 2, 3 and the characters 0, 1, 1.
    line.cellBytes.push_back(int(size));
    line.cellChars.push_back(int(line.text.size()));
    return line;
}

int LineText::cellAtByte(int byte) const
{
    if (byte >= byteCount())
        return cellCount();
    // Finds the first cell that starts after byte and steps back one: with starts 0, 2, 3, byte 1
    // belongs to cell 0. A negative byte is held at cell 0.
    const auto it = std::upper_bound(cellBytes.begin(), cellBytes.end(), byte);
    return std::max(0, int(it - cellBytes.begin()) - 1);
}

int LineText::cellAtChar(int ch) const
{
    // A line break has no characters: the end of the text is the position before it.
    const auto it = std::lower_bound(cellChars.begin(), cellChars.end(), ch);
    const int index = int(it - cellChars.begin());
    // A ch beyond the last entry leaves the iterator at the end, so this return has to come before
    // *it is read.
    if (index > cellCount())
        return cellCount();
    // With equal entries the first one wins, which is the line break's cell. A ch between the
    // halves of a surrogate pair matches no entry and falls back to the cell that holds it.
    return *it == ch ? index : std::max(0, index - 1);
}

} // namespace ByteDisplay
