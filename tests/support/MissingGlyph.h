#pragma once

#include "textview/FontCoverage.h"

#include <QString>

#include <optional>

// A printable character of a script that no installed font has, as random binary decodes to:
// the first of a few that the coverage says is missing, or none when this machine has fonts
// for all of them.
inline std::optional<QString> printableWithoutFont(const FontCoverage &coverage)
{
    for (const char32_t c : {U'\u0710', U'\u0790', U'\u0915', U'\u0D15', U'\u1200', U'\u13A0', U'\uA000'}) {
        if (!coverage.has(c))
            return QString::fromUcs4(&c, 1);
    }
    return std::nullopt;
}
