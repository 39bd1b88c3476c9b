#pragma once

#include "conversation/TranscriptModel.h"

#include <QAbstractScrollArea>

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

    RowPos top() const { return m_top; }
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
    void syncScrollBar();
    void updateFollowing();
    bool lastRowVisible() const;

    TranscriptModel &m_model;
    RowPos m_top;
    StreamRange m_highlight;
    bool m_following = true;
    bool m_syncing = false;
    qint64 m_awayEntries = 0;
    qint64 m_awayBytes = 0;
    int m_leftColumn = 0; // horizontal scroll in pixels
};

} // namespace conversation
