// Fuzz target: the number readings of the window's port and link fields. None may crash, and
// they must agree with each other: a text that reads strictly reads the same leniently, and a
// rounded value is the nearest whole number in range.
#include "runtime/Conversions.h"
#include "runtime/RuntimeError.h"

#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const double lenient = Conversions::lenientNumber(text);
    if (std::isnan(lenient))
        abort();
    try {
        const double strict = Conversions::strictNumber(text);
        if (strict != lenient)
            abort();
    } catch (const ConversionError &) {
    }
    try {
        const std::int32_t rounded = Conversions::toInt32(lenient);
        if (std::fabs(double(rounded) - lenient) > 0.5)
            abort();
        if (std::fabs(double(rounded) - lenient) == 0.5 && rounded % 2 != 0)
            abort();
    } catch (const ConversionError &) {
        if (std::isfinite(lenient) && std::fabs(lenient) < 2147483647.0)
            abort();
    }
    const QString trimmed = Conversions::trim(text);
    if (trimmed.startsWith(u' ') || trimmed.endsWith(u' ') || !text.contains(trimmed))
        abort();
    return 0;
}
