/*
 * Keeps the line index, the row geometry, the undo history and the screen in step with a model of
 * bytes. Signals from the model update index and geometry at once, while showing the result waits
 * for a single-shot timer whose interval follows the measured cost; caret moves and edits made
 * here call refresh directly. Those edits set m_applyingEdit, by which the signal handlers tell
 * them from changes made elsewhere. A refresh lays out the visible rows, then sets the scroll bar,
 * then asks for a paint, and viewCaughtUp follows once that paint is done, or immediately if the
 * window isn't exposed.
 */
#include "textview/TextBoxView.h"

#include "text/TextBoxModel.h"
#include "textview/TextBoxAccessible.h"
#include "textview/TextBoxClipboard.h"
#include "store/DiskBudget.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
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

// Updates caused by the model are shown at most this often.
constexpr int kRefreshIntervalMs = 30;

} // namespace

TextBoxView::TextBoxView(QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_model(new TextBoxModel(this))
    , m_chunkScans(std::make_shared<ByteDisplay::ChunkScanCache>())
    , m_geometry(*this, *m_model, m_lines)
    , m_painter(*this, *m_model, m_lines, m_geometry)
    , m_keys(*this)
{
    // A bar that is always there keeps the viewport width steady; each change of that width costs
    // a complete new layout in viewportEvent.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll bar moves with every refresh of a growing box. Opaque, in the colour that
    // shows behind it, it is repainted alone, not the box, the frame it sits in and the window.
    verticalScrollBar()->setBackgroundRole(QPalette::Window);
    verticalScrollBar()->setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    m_geometry.takeFontMetrics();

    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setTimerType(Qt::CoarseTimer);
    m_refreshTimer.setInterval(kRefreshIntervalMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &TextBoxView::refresh);

    connect(m_model, &TextBoxModel::textReset, this, &TextBoxView::onTextReset);
    connect(m_model, &TextBoxModel::appended, this, &TextBoxView::onAppended);
    connect(m_model, &TextBoxModel::edited, this, &TextBoxView::onEdited);
    connect(m_model, &TextBoxModel::selectionChanged, this, &TextBoxView::onSelectionChanged);
    connect(m_model, &TextBoxModel::olderBytesDropped, this, &TextBoxView::showDroppedMarker);
    // A beginning dropped for the disk budget ends at a line start, so that the index keeps
    // every line after it instead of scanning the rest of the box again: a long run without
    // line feeds would otherwise be read again whole.
    m_model->setDropAlignment([this](qint64 from) {
        // At or past the end of the indexed bytes there is no line to align to.
        if (from >= m_lines.size())
            return from;
        const qsizetype line = m_lines.lineAt(from);
        // With lines at 0, 100 and 250, a drop at 100 stays there and one at 120 moves on to 250.
        // Within the last line there is no later start, so a drop at 300 stays at 300.
        if (m_lines.start(line) >= from || line + 1 >= m_lines.count())
            return std::max(from, m_lines.start(line));
        return m_lines.start(line + 1);
    });
    // While the slider is held, syncScrollBar leaves its value alone, so the bar catches up with
    // the real top row on release.
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, &TextBoxView::syncScrollBar);

    m_lines.setBytesPerRow(*m_model, m_geometry.bytesPerRow());
    m_geometry.resetRows();

    // A static initialiser runs once per process, so further boxes don't install the factory
    // again.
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
    // Both boxes then use one cache, so a reset or an edit in either empties it for both.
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

QString TextBoxView::droppedMarkerText() const
{
    // isHidden tells the label's own state, so the text is also returned while the window itself
    // isn't on screen.
    return m_droppedMarker && !m_droppedMarker->isHidden() ? m_droppedMarker->text() : QString();
}

void TextBoxView::showDroppedMarker()
{
    const qint64 dropped = m_model->droppedBytes();
    if (dropped == 0) {
        if (m_droppedMarker && !m_droppedMarker->isHidden()) {
            m_droppedMarker->hide();
            setViewportMargins(0, 0, 0, 0);
        }
        return;
    }
    if (!m_droppedMarker) {
        // A line of its own above the text, in the colours of a selection's opposite, so that
        // nobody takes it for traffic.
        m_droppedMarker = new QLabel(this);
        m_droppedMarker->setObjectName(QStringLiteral("droppedMarker"));
        m_droppedMarker->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_droppedMarker->setIndent(TextBoxGeometry::kMarginX);
        m_droppedMarker->setAutoFillBackground(true);
        m_droppedMarker->setBackgroundRole(QPalette::ToolTipBase);
        m_droppedMarker->setForegroundRole(QPalette::ToolTipText);
        QFont italic = font();
        italic.setItalic(true);
        m_droppedMarker->setFont(italic);
    }
    m_droppedMarker->setText(DiskBudget::droppedText(dropped));
    // A label just created counts as hidden too, so the margin is set on the first showing and not
    // again for each new count.
    if (m_droppedMarker->isHidden()) {
        setViewportMargins(0, m_geometry.rowHeight() + 2, 0, 0);
        m_droppedMarker->show();
    }
    // The resize caused by the new margin comes while the label is still hidden, when placing it
    // does nothing, so it is placed here once more.
    placeDroppedMarker();
}

void TextBoxView::placeDroppedMarker()
{
    if (!m_droppedMarker || m_droppedMarker->isHidden())
        return;
    const QRect area = viewport()->geometry();
    // Fills the strip that the margin leaves above the viewport, so this height must equal the
    // margin set in showDroppedMarker.
    m_droppedMarker->setGeometry(area.left(), area.top() - (m_geometry.rowHeight() + 2), area.width(),
                                 m_geometry.rowHeight() + 2);
}

void TextBoxView::onTextReset()
{
    showDroppedMarker();
    // A cleared box gives its memory back, also the chunk that the cache would hold.
    m_chunkScans->clear();
    // The index is renewed before resetRows, which reads its lines to estimate the rows.
    if (!m_lines.setBytesPerRow(*m_model, m_geometry.bytesPerRow()))
        m_lines.rebuild(*m_model);
    m_geometry.resetRows();
    m_geometry.clearLayouts();
    // Recorded steps hold byte positions in the old text and can't be applied to the new one.
    m_history.clear();
    m_geometry.setTopByte(0);
    scheduleRefresh();
}

void TextBoxView::onAppended(qint64 /*oldSize*/)
{
    const DisplayLineIndex::Change change = m_lines.appended(*m_model, m_chunkScans.get());
    m_geometry.replaceRows(change);
    // Layouts before the first changed line stay in use, which keeps a growing box from laying out
    // its unchanged lines again. The history stays as well, since appending moves no earlier byte.
    m_geometry.dropLayoutsFrom(change.first);
    scheduleRefresh();
}

void TextBoxView::onEdited(qint64 pos, qint64 removed, qint64 inserted)
{
    // The cached scans describe bytes as they were before the edit.
    m_chunkScans->clear();
    const DisplayLineIndex::Change change = m_lines.edited(*m_model, pos, removed, inserted);
    m_geometry.replaceRows(change);
    // Line numbers after the edit may have moved.
    m_geometry.clearLayouts();
    const qint64 top = m_geometry.topByte();
    // Keeps the same text at the top. If 10 bytes at 100 become 4, a top at 150 moves to 144, one
    // at 105 lies in the removed part and goes to 100, and one at 80 stays.
    if (top >= pos + removed)
        m_geometry.setTopByte(top + inserted - removed);
    else if (top > pos)
        m_geometry.setTopByte(pos);
    // An edit that didn't come from replaceRange, undo or redo shifts bytes under the recorded
    // steps, so their positions no longer hold.
    if (!m_applyingEdit)
        m_history.clear();
    scheduleRefresh();
}

void TextBoxView::onSelectionChanged()
{
    // Moving the caret ends the current group of typing. Typing moves the caret as well, but with
    // the flag set, so its group stays open.
    if (!m_applyingEdit)
        m_history.closeGroup();
    m_caretScrollPending = true;
    scheduleRefresh();
}

void TextBoxView::scheduleRefresh()
{
    // A running timer isn't restarted; otherwise data arriving faster than the interval would put
    // off the refresh again and again.
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void TextBoxView::refresh()
{
    // A direct call also covers the refresh that was waiting, so that one is cancelled.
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
        // 1000 µs spent gives 200 ms, 100 µs gives 20 ms and is raised to 30, and anything from
        // 2500 µs up is held at 500 ms. The paint time included is that of the latest paint, as
        // this refresh's own comes later.
        m_refreshTimer.setInterval(int(std::clamp<qint64>(200 * spentUs / 1000, kRefreshIntervalMs, 500)));
    });
    // Only a selection change brings the caret into view, so data that merely arrives doesn't pull
    // a reader back to it.
    if (m_caretScrollPending) {
        m_caretScrollPending = false;
        m_geometry.ensureVisible(m_model->selStart());
        restartBlink();
        if (QAccessible::isActive()) {
            // Accessibility positions are int, so a caret beyond INT_MAX is reported as INT_MAX.
            QAccessibleTextCursorEvent moved(this, int(std::min<qint64>(m_model->selStart(), INT_MAX)));
            QAccessible::updateAccessibility(&moved);
        }
    }
    // Laying out replaces estimated row counts with real ones, so it comes before the scroll bar
    // takes its range from them.
    m_geometry.layOutVisibleRows();
    syncScrollBar();
    // Painting waits for the window's next paint, which takes every box that changed at once,
    // instead of flushing this box to the screen now, between a chunk and the next one.
    const QWindow *handle = window()->windowHandle();
    // An exposed window will paint, and paintEvent then reports the size noted here. Without one
    // no paint may come, so the size counts as displayed right away and whoever waits for
    // viewCaughtUp isn't kept waiting.
    if (viewport()->isVisible() && handle && handle->isExposed()) {
        m_paintedSize = m_model->size();
        viewport()->update();
        return;
    }
    m_displayedSize = m_model->size();
    emit viewCaughtUp();
}

void TextBoxView::setFontCoverage(std::shared_ptr<const FontCoverage> coverage)
{
    m_geometry.setFontCoverage(std::move(coverage));
    relayoutAll();
}

void TextBoxView::relayoutAll()
{
    m_geometry.clearLayouts();
    m_geometry.takeFontMetrics();
    // viewportEvent compares against this width to tell a change that affects wrapping from one of
    // height alone.
    m_layoutWidth = viewport()->width();
    // Bytes per row depend on the font and the width, so the index takes the new value before the
    // row estimates are rebuilt from it.
    m_lines.setBytesPerRow(*m_model, m_geometry.bytesPerRow());
    m_geometry.resetRows();
    m_geometry.layOutVisibleRows();
    syncScrollBar();
    viewport()->update();
}

// --- Scrolling and painting ---------------------------------------------------------------

void TextBoxView::syncScrollBar()
{
    QScrollBar *bar = verticalScrollBar();
    const int page = m_geometry.visibleRows();
    const RowPos top = m_geometry.topRow();
    const qint64 value = m_geometry.rowNumber(top);
    // Never below the current top row, nor negative: 20 rows on a page of 30 give -10, and with
    // the top at 0 the maximum is 0.
    const qint64 maximum = std::max(value, m_geometry.totalRows() - page);
    // Changing the bar calls scrollContentsBy during the call itself; without the flag, the view
    // would be scrolled by its own bookkeeping.
    m_syncingScrollBar = true;
    bar->setRange(0, int(std::min<qint64>(maximum, INT_MAX)));
    bar->setPageStep(page);
    bar->setSingleStep(1);
    // Setting the value during a drag would move the slider away from the mouse.
    if (!bar->isSliderDown())
        bar->setValue(int(std::min<qint64>(value, INT_MAX)));
    m_syncingScrollBar = false;
}

void TextBoxView::scrollContentsBy(int /*dx*/, int /*dy*/)
{
    if (m_syncingScrollBar)
        return;
    const QScrollBar *bar = verticalScrollBar();
    // Row counts of lines not yet laid out are estimates, so the bar's maximum may miss the real
    // last row; the end is looked up instead. The test for > 0 keeps a bar without range at the
    // start.
    if (bar->value() > 0 && bar->value() >= bar->maximum())
        m_geometry.scrollToEnd();
    else
        m_geometry.scrollToRow(bar->value());
    m_geometry.layOutVisibleRows();
    // The layout just made may have corrected row counts, which changes both the range and the top
    // row's number.
    if (!bar->isSliderDown())
        syncScrollBar();
    viewport()->update();
}

void TextBoxView::paintEvent(QPaintEvent * /*event*/)
{
    QElapsedTimer cost;
    cost.start();
    // Declared before the painter and so destroyed after it: painting has ended by the time the
    // cost is taken and viewCaughtUp is emitted.
    const auto shown = qScopeGuard([this, &cost] {
        m_lastPaintUs = cost.nsecsElapsed() / 1000;
        // Negative means that no refresh is waiting for this paint, as with a blinking caret, so
        // nothing is announced.
        if (m_paintedSize < 0)
            return;
        m_displayedSize = m_paintedSize;
        m_paintedSize = -1;
        emit viewCaughtUp();
    });
    QPainter painter(viewport());
    m_painter.paint(painter, hasFocus() && m_caretShown);
}

// --- Caret movement -----------------------------------------------------------------------

void TextBoxView::moveCaret(qint64 pos, bool extend)
{
    // Any other move forgets the column that moveVertically keeps.
    m_preferredX = -1;
    if (extend)
        m_model->setSelection(m_model->anchor(), pos);
    else
        m_model->setSelStart(pos);
    refresh();
}

void TextBoxView::moveVertically(int rows, bool extend)
{
    // The column survives short rows: starting at x = 200 and passing a row only 50 wide, the
    // caret returns to 200 on the next long one.
    const qreal x = m_preferredX >= 0 ? m_preferredX : m_geometry.xOf(m_model->selStart());
    RowPos pos = m_geometry.rowOf(m_model->selStart());
    int moved = 0;
    for (; moved < std::abs(rows); ++moved) {
        if (!(rows > 0 ? m_geometry.nextRow(pos) : m_geometry.previousRow(pos)))
            break;
    }
    qint64 target = m_geometry.positionAtX(pos, x);
    // With no row left in that direction, Up goes to the start of the text and Down to its end.
    if (moved == 0)
        target = rows > 0 ? m_model->size() : 0;
    if (std::abs(rows) > 1) {
        // A page key scrolls the screen along with the caret.
        RowPos top = m_geometry.topRow();
        // The top moves by as many rows as the caret did, not by the full page, and stops early at
        // either end.
        for (int i = 0; i < moved; ++i) {
            if (!(rows > 0 ? m_geometry.nextRow(top) : m_geometry.previousRow(top)))
                break;
        }
        m_geometry.setTop(top);
    }
    moveCaret(target, extend);
    // moveCaret has just reset the column, so it is stored afterwards.
    m_preferredX = x;
}

// --- Editing ------------------------------------------------------------------------------

void TextBoxView::replaceRange(qint64 from, qint64 to, const QByteArray &bytes, bool typing)
{
    // Without this, replacing nothing with nothing would leave an empty step to undo.
    if (from == to && bytes.isEmpty())
        return;
    // Recorded before the model changes, while the bytes to be removed, the anchor and the old
    // caret can still be read.
    m_history.record({from, m_model->mid(from, to - from), bytes, m_model->anchor(), m_model->selStart()},
                      typing);
    // Covers both calls, since replace and setSelStart each reach the handlers above through the
    // model's signals.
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
    // Swaps the step back: if 3 bytes at 10 were replaced by 5, undo replaces those 5 with the old
    // 3, and redo does the reverse.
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
    TextBoxClipboard::put(m_model->mid(m_model->selectionStart(), m_model->selectionEnd() - m_model->selectionStart()));
}

void TextBoxView::cut()
{
    if (!m_model->hasSelection())
        return;
    // Has to come first, as deleteSelection removes the bytes that copy reads.
    copy();
    deleteSelection();
}

bool TextBoxView::canPaste() const
{
    return TextBoxClipboard::canPaste();
}

void TextBoxView::paste()
{
    const QByteArray bytes = TextBoxClipboard::pasted();
    // With nothing to paste the selection stays, instead of being replaced with nothing.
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

bool TextBoxView::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys that the box uses are not the window's shortcuts while it has the focus.
        auto *keyEvent = static_cast<QKeyEvent *>(event);
        // Accepting the override makes Qt deliver the key as an ordinary key press instead of
        // triggering a shortcut.
        if (TextBoxKeys::isEditingShortcut(keyEvent)) {
            keyEvent->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool TextBoxView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        placeDroppedMarker();
        // Wrapping depends on the width alone; a new height only changes how many rows are
        // visible.
        if (viewport()->width() != m_layoutWidth) {
            relayoutAll();
        } else {
            m_geometry.layOutVisibleRows();
            syncScrollBar();
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TextBoxView::keyPressEvent(QKeyEvent *event)
{
    m_keys.keyPress(event);
}

void TextBoxView::inputMethodEvent(QInputMethodEvent *event)
{
    m_keys.inputMethod(event);
}

QVariant TextBoxView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (const std::optional<QVariant> answer = m_keys.inputMethodQuery(query))
        return *answer;
    return QAbstractScrollArea::inputMethodQuery(query);
}

void TextBoxView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const qint64 pos = m_geometry.hitTest(event->position());
    m_selecting = true;
    moveCaret(pos, event->modifiers() & Qt::ShiftModifier);
}

void TextBoxView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    const qint64 pos = m_geometry.hitTest(event->position());
    // moveCaret refreshes without waiting for the timer, so mouse moves within the same position
    // are skipped.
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
    const auto [first, last] = m_geometry.wordAt(m_geometry.hitTest(event->position()));
    // m_selecting isn't set here, so moving the mouse with the button still down keeps the whole
    // word selected.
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
        // The menu doesn't take ownership of these, so they outlive it.
        menu.addActions(actions());
    }
    menu.exec(event->globalPos());
}

void TextBoxView::restartBlink()
{
    m_caretShown = true;
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    // The flash time is a full cycle, shown and hidden, so each half gets one tick: 1000 gives 500
    // ms. Below 2 the half would be 0 or negative; the caret then stays shown without blinking.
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
    // The button's release may go elsewhere once the focus is gone, so the drag ends here.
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
        m_geometry.clearLayouts();
        viewport()->update();
        break;
    default:
        break;
    }
    QAbstractScrollArea::changeEvent(event);
}

void TextBoxView::timerEvent(QTimerEvent *event)
{
    // Timers that the base class started arrive here as well and are passed on.
    if (event->timerId() != m_blinkTimer.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    m_caretShown = !m_caretShown;
    // Repaints just the caret's strip, one pixel wider on each side, rather than the whole text at
    // every blink.
    viewport()->update(m_geometry.cursorRect(m_model->selStart()).adjusted(-1, 0, 1, 0));
}
