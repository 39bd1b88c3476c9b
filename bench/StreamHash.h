#pragma once

#include <cstddef>
#include <cstdint>

// XXH64 over a stream fed in chunks of any size: fast enough that hashing never limits a
// loopback transfer, and the digest does not depend on how the stream was cut.
class StreamHash final
{
public:
    explicit StreamHash(std::uint64_t seed = 0);

    void update(const void *data, std::size_t length);
    std::uint64_t digest() const;
    std::uint64_t bytes() const { return m_total; }

private:
    std::uint64_t m_seed;
    std::uint64_t m_lanes[4];
    unsigned char m_buffer[32];
    std::size_t m_buffered = 0;
    std::uint64_t m_total = 0;
};
