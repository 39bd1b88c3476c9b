#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

#include <vector>

// The exact bytes that one text box holds, one character per byte. The widget that shows a box
// is only a view of this: CR LF, NUL and bytes that are not valid UTF-8 survive unchanged,
// which a QTextDocument would not guarantee.
//
// The text is kept as a list of pieces. Large appended chunks are kept as they are (QByteArray
// shares its data implicitly), so a chunk that goes into two boxes is stored once; small chunks
// are merged into the last piece so that many tiny chunks do not cost a header each.
class TextBoxModel final : public QObject
{
    Q_OBJECT

public:
    explicit TextBoxModel(QObject *parent = nullptr);

    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    // A flat copy of the whole text: costs time in proportion to the box.
    QByteArray text() const;
    void setText(const QByteArray &text);

    // Costs time in proportion to the chunk, not to the box.
    void append(const QByteArray &chunk);

    QByteArray mid(qint64 pos, qint64 length) const;
    // The bytes from pos to the end of the piece that holds pos, without copying; empty at
    // the end of the text. Valid until the text changes.
    QByteArrayView contiguousAt(qint64 pos) const;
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
        for (const QByteArray &piece : m_pieces)
            visit(piece);
    }
    int pieceCount() const { return int(m_pieces.size()); }

signals:
    // The whole text was replaced.
    void textReset();
    // Bytes were added at the end; the old size tells where they start.
    void appended(qint64 oldSize);
    // An edit inside the text: at pos, removed bytes were replaced by inserted bytes.
    void edited(qint64 pos, qint64 removed, qint64 inserted);
    // The caret or the selection changed.
    void selectionChanged();

private:
    struct Location
    {
        size_t piece;
        qint64 offset;
    };
    Location locate(qint64 pos) const;
    void splitAt(qint64 pos);
    void rebuildEnds(size_t fromPiece);
    void clampSelection();

    std::vector<QByteArray> m_pieces;
    std::vector<qint64> m_ends; // m_ends[i]: offset just past piece i
    qint64 m_size = 0;
    qint64 m_caret = 0;
    qint64 m_anchor = 0;
};
