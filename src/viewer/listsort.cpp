#include "listsort.h"

#include "gridmodel.h"

#include "text/utf.h"

#include "parallel.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <malloc.h>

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

// The characters most of a listing is made of: printable ASCII and the Cyrillic letters of
// U+0400..U+045F. In this collation each of them is one collation element, or (ё, й and their
// like) a letter and one accent, with no contraction among them; so a text of them compares as
// its characters' primary weights, then their secondary ones, then their tertiary ones. Each
// character's three weights are read off the collator (its rank among the characters at each
// strength), and a text's key is its primaries, a 1, its secondaries, a 1, its tertiaries, each
// level without the lowest weight at its end: keys compare as bytes exactly as the collator
// compares the texts (texts of equal primaries have equal lengths, so a level's trailing lowest
// weights decide nothing). The table is checked against the collator before it is used, on every
// text of one and two of the characters and on three-character texts of the accented ones and a
// few others: a
// collator that disagrees leaves every text to its own sort keys.
constexpr std::size_t kTableChars = 128 + 0x60;

struct CharTable {
    std::uint8_t p[kTableChars] = {};  // 0: not in the table
    std::uint8_t s[kTableChars] = {};
    std::uint8_t t[kTableChars] = {};
    bool usable = false;
};

char16_t tableChar(std::size_t i)
{
    return static_cast<char16_t>(i < 128 ? i : 0x400 + (i - 128));
}

// The key of a text of table characters, written at `to` (room for three bytes a byte of text,
// and two); returns its end, or null for a text with a character outside the table (or bytes
// that are not UTF-8). `level` is room for the secondary and tertiary weights, twice the text's
// size.
char *tableKey(const CharTable &t, std::string_view text, char *to, std::uint8_t *level)
{
    const auto *b = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::uint8_t *sec = level, *ter = level + n;
    std::size_t chars = 0, secEnd = 0, terEnd = 0;
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        std::size_t idx;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                return nullptr;
            idx = c;
            ++i;
        } else if ((c == 0xD0 || c == 0xD1) && i + 1 < n && (b[i + 1] & 0xC0) == 0x80) {
            const unsigned cp = ((c & 0x1Fu) << 6) | (b[i + 1] & 0x3Fu);
            if (cp > 0x45F)
                return nullptr;
            idx = 128 + (cp - 0x400);
            i += 2;
        } else {
            return nullptr;
        }
        *to++ = static_cast<char>(t.p[idx]);
        // Each level without its lowest weights at the end.
        if ((sec[chars] = t.s[idx]) != 2)
            secEnd = chars + 1;
        if ((ter[chars] = t.t[idx]) != 2)
            terEnd = chars + 1;
        ++chars;
    }
    *to++ = '\1';
    std::memcpy(to, sec, secEnd);
    to += secEnd;
    *to++ = '\1';
    std::memcpy(to, ter, terEnd);
    return to + terEnd;
}

bool tableAgrees(const CharTable &t, UCollator *coll)
{
    std::vector<std::size_t> chars;
    for (std::size_t i = 0; i < kTableChars; ++i)
        if (t.p[i] != 0)
            chars.push_back(i);
    std::vector<std::size_t> accented;
    for (const std::size_t c : chars)
        if (t.s[c] != 2)
            accented.push_back(c);
    for (const char16_t c : {u'a', u'A', u'е', u'Е', u'и', u'И', u'-', u' ', u'1'})
        accented.push_back(c < 128 ? c : 128 + (c - 0x400));
    struct Sample {
        std::u16string text;
        std::string key;
    };
    std::vector<Sample> samples;
    std::string utf8;
    std::uint8_t level[16];
    char key[32];
    auto add = [&](std::initializer_list<std::size_t> cs) {
        Sample s;
        utf8.clear();
        for (const std::size_t c : cs) {
            const char16_t u = tableChar(c);
            s.text.push_back(u);
            if (u < 0x80) {
                utf8.push_back(static_cast<char>(u));
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
            }
        }
        const char *end = tableKey(t, utf8, key, level);
        if (end)
            s.key.assign(key, static_cast<std::size_t>(end - key));
        samples.push_back(std::move(s));
    };
    for (const std::size_t a : chars) {
        add({a});
        for (const std::size_t b : chars)
            add({a, b});
    }
    for (const std::size_t a : accented)
        for (const std::size_t b : accented)
            for (const std::size_t c : accented)
                add({a, b, c});
    std::sort(samples.begin(), samples.end(), [](const Sample &x, const Sample &y) { return x.key < y.key; });
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const Sample &x = samples[i - 1], &y = samples[i];
        const UCollationResult r = ucol_strcoll(coll, reinterpret_cast<const UChar *>(x.text.data()),
                                                static_cast<int32_t>(x.text.size()),
                                                reinterpret_cast<const UChar *>(y.text.data()),
                                                static_cast<int32_t>(y.text.size()));
        if (r != (x.key == y.key ? UCOL_EQUAL : UCOL_LESS))
            return false;
    }
    return true;
}

const CharTable &charTable()
{
    static const CharTable table = [] {
        CharTable t;
        UCollator *coll = collator();
        if (!coll)
            return t;
        std::vector<std::size_t> chars;
        for (std::size_t i = 0x20; i < 0x7F; ++i)
            chars.push_back(i);
        for (std::size_t i = 128; i < kTableChars; ++i)
            chars.push_back(i);
        UErrorCode err = U_ZERO_ERROR;
        UCollator *primary = ucol_clone(coll, &err);
        UCollator *secondary = U_SUCCESS(err) ? ucol_clone(coll, &err) : nullptr;
        if (!U_SUCCESS(err) || !primary || !secondary) {
            ucol_close(primary);
            ucol_close(secondary);
            return t;
        }
        ucol_setStrength(primary, UCOL_PRIMARY);
        ucol_setStrength(secondary, UCOL_SECONDARY);
        auto cmp = [](UCollator *c, std::size_t a, std::size_t b) {
            const UChar x = tableChar(a), y = tableChar(b);
            return ucol_strcoll(c, &x, 1, &y, 1);
        };
        std::stable_sort(chars.begin(), chars.end(), [&](std::size_t a, std::size_t b) { return cmp(coll, a, b) == UCOL_LESS; });
        unsigned p = 1, s = 2, q = 2;
        bool fits = true;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            if (i == 0 || cmp(primary, chars[i - 1], chars[i]) != UCOL_EQUAL) {
                ++p;
                s = q = 2;
            } else if (cmp(secondary, chars[i - 1], chars[i]) != UCOL_EQUAL) {
                ++s;
                q = 2;
            } else if (cmp(coll, chars[i - 1], chars[i]) != UCOL_EQUAL) {
                ++q;
            }
            fits = fits && p < 256 && s < 256 && q < 256;
            t.p[chars[i]] = static_cast<std::uint8_t>(p);
            t.s[chars[i]] = static_cast<std::uint8_t>(s);
            t.t[chars[i]] = static_cast<std::uint8_t>(q);
        }
        ucol_close(primary);
        ucol_close(secondary);
        t.usable = fits && tableAgrees(t, coll);
        return t;
    }();
    return table;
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

// A text's sort key from the collator, appended to out without its final NUL (the only NUL in
// it), so that keys of both kinds hold none.
void collatorKey(UCollator *coll, std::string_view text, std::u16string &wide, std::string &out)
{
    toUtf16(text, wide);
    const std::size_t at = out.size();
    std::size_t room = wide.size() * 4 + 16;
    for (;;) {
        out.resize(at + room);
        const int32_t len = ucol_getSortKey(coll, reinterpret_cast<const UChar *>(wide.data()),
                                            static_cast<int32_t>(wide.size()),
                                            reinterpret_cast<std::uint8_t *>(out.data() + at), static_cast<int32_t>(room));
        if (len > 0 && static_cast<std::size_t>(len) <= room) {
            out.resize(at + static_cast<std::size_t>(len) - 1);
            return;
        }
        if (len <= 0) {
            out.resize(at);
            return;
        }
        room = static_cast<std::size_t>(len);
    }
}

// The collator's order of a table text (valid UTF-8) and another text, as shown: read as UTF-8
// by the collator itself when it is UTF-8, else as the grid shows it.
int collate(UCollator *coll, std::string_view tableText, std::string_view b, bool bIsUtf8)
{
    UErrorCode err = U_ZERO_ERROR;
    if (bIsUtf8) {
        const UCollationResult r = ucol_strcollUTF8(coll, tableText.data(), static_cast<int32_t>(tableText.size()), b.data(),
                                                    static_cast<int32_t>(b.size()), &err);
        if (U_SUCCESS(err))
            return static_cast<int>(r);
    }
    thread_local std::u16string wa, wb;
    toUtf16(tableText, wa);
    toUtf16(b, wb);
    return static_cast<int>(ucol_strcoll(coll, reinterpret_cast<const UChar *>(wa.data()), static_cast<int32_t>(wa.size()),
                                         reinterpret_cast<const UChar *>(wb.data()), static_cast<int32_t>(wb.size())));
}

// Without a collator (ICU missing its data): byte order.
std::vector<std::uint32_t> byteRanks(const std::vector<std::string_view> &texts)
{
    std::vector<std::uint32_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
    std::vector<std::uint32_t> ranks(texts.size());
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && texts[order[i - 1]] != texts[order[i]])
            ++rank;
        ranks[order[i]] = rank;
    }
    return ranks;
}

}  // namespace

// Dense ranks of the texts in collation order, the empty text first. Every text gets a key that
// compares as bytes: from the table of the common characters where it holds only them, else
// from the collator. The keys of each kind are sorted apart (the table's by a radix sort on
// several threads), and the few texts of the collator's kind then find their places among the
// others by the collator's comparison; when they are many, every text takes the collator's key.
std::vector<std::uint32_t> collationRanks(const std::vector<std::string_view> &texts)
{
    const std::size_t n = texts.size();
    UCollator *coll = collator();
    if (!coll)
        return byteRanks(texts);
    const CharTable &table = charTable();
    enum Kind : std::uint8_t { Empty, Table, Collator };
    struct Item {
        const char *key;
        std::uint32_t size;
        Kind kind;
    };
    std::vector<Item> items(n);
    const std::size_t slices = n < 50000 ? 1 : workerThreads();
    // Per slice: the table's keys in room made for them beforehand (never more than three bytes
    // a byte of text, and two), the collator's in a text of their own, each item's place in it.
    struct Pool {
        std::unique_ptr<char[]> table;
        std::string collator;
        std::vector<std::pair<std::uint32_t, std::size_t>> collatorAt;
    };
    std::vector<Pool> pools(slices);
    std::atomic<std::size_t> byCollator{0};
    auto makeKeys = [&](bool allByCollator) {
        // Made room for here rather than in the threads, whose allocators would keep it.
        for (std::size_t s = 0; s < slices; ++s) {
            std::size_t bytes = 0;
            for (std::size_t i = n * s / slices; i < n * (s + 1) / slices; ++i)
                bytes += 3 * texts[i].size() + 2;
            pools[s].table.reset(allByCollator ? nullptr : new char[bytes + 1]);
            std::string().swap(pools[s].collator);
            pools[s].collatorAt.clear();
        }
        byCollator = 0;
        inSlices(n, [&](std::size_t s, std::size_t from, std::size_t to) {
            std::vector<std::uint8_t> level;
            std::u16string wide;
            Pool &pool = pools[s];
            char *next = pool.table.get();
            UErrorCode err = U_ZERO_ERROR;
            UCollator *own = ucol_clone(coll, &err);
            if (!U_SUCCESS(err))
                own = nullptr;
            for (std::size_t i = from; i < to; ++i) {
                const std::string_view text = texts[i];
                if (text.empty()) {
                    items[i] = {nullptr, 0, Empty};
                    continue;
                }
                if (!allByCollator && table.usable) {
                    if (level.size() < 2 * text.size())
                        level.resize(2 * text.size());
                    if (char *end = tableKey(table, text, next, level.data())) {
                        items[i] = {next, static_cast<std::uint32_t>(end - next), Table};
                        next = end;
                        continue;
                    }
                }
                const std::size_t at = pool.collator.size();
                collatorKey(own ? own : coll, text, wide, pool.collator);
                items[i] = {nullptr, static_cast<std::uint32_t>(pool.collator.size() - at), Collator};
                pool.collatorAt.push_back({static_cast<std::uint32_t>(i), at});
            }
            byCollator += pool.collatorAt.size();
            ucol_close(own);
        }, slices == 1 ? n + 1 : 0);
    };
    makeKeys(false);
    const bool allByCollator = byCollator > n / 8 && table.usable;
    if (allByCollator)
        makeKeys(true);
    for (Pool &pool : pools)
        for (const auto &[i, at] : pool.collatorAt)
            items[i].key = pool.collator.data() + at;

    // The keys sorted by the radix sort; those of the other kind (the collator's, while the table
    // keys the rest) are placed among them afterwards.
    const Kind sorted = allByCollator || !table.usable ? Collator : Table;
    auto keyLess = [&](std::uint32_t a, std::uint32_t b) {
        const Item &x = items[a], &y = items[b];
        const int c = std::memcmp(x.key, y.key, std::min(x.size, y.size));
        return c != 0 ? c < 0 : x.size < y.size;
    };

    // The keys are put in order eight bytes at a time (a most-significant-digit radix sort over
    // 64-bit digits): each pass reads every key once, and a run of equal digits whose keys all
    // ended is a run of equal texts.
    struct Entry {
        std::uint64_t digit;
        std::uint32_t id;
    };
    std::vector<Entry> keyed;
    std::vector<std::uint32_t> other;
    bool anyEmpty = false;
    keyed.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (items[i].kind == Empty)
            anyEmpty = true;
        else if (items[i].kind == sorted)
            keyed.push_back({0, i});
        else
            other.push_back(i);
    }
    auto digitAt = [&](std::uint32_t id, std::size_t depth) {
        const Item &x = items[id];
        if (depth + 8 <= x.size) {
            std::uint64_t d;
            std::memcpy(&d, x.key + depth, 8);
            return __builtin_bswap64(d);
        }
        std::uint64_t d = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t pos = depth + k;
            d = (d << 8) | (pos < x.size ? static_cast<unsigned char>(x.key[pos]) : 0u);
        }
        return d;
    };
    // Equal keys get one group number; groups follow in order. Keys hold no NUL, so a key that
    // ended reads as zeros, below every key that goes on: a run of equal digits whose keys all
    // ended is a run of equal texts.
    std::vector<std::uint32_t> group(n, 0);
    std::uint32_t groups = 0;
    {
        std::vector<char> sameAsPrevious(keyed.size(), 0);
        struct Range {
            std::size_t from, to, depth;
        };
        auto sortRange = [&](std::vector<Range> &out, Range r) {
            for (std::size_t i = r.from; i < r.to; ++i)
                keyed[i].digit = digitAt(keyed[i].id, r.depth);
            std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(r.from), keyed.begin() + static_cast<std::ptrdiff_t>(r.to),
                      [](const Entry &x, const Entry &y) { return x.digit < y.digit; });
            for (std::size_t i = r.from; i < r.to;) {
                std::size_t j = i + 1;
                while (j < r.to && keyed[j].digit == keyed[i].digit)
                    ++j;
                if (j - i > 1) {
                    // Keys of different lengths may share these digits: the run goes on while
                    // any of them does (those that ended read as zeros, before any other).
                    bool goesOn = false;
                    for (std::size_t k = i; k < j && !goesOn; ++k)
                        goesOn = items[keyed[k].id].size > r.depth + 8;
                    if (goesOn)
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
        if (!keyed.empty()) {
            const Item &first = items[keyed[0].id];
            std::vector<std::size_t> shared(slices, first.size);
            const std::size_t made = inSlices(keyed.size(), [&](std::size_t s, std::size_t from, std::size_t to) {
                std::size_t c = first.size;
                for (std::size_t i = from; i < to && c > 0; ++i) {
                    const Item &x = items[keyed[i].id];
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
        if (keyed.size() < 50000) {
            sortRange(runs, {0, keyed.size(), common});
        } else {
            inSlices(keyed.size(), [&](std::size_t, std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i)
                    keyed[i].digit = digitAt(keyed[i].id, common);
            });
            std::vector<std::size_t> start(65536 + 1, 0);
            for (const Entry &e : keyed)
                ++start[(e.digit >> 48) + 1];
            for (std::size_t b = 1; b < start.size(); ++b)
                start[b] += start[b - 1];
            std::vector<Entry> bucketed(keyed.size());
            {
                std::vector<std::size_t> pos(start.begin(), start.end() - 1);
                for (const Entry &e : keyed)
                    bucketed[pos[e.digit >> 48]++] = e;
            }
            keyed.swap(bucketed);
            for (std::size_t b = 0; b + 1 < start.size(); ++b)
                if (start[b + 1] - start[b] > 1)
                    runs.push_back({start[b], start[b + 1], common});
        }
        // The runs of equal digits, on a few threads. A run's own runs go back to the others while
        // they are big (a listing's URLs share their scheme and host: a few runs hold most of
        // them), and are sorted where they are once small.
        std::sort(runs.begin(), runs.end(), [](const Range &a, const Range &b) { return a.to - a.from < b.to - b.from; });
        std::mutex lock;
        std::condition_variable changed;
        std::size_t busy = 0;
        auto worker = [&] {
            std::vector<Range> work, next;
            std::unique_lock<std::mutex> held(lock);
            for (;;) {
                changed.wait(held, [&] { return !runs.empty() || busy == 0; });
                if (runs.empty())
                    break;
                work.assign(1, runs.back());
                runs.pop_back();
                ++busy;
                held.unlock();
                while (!work.empty()) {
                    const Range r = work.back();
                    work.pop_back();
                    next.clear();
                    sortRange(next, r);
                    std::size_t shared = 0;
                    for (const Range &x : next)
                        if (x.to - x.from >= 4096)
                            ++shared;
                    if (shared == 0) {
                        work.insert(work.end(), next.begin(), next.end());
                        continue;
                    }
                    held.lock();
                    for (const Range &x : next)
                        (x.to - x.from >= 4096 ? runs : work).push_back(x);
                    held.unlock();
                    changed.notify_all();
                }
                held.lock();
                --busy;
                if (runs.empty() && busy == 0)
                    changed.notify_all();
            }
        };
        const std::size_t threads = keyed.size() < 50000 ? 1 : slices;
        std::vector<std::thread> pool;
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
        for (std::thread &t : pool)
            t.join();
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            if (i > 0 && !sameAsPrevious[i])
                ++groups;
            group[keyed[i].id] = groups;
        }
        if (!keyed.empty())
            ++groups;
    }
    const std::uint32_t past = anyEmpty ? 1 : 0;
    if (other.empty()) {
        for (std::uint32_t i = 0; i < n; ++i)
            group[i] = items[i].kind == Empty ? 0 : group[i] + past;
        return group;
    }

    // The texts that only the collator orders: sorted by its keys, then each run of equal ones
    // placed by a binary search among the groups, by the collator's comparison with a text of
    // each (runs in order, so each search starts where the last one ended), on a few threads.
    std::sort(other.begin(), other.end(), keyLess);
    std::vector<std::uint32_t> representative(groups);
    for (std::size_t i = keyed.size(); i-- > 0;)
        representative[group[keyed[i].id]] = keyed[i].id;
    struct Place {
        std::uint32_t before;  // the first group not below the run
        bool equal;            // the run collates equal to that group
    };
    std::vector<std::uint32_t> runOf(other.size());
    std::vector<std::size_t> runStart;
    for (std::size_t k = 0; k < other.size(); ++k) {
        if (k == 0 || keyLess(other[k - 1], other[k]))
            runStart.push_back(k);
        runOf[k] = static_cast<std::uint32_t>(runStart.size() - 1);
    }
    std::vector<Place> places(runStart.size());  // per run of equal texts
    inSlices(runStart.size(), [&](std::size_t, std::size_t from, std::size_t to) {
        UErrorCode err = U_ZERO_ERROR;
        UCollator *own = ucol_clone(coll, &err);
        UCollator *c = U_SUCCESS(err) && own ? own : coll;
        std::uint32_t lo = 0;
        for (std::size_t run = from; run < to; ++run) {
            const std::string_view t = texts[other[runStart[run]]];
            const bool utf8 = text::isValidUtf8(t);
            std::uint32_t a = lo, b = groups;
            while (a < b) {
                const std::uint32_t m = a + (b - a) / 2;
                if (collate(c, texts[representative[m]], t, utf8) < 0)
                    a = m + 1;
                else
                    b = m;
            }
            lo = a;
            places[run] = {a, a < groups && collate(c, texts[representative[a]], t, utf8) == 0};
        }
        ucol_close(own);
    }, 256);
    // The ranks of the groups and the runs, merged in order.
    std::vector<std::uint32_t> groupRank(groups), runRank(places.size());
    std::uint32_t rank = past;
    std::size_t run = 0;
    for (std::uint32_t g = 0; g <= groups; ++g) {
        for (; run < places.size() && places[run].before == g && !places[run].equal; ++run)
            runRank[run] = rank++;
        if (g == groups)
            break;
        groupRank[g] = rank;
        for (; run < places.size() && places[run].before == g && places[run].equal; ++run)
            runRank[run] = rank;
        ++rank;
    }
    std::vector<std::uint32_t> ranks(n, 0);
    for (std::uint32_t i = 0; i < n; ++i)
        if (items[i].kind == sorted)
            ranks[i] = groupRank[group[i]];
    for (std::size_t k = 0; k < other.size(); ++k)
        ranks[other[k]] = runRank[runOf[k]];
    return ranks;
}

namespace {

// Cells whose views hold the same stored bytes (a dictionary's entry, read by every row that
// has that text).
struct SameBytesHash {
    std::size_t operator()(std::string_view v) const
    {
        return std::hash<const void *>()(v.data()) ^ (v.size() * 0x9E3779B97F4A7C15ull);
    }
};
struct SameBytes {
    bool operator()(std::string_view a, std::string_view b) const { return a.data() == b.data() && a.size() == b.size(); }
};

// Whether the column's first cells hold few distinct stored texts.
bool fewDistinct(const std::vector<std::string_view> &texts)
{
    const std::size_t sample = std::min<std::size_t>(texts.size(), 4096);
    std::unordered_set<std::string_view, SameBytesHash, SameBytes> seen;
    for (std::size_t i = 0; i < sample; ++i) {
        seen.insert(texts[i]);
        if (seen.size() > sample / 4)
            return false;
    }
    return texts.size() >= 64;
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

std::vector<std::uint32_t> rankColumn(const widgets::GridModel &grid, int col, ColumnKind kind)
{
    const int first = grid.fixedRows();
    const int rows = grid.gridRowCount();
    std::vector<std::uint32_t> ranks(static_cast<std::size_t>(rows), 0);
    if (rows <= first)
        return ranks;

    if (kind != ColumnKind::Text) {
        // Empty cells first, then the numbers (or times) by value, then any other texts by their
        // bytes; equal cells rank alike. The values are read and sorted in slices on a few
        // threads (a cell kept as a decimal is read as one, without its text), then merged.
        const widgets::GridModel &model = grid;
        const auto count = static_cast<std::size_t>(rows - first);
        struct Value {
            std::int64_t value;
            int row;
            bool operator<(const Value &o) const { return value != o.value ? value < o.value : row < o.row; }
        };
        std::vector<Value> values(count);
        std::vector<std::vector<int>> texts(workerThreads());
        std::vector<std::size_t> ends(workerThreads()), empties(workerThreads());
        const std::size_t slices = inSlices(count, [&](std::size_t s, std::size_t from, std::size_t to) {
            widgets::CellBuffer buffer;
            std::size_t at = from;
            for (std::size_t i = from; i < to; ++i) {
                const int r = first + static_cast<int>(i);
                if (kind == ColumnKind::Number) {
                    if (const std::int64_t kept = model.cellDecimal(col, r); kept >= 0) {
                        values[at++] = {kept, r};
                        continue;
                    }
                }
                const std::string_view b = model.cellBytes(col, r, buffer);
                if (b.empty()) {
                    ++empties[s];
                    continue;
                }
                const std::optional<std::int64_t> v = kind == ColumnKind::Number ? numberKey(b) : timeKey(b);
                if (v)
                    values[at++] = {*v, r};
                else
                    texts[s].push_back(r);
            }
            std::sort(values.begin() + static_cast<std::ptrdiff_t>(from), values.begin() + static_cast<std::ptrdiff_t>(at));
            ends[s] = at;
        });
        // The slices' sorted runs merged into one, pairwise.
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t s = 0; s < slices; ++s)
            runs.push_back({count * s / slices, ends[s]});
        std::vector<Value> merged;
        merged.reserve(count);
        while (runs.size() > 1) {
            std::vector<std::pair<std::size_t, std::size_t>> next;
            merged.clear();
            for (std::size_t k = 0; k < runs.size(); k += 2) {
                const std::size_t from = merged.size();
                if (k + 1 < runs.size())
                    std::merge(values.begin() + static_cast<std::ptrdiff_t>(runs[k].first),
                               values.begin() + static_cast<std::ptrdiff_t>(runs[k].second),
                               values.begin() + static_cast<std::ptrdiff_t>(runs[k + 1].first),
                               values.begin() + static_cast<std::ptrdiff_t>(runs[k + 1].second), std::back_inserter(merged));
                else
                    merged.insert(merged.end(), values.begin() + static_cast<std::ptrdiff_t>(runs[k].first),
                                  values.begin() + static_cast<std::ptrdiff_t>(runs[k].second));
                next.push_back({from, merged.size()});
            }
            values.swap(merged);
            runs.swap(next);
        }
        const std::size_t numbers = runs.empty() ? 0 : runs[0].second - runs[0].first;
        const std::size_t offset = runs.empty() ? 0 : runs[0].first;
        std::uint32_t rank = 0;
        bool anyEmpty = false;
        for (const std::size_t e : empties)
            anyEmpty = anyEmpty || e > 0;
        if (anyEmpty)
            rank = 1;  // empty cells keep rank 0
        for (std::size_t i = 0; i < numbers; ++i) {
            const Value &v = values[offset + i];
            if (i > 0 && values[offset + i - 1].value != v.value)
                ++rank;
            ranks[static_cast<std::size_t>(v.row)] = rank;
        }
        std::vector<int> other;
        for (std::size_t s = 0; s < slices; ++s)
            other.insert(other.end(), texts[s].begin(), texts[s].end());
        if (!other.empty()) {
            if (numbers > 0)
                ++rank;
            widgets::CellBuffer a, b;
            std::stable_sort(other.begin(), other.end(),
                             [&](int x, int y) { return model.cellBytes(col, x, a) < model.cellBytes(col, y, b); });
            for (std::size_t i = 0; i < other.size(); ++i) {
                if (i > 0 && model.cellBytes(col, other[i - 1], a) != model.cellBytes(col, other[i], b))
                    ++rank;
                ranks[static_cast<std::size_t>(other[i])] = rank;
            }
        }
        std::vector<Value>().swap(values);
        std::vector<Value>().swap(merged);
#ifdef __GLIBC__
        if (count >= 50000)
            malloc_trim(0);
#endif
        return ranks;
    }

    // Text: the cells ranked in the collation, equal texts alike.
    const auto count = static_cast<std::size_t>(rows - first);
    std::vector<std::string_view> texts(count);
    for (std::size_t i = 0; i < count; ++i)
        texts[i] = grid.cellBytes(col, first + static_cast<int>(i));
    if (fewDistinct(texts)) {
        // A column of few distinct texts keeps each once: each is ranked once.
        std::unordered_map<std::string_view, std::uint32_t, SameBytesHash, SameBytes> ids;
        std::vector<std::string_view> distinct;
        std::vector<std::uint32_t> idOf(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto [it, added] = ids.try_emplace(texts[i], static_cast<std::uint32_t>(distinct.size()));
            if (added)
                distinct.push_back(texts[i]);
            idOf[i] = it->second;
        }
        const std::vector<std::uint32_t> rankOf = collationRanks(distinct);
        for (std::size_t i = 0; i < count; ++i)
            ranks[first + i] = rankOf[idOf[i]];
    } else {
        const std::vector<std::uint32_t> rankOf = collationRanks(texts);
        std::copy(rankOf.begin(), rankOf.end(), ranks.begin() + first);
    }
    std::vector<std::string_view>().swap(texts);
#ifdef __GLIBC__
    // The keys of a big column came and went on several threads, whose allocators keep freed
    // memory: it goes back to the system rather than staying with the process.
    if (count >= 50000)
        malloc_trim(0);
#endif
    return ranks;
}

const std::vector<std::uint32_t> &SortKeys::ranks(const widgets::GridModel &grid, int col)
{
    auto it = m_ranks.find(col);
    if (it == m_ranks.end() || it->second.size() != static_cast<std::size_t>(grid.gridRowCount()))
        it = m_ranks.insert_or_assign(col, rankColumn(grid, col, columnKind(col))).first;
    return it->second;
}

std::vector<int> SortKeys::sortedRows(const widgets::GridModel &grid, int col, const std::vector<int> &rows,
                                      bool descending)
{
    const std::vector<std::uint32_t> &r = ranks(grid, col);
    const int first = grid.fixedRows();
    const int gridRows = grid.gridRowCount();
    const auto dataRows = static_cast<std::size_t>(std::max(gridRows - first, 0));
    // A few rows sort quicker than every row's order is walked; rows out of grid order (or given
    // twice) would keep ties in another order than a walk gives.
    if (rows.size() * 8 < dataRows || std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<int>()) != rows.end())
        return sortRows(rows, r, descending);
    if (m_orderCol != col || m_orderDescending != descending || m_order.size() != dataRows) {
        std::vector<int>().swap(m_order);
        std::vector<int> all(dataRows);
        for (std::size_t i = 0; i < dataRows; ++i)
            all[i] = first + static_cast<int>(i);
        m_order = sortRows(all, r, descending);
        m_orderCol = col;
        m_orderDescending = descending;
    }
    if (rows.size() == dataRows && rows.front() == first && rows.back() == first + static_cast<int>(dataRows) - 1)
        return m_order;
    // Ties are in grid order in the walk as in the stable sort of rows given in grid order.
    std::vector<std::uint64_t> wanted((static_cast<std::size_t>(gridRows) + 63) / 64, 0);
    for (const int row : rows) {
        if (row < first || row >= gridRows)
            return sortRows(rows, r, descending);
        wanted[static_cast<std::size_t>(row) >> 6] |= std::uint64_t(1) << (row & 63);
    }
    std::vector<int> out;
    out.reserve(rows.size());
    for (const int row : m_order)
        if (wanted[static_cast<std::size_t>(row) >> 6] >> (row & 63) & 1)
            out.push_back(row);
    return out;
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
