/*
 * Answers the window's questions about its surroundings from Qt, and keeps the clock's UTC offset
 * between calls to now().
 */
#include "runtime/WindowRuntime.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>

QString QtWindowRuntime::applicationFolder() const
{
    return QCoreApplication::applicationDirPath();
}

QDateTime QtWindowRuntime::now() const
{
    // The division must round down before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, where
    // plain division would give second 0.
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    // Zones change their offset on whole seconds.
    const qint64 second = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    if (second != m_offsetSecond) {
        m_offsetSecond = second;
        m_offsetSeconds = QDateTime::fromMSecsSinceEpoch(msecs).offsetFromUtc();
    }
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, m_offsetSeconds);
}

QLocale QtWindowRuntime::locale() const
{
    return QLocale::system();
}

void QtWindowRuntime::yieldToEventPump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

QString QtWindowRuntime::boxStorageParent() const
{
    return QDir::tempPath();
}
