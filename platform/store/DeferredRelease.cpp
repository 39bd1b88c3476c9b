/*
 * Collects large byte arrays and drops its references to them on a global pool thread once enough
 * are gathered.
 */
#include "store/DeferredRelease.h"

#include "store/AllocatorPolicy.h"

#include <QThreadPool>

#include <algorithm>
#include <memory>

DeferredRelease::~DeferredRelease()
{
    flush();
}

void DeferredRelease::release(QByteArray &&bytes)
{
    // Small arrays come from the heap, where freeing costs nothing worth a thread.
    if (std::max(bytes.size(), bytes.capacity()) < AllocatorPolicy::kOwnMappingFrom) {
        bytes = QByteArray();
        return;
    }
    m_bytes += bytes.size();
    m_batch.push_back(std::move(bytes));
    if (m_bytes >= kBatchBytes)
        flush();
}

void DeferredRelease::flush()
{
    if (m_batch.empty())
        return;
    // Shared, so that copies of the task refer to one vector and the const lambda can still clear
    // it.
    auto batch = std::make_shared<std::vector<QByteArray>>(std::move(m_batch));
    m_batch = {};
    m_bytes = 0;
    QThreadPool::globalInstance()->start([batch] { batch->clear(); });
}
