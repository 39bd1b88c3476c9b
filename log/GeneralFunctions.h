#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>

class WindowRuntime;

namespace GeneralFunctions {

// The suffixes of the two daily traffic logs.
inline constexpr char kClientLogSuffix[] = ".cli.log";
inline constexpr char kServerLogSuffix[] = ".svr.log";

// <folder>/<day number><suffix>: the day's log for one direction, built anew for each entry.
QString DailyLogPath(const QString &folder, const QDate &day, const char *suffix);

// Appends one line to the file at path: the time stamp and a blank first when stamp is true,
// then text exactly as given, then CR LF. The file is opened and closed for this one entry.
// An empty path does nothing. Failures to open, write or close are ignored: a log entry may
// be lost, but the relay never stops for its log.
void AppendToLogFile(const QString &path, bool stamp, QByteArray text, const WindowRuntime &runtime);

} // namespace GeneralFunctions
