#include "text/TextBoxModel.h"

#include "text/AllocatorPolicy.h"

#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace {
// Chunks at least this large are kept as pieces of their own and shared with other boxes.
constexpr qint64 kSharedChunkMin = 4096;
// A last piece smaller than this takes small chunks and edits in place.
constexpr qint64 kMergeLimit = 64 * 1024;
// Replacing a text at least this large gives the freed pages back to the system.
constexpr qint64 kReleaseAfterReset = 1024 * 1024;
}

TextBoxModel::TextBoxModel(QObject *parent)
    : QObject(parent)
{
}

QByteArray TextBoxModel::text() const
{
    if (m_pieces.size() == 1)
        return m_pieces.front();
    QByteArray flat;
    flat.reserve(m_size);
    for (const QByteArray &piece : m_pieces)
        flat.append(piece);
    return flat;
}

void TextBoxModel::setText(const QByteArray &text)
{
    const qint64 oldSize = m_size;
    auto oldPieces = std::make_shared<std::vector<QByteArray>>(std::exchange(m_pieces, {}));
    m_ends.clear();
    m_size = 0;
    if (!text.isEmpty()) {
        m_pieces.push_back(text);
        m_ends.push_back(text.size());
        m_size = text.size();
    }
    clampSelection();
    emit textReset();
    if (oldSize >= kReleaseAfterReset) {
        // Unmapping a gigabyte takes the system a few hundred milliseconds: another thread
        // drops the old pieces, and then hands back what the views freed of their indexes.
        QThreadPool::globalInstance()->start([oldPieces] {
            oldPieces->clear();
            AllocatorPolicy::releaseFreedPages();
        });
    }
}

void TextBoxModel::append(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    const qint64 oldSize = m_size;
    if (!m_pieces.empty() && chunk.size() < kSharedChunkMin && m_pieces.back().size() < kMergeLimit) {
        m_pieces.back().append(chunk);
    } else {
        m_pieces.push_back(chunk);
        m_ends.push_back(oldSize);
    }
    m_size += chunk.size();
    m_ends.back() = m_size;
    emit appended(oldSize);
}

TextBoxModel::Location TextBoxModel::locate(qint64 pos) const
{
    // The piece that holds pos; pos == size maps to the end of the last piece.
    auto it = std::upper_bound(m_ends.begin(), m_ends.end(), pos);
    if (it == m_ends.end())
        return {m_pieces.size() - 1, m_pieces.back().size()};
    const size_t index = size_t(it - m_ends.begin());
    const qint64 start = index == 0 ? 0 : m_ends[index - 1];
    return {index, pos - start};
}

char TextBoxModel::at(qint64 pos) const
{
    Q_ASSERT(pos >= 0 && pos < m_size);
    const Location loc = locate(pos);
    return m_pieces[loc.piece].at(loc.offset);
}

QByteArrayView TextBoxModel::contiguousAt(qint64 pos) const
{
    if (pos < 0 || pos >= m_size)
        return {};
    const Location loc = locate(pos);
    const QByteArray &piece = m_pieces[loc.piece];
    return QByteArrayView(piece.constData() + loc.offset, piece.size() - loc.offset);
}

QByteArray TextBoxModel::mid(qint64 pos, qint64 length) const
{
    pos = std::clamp<qint64>(pos, 0, m_size);
    length = std::clamp<qint64>(length, 0, m_size - pos);
    QByteArray out;
    if (length == 0)
        return out;
    Location loc = locate(pos);
    if (m_pieces[loc.piece].size() - loc.offset >= length)
        return m_pieces[loc.piece].mid(loc.offset, length);
    out.reserve(length);
    while (length > 0) {
        const QByteArray &piece = m_pieces[loc.piece];
        const qint64 take = std::min<qint64>(length, piece.size() - loc.offset);
        out.append(piece.constData() + loc.offset, take);
        length -= take;
        ++loc.piece;
        loc.offset = 0;
    }
    return out;
}

qint64 TextBoxModel::indexOf(char ch, qint64 from) const
{
    if (from < 0)
        from = 0;
    if (from >= m_size)
        return -1;
    Location loc = locate(from);
    for (size_t i = loc.piece; i < m_pieces.size(); ++i) {
        const qint64 start = i == 0 ? 0 : m_ends[i - 1];
        const qint64 found = m_pieces[i].indexOf(ch, i == loc.piece ? loc.offset : 0);
        if (found >= 0)
            return start + found;
    }
    return -1;
}

qint64 TextBoxModel::lastIndexOf(char ch, qint64 before) const
{
    if (before > m_size)
        before = m_size;
    if (before <= 0)
        return -1;
    Location loc = locate(before - 1);
    for (size_t i = loc.piece + 1; i-- > 0;) {
        const qint64 start = i == 0 ? 0 : m_ends[i - 1];
        const qint64 from = i == loc.piece ? loc.offset : m_pieces[i].size() - 1;
        const qint64 found = m_pieces[i].lastIndexOf(ch, from);
        if (found >= 0)
            return start + found;
    }
    return -1;
}

void TextBoxModel::splitAt(qint64 pos)
{
    // Makes pos a piece boundary.
    if (pos <= 0 || pos >= m_size)
        return;
    const Location loc = locate(pos);
    if (loc.offset == 0)
        return;
    QByteArray &piece = m_pieces[loc.piece];
    QByteArray tail = piece.mid(loc.offset);
    piece.truncate(loc.offset);
    m_pieces.insert(m_pieces.begin() + qsizetype(loc.piece) + 1, tail);
    m_ends.insert(m_ends.begin() + qsizetype(loc.piece), pos);
}

void TextBoxModel::rebuildEnds(size_t fromPiece)
{
    m_ends.resize(m_pieces.size());
    qint64 end = fromPiece == 0 ? 0 : m_ends[fromPiece - 1];
    for (size_t i = fromPiece; i < m_pieces.size(); ++i) {
        end += m_pieces[i].size();
        m_ends[i] = end;
    }
    m_size = end;
}

void TextBoxModel::replace(qint64 pos, qint64 length, const QByteArray &bytes)
{
    pos = std::clamp<qint64>(pos, 0, m_size);
    length = std::clamp<qint64>(length, 0, m_size - pos);
    if (length == 0 && bytes.isEmpty())
        return;

    // Every path leaves no empty piece behind (they would make locate() ambiguous), so the
    // ends are rebuilt once, from the first piece that changed.
    size_t firstChanged = 0;
    if (m_pieces.empty()) {
        m_pieces.push_back(bytes);
    } else {
        // Edits inside one small piece are done in place; anything else splits the pieces.
        const Location loc = locate(pos);
        QByteArray &piece = m_pieces[loc.piece];
        firstChanged = loc.piece;
        if (piece.size() < kMergeLimit && loc.offset + length <= piece.size()) {
            piece.replace(loc.offset, length, bytes);
            if (piece.isEmpty())
                m_pieces.erase(m_pieces.begin() + qsizetype(loc.piece));
        } else {
            splitAt(pos);
            splitAt(pos + length);
            // The piece that now starts at pos; splitting leaves no empty pieces.
            const size_t first = pos == m_size ? m_pieces.size() : locate(pos).piece;
            size_t last = first;
            qint64 covered = 0;
            while (last < m_pieces.size() && covered < length)
                covered += m_pieces[last++].size();
            m_pieces.erase(m_pieces.begin() + qsizetype(first), m_pieces.begin() + qsizetype(last));
            if (!bytes.isEmpty())
                m_pieces.insert(m_pieces.begin() + qsizetype(first), bytes);
            firstChanged = first;
        }
    }
    rebuildEnds(firstChanged);
    clampSelection();
    emit edited(pos, length, bytes.size());
}

void TextBoxModel::insert(qint64 pos, const QByteArray &bytes)
{
    replace(pos, 0, bytes);
}

void TextBoxModel::remove(qint64 pos, qint64 length)
{
    replace(pos, length, QByteArray());
}

void TextBoxModel::setSelStart(qint64 pos)
{
    setSelection(pos, pos);
}

void TextBoxModel::setSelection(qint64 anchor, qint64 caret)
{
    m_anchor = std::clamp<qint64>(anchor, 0, m_size);
    m_caret = std::clamp<qint64>(caret, 0, m_size);
    emit selectionChanged();
}

void TextBoxModel::clampSelection()
{
    m_anchor = std::clamp<qint64>(m_anchor, 0, m_size);
    m_caret = std::clamp<qint64>(m_caret, 0, m_size);
}
