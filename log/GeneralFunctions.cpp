#include "GeneralFunctions.h"

#include "DateFormats.h"
#include "WindowRuntime.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/uio.h>
#endif

namespace GeneralFunctions {

QString DailyLogPath(const QString &folder, const QDate &day, const char *suffix)
{
    return folder + QDir::separator() + DateFormats::dayNumberText(day) + QLatin1String(suffix);
}

void AppendToLogFile(const QString &path, bool stamp, QByteArray text, const WindowRuntime &runtime)
{
    if (path.isEmpty())
        return;
    const QByteArray head = stamp ? DateFormats::timeStamp(runtime.now(), runtime.locale()).toUtf8() + ' ' : QByteArray();
    static constexpr char kLineEnd[] = "\r\n";

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return;
#ifdef Q_OS_UNIX
    // One write call for the whole entry, so that a reader never sees half a time stamp, and
    // without copying the chunk, which can be megabytes.
    iovec parts[] = {{const_cast<char *>(head.constData()), size_t(head.size())},
                     {const_cast<char *>(text.constData()), size_t(text.size())},
                     {const_cast<char *>(kLineEnd), 2}};
    const ssize_t total = ssize_t(head.size() + text.size() + 2);
    ssize_t written = ::writev(file.handle(), parts, 3);
    if (written > 0 && written < total) {
        // A short write (a full disk, a signal): the rest goes in order, as a plain write would.
        const QByteArray whole = head + text + kLineEnd;
        file.write(whole.constData() + written, total - written);
    }
#else
    QByteArray entry;
    entry.reserve(head.size() + text.size() + 2);
    entry.append(head).append(text).append(kLineEnd, 2);
    file.write(entry);
#endif
    file.close();
}

} // namespace GeneralFunctions
