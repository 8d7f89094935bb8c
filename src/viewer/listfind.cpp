#include "listfind.h"

#include "gridmodel.h"
#include "stringgrid.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>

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

std::size_t findThreads()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 12);
}

// Runs f(slice, begin, end) over [0, n) in a few slices at once; the find runs while the window
// waits, so the slices read the grid and nothing changes it meanwhile.
void inSlices(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)> &f, std::size_t &slices)
{
    slices = findThreads();
    if (n < 20000)
        slices = 1;
    if (slices == 1) {
        f(0, 0, n);
        return;
    }
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < slices; ++s)
        threads.emplace_back(f, s, n * s / slices, n * (s + 1) / slices);
    for (std::thread &t : threads)
        t.join();
}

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

void FindIndex::build(const widgets::StringGrid &grid)
{
    m_grid = &grid;
}

std::vector<int> FindIndex::match(const QString &text, const std::vector<int> *within) const
{
    if (!m_grid)
        return {};
    const widgets::StringGrid &grid = *m_grid;
    const int first = grid.fixedRows();
    const int rows = std::max(grid.rowCount() - first, 0);
    const int cols = grid.colCount();
    const std::string needle = fold(text);
    if (needle.empty()) {
        if (within)
            return *within;
        std::vector<int> all(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i)
            all[static_cast<std::size_t>(i)] = first + i;
        return all;
    }

    // A view's place and size (not its bytes): the same stored text, or a tail of it.
    struct ViewHash {
        std::size_t operator()(std::string_view v) const
        {
            return std::hash<const void *>()(v.data()) ^ (v.size() * 0x9E3779B97F4A7C15ull);
        }
    };
    struct ViewSame {
        bool operator()(std::string_view a, std::string_view b) const { return a.data() == b.data() && a.size() == b.size(); }
    };
    // What one thread works with. Texts that need the general folding are few and mostly
    // repeats (a dictionary column gives the same bytes for the same text): their answers are
    // kept, up to a bound, by where their bytes lie.
    struct Scratch {
        widgets::CellBuffer buffer;
        std::string folded;
        std::unordered_map<std::string_view, bool, ViewHash, ViewSame> general;
    };
    // An ASCII text (what is typed, mostly) is looked for in the bytes as they are, case aside,
    // up to the first byte that is not ASCII: a hit before it is a hit in the folded text too.
    const bool asciiNeedle = std::all_of(needle.begin(), needle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const auto n0 = static_cast<unsigned char>(needle[0]);
    // 0: not there in the ASCII bytes, 1: there, 2: a byte beyond ASCII (or a NUL) came first.
    auto asciiHas = [&](std::string_view bytes) -> int {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        const std::size_t n = bytes.size(), m = needle.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            if (c >= 0x80 || c == 0)
                return 2;
            if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != n0 || n - i < m)
                continue;
            std::size_t k = 1;
            for (; k < m; ++k) {
                const unsigned char d = p[i + k];
                if ((d >= 'A' && d <= 'Z' ? d + ('a' - 'A') : d) != static_cast<unsigned char>(needle[k]))
                    break;
            }
            if (k == m)
                return 1;
        }
        return 0;
    };
    auto cellHas = [&](std::string_view bytes, Scratch &s) {
        if (bytes.empty())
            return false;
        if (asciiNeedle) {
            const int a = asciiHas(bytes);
            if (a != 2)
                return a == 1;
        }
        if (foldPlain(bytes, s.folded))
            return s.folded.size() >= needle.size() &&
                   ::memmem(s.folded.data(), s.folded.size(), needle.data(), needle.size()) != nullptr;
        const bool stored = bytes.data() < s.buffer.bytes || bytes.data() >= s.buffer.bytes + sizeof s.buffer.bytes;
        if (stored) {
            const auto it = s.general.find(bytes);
            if (it != s.general.end())
                return it->second;
        }
        const std::string folded = fold(widgets::GridModel::displayText(bytes));
        const bool has = folded.find(needle) != std::string::npos;
        if (stored && s.general.size() < 65536)
            s.general.emplace(bytes, has);
        return has;
    };
    auto rowHas = [&](int r, Scratch &s) {
        for (int c = 0; c < cols; ++c)
            if (cellHas(grid.cellBytes(c, r, s.buffer), s))
                return true;
        return false;
    };

    std::vector<std::vector<int>> found(findThreads());
    std::size_t slices = 1;
    if (within) {
        inSlices(within->size(), [&](std::size_t sl, std::size_t from, std::size_t to) {
            Scratch s;
            for (std::size_t k = from; k < to; ++k) {
                const int r = (*within)[k];
                if (r >= first && r < first + rows && rowHas(r, s))
                    found[sl].push_back(r);
            }
        }, slices);
    } else {
        inSlices(static_cast<std::size_t>(rows), [&](std::size_t sl, std::size_t from, std::size_t to) {
            Scratch s;
            for (std::size_t i = from; i < to; ++i) {
                const int r = first + static_cast<int>(i);
                if (rowHas(r, s))
                    found[sl].push_back(r);
            }
        }, slices);
    }
    std::vector<int> out;
    for (std::size_t s = 0; s < slices; ++s)
        out.insert(out.end(), found[s].begin(), found[s].end());
    return out;
}

}  // namespace ostrelo::viewer
