#include "conversation/TranscriptView.h"

#include "text/ByteDisplay.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

namespace conversation {

using session::Direction;

namespace {

// Blue and orange (Okabe and Ito) stay apart for every common kind of colour blindness; the
// lighter pair is used on a dark base. Headers also name the direction, so colour is never
// the only cue.
bool isDark(const QPalette &palette)
{
    return palette.color(QPalette::Base).lightnessF() < 0.5;
}

// Tells assistive tools what the transcript shows: the rows on screen, as text.
class TranscriptAccessible final : public QAccessibleWidget
{
public:
    explicit TranscriptAccessible(TranscriptView *view)
        : QAccessibleWidget(view, QAccessible::StaticText)
    {
    }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return static_cast<TranscriptView *>(widget())->visibleText();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("conversation::TranscriptView") && object && object->isWidgetType())
        return new TranscriptAccessible(static_cast<TranscriptView *>(object));
    return nullptr;
}

} // namespace

QColor TranscriptView::directionColour(Direction direction, const QPalette &palette)
{
    const bool towardServer = direction == Direction::ClientToRelay || direction == Direction::RelayToServer;
    if (isDark(palette))
        return towardServer ? QColor(0x56, 0xB4, 0xE9) : QColor(0xE6, 0x9F, 0x00);
    return towardServer ? QColor(0x00, 0x5A, 0x9C) : QColor(0xA8, 0x4A, 0x00);
}

TranscriptView::TranscriptView(TranscriptModel &model, QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_model(model)
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("transcript"));
    setAccessibleName(QStringLiteral("Transcript"));
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    takeFont();
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(true);
    horizontalScrollBar()->setRange(0, 0);
    m_paintLater.setSingleShot(true);
    connect(&m_paintLater, &QTimer::timeout, this, &TranscriptView::paintNow);
    syncScrollBar();
}

int TranscriptView::visibleRows() const
{
    return std::max(1, viewport()->height() / std::max(1, fontMetrics().lineSpacing()));
}

void TranscriptView::setTop(const RowPos &pos)
{
    place(pos);
    viewport()->update();
}

void TranscriptView::place(const RowPos &pos)
{
    m_endPending = false;
    m_top = pos;
    if (!m_model.isValid(m_top))
        m_top = m_model.entryCount() > 0 ? RowPos{std::clamp<qint64>(pos.entry, 0, m_model.entryCount() - 1), 0}
                                         : RowPos{};
    syncScrollBar();
    updateFollowing();
}

void TranscriptView::reveal(const RowPos &pos)
{
    catchUp();
    RowPos walk = m_top;
    const int rows = visibleRows();
    for (int i = 0; i < rows; ++i) {
        if (walk == pos)
            return;
        if (!m_model.next(walk))
            break;
    }
    RowPos top = pos;
    for (int i = 0; i < 3 && m_model.previous(top);)
        ++i;
    setTop(top);
}

RowPos TranscriptView::endTop() const
{
    RowPos top = m_model.lastRow();
    for (int i = 1; i < visibleRows() && m_model.previous(top);)
        ++i;
    return top;
}

void TranscriptView::scrollToEnd()
{
    m_awayEntries = 0;
    m_awayBytes = 0;
    setTop(endTop());
}

void TranscriptView::paintWhenDue()
{
    // A screen of binary rows takes milliseconds to paint, and the scroll bar some more: at
    // most one part in kShare of the time goes to them, yet the view repaints at least twice a
    // second however slow that is.
    constexpr qint64 kShare = 48;
    constexpr qint64 kLongestGapMs = 500;
    const qint64 gapMs = std::min(kLongestGapMs, m_paintCostNs * kShare / 1'000'000);
    const qint64 since = m_sincePaint.isValid() ? m_sincePaint.elapsed() : gapMs;
    if (since >= gapMs)
        paintNow();
    else if (!m_paintLater.isActive())
        m_paintLater.start(int(gapMs - since));
}

void TranscriptView::paintNow()
{
    catchUp();
    viewport()->update();
}

// Finding the end walks the last rows of the newest chunks and moves the scroll bar, which
// repaints: done once per paint, not once per arrival.
void TranscriptView::catchUp()
{
    if (!m_endPending)
        return;
    QElapsedTimer cost;
    cost.start();
    place(endTop());
    m_catchUpCostNs += cost.nsecsElapsed();
}

bool TranscriptView::lastRowVisible() const
{
    if (m_model.entryCount() == 0)
        return true;
    RowPos walk = m_top;
    for (int i = 1; i < visibleRows(); ++i) {
        if (!m_model.next(walk))
            return true;
    }
    return walk == m_model.lastRow();
}

void TranscriptView::updateFollowing()
{
    const bool following = lastRowVisible();
    if (following) {
        m_awayEntries = 0;
        m_awayBytes = 0;
    }
    if (following != m_following) {
        m_following = following;
        emit followingChanged(following);
    }
}

void TranscriptView::entriesAdded(qint64 count, qint64 bytes)
{
    if (count <= 0)
        return;
    if (m_following) {
        m_awayEntries = 0;
        m_awayBytes = 0;
        m_endPending = true;
        paintWhenDue();
        return;
    }
    m_awayEntries += count;
    m_awayBytes += bytes;
    syncScrollBar();
    viewport()->update();
    emit trafficWhileAway(m_awayEntries, m_awayBytes);
}

void TranscriptView::modelReset()
{
    m_top = {};
    m_highlight = {};
    m_awayEntries = 0;
    m_awayBytes = 0;
    setTop(m_top);
}

void TranscriptView::setHighlight(const StreamRange &range)
{
    m_highlight = range;
    viewport()->update();
}

void TranscriptView::syncScrollBar()
{
    m_syncing = true;
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, std::max<qint64>(0, std::min<qint64>(m_model.entryCount() - 1, std::numeric_limits<int>::max())));
    bar->setPageStep(std::max(1, visibleRows() / 4));
    bar->setValue(int(m_top.entry));
    m_syncing = false;
}

void TranscriptView::scrollContentsBy(int dx, int)
{
    if (dx != 0) {
        m_leftColumn = horizontalScrollBar()->value();
        viewport()->update();
    }
    if (m_syncing)
        return;
    const int value = verticalScrollBar()->value();
    if (value != m_top.entry)
        setTop({value, 0});
}

void TranscriptView::scrollRows(int rows)
{
    catchUp();
    RowPos top = m_top;
    if (rows > 0) {
        // Never further than the last screenful.
        RowPos limit = m_model.lastRow();
        for (int i = 1; i < visibleRows() && m_model.previous(limit);)
            ++i;
        for (int i = 0; i < rows && top < limit && m_model.next(top);)
            ++i;
    } else {
        for (int i = 0; i < -rows && m_model.previous(top);)
            ++i;
    }
    setTop(top);
}

void TranscriptView::wheelEvent(QWheelEvent *event)
{
    const int steps = event->angleDelta().y() / 40;
    if (steps != 0)
        scrollRows(-steps);
    event->accept();
}

void TranscriptView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Down: scrollRows(1); break;
    case Qt::Key_Up: scrollRows(-1); break;
    case Qt::Key_PageDown: scrollRows(visibleRows() - 1); break;
    case Qt::Key_PageUp: scrollRows(-(visibleRows() - 1)); break;
    case Qt::Key_Home: setTop({}); break;
    case Qt::Key_End: scrollToEnd(); break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    event->accept();
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    horizontalScrollBar()->setRange(0, std::max(0, fontMetrics().horizontalAdvance(QLatin1Char('0')) * 150 - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    syncScrollBar();
    if (m_following)
        scrollToEnd();
}

void TranscriptView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        takeFont();
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange)
        viewport()->update();
}

void TranscriptView::takeFont()
{
    m_cells.clear();
    // The same rule as the traffic boxes: pictures for control bytes when the font has them.
    const QFontMetrics metrics(font());
    const bool pictures = metrics.inFontUcs4(0x2400) && metrics.inFontUcs4(0x240D) && metrics.inFontUcs4(0x2421);
    m_model.setSymbols(pictures ? ByteDisplay::Symbols::Pictures : ByteDisplay::Symbols::Names);
}

QString TranscriptView::visibleText() const
{
    QStringList lines;
    if (m_model.entryCount() == 0)
        return QString();
    RowPos walk = top();
    for (int i = 0; i < visibleRows(); ++i) {
        lines << m_model.row(walk.entry, walk.row).text;
        if (!m_model.next(walk))
            break;
    }
    return lines.join(u'\n');
}

// Whether each character of text is as wide as a space, asked of the font once per character.
bool TranscriptView::takesOneCellEach(const QString &text, const QFontMetrics &metrics) const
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

// Binary rows alternate plain and faint runs every few characters. Drawn run by run, a screen
// of them costs tens of milliseconds; when every character takes one cell (a fixed font with no
// fallback glyphs in the row), the row is drawn as two strings instead, each with the other's
// characters blanked, so the runs stay where they are.
void TranscriptView::drawDataText(QPainter &painter, const Row &row, int x, int baseline,
                                  const QFontMetrics &metrics) const
{
    if (row.faintRuns.empty()) {
        painter.drawText(x, baseline, row.text);
        return;
    }
    const qreal faintOpacity = ByteDisplay::kFaintOpacity + 0.15;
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
        const int last = std::clamp((viewport()->width() - x) / cell + 2, first, int(row.text.size()));
        x += first * cell;
        painter.drawText(x, baseline, plain.mid(first, last - first));
        painter.setOpacity(faintOpacity);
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
        painter.setOpacity(faintOpacity);
        draw(first, count);
        painter.setOpacity(1.0);
        from = first + count;
    }
    draw(from, int(row.text.size()) - from);
}

void TranscriptView::paintEvent(QPaintEvent *)
{
    QElapsedTimer cost;
    cost.start();
    m_paintLater.stop();
    catchUp();
    QPainter painter(viewport());
    const QPalette &pal = palette();
    painter.fillRect(viewport()->rect(), pal.color(QPalette::Base));
    if (m_model.entryCount() == 0 || !m_model.isValid(m_top)) {
        painter.setPen(pal.color(QPalette::PlaceholderText));
        painter.drawText(viewport()->rect().adjusted(6, 4, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                         tr("Nothing recorded yet: traffic and connection events appear here as they happen."));
        return;
    }
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = metrics.lineSpacing();
    const int x0 = 4 - m_leftColumn;
    QFont bold = font();
    bold.setBold(true);
    QFont italic = font();
    italic.setItalic(true);
    const QColor eventBack = pal.color(QPalette::AlternateBase);
    const QColor text = pal.color(QPalette::Text);
    const QColor highlight = pal.color(QPalette::Highlight);
    const bool hasHighlight = !m_highlight.isEmpty();

    RowPos walk = m_top;
    for (int i = 0, y = 0; y < viewport()->height(); ++i, y += lineHeight) {
        const Row row = m_model.row(walk.entry, walk.row);
        const QRect line(0, y, viewport()->width(), lineHeight);
        const int baseline = y + metrics.ascent();
        switch (row.kind) {
        case Row::Kind::Event:
            painter.fillRect(line, eventBack);
            painter.fillRect(QRect(0, y, 3, lineHeight), text);
            painter.setFont(italic);
            painter.setPen(text);
            painter.drawText(x0, baseline, row.text);
            break;
        case Row::Kind::Header: {
            QColor tint = directionColour(row.direction, pal);
            tint.setAlphaF(0.14);
            painter.fillRect(line, tint);
            painter.setFont(bold);
            painter.setPen(directionColour(row.direction, pal));
            painter.drawText(x0, baseline, row.text);
            break;
        }
        case Row::Kind::Data: {
            painter.setFont(font());
            if (hasHighlight) {
                for (const auto &[first, count] : m_model.charRanges(row, m_highlight)) {
                    const int left = metrics.horizontalAdvance(row.text.left(first));
                    const int width = std::max(metrics.horizontalAdvance(row.text.mid(first, count)),
                                               metrics.horizontalAdvance(QLatin1Char(' ')));
                    painter.fillRect(QRect(x0 + left, y, width, lineHeight), highlight);
                }
            }
            painter.fillRect(QRect(0, y, 3, lineHeight), directionColour(row.direction, pal));
            painter.setPen(text);
            drawDataText(painter, row, x0, baseline, metrics);
            break;
        }
        }
        if (!m_model.next(walk))
            break;
    }
    m_paintCostNs = cost.nsecsElapsed() + m_catchUpCostNs;
    m_catchUpCostNs = 0;
    m_sincePaint.start();
}

} // namespace conversation
