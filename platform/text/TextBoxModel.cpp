#include "text/TextBoxModel.h"

#include "store/AllocatorPolicy.h"
#include "store/ChunkStore.h"
#include "store/SharedBytes.h"

#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace {
// Replacing a text at least this large gives the freed pages back to the system.
constexpr qint64 kReleaseAfterReset = 1024 * 1024;
// The newest chunks stay in memory up to this much (counting a little for each chunk's
// header): enough for the line index and the lines on screen at the end.
constexpr qint64 kRecentBytes = 8 * 1024 * 1024;
constexpr qint64 kRecentChunkCost = 64;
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
    m_store = std::move(store);
    m_text.setStore(m_store.get());
}

QByteArray TextBoxModel::text() const
{
    return m_text.text();
}

void TextBoxModel::setText(const QByteArray &text)
{
    const qint64 oldSize = size();
    auto oldPieces = std::make_shared<std::vector<QByteArray>>(m_text.clear());
    forgetRecent();
    // A file goes with its last span, its cached blocks with it.
    m_text.releaseUnusedStorage();
    if (!text.isEmpty())
        m_text.replace(0, 0, text);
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
    const qint64 oldSize = size();
    if (!m_text.append(chunk)) {
        m_refusedBytes += chunk.size();
        return;
    }
    if (!const_cast<QByteArray &>(chunk).data_ptr().d_ptr()) {
        // Raw data belongs to the caller and may change: only the text's copy is kept.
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
    if (m_recent.empty() || pos < m_recent.front().start || pos >= size())
        return nullptr;
    auto it = std::upper_bound(m_recent.begin(), m_recent.end(), pos,
                               [](qint64 at, const RecentChunk &chunk) { return at < chunk.start; });
    --it;
    offset = pos - it->start;
    return &it->bytes;
}

char TextBoxModel::at(qint64 pos) const
{
    Q_ASSERT(pos >= 0 && pos < size());
    qint64 offset = 0;
    if (const QByteArray *recent = recentAt(pos, offset))
        return recent->at(offset);
    return m_text.at(pos);
}

QByteArray TextBoxModel::contiguousAt(qint64 pos) const
{
    if (pos < 0 || pos >= size())
        return {};
    qint64 offset = 0;
    if (const QByteArray *recent = recentAt(pos, offset))
        return SharedBytes::slice(*recent, offset, recent->size() - offset);
    return m_text.runAt(pos);
}

QByteArray TextBoxModel::mid(qint64 pos, qint64 length) const
{
    pos = std::clamp<qint64>(pos, 0, size());
    length = std::clamp<qint64>(length, 0, size() - pos);
    QByteArray out;
    if (length == 0)
        return out;
    qint64 offset = 0;
    if (!recentAt(pos, offset))
        return m_text.mid(pos, length);
    // The newest bytes, chunk by chunk from memory. Most reads lie in one chunk and share it;
    // only a read across chunks allocates (a large one is a mapping of its own, which costs a
    // system call to make and one to give back).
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

qint64 TextBoxModel::indexOf(char ch, qint64 from) const
{
    return m_text.indexOf(ch, from);
}

qint64 TextBoxModel::lastIndexOf(char ch, qint64 before) const
{
    return m_text.lastIndexOf(ch, before);
}

void TextBoxModel::replace(qint64 pos, qint64 length, const QByteArray &bytes)
{
    pos = std::clamp<qint64>(pos, 0, size());
    length = std::clamp<qint64>(length, 0, size() - pos);
    if (length == 0 && bytes.isEmpty())
        return;
    // The newest chunks are found by position, which the edit may move.
    forgetRecent();
    m_text.replace(pos, length, bytes);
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
    m_anchor = std::clamp<qint64>(anchor, 0, size());
    m_caret = std::clamp<qint64>(caret, 0, size());
    emit selectionChanged();
}

void TextBoxModel::clampSelection()
{
    m_anchor = std::clamp<qint64>(m_anchor, 0, size());
    m_caret = std::clamp<qint64>(m_caret, 0, size());
}
