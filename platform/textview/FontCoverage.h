#pragma once

#include <QString>

#include <memory>

// Which characters some installed font has, read once from the system's font cache.
//
// Laying out a character that no font has makes Qt try every installed font for that
// character's script before it draws a box, a visible stall of the thread that lays the text
// out, once per thread and script. Random binary decodes to characters of a new script every
// few rows, so each box and each view stalled again and again.
// Text given to layout therefore has such characters replaced by a box of its own, the white
// square, which every font that has box glyphs draws and which looks the same.
class FontCoverage final
{
public:
    // What the installed fonts have; an empty coverage (that replaces nothing) when the fonts
    // cannot be listed.
    static std::shared_ptr<const FontCoverage> ofInstalledFonts();
    ~FontCoverage();
    FontCoverage(const FontCoverage &) = delete;
    FontCoverage &operator=(const FontCoverage &) = delete;

    bool has(char32_t character) const;
    // text with every character that no font has replaced by U+25A1, a pair of surrogates by
    // U+25A1 and a zero width space, so that every character keeps its index. Returns whether
    // anything was replaced.
    bool replaceMissing(QString &text) const;

private:
    struct CharacterSet;
    explicit FontCoverage(std::unique_ptr<CharacterSet> set);

    std::unique_ptr<CharacterSet> m_set;
};
