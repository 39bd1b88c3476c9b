#pragma once

#include <QByteArray>

#include <vector>

// Lets go of byte arrays on a pool thread, a batch at a time: a large received chunk is mapped
// on its own, and unmapping it is work the window's thread should not do. What is handed over
// stays valid for anyone else who still holds it.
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
