// The listing's steps without a window: the pages a refresh asks for and where each object of a
// page goes, over a grid in memory and replies given as XML text.

#include "listing.h"
#include "text/utf.h"
#include "xml/xmldocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace listing = ostrelo::viewer::listing;
using ostrelo::platform::XmlDocument;

namespace {

// A grid of byte cells with the window's grid's rules: never below one row, writes outside the
// grid dropped, no room outside it.
class MemoryGrid {
public:
    explicit MemoryGrid(int cols, int rows = 1) : m_cols(cols) { setRowCount(rows); }

    int rowCount() const { return static_cast<int>(m_rows.size()); }
    void setRowCount(int rows) { m_rows.resize(static_cast<std::size_t>(std::max(1, rows)), Row(m_cols)); }
    void setCellBytesQuietly(int col, int row, std::string_view bytes)
    {
        if (inside(col, row))
            m_rows[row][col] = std::string(bytes);
    }
    char *reserveCellBytes(int col, int row, std::size_t maxBytes)
    {
        if (!inside(col, row))
            return nullptr;
        m_room.assign(maxBytes, '\xEE');
        m_roomAt = {col, row};
        return m_room.data();
    }
    void commitCellBytesQuietly(int col, int row, std::size_t size)
    {
        ASSERT_EQ(m_roomAt, std::make_pair(col, row));
        ASSERT_LE(size, m_room.size());
        m_rows[row][col] = m_room.substr(0, size);
        m_roomAt = {-1, -1};
    }
    // As the window's grid: the tail of an earlier cell of the row that holds at least as much.
    bool setCellTailQuietly(int col, int row, int source, std::size_t length)
    {
        if (!inside(col, row) || source < 0 || source >= col || cell(source, row).size() < length || length == 0)
            return false;
        const std::string &whole = cell(source, row);
        m_rows[row][col] = whole.substr(whole.size() - length);
        ++tails;
        return true;
    }
    // Every row a page wrote must be named once it is in.
    void rowsWritten(int first, int last) { written.emplace_back(first, last); }

    int tails = 0;
    std::vector<std::pair<int, int>> written;

    const std::string &cell(int col, int row) const { return m_rows.at(row).at(col); }
    std::vector<std::string> row(int r) const { return m_rows.at(r); }

private:
    using Row = std::vector<std::string>;
    bool inside(int col, int row) const { return col >= 0 && col < m_cols && row >= 0 && row < rowCount(); }

    int m_cols;
    std::vector<Row> m_rows;
    std::string m_room;
    std::pair<int, int> m_roomAt{-1, -1};
};
static_assert(listing::Grid<MemoryGrid>);

// A parsed reply: its document and the objects under its element.
struct Page {
    XmlDocument doc;
    ostrelo::platform::XmlNodeList nodes;

    explicit Page(const std::string &xml)
    {
        EXPECT_TRUE(doc.loadXML(ostrelo::text::toUtf16(xml))) << xml;
        nodes = doc.documentElement().childNodes();
    }
};

using Rows = std::vector<std::vector<std::string>>;

struct PlacementCase {
    const char *name;
    std::string filter;
    bool detailed;
    std::string xml;
    Rows rows;  // rows 1 .. as loaded
    int found;
    int rowCount;  // after the load
};

void PrintTo(const PlacementCase &c, std::ostream *os)
{
    *os << c.name;
}

class Placement : public ::testing::TestWithParam<PlacementCase> {};

// One page loaded as the refresh loads its first page: the reset's two rows, then the
// unfiltered listing's rows for the page.
TEST_P(Placement, OnePage)
{
    const PlacementCase &c = GetParam();
    MemoryGrid grid(c.detailed ? 10 : 5, 2);
    Page page(c.xml);
    if (!listing::filtered(c.filter))
        grid.setRowCount(listing::unfilteredRowCount(0, page.nodes.length()));
    std::int32_t found = 0;
    listing::PageOverlap overlap;
    listing::loadPage(grid, page.nodes, 0, c.detailed, c.filter, found, overlap);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(grid.rowCount(), c.rowCount);
    for (std::size_t r = 0; r < c.rows.size(); ++r)
        EXPECT_EQ(grid.row(static_cast<int>(r) + 1), c.rows[r]) << "row " << r + 1;
}

const std::string kTdi = "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='I'/>"
                         "<O Handle='2' Path='/b' Size='2' ContType='t' ContTypeTags='TD'/>"
                         "<O Handle='3' Path='/c' Size='3' ContType='t' ContTypeTags='TI'/>"
                         "<O Handle='4' Path='/d' Size='4' ContType='t' ContTypeTags='i'/>"
                         "<O Handle='5' Path='/e' Size='5' ContType='t' ContTypeTags=''/>"
                         "<O Handle='6' Path='/f' Size='6' ContType='t'/></V>";

INSTANTIATE_TEST_SUITE_P(
    Listing, Placement,
    ::testing::Values(
        // Tags found in the filter text, not the other way round; empty tags never match.
        PlacementCase{"filterTDI", "TDI", false, kTdi, {{"1", "/a", "1", "t", "I"}, {"2", "/b", "2", "t", "TD"}}, 2, 3},
        PlacementCase{"filterWithBlanks", " TD ", false, kTdi, {{"2", "/b", "2", "t", "TD"}}, 1, 2},
        PlacementCase{"blankFilterIsNone", " \t", false, "<V><O Handle='6' Path='/f' Size='6' ContType='t'/></V>",
                      {{"6", "/f", "6", "t", "--"}}, 0, 2},
        PlacementCase{"unfilteredNoTags", "", false, "<V><O Handle='6' Path='/f%20g' Size='6' ContType='t'/></V>",
                      {{"6", "/f g", "6", "t", "--"}}, 0, 2},
        PlacementCase{"filteredNoSizeRowWaits", "T", false,
                      "<V><O Handle='7' Path='/p+q' ContType='t' ContTypeTags='T'/>"
                      "<O Handle='8' Path='/x' Size='1' ContType='t' ContTypeTags='D'/></V>",
                      {{"7", "/p q", "", "", ""}}, 0, 2},
        PlacementCase{"filteredNoSizeThenAMatchOverwrites", "T", false,
                      "<V><O Handle='7' Path='/p' ContType='t' ContTypeTags='T'/>"
                      "<O Handle='9' Path='/y' Size='2' ContType='u' ContTypeTags='T'/></V>",
                      {{"9", "/y", "2", "u", "T"}}, 1, 2},
        // The first missing attribute of the main columns ends the abandoned row: nothing after it.
        PlacementCase{"filteredNoPathWritesHandleOnly", "T", false,
                      "<V><O Handle='7' Size='3' ContType='t' ContTypeTags='T'/></V>", {{"7", "", "", "", ""}}, 0, 2},
        PlacementCase{"unfilteredNoPathWritesTheRest", "", false, "<V><O Handle='7' Size='3' ContType='t' ContTypeTags='T'/></V>",
                      {{"7", "", "3", "t", "T"}}, 0, 2},
        PlacementCase{"detailsStopAtTheFirstMissing", "", true,
                      "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='T' Host='h' LocPath='/l%2Bm' "
                      "CacheTime='c' LastModif='m'/></V>",
                      {{"1", "/a", "1", "t", "T", "h", "/l+m", "", "", ""}}, 0, 2},
        PlacementCase{"filteredDetails", "T", true,
                      "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='T' Host='h' LocPath='/l%20m' "
                      "User='u' CacheTime='c' LastModif='m'/></V>",
                      {{"1", "/a", "1", "t", "T", "h", "/l m", "u", "c", "m"}}, 1, 2},
        // Without the detail columns the detail attributes are not read.
        PlacementCase{"plainIgnoresDetails", "", false,
                      "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='T' Host='h'/></V>",
                      {{"1", "/a", "1", "t", "T"}}, 0, 2},
        PlacementCase{"unfilteredMissingHandleAndAComment", "", false,
                      "<V><O Path='/a' Size='1' ContType='t' ContTypeTags='T'/><!-- note -->"
                      "<O Handle='3' Path='/c' Size='3' ContType='t' ContTypeTags='T'/></V>",
                      {{"", "/a", "1", "t", "T"}, {"", "", "", "", ""}, {"3", "/c", "3", "t", "T"}}, 0, 4},
        // Decoded bytes are kept as they are, valid UTF-8 or not.
        PlacementCase{"pathBytesAsDecoded", "", false,
                      "<V><O Handle='1' Path='/%D0%9F+%FF%CF' Size='1' ContType='t' ContTypeTags='T'/></V>",
                      {{"1", "/\xD0\x9F \xFF\xCF", "1", "t", "T"}}, 0, 2},
        PlacementCase{"emptyPage", "T", false, "<V TotalItems='0'/>", {}, 0, 2},
        PlacementCase{"emptyPageUnfiltered", "", false, "<V TotalItems='0'/>", {}, 0, 1}),
    [](const ::testing::TestParamInfo<PlacementCase> &info) { return std::string(info.param.name); });

// An empty page leaves the grid as it was and the overlap's state alone.
TEST(ListingUnit, EmptyPageKeepsTheOverlap)
{
    MemoryGrid grid(5, 2);
    Page page("<V/>");
    std::int32_t found = 3;
    listing::PageOverlap overlap{"42", false};
    listing::loadPage(grid, page.nodes, 0, false, "T", found, overlap);
    EXPECT_EQ(found, 3);
    EXPECT_EQ(overlap.lastPageHandle, "42");
    EXPECT_EQ(grid.rowCount(), 2);
}

// A filtered page after the first skips its first object only when it is the object that
// ended the page before.
TEST(ListingUnit, FilteredPageOverlap)
{
    struct Case {
        const char *name;
        listing::PageOverlap before;
        std::string xml;
        int first;
        std::string lastAfter;
    };
    const std::string twoPage = "<V><O Handle='5'/><O Handle='6'/></V>";
    const Case cases[] = {
        {"first page", {"5", true}, twoPage, 0, "6"},
        {"same handle", {"5", false}, twoPage, 1, "6"},
        {"another handle", {"4", false}, twoPage, 0, "6"},
        {"no handle before", {"", false}, twoPage, 0, "6"},
        {"first object without a handle", {"5", false}, "<V><O Path='/a'/><O Handle='6'/></V>", 0, "6"},
        {"first node a comment", {"5", false}, "<V><!-- 5 --><O Handle='6'/></V>", 0, "6"},
        {"last node a comment", {"5", false}, "<V><O Handle='5'/><!-- c --></V>", 1, ""},
        {"last object without a handle", {"5", false}, "<V><O Handle='5'/><O Path='/b'/></V>", 1, ""},
        {"one object, the shared one", {"5", false}, "<V><O Handle='5'/></V>", 1, "5"},
    };
    for (const Case &c : cases) {
        Page page(c.xml);
        listing::PageOverlap overlap = c.before;
        EXPECT_EQ(listing::firstNewObject(page.nodes, page.nodes.length(), overlap), c.first) << c.name;
        EXPECT_EQ(overlap.lastPageHandle, c.lastAfter) << c.name;
        EXPECT_EQ(overlap.firstPage, c.before.firstPage) << c.name;
    }
}

// The server's page of objects start .. end of a store of `total`, each as the demo writes it.
std::string pageXml(int total, int start, int end, const std::string &tags)
{
    std::string xml = "<CacheView TotalItems='" + std::to_string(total) + "'>";
    for (int i = start; i <= end && i < total; ++i) {
        const std::string s = std::to_string(i);
        xml += "<Object Handle='" + std::to_string(100 + i) + "' Path='/o/" + s + "' Size='" + s + "' ContType='t' ContTypeTags='" +
               tags[static_cast<std::size_t>(i) % tags.size()] + "'/>";
    }
    return xml + "</CacheView>";
}

struct ListingRun {
    std::vector<std::pair<int, int>> calls;
    MemoryGrid grid{5};
    std::int32_t found = 0;
};

// A whole listing as the refresh runs it: the announcing call, then the pages until a short one.
ListingRun runListing(int total, const std::string &tags, const std::string &filter)
{
    ListingRun run;
    run.grid.setRowCount(1);
    run.grid.setRowCount(2);
    run.calls.emplace_back(listing::kAnnounceStart, listing::kAnnounceEnd);
    listing::PageOverlap overlap;
    std::int32_t pageStart = listing::kFirstPageStart;
    for (;;) {
        const std::int32_t end = listing::pageEnd(pageStart);
        run.calls.emplace_back(pageStart, end);
        Page page(pageXml(total, pageStart, end, tags));
        const int n = page.nodes.length();
        if (!listing::filtered(filter))
            run.grid.setRowCount(listing::unfilteredRowCount(pageStart, n));
        listing::loadPage(run.grid, page.nodes, pageStart, false, filter, run.found, overlap);
        overlap.firstPage = false;
        pageStart = listing::nextPageStart(pageStart, n);
        if (listing::lastPage(n))
            break;
    }
    if (listing::filtered(filter))
        run.grid.setRowCount(listing::filteredRowCount(run.found));
    return run;
}

TEST(ListingUnit, Paging)
{
    using Calls = std::vector<std::pair<int, int>>;
    struct Case {
        int objects;
        Calls calls;
        int rowCount;
    };
    const Case cases[] = {
        {2500, {{0, 1}, {0, 999}, {999, 1998}, {1998, 2997}}, 2501},
        {999, {{0, 1}, {0, 999}, {998, 1997}}, 1000},
        {998, {{0, 1}, {0, 999}}, 999},
        {0, {{0, 1}, {0, 999}}, 1},
    };
    for (const Case &c : cases) {
        const ListingRun run = runListing(c.objects, "T", "");
        EXPECT_EQ(run.calls, c.calls) << c.objects;
        EXPECT_EQ(run.grid.rowCount(), c.rowCount) << c.objects;
        for (int i = 0; i < c.objects; ++i)
            ASSERT_EQ(run.grid.cell(0, i + 1), std::to_string(100 + i)) << c.objects;
        EXPECT_EQ(run.found, 0);
    }
}

TEST(ListingUnit, FilteredListing)
{
    struct Case {
        std::string tags;
        std::string filter;
        int objects;
        int found;
    };
    const Case cases[] = {
        {"TDI", "Z", 10, 0},
        // Every object matches: the object two pages share is listed once.
        {"T", "T", 2500, 2500},
        {"T", "T", 999, 999},
        {"TDI", "I", 3000, 1000},
    };
    for (const Case &c : cases) {
        const ListingRun run = runListing(c.objects, c.tags, c.filter);
        EXPECT_EQ(run.found, c.found) << c.filter << c.objects;
        EXPECT_EQ(run.grid.rowCount(), c.found + 1) << c.filter << c.objects;
        std::set<std::string> handles;
        for (int r = 1; r <= c.found; ++r)
            handles.insert(run.grid.cell(0, r));
        EXPECT_EQ(static_cast<int>(handles.size()), c.found) << c.filter << c.objects;
    }
}

// An object abandoned on the last page leaves its partly written row, which the end cuts.
TEST(ListingUnit, AbandonedObjectCutAtTheEnd)
{
    MemoryGrid grid(5, 2);
    Page page("<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='T'/>"
              "<O Handle='7' Path='/p' ContType='t' ContTypeTags='T'/></V>");
    std::int32_t found = 0;
    listing::PageOverlap overlap;
    listing::loadPage(grid, page.nodes, 0, false, "T", found, overlap);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(grid.rowCount(), 3);
    EXPECT_EQ(grid.row(2), (std::vector<std::string>{"7", "/p", "", "", ""}));
    grid.setRowCount(listing::filteredRowCount(found));
    EXPECT_EQ(grid.rowCount(), 2);
    EXPECT_EQ(grid.row(1), (std::vector<std::string>{"1", "/a", "1", "t", "T"}));
}

// LocPath is kept as the tail of the decoded Path only where decoding can be split there; every
// cell holds what decoding its own attribute gives, whichever way it was kept.
TEST(ListingUnit, LocPathAsTheTailOfPath)
{
    struct Case {
        std::string path, locPath;
        bool tail;  // whether LocPath may be kept as Path's tail
    };
    const Case cases[] = {
        {"http://h/a%20b", "/a%20b", true},
        {"http://h/x%2F41", "41", true},     // an escape ends just before the split
        {"http://h/%41B", "1B", false},      // the split would cut "%41": Path ends "AB"
        {"http://h/a%4", "4", false},        // the split would cut a short escape at the end
        {"http://h/ab%", "b%", true},        // a short escape inside the tail decodes alike
        {"http://h/a+b", "+b", true},
        {"http://h/a", "http://h/a", true},  // the whole of Path
        {"/a", "http://h/a", false},         // longer than Path
        {"http://h/a%20b", "/c%20d", false}, // not its end
        {"http://h/a%20b", "/A%20b", false},
        {"http://h/%D0%9F%D1%80", "%D1%80", true},
    };
    for (const Case &c : cases) {
        MemoryGrid grid(10, 2);
        Page page("<V><O Handle='1' Path='" + c.path + "' Size='1' ContType='t' ContTypeTags='T' Host='h' LocPath='" +
                  c.locPath + "' User='u' CacheTime='c' LastModif='m'/></V>");
        std::int32_t found = 0;
        listing::PageOverlap overlap;
        listing::loadPage(grid, page.nodes, 0, true, "", found, overlap);
        EXPECT_EQ(grid.cell(1, 1), ostrelo::viewer::DecodeURL(c.path)) << c.path;
        EXPECT_EQ(grid.cell(6, 1), ostrelo::viewer::DecodeURL(c.locPath)) << c.path << " " << c.locPath;
        EXPECT_EQ(grid.tails, c.tail ? 1 : 0) << c.path << " " << c.locPath;
        EXPECT_EQ(grid.cell(7, 1), "u");
        EXPECT_EQ(grid.written, (std::vector<std::pair<int, int>>{{1, 1}}));
    }
}

// A page names the rows it wrote: the unfiltered page its objects' rows, a filtered one the rows
// it filled and the row an abandoned object left after them.
TEST(ListingUnit, PagesNameTheRowsTheyWrote)
{
    const std::string xml = "<V><O Handle='1' Path='/a' Size='1' ContType='t' ContTypeTags='T'/>"
                            "<O Handle='2' Path='/b' Size='2' ContType='t' ContTypeTags='D'/>"
                            "<O Handle='3' Path='/c' Size='3' ContType='t' ContTypeTags='T'/>"
                            "<O Handle='7' Path='/p' ContType='t' ContTypeTags='T'/></V>";
    {
        MemoryGrid grid(5, 2);
        Page page(xml);
        grid.setRowCount(listing::unfilteredRowCount(998, page.nodes.length()));
        std::int32_t found = 0;
        listing::PageOverlap overlap;
        listing::loadPage(grid, page.nodes, 998, false, "", found, overlap);
        EXPECT_EQ(grid.written, (std::vector<std::pair<int, int>>{{999, 1002}}));
    }
    {
        MemoryGrid grid(5, 2);
        Page page(xml);
        std::int32_t found = 5;
        listing::PageOverlap overlap;
        listing::loadPage(grid, page.nodes, 0, false, "T", found, overlap);
        EXPECT_EQ(found, 7);
        EXPECT_EQ(grid.written, (std::vector<std::pair<int, int>>{{6, 8}}));
        EXPECT_EQ(grid.row(8), (std::vector<std::string>{"7", "/p", "", "", ""}));
    }
}

// Whether a row holds a handle follows the pages without looking at a row twice, except the rows
// a page writes again.
TEST(ListingUnit, HandleRowsLookAtEachRowOnce)
{
    std::vector<bool> handle(1, false);  // by row; row 0 is the header
    std::vector<int> reads(1, 0);
    auto holds = [&](int row) {
        ++reads.at(static_cast<std::size_t>(row));
        return static_cast<bool>(handle.at(static_cast<std::size_t>(row)));
    };
    // A page of `objects` rows from firstWritten, each with or without a handle.
    auto page = [&](int firstWritten, std::vector<bool> rows) {
        handle.resize(std::max<std::size_t>(handle.size(), static_cast<std::size_t>(firstWritten) + rows.size()));
        reads.resize(handle.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            handle[static_cast<std::size_t>(firstWritten) + i] = rows[i];
    };
    listing::HandleRows rows(1);
    page(1, std::vector<bool>(999, false));
    EXPECT_FALSE(rows.update(1, static_cast<int>(handle.size()), holds));
    page(999, std::vector<bool>(999, false));  // overlapping the last row of the page before
    EXPECT_FALSE(rows.update(999, static_cast<int>(handle.size()), holds));
    for (std::size_t r = 1; r < reads.size(); ++r)
        EXPECT_EQ(reads[r], r == 999 ? 2 : 1) << "row " << r;

    std::vector<bool> third(999, false);
    third[500] = true;
    page(1997, third);
    EXPECT_TRUE(rows.update(1997, static_cast<int>(handle.size()), holds));
    EXPECT_EQ(reads[2497], 1);
    EXPECT_EQ(reads[2498], 0);  // nothing looked at past the row found
    // Later pages below the row found are not looked at.
    page(2995, std::vector<bool>(999, false));
    EXPECT_TRUE(rows.update(2995, static_cast<int>(handle.size()), holds));
    EXPECT_EQ(reads[3000], 0);

    // The only row with a handle written again without one: looked for again from there.
    listing::HandleRows filtered(1);
    handle.assign(3, false);
    reads.assign(3, 0);
    handle[2] = true;
    EXPECT_TRUE(filtered.update(1, 3, holds));
    handle[2] = false;
    EXPECT_FALSE(filtered.update(2, 3, holds));
    EXPECT_EQ(reads[1], 1);
    EXPECT_EQ(reads[2], 2);
}

}  // namespace
