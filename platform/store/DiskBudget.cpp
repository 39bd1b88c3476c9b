/*
 * Turns a typed budget into bytes, derives a default from a file system's free space, and words
 * sizes for display. The functions share no changing state: parse uses formatBytes in a message,
 * and the -1 of freeBytesOf is what defaultFor takes as unknown.
 */
#include "store/DiskBudget.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include <sys/statvfs.h>

namespace DiskBudget {

Parsed parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Only a plain 0 counts here: 0M is refused further down as too small, and 0.0 as lacking a
    // unit.
    if (trimmed.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0 || trimmed == QLatin1String("0"))
        return {};
    static const QRegularExpression form(QStringLiteral("^(\\d+(?:\\.\\d+)?)\\s*([KMGT])(?:i?B)?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(trimmed);
    if (!match.hasMatch()) {
        static const QRegularExpression bare(QStringLiteral("^\\d+(?:\\.\\d+)?$"));
        if (bare.match(trimmed).hasMatch())
            return {0, QStringLiteral("%1: give a unit, as in %1M or %1G (or 0 or off for no budget).").arg(trimmed)};
        return {0, QStringLiteral("%1 is not a size: give a number and a unit, as in 4G, 4GiB, 512M or 1.5G "
                                  "(or 0 or off for no budget).")
                       .arg(trimmed)};
    }
    // K, at index 0, gives 10 and G, at index 2, gives 30: 1.5G becomes 1.5 * 2^30 = 1610612736
    // bytes.
    const int shift = 10 * (int(QStringLiteral("KMGT").indexOf(match.captured(2).toUpper())) + 1);
    const double bytes = match.captured(1).toDouble() * std::ldexp(1.0, shift);
    // Has to come before the cast below: converting a double beyond qint64's range (about 9.22e18)
    // is undefined.
    if (bytes >= 9.0e18)
        return {0, QStringLiteral("%1 is larger than any disk.").arg(trimmed)};
    if (bytes < double(kSmallest))
        return {0, QStringLiteral("%1 is too small: the budget must be at least %2.").arg(trimmed, formatBytes(kSmallest))};
    return {qint64(bytes), {}};
}

qint64 defaultFor(qint64 freeBytes)
{
    if (freeBytes < 0)
        return kLargestDefault;
    // 100 GiB free gives 25 GiB, 400 GiB gives 64 GiB.
    return std::clamp(freeBytes / 4, kSmallest, kLargestDefault);
}

qint64 freeBytesOf(const QString &folder)
{
    struct statvfs room {};
    if (::statvfs(QFile::encodeName(folder).constData(), &room) != 0)
        return -1;
    // f_bavail leaves out blocks reserved for root, and counts in units of f_frsize, not f_bsize.
    return qint64(room.f_bavail) * qint64(room.f_frsize);
}

QString formatBytes(qint64 bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // 1023.96 MiB would read "1024.0 MiB": the next unit shows it.
    while (value >= 1023.95 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString droppedText(qint64 bytes)
{
    return QStringLiteral("%1 of older traffic dropped").arg(formatBytes(bytes));
}

} // namespace DiskBudget
