#pragma once

#include "adminclient.h"
#include "listing.h"
#include "xml/xmldocument.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::viewer {

// The options of a query as the window's check boxes give them.
struct QueryOptions {
    bool wholeMatch = false;
    bool privates = false;
    bool enumAll = true;
    bool detailed = false;
};
std::int32_t viewFlags(const QueryOptions &options);

// What a listing writes into beyond one page's cells: the header rows, holding back the rows
// that come in from the views, and each row's key (the handle of its object).
template <class G>
concept SessionGrid = listing::Grid<G> && requires(G &grid, const G &cgrid, int row, bool hold) {
    { cgrid.fixedRows() } -> std::convertible_to<int>;
    grid.holdNewRows(hold);
    { cgrid.rowKey(row) } -> std::same_as<std::optional<std::int32_t>>;
    { cgrid.findRowKey(std::int32_t{}, row) } -> std::convertible_to<int>;
    { grid.removeRow(row) } -> std::convertible_to<bool>;
};

// What a refresh asks of whoever shows it, as it goes: the query's texts, read again for every
// call as the user may change them while the progress shows, and what it tells along the way.
struct ListingHost {
    std::function<std::string()> mask;
    std::function<std::string()> filter;
    std::function<bool()> detailed;
    // The first reply's TotalItems text (empty when it has none).
    std::function<void(std::string_view)> announced;
    // Whether the commands on an object are available, after every page.
    std::function<void(bool)> commandsAvailable;
    // After each page but the last; false: the user stopped the listing, which ends here.
    std::function<bool(int pagesDone, int rowsListed)> pageListed;
};

// The viewer's work with the server, apart from any window: the connection, a query and its
// paging into a grid, the selected row's object, and a delete and what it does to the rows.
// The window's handlers call it and show what it leaves; a test drives it with a grid in memory.
class CacheSession final {
public:
    CacheSession() = default;
    ~CacheSession();
    CacheSession(const CacheSession &) = delete;
    CacheSession &operator=(const CacheSession &) = delete;

    // The connect's steps in the designed order: a use of the automation runtime begun (each
    // connect one more), the object created on the machine the address names, the logon.
    void beginComUse();
    void createAdmin(const std::string &server);
    // The same step for an object created (and logged on) elsewhere, by the start-up's logon
    // on a thread of its own.
    void adoptAdmin(automation::Variant created, const std::string &server);
    void logon(const std::string &password) { m_admin.logon(password); }
    // The machine the object lives on, as the address named it at its creation; empty: this one.
    const std::string &server() const { return m_server; }
    // The name the status line gives that machine (empty for this one).
    const std::string &serverLabel() const { return m_serverLabel; }
    bool comStartedByConnect() const { return m_comStarted; }
    // The close: every object held released, then the uses the connects began ended in one.
    void close();

    AdminClient &admin() { return m_admin; }

    // A refresh's calls and pages, into a grid that the caller has reset and laid out.
    template <SessionGrid G>
    void list(G &grid, const QueryOptions &options, const ListingHost &host);
    // One page, the one parsed last, placed from PageStart on.
    template <listing::Grid G>
    void loadToGrid(G &grid, std::int32_t PageStart, bool detailed, std::string_view filter)
    {
        listing::loadPage(grid, CacheRoot->childNodes(), PageStart, detailed, filter, FoundCount, m_pageOverlap);
    }

    // Makes the row's object the selected one; false (and no object) when the row holds none.
    bool selectRow(std::optional<std::int32_t> key)
    {
        SelHandle = key.value_or(0);
        return key.has_value();
    }
    void clearSelection() { SelHandle = 0; }
    // The selected object deleted on the server; then its row leaves the grid (the rows below
    // move up). Returns whether a row was removed: false when no row holds its handle now.
    template <SessionGrid G>
    bool deleteSelected(G &grid, int cursorRow);

    // Whether the object of a row, whose delete the lost connection may have done, is still
    // there: listed again through a new connection by the query given; a handle given anew to
    // another object (its path differs) does not count.
    enum class Presence { Gone, Listed, Unknown };
    Presence presence(std::int64_t handle, const std::string &path, const std::string &mask, const QueryOptions &options);

    // The state of a refresh and of the selection (the designed names).
    automation::Variant ReplyVar;
    std::shared_ptr<platform::XmlDocument> CacheDoc;
    // The document element of the page parsed last; it holds a reference on its document, so it
    // stays valid whatever is released first.
    std::shared_ptr<platform::XmlNode> CacheRoot;
    std::int32_t FoundCount = 0;
    std::int64_t SelHandle = 0;

private:
    // Parses one reply into the document and makes its element the current root. A reply that
    // is not a cache view document stops the refresh with the parser's reason.
    void parseReply(const automation::Variant &reply);
    std::string totalItemsText() const;
    void rememberServer(const std::string &server);

    AdminClient m_admin;
    std::string m_server;
    std::string m_serverLabel;
    bool m_comStarted = false;
    // A filtered listing does not list the object that two pages share twice.
    listing::PageOverlap m_pageOverlap;
};

template <SessionGrid G>
void CacheSession::list(G &grid, const QueryOptions &options, const ListingHost &host)
{
    std::int32_t ViewFlags = viewFlags(options);
    std::int32_t PageStart = listing::kFirstPageStart;
    FoundCount = 0;
    m_pageOverlap = {};
    CacheDoc = std::make_shared<platform::XmlDocument>();

    ReplyVar.assign(m_admin.view(host.mask(), ViewFlags, listing::kAnnounceStart, listing::kAnnounceEnd));
    parseReply(ReplyVar);
    host.announced(totalItemsText());

    int pagesDone = 0;
    // The commands follow the rows after every page, each row looked at about once.
    listing::HandleRows handleRows(std::max(grid.fixedRows(), 1));
    auto holdsHandle = [&grid](int row) { return grid.rowKey(row).has_value(); };
    // Once the grid holds more rows than a window shows (after the first page, unless a filter
    // keeps few), the rows that follow are told to the views when the last page is in: a
    // progress update meanwhile lays out and paints only what the window already showed,
    // however many rows have come in since.
    struct HeldRows {
        G *grid = nullptr;
        void release()
        {
            if (grid)
                grid->holdNewRows(false);
            grid = nullptr;
        }
        // Also when a page failed: the error reaches the user whatever the views make of it.
        ~HeldRows()
        {
            try {
                release();
            } catch (...) {
            }
        }
    } heldRows;
    // Once a page is known to be full, the next kPagesAhead pages are asked for, each assumed
    // full too, so that an object of another process builds one while the transport carries
    // another and the viewer places this one. An object of this process is asked page by
    // page, each page when its turn comes, as the designed listing does. A page that ends the
    // listing, a stop or a failure leaves the calls past it unplaced (reads: nothing changes on
    // the server); their answers are waited for and thrown away before the listing returns, so
    // that the server is not left blocked on answers nobody reads.
    struct Asked {
        std::int32_t start;
        std::int32_t flags;
        automation::PendingCall call;
    };
    // A deque keeps each call's start and flags where they are: the call writes them back.
    std::deque<Asked> inFlight;
    struct Settled {
        std::deque<Asked> &calls;
        ~Settled()
        {
            for (Asked &asked : calls)
                asked.call.settle();
        }
    } settled{inFlight};
    const std::size_t pagesAhead = m_admin.callsGoAhead() ? listing::kPagesAhead : 0;
    auto askPage = [&](std::int32_t start) {
        Asked &asked = inFlight.emplace_back(Asked{start, ViewFlags, {}});
        asked.call = m_admin.beginViewPage(host.mask(), asked.flags, asked.start, listing::pageEnd(start));
    };
    for (;;) {
        if (inFlight.empty())
            askPage(PageStart);
        ReplyVar.assign(inFlight.front().call.take());
        // What the server leaves in the call's start and flags, the pages after it follow.
        PageStart = inFlight.front().start;
        ViewFlags = inFlight.front().flags;
        inFlight.pop_front();
        parseReply(ReplyVar);
        const int n = CacheRoot->childNodes().length();
        if (!listing::lastPage(n)) {
            std::int32_t next = listing::nextPageStart(PageStart, n);
            if (!inFlight.empty() && (inFlight.front().start != next || inFlight.front().flags != ViewFlags))
                inFlight.clear();
            if (!inFlight.empty())
                next = inFlight.back().start + listing::kPageSpan;
            for (; inFlight.size() < pagesAhead; next += listing::kPageSpan)
                askPage(next);
        }
        const bool filteredPage = listing::filtered(host.filter());
        if (!filteredPage)
            grid.setRowCount(listing::unfilteredRowCount(PageStart, n));
        const int firstWritten = filteredPage ? FoundCount + 1 : PageStart + 1;
        loadToGrid(grid, PageStart, host.detailed(), host.filter());
        m_pageOverlap.firstPage = false;
        PageStart = listing::nextPageStart(PageStart, n);
        host.commandsAvailable(handleRows.update(firstWritten, grid.rowCount(), holdsHandle));
        if (listing::lastPage(n))
            break;
        if (!heldRows.grid && grid.rowCount() - grid.fixedRows() >= listing::kRowsShownAsListed) {
            heldRows.grid = &grid;
            grid.holdNewRows(true);
        }
        // A long listing shows its progress, and "Стоп" ends it here, with what it listed.
        if (!host.pageListed(++pagesDone, grid.rowCount() - 1))
            break;
    }
    heldRows.release();
    // A filtered listing keeps only the rows it filled: neither the reset's empty row when
    // nothing matched nor the partly written row of an object it abandoned.
    if (listing::filtered(host.filter()))
        grid.setRowCount(listing::filteredRowCount(FoundCount));
}

template <SessionGrid G>
bool CacheSession::deleteSelected(G &grid, int cursorRow)
{
    m_admin.remove(SelHandle);
    const int row = grid.findRowKey(static_cast<std::int32_t>(SelHandle), cursorRow);
    return row >= 0 && grid.removeRow(row);
}

}  // namespace ostrelo::viewer
