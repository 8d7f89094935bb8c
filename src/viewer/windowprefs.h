#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrelo::platform {
class Registry;
}

namespace ostrelo::viewer {

// What the window remembers beyond the five designed values, as further values of the same
// settings key, each read after them and on its own: a value that is missing, of another kind or
// out of range is ignored and leaves its default, whatever the others hold.
struct WindowPrefs {
    static constexpr int kColumns = 10;

    std::vector<std::uint8_t> geometry;  // as QWidget::saveGeometry gives it
    // The widths the user gave the grid's columns; 0 where none.
    std::vector<int> columnWidths = std::vector<int>(kColumns, 0);
    std::optional<bool> detailed, wholeMatch, privates;
    int sortColumn = -1;
    bool sortDescending = false;
    std::string saveFolder;
    // The object pane: whether it is shown, and its height in the splitter (0: none kept).
    std::optional<bool> objectPane;
    int objectPaneSplit = 0;

    // Reads what is stored; the store's own failures (a damaged hive) are not this one's to
    // report, as the designed values have reported them: nothing loads then.
    void load(platform::Registry &reg);
    // Writes every value into the current key (the settings key), inside the caller's batch.
    void write(platform::Registry &reg) const;
};

}  // namespace ostrelo::viewer
