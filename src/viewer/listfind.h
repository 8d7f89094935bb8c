#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelo::widgets {
class StringGrid;
}

namespace ostrelo::viewer {

// The listing's texts case-folded, row after row, for finding a text in any column quickly: made
// once when the find bar opens, dropped when it closes or the listing changes.
class FindIndex final {
public:
    void build(const widgets::StringGrid &grid);
    void clear();
    bool built() const { return m_built; }

    // The grid rows, ascending, whose cells (any of them) contain the text, case aside. With
    // `within`, only those rows (ascending) are looked at: typing on narrows what was found.
    std::vector<int> match(const QString &text, const std::vector<int> *within = nullptr) const;

    // The text as the index holds it: case-folded UTF-8, the cell as the grid shows it.
    static std::string fold(const QString &text);

private:
    bool m_built = false;
    int m_first = 1;
    // Each row's cells, folded, each followed by a NUL: a found text never spans two cells.
    std::string m_text;
    std::vector<std::uint64_t> m_start;  // where each row begins; one more for the end
};

}  // namespace ostrelo::viewer
