#include "textview/TextBoxView.h"

#include "textview/LineLayout.h"
#include "textview/TextBoxAccessible.h"
#include "text/TextBoxModel.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStyleHints>
#include <QWindow>

#include <algorithm>
#include <climits>
#include <cmath>

using ByteDisplay::DisplayLineIndex;

namespace {

constexpr int kMarginX = 3;
constexpr int kMarginTop = 1;
// Updates caused by the model are shown at most this often.
constexpr int kRefreshIntervalMs = 30;

// Text pasted from other programs enters with every kind of line break as CR LF, as Enter does.
QByteArray withCrLf(const QString &text)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size() + in.size() / 8);
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        if (ch == '\r' || ch == '\n') {
            out += "\r\n";
            if (ch == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
        } else {
            out += ch;
        }
    }
    return out;
}

// Key events carry control characters for Ctrl+letter, Escape and the like: those are not typing.
bool isTypedText(const QString &text)
{
    if (text.isEmpty())
        return false;
    return std::none_of(text.begin(), text.end(),
                        [](QChar ch) { return ch.category() == QChar::Other_Control; });
}

} // namespace

TextBoxView::TextBoxView(QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_model(new TextBoxModel(this))
    , m_chunkScans(std::make_shared<ByteDisplay::ChunkScanCache>())
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll bar moves with every refresh of a growing box. Opaque, in the colour that
    // shows behind it, it is repainted alone, not the box, the frame it sits in and the window.
    verticalScrollBar()->setBackgroundRole(QPalette::Window);
    verticalScrollBar()->setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    takeFontMetrics();

    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setTimerType(Qt::CoarseTimer);
    m_refreshTimer.setInterval(kRefreshIntervalMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &TextBoxView::refresh);

    connect(m_model, &TextBoxModel::textReset, this, &TextBoxView::onTextReset);
    connect(m_model, &TextBoxModel::appended, this, &TextBoxView::onAppended);
    connect(m_model, &TextBoxModel::edited, this, &TextBoxView::onEdited);
    connect(m_model, &TextBoxModel::selectionChanged, this, &TextBoxView::onSelectionChanged);
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, &TextBoxView::syncScrollBar);

    m_lines.setBytesPerRow(*m_model, bytesPerRow());
    m_rows.reset(m_lines);

    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&TextBoxAccessible::create);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
}

TextBoxView::~TextBoxView()
{
    // The model is a child and outlives the members that its signals would reach.
    disconnect(m_model, nullptr, this, nullptr);
}

void TextBoxView::shareChunkScansWith(TextBoxView *other)
{
    other->m_chunkScans = m_chunkScans;
}

bool TextBoxView::isUndoAvailable() const
{
    return m_history.canUndo();
}

bool TextBoxView::isRedoAvailable() const
{
    return m_history.canRedo();
}

// --- Model changes ------------------------------------------------------------------------

void TextBoxView::onTextReset()
{
    // A cleared box gives its memory back, also the chunk that the cache would hold.
    m_chunkScans->clear();
    if (!m_lines.setBytesPerRow(*m_model, bytesPerRow()))
        m_lines.rebuild(*m_model);
    m_rows.reset(m_lines);
    m_layouts.clear();
    m_history.clear();
    m_topByte = 0;
    scheduleRefresh();
}

void TextBoxView::onAppended(qint64 /*oldSize*/)
{
    const DisplayLineIndex::Change change = m_lines.appended(*m_model, m_chunkScans.get());
    m_rows.replace(change);
    m_layouts.dropFrom(change.first);
    scheduleRefresh();
}

void TextBoxView::onEdited(qint64 pos, qint64 removed, qint64 inserted)
{
    m_chunkScans->clear();
    const DisplayLineIndex::Change change = m_lines.edited(*m_model, pos, removed, inserted);
    m_rows.replace(change);
    // Line numbers after the edit may have moved.
    m_layouts.clear();
    if (m_topByte >= pos + removed)
        m_topByte += inserted - removed;
    else if (m_topByte > pos)
        m_topByte = pos;
    if (!m_applyingEdit)
        m_history.clear();
    scheduleRefresh();
}

void TextBoxView::onSelectionChanged()
{
    if (!m_applyingEdit)
        m_history.closeGroup();
    m_caretScrollPending = true;
    scheduleRefresh();
}

void TextBoxView::scheduleRefresh()
{
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void TextBoxView::refresh()
{
    m_refreshTimer.stop();
    QElapsedTimer cost;
    cost.start();
    const auto adaptInterval = qScopeGuard([this, &cost] {
        // A box that takes long to show keeps the next showing away for 200 times as long, so
        // that however binary the data, the four boxes together take at most a fiftieth of the
        // thread, and the relay keeps the rest: a small message that arrives while a box lays
        // out its last line waits for it. Measured in microseconds, since a refresh often takes
        // less than one millisecond.
        const qint64 spentUs = cost.nsecsElapsed() / 1000 + m_lastPaintUs;
        m_refreshTimer.setInterval(int(std::clamp<qint64>(200 * spentUs / 1000, kRefreshIntervalMs, 500)));
    });
    if (m_caretScrollPending) {
        m_caretScrollPending = false;
        ensureVisible(m_model->selStart());
        restartBlink();
        if (QAccessible::isActive()) {
            QAccessibleTextCursorEvent moved(this, int(std::min<qint64>(m_model->selStart(), INT_MAX)));
            QAccessible::updateAccessibility(&moved);
        }
    }
    layOutVisibleRows();
    syncScrollBar();
    // Painting waits for the window's next paint, which takes every box that changed at once,
    // instead of flushing this box to the screen now, between a chunk and the next one.
    const QWindow *handle = window()->windowHandle();
    if (viewport()->isVisible() && handle && handle->isExposed()) {
        m_paintedSize = m_model->size();
        viewport()->update();
        return;
    }
    m_displayedSize = m_model->size();
    emit viewCaughtUp();
}

void TextBoxView::takeFontMetrics()
{
    const QFontMetrics metrics(font());
    m_rowHeight = std::max(1, metrics.lineSpacing());
    const bool pictures = metrics.inFontUcs4(0x2400) && metrics.inFontUcs4(0x240D) && metrics.inFontUcs4(0x2421);
    m_symbols = pictures ? ByteDisplay::Symbols::Pictures : ByteDisplay::Symbols::Names;
}

void TextBoxView::setFontCoverage(std::shared_ptr<const FontCoverage> coverage)
{
    m_fontCoverage = std::move(coverage);
    relayoutAll();
}

void TextBoxView::relayoutAll()
{
    m_layouts.clear();
    takeFontMetrics();
    m_layoutWidth = viewport()->width();
    m_lines.setBytesPerRow(*m_model, bytesPerRow());
    m_rows.reset(m_lines);
    layOutVisibleRows();
    syncScrollBar();
    viewport()->update();
}

// --- Layout and rows ----------------------------------------------------------------------

qreal TextBoxView::textWidth() const
{
    return std::max(1, viewport()->width() - 2 * kMarginX);
}

// For the rows of lines that were never laid out.
qreal TextBoxView::bytesPerRow() const
{
    const qreal charWidth = QFontMetricsF(font()).averageCharWidth();
    return charWidth > 0 ? textWidth() / charWidth : 1;
}

int TextBoxView::visibleRows() const
{
    return std::max(1, (viewport()->height() - kMarginTop) / m_rowHeight);
}

// Painting and every caret or row query come here; the layouts made fill the cache and make
// the row counts of the lines exact.
std::shared_ptr<const LineLayout> TextBoxView::layoutOf(qsizetype line) const
{
    if (auto cached = m_layouts.find(line))
        return cached;
    QColor faint = palette().color(QPalette::Text);
    faint.setAlphaF(faint.alphaF() * ByteDisplay::kFaintOpacity);
    const qint64 start = m_lines.start(line);
    const QByteArray bytes = m_model->mid(start, m_lines.end(line) - start);
    const LineLayout::Style style{font(), layoutDirection(), faint, textWidth(), m_rowHeight, m_symbols,
                                  m_fontCoverage.get()};
    auto layout = LineLayout::create(start, bytes, style);
    m_rows.setExact(line, std::max(1, layout->rows()));
    m_layouts.insert(line, layout);
    return layout;
}

RowPos TextBoxView::rowOf(qint64 pos) const
{
    pos = std::clamp<qint64>(pos, 0, m_model->size());
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    return {line, layout->rowOfChar(layout->text.charOfByte(int(pos - layout->start)))};
}

RowPos TextBoxView::topRow() const
{
    return rowOf(m_topByte);
}

RowPos TextBoxView::lastRow() const
{
    const qsizetype line = m_lines.count() - 1;
    return {line, layoutOf(line)->rows() - 1};
}

bool TextBoxView::nextRow(RowPos &pos) const
{
    if (pos.row + 1 < layoutOf(pos.line)->rows()) {
        ++pos.row;
        return true;
    }
    if (pos.line + 1 < m_lines.count()) {
        pos = {pos.line + 1, 0};
        return true;
    }
    return false;
}

bool TextBoxView::previousRow(RowPos &pos) const
{
    if (pos.row > 0) {
        --pos.row;
        return true;
    }
    if (pos.line > 0) {
        pos = {pos.line - 1, layoutOf(pos.line - 1)->rows() - 1};
        return true;
    }
    return false;
}

qint64 TextBoxView::rowStart(const RowPos &pos) const
{
    const auto layout = layoutOf(pos.line);
    const ByteDisplay::LineText &text = layout->text;
    return layout->start + text.cellBytes[size_t(text.cellAtChar(layout->row(pos.row).textStart()))];
}

// The last caret position shown on the row: a row that continues on the next one ends before
// its last cell, since its end is shown at the start of the next row.
qint64 TextBoxView::rowEnd(const RowPos &pos) const
{
    const auto layout = layoutOf(pos.line);
    const ByteDisplay::LineText &text = layout->text;
    if (pos.row == layout->rows() - 1) {
        if (text.endsWithLineBreak)
            return layout->end - 1;
        if (layout->end == m_model->size())
            return layout->end;
    }
    const QTextLine row = layout->row(pos.row);
    const int firstCell = text.cellAtChar(row.textStart());
    const int nextRowCell = text.cellAtChar(row.textStart() + row.textLength());
    return layout->start + text.cellBytes[size_t(std::max(firstCell, nextRowCell - 1))];
}

qint64 TextBoxView::positionAtX(const RowPos &pos, qreal x) const
{
    const auto layout = layoutOf(pos.line);
    const ByteDisplay::LineText &text = layout->text;
    const QTextLine row = layout->row(pos.row);
    const int ch = row.xToCursor(x, QTextLine::CursorBetweenCharacters);
    int cell = text.cellAtChar(ch);
    if (cell < text.cellCount() && text.cellChars[size_t(cell)] != ch) {
        // Inside a cell of several characters: take the nearer edge.
        const qreal left = row.cursorToX(text.cellChars[size_t(cell)]);
        const qreal right = row.cursorToX(text.cellChars[size_t(cell) + 1]);
        if (std::abs(x - right) < std::abs(x - left))
            ++cell;
    }
    const qint64 at = layout->start + text.cellBytes[size_t(cell)];
    return std::clamp(at, rowStart(pos), rowEnd(pos));
}

qreal TextBoxView::xOf(qint64 pos) const
{
    const RowPos row = rowOf(pos);
    const auto layout = layoutOf(row.line);
    return layout->row(row.row).cursorToX(layout->text.charOfByte(int(pos - layout->start)));
}

QRect TextBoxView::cursorRect(qint64 pos) const
{
    const RowPos target = rowOf(pos);
    RowPos row = topRow();
    if (target < row)
        return {};
    for (int index = 0; index <= visibleRows(); ++index) {
        if (row == target)
            return QRect(kMarginX + int(xOf(pos)), kMarginTop + index * m_rowHeight, 1, m_rowHeight);
        if (!nextRow(row))
            break;
    }
    return {};
}

qint64 TextBoxView::hitTest(const QPointF &point) const
{
    const int rows = visibleRows();
    const int index = std::clamp(int(std::floor((point.y() - kMarginTop) / m_rowHeight)), -rows, 2 * rows);
    RowPos pos = topRow();
    for (int i = 0; i < -index; ++i) {
        if (!previousRow(pos))
            return 0;
    }
    for (int i = 0; i < index; ++i) {
        if (!nextRow(pos))
            return m_model->size();
    }
    return positionAtX(pos, point.x() - kMarginX);
}

// --- Scrolling ----------------------------------------------------------------------------

void TextBoxView::setTop(const RowPos &pos)
{
    m_topByte = rowStart(pos);
}

void TextBoxView::scrollToRow(qint64 row)
{
    const auto [line, inLine] = m_rows.locate(row);
    setTop({line, std::min(inLine, layoutOf(line)->rows() - 1)});
}

void TextBoxView::scrollToEnd()
{
    RowPos pos = lastRow();
    for (int i = 1; i < visibleRows(); ++i) {
        if (!previousRow(pos))
            break;
    }
    setTop(pos);
}

void TextBoxView::ensureVisible(qint64 target)
{
    const RowPos caret = rowOf(target);
    RowPos pos = topRow();
    if (caret < pos) {
        setTop(caret);
        return;
    }
    const int rows = visibleRows();
    for (int i = 0; i < rows; ++i) {
        if (pos == caret)
            return;
        if (!nextRow(pos))
            break;
    }
    // Below the screen: the caret's row becomes the last one.
    pos = caret;
    for (int i = 1; i < rows; ++i) {
        if (!previousRow(pos))
            break;
    }
    setTop(pos);
}

// Lays out the lines on screen, so that their row counts are exact, and keeps the screen
// filled when the text below the top got shorter.
void TextBoxView::layOutVisibleRows()
{
    RowPos pos = topRow();
    for (int i = 1; i < visibleRows(); ++i) {
        if (!nextRow(pos)) {
            scrollToEnd();
            return;
        }
    }
    nextRow(pos); // the partly visible row at the bottom
}

void TextBoxView::syncScrollBar()
{
    QScrollBar *bar = verticalScrollBar();
    const int page = visibleRows();
    const RowPos top = topRow();
    const qint64 value = m_rows.prefix(top.line) + top.row;
    const qint64 maximum = std::max(value, m_rows.total() - page);
    m_syncingScrollBar = true;
    bar->setRange(0, int(std::min<qint64>(maximum, INT_MAX)));
    bar->setPageStep(page);
    bar->setSingleStep(1);
    if (!bar->isSliderDown())
        bar->setValue(int(std::min<qint64>(value, INT_MAX)));
    m_syncingScrollBar = false;
}

void TextBoxView::scrollContentsBy(int /*dx*/, int /*dy*/)
{
    if (m_syncingScrollBar)
        return;
    const QScrollBar *bar = verticalScrollBar();
    if (bar->value() > 0 && bar->value() >= bar->maximum())
        scrollToEnd();
    else
        scrollToRow(bar->value());
    layOutVisibleRows();
    if (!bar->isSliderDown())
        syncScrollBar();
    viewport()->update();
}

// --- Painting -----------------------------------------------------------------------------

void TextBoxView::paintEvent(QPaintEvent * /*event*/)
{
    QElapsedTimer cost;
    cost.start();
    const auto shown = qScopeGuard([this, &cost] {
        m_lastPaintUs = cost.nsecsElapsed() / 1000;
        if (m_paintedSize < 0)
            return;
        m_displayedSize = m_paintedSize;
        m_paintedSize = -1;
        emit viewCaughtUp();
    });
    QPainter painter(viewport());
    const QPalette &pal = palette();
    const QColor textColor = pal.color(QPalette::Text);
    painter.setPen(textColor);
    const QRect area = viewport()->rect().adjusted(0, kMarginTop, 0, 0);
    painter.setClipRect(area);

    const qint64 selectionFrom = m_model->selectionStart();
    const qint64 selectionTo = m_model->selectionEnd();
    const qint64 caret = m_model->selStart();
    const bool showCaret = hasFocus() && m_caretShown;
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(pal.brush(QPalette::Highlight));
    selectedFormat.setForeground(pal.brush(QPalette::HighlightedText));
    const qreal breakWidth = QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' '));

    const RowPos top = topRow();
    qreal lineTop = kMarginTop - qreal(top.row) * m_rowHeight;
    for (qsizetype line = top.line; line < m_lines.count() && lineTop < area.bottom() + 1; ++line) {
        const auto layout = layoutOf(line);
        const ByteDisplay::LineText &text = layout->text;
        const QPointF origin(kMarginX, lineTop);

        QList<QTextLayout::FormatRange> selections;
        if (selectionFrom < selectionTo && selectionFrom < layout->end && selectionTo > layout->start) {
            const int from = text.charOfByte(int(std::max(selectionFrom, layout->start) - layout->start));
            const int to = text.charOfByte(int(std::min(selectionTo, layout->end) - layout->start));
            if (to > from) {
                QTextLayout::FormatRange range;
                range.start = from;
                range.length = to - from;
                range.format = selectedFormat;
                selections.append(range);
            }
            if (text.endsWithLineBreak && selectionTo >= layout->end) {
                // A selected line break shows as a space-wide mark after the line.
                const QTextLine last = layout->row(layout->rows() - 1);
                painter.fillRect(QRectF(origin.x() + last.naturalTextWidth(),
                                        lineTop + last.y(), breakWidth, m_rowHeight),
                                 pal.brush(QPalette::Highlight));
            }
        }
        layout->layout.draw(&painter, origin, selections, area);

        if (showCaret && caret >= layout->start && m_lines.lineAt(caret) == line) {
            const int ch = text.charOfByte(int(caret - layout->start));
            const QTextLine row = layout->row(layout->rowOfChar(ch));
            painter.fillRect(QRectF(origin.x() + row.cursorToX(ch), lineTop + row.y(), 1, m_rowHeight),
                             textColor);
        }
        lineTop += qreal(layout->rows()) * m_rowHeight;
    }
}

// --- Caret movement -----------------------------------------------------------------------

qint64 TextBoxView::previousBoundary(qint64 pos) const
{
    if (pos <= 0)
        return 0;
    // The cell that holds the byte before pos: its start.
    const qsizetype line = m_lines.lineAt(pos - 1);
    const auto layout = layoutOf(line);
    const ByteDisplay::LineText &text = layout->text;
    return layout->start + text.cellBytes[size_t(text.cellAtByte(int(pos - 1 - layout->start)))];
}

qint64 TextBoxView::nextBoundary(qint64 pos) const
{
    if (pos >= m_model->size())
        return m_model->size();
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    const ByteDisplay::LineText &text = layout->text;
    return layout->start + text.cellBytes[size_t(text.cellAtByte(int(pos - layout->start))) + 1];
}

// Word moves stay inside the display line, so that a long run of binary data is never scanned.
qint64 TextBoxView::wordLeft(qint64 pos) const
{
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    int cell = layout->text.cellAtByte(int(pos - layout->start));
    if (cell == 0)
        return previousBoundary(pos);
    while (cell > 0 && layout->classOf(cell - 1) == CellClass::Space)
        --cell;
    if (cell > 0) {
        const CellClass kind = layout->classOf(cell - 1);
        while (cell > 0 && layout->classOf(cell - 1) == kind)
            --cell;
    }
    return layout->start + layout->text.cellBytes[size_t(cell)];
}

qint64 TextBoxView::wordRight(qint64 pos) const
{
    const qsizetype line = m_lines.lineAt(pos);
    const auto layout = layoutOf(line);
    const int cells = layout->text.cellCount();
    int cell = layout->text.cellAtByte(int(pos - layout->start));
    if (cell >= cells)
        return pos;
    const CellClass kind = layout->classOf(cell);
    if (kind == CellClass::LineBreak)
        return layout->end;
    if (kind != CellClass::Space) {
        while (cell < cells && layout->classOf(cell) == kind)
            ++cell;
    }
    while (cell < cells && layout->classOf(cell) == CellClass::Space)
        ++cell;
    return layout->start + layout->text.cellBytes[size_t(cell)];
}

// The run of cells of one kind around pos, inside its display line.
std::pair<qint64, qint64> TextBoxView::wordAt(qint64 pos) const
{
    const auto layout = layoutOf(m_lines.lineAt(pos));
    const ByteDisplay::LineText &text = layout->text;
    const int cells = text.cellCount();
    if (cells == 0)
        return {pos, pos};
    int first = std::min(text.cellAtByte(int(pos - layout->start)), cells - 1);
    const CellClass kind = layout->classOf(first);
    int last = first + 1;
    while (first > 0 && layout->classOf(first - 1) == kind)
        --first;
    while (last < cells && layout->classOf(last) == kind)
        ++last;
    return {layout->start + text.cellBytes[size_t(first)], layout->start + text.cellBytes[size_t(last)]};
}

void TextBoxView::moveCaret(qint64 pos, bool extend)
{
    m_preferredX = -1;
    if (extend)
        m_model->setSelection(m_model->anchor(), pos);
    else
        m_model->setSelStart(pos);
    refresh();
}

void TextBoxView::moveVertically(int rows, bool extend)
{
    const qreal x = m_preferredX >= 0 ? m_preferredX : xOf(m_model->selStart());
    RowPos pos = rowOf(m_model->selStart());
    int moved = 0;
    for (; moved < std::abs(rows); ++moved) {
        if (!(rows > 0 ? nextRow(pos) : previousRow(pos)))
            break;
    }
    qint64 target = positionAtX(pos, x);
    if (moved == 0)
        target = rows > 0 ? m_model->size() : 0;
    if (std::abs(rows) > 1) {
        // A page key scrolls the screen along with the caret.
        RowPos top = topRow();
        for (int i = 0; i < moved; ++i) {
            if (!(rows > 0 ? nextRow(top) : previousRow(top)))
                break;
        }
        setTop(top);
    }
    moveCaret(target, extend);
    m_preferredX = x;
}

// --- Editing ------------------------------------------------------------------------------

void TextBoxView::replaceRange(qint64 from, qint64 to, const QByteArray &bytes, bool typing)
{
    if (from == to && bytes.isEmpty())
        return;
    m_history.record({from, m_model->mid(from, to - from), bytes, m_model->anchor(), m_model->selStart()},
                      typing);
    m_applyingEdit = true;
    m_model->replace(from, to - from, bytes);
    m_model->setSelStart(from + bytes.size());
    m_applyingEdit = false;
    m_preferredX = -1;
    refresh();
}

void TextBoxView::typeText(const QString &text)
{
    replaceRange(m_model->selectionStart(), m_model->selectionEnd(), text.toUtf8(), true);
}

void TextBoxView::undo()
{
    if (!m_history.canUndo())
        return;
    const EditHistory::Step step = m_history.takeUndo();
    m_applyingEdit = true;
    m_model->replace(step.pos, step.inserted.size(), step.removed);
    m_model->setSelection(step.anchorBefore, step.caretBefore);
    m_applyingEdit = false;
    refresh();
}

void TextBoxView::redo()
{
    if (!m_history.canRedo())
        return;
    const EditHistory::Step step = m_history.takeRedo();
    m_applyingEdit = true;
    m_model->replace(step.pos, step.removed.size(), step.inserted);
    m_model->setSelStart(step.pos + step.inserted.size());
    m_applyingEdit = false;
    refresh();
}

void TextBoxView::copy()
{
    if (!m_model->hasSelection())
        return;
    const QByteArray bytes = m_model->mid(m_model->selectionStart(),
                                          m_model->selectionEnd() - m_model->selectionStart());
    // Other programs get text; a box gets the bytes back exactly, also those that are not UTF-8.
    auto *data = new QMimeData;
    data->setText(QString::fromUtf8(bytes));
    data->setData(QLatin1String(kBytesMimeType), bytes);
    QGuiApplication::clipboard()->setMimeData(data);
}

void TextBoxView::cut()
{
    if (!m_model->hasSelection())
        return;
    copy();
    deleteSelection();
}

bool TextBoxView::canPaste() const
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    return data && (data->hasFormat(QLatin1String(kBytesMimeType)) || !data->text().isEmpty());
}

void TextBoxView::paste()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data)
        return;
    const QByteArray bytes = data->hasFormat(QLatin1String(kBytesMimeType)) ? data->data(QLatin1String(kBytesMimeType))
                                                                             : withCrLf(data->text());
    if (!bytes.isEmpty())
        replaceRange(m_model->selectionStart(), m_model->selectionEnd(), bytes, false);
}

void TextBoxView::deleteSelection()
{
    replaceRange(m_model->selectionStart(), m_model->selectionEnd(), QByteArray(), false);
}

void TextBoxView::selectAll()
{
    m_model->setSelection(0, m_model->size());
    refresh();
}

// --- Events -------------------------------------------------------------------------------

bool TextBoxView::isEditingShortcut(QKeyEvent *event) const
{
    static constexpr QKeySequence::StandardKey kKeys[] = {
        QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste,
        QKeySequence::Undo, QKeySequence::Redo, QKeySequence::Delete,
    };
    if (std::any_of(std::begin(kKeys), std::end(kKeys), [event](auto key) { return event->matches(key); }))
        return true;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        return modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier;
    case Qt::Key_Y:
    case Qt::Key_Z:
        return modifiers == Qt::ControlModifier;
    default:
        return modifiers == Qt::NoModifier && isTypedText(event->text());
    }
}

bool TextBoxView::handleShortcut(QKeyEvent *event)
{
    const QKeyCombination combination = event->keyCombination();
    if (event->matches(QKeySequence::SelectAll))
        selectAll();
    else if (event->matches(QKeySequence::Copy))
        copy();
    else if (event->matches(QKeySequence::Cut))
        cut();
    else if (event->matches(QKeySequence::Paste))
        paste();
    else if (event->matches(QKeySequence::Undo))
        undo();
    else if (event->matches(QKeySequence::Redo) || combination == (Qt::ControlModifier | Qt::Key_Y)
             || combination == (Qt::ControlModifier | Qt::ShiftModifier | Qt::Key_Z))
        redo();
    else
        return false;
    return true;
}

bool TextBoxView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys that the box uses are not the window's shortcuts while it has the focus.
        auto *keyEvent = static_cast<QKeyEvent *>(event);
        if (isEditingShortcut(keyEvent)) {
            keyEvent->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool TextBoxView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (viewport()->width() != m_layoutWidth) {
            relayoutAll();
        } else {
            layOutVisibleRows();
            syncScrollBar();
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TextBoxView::keyPressEvent(QKeyEvent *event)
{
    if (handleShortcut(event))
        return;
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    const qint64 caret = m_model->selStart();
    const bool collapse = !extend && m_model->hasSelection();
    switch (event->key()) {
    case Qt::Key_Left:
        moveCaret(control ? wordLeft(caret) : collapse ? m_model->selectionStart() : previousBoundary(caret),
                  extend);
        return;
    case Qt::Key_Right:
        moveCaret(control ? wordRight(caret) : collapse ? m_model->selectionEnd() : nextBoundary(caret),
                  extend);
        return;
    case Qt::Key_Up:
        moveVertically(-1, extend);
        return;
    case Qt::Key_Down:
        moveVertically(1, extend);
        return;
    case Qt::Key_PageUp:
        moveVertically(-visibleRows(), extend);
        return;
    case Qt::Key_PageDown:
        moveVertically(visibleRows(), extend);
        return;
    case Qt::Key_Home:
        moveCaret(control ? 0 : rowStart(rowOf(caret)), extend);
        return;
    case Qt::Key_End:
        moveCaret(control ? m_model->size() : rowEnd(rowOf(caret)), extend);
        return;
    case Qt::Key_Backspace:
        if (m_model->hasSelection()) {
            deleteSelection();
        } else if (caret > 0) {
            // A line break that Enter typed goes as a whole.
            qint64 from = previousBoundary(caret);
            if (caret - from == 1 && from > 0 && m_model->at(from) == '\n' && m_model->at(from - 1) == '\r')
                --from;
            replaceRange(from, caret, QByteArray(), false);
        }
        return;
    case Qt::Key_Delete:
        if (m_model->hasSelection()) {
            deleteSelection();
        } else if (caret < m_model->size()) {
            qint64 to = nextBoundary(caret);
            if (to - caret == 1 && to < m_model->size() && m_model->at(caret) == '\r' && m_model->at(to) == '\n')
                ++to;
            replaceRange(caret, to, QByteArray(), false);
        }
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        replaceRange(m_model->selectionStart(), m_model->selectionEnd(), QByteArrayLiteral("\r\n"), false);
        return;
    default:
        break;
    }
    // AltGr arrives as Ctrl+Alt on some systems.
    const bool commandKey = control && !(event->modifiers() & Qt::AltModifier);
    if (!commandKey && isTypedText(event->text())) {
        typeText(event->text());
        return;
    }
    event->ignore();
}

void TextBoxView::inputMethodEvent(QInputMethodEvent *event)
{
    if (!event->commitString().isEmpty())
        typeText(event->commitString());
    event->accept();
}

QVariant TextBoxView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return cursorRect(m_model->selStart()).translated(viewport()->pos());
    case Qt::ImFont:
        return font();
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImSurroundingText:
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
        // The caret's display line is context enough, and bounded.
        const qint64 caret = m_model->selStart();
        const auto layout = layoutOf(m_lines.lineAt(caret));
        if (query == Qt::ImSurroundingText)
            return layout->text.text;
        qint64 pos = query == Qt::ImCursorPosition ? caret : m_model->anchor();
        pos = std::clamp(pos, layout->start, layout->end);
        return layout->text.charOfByte(int(pos - layout->start));
    }
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void TextBoxView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const qint64 pos = hitTest(event->position());
    m_selecting = true;
    moveCaret(pos, event->modifiers() & Qt::ShiftModifier);
}

void TextBoxView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    const qint64 pos = hitTest(event->position());
    if (pos != m_model->selStart())
        moveCaret(pos, true);
}

void TextBoxView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_selecting = false;
}

void TextBoxView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_model->isEmpty())
        return;
    const auto [first, last] = wordAt(hitTest(event->position()));
    m_model->setSelection(first, last);
    refresh();
}

void TextBoxView::contextMenuEvent(QContextMenuEvent *event)
{
    const bool selection = m_model->hasSelection();
    QMenu menu(this);
    auto add = [&menu, this](const QString &text, bool enabled, void (TextBoxView::*slot)()) {
        QAction *action = menu.addAction(text, this, slot);
        action->setEnabled(enabled);
    };
    add(tr("&Undo"), isUndoAvailable(), &TextBoxView::undo);
    add(tr("&Redo"), isRedoAvailable(), &TextBoxView::redo);
    menu.addSeparator();
    add(tr("Cu&t"), selection, &TextBoxView::cut);
    add(tr("&Copy"), selection, &TextBoxView::copy);
    add(tr("&Paste"), canPaste(), &TextBoxView::paste);
    add(tr("Delete"), selection, &TextBoxView::deleteSelection);
    menu.addSeparator();
    add(tr("Select &All"), !m_model->isEmpty(), &TextBoxView::selectAll);
    // Actions the owner added to the box (QWidget::addAction) follow the editing ones.
    if (!actions().isEmpty()) {
        menu.addSeparator();
        menu.addActions(actions());
    }
    menu.exec(event->globalPos());
}

void TextBoxView::restartBlink()
{
    m_caretShown = true;
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flashTime >= 2)
        m_blinkTimer.start(flashTime / 2, this);
    else
        m_blinkTimer.stop();
}

void TextBoxView::focusInEvent(QFocusEvent *event)
{
    restartBlink();
    viewport()->update();
    QAbstractScrollArea::focusInEvent(event);
}

void TextBoxView::focusOutEvent(QFocusEvent *event)
{
    m_blinkTimer.stop();
    m_selecting = false;
    viewport()->update();
    QAbstractScrollArea::focusOutEvent(event);
}

void TextBoxView::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::FontChange:
        relayoutAll();
        break;
    case QEvent::PaletteChange:
    case QEvent::EnabledChange:
        // The faint colour is part of each layout.
        m_layouts.clear();
        viewport()->update();
        break;
    default:
        break;
    }
    QAbstractScrollArea::changeEvent(event);
}

void TextBoxView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_blinkTimer.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    m_caretShown = !m_caretShown;
    viewport()->update(cursorRect(m_model->selStart()).adjusted(-1, 0, 1, 0));
}
