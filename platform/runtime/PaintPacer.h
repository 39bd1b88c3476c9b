#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

// Paints a top-level window at most once a frame.
//
// Qt paints a window on the turn of the event loop after any change to it. A relay that sees
// a thousand short connections a second changes its captions, the client's address and the
// status line a thousand times a second, and painting each change took a third of the
// window's thread. Changes within a frame of the last paint now wait for the frame's end and
// share one paint; a change after a quiet frame is painted at once, as before.
class PaintPacer final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kFrameMs = 16;

    explicit PaintPacer(QWidget *window);
    // A paint waits for the end of the frame.
    bool holdsAPaint() const { return m_endOfFrame.isActive(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void paintNow();

    QWidget *m_window;
    QElapsedTimer m_sinceLastPaint;
    QTimer m_endOfFrame;
    bool m_delivering = false;
};
