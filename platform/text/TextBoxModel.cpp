#include "text/TextBoxModel.h"

#include "store/AllocatorPolicy.h"
#include "store/ChunkStore.h"
#include "store/SharedBytes.h"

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
// A box in files keeps its newest chunks in memory up to this much (counting a little for each
// chunk's header): enough for the line index and the lines on screen at the end.
constexpr qint64 kRecentBytes = 8 * 1024 * 1024;
constexpr qint64 kRecentChunkCost = 64;
// Searching backwards in files reads this much at a time.
constexpr qint64 kSearchWindow = 64 * 1024;
}

TextBoxModel::TextBoxModel(QObject *parent)
    : QObject(parent)
{
}

TextBoxModel::~TextBoxModel() = default;

void TextBoxModel::setStore(std::shared_ptr<ChunkStore> store)
{
    if (!store || m_store)
        return; // a box keeps the store it was given
    const QByteArray held = text();
    m_store = std::move(store);
    m_stored = StoredText(m_store.get());
    if (!held.isEmpty())
        m_stored.replace(0, 0, held);
    m_pieces.clear();
    m_ends.clear();
}

QByteArray TextBoxModel::text() const
{
    if (m_store)
        return m_stored.text();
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
    // Spans go here, on the store's thread: a file goes with its last span, its cached blocks
    // with it.
    m_stored.clear();
    forgetRecent();
    if (m_store)
        m_store->dropUnusedBlocks();
    m_ends.clear();
    m_size = 0;
    if (!text.isEmpty()) {
        if (m_store) {
            m_stored.replace(0, 0, text);
        } else {
            m_pieces.push_back(text);
            m_ends.push_back(text.size());
        }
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
    if (m_store) {
        appendStored(chunk);
        return;
    }
    const qint64 oldSize = m_size;
    if (!m_pieces.empty() && chunk.size() < kSharedChunkMin && m_pieces.back().size() < kMergeLimit) {
        m_pieces.back().append(chunk);
    } else {
        m_pieces.push_back(chunk);
        m_ends.push_back(oldSize);
    }
    m_size += chunk.size();
    m_ends.back() = m_size;
    emit appended(oldSize, chunk);
}

void TextBoxModel::appendStored(const QByteArray &chunk)
{
    if (!m_stored.append(chunk)) {
        m_refusedBytes += chunk.size();
        return;
    }
    const qint64 oldSize = m_size;
    m_size = m_stored.size();
    if (!const_cast<QByteArray &>(chunk).data_ptr().d_ptr()) {
        // Raw data belongs to the caller and may change: only the file's copy is kept.
        forgetRecent();
        emit appended(oldSize, chunk);
        return;
    }
    m_recent.push_back(RecentChunk{oldSize, chunk});
    m_recentBytes += chunk.size() + kRecentChunkCost;
    while (m_recentBytes > kRecentBytes && m_recent.size() > 1) {
        m_recentBytes -= m_recent.front().bytes.size() + kRecentChunkCost;
        m_released.release(std::move(m_recent.front().bytes));
        m_recent.pop_front();
    }
    emit appended(oldSize, chunk);
}

void TextBoxModel::forgetRecent()
{
    for (RecentChunk &chunk : m_recent)
        m_released.release(std::move(chunk.bytes));
    m_released.flush();
    m_recent.clear();
    m_recentBytes = 0;
}

const QByteArray *TextBoxModel::recentAt(qint64 pos, qint64 &offset) const
{
    if (m_recent.empty() || pos < m_recent.front().start || pos >= m_size)
        return nullptr;
    auto it = std::upper_bound(m_recent.begin(), m_recent.end(), pos,
                               [](qint64 at, const RecentChunk &chunk) { return at < chunk.start; });
    --it;
    offset = pos - it->start;
    return &it->bytes;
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
    if (m_store) {
        qint64 offset = 0;
        if (const QByteArray *recent = recentAt(pos, offset))
            return recent->at(offset);
        return m_stored.at(pos);
    }
    const Location loc = locate(pos);
    return m_pieces[loc.piece].at(loc.offset);
}

QByteArray TextBoxModel::contiguousAt(qint64 pos) const
{
    if (pos < 0 || pos >= m_size)
        return {};
    if (m_store) {
        qint64 offset = 0;
        if (const QByteArray *recent = recentAt(pos, offset))
            return SharedBytes::slice(*recent, offset, recent->size() - offset);
        return m_stored.runAt(pos);
    }
    const Location loc = locate(pos);
    const QByteArray &piece = m_pieces[loc.piece];
    return SharedBytes::slice(piece, loc.offset, piece.size() - loc.offset);
}

QByteArray TextBoxModel::mid(qint64 pos, qint64 length) const
{
    pos = std::clamp<qint64>(pos, 0, m_size);
    length = std::clamp<qint64>(length, 0, m_size - pos);
    QByteArray out;
    if (length == 0)
        return out;
    if (m_store) {
        qint64 offset = 0;
        if (recentAt(pos, offset)) {
            // The newest bytes, chunk by chunk from memory. Most reads lie in one chunk and
            // share it; only a read across chunks allocates (a large one is a mapping of its
            // own, which costs a system call to make and one to give back).
            while (length > 0) {
                const QByteArray run = contiguousAt(pos);
                const qint64 take = std::min<qint64>(length, run.size());
                if (take == length && out.isEmpty())
                    return SharedBytes::slice(run, 0, take);
                if (out.isEmpty())
                    out.reserve(length);
                out.append(run.constData(), take);
                pos += take;
                length -= take;
            }
            return out;
        }
        return m_stored.mid(pos, length);
    }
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
    if (m_store) {
        while (from < m_size) {
            const QByteArray run = contiguousAt(from);
            const qint64 found = run.indexOf(ch);
            if (found >= 0)
                return from + found;
            from += run.size();
        }
        return -1;
    }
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
    if (m_store) {
        while (before > 0) {
            const qint64 from = std::max<qint64>(0, before - kSearchWindow);
            const QByteArray window = mid(from, before - from);
            const qint64 found = window.lastIndexOf(ch);
            if (found >= 0)
                return from + found;
            before = from;
        }
        return -1;
    }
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
    if (m_store) {
        // The newest chunks are found by position, which the edit may move.
        forgetRecent();
        m_stored.replace(pos, length, bytes);
        m_size = m_stored.size();
        clampSelection();
        emit edited(pos, length, bytes.size());
        return;
    }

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
