#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>

// The number readings and text helpers that the window's handlers use.
namespace Conversions {

// The number that a text begins with, blanks ignored; 0 when it begins with none.
// "81abc" gives 81, "" and "abc" give 0, " 81" gives 81, "80.5" gives 80.5.
double lenientNumber(QStringView text);

// The whole text as a number (blanks around it allowed); throws ConversionError otherwise.
double strictNumber(QStringView text);

// Nearest 32-bit integer, a half going to the even neighbour; throws ConversionError when
// the value does not fit.
std::int32_t toInt32(double value);

// Strips spaces (only spaces) at both ends.
QString trim(const QString &text);

// Decimal digits, "-" for negatives.
QString integerToText(std::int64_t value);

} // namespace Conversions
