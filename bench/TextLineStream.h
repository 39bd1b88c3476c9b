#pragma once

#include "StreamSource.h"

#include <string>
#include <vector>

// Text as line protocols and logs send it: lines of a fixed length, each an eight-digit hex
// line number, a space, printable characters and CR LF. The number makes every line differ;
// the rest comes from a table of random lines made once, so lines are made at memory speed.
class TextLineStream final : public StreamSource
{
public:
    // lineLength counts the CR LF; at least 12.
    TextLineStream(int lineLength, std::uint64_t seed);

    void fill(char *out, std::size_t length) override;
    int lineLength() const { return m_length; }

private:
    void makeLines(char *out, std::size_t count);

    static constexpr std::size_t kTableLines = 1021; // prime: the table and numbers never align
    int m_length;
    std::vector<char> m_table; // kTableLines lines of m_length bytes
    std::uint32_t m_number = 0;
    std::string m_partial;     // the rest of a line cut by the previous fill
    std::size_t m_partialAt = 0;
};
