#pragma once

#include "text/DisplayLineIndex.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

class TextBoxModel;

// How the bytes of a text box appear on screen. The bytes are cut into cells of 1 to 4 bytes:
// a printable UTF-8 character shows as itself, LF breaks the line, and everything else shows as
// a faint stand-in, so that every byte stays visible and can be selected. Decoding never looks
// behind a line start, so only the lines on screen are ever decoded.
namespace ByteDisplay {

// Faint cells are drawn in the text colour at this opacity: the least that keeps them at a
// contrast of 4.5:1 on the grey of the display boxes, in light and dark palettes alike.
constexpr qreal kFaintOpacity = 0.6;

// Control bytes show as the Unicode control pictures ("␍" for CR), or as their short
// names ("CR") for fonts that have no control pictures.
enum class Symbols { Pictures, Names };

struct Cell
{
    qint64 offset = 0;
    int length = 0;
    QString text; // empty for a line break
    bool faint = false;
    bool lineBreak = false;

    friend bool operator==(const Cell &a, const Cell &b)
    {
        return a.offset == b.offset && a.length == b.length && a.text == b.text
            && a.faint == b.faint && a.lineBreak == b.lineBreak;
    }
};

// Length of the cell that starts at data[0]; needs available > 0. A cell is decided by at most
// its first 4 bytes.
int cellLength(const char *data, qsizetype available);

std::vector<Cell> cells(const QByteArray &bytes, qint64 firstOffset = 0, Symbols symbols = Symbols::Pictures);

// One display line flattened into a string for text layout, with where each cell starts in
// bytes and in characters. Both tables have one entry per cell plus one for the end.
struct LineText
{
    QString text;
    std::vector<int> cellBytes;
    std::vector<int> cellChars;
    std::vector<std::pair<int, int>> faintRuns; // first character, character count
    bool endsWithLineBreak = false;

    int cellCount() const { return int(cellBytes.size()) - 1; }
    int byteCount() const { return cellBytes.back(); }
    // The cell that holds byte, or cellCount() at the end.
    int cellAtByte(int byte) const;
    // The cell that holds character index ch, or cellCount() at the end.
    int cellAtChar(int ch) const;
    int charOfByte(int byte) const { return cellChars[size_t(cellAtByte(byte))]; }
};

LineText lineText(const char *data, qsizetype size, Symbols symbols = Symbols::Pictures);
inline LineText lineText(const QByteArray &bytes, Symbols symbols = Symbols::Pictures)
{
    return lineText(bytes.constData(), bytes.size(), symbols);
}

} // namespace ByteDisplay
