#pragma once

#include "store/ChunkStore.h"

#include <QByteArray>

#include <vector>

// A text held as pieces: spans of a ChunkStore's files for what was appended, small byte
// arrays in memory for what was typed or edited. Copies are cheap (the pieces are shared), so
// an earlier state kept for undo costs only its list of pieces. Without a store, or once the
// store has failed, appends are refused and the text stops growing.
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

    // Adds the bytes at the end, through the store; false (and the text unchanged) when the
    // store cannot keep them.
    bool append(const QByteArray &bytes);
    // Replaces length bytes at pos; what is inserted is kept in memory.
    void replace(qint64 pos, qint64 length, const QByteArray &bytes);
    void clear();

    QByteArray mid(qint64 pos, qint64 length) const;
    QByteArray text() const { return mid(0, m_size); }
    char at(qint64 pos) const;
    // The bytes from pos to the end of the piece, or of the cached block, that holds pos,
    // sharing their memory; empty at the end of the text.
    QByteArray runAt(qint64 pos) const;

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
    QByteArray pieceBytes(const Piece &piece, qint64 offset, qint64 length) const;

    ChunkStore *m_store = nullptr;
    std::vector<Piece> m_pieces;
    std::vector<qint64> m_ends; // m_ends[i]: offset just past piece i
    qint64 m_size = 0;
};
