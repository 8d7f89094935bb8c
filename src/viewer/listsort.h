#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrelo::widgets {
class GridModel;
}

namespace ostrelo::viewer {

// How a listing column compares: Handle and Size as numbers, CacheTime and LastModif as times,
// the others as text in the collation of the window's language.
enum class ColumnKind { Number, Time, Text };
ColumnKind columnKind(int col);

// A time as the server writes it ("2026-03-01 10:00:00", also with a "T", or an HTTP date such
// as "Sun, 01 Mar 2026 10:00:00 GMT"), as a number that orders as the times do.
std::optional<std::int64_t> timeKey(std::string_view text);
// A whole decimal number, an optional minus sign first.
std::optional<std::int64_t> numberKey(std::string_view text);

// The order of each column's cells, worked out once per listing: every data row gets a rank,
// equal cells the same one, and sorting by a column is then a counting sort of row numbers.
// Empty cells rank first; in a number or time column, texts that are neither rank after them.
class SortKeys final {
public:
    void clear()
    {
        m_ranks.clear();
        std::vector<int>().swap(m_order);
        m_orderCol = -1;
    }
    // The ranks of column col, indexed by grid row (the fixed row's entry is unused).
    const std::vector<std::uint32_t> &ranks(const widgets::GridModel &grid, int col);
    // The same for a grid that shows such a model (the window's StringGrid).
    template <class G>
        requires requires(const G &grid) { grid.gridModel(); }
    const std::vector<std::uint32_t> &ranks(const G &grid, int col)
    {
        return ranks(*grid.gridModel(), col);
    }
    // sortRows() of the given data rows by column col. Every data row's order in the column is
    // kept for the last column and direction asked, so that a find's many rows are ordered by
    // picking them out of it rather than sorted anew at each keystroke.
    std::vector<int> sortedRows(const widgets::GridModel &grid, int col, const std::vector<int> &rows, bool descending);
    template <class G>
        requires requires(const G &grid) { grid.gridModel(); }
    std::vector<int> sortedRows(const G &grid, int col, const std::vector<int> &rows, bool descending)
    {
        return sortedRows(*grid.gridModel(), col, rows, descending);
    }

private:
    std::map<int, std::vector<std::uint32_t>> m_ranks;
    std::vector<int> m_order;  // every data row, ordered by m_orderCol in m_orderDescending
    int m_orderCol = -1;
    bool m_orderDescending = false;
};

// Dense ranks of texts in the window's collation (equal ranks for texts that collate alike),
// the empty text first.
std::vector<std::uint32_t> collationRanks(const std::vector<std::string_view> &texts);

std::vector<std::uint32_t> rankColumn(const widgets::GridModel &grid, int col, ColumnKind kind);
// The same for a grid that shows such a model (the window's StringGrid).
template <class G>
    requires requires(const G &grid) { grid.gridModel(); }
std::vector<std::uint32_t> rankColumn(const G &grid, int col, ColumnKind kind)
{
    return rankColumn(*grid.gridModel(), col, kind);
}

// The given rows ordered by rank; rows of equal rank keep the order they are given in (stable).
std::vector<int> sortRows(const std::vector<int> &rows, const std::vector<std::uint32_t> &ranks, bool descending);

}  // namespace ostrelo::viewer
