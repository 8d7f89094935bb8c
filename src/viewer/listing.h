#pragma once

#include "adminprotocol.h"
#include "dzurl.h"
#include "xml/xmldocument.h"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrelo::viewer::listing {

// The steps of a listing that need no window: which pages a refresh asks for, and where each
// object of a page goes in the grid.
//
// The grid is written through the calls below: the window's StringGrid, or a grid in memory in
// the tests. They are called directly (the loader is a template), as loading is the hot path of
// a long listing. The calls keep the grid's rules: writes outside the grid are dropped, and
// reserveCellBytes gives null outside it. The writes are quiet: the loader names the rows it
// wrote once a page is in (rowsWritten), so that views hear of a page in one go.
// setCellTailQuietly(col, row, source, length) makes a cell the last `length` bytes of the same
// row's cell in the earlier column `source`, or returns false (the loader then writes the bytes).
template <class G>
concept Grid = requires(G &grid, const G &cgrid, int col, int row, std::size_t size, std::string_view bytes) {
    { cgrid.rowCount() } -> std::convertible_to<int>;
    grid.setRowCount(row);
    grid.setCellBytesQuietly(col, row, bytes);
    { grid.reserveCellBytes(col, row, size) } -> std::same_as<char *>;
    grid.commitCellBytesQuietly(col, row, size);
    { grid.setCellTailQuietly(col, row, col, size) } -> std::same_as<bool>;
    grid.rowsWritten(row, row);
};

// Where the decoded form of `tail` starts in the decoded form of `whole` when the encoded tail
// ends the encoded whole at a place where decoding can be split (no escape runs across it):
// decoding the two parts one after the other then gives the decoded whole, and the second part
// is the decoded tail. npos when it does not end it so.
std::size_t encodedTailStart(std::string_view whole, std::string_view tail);

// Paging. The first call asks for objects 0 to 1, for the total it announces; then pages from
// 0, each asking for the objects from its start to its start + kPageSpan (up to kPageSpan + 1 of
// them). Consecutive pages overlap by one object: a page starts at the last object of the page
// before, and a page of fewer than kPageSpan objects is the last.
inline constexpr std::int32_t kAnnounceStart = 0;
inline constexpr std::int32_t kAnnounceEnd = 1;
inline constexpr std::int32_t kFirstPageStart = 0;
inline constexpr std::int32_t kPageSpan = 999;
// How many pages a listing keeps asked for while it places one: the server builds one while
// the transport carries another (ssh is a stage of its own); three measured best over ssh.
inline constexpr std::size_t kPagesAhead = 3;
// The rows of a listing that reach the views as they come in: more than a window shows. The
// rest reach them when the listing ends.
inline constexpr int kRowsShownAsListed = 200;

constexpr std::int32_t pageEnd(std::int32_t pageStart)
{
    return pageStart + kPageSpan;
}
constexpr std::int32_t nextPageStart(std::int32_t pageStart, int objects)
{
    return pageStart + objects - 1;
}
// A page of fewer objects than a full one is the last.
constexpr bool lastPage(int objects)
{
    return objects < kPageSpan;
}

// Whether the content-type filter as typed filters at all (blank and control characters alone
// do not).
bool filtered(std::string_view filter);

// The rows of an unfiltered listing once a page of `objects` from pageStart is in: the header
// row and one a listed object, the shared object counted once.
constexpr int unfilteredRowCount(std::int32_t pageStart, int objects)
{
    return objects + pageStart + 1;
}
// The rows a filtered listing keeps when it ends: the header row and the rows it filled, neither
// the reset's empty row when nothing matched nor the partly written row of an abandoned object.
constexpr int filteredRowCount(std::int32_t foundCount)
{
    return foundCount + 1;
}

// What a filtered listing carries from one page to the next: the Handle of the last object of
// the page before, and whether the page is the first one, so that the object two pages share
// is not listed twice.
struct PageOverlap {
    std::string lastPageHandle;
    bool firstPage = true;
};

// Of a filtered page: the index of the first object to examine (1 when the page starts with
// the object that ended the page before, else 0); then takes the page's last Handle for the
// next page. `objects` is at least 1.
int firstNewObject(const platform::XmlNodeList &nodes, int objects, PageOverlap &overlap);

// Whether a data row holds a handle, kept up to date page by page without looking at a row
// again: in a listing the rows above the first one a page writes do not change, and rows are
// only added. holds(row) says whether a row holds a handle.
class HandleRows final {
public:
    explicit HandleRows(int firstDataRow) : m_firstDataRow(firstDataRow), m_scanned(firstDataRow) {}

    // After a page that wrote rows from firstWritten on, the grid having rowCount rows.
    template <class Holds>
    bool update(int firstWritten, int rowCount, Holds &&holds)
    {
        if (m_found >= 0 && m_found < firstWritten && m_found < rowCount)
            return true;
        // Rows from here on are new or written again.
        int r = std::max(std::min(m_scanned, firstWritten), m_firstDataRow);
        m_found = -1;
        for (; r < rowCount; ++r) {
            if (holds(r)) {
                m_found = r;
                m_scanned = r;
                return true;
            }
        }
        m_scanned = std::max(rowCount, m_firstDataRow);
        return false;
    }

private:
    int m_firstDataRow;
    int m_scanned;     // the rows above it hold no handle
    int m_found = -1;  // the first row seen to hold one
};

// Loads one page of objects into the grid.
//
// Unfiltered (the grid has its rows already, see unfilteredRowCount): object i goes to row
// pageStart + i + 1. A node without attributes keeps its row empty; a missing attribute leaves
// its cell empty and the rest of the row is written; a missing ContTypeTags shows "--".
//
// Filtered: only an object whose ContTypeTags is not empty and is found in the filter text is
// listed, at row foundCount + 1, the grid growing to foundCount + 2 rows for it. An object that
// lacks one of Handle, Path, Size, ContType is abandoned: its partly written row waits for the
// next match, and foundCount is not counted on.
//
// With the detail columns, columns 5 to 9 are filled up to the first missing attribute. Path and
// LocPath are written decoded (DecodeURLTo) straight into the cell's storage.
template <Grid G>
void loadPage(G &grid, const platform::XmlNodeList &nodes, std::int32_t pageStart, bool detailed,
              std::string_view filter, std::int32_t &foundCount, PageOverlap &overlap)
{
    const int n = nodes.length();
    if (n == 0)
        return;

    // Every attribute the listing reads, each at the index of its column; this is also the order
    // the server writes them in. Without the detail columns only the first five are read.
    using enum protocol::Attribute;
    constexpr int Tags = ContTypeTags, Count = AttributeCount;
    static constexpr const auto &kNames = protocol::kAttributeNames;
    const std::size_t read = detailed ? Count : Host;
    platform::XmlAttribute found[Count];
    // One walk over an object's attributes finds them all, with getNamedItem's result for each.
    auto readAttributes = [&](const platform::XmlNamedNodeMap &attrs) {
        attrs.getNamedItems(std::span(kNames.data(), read), std::span(found, read));
    };

    auto write = [&](int col, int row, const platform::XmlAttribute &a) {
        grid.setCellBytesQuietly(col, row, a.text());
    };
    // Path and LocPath: decoded straight into the cell's storage.
    auto writeDecoded = [&](int col, int row, std::string_view text) {
        if (char *room = grid.reserveCellBytes(col, row, text.size()))
            grid.commitCellBytesQuietly(col, row, static_cast<std::size_t>(DecodeURLTo(text, room) - room));
    };
    // The bytes LocPath's decoded text takes at the end of the decoded Path of the same row, when
    // its encoded text ends Path's (as it does in the server's listing); 0 when not.
    std::size_t locPathTail = 0;
    // Path, decoded in two parts when LocPath ends it, so that LocPath needs no decoding of its own.
    auto writePath = [&](int row, std::string_view path) {
        locPathTail = 0;
        const bool withLocPath = read > LocPath && !found[LocPath].isNull();
        const std::size_t split =
            withLocPath ? encodedTailStart(path, found[LocPath].text()) : std::string_view::npos;
        if (split == std::string_view::npos) {
            writeDecoded(Path, row, path);
            return;
        }
        char *room = grid.reserveCellBytes(Path, row, path.size());
        if (!room)
            return;
        char *middle = DecodeURLTo(path.substr(0, split), room);
        char *end = DecodeURLTo(path.substr(split), middle);
        grid.commitCellBytesQuietly(Path, row, static_cast<std::size_t>(end - room));
        locPathTail = static_cast<std::size_t>(end - middle);
    };
    auto writeLocPath = [&](int row, const platform::XmlAttribute &a) {
        if (locPathTail == 0 || !grid.setCellTailQuietly(LocPath, row, Path, locPathTail))
            writeDecoded(LocPath, row, a.text());
    };
    // Writes the main columns 0 to 3. A missing attribute ends the run when stopAtMissing, else
    // leaves its cell alone; the result says whether every attribute was there.
    auto writeMain = [&](int row, bool stopAtMissing) {
        bool complete = true;
        locPathTail = 0;
        for (int k = Handle; k <= ContType; ++k) {
            const platform::XmlAttribute &a = found[k];
            if (a.isNull()) {
                complete = false;
                if (stopAtMissing)
                    return false;
                continue;
            }
            if (k == Path)
                writePath(row, a.text());
            else
                write(k, row, a);
        }
        return complete;
    };
    // Columns 5 to 9; the first missing attribute ends the row's filling.
    auto writeDetails = [&](int row) {
        for (int k = Host; k <= LastModif; ++k) {
            const platform::XmlAttribute &a = found[k];
            if (a.isNull())
                return;
            if (k == LocPath)
                writeLocPath(row, a);
            else
                write(k, row, a);
        }
    };

    if (!filtered(filter)) {
        for (int i = 0; i < n; ++i) {
            const int row = pageStart + i + 1;
            const platform::XmlNamedNodeMap attrs = nodes.item(i).attributes();
            // A node without attributes (a comment, say) keeps its row, empty.
            if (!attrs.isValid())
                continue;
            readAttributes(attrs);
            // A missing attribute leaves its cell empty; the rest of the row is written.
            writeMain(row, false);
            if (found[Tags].isNull())
                grid.setCellBytesQuietly(Tags, row, "--");
            else
                write(Tags, row, found[Tags]);
            if (detailed)
                writeDetails(row);
        }
        grid.rowsWritten(pageStart + 1, pageStart + n);
        return;
    }

    const int firstRow = foundCount + 1;
    for (int i = firstNewObject(nodes, n, overlap); i < n; ++i) {
        const platform::XmlNamedNodeMap attrs = nodes.item(i).attributes();
        if (!attrs.isValid())
            continue;
        const platform::XmlAttribute tags = attrs.getNamedItem(protocol::kContTypeTags);
        if (tags.isNull())
            continue;
        const std::string_view t = tags.text();
        if (t.empty() || filter.find(t) == std::string_view::npos)
            continue;
        const int row = foundCount + 1;
        grid.setRowCount(foundCount + 2);
        readAttributes(attrs);
        // A missing attribute abandons the object; the row waits for the next match.
        if (!writeMain(row, true))
            continue;
        grid.setCellBytesQuietly(Tags, row, t);
        if (detailed)
            writeDetails(row);
        ++foundCount;
    }
    // The rows filled and the row of an abandoned object after them.
    grid.rowsWritten(firstRow, foundCount + 1);
}

}  // namespace ostrelo::viewer::listing
