#include "conversation/TranscriptView.h"

#include "conversation/TranscriptAccessible.h"
#include "conversation/TranscriptScrollBar.h"
#include "text/ByteDisplay.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace conversation {

using session::Direction;

namespace {

QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("conversation::TranscriptView") && object && object->isWidgetType())
        return new TranscriptAccessible(static_cast<TranscriptView *>(object));
    return nullptr;
}

} // namespace

QColor TranscriptView::directionColour(Direction direction, const QPalette &palette)
{
    return TranscriptPainter::directionColour(direction, palette);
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
    // Every paint covers the whole viewport (a frame, or the rows on their background): filling
    // it first doubled what a frame cost the window's thread.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    horizontalScrollBar()->setRange(0, 0);
    setVerticalScrollBar(new TranscriptScrollBar(Qt::Vertical, this));
    // Shown from the start: appearing with the second entry, it narrowed the view, which then
    // painted at once in the middle of the traffic.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_paintLater.setSingleShot(true);
    connect(&m_paintLater, &QTimer::timeout, this, &TranscriptView::paintNow);
    m_paintThread.setObjectName(QStringLiteral("transcript painter"));
    m_paintContext.moveToThread(&m_paintThread);
    m_paintThread.start();
    syncScrollBar();
}

TranscriptView::~TranscriptView()
{
    m_paintThread.quit();
    m_paintThread.wait();
}

int TranscriptView::visibleRows() const
{
    return std::max(1, viewport()->height() / std::max(1, fontMetrics().lineSpacing()));
}

void TranscriptView::setTop(const RowPos &pos)
{
    place(pos);
    redraw();
}

void TranscriptView::place(const RowPos &pos)
{
    m_endPending = false;
    m_top = pos;
    if (!m_model.isValid(m_top))
        m_top = m_model.entryCount() > 0 ? RowPos{std::clamp<qint64>(pos.entry, 0, m_model.entryCount() - 1), 0}
                                         : RowPos{};
    // Never below the last screenful, where rows would give way to blank space.
    if (m_model.entryCount() > 0)
        m_top = std::min(m_top, endTop());
    syncScrollBar();
    updateFollowing();
    tellAssistiveTools();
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
    // A screen of binary rows takes milliseconds to paint (on the paint thread) and finding the
    // end of the newest chunks some more: at most one part in kShare of the time goes to them,
    // yet the view repaints a few times a second however slow that is. Each frame also costs
    // the window's thread showing it (on an X server more than taking the rows), which during
    // a flood comes out of the relay's time: ten frames a second follow a flood as well as
    // the eye can, and a chunk that comes alone is painted at once.
    constexpr qint64 kShare = 16;
    constexpr qint64 kShortestGapMs = 100;
    constexpr qint64 kLongestGapMs = 300;
    const qint64 gapMs = std::clamp(m_paintCostNs * kShare / 1'000'000, kShortestGapMs, kLongestGapMs);
    const qint64 since = m_sincePaint.isValid() ? m_sincePaint.elapsed() : gapMs;
    if (since >= gapMs)
        paintNow();
    else if (!m_paintLater.isActive())
        m_paintLater.start(int(gapMs - since));
}

void TranscriptView::paintNow()
{
    catchUp();
    renderFollowing();
}

void TranscriptView::redraw()
{
    ++m_generation;
    viewport()->update();
}

// The frame is painted on the paint thread and shown when it comes back, unless the user changed
// what is shown meanwhile (then the window's thread paints at once); following the end is no
// such change. One frame at a time: what arrives during one is painted in the next.
void TranscriptView::renderFollowing()
{
    if (m_rendering) {
        m_renderAgain = true;
        return;
    }
    m_rendering = true;
    const quint64 generation = m_generation;
    QElapsedTimer taking;
    taking.start();
    TranscriptFrame rows = frame();
    m_catchUpCostNs += taking.nsecsElapsed();
    // The image of the frame before last is painted over: a new one each frame cost the window's
    // thread unmapping the old one.
    QMetaObject::invokeMethod(&m_paintContext, [this, generation, frame = std::move(rows),
                                                spare = std::exchange(m_spareImage, QImage())]() mutable {
        QElapsedTimer cost;
        cost.start();
        QImage image = m_followPainter.render(frame, std::move(spare));
        const qint64 ns = cost.nsecsElapsed();
        QMetaObject::invokeMethod(this, [this, generation, ns, image = std::move(image)]() mutable {
            m_rendering = false;
            m_paintCostNs = ns + m_catchUpCostNs;
            m_catchUpCostNs = 0;
            m_sincePaint.start();
            const bool shown = generation == m_generation;
            if (shown) {
                m_spareImage = std::exchange(m_frameImage, std::move(image));
                m_frameGeneration = generation;
                viewport()->update();
            } else {
                m_spareImage = std::move(image);
            }
            emit followingFramePainted(shown);
            if (std::exchange(m_renderAgain, false))
                paintWhenDue();
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

// Finding the end walks the last rows of the newest chunks and moves the scroll bar, which
// repaints: done once per paint, not once per arrival. The newest chunks are still in memory,
// while those of a moment ago would be read back from the boxes' files.
void TranscriptView::catchUp()
{
    if (!m_endPending)
        return;
    QElapsedTimer cost;
    cost.start();
    emit catchingUp();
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
    redraw();
    emit trafficWhileAway(m_awayEntries, m_awayBytes);
}

void TranscriptView::entriesMovedUp(qint64 shift)
{
    if (shift == 0)
        return;
    m_top = m_top.entry >= shift ? RowPos{m_top.entry - shift, m_top.row} : RowPos{};
    if (m_eventHighlight.entry >= 0)
        m_eventHighlight.entry = m_eventHighlight.entry >= shift ? m_eventHighlight.entry - shift : -1;
    if (m_endPending) {
        paintWhenDue();
        return;
    }
    setTop(m_top);
}

void TranscriptView::modelReset()
{
    m_top = {};
    m_highlight = {};
    m_eventHighlight = {};
    m_awayEntries = 0;
    m_awayBytes = 0;
    setTop(m_top);
}

// The text under the caret changed: a screen reader reads the line again.
void TranscriptView::tellAssistiveTools()
{
    if (!QAccessible::isActive())
        return;
    QString shown = visibleText();
    if (shown == m_toldText)
        return;
    QAccessibleTextUpdateEvent update(this, 0, m_toldText, shown);
    QAccessible::updateAccessibility(&update);
    m_toldText = std::move(shown);
}

void TranscriptView::setHighlight(const StreamRange &range)
{
    m_highlight = range;
    m_eventHighlight = {};
    redraw();
}

void TranscriptView::setEventHighlight(qint64 entry, qint64 from, qint64 to)
{
    m_highlight = {};
    m_eventHighlight = {entry, from, to};
    redraw();
}

void TranscriptView::syncWidth()
{
    // Wide enough for a full data row and for the longest event line.
    const qsizetype columns = std::max<qsizetype>(150, m_model.widestEventChars() + 2);
    // Fractional advances add up over hundreds of columns; events are painted in italics.
    QFont italic = font();
    italic.setItalic(true);
    const qreal advance = std::max(QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0')),
                                   QFontMetricsF(italic).horizontalAdvance(QLatin1Char('0')));
    const qint64 width = qint64(std::ceil(advance * double(columns)));
    horizontalScrollBar()->setRange(0, int(std::clamp<qint64>(width - viewport()->width(), 0, std::numeric_limits<int>::max())));
    horizontalScrollBar()->setPageStep(viewport()->width());
}

void TranscriptView::syncScrollBar()
{
    syncWidth();
    // The range ends at the entry on top of the last screenful: at the end the slider is at
    // the bottom, and dragged there it shows the last row at the bottom, not a blank page.
    const qint64 last = m_model.entryCount() > 0 ? endTop().entry : 0;
    static_cast<TranscriptScrollBar *>(verticalScrollBar())
        ->setState(int(std::clamp<qint64>(last, 0, std::numeric_limits<int>::max())), std::max(1, visibleRows() / 4),
                   int(m_top.entry));
}

void TranscriptView::scrollContentsBy(int dx, int)
{
    if (dx != 0) {
        m_leftColumn = horizontalScrollBar()->value();
        redraw();
    }
    const int value = verticalScrollBar()->value();
    if (value >= verticalScrollBar()->maximum() && m_model.entryCount() > 0) {
        if (const RowPos end = endTop(); m_top != end)
            setTop(end);
    } else if (value != m_top.entry)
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
    if (event->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(visibleFileText());
        event->accept();
        return;
    }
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
        redraw();
}

void TranscriptView::takeFont()
{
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

QString TranscriptView::visibleFileText() const
{
    QStringList lines;
    if (m_model.entryCount() == 0)
        return QString();
    RowPos walk = top();
    for (int i = 0; i < visibleRows(); ++i) {
        lines << QString::fromUtf8(m_model.fileLine(walk.entry, walk.row));
        if (!m_model.next(walk))
            break;
    }
    return lines.join(u'\n');
}

void TranscriptView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    if (m_frameGeneration == m_generation && !m_frameImage.isNull()
        && m_frameImage.size() == viewport()->size() * viewport()->devicePixelRatioF()) {
        // The frame is opaque: copied, not blended.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPoint(0, 0), m_frameImage);
        return;
    }
    QElapsedTimer cost;
    cost.start();
    m_paintLater.stop();
    catchUp();
    m_painter.paint(painter, frame());
    m_paintCostNs = cost.nsecsElapsed() + m_catchUpCostNs;
    m_catchUpCostNs = 0;
    m_sincePaint.start();
}

void TranscriptView::setFontCoverage(std::shared_ptr<const FontCoverage> coverage)
{
    m_fontCoverage = std::move(coverage);
    redraw();
}

TranscriptFrame TranscriptView::frame() const
{
    TranscriptFrame frame;
    frame.size = viewport()->size();
    frame.devicePixelRatio = viewport()->devicePixelRatioF();
    frame.logicalDpiX = viewport()->logicalDpiX();
    frame.logicalDpiY = viewport()->logicalDpiY();
    frame.font = font();
    frame.palette = palette();
    frame.leftColumn = m_leftColumn;
    frame.fontCoverage = m_fontCoverage;
    if (m_model.entryCount() == 0 || !m_model.isValid(m_top)) {
        frame.placeholder = tr("Nothing recorded yet: traffic and connection events appear here as they happen.");
        return frame;
    }
    const int lineHeight = std::max(1, fontMetrics().lineSpacing());
    const int rows = (frame.size.height() + lineHeight - 1) / lineHeight;
    RowPos walk = m_top;
    for (int i = 0; i < rows; ++i) {
        TranscriptFrame::Line line{m_model.row(walk.entry, walk.row), {}};
        if (line.row.kind == Row::Kind::Data && !m_highlight.isEmpty())
            line.highlight = m_model.charRanges(line.row, m_highlight);
        const bool textLine = line.row.kind == Row::Kind::Event || line.row.kind == Row::Kind::Header;
        if (textLine && walk.entry == m_eventHighlight.entry) {
            const QByteArray utf8 = line.row.text.toUtf8();
            const int first = int(QString::fromUtf8(utf8.left(m_eventHighlight.from)).size());
            const int end = int(QString::fromUtf8(utf8.left(m_eventHighlight.to)).size());
            line.highlight.emplace_back(first, end - first);
        }
        frame.lines.push_back(std::move(line));
        if (!m_model.next(walk))
            break;
    }
    return frame;
}

} // namespace conversation
