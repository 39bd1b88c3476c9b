#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

// A growable array stored in fixed-size blocks. Growing never moves what is stored: a
// std::vector of millions of entries (one per line of a box that holds a gigabyte) copies
// all of them, into freshly faulted-in memory, every time it doubles, and that stalls the
// thread for tens of milliseconds. It also never holds more than one block of spare room.
template<typename T, std::size_t BlockSize = 16384>
class ChunkedVector final
{
public:
    using value_type = T;
    using size_type = std::size_t;

    class const_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;

        const_iterator() = default;
        const_iterator(const ChunkedVector *owner, size_type index)
            : m_owner(owner)
            , m_index(index)
        {
        }
        size_type index() const { return m_index; }

        reference operator*() const { return (*m_owner)[m_index]; }
        pointer operator->() const { return &(*m_owner)[m_index]; }
        reference operator[](difference_type n) const { return (*m_owner)[size_type(difference_type(m_index) + n)]; }
        const_iterator &operator++() { ++m_index; return *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++m_index; return old; }
        const_iterator &operator--() { --m_index; return *this; }
        const_iterator operator--(int) { const_iterator old = *this; --m_index; return old; }
        const_iterator &operator+=(difference_type n) { m_index = size_type(difference_type(m_index) + n); return *this; }
        const_iterator &operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator &a, const const_iterator &b)
        {
            return difference_type(a.m_index) - difference_type(b.m_index);
        }
        friend bool operator==(const const_iterator &a, const const_iterator &b) { return a.m_index == b.m_index; }
        friend bool operator!=(const const_iterator &a, const const_iterator &b) { return a.m_index != b.m_index; }
        friend bool operator<(const const_iterator &a, const const_iterator &b) { return a.m_index < b.m_index; }
        friend bool operator>(const const_iterator &a, const const_iterator &b) { return a.m_index > b.m_index; }
        friend bool operator<=(const const_iterator &a, const const_iterator &b) { return a.m_index <= b.m_index; }
        friend bool operator>=(const const_iterator &a, const const_iterator &b) { return a.m_index >= b.m_index; }

    private:
        const ChunkedVector *m_owner = nullptr;
        size_type m_index = 0;
    };

    ChunkedVector() = default;
    ChunkedVector(std::initializer_list<T> values)
    {
        for (const T &value : values)
            push_back(value);
    }

    size_type size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    T &operator[](size_type i) { return m_blocks[i / BlockSize][i % BlockSize]; }
    const T &operator[](size_type i) const { return m_blocks[i / BlockSize][i % BlockSize]; }
    T &back() { return (*this)[m_size - 1]; }
    const T &back() const { return (*this)[m_size - 1]; }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }

    void push_back(const T &value)
    {
        if (m_size == m_blocks.size() * BlockSize)
            m_blocks.push_back(std::make_unique<T[]>(BlockSize));
        (*this)[m_size++] = value;
    }

    template<typename InputIt>
    void append(InputIt first, InputIt last)
    {
        for (; first != last; ++first)
            push_back(*first);
    }

    // Shrinking frees the blocks that no longer hold anything; growing fills with value.
    void resize(size_type count, const T &value = T())
    {
        while (m_size < count)
            push_back(value);
        m_size = count;
        m_blocks.resize((count + BlockSize - 1) / BlockSize);
    }

    // Moves the entries from index from to the end so that they start at index to, each passed
    // through adjust on the way; the size changes by to - from. The entries before to are left
    // for the caller to fill.
    template<typename Adjust>
    void moveTail(size_type from, size_type to, Adjust &&adjust)
    {
        const size_type count = m_size - from;
        if (to > from) {
            resize(to + count);
            for (size_type i = count; i-- > 0;)
                (*this)[to + i] = adjust((*this)[from + i]);
        } else {
            for (size_type i = 0; i < count; ++i)
                (*this)[to + i] = adjust((*this)[from + i]);
            resize(to + count);
        }
    }
    void moveTail(size_type from, size_type to)
    {
        moveTail(from, to, [](const T &value) { return value; });
    }

    void clear() { resize(0); }
    void assign(size_type count, const T &value)
    {
        clear();
        resize(count, value);
    }

private:
    std::vector<std::unique_ptr<T[]>> m_blocks;
    size_type m_size = 0;
};
