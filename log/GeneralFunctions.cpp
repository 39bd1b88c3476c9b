#include "GeneralFunctions.h"

#include "DateFormats.h"
#include "WindowRuntime.h"

#include <QDir>
#include <QFile>

namespace GeneralFunctions {

QString DailyLogPath(const QString &folder, const QDate &day, const char *suffix)
{
    return folder + QDir::separator() + DateFormats::dayNumberText(day) + QLatin1String(suffix);
}

void AppendToLogFile(const QString &path, bool stamp, QByteArray text, const WindowRuntime &runtime)
{
    if (path.isEmpty())
        return;
    if (stamp)
        text.prepend(DateFormats::timeStamp(runtime.now(), runtime.locale()).toUtf8() + ' ');
    text.append("\r\n");

    // One write call for the whole entry, so that a reader never sees half a time stamp.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(text);
    file.close();
}

} // namespace GeneralFunctions
