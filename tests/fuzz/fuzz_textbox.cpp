// Fuzz target: a text box's model and its screen mapping. The input is a little program of
// edits; after each one the model must hold exactly the bytes of a plain reference copy, the
// incrementally kept line index must equal one built from scratch, and the cells of every
// display line must cover its bytes exactly once, in order.
#include "ByteDisplay.h"
#include "TextBoxModel.h"

#include <QByteArray>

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

void checkLines(const TextBoxModel &model, const ByteDisplay::DisplayLineIndex &index)
{
    ByteDisplay::DisplayLineIndex fresh;
    fresh.rebuild(model);
    if (fresh.count() != index.count() || fresh.size() != index.size())
        fail("line index differs from a rebuilt one");
    for (qsizetype line = 0; line < index.count(); ++line)
        if (fresh.start(line) != index.start(line))
            fail("line start differs from a rebuilt one");
    for (qsizetype line = 0; line < index.count(); ++line) {
        const QByteArray bytes = model.mid(index.start(line), index.end(line) - index.start(line));
        if (bytes.size() > ByteDisplay::DisplayLineIndex::kMaxLineBytes)
            fail("display line too long");
        const ByteDisplay::LineText text = ByteDisplay::lineText(bytes);
        if (text.byteCount() != bytes.size())
            fail("cells do not cover the line");
        for (int cell = 0; cell < text.cellCount(); ++cell) {
            const int length = text.cellBytes[size_t(cell) + 1] - text.cellBytes[size_t(cell)];
            if (length < 1 || length > 4)
                fail("cell length out of range");
            if (text.cellChars[size_t(cell) + 1] < text.cellChars[size_t(cell)])
                fail("cell characters go backwards");
        }
        if (text.cellChars.back() != text.text.size())
            fail("characters do not add up to the line text");
        const bool lf = !bytes.isEmpty() && bytes.back() == '\n';
        if (text.endsWithLineBreak != lf)
            fail("line break not where the LF is");
        // Only the last line, or one cut for length at a cell boundary, ends without LF.
        if (!lf && line + 1 < index.count() && bytes.size() < ByteDisplay::DisplayLineIndex::kMaxLineBytes - 3)
            fail("a line ends early without LF");
    }
    // The whole text as cells, from the start: the same bytes, once each.
    qint64 covered = 0;
    for (const ByteDisplay::Cell &cell : ByteDisplay::cells(model.text())) {
        if (cell.offset != covered)
            fail("cells leave a gap or overlap");
        covered += cell.length;
        if (cell.lineBreak != (cell.length == 1 && model.at(cell.offset) == '\n'))
            fail("line break cell is not an LF");
    }
    if (covered != model.size())
        fail("cells do not cover the text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    TextBoxModel model;
    QByteArray reference;
    ByteDisplay::DisplayLineIndex index;
    index.rebuild(model);
    int steps = 0;
    while (!in.done() && steps++ < 64) {
        const uint32_t op = in.number(1) % 5;
        const qint64 pos = reference.isEmpty() ? 0 : qint64(in.number(2) % uint32_t(reference.size() + 1));
        const size_t length = in.number(1) % 40;
        if (op == 0) {
            const QByteArray chunk = in.bytes(length);
            model.append(chunk);
            reference.append(chunk);
            index.appended(model);
        } else if (op == 1) {
            const QByteArray bytes = in.bytes(length);
            model.insert(pos, bytes);
            reference.insert(pos, bytes);
            index.edited(model, pos, 0, bytes.size());
        } else if (op == 2) {
            const qint64 removed = std::min<qint64>(qint64(length), reference.size() - pos);
            model.remove(pos, qint64(length));
            reference.remove(pos, removed);
            index.edited(model, pos, removed, 0);
        } else if (op == 3) {
            const QByteArray bytes = in.bytes(length);
            const qint64 removed = std::min<qint64>(qint64(in.number(1) % 16), reference.size() - pos);
            model.replace(pos, removed, bytes);
            reference.replace(pos, removed, bytes);
            index.edited(model, pos, removed, bytes.size());
        } else {
            // A large chunk, kept as a piece of its own.
            QByteArray chunk = in.bytes(length);
            chunk = chunk.repeated(200);
            model.append(chunk);
            reference.append(chunk);
            index.appended(model);
        }
        if (model.size() != reference.size() || model.text() != reference)
            fail("model bytes differ from the reference");
        checkLines(model, index);
    }
    return 0;
}
