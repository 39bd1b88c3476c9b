#pragma once

#include "store/ChunkStore.h"

#include <QByteArray>

#include <vector>

// A text held as pieces: spans of a ChunkStore's files for what was appended while there is a
// store, byte arrays in memory for what was typed or edited, and for what was appended without
// a store. Copies are cheap (the pieces are shared), so an earlier state kept for undo costs
// only its list of pieces. Once a store has failed, appends are refused and the text stops
// growing.
class StoredText final
{
public:
    explicit StoredText(ChunkStore *store = nullptr)
        : m_store(store)
    {
    }

    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    ChunkStore *store() const { return m_store; }
    // From now on appends go to the store; what the text holds stays where it is.
    void setStore(ChunkStore *store) { m_store = store; }

    // Adds the bytes at the end: through the store when there is one (false, and the text
    // unchanged, when it cannot keep them), in memory otherwise.
    bool append(const QByteArray &bytes);
    // Adds bytes that the store holds already at span.
    void appendSpan(const StoredSpan &span);
    // Adds bytes that someone else stored already: from their span when the text has a store
    // (they are not written again), as append(bytes) does otherwise.
    bool appendStored(const QByteArray &bytes, const std::optional<StoredSpan> &span);
    // Replaces length bytes at pos; what is inserted is kept in memory.
    void replace(qint64 pos, qint64 length, const QByteArray &bytes);
    // Empties the text; returns the pieces that were in memory, so that the caller may let go
    // of a large text on another thread. Spans go here, on the store's thread.
    std::vector<QByteArray> clear();
    // Drops the text's beginning up to the end of its last piece in a segment up to segment
    // (the store dropped them for its budget), whatever is in memory before it included, so
    // that what stays is an end of the text as it was; returns the bytes dropped. Costs the
    // pieces, not the bytes.
    qint64 dropThroughSegment(quint64 segment);
    // The bytes dropThroughSegment would drop.
    qint64 prefixThroughSegment(quint64 segment) const;
    // Drops the first bytes of the text; costs the pieces, not the bytes.
    void dropPrefix(qint64 bytes);
    // Lets the store forget what no text refers to any more (nothing without a store).
    void releaseUnusedStorage() const;

    QByteArray mid(qint64 pos, qint64 length) const;
    QByteArray text() const { return mid(0, m_size); }
    char at(qint64 pos) const;
    // The bytes from pos to the end of the piece, or of the cached block, that holds pos,
    // sharing their memory; empty at the end of the text.
    QByteArray runAt(qint64 pos) const;
    // Position of the first occurrence of ch at or after from, or -1.
    qint64 indexOf(char ch, qint64 from) const;
    // Position of the last occurrence of ch before before, or -1.
    qint64 lastIndexOf(char ch, qint64 before) const;

    // Visits the text in order as byte arrays of at most one cached block each, read from the
    // files as they are needed.
    template<typename Visitor>
    void forEachPiece(Visitor &&visit) const
    {
        for (const Piece &piece : m_pieces) {
            if (!piece.span.segment) {
                visit(piece.bytes);
                continue;
            }
            for (qint64 at = 0; at < piece.span.length;) {
                const QByteArray run = m_store->readRun(piece.span, at);
                if (run.isEmpty())
                    break;
                visit(run);
                at += run.size();
            }
        }
    }
    int pieceCount() const { return int(m_pieces.size()); }
    // Bytes that the pieces hold in memory rather than in the store's files.
    qint64 bytesInMemory() const;

private:
    struct Piece
    {
        StoredSpan span;  // set for bytes in the store
        QByteArray bytes; // otherwise
        qint64 size() const { return span.segment ? span.length : qint64(bytes.size()); }
    };
    struct Location
    {
        size_t piece;
        qint64 offset;
    };
    Location locate(qint64 pos) const;
    void splitAt(qint64 pos);
    void rebuildEnds(size_t fromPiece);
    void appendInMemory(const QByteArray &bytes);
    QByteArray pieceBytes(const Piece &piece, qint64 offset, qint64 length) const;

    ChunkStore *m_store = nullptr;
    std::vector<Piece> m_pieces;
    std::vector<qint64> m_ends; // m_ends[i]: offset just past piece i
    qint64 m_size = 0;
};
