#pragma once

#include <QByteArray>

#include <random>

namespace testsupport {

// Text-like traffic: letters with a line feed about once in every `lineEvery` bytes and any byte
// value as often, so that line indexes and bytes that are not text both meet whatever cuts it.
inline QByteArray trafficChunk(std::mt19937 &random, qint64 size, unsigned lineEvery)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes) {
        const unsigned roll = random() % lineEvery;
        c = roll == 0 ? '\n' : roll == 1 ? char(random()) : char('a' + roll % 26);
    }
    return bytes;
}

} // namespace testsupport
