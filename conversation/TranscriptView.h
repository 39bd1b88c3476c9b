#pragma once

#include "conversation/TranscriptModel.h"
#include "conversation/TranscriptPainter.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QTimer>

#include <vector>


namespace conversation {

// Paints a TranscriptModel: only the rows on screen are made. The scroll bar walks the entries
// (a gigabyte has too many rows to count); the wheel and the keys walk rows. While the last
// row is on screen the view follows what arrives; otherwise it stays and counts it.
class TranscriptView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit TranscriptView(TranscriptModel &model, QWidget *parent = nullptr);
    ~TranscriptView() override;

    TranscriptModel &model() const { return m_model; }
    // Characters that no installed font has are drawn as a box (see FontCoverage).
    void setFontCoverage(std::shared_ptr<const FontCoverage> coverage);

    // While following, the end the next paint catches up with.
    RowPos top() const { return m_endPending ? endTop() : m_top; }
    void setTop(const RowPos &pos);
    // Shows pos a few rows below the top, unless it is on screen already.
    void reveal(const RowPos &pos);
    void scrollToEnd();
    bool isFollowing() const { return m_following; }
    // The number of rows that fit.
    int visibleRows() const;
    // The text of the rows on screen, one per line: what assistive tools read.
    QString visibleText() const;
    // The rows on screen as a saved transcript has them (data rows escaped, so every byte
    // reads back): what Copy puts on the clipboard.
    QString visibleFileText() const;

    void setHighlight(const StreamRange &range);
    const StreamRange &highlight() const { return m_highlight; }
    // Highlights bytes [from, to) of the UTF-8 text of an event's line, or of a chunk's header
    // line, instead.
    void setEventHighlight(qint64 entry, qint64 from, qint64 to);
    struct EventHighlight
    {
        qint64 entry = -1;
        qint64 from = 0;
        qint64 to = 0;
    };
    const EventHighlight &eventHighlight() const { return m_eventHighlight; }

    // The model changed under the view: entries were added (count) or everything changed.
    void entriesAdded(qint64 count, qint64 bytes);
    void modelReset();
    // The model's entries moved shift places towards the start (older chunks were dropped):
    // the view keeps showing the same rows, or the first one when those went.
    void entriesMovedUp(qint64 shift);

    // Colours of the two legs (client to server, server to client), from the palette.
    static QColor directionColour(session::Direction direction, const QPalette &palette);

signals:
    // Traffic arrived while the user was scrolled up: how much since they left the end.
    void trafficWhileAway(qint64 entries, qint64 bytes);
    void followingChanged(bool following);
    // The paint thread finished a frame of the end; shown is false when the user had moved
    // meanwhile, so that it was dropped.
    void followingFramePainted(bool shown);
    // About to find the end again: whoever feeds the model can bring it up to date first, so
    // that the frame shows the very newest chunks.
    void catchingUp();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent *event) override;

private:
    void takeFont();
    void scrollRows(int rows);
    // Moves the top without painting; setTop paints too.
    void place(const RowPos &pos);
    RowPos endTop() const;
    // Paints what follows new traffic, spaced so that painting takes a small share of the time.
    void paintWhenDue();
    void paintNow();
    void catchUp();
    void syncScrollBar();
    void syncWidth();
    void updateFollowing();
    bool lastRowVisible() const;
    TranscriptFrame frame() const;
    void renderFollowing();
    void redraw();
    void tellAssistiveTools();

    TranscriptModel &m_model;
    RowPos m_top;
    StreamRange m_highlight;
    EventHighlight m_eventHighlight;
    bool m_following = true;
    // Entries came while following; the view moves to the end when it next paints.
    bool m_endPending = false;
    qint64 m_awayEntries = 0;
    qint64 m_awayBytes = 0;
    int m_leftColumn = 0; // horizontal scroll in pixels
    std::shared_ptr<const FontCoverage> m_fontCoverage;
    // Paints on the window's thread: what the user moved to is painted at once.
    TranscriptPainter m_painter;
    // Paints what follows the traffic on a thread of its own, one frame at a time; the view
    // shows a frame only while nothing changed since it was taken.
    TranscriptPainter m_followPainter;
    QThread m_paintThread;
    QObject m_paintContext; // lives on m_paintThread
    quint64 m_generation = 0; // counts changes of what is shown
    QImage m_frameImage;
    QImage m_spareImage; // a frame no longer shown, painted over by the next one
    quint64 m_frameGeneration = 0;
    bool m_rendering = false;
    bool m_renderAgain = false;
    QElapsedTimer m_sincePaint;
    qint64 m_paintCostNs = 0;
    qint64 m_catchUpCostNs = 0;
    QTimer m_paintLater;
    QString m_toldText; // what assistive tools were last told the view shows
};

} // namespace conversation
