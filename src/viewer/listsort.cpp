#include "listsort.h"

#include "gridmodel.h"
#include "stringgrid.h"

#include "text/utf.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <numeric>
#include <atomic>
#include <thread>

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

// How many threads a sort of a big column works on.
std::size_t sortThreads()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 12);
}

// Runs f(slice, begin, end) over [0, n) in a few slices at once.
template <typename F>
std::size_t inSlices(std::size_t n, F f)
{
    std::size_t slices = sortThreads();
    if (n < 50000)
        slices = 1;
    if (slices == 1) {
        f(0, 0, n);
        return 1;
    }
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < slices; ++s)
        threads.emplace_back(f, s, n * s / slices, n * (s + 1) / slices);
    for (std::thread &t : threads)
        t.join();
    return slices;
}

// The window's collation: Qt's collator over ICU for Russian, with Qt's defaults (case matters,
// punctuation counts, no numeric order). ICU is called directly: a million texts are compared here.
UCollator *collator()
{
    static UCollator *const coll = [] {
        UErrorCode err = U_ZERO_ERROR;
        UCollator *c = ucol_open("ru_RU", &err);
        return U_SUCCESS(err) ? c : nullptr;
    }();
    return coll;
}

// Printable ASCII compares, in this collation, by the primary weights of its characters and then
// by their case: there are no contractions, expansions or ignorable characters among them. So a
// text of such characters gets a key of its own (one byte a character for the primary order, a
// NUL, one byte a character for the rest), made from a table that the collator itself orders;
// texts with anything else are compared by the collator.
struct AsciiTable {
    std::uint8_t primary[128] = {};
    std::uint8_t tertiary[128] = {};
};

const AsciiTable &asciiTable()
{
    static const AsciiTable table = [] {
        AsciiTable t;
        UCollator *coll = collator();
        if (!coll)
            return t;
        std::vector<UChar> chars;
        for (UChar c = 0x20; c < 0x7F; ++c)
            chars.push_back(c);
        UErrorCode err = U_ZERO_ERROR;
        UCollator *primary = ucol_clone(coll, &err);
        if (!U_SUCCESS(err) || !primary)
            return t;
        ucol_setStrength(primary, UCOL_PRIMARY);
        auto cmp = [](UCollator *c, UChar a, UChar b) { return ucol_strcoll(c, &a, 1, &b, 1); };
        std::stable_sort(chars.begin(), chars.end(), [&](UChar a, UChar b) { return cmp(coll, a, b) == UCOL_LESS; });
        std::uint8_t p = 0, q = 0;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            if (i == 0 || cmp(primary, chars[i - 1], chars[i]) != UCOL_EQUAL) {
                ++p;
                q = 1;
            } else if (cmp(coll, chars[i - 1], chars[i]) != UCOL_EQUAL) {
                ++q;
            }
            t.primary[chars[i]] = p;
            t.tertiary[chars[i]] = q;
        }
        ucol_close(primary);
        return t;
    }();
    return table;
}

bool asciiKey(std::string_view text, std::string &key)
{
    const AsciiTable &t = asciiTable();
    key.resize(2 * text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || t.primary[c] == 0)
            return false;
        key[i] = static_cast<char>(t.primary[c]);
        key[text.size() + 1 + i] = static_cast<char>(t.tertiary[c]);
    }
    key[text.size()] = '\0';
    return true;
}

void toUtf16(std::string_view t, std::u16string &out)
{
    if (!text::isValidUtf8(t)) {
        const QString shown = widgets::GridModel::displayText(t);
        out.assign(reinterpret_cast<const char16_t *>(shown.utf16()), static_cast<std::size_t>(shown.size()));
        return;
    }
    out.clear();
    for (std::size_t j = 0; j < t.size();) {
        const auto c = static_cast<unsigned char>(t[j]);
        char32_t cp;
        if (c < 0x80) {
            cp = c;
            j += 1;
        } else if (c < 0xE0) {
            cp = (char32_t(c & 0x1F) << 6) | (t[j + 1] & 0x3F);
            j += 2;
        } else if (c < 0xF0) {
            cp = (char32_t(c & 0x0F) << 12) | (char32_t(t[j + 1] & 0x3F) << 6) | (t[j + 2] & 0x3F);
            j += 3;
        } else {
            cp = (char32_t(c & 0x07) << 18) | (char32_t(t[j + 1] & 0x3F) << 12) | (char32_t(t[j + 2] & 0x3F) << 6) |
                 (t[j + 3] & 0x3F);
            j += 4;
        }
        text::appendUtf16(out, cp);
    }
}

}  // namespace

// Dense ranks of the texts in collation order, the empty text first.
std::vector<std::uint32_t> collationRanks(const std::vector<std::string_view> &texts)
{
    const std::size_t n = texts.size();
    UCollator *coll = collator();
    // Each text's key (printable ASCII) or its UTF-16 (anything else), in pools made in slices.
    struct Item {
        const char *key;  // the ASCII key, or the UTF-16 text
        std::uint32_t size;
        bool ascii;
    };
    std::vector<Item> items(n);
    std::vector<std::string> pools(sortThreads());
    std::vector<std::vector<std::uint64_t>> at(sortThreads());
    {
        // Made room for here, so that the threads allocate nothing: memory a thread's allocator
        // took would stay with the process after the sort.
        const std::size_t slices = n < 50000 ? 1 : sortThreads();
        for (std::size_t s = 0; s < slices; ++s) {
            std::size_t bytes = 0;
            for (std::size_t i = n * s / slices; i < n * (s + 1) / slices; ++i)
                bytes += 2 * texts[i].size() + 1;
            pools[s].reserve(bytes);
            at[s].reserve(n * (s + 1) / slices - n * s / slices + 1);
        }
    }
    const std::size_t made = inSlices(n, [&](std::size_t s, std::size_t from, std::size_t to) {
        std::string key;
        std::u16string wide;
        std::string &pool = pools[s];
        for (std::size_t i = from; i < to; ++i) {
            at[s].push_back(pool.size());
            if (asciiKey(texts[i], key) || !coll) {
                items[i].ascii = true;
                pool += key;
            } else {
                items[i].ascii = false;
                toUtf16(texts[i], wide);
                pool.append(reinterpret_cast<const char *>(wide.data()), wide.size() * 2);
            }
        }
        at[s].push_back(pool.size());
    });
    for (std::size_t s = 0; s < made; ++s) {
        const std::size_t from = n * s / made;
        for (std::size_t i = 0; i + 1 < at[s].size(); ++i) {
            items[from + i].key = pools[s].data() + at[s][i];
            items[from + i].size = static_cast<std::uint32_t>(at[s][i + 1] - at[s][i]);
        }
    }

    // The order of two texts: by their keys when both have one, else as the collator says.
    auto compare = [&](std::uint32_t a, std::uint32_t b) -> int {
        const bool ea = texts[a].empty(), eb = texts[b].empty();
        if (ea || eb)
            return int(eb) - int(ea);
        const Item &x = items[a], &y = items[b];
        if (x.ascii && y.ascii) {
            const int c = std::memcmp(x.key, y.key, std::min(x.size, y.size));
            return c != 0 ? c : int(x.size > y.size) - int(x.size < y.size);
        }
        thread_local std::u16string wa, wb;
        const UChar *pa, *pb;
        int32_t la, lb;
        if (x.ascii) {
            wa.assign(texts[a].begin(), texts[a].end());
            pa = reinterpret_cast<const UChar *>(wa.data());
            la = static_cast<int32_t>(wa.size());
        } else {
            pa = reinterpret_cast<const UChar *>(x.key);
            la = static_cast<int32_t>(x.size / 2);
        }
        if (y.ascii) {
            wb.assign(texts[b].begin(), texts[b].end());
            pb = reinterpret_cast<const UChar *>(wb.data());
            lb = static_cast<int32_t>(wb.size());
        } else {
            pb = reinterpret_cast<const UChar *>(y.key);
            lb = static_cast<int32_t>(y.size / 2);
        }
        return static_cast<int>(ucol_strcoll(coll, pa, la, pb, lb));
    };
    auto less = [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) < 0; };

    // Printable ASCII texts, the bulk of a listing, are put in order by their keys eight bytes at
    // a time (a most-significant-digit radix sort over 64-bit digits): each pass reads every key
    // once, and a run of equal digits whose keys all ended is a run of equal texts.
    struct Entry {
        std::uint64_t digit;
        std::uint32_t id;
    };
    std::vector<Entry> ascii;
    std::vector<std::uint32_t> other;
    std::vector<std::uint32_t> empty;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (texts[i].empty())
            empty.push_back(i);
        else if (items[i].ascii)
            ascii.push_back({0, i});
        else
            other.push_back(i);
    }
    auto digitAt = [&](std::uint32_t id, std::size_t depth) {
        const Item &x = items[id];
        std::uint64_t d = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t at = depth + k;
            d = (d << 8) | (at < x.size ? static_cast<unsigned char>(x.key[at]) : 0u);
        }
        return d;
    };
    // Equal keys get one group number; groups follow in order. Keys hold one NUL only, between
    // their two halves, so two keys whose digits agree up to where one of them ends are equal:
    // a run of equal digits has either ended altogether (equal texts) or goes on.
    std::vector<std::uint32_t> group(n, 0);
    {
        std::vector<char> sameAsPrevious(ascii.size(), 0);
        struct Range {
            std::size_t from, to, depth;
        };
        auto sortRange = [&](std::vector<Range> &out, Range r) {
            for (std::size_t i = r.from; i < r.to; ++i)
                ascii[i].digit = digitAt(ascii[i].id, r.depth);
            std::sort(ascii.begin() + static_cast<std::ptrdiff_t>(r.from), ascii.begin() + static_cast<std::ptrdiff_t>(r.to),
                      [](const Entry &x, const Entry &y) { return x.digit < y.digit; });
            for (std::size_t i = r.from; i < r.to;) {
                std::size_t j = i + 1;
                while (j < r.to && ascii[j].digit == ascii[i].digit)
                    ++j;
                if (j - i > 1) {
                    if (items[ascii[i].id].size > r.depth + 8)
                        out.push_back({i, j, r.depth + 8});
                    else
                        for (std::size_t k = i + 1; k < j; ++k)
                            sameAsPrevious[k] = 1;
                }
                i = j;
            }
        };
        // What every key shares at its start (a listing's URLs share their scheme and often their
        // host) is passed over: the first digit is taken where the keys begin to differ.
        std::size_t common = 0;
        if (!ascii.empty()) {
            const Item &first = items[ascii[0].id];
            std::vector<std::size_t> shared(sortThreads(), first.size);
            const std::size_t made = inSlices(ascii.size(), [&](std::size_t s, std::size_t from, std::size_t to) {
                std::size_t c = first.size;
                for (std::size_t i = from; i < to && c > 0; ++i) {
                    const Item &x = items[ascii[i].id];
                    const std::size_t limit = std::min<std::size_t>(c, x.size);
                    std::size_t k = 0;
                    while (k < limit && x.key[k] == first.key[k])
                        ++k;
                    c = k;
                }
                shared[s] = c;
            });
            common = *std::min_element(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(made));
        }
        // The first digit's two leading bytes put the keys in buckets (in their order), so that
        // the bulk is sorted on several threads rather than in one sort of every key.
        std::vector<Range> runs;
        if (ascii.size() < 50000) {
            sortRange(runs, {0, ascii.size(), common});
        } else {
            inSlices(ascii.size(), [&](std::size_t, std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i)
                    ascii[i].digit = digitAt(ascii[i].id, common);
            });
            std::vector<std::size_t> start(65536 + 1, 0);
            for (const Entry &e : ascii)
                ++start[(e.digit >> 48) + 1];
            for (std::size_t b = 1; b < start.size(); ++b)
                start[b] += start[b - 1];
            std::vector<Entry> bucketed(ascii.size());
            {
                std::vector<std::size_t> at(start.begin(), start.end() - 1);
                for (const Entry &e : ascii)
                    bucketed[at[e.digit >> 48]++] = e;
            }
            ascii.swap(bucketed);
            for (std::size_t b = 0; b + 1 < start.size(); ++b)
                if (start[b + 1] - start[b] > 1)
                    runs.push_back({start[b], start[b + 1], common});
        }
        // The runs of equal digits, on a few threads, each taking the next run left, largest first.
        std::sort(runs.begin(), runs.end(), [](const Range &a, const Range &b) { return a.to - a.from > b.to - b.from; });
        std::atomic<std::size_t> nextRun{0};
        auto worker = [&] {
            std::vector<Range> work, next;
            for (std::size_t k; (k = nextRun.fetch_add(1)) < runs.size();) {
                work.assign(1, runs[k]);
                while (!work.empty()) {
                    const Range r = work.back();
                    work.pop_back();
                    next.clear();
                    sortRange(next, r);
                    work.insert(work.end(), next.begin(), next.end());
                }
            }
        };
        const std::size_t threads = ascii.size() < 50000 ? 1 : sortThreads();
        std::vector<std::thread> pool;
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
        for (std::thread &t : pool)
            t.join();
        std::uint32_t g = 0;
        for (std::size_t i = 0; i < ascii.size(); ++i) {
            if (i > 0 && !sameAsPrevious[i])
                ++g;
            group[ascii[i].id] = g;
        }
    }
    if (other.empty()) {
        // Only ASCII texts and empty ones: the groups are the ranks, after the empty text's.
        const std::uint32_t past = empty.empty() ? 0 : 1;
        for (std::uint32_t i = 0; i < n; ++i)
            group[i] = texts[i].empty() ? 0 : group[i] + past;
        return group;
    }

    std::vector<std::uint32_t> order;
    order.reserve(n);
    order.insert(order.end(), empty.begin(), empty.end());
    std::vector<std::uint32_t> asciiOrder(ascii.size());
    for (std::size_t i = 0; i < ascii.size(); ++i)
        asciiOrder[i] = ascii[i].id;
    if (other.empty()) {
        order.insert(order.end(), asciiOrder.begin(), asciiOrder.end());
    } else {
        // Texts beyond ASCII: sorted by the collator and merged in.
        std::sort(other.begin(), other.end(), less);
        std::merge(asciiOrder.begin(), asciiOrder.end(), other.begin(), other.end(), std::back_inserter(order), less);
    }
    std::vector<std::uint32_t> rankOf(n);
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            const std::uint32_t a = order[i - 1], b = order[i];
            const bool differ = items[a].ascii && items[b].ascii && !texts[a].empty() && !texts[b].empty()
                                    ? group[a] != group[b]
                                    : less(a, b);
            if (differ)
                ++rank;
        }
        rankOf[order[i]] = rank;
    }
    return rankOf;
}

namespace {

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
        widgets::CellBuffer buffer, other;
        for (int r = first; r < rows; ++r) {
            const std::string_view b = grid.cellBytes(col, r, buffer);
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
                return grid.cellBytes(col, a.row, buffer) < grid.cellBytes(col, b.row, other);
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

    // Text: the cells ranked in the collation, equal texts alike.
    const auto count = static_cast<std::size_t>(rows - first);
    std::vector<std::string_view> texts(count);
    for (std::size_t i = 0; i < count; ++i)
        texts[i] = grid.cellBytes(col, first + static_cast<int>(i));
    const std::vector<std::uint32_t> rankOf = collationRanks(texts);
    std::copy(rankOf.begin(), rankOf.end(), ranks.begin() + first);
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
