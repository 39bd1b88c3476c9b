#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

class LogWriter;
class WindowRuntime;

namespace GeneralFunctions {

// The suffixes of the two daily traffic logs.
inline constexpr char kClientLogSuffix[] = ".cli.log";
inline constexpr char kServerLogSuffix[] = ".svr.log";

// <folder>/<day number><suffix>: the day's log for one direction, built anew for each entry.
QString DailyLogPath(const QString &folder, const QDate &day, const char *suffix);

// What became of one log entry: no reason when it was written whole (or there was nothing to
// do), otherwise why it, or part of it, was lost.
struct LogEntryResult
{
    QString failure;

    bool ok() const { return failure.isEmpty(); }
    bool failed() const { return !failure.isEmpty(); }
};

// What goes before a time-stamped entry's text: the time stamp and a blank, made once per
// second and locale: putting the date in the locale's short form cost more than writing a
// small entry.
class EntryHeads
{
public:
    QByteArray headFor(const QDateTime &when, const QLocale &locale);

private:
    QDate m_day;
    QTime m_second;
    QLocale m_locale;
    QByteArray m_head;
};

// Appends head, text and CR LF to the file at path, opened and closed for this entry, in one
// write; never throws. An empty path does nothing. Safe on any thread: the write of every log
// entry, whoever makes it.
LogEntryResult AppendEntry(const QString &path, const QByteArray &head, const QByteArray &text);

// Appends one line to the file at path: the time stamp and a blank first when stamp is true,
// then text exactly as given, then CR LF. The file is opened and closed for this one entry.
// An empty path does nothing, and the clock is not read. Failures to open, write or close
// never stop or throw: each step is still attempted, a log entry may be lost and the relay
// goes on. The result says whether the entry was written, for a caller that wants to tell the
// user; it may be ignored.
LogEntryResult AppendToLogFile(const QString &path, bool stamp, QByteArray text, const WindowRuntime &runtime);

// The same routine for the window: the line is made now, as above (the stamp read now), and
// written by writer under ticket, in the order of the tickets, which reports it with what
// became of it. An empty path writes nothing, and the ticket is still reported.
void AppendToLogFile(const QString &path, bool stamp, QByteArray text, const WindowRuntime &runtime, LogWriter &writer,
                     quint64 ticket);

} // namespace GeneralFunctions
