#pragma once

#include <QtGlobal>

#include <map>
#include <memory>

// The layouts of the display lines that were on screen lately, at most kLimit of them. When
// it is full, the end farther from the line just used goes: the screen moves in one direction
// at a time.
template<typename Layout>
class LayoutCache final
{
public:
    static constexpr size_t kLimit = 256;

    std::shared_ptr<const Layout> find(qsizetype line) const
    {
        const auto it = m_layouts.find(line);
        return it == m_layouts.end() ? nullptr : it->second;
    }

    void insert(qsizetype line, std::shared_ptr<const Layout> layout)
    {
        m_layouts[line] = std::move(layout);
        if (m_layouts.size() <= kLimit)
            return;
        const qsizetype low = m_layouts.begin()->first;
        const qsizetype high = m_layouts.rbegin()->first;
        if (line - low > high - line)
            m_layouts.erase(m_layouts.begin());
        else
            m_layouts.erase(std::prev(m_layouts.end()));
    }

    // Lines from line on changed or moved.
    void dropFrom(qsizetype line) { m_layouts.erase(m_layouts.lower_bound(line), m_layouts.end()); }
    void clear() { m_layouts.clear(); }
    size_t size() const { return m_layouts.size(); }

private:
    std::map<qsizetype, std::shared_ptr<const Layout>> m_layouts;
};
