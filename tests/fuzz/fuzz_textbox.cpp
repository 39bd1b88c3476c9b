// Fuzz target: a text box's model and its screen mapping. The input is a little program of
// edits; after each one the model must hold exactly the bytes of a plain reference copy, the
// incrementally kept block line index (with its usual blocks and with tiny ones) must give the
// lines of a plain rebuild that keeps every line start, and the cells of every display line
// must cover its bytes exactly once, in order.
#include "text/ByteDisplay.h"
#include "text/TextBoxModel.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_textbox: %s\n", what);
    abort();
}

struct Input
{
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool done() const { return pos >= size; }
    uint32_t number(int bytes)
    {
        uint32_t value = 0;
        for (int i = 0; i < bytes && pos < size; ++i)
            value = (value << 8) | data[pos++];
        return value;
    }
    QByteArray bytes(size_t length)
    {
        length = std::min(length, size - pos);
        QByteArray out(reinterpret_cast<const char *>(data + pos), qsizetype(length));
        pos += length;
        return out;
    }
};

// The display lines of bytes by the plain rule, one start per line: a line ends after LF, or
// at the last cell boundary within kMaxLineBytes once the bytes after it are there to decide it.
std::vector<qint64> plainLineStarts(const QByteArray &bytes)
{
    constexpr qint64 kMax = ByteDisplay::DisplayLineIndex::kMaxLineBytes;
    std::vector<qint64> starts{0};
    const qint64 size = bytes.size();
    for (;;) {
        const qint64 start = starts.back();
        const qint64 lineFeed = bytes.indexOf('\n', start);
        if (lineFeed >= 0 && lineFeed < start + kMax) {
            starts.push_back(lineFeed + 1);
            continue;
        }
        if (start + kMax + 3 > size)
            return starts;
        qint64 cut = 0;
        while (cut < kMax) {
            const int length = ByteDisplay::cellLength(bytes.constData() + start + cut, size - start - cut);
            if (cut + length > kMax)
                break;
            cut += length;
        }
        starts.push_back(start + cut);
    }
}

// What the index answers besides the line starts: the line of a position, its row estimates
// and its blocks agree with its own lines.
void checkQueries(const ByteDisplay::DisplayLineIndex &index)
{
    qint64 rows = 0;
    for (qsizetype line = 0; line < index.count(); ++line) {
        const qint64 start = index.start(line);
        const qint64 end = index.end(line);
        if (index.lineAt(start) != line && !(start == end && line + 1 == index.count()))
            fail("lineAt of a line start is not its line");
        if (end > start && index.lineAt(end - 1) != line)
            fail("lineAt of a line's last byte is not its line");
        if (index.estimatedRowsBefore(line) != rows)
            fail("estimated rows before a line differ from the sum of its predecessors");
        rows += index.estimatedRowsOf(line);
    }
    if (index.estimatedRowsTotal() != rows)
        fail("estimated rows in total differ from the sum over the lines");
    qsizetype previous = -1;
    for (qsizetype block = 0; block < index.blockCount(); ++block) {
        const qsizetype first = index.firstLineOfBlock(block);
        if (first <= previous || index.blockOfLine(first) != block)
            fail("blocks do not follow the lines");
        previous = first;
    }
}

// Appends keep the index exactly as a rebuild would make it. Edits in the middle may cut a
// long run without LF elsewhere (so that they need not rescan it), but every line still starts
// on a cell boundary, holds at most the line limit, decodes alone to the same cells, and ends
// at an LF unless it is long or the last.
void checkLines(const TextBoxModel &model, const ByteDisplay::DisplayLineIndex &index, bool canonical)
{
    if (canonical) {
        ByteDisplay::DisplayLineIndex fresh;
        fresh.rebuild(model);
        if (fresh.count() != index.count() || fresh.size() != index.size())
            fail("line index differs from a rebuilt one");
        for (qsizetype line = 0; line < index.count(); ++line)
            if (fresh.start(line) != index.start(line))
                fail("line start differs from a rebuilt one");
        const std::vector<qint64> plain = plainLineStarts(model.text());
        if (qsizetype(plain.size()) != index.count())
            fail("line count differs from a plain rebuild");
        for (qsizetype line = 0; line < index.count(); ++line)
            if (plain[size_t(line)] != index.start(line))
                fail("line start differs from a plain rebuild");
    }
    checkQueries(index);
    if (index.size() != model.size() || index.start(0) != 0)
        fail("line index does not span the text");

    // The whole text as cells, from the start: the same bytes, once each.
    const std::vector<ByteDisplay::Cell> all = ByteDisplay::cells(model.text());
    std::vector<qint64> boundaries{0};
    for (const ByteDisplay::Cell &cell : all) {
        if (cell.offset != boundaries.back())
            fail("cells leave a gap or overlap");
        boundaries.push_back(cell.offset + cell.length);
        if (cell.lineBreak != (cell.length == 1 && model.at(cell.offset) == '\n'))
            fail("line break cell is not an LF");
    }
    if (boundaries.back() != model.size())
        fail("cells do not cover the text");

    size_t nextCell = 0;
    for (qsizetype line = 0; line < index.count(); ++line) {
        const qint64 start = index.start(line);
        const qint64 end = index.end(line);
        // The last line may run up to 3 bytes over while it waits for the bytes that decide
        // where a cut would fall.
        const qint64 limit = ByteDisplay::DisplayLineIndex::kMaxLineBytes + (line + 1 == index.count() ? 3 : 0);
        if (end < start || end - start > limit)
            fail("display line too long or reversed");
        if (!std::binary_search(boundaries.begin(), boundaries.end(), start))
            fail("display line starts inside a cell");
        // Decoded alone, the line gives exactly the cells of the whole text in its range.
        const QByteArray bytes = model.mid(start, end - start);
        const ByteDisplay::LineText text = ByteDisplay::lineText(bytes);
        if (text.byteCount() != bytes.size())
            fail("cells do not cover the line");
        for (int cell = 0; cell < text.cellCount(); ++cell, ++nextCell) {
            const int length = text.cellBytes[size_t(cell) + 1] - text.cellBytes[size_t(cell)];
            if (nextCell >= all.size() || all[nextCell].offset != start + text.cellBytes[size_t(cell)]
                || all[nextCell].length != length)
                fail("a line decoded alone differs from the whole text's cells");
            if (text.cellChars[size_t(cell) + 1] < text.cellChars[size_t(cell)])
                fail("cell characters go backwards");
        }
        if (text.cellChars.back() != text.text.size())
            fail("characters do not add up to the line text");
        const bool lf = !bytes.isEmpty() && bytes.back() == '\n';
        if (text.endsWithLineBreak != lf)
            fail("line break not where the LF is");
        if (lf && model.indexOf('\n', start) != end - 1)
            fail("a line runs past an LF");
        if (!lf && line + 1 < index.count() && end - start <= ByteDisplay::DisplayLineIndex::kMaxLineBytes / 2)
            fail("a short line ends without an LF");
    }
    if (nextCell != all.size())
        fail("the lines do not hold every cell");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    TextBoxModel model;
    QByteArray reference;
    // The usual blocks, and blocks so small that every few lines start one.
    ByteDisplay::DisplayLineIndex index;
    ByteDisplay::DisplayLineIndex tiny(64);
    index.rebuild(model);
    tiny.rebuild(model);
    tiny.setBytesPerRow(model, 7);
    // A second box that gets every appended chunk after the first, behind other text, and
    // reuses the first one's scan of large chunks.
    TextBoxModel twinModel;
    twinModel.setText(QByteArray("GET\r\n\xF0\x9F", 7));
    ByteDisplay::DisplayLineIndex twin(64);
    twin.setBytesPerRow(twinModel, 7);
    ByteDisplay::ChunkScanCache shared;
    auto appendToBoth = [&](const QByteArray &chunk) {
        model.append(chunk);
        reference.append(chunk);
        index.appended(model);
        tiny.appended(model, &shared);
        twinModel.append(chunk);
        twin.appended(twinModel, &shared);
    };
    bool editedInside = false;
    int steps = 0;
    while (!in.done() && steps++ < 24) {
        const uint32_t op = in.number(1) % 5;
        const qint64 pos = reference.isEmpty() ? 0 : qint64(in.number(2) % uint32_t(reference.size() + 1));
        const size_t length = in.number(1) % 40;
        if (op == 0) {
            appendToBoth(in.bytes(length));
        } else if (op == 1) {
            editedInside = true;
            const QByteArray bytes = in.bytes(length);
            model.insert(pos, bytes);
            reference.insert(pos, bytes);
            index.edited(model, pos, 0, bytes.size());
            tiny.edited(model, pos, 0, bytes.size());
        } else if (op == 2) {
            editedInside = true;
            const qint64 removed = std::min<qint64>(qint64(length), reference.size() - pos);
            model.remove(pos, qint64(length));
            reference.remove(pos, removed);
            index.edited(model, pos, removed, 0);
            tiny.edited(model, pos, removed, 0);
        } else if (op == 3) {
            editedInside = true;
            const QByteArray bytes = in.bytes(length);
            const qint64 removed = std::min<qint64>(qint64(in.number(1) % 16), reference.size() - pos);
            model.replace(pos, removed, bytes);
            reference.replace(pos, removed, bytes);
            index.edited(model, pos, removed, bytes.size());
            tiny.edited(model, pos, removed, bytes.size());
        } else {
            // A large chunk, kept as a piece of its own.
            // Capped, so that a run stays quick enough for many runs a second.
            // Large enough to be a piece of its own, that the twin can share.
            QByteArray chunk = in.bytes(length);
            if (reference.size() < 12000)
                chunk = chunk.repeated(110 + 4096 / std::max<qsizetype>(1, chunk.size())); // past the line limit, to make cuts
            appendToBoth(chunk);
        }
        if (model.size() != reference.size() || model.text() != reference)
            fail("model bytes differ from the reference");
        checkLines(model, index, !editedInside);
        checkLines(model, tiny, !editedInside);
        checkLines(twinModel, twin, true);
    }
    return 0;
}
