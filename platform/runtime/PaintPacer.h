#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

// Paints a top-level window at most once a frame, so that a flood of short connections,
// which changes the captions, the client's address and the status line with each one, costs
// one paint a frame rather than one per change. Changes within a frame of the last paint wait
// for the frame's end and share one paint; a change after a quiet frame is painted at once.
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
