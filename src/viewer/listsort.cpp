#include "listsort.h"

#include "gridmodel.h"
#include "stringgrid.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <numeric>

namespace ostrelo::viewer {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int &out)
{
    if (at + n > s.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::int64_t compose(int y, int mo, int d, int h, int mi, int sec)
{
    return ((((std::int64_t(y) * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + sec;
}

// "Sun, 01 Mar 2026 10:00:00 GMT"
std::optional<std::int64_t> httpDate(std::string_view s)
{
    static constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::size_t comma = s.find(", ");
    if (comma == std::string_view::npos || comma > 9)
        return std::nullopt;
    s.remove_prefix(comma + 2);
    int d = 0, y = 0, h = 0, mi = 0, sec = 0;
    if (s.size() < 20 || !digits(s, 0, 2, d) || s[2] != ' ' || s[6] != ' ' || !digits(s, 7, 4, y) || s[11] != ' ' ||
        !digits(s, 12, 2, h) || s[14] != ':' || !digits(s, 15, 2, mi) || s[17] != ':' || !digits(s, 18, 2, sec))
        return std::nullopt;
    const std::string_view mon = s.substr(3, 3);
    for (int m = 0; m < 12; ++m)
        if (mon == kMonths[m])
            return compose(y, m + 1, d, h, mi, sec);
    return std::nullopt;
}

}  // namespace

ColumnKind columnKind(int col)
{
    switch (col) {
    case 0:
    case 2:
        return ColumnKind::Number;
    case 8:
    case 9:
        return ColumnKind::Time;
    default:
        return ColumnKind::Text;
    }
}

std::optional<std::int64_t> numberKey(std::string_view s)
{
    std::int64_t v = 0;
    if (s.empty())
        return std::nullopt;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<std::int64_t> timeKey(std::string_view s)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (s.size() >= 19 && digits(s, 0, 4, y) && s[4] == '-' && digits(s, 5, 2, mo) && s[7] == '-' &&
        digits(s, 8, 2, d) && (s[10] == ' ' || s[10] == 'T') && digits(s, 11, 2, h) && s[13] == ':' &&
        digits(s, 14, 2, mi) && s[16] == ':' && digits(s, 17, 2, sec))
        return compose(y, mo, d, h, mi, sec);
    return httpDate(s);
}

std::vector<std::uint32_t> rankColumn(const widgets::StringGrid &grid, int col, ColumnKind kind)
{
    const int first = grid.fixedRows();
    const int rows = grid.rowCount();
    std::vector<std::uint32_t> ranks(static_cast<std::size_t>(rows), 0);
    if (rows <= first)
        return ranks;

    if (kind != ColumnKind::Text) {
        struct Entry {
            std::uint8_t cls;  // 0 empty, 1 a number or time, 2 other text
            std::int64_t value;
            int row;
        };
        std::vector<Entry> entries;
        entries.reserve(static_cast<std::size_t>(rows - first));
        for (int r = first; r < rows; ++r) {
            const std::string_view b = grid.cellBytes(col, r);
            if (b.empty()) {
                entries.push_back({0, 0, r});
                continue;
            }
            const std::optional<std::int64_t> v = kind == ColumnKind::Number ? numberKey(b) : timeKey(b);
            entries.push_back(v ? Entry{1, *v, r} : Entry{2, 0, r});
        }
        auto less = [&](const Entry &a, const Entry &b) {
            if (a.cls != b.cls)
                return a.cls < b.cls;
            if (a.cls == 1)
                return a.value < b.value;
            if (a.cls == 2)
                return grid.cellBytes(col, a.row) < grid.cellBytes(col, b.row);
            return false;
        };
        std::sort(entries.begin(), entries.end(), [&](const Entry &a, const Entry &b) {
            if (less(a, b))
                return true;
            if (less(b, a))
                return false;
            return a.row < b.row;
        });
        std::uint32_t rank = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0 && less(entries[i - 1], entries[i]))
                ++rank;
            ranks[static_cast<std::size_t>(entries[i].row)] = rank;
        }
        return ranks;
    }

    // Text: each distinct text gets one collation key, and the distinct texts are ranked.
    const auto count = static_cast<std::size_t>(rows - first);
    std::vector<std::uint32_t> idOf(count);
    std::vector<std::string_view> distinct;
    {
        std::size_t capacity = 16;
        while (capacity < count * 2)
            capacity <<= 1;
        std::vector<std::uint32_t> table(capacity, UINT32_MAX);
        const std::hash<std::string_view> hash;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view b = grid.cellBytes(col, first + static_cast<int>(i));
            std::size_t slot = hash(b) & (capacity - 1);
            for (;;) {
                const std::uint32_t id = table[slot];
                if (id == UINT32_MAX) {
                    table[slot] = static_cast<std::uint32_t>(distinct.size());
                    idOf[i] = static_cast<std::uint32_t>(distinct.size());
                    distinct.push_back(b);
                    break;
                }
                if (distinct[id] == b) {
                    idOf[i] = id;
                    break;
                }
                slot = (slot + 1) & (capacity - 1);
            }
        }
    }
    QCollator collator{QLocale(QLocale::Russian, QLocale::Russia)};
    std::vector<QCollatorSortKey> keys;
    keys.reserve(distinct.size());
    for (const std::string_view b : distinct)
        keys.push_back(collator.sortKey(widgets::GridModel::displayText(b)));
    std::vector<std::uint32_t> order(distinct.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        // The empty text first, whatever its key.
        const bool ea = distinct[a].empty(), eb = distinct[b].empty();
        if (ea != eb)
            return ea;
        const int c = keys[a].compare(keys[b]);
        if (c != 0)
            return c < 0;
        // Texts that collate alike (other code points for one letter): their bytes decide, so
        // the order never depends on the listing's order.
        return distinct[a] < distinct[b];
    });
    std::vector<std::uint32_t> rankOf(distinct.size());
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && (distinct[order[i - 1]].empty() != distinct[order[i]].empty() ||
                      keys[order[i - 1]].compare(keys[order[i]]) != 0))
            ++rank;
        rankOf[order[i]] = rank;
    }
    for (std::size_t i = 0; i < count; ++i)
        ranks[first + i] = rankOf[idOf[i]];
    return ranks;
}

const std::vector<std::uint32_t> &SortKeys::ranks(const widgets::StringGrid &grid, int col)
{
    auto it = m_ranks.find(col);
    if (it == m_ranks.end() || it->second.size() != static_cast<std::size_t>(grid.rowCount()))
        it = m_ranks.insert_or_assign(col, rankColumn(grid, col, columnKind(col))).first;
    return it->second;
}

std::vector<int> sortRows(const std::vector<int> &rows, const std::vector<std::uint32_t> &ranks, bool descending)
{
    std::uint32_t top = 0;
    for (const int r : rows)
        top = std::max(top, ranks[static_cast<std::size_t>(r)]);
    std::vector<std::uint32_t> start(static_cast<std::size_t>(top) + 2, 0);
    auto bucket = [&](int r) {
        const std::uint32_t k = ranks[static_cast<std::size_t>(r)];
        return descending ? top - k : k;
    };
    for (const int r : rows)
        ++start[bucket(r) + 1];
    for (std::size_t i = 1; i < start.size(); ++i)
        start[i] += start[i - 1];
    std::vector<int> out(rows.size());
    for (const int r : rows)
        out[start[bucket(r)]++] = r;
    return out;
}

}  // namespace ostrelo::viewer
