#pragma once

#include "store/ChunkStore.h"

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

// A small store for budget tests: 64 KiB blocks and 1 MiB of cache, so that a budget of a few
// MiB spans many segments and blocks.
inline ChunkStore::Options budgetStoreOptions(qint64 budget)
{
    ChunkStore::Options options;
    options.budgetBytes = budget;
    options.blockBytes = 64 * 1024;
    options.cacheBytes = qint64(1) << 20;
    options.recentBytes = 256 * 1024;
    options.pendingBytes = 4 * (qint64(1) << 20);
    return options;
}

} // namespace testsupport
