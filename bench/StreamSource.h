#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The bytes a peer sends, the same for a seed however the stream is cut into chunks.
class StreamSource
{
public:
    virtual ~StreamSource() = default;
    virtual void fill(char *out, std::size_t length) = 0;
};

// Random binary (lineLength 0), or text lines of lineLength bytes ending in CR LF.
std::unique_ptr<StreamSource> makeStreamSource(int lineLength, std::uint64_t seed);
