#include "text/TextBoxModel.h"

#include "store/AllocatorPolicy.h"
#include "store/ChunkStore.h"

#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace {
// Replacing a text at least this large gives the freed pages back to the system.
constexpr qint64 kReleaseAfterReset = 1024 * 1024;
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
    connect(m_store.get(), &ChunkStore::olderTrafficDropped, this, &TextBoxModel::dropWhatTheStoreDropped);
}

void TextBoxModel::dropWhatTheStoreDropped()
{
    qint64 dropped = m_text.prefixThroughSegment(m_store->droppedThrough());
    if (dropped == 0)
        return;
    if (m_dropAlignment)
        dropped = std::clamp<qint64>(m_dropAlignment(dropped), dropped, size());
    m_text.dropPrefix(dropped);
    m_droppedBytes += dropped;
    m_anchor = std::max<qint64>(0, m_anchor - dropped);
    m_caret = std::max<qint64>(0, m_caret - dropped);
    // The caret stays on the byte it was on; the view is not scrolled to it.
    emit edited(0, dropped, 0);
    emit olderBytesDropped();
}

QByteArray TextBoxModel::text() const
{
    return m_text.text();
}

void TextBoxModel::setText(const QByteArray &text)
{
    const qint64 oldSize = size();
    m_droppedBytes = 0;
    auto oldPieces = std::make_shared<std::vector<QByteArray>>(m_text.clear());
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
    appendChunk(chunk, std::nullopt);
}

void TextBoxModel::appendStored(const QByteArray &chunk, const std::optional<StoredSpan> &span)
{
    appendChunk(chunk, span);
}

void TextBoxModel::appendChunk(const QByteArray &chunk, const std::optional<StoredSpan> &span)
{
    if (chunk.isEmpty())
        return;
    const qint64 oldSize = size();
    if (!m_text.appendStored(chunk, span)) {
        m_refusedBytes += chunk.size();
        return;
    }
    emit appended(oldSize, chunk);
}

char TextBoxModel::at(qint64 pos) const
{
    Q_ASSERT(pos >= 0 && pos < size());
    return m_text.at(pos);
}

QByteArray TextBoxModel::contiguousAt(qint64 pos) const
{
    return m_text.runAt(pos);
}

QByteArray TextBoxModel::mid(qint64 pos, qint64 length) const
{
    return m_text.mid(pos, length);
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
