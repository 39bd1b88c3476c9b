#include "GeneralFunctions.h"

#include "LogWriter.h"

#include "runtime/DateFormats.h"
#include "runtime/WindowRuntime.h"
#include "store/BackgroundFileWriter.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace GeneralFunctions {

QString DailyLogPath(const QString &folder, const QDate &day, const char *suffix)
{
    return folder + QDir::separator() + DateFormats::dayNumberText(day) + QLatin1String(suffix);
}

namespace {

constexpr char kLineEnd[] = "\r\n";

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// One write as far as the system allows, so that a reader never sees half a time stamp, and
// without copying the chunk, which can be megabytes. A failed write still closes the file; the
// first failure is the one returned.
LogEntryResult AppendEntry(const QString &path, const QByteArray &head, const QByteArray &text)
{
    LogEntryResult result;
    if (path.isEmpty())
        return result;
    const auto note = [&result](int error) {
        if (result.ok())
            result.failure = systemReason(error);
    };
    // Plain system calls: the file is opened and closed for every entry, and QFile's own
    // checks around open cost more than the entry itself for a small chunk. A symbolic link
    // planted where the day's file goes is not followed: the open fails like any other and the
    // entry is lost. A new file gets the user's default permissions (0666 less the umask).
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        // ELOOP is how O_NOFOLLOW refuses a link; say so in words a user can act on.
        result.failure = errno == ELOOP ? QStringLiteral("it is a symbolic link, which the log does not follow")
                                        : systemReason(errno);
        return result;
    }
    if (const FileWriteError error = FileWrites::writeFully(fd, {head, text, kLineEnd}))
        note(error.code());
    if (::close(fd) != 0)
        note(errno);
    return result;
}

namespace {

QByteArray stampHead(const QDateTime &when, const QLocale &locale)
{
    return DateFormats::timeStamp(when, locale).toUtf8() + ' ';
}

} // namespace

QByteArray EntryHeads::headFor(const QDateTime &when, const QLocale &locale)
{
    const QTime time = when.time();
    const QTime second(time.hour(), time.minute(), time.second());
    if (m_head.isEmpty() || when.date() != m_day || second != m_second || locale != m_locale) {
        m_day = when.date();
        m_second = second;
        m_locale = locale;
        m_head = stampHead(when, locale);
    }
    return m_head;
}

namespace {

// The one layout of a line's start, for both forms of the routine.
QByteArray headOf(bool stamp, const WindowRuntime &runtime, EntryHeads &heads)
{
    return stamp ? heads.headFor(runtime.now(), runtime.locale()) : QByteArray();
}

} // namespace

LogEntryResult AppendToLogFile(const QString &path, bool stamp, QByteArray text, const WindowRuntime &runtime)
{
    if (path.isEmpty())
        return {};
    EntryHeads heads; // nothing is kept between calls
    return AppendEntry(path, headOf(stamp, runtime, heads), text);
}

void AppendToLogFile(const QString &path, bool stamp, QByteArray text, const WindowRuntime &runtime, LogWriter &writer,
                     quint64 ticket)
{
    if (path.isEmpty()) {
        writer.append(ticket, path, QByteArray(), QByteArray());
        return;
    }
    writer.append(ticket, path, headOf(stamp, runtime, writer.heads()), text);
}

} // namespace GeneralFunctions
