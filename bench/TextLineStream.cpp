#include "TextLineStream.h"

#include "PatternStream.h"

#include <algorithm>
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

TextLineStream::TextLineStream(int lineLength, std::uint64_t seed)
    : m_length(std::max(lineLength, 12))
    , m_table(kTableLines * std::size_t(m_length))
{
    std::vector<char> random(m_table.size());
    PatternStream(seed).fill(random.data(), random.size());
    static constexpr char kPrintable[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;=/-_\"{}[]";
    constexpr std::size_t kChoices = sizeof kPrintable - 1;
    for (std::size_t i = 0; i < m_table.size(); ++i)
        m_table[i] = kPrintable[static_cast<unsigned char>(random[i]) % kChoices];
    for (std::size_t line = 0; line < kTableLines; ++line) {
        char *end = m_table.data() + (line + 1) * std::size_t(m_length);
        end[-2] = '\r';
        end[-1] = '\n';
    }
}

void TextLineStream::makeLine(char *out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::memcpy(out, m_table.data() + (m_number % kTableLines) * std::size_t(m_length), std::size_t(m_length));
    for (int digit = 0; digit < 8; ++digit)
        out[digit] = kHex[(m_number >> (28 - 4 * digit)) & 0xF];
    out[8] = ' ';
    ++m_number;
}

void TextLineStream::fill(char *out, std::size_t length)
{
    const auto lineBytes = std::size_t(m_length);
    if (m_partialAt < m_partial.size()) {
        const std::size_t take = std::min(length, m_partial.size() - m_partialAt);
        std::memcpy(out, m_partial.data() + m_partialAt, take);
        m_partialAt += take;
        out += take;
        length -= take;
    }
    while (length >= lineBytes) {
        makeLine(out);
        out += lineBytes;
        length -= lineBytes;
    }
    if (length > 0) {
        m_partial.resize(lineBytes);
        makeLine(m_partial.data());
        std::memcpy(out, m_partial.data(), length);
        m_partialAt = length;
    }
}
