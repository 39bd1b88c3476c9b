/*
 * Reads numbers out of text, rounds them to 32-bit integers, trims spaces and writes integers back
 * as text, keeping no state between calls. One scanner finds the number at the start of a text.
 * The lenient reading returns its value as it stands; the strict one also checks where the scan
 * stopped and throws ConversionError.
 */
#include "runtime/Conversions.h"

#include "runtime/RuntimeError.h"

#include <cmath>
#include <limits>

namespace Conversions {
namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

struct Parsed
{
    double value = 0;
    qsizetype end = 0; // one past the last character that belongs to the number
    bool hasDigits = false;
};

// Reads [blanks] [sign] digits [. digits] [E [sign] digits] from the start of text.
Parsed parseLeadingNumber(QStringView text)
{
    Parsed result;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;
    QString digits;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        digits += text[i++];
    // Digits on both sides of the point count together, so "5." and ".5" are numbers while "-" and
    // "." are not.
    qsizetype mantissaDigits = 0;
    // isDigit() also accepts digits of other scripts; the bound of 128 ends the number there.
    while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
        digits += text[i++];
        ++mantissaDigits;
    }
    if (i < n && text[i] == u'.') {
        digits += text[i++];
        while (i < n && text[i].isDigit() && text[i].unicode() < 128) {
            digits += text[i++];
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0)
        return result;
    result.hasDigits = true;
    result.end = i;
    // An exponent counts only when digits follow it.
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        // Scanned with an index and a string of its own, so "5e+" still gives 5 and end stays 1,
        // before the "e".
        qsizetype j = i + 1;
        QString exponent = QStringLiteral("e");
        if (j < n && (text[j] == u'+' || text[j] == u'-'))
            exponent += text[j++];
        const qsizetype firstExponentDigit = j;
        while (j < n && text[j].isDigit() && text[j].unicode() < 128)
            exponent += text[j++];
        if (j > firstExponentDigit) {
            digits += exponent;
            result.end = j;
        }
    }
    bool ok = false;
    result.value = digits.toDouble(&ok);
    if (!ok) // only an exponent out of range gets here
        result.value = digits.startsWith(u'-') ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::infinity();
    return result;
}

} // namespace

double lenientNumber(QStringView text)
{
    return parseLeadingNumber(text).value;
}

double strictNumber(QStringView text)
{
    const Parsed parsed = parseLeadingNumber(text);
    qsizetype rest = parsed.end;
    while (rest < text.size() && isBlank(text[rest]))
        ++rest;
    // An empty text has rest equal to its size, so only hasDigits refuses it; "1e999" is refused
    // as infinite.
    if (!parsed.hasDigits || rest != text.size() || !std::isfinite(parsed.value))
        throw ConversionError(QStringLiteral("\"%1\" is not a number").arg(text));
    return parsed.value;
}

std::int32_t toInt32(double value)
{
    // Rounding comes before the range test: 2147483647.4 still fits, 2147483647.5 rounds to
    // 2147483648 and throws. NaN passes both comparisons, hence the isfinite() test.
    const double rounded = std::nearbyint(value); // the default rounding mode sends halves to even
    if (!std::isfinite(value) || rounded < double(std::numeric_limits<std::int32_t>::min())
        || rounded > double(std::numeric_limits<std::int32_t>::max()))
        throw ConversionError(QStringLiteral("%1 does not fit in a 32-bit integer")
                                  .arg(QString::number(value, 'g', 17)));
    return std::int32_t(rounded);
}

QString trim(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    // A text of spaces only has begin at end already, and the result is empty.
    while (end > begin && text[end - 1] == u' ')
        --end;
    return text.mid(begin, end - begin);
}

QString integerToText(std::int64_t value)
{
    return QString::number(qlonglong(value));
}

} // namespace Conversions
