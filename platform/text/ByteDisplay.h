#pragma once

#include "text/ChunkedVector.h"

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

// Faint cells are drawn in the text colour at this opacity.
constexpr qreal kFaintOpacity = 0.45;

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

// Where the display lines of a text start. A display line ends after LF, or after at most
// kMaxLineBytes at a cell boundary, so that a long run of binary data without LF never has to
// be laid out at once. Every line start is a cell boundary of the decoding from the preceding
// LF, so a line decodes alone to the same cells.
class DisplayLineIndex final
{
public:
    static constexpr qint64 kMaxLineBytes = 4096;

    // The lines that an update replaced: [first, first + removed) became [first, first + added).
    struct Change
    {
        qsizetype first = 0;
        qsizetype removed = 0;
        qsizetype added = 0;
    };

    // Scans the whole text: costs time in proportion to the text.
    void rebuild(const TextBoxModel &text);
    // Bytes were appended: scans only them and the unfinished end of the last line.
    Change appended(const TextBoxModel &text);
    // Bytes were replaced at pos: rescans from a little before pos until the old line starts
    // line up again, then shifts the rest.
    Change edited(const TextBoxModel &text, qint64 pos, qint64 removed, qint64 inserted);

    qsizetype count() const { return qsizetype(m_starts.size()); }
    qint64 start(qsizetype line) const { return m_starts[size_t(line)]; }
    qint64 end(qsizetype line) const
    {
        return line + 1 < count() ? m_starts[size_t(line) + 1] : m_size;
    }
    qint64 size() const { return m_size; }
    // The line that pos belongs to; a line start belongs to the line it starts.
    qsizetype lineAt(qint64 pos) const;

private:
    class Reader;
    struct NoCandidates;
    struct ShiftedStarts;
    template<typename Starts, typename Candidates>
    qsizetype scan(Reader &reader, Starts &starts, const Candidates &candidates);
    qint64 cutPoint(Reader &reader, qint64 lineStart) const;
    bool isBoundary(Reader &reader, qint64 lineStart, qint64 pos) const;

    ChunkedVector<qint64> m_starts{0};
    qint64 m_size = 0;
    // The last line has no LF before this offset.
    qint64 m_scanned = 0;
};

} // namespace ByteDisplay
