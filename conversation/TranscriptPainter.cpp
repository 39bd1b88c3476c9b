#include "conversation/TranscriptPainter.h"

#include "text/ByteDisplay.h"

#include <QFontMetrics>
#include <QGlyphRun>
#include <QPainter>

#include <algorithm>

namespace conversation {

using session::Direction;

namespace {

// Faint runs (control bytes, invalid UTF-8) a little darker than in the boxes: the rows are
// dense here.
constexpr qreal kFaintTextOpacity = ByteDisplay::kFaintOpacity + 0.1;

bool isDark(const QPalette &palette)
{
    return palette.color(QPalette::Base).lightnessF() < 0.5;
}

} // namespace

// Blue and orange (Okabe and Ito) stay apart for every common kind of colour blindness; the
// lighter pair is used on a dark base. Headers also name the direction, so colour is never
// the only cue.
QColor TranscriptPainter::directionColour(Direction direction, const QPalette &palette)
{
    const bool towardServer = direction == Direction::ClientToRelay || direction == Direction::RelayToServer;
    if (isDark(palette))
        return towardServer ? QColor(0x56, 0xB4, 0xE9) : QColor(0xE6, 0x9F, 0x00);
    return towardServer ? QColor(0x00, 0x5A, 0x9C) : QColor(0xA8, 0x4A, 0x00);
}

QImage TranscriptPainter::render(const TranscriptFrame &frame, QImage reuse)
{
    const QSize pixels = frame.size * frame.devicePixelRatio;
    constexpr QImage::Format kFormat = QImage::Format_ARGB32_Premultiplied;
    // Painted all over, so what it showed before does not matter.
    QImage image = !reuse.isNull() && reuse.size() == pixels && reuse.format() == kFormat && reuse.isDetached()
                       ? std::move(reuse)
                       : QImage(pixels, kFormat);
    image.setDevicePixelRatio(frame.devicePixelRatio);
    // The same resolution as the widget, so that the font has the same size in pixels.
    image.setDotsPerMeterX(qRound(frame.logicalDpiX / 0.0254));
    image.setDotsPerMeterY(qRound(frame.logicalDpiY / 0.0254));
    QPainter painter(&image);
    paint(painter, frame);
    return image;
}

void TranscriptPainter::paint(QPainter &painter, const TranscriptFrame &frame)
{
    const QPalette &pal = frame.palette;
    const QRect area(QPoint(0, 0), frame.size);
    painter.fillRect(area, pal.color(QPalette::Base));
    painter.setFont(frame.font);
    if (frame.lines.empty()) {
        painter.setPen(pal.color(QPalette::PlaceholderText));
        painter.drawText(area.adjusted(6, 4, 0, 0), Qt::AlignLeft | Qt::AlignTop, frame.placeholder);
        return;
    }
    const QFontMetrics metrics = painter.fontMetrics();
    if (!m_hasFont || m_font != frame.font)
        takeFont(frame.font, metrics);
    const int lineHeight = metrics.lineSpacing();
    const int x0 = 4 - frame.leftColumn;
    QFont bold = frame.font;
    bold.setBold(true);
    QFont italic = frame.font;
    italic.setItalic(true);
    const QColor eventBack = pal.color(QPalette::AlternateBase);
    const QColor text = pal.color(QPalette::Text);
    const QColor highlight = pal.color(QPalette::Highlight);

    int y = 0;
    for (const TranscriptFrame::Line &line : frame.lines) {
        const Row &row = line.row;
        const QRect rowRect(0, y, frame.size.width(), lineHeight);
        const int baseline = y + metrics.ascent();
        switch (row.kind) {
        case Row::Kind::Event:
            painter.fillRect(rowRect, eventBack);
            painter.fillRect(QRect(0, y, 3, lineHeight), text);
            painter.setFont(italic);
            for (const auto &[first, count] : line.highlight) {
                const QFontMetrics italicMetrics(italic, painter.device());
                const int left = italicMetrics.horizontalAdvance(row.text.left(first));
                painter.fillRect(QRect(x0 + left, y, italicMetrics.horizontalAdvance(row.text.mid(first, count)), lineHeight),
                                 highlight);
            }
            painter.setPen(text);
            painter.drawText(x0, baseline, row.text);
            break;
        case Row::Kind::Header: {
            QColor tint = directionColour(row.direction, pal);
            tint.setAlphaF(0.14);
            painter.fillRect(rowRect, tint);
            painter.setFont(bold);
            painter.setPen(directionColour(row.direction, pal));
            painter.drawText(x0, baseline, row.text);
            // A find match in the header: the palette's highlight, its text in the colour made
            // for it, so the match reads in every palette.
            for (const auto &[first, count] : line.highlight) {
                const QFontMetrics boldMetrics(bold, painter.device());
                const int left = boldMetrics.horizontalAdvance(row.text.left(first));
                const QRect lit(x0 + left, y, boldMetrics.horizontalAdvance(row.text.mid(first, count)), lineHeight);
                painter.fillRect(lit, highlight);
                painter.save();
                painter.setClipRect(lit);
                painter.setPen(pal.color(QPalette::HighlightedText));
                painter.drawText(x0, baseline, row.text);
                painter.restore();
            }
            break;
        }
        case Row::Kind::Data: {
            painter.setFont(frame.font);
            const Row &shown = shownRow(row, frame);
            for (const auto &[first, count] : line.highlight) {
                const int left = metrics.horizontalAdvance(shown.text.left(first));
                const int width = std::max(metrics.horizontalAdvance(shown.text.mid(first, count)),
                                           metrics.horizontalAdvance(QLatin1Char(' ')));
                painter.fillRect(QRect(x0 + left, y, width, lineHeight), highlight);
            }
            painter.fillRect(QRect(0, y, 3, lineHeight), directionColour(shown.direction, pal));
            painter.setPen(text);
            drawDataText(painter, shown, x0, baseline, frame.size.width(), metrics);
            break;
        }
        }
        y += lineHeight;
    }
}

// The row as drawn: with a box for each character that no installed font has, so that Qt does
// not search every font for it (see FontCoverage).
const Row &TranscriptPainter::shownRow(const Row &row, const TranscriptFrame &frame)
{
    if (!frame.fontCoverage)
        return row;
    QString text = row.text;
    if (!frame.fontCoverage->replaceMissing(text))
        return row;
    m_shownRow = row;
    m_shownRow.text = std::move(text);
    return m_shownRow;
}

void TranscriptPainter::takeFont(const QFont &font, const QFontMetrics &metrics)
{
    m_font = font;
    m_hasFont = true;
    m_cells.clear();
    m_glyphs.clear();
    m_cellAdvance = 0;
    // The raw font must be the one text is drawn in, at the same size: else rows are shaped.
    m_rawFont = QRawFont::fromFont(font);
    if (!m_rawFont.isValid() || qAbs(m_rawFont.ascent() - metrics.ascent()) > 1.0)
        return;
    const QList<quint32> space = m_rawFont.glyphIndexesForString(QStringLiteral(" "));
    if (space.size() != 1 || space.first() == 0)
        return;
    const qreal advance = m_rawFont.advancesForGlyphIndexes(space).value(0).x();
    if (qAbs(advance - metrics.horizontalAdvance(QLatin1Char(' '))) < 0.5)
        m_cellAdvance = advance;
}

// Whether each character of text is as wide as a space, asked of the font once per character.
bool TranscriptPainter::takesOneCellEach(const QString &text, const QFontMetrics &metrics)
{
    if (m_cells.empty())
        m_cells.assign(0x10000, kCellUnknown);
    const int cell = metrics.horizontalAdvance(QLatin1Char(' '));
    for (const QChar c : text) {
        qint8 &known = m_cells[c.unicode()];
        if (known == kCellUnknown)
            known = !c.isSurrogate() && metrics.horizontalAdvance(c) == cell ? kCellOne : kCellOther;
        if (known != kCellOne)
            return false;
    }
    return true;
}

// Shaping each row's text was most of the time a screen of binary took to paint. In a fixed
// font whose own glyphs cover the row, a cell's glyph and place do not depend on its
// neighbours, so the glyphs in sight are placed cell by cell: the plain ones, then the faint.
bool TranscriptPainter::drawAsGlyphs(QPainter &painter, const Row &row, int x, int baseline, int width)
{
    if (m_cellAdvance <= 0)
        return false;
    if (m_glyphs.empty())
        m_glyphs.assign(0x10000, kGlyphUnknown);
    const int size = int(row.text.size());
    const int first = std::clamp(int(-x / m_cellAdvance) - 1, 0, size);
    const int last = std::clamp(int((width - x) / m_cellAdvance) + 2, first, size);
    QList<quint32> plain;
    QList<QPointF> plainAt;
    QList<quint32> faint;
    QList<QPointF> faintAt;
    auto run = row.faintRuns.cbegin();
    for (int i = first; i < last; ++i) {
        const QChar c = row.text.at(i);
        while (run != row.faintRuns.cend() && i >= run->first + run->second)
            ++run;
        if (c == u' ')
            continue;
        quint32 &glyph = m_glyphs[c.unicode()];
        if (glyph == kGlyphUnknown) {
            glyph = kNoGlyph;
            if (!c.isSurrogate()) {
                const QList<quint32> found = m_rawFont.glyphIndexesForString(QString(c));
                if (found.size() == 1 && found.first() != 0
                    && qAbs(m_rawFont.advancesForGlyphIndexes(found).value(0).x() - m_cellAdvance) < 0.01)
                    glyph = found.first();
            }
        }
        if (glyph == kNoGlyph)
            return false;
        const bool isFaint = run != row.faintRuns.cend() && i >= run->first;
        (isFaint ? faint : plain).append(glyph);
        (isFaint ? faintAt : plainAt).append(QPointF(i * m_cellAdvance, 0));
    }
    const auto draw = [&](const QList<quint32> &glyphs, const QList<QPointF> &at) {
        if (glyphs.isEmpty())
            return;
        QGlyphRun glyphRun;
        glyphRun.setRawFont(m_rawFont);
        glyphRun.setGlyphIndexes(glyphs);
        glyphRun.setPositions(at);
        painter.drawGlyphRun(QPointF(x, baseline), glyphRun);
    };
    draw(plain, plainAt);
    painter.setOpacity(kFaintTextOpacity);
    draw(faint, faintAt);
    painter.setOpacity(1.0);
    return true;
}

// Binary rows alternate plain and faint runs every few characters. Drawn run by run, a screen
// of them costs tens of milliseconds; when every character takes one cell (a fixed font with no
// fallback glyphs in the row), the row is drawn as two strings instead, each with the other's
// characters blanked, so the runs stay where they are.
void TranscriptPainter::drawDataText(QPainter &painter, const Row &row, int x, int baseline, int width,
                                     const QFontMetrics &metrics)
{
    if (drawAsGlyphs(painter, row, x, baseline, width))
        return;
    if (row.faintRuns.empty()) {
        painter.drawText(x, baseline, row.text);
        return;
    }
    if (takesOneCellEach(row.text, metrics)) {
        QString plain = row.text;
        QString faint(row.text.size(), u' ');
        for (const auto &[first, count] : row.faintRuns) {
            for (int i = first; i < first + count; ++i) {
                faint[i] = plain[i];
                plain[i] = u' ';
            }
        }
        // Only the cells in sight: a row of control names runs far past the right edge.
        const int cell = std::max(1, metrics.horizontalAdvance(QLatin1Char(' ')));
        const int first = std::clamp(-x / cell - 1, 0, int(row.text.size()));
        const int last = std::clamp((width - x) / cell + 2, first, int(row.text.size()));
        x += first * cell;
        painter.drawText(x, baseline, plain.mid(first, last - first));
        painter.setOpacity(kFaintTextOpacity);
        painter.drawText(x, baseline, faint.mid(first, last - first));
        painter.setOpacity(1.0);
        return;
    }
    // Run by run, each placed where the one before it ended.
    int from = 0;
    const auto draw = [&](int first, int count) {
        if (count <= 0)
            return;
        const QString part = row.text.mid(first, count);
        painter.drawText(x, baseline, part);
        x += metrics.horizontalAdvance(part);
    };
    for (const auto &[first, count] : row.faintRuns) {
        draw(from, first - from);
        painter.setOpacity(kFaintTextOpacity);
        draw(first, count);
        painter.setOpacity(1.0);
        from = first + count;
    }
    draw(from, int(row.text.size()) - from);
}

} // namespace conversation
