#pragma once

#include "admin/stores/nginx/cachefile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrelo::admin::nginx {

// A cache file's place: its level folder (an interned id) and its name.
struct PathKey {
    std::uint32_t dir = 0;
    FileName name{};
    bool operator==(const PathKey &o) const { return dir == o.dir && name == o.name; }
};

// The entry slot of each path. Every listing looks up each file of the cache once, so this is
// a flat table (open addressing, linear probing) rather than a node per path: one cache miss
// per lookup instead of several, at a million files most of the index's own share of a walk.
class PathIndex final {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    void clear()
    {
        m_cells.clear();
        m_size = 0;
    }
    void reserve(std::size_t n)
    {
        if (n * 2 > m_cells.size())
            rehash(n * 2);
    }
    std::size_t size() const { return m_size; }

    std::uint32_t find(const PathKey &key) const
    {
        if (m_cells.empty())
            return kNone;
        for (std::size_t i = home(key);; i = (i + 1) & mask()) {
            const Cell &c = m_cells[i];
            if (c.slot == kNone)
                return kNone;
            if (c.key == key)
                return c.slot;
        }
    }

    void set(const PathKey &key, std::uint32_t slot)
    {
        if ((m_size + 1) * 2 > m_cells.size())
            rehash(std::max<std::size_t>(m_cells.size() * 2, 1024));
        for (std::size_t i = home(key);; i = (i + 1) & mask()) {
            Cell &c = m_cells[i];
            if (c.slot == kNone) {
                c = {key, slot};
                ++m_size;
                return;
            }
            if (c.key == key) {
                c.slot = slot;
                return;
            }
        }
    }

    void erase(const PathKey &key)
    {
        if (m_cells.empty())
            return;
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask()) {
            if (m_cells[i].slot == kNone)
                return;
            if (m_cells[i].key == key)
                break;
        }
        // Backward shift: every cell after the hole that could live in it moves up, so that no
        // lookup stops at the hole before finding what it looks for.
        for (std::size_t j = i;;) {
            j = (j + 1) & mask();
            if (m_cells[j].slot == kNone)
                break;
            const std::size_t k = home(m_cells[j].key);
            const bool staysBehind = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (staysBehind)
                continue;
            m_cells[i] = m_cells[j];
            i = j;
        }
        m_cells[i].slot = kNone;
        --m_size;
    }

private:
    struct Cell {
        PathKey key;
        std::uint32_t slot = kNone;
    };
    std::size_t mask() const { return m_cells.size() - 1; }
    std::size_t home(const PathKey &key) const
    {
        // The names are MD5 digests already; the folder id tells apart the same name in two
        // folders.
        std::uint64_t h;
        std::memcpy(&h, key.name.data(), sizeof h);
        h ^= static_cast<std::uint64_t>(key.dir) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h) & mask();
    }
    void rehash(std::size_t atLeast)
    {
        std::size_t n = 1024;
        while (n < atLeast)
            n *= 2;
        std::vector<Cell> old = std::move(m_cells);
        m_cells.assign(n, Cell());
        m_size = 0;
        for (const Cell &c : old)
            if (c.slot != kNone)
                set(c.key, c.slot);
    }

    std::vector<Cell> m_cells;
    std::size_t m_size = 0;
};

}  // namespace ostrelo::admin::nginx
