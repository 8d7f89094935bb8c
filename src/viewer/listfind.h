#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelo::widgets {
class GridModel;
}

namespace ostrelo::viewer {

// Finds a text in any column of the listing, case aside, right in the grid's own storage: nothing
// is copied or made beforehand, so the find bar opens at once and the listing's memory does not
// double. Each cell is folded as it is looked at (ASCII and Russian letters in place, any other
// text as the grid shows it), on several threads.
class FindIndex final {
public:
    // The grid searched from now on (it must outlive the use; clear() forgets it).
    void build(const widgets::GridModel &grid);
    // The same for a grid that shows such a model (the window's StringGrid).
    template <class G>
        requires requires(const G &grid) { grid.gridModel(); }
    void build(const G &grid)
    {
        build(*grid.gridModel());
    }
    void clear();
    bool built() const { return m_grid != nullptr; }

    // The grid rows, ascending, whose cells (any of them) contain the text, case aside. With
    // `within`, only those rows (ascending) are looked at: typing on narrows what was found.
    std::vector<int> match(const QString &text, const std::vector<int> *within = nullptr) const;

    // The text as it is compared: case-folded UTF-8, the cell as the grid shows it.
    static std::string fold(const QString &text);
    // A cell's bytes folded so (into out): the same as fold() of the text the grid shows.
    static void foldCell(std::string_view bytes, std::string &out);

private:
    const widgets::GridModel *m_grid = nullptr;
};

}  // namespace ostrelo::viewer
