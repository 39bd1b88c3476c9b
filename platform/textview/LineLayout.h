#pragma once

#include "text/ByteDisplay.h"

#include <QTextLayout>

#include <memory>

class FontCoverage;
class QColor;
class QFont;

// What a cell is for word moves and double clicks.
enum class CellClass { Word, Space, Punctuation, Faint, LineBreak };

// One display line laid out at a width: its screen text, wrapped into rows.
struct LineLayout
{
    qint64 start = 0;
    qint64 end = 0;
    // The screen text as the cells read; the layout may show a box for a character in it.
    ByteDisplay::LineText text;
    QTextLayout layout;

    struct Style
    {
        const QFont &font;
        Qt::LayoutDirection direction;
        // Faint cells are drawn in this colour.
        const QColor &faint;
        qreal width;
        int rowHeight;
        ByteDisplay::Symbols symbols;
        // Characters no font has are laid out as a box; nullptr: all as they are.
        const FontCoverage *coverage = nullptr;
    };
    // Lays out the bytes [start, start + bytes.size()).
    static std::shared_ptr<LineLayout> create(qint64 start, const QByteArray &bytes, const Style &style);

    int rows() const { return layout.lineCount(); }
    QTextLine row(int index) const { return layout.lineAt(index); }
    // The row that shows character ch; a row boundary belongs to the row it starts.
    int rowOfChar(int ch) const;
    CellClass classOf(int cell) const;
};
