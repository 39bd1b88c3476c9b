#include "session/ChunkRecords.h"

#include <algorithm>
#include <cstring>

namespace session {

namespace {
constexpr qint64 kPageBytes = qint64(ChunkRecords::kPageRecords * sizeof(ChunkRecord));
// Pages this close to the end stay in memory: a forward updates the record of its receipt,
// which is nearly always among the newest.
constexpr std::size_t kPagesKept = 2;
}

void ChunkRecords::setStore(std::shared_ptr<ChunkStore> store)
{
    m_store = std::move(store);
}

ChunkRecord ChunkRecords::operator[](std::size_t index) const
{
    Q_ASSERT(index < m_size);
    const std::size_t page = index / kPageRecords;
    const std::size_t inPage = index % kPageRecords;
    if (const Page &held = m_pages[page]; held.records)
        return held.records[inPage];
    ChunkRecord record;
    if (const char *stored = storedPage(page))
        std::memcpy(static_cast<void *>(&record), stored + inPage * sizeof(ChunkRecord), sizeof(ChunkRecord));
    if (const auto late = m_lateDelays.find(index); late != m_lateDelays.end())
        record.forwardDelay = late->second;
    return record;
}

const char *ChunkRecords::storedPage(std::size_t page) const
{
    if (!m_pages[page].span)
        return nullptr; // dropped
    if (m_readPage != page) {
        m_readBytes = m_store ? m_store->read(*m_pages[page].span, 0, kPageBytes) : QByteArray();
        m_readPage = page;
    }
    if (m_readBytes.size() != kPageBytes)
        return nullptr; // unreadable: the record reads as empty rather than as garbage
    return m_readBytes.constData();
}

void ChunkRecords::push_back(const ChunkRecord &record)
{
    const std::size_t page = m_size / kPageRecords;
    if (page == m_pages.size()) {
        m_pages.push_back(Page{std::make_unique<ChunkRecord[]>(kPageRecords), std::nullopt});
        if (page >= kPagesKept)
            storePage(page - kPagesKept);
    }
    m_pages[page].records[m_size % kPageRecords] = record;
    ++m_size;
}

void ChunkRecords::storePage(std::size_t page)
{
    Page &full = m_pages[page];
    if (!full.records || !m_store || m_store->hasFailed())
        return;
    const QByteArray bytes(reinterpret_cast<const char *>(full.records.get()), kPageBytes);
    if (const std::optional<StoredSpan> span = m_store->append(bytes)) {
        full.span = span;
        full.records.reset();
    }
}

void ChunkRecords::setForwardDelay(std::size_t index, qint32 delay)
{
    Q_ASSERT(index < m_size);
    Page &page = m_pages[index / kPageRecords];
    if (page.records)
        page.records[index % kPageRecords].forwardDelay = delay;
    else
        m_lateDelays[index] = delay;
}

void ChunkRecords::clear()
{
    m_pages.clear();
    m_pages.shrink_to_fit();
    m_size = 0;
    m_firstKept = 0;
    m_lateDelays.clear();
    m_readPage = std::size_t(-1);
    m_readBytes.clear();
}

void ChunkRecords::dropBefore(std::size_t index)
{
    index = std::min(index, m_size);
    if (index <= m_firstKept)
        return;
    for (std::size_t page = m_firstKept / kPageRecords; (page + 1) * kPageRecords <= index; ++page) {
        m_pages[page].records.reset();
        m_pages[page].span.reset();
        if (m_readPage == page) {
            m_readPage = std::size_t(-1);
            m_readBytes.clear();
        }
    }
    std::erase_if(m_lateDelays, [index](const auto &late) { return late.first < index; });
    m_firstKept = index;
}

std::size_t ChunkRecords::pagesInMemory() const
{
    std::size_t held = 0;
    for (const Page &page : m_pages)
        held += page.records ? 1 : 0;
    return held;
}

} // namespace session
