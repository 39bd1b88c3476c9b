/*
 * Produces a repeatable byte stream: the constructor draws a base block from the seed, and fill()
 * copies out of keyed versions of it, made on demand by makeBlock().
 */
#include "PatternStream.h"

#include <algorithm>
#include <cstring>

PatternStream::PatternStream(std::uint64_t seed)
    : m_state(seed)
    , m_base(kBlockBytes / 8)
    , m_block(kBlockBytes / 8)
{
    for (std::uint64_t &word : m_base)
        word = nextWord();
}

std::uint64_t PatternStream::nextWord()
{
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void PatternStream::makeBlock()
{
    const std::uint64_t key = nextWord();
    for (std::size_t i = 0; i < m_base.size(); ++i)
        m_block[i] = m_base[i] ^ key;
    m_offset = 0;
}

void PatternStream::fill(char *out, std::size_t length)
{
    while (length > 0) {
        // True on the first call as well, since m_offset starts at kBlockBytes. A call may end
        // inside a block, and the next one goes on from there.
        if (m_offset == kBlockBytes)
            makeBlock();
        const std::size_t take = std::min(length, kBlockBytes - m_offset);
        std::memcpy(out, reinterpret_cast<const char *>(m_block.data()) + m_offset, take);
        out += take;
        length -= take;
        m_offset += take;
    }
}
