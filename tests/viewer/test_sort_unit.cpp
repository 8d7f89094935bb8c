// Sort and find over the grid's model alone, as the viewer's widget-free library builds them: no
// widget, no window.

#include "gridmodel.h"
#include "listfind.h"
#include "listsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using ostrelo::widgets::GridModel;
namespace viewer = ostrelo::viewer;

// A listing of five objects in the window's columns: Handle, Path, Size, ..., CacheTime.
struct Listing {
    GridModel model{10, 6, 1};

    Listing()
    {
        const char *rows[5][4] = {
            {"104", "/Banana", "300", "2026-01-02 10:00:00"},
            {"101", "/apple", "", "Sun, 01 Mar 2026 10:00:00 GMT"},
            {"-3", "/Путь/кот", "n/a", "2026-01-01 09:00:00"},
            {"102", "/cherry", "12", ""},
            {"7", "/КОТЁНОК", "300", "2025-12-31 23:59:59"},
        };
        for (int r = 0; r < 5; ++r) {
            model.setCellBytes(0, r + 1, rows[r][0]);
            model.setCellBytes(1, r + 1, rows[r][1]);
            model.setCellBytes(2, r + 1, rows[r][2]);
            model.setCellBytes(8, r + 1, rows[r][3]);
        }
    }
    std::vector<int> sorted(int col, bool descending = false)
    {
        return viewer::sortRows({1, 2, 3, 4, 5}, keys.ranks(model, col), descending);
    }
    viewer::SortKeys keys;
};

struct SortCase {
    const char *name;
    int col;
    bool descending;
    std::vector<int> rows;
};

class SortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortTest, OrdersTheRowsByTheColumnsKind)
{
    Listing l;
    EXPECT_EQ(l.sorted(GetParam().col, GetParam().descending), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, SortTest,
    ::testing::Values(
        // Numbers by value, a negative one first.
        SortCase{"handles", 0, false, {3, 5, 2, 4, 1}},
        SortCase{"handlesDescending", 0, true, {1, 4, 2, 5, 3}},
        // Empty first, then numbers (equal ones in their order), then what is no number.
        SortCase{"sizes", 2, false, {2, 4, 1, 5, 3}},
        // Times of both forms by the time they name, the empty one first.
        SortCase{"times", 8, false, {4, 5, 3, 1, 2}}),
    [](const ::testing::TestParamInfo<SortCase> &info) { return std::string(info.param.name); });

TEST(TextSortTest, TextsInTheCollationCaseAside)
{
    Listing l;
    const std::vector<int> rows = l.sorted(1);
    // Latin texts keep their alphabet's order whatever their case; equal ranks for equal texts.
    const auto at = [&](int row) { return std::find(rows.begin(), rows.end(), row) - rows.begin(); };
    EXPECT_LT(at(2), at(1));  // apple < Banana
    EXPECT_LT(at(1), at(4));  // Banana < cherry
    // Cyrillic by its alphabet too: К before П.
    EXPECT_LT(at(5), at(3));
}

TEST(FindTest, FindsInAnyColumnCaseAside)
{
    Listing l;
    viewer::FindIndex index;
    EXPECT_TRUE(index.match(QStringLiteral("a")).empty());  // nothing built, nothing found
    index.build(l.model);
    EXPECT_EQ(index.match(QStringLiteral("кот")), (std::vector<int>{3, 5}));
    EXPECT_EQ(index.match(QStringLiteral("BANANA")), (std::vector<int>{1}));
    EXPECT_EQ(index.match(QStringLiteral("300")), (std::vector<int>{1, 5}));
    const std::vector<int> within{1, 2};
    EXPECT_EQ(index.match(QStringLiteral("300"), &within), (std::vector<int>{1}));
    EXPECT_EQ(index.match(QString()), (std::vector<int>{1, 2, 3, 4, 5}));
    index.clear();
    EXPECT_FALSE(index.built());
}

}  // namespace
