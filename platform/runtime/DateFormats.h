#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace DateFormats {

// Days since 30 December 1899 (day 0); 1 January 2000 is 36526.
qint64 serialDayNumber(const QDate &date);

// The day number with at least five digits, zero-padded, never cut: "36526", "00042".
QString dayNumberText(const QDate &date);

// "<short date> hh<sep>mm<sep>ss": the locale's short date, one blank, the 24-hour time with
// two digits each, separated by the locale's time separator.
QString timeStamp(const QDateTime &when, const QLocale &locale);

// The separator that the locale puts between hours and minutes.
QString timeSeparator(const QLocale &locale);

} // namespace DateFormats
