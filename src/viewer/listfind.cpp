#include "listfind.h"

#include "gridmodel.h"
#include "stringgrid.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

namespace ostrelo::viewer {
namespace {

void appendFolded(std::string &out, std::string_view bytes)
{
    bool ascii = true;
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') {
            ascii = false;
            break;
        }
    if (ascii) {
        const std::size_t at = out.size();
        out.append(bytes);
        for (std::size_t i = at; i < out.size(); ++i)
            if (out[i] >= 'A' && out[i] <= 'Z')
                out[i] = static_cast<char>(out[i] + ('a' - 'A'));
        return;
    }
    out += FindIndex::fold(widgets::GridModel::displayText(bytes));
}

// Runs f(begin, end) over [0, n) in a few slices at once; the find runs while the window waits,
// so the slices read the index and nothing changes it meanwhile.
void inSlices(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)> &f, std::size_t &slices)
{
    slices = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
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

void FindIndex::clear()
{
    m_built = false;
    m_text = {};
    m_start = {};
}

void FindIndex::build(const widgets::StringGrid &grid)
{
    clear();
    m_first = grid.fixedRows();
    const int rows = grid.rowCount();
    const int cols = grid.colCount();
    m_start.reserve(static_cast<std::size_t>(std::max(rows - m_first, 0)) + 1);
    widgets::CellBuffer buffer;
    for (int r = m_first; r < rows; ++r) {
        m_start.push_back(m_text.size());
        for (int c = 0; c < cols; ++c) {
            appendFolded(m_text, grid.cellBytes(c, r, buffer));
            m_text.push_back('\0');
        }
    }
    m_start.push_back(m_text.size());
    m_built = true;
}

std::vector<int> FindIndex::match(const QString &text, const std::vector<int> *within) const
{
    const std::string needle = fold(text);
    const std::size_t rows = m_start.empty() ? 0 : m_start.size() - 1;
    if (needle.empty()) {
        if (within)
            return *within;
        std::vector<int> all(rows);
        for (std::size_t i = 0; i < rows; ++i)
            all[i] = m_first + static_cast<int>(i);
        return all;
    }
    const char *base = m_text.data();
    auto rowHas = [&](std::size_t i) {
        const std::size_t b = m_start[i], e = m_start[i + 1];
        return e - b >= needle.size() && ::memmem(base + b, e - b, needle.data(), needle.size()) != nullptr;
    };

    std::vector<std::vector<int>> found(4);
    std::size_t slices = 1;
    if (within) {
        inSlices(within->size(), [&](std::size_t s, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                const int r = (*within)[k];
                const auto i = static_cast<std::size_t>(r - m_first);
                if (i < rows && rowHas(i))
                    found[s].push_back(r);
            }
        }, slices);
    } else {
        // One search through a slice's bytes; a hit names its row, and the search goes on from
        // the next row.
        inSlices(rows, [&](std::size_t s, std::size_t from, std::size_t to) {
            std::size_t i = from;
            while (i < to) {
                const std::size_t at = m_start[i], end = m_start[to];
                const void *hit = ::memmem(base + at, end - at, needle.data(), needle.size());
                if (!hit)
                    break;
                const auto pos = static_cast<std::uint64_t>(static_cast<const char *>(hit) - base);
                i = static_cast<std::size_t>(std::upper_bound(m_start.begin() + static_cast<std::ptrdiff_t>(i),
                                                              m_start.begin() + static_cast<std::ptrdiff_t>(to) + 1, pos) -
                                             m_start.begin()) - 1;
                found[s].push_back(m_first + static_cast<int>(i));
                ++i;
            }
        }, slices);
    }
    std::vector<int> out;
    for (std::size_t s = 0; s < slices; ++s)
        out.insert(out.end(), found[s].begin(), found[s].end());
    return out;
}

}  // namespace ostrelo::viewer
