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
    return QDateTime::currentDateTime();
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
