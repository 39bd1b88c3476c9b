#include "runtime/DateFormats.h"

#include <algorithm>

namespace DateFormats {

qint64 serialDayNumber(const QDate &date)
{
    return QDate(1899, 12, 30).daysTo(date);
}

QString dayNumberText(const QDate &date)
{
    const qint64 day = serialDayNumber(date);
    // Dates before the epoch would need a sign, which the file name never carries.
    return QStringLiteral("%1").arg(qAbs(day), 5, 10, QLatin1Char('0'));
}

QString timeSeparator(const QLocale &locale)
{
    // The first run of characters between the hour and the minute fields of the locale's own
    // time format, e.g. ":" or ".".
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    // A plain search: a QRegularExpression here was compiled anew for every log entry.
    const auto isHour = [](QChar c) { return c == u'h' || c == u'H'; };
    const auto hourAt = std::find_if(format.cbegin(), format.cend(), isHour);
    if (hourAt == format.cend())
        return QStringLiteral(":");
    qsizetype i = hourAt - format.cbegin();
    while (i < format.size() && (format[i] == u'h' || format[i] == u'H'))
        ++i;
    const qsizetype start = i;
    while (i < format.size() && format[i] != u'm')
        ++i;
    QString separator = format.mid(start, i - start);
    separator.remove(u'\'');
    return separator.isEmpty() || i == format.size() ? QStringLiteral(":") : separator;
}

QString timeStamp(const QDateTime &when, const QLocale &locale)
{
    const QString separator = timeSeparator(locale);
    const QTime time = when.time();
    const auto twoDigits = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' + twoDigits(time.hour()) + separator
           + twoDigits(time.minute()) + separator + twoDigits(time.second());
}

} // namespace DateFormats
