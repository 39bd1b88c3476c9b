/*
 * Hashes a stream step by step: update() mixes whole 32-byte blocks into four lanes and keeps the
 * 0 to 31 bytes left over in m_buffer. digest() folds the lanes, those leftover bytes and the
 * total length into one value. It works on copies and changes no member, so it can be asked in
 * mid-stream and more data fed afterwards.
 */
#include "StreamHash.h"

#include <cstring>

namespace {

constexpr std::uint64_t P1 = 11400714785074694791ull;
constexpr std::uint64_t P2 = 14029467366897019727ull;
constexpr std::uint64_t P3 = 1609587929392839161ull;
constexpr std::uint64_t P4 = 9650029242287828579ull;
constexpr std::uint64_t P5 = 2870177450012600261ull;

std::uint64_t rotl(std::uint64_t x, int r)
{
    // r must stay between 1 and 63, because a shift by 64 is undefined.
    return (x << r) | (x >> (64 - r));
}

std::uint64_t read64(const unsigned char *p)
{
    std::uint64_t v;
    // Copied rather than read through a cast pointer, since p can have any alignment.
    std::memcpy(&v, p, 8);
    return v;
}

std::uint32_t read32(const unsigned char *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t round(std::uint64_t acc, std::uint64_t input)
{
    acc += input * P2;
    acc = rotl(acc, 31);
    return acc * P1;
}

std::uint64_t mergeRound(std::uint64_t acc, std::uint64_t lane)
{
    acc ^= round(0, lane);
    return acc * P1 + P4;
}

} // namespace

StreamHash::StreamHash(std::uint64_t seed)
    : m_seed(seed)
    , m_lanes{seed + P1 + P2, seed + P2, seed, seed - P1}
{
}

void StreamHash::update(const void *data, std::size_t length)
{
    auto *p = static_cast<const unsigned char *>(data);
    m_total += length;
    // With 10 bytes buffered, 20 more make 30 and are only stored; 40 more complete a block with
    // their first 22 bytes and leave 18 for the buffer.
    if (m_buffered + length < 32) {
        std::memcpy(m_buffer + m_buffered, p, length);
        m_buffered += length;
        return;
    }
    if (m_buffered > 0) {
        const std::size_t take = 32 - m_buffered;
        std::memcpy(m_buffer + m_buffered, p, take);
        for (int i = 0; i < 4; ++i)
            m_lanes[i] = round(m_lanes[i], read64(m_buffer + 8 * i));
        p += take;
        length -= take;
        m_buffered = 0;
    }
    std::uint64_t v0 = m_lanes[0], v1 = m_lanes[1], v2 = m_lanes[2], v3 = m_lanes[3];
    while (length >= 32) {
        v0 = round(v0, read64(p));
        v1 = round(v1, read64(p + 8));
        v2 = round(v2, read64(p + 16));
        v3 = round(v3, read64(p + 24));
        p += 32;
        length -= 32;
    }
    m_lanes[0] = v0, m_lanes[1] = v1, m_lanes[2] = v2, m_lanes[3] = v3;
    // Fewer than 32 bytes remain, and the buffer was emptied above, so nothing unhashed is
    // overwritten.
    std::memcpy(m_buffer, p, length);
    m_buffered = length;
}

std::uint64_t StreamHash::digest() const
{
    std::uint64_t h;
    // Below 32 bytes no block was mixed and the lanes hold only their starting values, so the seed
    // is used directly.
    if (m_total >= 32) {
        h = rotl(m_lanes[0], 1) + rotl(m_lanes[1], 7) + rotl(m_lanes[2], 12) + rotl(m_lanes[3], 18);
        for (std::uint64_t lane : m_lanes)
            h = mergeRound(h, lane);
    } else {
        h = m_seed + P5;
    }
    h += m_total;
    const unsigned char *p = m_buffer;
    std::size_t left = m_buffered;
    // The tail goes in steps of 8, 4 and 1: 15 bytes take one step of 8, one of 4 and three single
    // ones.
    while (left >= 8) {
        h ^= round(0, read64(p));
        h = rotl(h, 27) * P1 + P4;
        p += 8;
        left -= 8;
    }
    if (left >= 4) {
        h ^= std::uint64_t(read32(p)) * P1;
        h = rotl(h, 23) * P2 + P3;
        p += 4;
        left -= 4;
    }
    while (left > 0) {
        h ^= (*p) * P5;
        h = rotl(h, 11) * P1;
        ++p;
        --left;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}
