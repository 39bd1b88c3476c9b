#pragma once

#include "conversation/TranscriptModel.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QTimer>

#include <vector>

class QFontMetrics;
class QPainter;

namespace conversation {

// Paints a TranscriptModel: only the rows on screen are made. The scroll bar walks the entries
// (a gigabyte has too many rows to count); the wheel and the keys walk rows. While the last
// row is on screen the view follows what arrives; otherwise it stays and counts it.
class TranscriptView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit TranscriptView(TranscriptModel &model, QWidget *parent = nullptr);

    TranscriptModel &model() const { return m_model; }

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

    void setHighlight(const StreamRange &range);
    const StreamRange &highlight() const { return m_highlight; }

    // The model changed under the view: entries were added (count) or everything changed.
    void entriesAdded(qint64 count, qint64 bytes);
    void modelReset();

    // Colours of the two legs (client to server, server to client), from the palette.
    static QColor directionColour(session::Direction direction, const QPalette &palette);

signals:
    // Traffic arrived while the user was scrolled up: how much since they left the end.
    void trafficWhileAway(qint64 entries, qint64 bytes);
    void followingChanged(bool following);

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
    void updateFollowing();
    bool lastRowVisible() const;
    bool takesOneCellEach(const QString &text, const QFontMetrics &metrics) const;
    void drawDataText(QPainter &painter, const Row &row, int x, int baseline, const QFontMetrics &metrics) const;

    TranscriptModel &m_model;
    RowPos m_top;
    StreamRange m_highlight;
    bool m_following = true;
    // Entries came while following; the view moves to the end when it next paints.
    bool m_endPending = false;
    bool m_syncing = false;
    qint64 m_awayEntries = 0;
    qint64 m_awayBytes = 0;
    int m_leftColumn = 0; // horizontal scroll in pixels
    // Per UTF-16 code unit, for the current font: is it one space wide (filled as met).
    static constexpr qint8 kCellUnknown = -1, kCellOther = 0, kCellOne = 1;
    mutable std::vector<qint8> m_cells;
    QElapsedTimer m_sincePaint;
    qint64 m_paintCostNs = 0;
    qint64 m_catchUpCostNs = 0;
    QTimer m_paintLater;
};

} // namespace conversation
