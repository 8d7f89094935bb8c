#pragma once

#include <cstddef>

namespace ostrelo::widgets {

// Room for the longest text a cell kept as a number stands for.
inline constexpr std::size_t kNumberTextMax = 24;

// Where a reader of many cells lets the grid make a cell's text that is kept as a number.
struct CellBuffer {
    char bytes[kNumberTextMax];
};

}  // namespace ostrelo::widgets
