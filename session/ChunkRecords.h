#pragma once

#include "session/ChunkRecord.h"
#include "store/ChunkStore.h"

#include <QByteArray>

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace session {

// The chunk records of a recording, in pages of kPageRecords. With a store, every page but the
// newest two goes to the store's files once it is full, so that a recording of millions of
// tiny chunks holds only a few pages in memory; a record is read back a page at a time. Without
// a store, or while it cannot take a page, pages stay in memory. Records are handed out by
// value. Used from one thread.
class ChunkRecords final
{
public:
    static constexpr std::size_t kPageRecords = 4096;

    class const_iterator
    {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ChunkRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = ChunkRecord;

        const_iterator() = default;
        const_iterator(const ChunkRecords *owner, std::size_t index)
            : m_owner(owner)
            , m_index(index)
        {
        }
        ChunkRecord operator*() const { return (*m_owner)[m_index]; }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const const_iterator old = *this;
            ++m_index;
            return old;
        }
        friend bool operator==(const const_iterator &a, const const_iterator &b) { return a.m_index == b.m_index; }

    private:
        const ChunkRecords *m_owner = nullptr;
        std::size_t m_index = 0;
    };

    ChunkRecords() = default;
    ChunkRecords(const ChunkRecords &) = delete;
    ChunkRecords &operator=(const ChunkRecords &) = delete;

    // Where full pages go from now on.
    void setStore(std::shared_ptr<ChunkStore> store);

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    ChunkRecord operator[](std::size_t index) const;
    ChunkRecord back() const { return (*this)[m_size - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }

    void push_back(const ChunkRecord &record);
    // Notes when the received chunk at index was forwarded.
    void setForwardDelay(std::size_t index, qint32 delay);
    // Drops every record and gives their memory back.
    void clear();
    // Lets go of the pages wholly before index, in memory or in the store's files: their
    // chunks' bytes were dropped. Their records read as empty from now on.
    void dropBefore(std::size_t index);
    // Records before this one may read as empty.
    std::size_t firstKept() const { return m_firstKept; }

    // Pages held in memory, for telling what the records cost.
    std::size_t pagesInMemory() const;

private:
    struct Page
    {
        std::unique_ptr<ChunkRecord[]> records; // while in memory
        std::optional<StoredSpan> span;         // once in the store's files
    };
    void storePage(std::size_t page);
    // The bytes of a page in the files, or null when they cannot be read.
    const char *storedPage(std::size_t page) const;

    std::shared_ptr<ChunkStore> m_store;
    std::vector<Page> m_pages;
    std::size_t m_size = 0;
    std::size_t m_firstKept = 0;
    // Forward delays noted after their page went to the files (a held greeting forwarded late).
    std::unordered_map<std::size_t, qint32> m_lateDelays;
    // The stored page read last.
    mutable std::size_t m_readPage = std::size_t(-1);
    mutable QByteArray m_readBytes;
};

} // namespace session
