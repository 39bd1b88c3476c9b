#include "PaintPacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <utility>

PaintPacer::PaintPacer(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    m_endOfFrame.setSingleShot(true);
    m_endOfFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_endOfFrame, &QTimer::timeout, this, &PaintPacer::paintNow);
    window->installEventFilter(this);
}

bool PaintPacer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window || event->type() != QEvent::UpdateRequest || m_delivering)
        return false;
    const qint64 since = m_sinceLastPaint.isValid() ? m_sinceLastPaint.elapsed() : kFrameMs;
    if (since >= kFrameMs) {
        m_sinceLastPaint.start();
        return false;
    }
    // Qt posts no further request until this one is handled, so the changes meanwhile gather
    // in its dirty region and go in the one paint at the end of the frame.
    if (!m_endOfFrame.isActive())
        m_endOfFrame.start(int(kFrameMs - since));
    return true;
}

void PaintPacer::paintNow()
{
    m_sinceLastPaint.start();
    m_delivering = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(m_window, &request);
    m_delivering = false;
}
