/*
 * Merges the characters of the installed fonts into one lookup, then uses it to swap characters
 * that none of them has for a box before text is laid out. The lookup is filled once, in
 * ofInstalledFonts, and only read afterwards. Characters below 0x10000 are answered from the
 * bitset, the rest from the merged fontconfig set.
 */
#include "textview/FontCoverage.h"

#include <fontconfig/fontconfig.h>

#include <bitset>

namespace {

constexpr char16_t kWhiteSquare = u'\u25A1';
constexpr char16_t kZeroWidthSpace = u'\u200B';

} // namespace

// The union of every font's characters: the Basic Multilingual Plane as bits, the rest as
// fontconfig's own set (a read-only lookup, safe from any thread).
struct FontCoverage::CharacterSet
{
    std::bitset<0x10000> basic;
    FcCharSet *all = nullptr;

    ~CharacterSet()
    {
        if (all)
            FcCharSetDestroy(all);
    }
};

std::shared_ptr<const FontCoverage> FontCoverage::ofInstalledFonts()
{
    auto set = std::make_unique<CharacterSet>();
    set->all = FcCharSetCreate();
    FcPattern *any = FcPatternCreate();
    FcObjectSet *wanted = FcObjectSetBuild(FC_CHARSET, nullptr);
    FcFontSet *fonts = any && wanted ? FcFontList(nullptr, any, wanted) : nullptr;
    bool listed = false;
    if (fonts && set->all) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcCharSet *charset = nullptr;
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &charset) == FcResultMatch && charset) {
                // Adds the characters to set->all; charset itself still belongs to the font's
                // pattern and goes away with fonts below.
                FcCharSetMerge(set->all, charset, nullptr);
                listed = true;
            }
        }
    }
    if (fonts)
        FcFontSetDestroy(fonts);
    if (wanted)
        FcObjectSetDestroy(wanted);
    if (any)
        FcPatternDestroy(any);
    if (!listed) {
        // Nothing known: replace nothing rather than everything.
        set->basic.set();
        if (set->all)
            FcCharSetDestroy(set->all);
        set->all = nullptr;
    } else {
        FcChar32 map[FC_CHARSET_MAP_SIZE];
        FcChar32 next = 0;
        // Each page covers 256 characters as 8 words of 32 bits, and page is its first character.
        // Page 0x2500 with bit 1 of word 5 gives 0x2500 + 160 + 1 = 0x25A1.
        for (FcChar32 page = FcCharSetFirstPage(set->all, map, &next); page != FC_CHARSET_DONE && page < 0x10000;
             page = FcCharSetNextPage(set->all, map, &next)) {
            for (int word = 0; word < FC_CHARSET_MAP_SIZE; ++word)
                for (int bit = 0; bit < 32; ++bit)
                    if (map[word] & (FcChar32(1) << bit))
                        set->basic.set(size_t(page + FcChar32(word) * 32 + FcChar32(bit)));
        }
    }
    return std::shared_ptr<const FontCoverage>(new FontCoverage(std::move(set)));
}

FontCoverage::FontCoverage(std::unique_ptr<CharacterSet> set)
    : m_set(std::move(set))
{
}

FontCoverage::~FontCoverage() = default;

bool FontCoverage::has(char32_t character) const
{
    if (character < 0x10000)
        return m_set->basic.test(size_t(character));
    // Without a fontconfig set every character counts as present, in line with the bitset filled
    // above for that case.
    return !m_set->all || FcCharSetHasChar(m_set->all, FcChar32(character));
}

bool FontCoverage::replaceMissing(QString &text) const
{
    bool replaced = false;
    const qsizetype size = text.size();
    // Reading through constData does not detach the string, so a text with nothing to replace is
    // never copied.
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = p[i];
        // Controls and spaces lay out without a glyph; the rest of Latin-1 is in every font.
        if (unit < 0x100)
            continue;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(p[i + 1])) {
            if (!has(QChar::surrogateToUcs4(unit, p[i + 1]))) {
                text[i] = QChar(kWhiteSquare);
                text[i + 1] = QChar(kZeroWidthSpace);
                // The write through text[i] may have detached the string and moved its buffer, so
                // p must be fetched again before the next read.
                p = reinterpret_cast<const char16_t *>(text.constData());
                replaced = true;
            }
            // Steps over the low surrogate, which was dealt with together with the high one.
            ++i;
            continue;
        }
        // A surrogate without its partner is no character to look up and stays as it is.
        if (QChar::isSurrogate(unit) || has(unit))
            continue;
        text[i] = QChar(kWhiteSquare);
        p = reinterpret_cast<const char16_t *>(text.constData());
        replaced = true;
    }
    return replaced;
}
