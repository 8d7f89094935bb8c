#include "listfind.h"

#include "gridmodel.h"

#include "parallel.h"
#include "text/utf.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>

#include <emmintrin.h>

namespace ostrelo::viewer {
namespace {

// Folds printable ASCII and the Russian alphabet's letters (U+0400..U+045F) of UTF-8 bytes as
// QString::toCaseFolded() does; false (out unspecified) for any other byte or character.
bool foldPlain(std::string_view bytes, std::string &out)
{
    out.resize(bytes.size());
    char *to = out.data();
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == 0)
                return false;
            *to++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            ++p;
            continue;
        }
        if (end - p < 2 || (p[1] & 0xC0) != 0x80)
            return false;
        const unsigned char d = p[1];
        if (c == 0xD0) {
            if (d < 0x90) {  // U+0400..U+040F -> U+0450..U+045F
                *to++ = static_cast<char>(0xD1);
                *to++ = static_cast<char>(d + 0x10);
            } else if (d < 0xA0) {  // U+0410..U+041F -> U+0430..U+043F
                *to++ = static_cast<char>(0xD0);
                *to++ = static_cast<char>(d + 0x20);
            } else if (d < 0xB0) {  // U+0420..U+042F -> U+0440..U+044F
                *to++ = static_cast<char>(0xD1);
                *to++ = static_cast<char>(d - 0x20);
            } else {  // U+0430..U+043F, lower case already
                *to++ = static_cast<char>(c);
                *to++ = static_cast<char>(d);
            }
        } else if (c == 0xD1 && d < 0xA0) {  // U+0440..U+045F, lower case already
            *to++ = static_cast<char>(c);
            *to++ = static_cast<char>(d);
        } else {
            return false;
        }
        p += 2;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return true;
}

// A cell's bytes checked for the needle without folding them first. Cells of printable ASCII
// and the letters U+0400..U+047F, as valid UTF-8, show as their bytes; each of their characters
// folds to one of the same length, never to ASCII from beyond it. So the needle (folded, of
// ASCII and such letters) is looked for in the bytes as they are: candidates for its first
// character in either case, sixteen bytes at a time, each then compared character by character,
// folded on the way. Any other cell (other characters, bytes that are not UTF-8, a NUL) is left
// to the general folding; but for an ASCII needle only a cell that may hold one of the two
// characters that fold to ASCII, or a NUL: ASCII shows as itself in any cell, UTF-8 or not.
class PlainNeedle final {
public:
    explicit PlainNeedle(const std::string &folded) : m_needle(folded)
    {
        const auto *f = reinterpret_cast<const unsigned char *>(folded.data());
        m_usable = !folded.empty() && foldedPlain(folded);
        if (!m_usable)
            return;
        m_ascii = std::all_of(folded.begin(), folded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (f[0] < 0x80) {
            m_offset = 0;
            m_a = f[0];
            m_b = f[0] >= 'a' && f[0] <= 'z' ? static_cast<unsigned char>(f[0] - ('a' - 'A')) : f[0];
        } else {
            // Anchored on the second byte of the first letter, in either case.
            m_offset = 1;
            const unsigned cp = ((f[0] & 0x1Fu) << 6) | (f[1] & 0x3Fu);
            unsigned upper = cp;
            if (cp >= 0x430 && cp <= 0x44F)
                upper = cp - 0x20;
            else if (cp >= 0x450 && cp <= 0x45F)
                upper = cp - 0x50;
            else if (cp >= 0x460 && cp <= 0x47F && (cp & 1))
                upper = cp - 1;
            m_a = f[1];
            m_b = static_cast<unsigned char>(0x80 | (upper & 0x3F));
        }
    }
    bool usable() const { return m_usable; }

    // 1: the cell holds the needle, 0: it does not, 2: the cell needs the general folding.
    int has(std::string_view cell) const
    {
        const auto *p = reinterpret_cast<const unsigned char *>(cell.data());
        const std::size_t n = cell.size();
        if (n < 16)
            return hasShort(p, n);
        const __m128i a = _mm_set1_epi8(static_cast<char>(m_a)), b = _mm_set1_epi8(static_cast<char>(m_b));
        const __m128i zero = _mm_setzero_si128(), c0 = _mm_set1_epi8(static_cast<char>(0xC0)),
                      x80 = _mm_set1_epi8(static_cast<char>(0x80)), fe = _mm_set1_epi8(static_cast<char>(0xFE)),
                      d0 = _mm_set1_epi8(static_cast<char>(0xD0)), e2 = _mm_set1_epi8(static_cast<char>(0xE2)),
                      c5 = _mm_set1_epi8(static_cast<char>(0xC5));
        unsigned carry = 0;  // a lead byte ended the previous chunk
        bool found = false;
        for (std::size_t i = 0; i < n; i += 16) {
            // The last chunk is the cell's last sixteen bytes, less those looked at already.
            const std::size_t at = std::min(i, n - 16);
            const unsigned skip = static_cast<unsigned>(i - at);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
            auto bits = [skip](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)) >> skip; };
            const unsigned valid = 0xFFFFu >> skip;
            const unsigned nul = bits(_mm_cmpeq_epi8(v, zero));
            const unsigned high = bits(v);
            unsigned lead = 0;
            if (m_ascii) {
                // Only the Kelvin sign (E2 84 AA) and the long s (C5 BF) fold to ASCII: a cell
                // without their lead bytes (and without a NUL, which the folded text drops)
                // holds an ASCII text where its bytes do, whatever else it holds.
                if (high && bits(_mm_or_si128(_mm_cmpeq_epi8(v, e2), _mm_cmpeq_epi8(v, c5))))
                    return 2;
            } else if (high | carry) {
                const unsigned cont = bits(_mm_cmpeq_epi8(_mm_and_si128(v, c0), x80));
                lead = bits(_mm_cmpeq_epi8(_mm_and_si128(v, fe), d0));
                if ((high & ~(cont | lead)) != 0 || cont != (((lead << 1) | carry) & valid))
                    return beyondTable(p, n);
            }
            if (nul)
                return 2;
            carry = (lead >> (15 - skip)) & 1;
            if (found)
                continue;
            unsigned hits = bits(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)));
            while (hits) {
                const std::size_t pos = i + static_cast<std::size_t>(__builtin_ctz(hits));
                hits &= hits - 1;
                if (pos >= m_offset && matchesAt(p, n, pos - m_offset)) {
                    found = true;
                    break;
                }
            }
        }
        // A lead byte at the very end is not UTF-8.
        if (carry)
            return 2;
        return found ? 1 : 0;
    }

private:
    // has() for a cell too short for a chunk, a byte at a time.
    int hasShort(const unsigned char *p, std::size_t n) const
    {
        bool found = false;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            if (c == 0)
                return 2;
            if (c >= 0x80 && m_ascii) {
                if (c == 0xE2 || c == 0xC5)
                    return 2;
                continue;
            }
            if (c >= 0x80) {
                if ((c & 0xFE) != 0xD0 || i + 1 >= n || (p[i + 1] & 0xC0) != 0x80)
                    return beyondTable(p, n);
                if (!found && (p[i + 1] == m_a || p[i + 1] == m_b) && m_offset == 1)
                    found = matchesAt(p, n, i);
                ++i;
                continue;
            }
            if (!found && m_offset == 0 && (c == m_a || c == m_b))
                found = matchesAt(p, n, i);
        }
        return found ? 1 : 0;
    }

    // has() for a cell with characters beyond the table. Valid UTF-8 shows as itself, and of the
    // characters beyond the table only the long s (C5 BF), the Kelvin sign (E2 84 AA) and the
    // Cyrillic letters U+1C80..U+1C88 (E1 B2 8x) fold into it: a cell without their lead bytes
    // (and without a NUL) holds the needle where its bytes do. Any other cell is left to the
    // general folding.
    int beyondTable(const unsigned char *p, std::size_t n) const
    {
        const std::string_view cell(reinterpret_cast<const char *>(p), n);
        if (cell.find_first_of(std::string_view("\0\xC5\xE1\xE2", 4)) != std::string_view::npos ||
            !text::isValidUtf8(cell))
            return 2;
        for (std::size_t i = m_offset; i < n; ++i)
            if ((p[i] == m_a || p[i] == m_b) && matchesAt(p, n, i - m_offset))
                return 1;
        return 0;
    }

    // Whether the folded text holds only ASCII (no NUL) and letters U+0400..U+047F.
    static bool foldedPlain(const std::string &t)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(t.data());
        for (std::size_t i = 0; i < t.size();) {
            if (p[i] < 0x80) {
                if (p[i] == 0)
                    return false;
                ++i;
            } else if ((p[i] == 0xD0 || p[i] == 0xD1) && i + 1 < t.size() && (p[i + 1] & 0xC0) == 0x80) {
                i += 2;
            } else {
                return false;
            }
        }
        return true;
    }

    // The needle at `at` (a character's start in valid bytes), the bytes folded on the way.
    bool matchesAt(const unsigned char *p, std::size_t n, std::size_t at) const
    {
        const auto *f = reinterpret_cast<const unsigned char *>(m_needle.data());
        const std::size_t m = m_needle.size();
        std::size_t i = at;
        for (std::size_t j = 0; j < m;) {
            if (i >= n)
                return false;
            const unsigned char c = p[i];
            if (c < 0x80) {
                if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != f[j])
                    return false;
                ++i;
                ++j;
                continue;
            }
            if ((c & 0xC0) == 0x80 || i + 1 >= n || j + 1 >= m)
                return false;
            const unsigned cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            unsigned lower = cp;
            if (cp >= 0x400 && cp <= 0x40F)
                lower = cp + 0x50;
            else if (cp >= 0x410 && cp <= 0x42F)
                lower = cp + 0x20;
            else if (cp >= 0x460 && cp <= 0x47F)
                lower = cp | 1;
            if (static_cast<unsigned char>(0xC0 | (lower >> 6)) != f[j] ||
                static_cast<unsigned char>(0x80 | (lower & 0x3F)) != f[j + 1])
                return false;
            i += 2;
            j += 2;
        }
        return true;
    }

    std::string m_needle;
    bool m_usable = false;
    bool m_ascii = false;
    std::size_t m_offset = 0;
    unsigned char m_a = 0, m_b = 0;
};

}  // namespace

std::string FindIndex::fold(const QString &text)
{
    std::string out = text.toCaseFolded().toStdString();
    out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
    return out;
}

void FindIndex::foldCell(std::string_view bytes, std::string &out)
{
    if (!foldPlain(bytes, out))
        out = fold(widgets::GridModel::displayText(bytes));
}

void FindIndex::clear()
{
    m_grid = nullptr;
}

void FindIndex::build(const widgets::GridModel &grid)
{
    m_grid = &grid;
}

std::vector<int> FindIndex::match(const QString &text, const std::vector<int> *within) const
{
    if (!m_grid)
        return {};
    const widgets::GridModel &grid = *m_grid;
    const int first = grid.fixedRows();
    const int rows = std::max(grid.gridRowCount() - first, 0);
    const int cols = grid.gridColCount();
    const std::string needle = fold(text);
    if (needle.empty()) {
        if (within)
            return *within;
        std::vector<int> all(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i)
            all[static_cast<std::size_t>(i)] = first + i;
        return all;
    }

    const widgets::GridModel &model = grid;
    const PlainNeedle plain(needle);
    // Texts that need the general folding are few and mostly repeats (a dictionary column gives
    // the same bytes for the same text): their answers are kept, up to a bound, by where their
    // bytes lie.
    struct ViewHash {
        std::size_t operator()(std::string_view v) const
        {
            return std::hash<const void *>()(v.data()) ^ (v.size() * 0x9E3779B97F4A7C15ull);
        }
    };
    struct ViewSame {
        bool operator()(std::string_view a, std::string_view b) const { return a.data() == b.data() && a.size() == b.size(); }
    };
    // What one thread works with: the answers for the stored texts of coded columns (few, read
    // by many rows), by their place, in a small table of the last ones met.
    struct Scratch {
        widgets::CellBuffer buffer;
        std::unordered_map<std::string_view, bool, ViewHash, ViewSame> general;
        struct Recent {
            const char *data = nullptr;
            std::size_t size = 0;
            bool has = false;
        };
        Recent recent[256];
    };
    auto generalHas = [&](std::string_view bytes, Scratch &s, bool stored) {
        if (stored) {
            const auto it = s.general.find(bytes);
            if (it != s.general.end())
                return it->second;
        }
        std::string folded;
        foldCell(bytes, folded);
        const bool has = folded.find(needle) != std::string::npos;
        if (stored && s.general.size() < 65536)
            s.general.emplace(bytes, has);
        return has;
    };
    // 1 or 0 as the cell holds the needle or not; 3: not, with bytes whose every substring (from
    // a character's start) is known not to hold it either.
    auto cellHas = [&](std::string_view bytes, Scratch &s, bool coded) -> int {
        if (bytes.empty())
            return 0;
        const bool stored = bytes.data() < s.buffer.bytes || bytes.data() >= s.buffer.bytes + sizeof s.buffer.bytes;
        Scratch::Recent *slot = nullptr;
        if (coded && stored) {
            slot = &s.recent[(reinterpret_cast<std::uintptr_t>(bytes.data()) >> 3) & 255];
            if (slot->data == bytes.data() && slot->size == bytes.size())
                return slot->has ? 1 : 0;
        }
        int has = plain.usable() ? plain.has(bytes) : 2;
        if (has == 0)
            has = 3;
        else if (has == 2)
            has = generalHas(bytes, s, stored) ? 1 : 0;
        if (slot)
            *slot = {bytes.data(), bytes.size(), has == 1};
        return has;
    };

    // Column by column over blocks of rows: a row found in one column is not looked at again,
    // and a cell whose bytes lie within a cell of the same row found clean (a local path kept as
    // the end of the full one) is passed over.
    // A cell kept as a number shows digits alone, and a time "-", " " and ":" too.
    const bool noNumber = needle.find_first_not_of("0123456789-: ") != std::string::npos;
    std::vector<char> coded(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c)
        coded[static_cast<std::size_t>(c)] = !model.isPlainColumn(c);
    auto scan = [&](const int *rowList, std::size_t count, std::vector<int> &out) {
        constexpr std::size_t kBlock = 2048;
        Scratch s;
        char hit[kBlock];
        const char *cleanFrom[kBlock];
        const char *cleanTo[kBlock];
        // Per column, the rows of the block not found yet (their places in the block), and
        // their cells.
        std::uint16_t todo[kBlock];
        int todoRows[kBlock];
        std::string_view views[kBlock];
        std::uint8_t numbers[kBlock];
        for (std::size_t b = 0; b < count; b += kBlock) {
            const std::size_t e = std::min(count, b + kBlock);
            std::fill(hit, hit + (e - b), 0);
            std::fill(cleanFrom, cleanFrom + (e - b), nullptr);
            std::fill(cleanTo, cleanTo + (e - b), nullptr);
            for (int c = 0; c < cols; ++c) {
                const bool isCoded = coded[static_cast<std::size_t>(c)];
                std::size_t n = 0;
                for (std::size_t k = b; k < e; ++k)
                    if (!hit[k - b]) {
                        todo[n] = static_cast<std::uint16_t>(k - b);
                        todoRows[n++] = rowList[k];
                    }
                if (n == 0)
                    break;
                model.cellBytesOfRows(c, todoRows, n, views, numbers);
                for (std::size_t j = 0; j < n; ++j) {
                    const std::size_t i = todo[j];
                    std::string_view bytes = views[j];
                    if (numbers[j]) {
                        if (noNumber)
                            continue;
                        bytes = model.cellBytes(c, todoRows[j], s.buffer);
                    }
                    if (bytes.empty())
                        continue;
                    const char *from = bytes.data(), *to = from + bytes.size();
                    if (from >= cleanFrom[i] && to <= cleanTo[i] && (static_cast<unsigned char>(*from) & 0xC0) != 0x80)
                        continue;
                    const int has = cellHas(bytes, s, isCoded);
                    if (has == 1) {
                        hit[i] = 1;
                    } else if (has == 3 && to - from > cleanTo[i] - cleanFrom[i] &&
                               (from < s.buffer.bytes || from >= s.buffer.bytes + sizeof s.buffer.bytes)) {
                        cleanFrom[i] = from;
                        cleanTo[i] = to;
                    }
                }
            }
            for (std::size_t k = b; k < e; ++k)
                if (hit[k - b])
                    out.push_back(rowList[k]);
        }
    };

    std::vector<int> all;
    const int *rowList = nullptr;
    std::size_t count = 0;
    if (within) {
        rowList = within->data();
        count = within->size();
    } else {
        all.resize(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i)
            all[static_cast<std::size_t>(i)] = first + i;
        rowList = all.data();
        count = all.size();
    }
    std::vector<std::vector<int>> found(workerThreads());
    const std::size_t slices = inSlices(count, [&](std::size_t sl, std::size_t from, std::size_t to) {
        // Rows outside the grid (a stale list) are left out.
        std::vector<int> inside;
        const int *list = rowList + from;
        std::size_t n = to - from;
        if (within) {
            for (std::size_t k = from; k < to; ++k)
                if (rowList[k] >= first && rowList[k] < first + rows)
                    inside.push_back(rowList[k]);
            list = inside.data();
            n = inside.size();
        }
        scan(list, n, found[sl]);
    }, 20000);
    std::vector<int> out;
    for (std::size_t s = 0; s < slices; ++s)
        out.insert(out.end(), found[s].begin(), found[s].end());
    return out;
}

}  // namespace ostrelo::viewer
