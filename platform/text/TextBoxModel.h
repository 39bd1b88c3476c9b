#pragma once

#include "text/StoredText.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class ChunkStore;

// The exact bytes that one text box holds, one character per byte. The widget that shows a box
// is only a view of this: CR LF, NUL and bytes that are not valid UTF-8 survive unchanged,
// which a QTextDocument would not guarantee.
//
// The bytes are a StoredText: in memory, or, given a store, what is appended goes to the
// store's files and is read back through its bounded cache. This class adds the caret and the
// selection, and tells the views what changed.
class TextBoxModel final : public QObject
{
    Q_OBJECT

public:
    explicit TextBoxModel(QObject *parent = nullptr);
    ~TextBoxModel() override;

    // From now on, appended bytes go to the store's files; what the box holds already stays.
    // Once the store fails, appends are refused and the text stops growing.
    void setStore(std::shared_ptr<ChunkStore> store);
    ChunkStore *store() const { return m_store.get(); }
    // Bytes that appends brought but the store could not keep.
    qint64 refusedBytes() const { return m_refusedBytes; }
    // Bytes of the box's beginning that went when the store dropped its oldest segments for
    // its disk budget, since the box was last set or cleared. What stays is the box's end,
    // byte for byte.
    qint64 droppedBytes() const { return m_droppedBytes; }
    // Where a dropped beginning should end: given the first byte the store still holds, the
    // first line start at or after it, as a view's line index has it, so that the lines after
    // the cut stay as they were and need no scan. Without one the cut is where the store's is.
    void setDropAlignment(std::function<qint64(qint64 from)> nextLineStart) { m_dropAlignment = std::move(nextLineStart); }

    qint64 size() const { return m_text.size(); }
    bool isEmpty() const { return m_text.isEmpty(); }

    // A flat copy of the whole text: costs time in proportion to the box.
    QByteArray text() const;
    void setText(const QByteArray &text);

    // Costs time in proportion to the chunk, not to the box. With a store, the chunk is
    // written to its files.
    void append(const QByteArray &chunk);
    // The same for a chunk that the store holds already at span (the recording stored it):
    // the box refers to those bytes instead of writing them again. Without a span, as append.
    void appendStored(const QByteArray &chunk, const std::optional<StoredSpan> &span);

    QByteArray mid(qint64 pos, qint64 length) const;
    // The bytes from pos to the end of the piece (or cached block, or newest chunk of the store)
    // that holds pos, sharing its
    // memory rather than copying; empty at the end of the text. The result keeps that memory
    // alive for as long as it is held, also after the text changed or the cache dropped it.
    QByteArray contiguousAt(qint64 pos) const;
    char at(qint64 pos) const;
    // Position of the first occurrence of ch at or after from, or -1.
    qint64 indexOf(char ch, qint64 from) const;
    // Position of the last occurrence of ch before from, or -1.
    qint64 lastIndexOf(char ch, qint64 before) const;

    void insert(qint64 pos, const QByteArray &bytes);
    void remove(qint64 pos, qint64 length);
    void replace(qint64 pos, qint64 length, const QByteArray &bytes);

    // The caret (SelStart) and the other end of the selection. Setting SelStart clears the
    // selection, as a text box does; the view scrolls to show the caret.
    qint64 selStart() const { return m_caret; }
    void setSelStart(qint64 pos);
    qint64 anchor() const { return m_anchor; }
    void setSelection(qint64 anchor, qint64 caret);
    qint64 selectionStart() const { return std::min(m_anchor, m_caret); }
    qint64 selectionEnd() const { return std::max(m_anchor, m_caret); }
    bool hasSelection() const { return m_anchor != m_caret; }

    // Visits the pieces in order, for sending the text without flattening it.
    template<typename Visitor>
    void forEachPiece(Visitor &&visit) const
    {
        m_text.forEachPiece(visit);
    }
    int pieceCount() const { return m_text.pieceCount(); }

signals:
    // The whole text was replaced.
    void textReset();
    // Bytes were added at the end; the old size tells where they start, and chunk holds them.
    void appended(qint64 oldSize, const QByteArray &chunk);
    // An edit inside the text: at pos, removed bytes were replaced by inserted bytes.
    void edited(qint64 pos, qint64 removed, qint64 inserted);
    // The caret or the selection changed.
    void selectionChanged();
    // The box's beginning was dropped for the store's budget (after the edit that removed it
    // was told): droppedBytes() grew.
    void olderBytesDropped();

private:
    void clampSelection();
    void appendChunk(const QByteArray &chunk, const std::optional<StoredSpan> &span);
    void dropWhatTheStoreDropped();

    std::shared_ptr<ChunkStore> m_store; // keeps the store that m_text writes to
    StoredText m_text;
    qint64 m_refusedBytes = 0;
    qint64 m_droppedBytes = 0;
    std::function<qint64(qint64)> m_dropAlignment;

    qint64 m_caret = 0;
    qint64 m_anchor = 0;
};
