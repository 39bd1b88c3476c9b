#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes every load sends, from a seeded PRNG (splitmix64), so every byte value occurs and
// the same seed gives the same bytes however the stream is cut into chunks.
//
// Drawing every word from the PRNG would make the sender slower than loopback, so the stream is
// a fixed random block XORed with a fresh random key per block: as random for a relay as the
// PRNG itself, never repeating, and made at memory speed.
class PatternStream final
{
public:
    explicit PatternStream(std::uint64_t seed);

    void fill(char *out, std::size_t length);

private:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    std::uint64_t nextWord();
    void makeBlock();

    std::uint64_t m_state;
    std::vector<std::uint64_t> m_base;  // the fixed random block
    std::vector<std::uint64_t> m_block; // the current block: m_base XOR its key
    std::size_t m_offset = kBlockBytes; // next byte of m_block to hand out
};
