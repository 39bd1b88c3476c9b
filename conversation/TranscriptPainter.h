#pragma once

#include "conversation/TranscriptModel.h"
#include "textview/FontCoverage.h"

#include <QFont>
#include <QImage>
#include <QPalette>
#include <QRawFont>
#include <QSize>

#include <utility>
#include <vector>

class QFontMetrics;
class QPainter;

namespace conversation {

// One screen of the transcript as the view shows it, taken from the model on the window's
// thread: painting it needs nothing else, so it can be painted on another thread.
struct TranscriptFrame
{
    struct Line
    {
        Row row;
        // Data and event rows: the characters of the find match, first and count.
        std::vector<std::pair<int, int>> highlight;
    };

    QSize size;
    qreal devicePixelRatio = 1;
    int logicalDpiX = 96;
    int logicalDpiY = 96;
    QFont font;
    QPalette palette;
    int leftColumn = 0; // horizontal scroll in pixels
    QString placeholder; // shown when there are no lines
    std::vector<Line> lines;
    // What the installed fonts have (shared, never changed); nullptr: characters as they are.
    std::shared_ptr<const FontCoverage> fontCoverage;
};

// Paints frames. It keeps what it learnt of the font between frames, so each thread that
// paints has its own.
class TranscriptPainter
{
public:
    void paint(QPainter &painter, const TranscriptFrame &frame);
    // The frame as an image of its size, pixel ratio and resolution; into reuse when that is an
    // image of the same size that nothing else shares.
    QImage render(const TranscriptFrame &frame, QImage reuse = QImage());

    // Colours of the two legs (client to server, server to client), from the palette.
    static QColor directionColour(session::Direction direction, const QPalette &palette);

private:
    const Row &shownRow(const Row &row, const TranscriptFrame &frame);
    void takeFont(const QFont &font, const QFontMetrics &metrics);
    bool takesOneCellEach(const QString &text, const QFontMetrics &metrics);
    void drawDataText(QPainter &painter, const Row &row, int x, int baseline, int width, const QFontMetrics &metrics);
    bool drawAsGlyphs(QPainter &painter, const Row &row, int x, int baseline, int width);

    QFont m_font;
    bool m_hasFont = false;
    Row m_shownRow;
    // Per UTF-16 code unit, for the current font: is it one space wide (filled as met).
    static constexpr qint8 kCellUnknown = -1, kCellOther = 0, kCellOne = 1;
    std::vector<qint8> m_cells;
    // Per UTF-16 code unit: its glyph in the font itself when that is one cell wide, else
    // kNoGlyph (filled as met). Rows made only of such glyphs are drawn without shaping.
    static constexpr quint32 kGlyphUnknown = 0xFFFFFFFF, kNoGlyph = 0xFFFFFFFE;
    std::vector<quint32> m_glyphs;
    QRawFont m_rawFont;
    qreal m_cellAdvance = 0; // 0: the raw font does not match what text is drawn in
};

} // namespace conversation
