#pragma once

#include <QByteArray>

#include <vector>

// Lets go of byte arrays on a pool thread, a batch at a time. A received chunk is mapped on its
// own, and the last reference to it dropping on the window's thread cost that thread an unmap
// per chunk (a fifth of its time in a bulk transfer); another thread does that here, while what
// is handed over stays valid for anyone else who still holds it.
class DeferredRelease final
{
public:
    // Bytes gathered before a batch goes.
    static constexpr qsizetype kBatchBytes = qsizetype(4) << 20;

    DeferredRelease() = default;
    ~DeferredRelease();
    DeferredRelease(const DeferredRelease &) = delete;
    DeferredRelease &operator=(const DeferredRelease &) = delete;

    void release(QByteArray &&bytes);
    // Hands over what was gathered, however little.
    void flush();

private:
    std::vector<QByteArray> m_batch;
    qsizetype m_bytes = 0;
};
