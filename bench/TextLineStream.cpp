/*
 * Makes the bytes that a bench peer sends: a binary pattern, or numbered text lines. For text, the
 * constructor fills a table of random lines from the seed, makeLines() copies runs of them and
 * stamps the running number on each, and fill() cuts the result to the length asked for. What a
 * cut leaves of a line waits in m_partial for the next fill(), so the stream is the same whatever
 * the chunk sizes.
 */
#include "TextLineStream.h"

#include "PatternStream.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Binary when lineLength is 0.
class BinarySource final : public StreamSource
{
public:
    explicit BinarySource(std::uint64_t seed)
        : m_pattern(seed)
    {
    }
    void fill(char *out, std::size_t length) override { m_pattern.fill(out, length); }

private:
    PatternStream m_pattern;
};

} // namespace

std::unique_ptr<StreamSource> makeStreamSource(int lineLength, std::uint64_t seed)
{
    if (lineLength <= 0)
        return std::make_unique<BinarySource>(seed);
    return std::make_unique<TextLineStream>(lineLength, seed);
}

// The number, the space and CR LF take 11 bytes, so the minimum of 12 leaves room for one
// printable character. m_length has to be declared before m_table, whose size is computed from it.
TextLineStream::TextLineStream(int lineLength, std::uint64_t seed)
    : m_length(std::max(lineLength, 12))
    , m_table(kTableLines * std::size_t(m_length))
{
    std::vector<char> random(m_table.size());
    PatternStream(seed).fill(random.data(), random.size());
    static constexpr char kPrintable[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;=/-_\"{}[]";
    // One less than sizeof, which counts the terminating zero too.
    constexpr std::size_t kChoices = sizeof kPrintable - 1;
    for (std::size_t i = 0; i < m_table.size(); ++i)
        m_table[i] = kPrintable[static_cast<unsigned char>(random[i]) % kChoices];
    for (std::size_t line = 0; line < kTableLines; ++line) {
        char *end = m_table.data() + (line + 1) * std::size_t(m_length);
        end[-2] = '\r';
        end[-1] = '\n';
    }
}

namespace {

// The two hex digits of every byte value, so that a line number is four lookups.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {kHex[i >> 4], kHex[i & 0xF]};
    return pairs;
}();

} // namespace

// Consecutive numbers take consecutive table lines, so a run of lines up to the table's end is
// one copy, and each line then gets its number: the generator must outrun the relays it feeds.
void TextLineStream::makeLines(char *out, std::size_t count)
{
    const auto lineBytes = std::size_t(m_length);
    while (count > 0) {
        const std::size_t first = m_number % kTableLines;
        const std::size_t run = std::min(count, kTableLines - first);
        std::memcpy(out, m_table.data() + first * lineBytes, run * lineBytes);
        for (std::size_t i = 0; i < run; ++i, ++m_number) {
            char *line = out + i * lineBytes;
            // The highest byte comes first, so number 258 is written as 00000102.
            for (int byte = 0; byte < 4; ++byte)
                std::memcpy(line + 2 * byte, kHexPairs[(m_number >> (24 - 8 * byte)) & 0xFF].data(), 2);
            line[8] = ' ';
        }
        out += run * lineBytes;
        count -= run;
    }
}

void TextLineStream::fill(char *out, std::size_t length)
{
    const auto lineBytes = std::size_t(m_length);
    // For lines of 38 bytes, a first fill of 50 gives one whole line and 12 bytes of the next; the
    // following fill starts with the other 26.
    if (m_partialAt < m_partial.size()) {
        const std::size_t take = std::min(length, m_partial.size() - m_partialAt);
        std::memcpy(out, m_partial.data() + m_partialAt, take);
        m_partialAt += take;
        out += take;
        length -= take;
    }
    const std::size_t lines = length / lineBytes;
    makeLines(out, lines);
    out += lines * lineBytes;
    length -= lines * lineBytes;
    // Getting here with bytes still to fill means that the old partial line was used up, so it can
    // be replaced.
    if (length > 0) {
        m_partial.resize(lineBytes);
        makeLines(m_partial.data(), 1);
        std::memcpy(out, m_partial.data(), length);
        m_partialAt = length;
    }
}
