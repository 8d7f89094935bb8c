// The session without a window: the connect's steps, a refresh's calls and its placement into a
// grid in memory, the selected row's object and a delete's effect on the rows; and the client's
// calls as the server sees them. Links the viewer's core library, no widget.

#include "adminclient.h"
#include "adminprotocol.h"
#include "automation/automation.h"
#include "cachesession.h"
#include "fakeadmin.h"

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ostrelo;
namespace fake = ostrelo::testing;
using fake::FakeAdmin;
using fake::FakeAdminRegistration;
using fake::FakeObject;
using viewer::CacheSession;
using viewer::ListingHost;
using viewer::QueryOptions;

// A grid of byte cells with the window's grid's rules (never below one row, one header row,
// writes outside it dropped) that keeps, as the window's does, the number in column 0 of each
// row beside the cells.
class MemoryGrid {
public:
    explicit MemoryGrid(int cols, int rows) : m_cols(cols) { setRowCount(rows); }

    int rowCount() const { return static_cast<int>(m_rows.size()); }
    int fixedRows() const { return 1; }
    void setRowCount(int rows) { m_rows.resize(static_cast<std::size_t>(std::max(1, rows)), Row{std::vector<std::string>(m_cols), {}}); }
    void setCellBytesQuietly(int col, int row, std::string_view bytes)
    {
        if (!inside(col, row))
            return;
        m_rows[row].cells[col] = std::string(bytes);
        if (col == 0)
            m_rows[row].key = keyOf(bytes);
    }
    char *reserveCellBytes(int col, int row, std::size_t maxBytes)
    {
        if (!inside(col, row))
            return nullptr;
        m_room.assign(maxBytes + 1, '\0');
        return m_room.data();
    }
    void commitCellBytesQuietly(int col, int row, std::size_t size) { setCellBytesQuietly(col, row, m_room.substr(0, size)); }
    bool setCellTailQuietly(int, int, int, std::size_t) { return false; }
    void rowsWritten(int, int) {}
    void holdNewRows(bool hold) { holds.push_back(hold); }
    std::optional<std::int32_t> rowKey(int row) const
    {
        return row >= 0 && row < rowCount() ? m_rows[row].key : std::nullopt;
    }
    int findRowKey(std::int32_t key, int hint) const
    {
        if (hint >= 1 && rowKey(hint) == key)
            return hint;
        for (int r = 1; r < rowCount(); ++r)
            if (rowKey(r) == key)
                return r;
        return -1;
    }
    bool removeRow(int row)
    {
        if (row < 1 || row >= rowCount())
            return false;
        m_rows.erase(m_rows.begin() + row);
        return true;
    }

    const std::string &cell(int col, int row) const { return m_rows.at(row).cells.at(col); }
    std::vector<bool> holds;

private:
    struct Row {
        std::vector<std::string> cells;
        std::optional<std::int32_t> key;
    };
    static std::optional<std::int32_t> keyOf(std::string_view s)
    {
        std::int32_t v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size())
            return std::nullopt;
        return v;
    }
    bool inside(int col, int row) const { return col >= 0 && col < m_cols && row >= 0 && row < rowCount(); }

    int m_cols;
    std::vector<Row> m_rows;
    std::string m_room;
};
static_assert(viewer::SessionGrid<MemoryGrid>);

// What a window would show of a listing, recorded.
struct Shown {
    std::string mask = ".*";
    std::string filter;
    bool detailed = false;
    std::string total = "-";
    std::vector<bool> available;
    int stopAfterPage = -1;
    std::vector<int> pagesListed;

    ListingHost host()
    {
        ListingHost h;
        h.mask = [this] { return mask; };
        h.filter = [this] { return filter; };
        h.detailed = [this] { return detailed; };
        h.announced = [this](std::string_view t) { total = std::string(t); };
        h.commandsAvailable = [this](bool on) { available.push_back(on); };
        h.pageListed = [this](int pages, int) {
            pagesListed.push_back(pages);
            return pages != stopAfterPage;
        };
        return h;
    }
};

// The message a call fails with; empty when it does not fail.
template <class F>
std::string failureOf(F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { fake::events().clear(); }
    void TearDown() override { session.close(); }

    // Connected and logged on to a fake that serves these objects.
    std::shared_ptr<FakeAdmin> connect(std::vector<FakeObject> objects)
    {
        session.beginComUse();
        session.createAdmin("");
        session.logon("secret");
        auto admin = reg.last();
        admin->objects = std::move(objects);
        return admin;
    }

    FakeAdminRegistration reg;
    CacheSession session;
};

// The view flags of every combination of the check boxes the window has.
class ViewFlagsTest : public ::testing::TestWithParam<std::pair<QueryOptions, std::int32_t>> {};

TEST_P(ViewFlagsTest, AsTheCheckBoxesSay)
{
    EXPECT_EQ(viewer::viewFlags(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ViewFlagsTest,
    ::testing::Values(std::make_pair(QueryOptions{false, false, true, false}, 5),
                      std::make_pair(QueryOptions{true, true, true, true}, 14),
                      std::make_pair(QueryOptions{false, true, true, true}, 15),
                      std::make_pair(QueryOptions{true, false, false, false}, 0),
                      std::make_pair(QueryOptions{false, false, false, true}, 9)));

TEST_F(SessionTest, ConnectCreatesThenReleasesTheOldObjectThenLogsOn)
{
    const int before = automation::coInitCount();
    connect({});
    session.beginComUse();
    session.createAdmin("");
    // The second object exists before the first goes, and the logon goes to the new one.
    EXPECT_EQ(fake::events(), (std::vector<std::string>{"create 1", "logon 1 secret", "create 2", "release 1"}));
    EXPECT_EQ(session.admin().object().object().get(), static_cast<automation::Dispatch *>(reg.last().get()));
    EXPECT_EQ(automation::coInitCount(), before + 2);
    EXPECT_THROW(session.logon("wrong"), automation::OleError);
    EXPECT_FALSE(reg.last()->loggedOn);
    // The close releases the object and ends the connects' uses of the runtime in one.
    session.close();
    EXPECT_EQ(fake::events().back(), "release 2");
    EXPECT_EQ(automation::coInitCount(), before + 1);
    EXPECT_TRUE(session.admin().object().isEmpty());
    EXPECT_FALSE(session.comStartedByConnect());
}

TEST_F(SessionTest, ListsEveryPageIntoTheGrid)
{
    auto admin = connect(fake::makeObjects(2500, "T", false));
    MemoryGrid grid(5, 2);
    Shown shown;
    session.list(grid, {true, false, true, false}, shown.host());

    EXPECT_EQ(admin->viewCalls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 999}, {999, 1998}, {1998, 2997}}));
    EXPECT_EQ(admin->viewFlags, (std::vector<int>(4, 4)));
    EXPECT_EQ(shown.total, "2500");
    EXPECT_EQ(grid.rowCount(), 2501);
    for (const int r : {1, 999, 1000, 2500}) {
        EXPECT_EQ(grid.cell(0, r), std::to_string(100 + r - 1));
        EXPECT_EQ(grid.rowKey(r), std::optional<std::int32_t>(100 + r - 1));
    }
    EXPECT_EQ(grid.cell(1, 2500), "/o/2499");
    EXPECT_EQ(shown.available, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(shown.pagesListed, (std::vector<int>{1, 2}));
    // The rows after the first page reach the views when the last page is in.
    EXPECT_EQ(grid.holds, (std::vector<bool>{true, false}));
}

// An object of this process is called only as each page is taken, so the pages a listing asks
// for ahead make no call of their own: the calls are those of a listing that asks page by page,
// however it ends (a page one short of full moves the next start one back).
struct DesignedCalls {
    int objects;
    std::vector<std::pair<int, int>> calls;
};

class SessionCallsTest : public SessionTest, public ::testing::WithParamInterface<DesignedCalls> {};

TEST_P(SessionCallsTest, InProcessTheCallsAreTheDesignedOnes)
{
    auto admin = connect(fake::makeObjects(GetParam().objects, "T", false));
    MemoryGrid grid(5, 2);
    Shown shown;
    session.list(grid, {true, false, true, false}, shown.host());
    EXPECT_EQ(admin->viewCalls, GetParam().calls);
    EXPECT_EQ(grid.rowCount(), GetParam().objects + 1);
    if (GetParam().objects > 0) {
        EXPECT_EQ(grid.cell(1, GetParam().objects), "/o/" + std::to_string(GetParam().objects - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SessionCallsTest,
    ::testing::Values(DesignedCalls{0, {{0, 1}, {0, 999}}}, DesignedCalls{1, {{0, 1}, {0, 999}}},
                      DesignedCalls{1000, {{0, 1}, {0, 999}, {999, 1998}}},
                      DesignedCalls{1998, {{0, 1}, {0, 999}, {999, 1998}, {1997, 2996}}},
                      DesignedCalls{4500, {{0, 1}, {0, 999}, {999, 1998}, {1998, 2997}, {2997, 3996}, {3996, 4995}}}));

TEST_F(SessionTest, AFilteredListingKeepsTheMatchingRowsOnly)
{
    auto admin = connect(fake::makeObjects(1500, "TID", true));
    MemoryGrid grid(10, 2);
    Shown shown;
    shown.filter = "I";
    shown.detailed = true;
    session.list(grid, {false, false, true, true}, shown.host());
    EXPECT_EQ(admin->viewFlags.front(), 13);
    EXPECT_EQ(session.FoundCount, 500);
    EXPECT_EQ(grid.rowCount(), 501);
    EXPECT_EQ(grid.cell(4, 1), "I");
    EXPECT_EQ(grid.cell(0, 1), "101");
    EXPECT_EQ(grid.cell(0, 500), std::to_string(100 + 1498));

    // Nothing matching: the header alone, no object to act on.
    shown.filter = "Z";
    shown.available.clear();
    MemoryGrid empty(10, 2);
    session.list(empty, {false, false, true, true}, shown.host());
    EXPECT_EQ(session.FoundCount, 0);
    EXPECT_EQ(empty.rowCount(), 1);
    EXPECT_EQ(shown.available, (std::vector<bool>{false, false}));
}

TEST_F(SessionTest, AStopOrAFailureKeepsWhatWasListed)
{
    auto admin = connect(fake::makeObjects(3000, "T", false));
    MemoryGrid grid(5, 2);
    Shown shown;
    shown.stopAfterPage = 2;
    session.list(grid, {}, shown.host());
    EXPECT_EQ(admin->viewCalls.size(), 3u);  // the total and the two pages before the stop
    EXPECT_EQ(grid.rowCount(), 2000);

    // The third call fails: the first page stays, the message is the server's.
    admin->viewCalls.clear();
    admin->replyOverride[2] = u"";
    MemoryGrid other(5, 2);
    Shown failing;
    EXPECT_EQ(failureOf([&] { session.list(other, {}, failing.host()); }), "Server is busy");
    EXPECT_EQ(other.rowCount(), 1001);
    EXPECT_EQ(other.cell(0, 1000), "1099");
    EXPECT_EQ(failing.available, (std::vector<bool>{true}));
}

TEST_F(SessionTest, AReplyThatIsNoDocumentStopsTheListing)
{
    auto admin = connect(fake::makeObjects(10));
    admin->replyOverride[1] = u"<HTTPCache><Object";
    MemoryGrid grid(5, 2);
    Shown shown;
    const std::string failure = failureOf([&] { session.list(grid, {}, shown.host()); });
    EXPECT_NE(failure.find("not a valid cache view document"), std::string::npos) << failure;
}

TEST_F(SessionTest, WithoutAnObjectEveryCallFailsAsAnEmptyVariantDoes)
{
    MemoryGrid grid(5, 2);
    Shown shown;
    EXPECT_EQ(failureOf([&] { session.list(grid, {}, shown.host()); }), "Invalid variant operation");
    EXPECT_EQ(failureOf([&] { session.admin().displayName("u"); }), "Invalid variant operation");
}

TEST_F(SessionTest, TheSelectedRowsObjectIsDeletedAndItsRowGoes)
{
    auto admin = connect(fake::makeObjects(5, "T", false));
    MemoryGrid grid(5, 2);
    Shown shown;
    session.list(grid, {}, shown.host());

    ASSERT_TRUE(session.selectRow(grid.rowKey(3)));
    EXPECT_EQ(session.SelHandle, 102);
    // The cursor on another row: the delete finds the object's row by its key.
    EXPECT_TRUE(session.deleteSelected(grid, 1));
    EXPECT_EQ(admin->deleted, (std::vector<std::int64_t>{102}));
    EXPECT_EQ(grid.rowCount(), 5);
    EXPECT_EQ(grid.cell(0, 3), "103");
    EXPECT_EQ(grid.rowKey(3), std::optional<std::int32_t>(103));

    // The same handle again: the server is asked, no row holds it any more.
    EXPECT_FALSE(session.deleteSelected(grid, 3));
    EXPECT_EQ(admin->deleted, (std::vector<std::int64_t>{102, 102}));
    EXPECT_EQ(grid.rowCount(), 5);

    // A row without a handle selects no object, and the delete then asks for 0.
    EXPECT_FALSE(session.selectRow(grid.rowKey(0)));
    EXPECT_EQ(session.SelHandle, 0);
}

TEST_F(SessionTest, PresenceAfterALostDeleteComesFromANewListing)
{
    auto admin = connect(fake::makeObjects(1200, "T", false));
    EXPECT_EQ(session.presence(1150, "/o/1050", ".*", {}), CacheSession::Presence::Listed);
    // The handle given anew to another object: the object asked for is gone.
    EXPECT_EQ(session.presence(1150, "/o/7", ".*", {}), CacheSession::Presence::Gone);
    EXPECT_EQ(session.presence(5, "/o/7", ".*", {}), CacheSession::Presence::Gone);
    admin->replyOverride[static_cast<int>(admin->viewCalls.size())] = u"";
    EXPECT_EQ(session.presence(1150, "/o/1050", ".*", {}), CacheSession::Presence::Unknown);
}

// Records every call's name and the kind of each argument, as the server receives them.
class RecordingAdmin final : public automation::DispatchObject {
public:
    RecordingAdmin()
    {
        for (const std::u16string_view name : protocol::kMethods) {
            const std::string n(name.begin(), name.end());
            addMethod(n, [this, n](Args &args) -> automation::Variant {
                std::string call = n;
                for (automation::Variant &a : args) {
                    call += a.isByRef() ? " &" : " ";
                    switch (a.deref().type()) {
                    case automation::VarType::I4:
                        call += "i4:" + std::to_string(a.deref().toInt32());
                        break;
                    case automation::VarType::I8:
                        call += "i8:" + std::to_string(a.deref().toInt64());
                        break;
                    case automation::VarType::Str: {
                        const std::u16string t = a.deref().toText();
                        call += "'" + std::string(t.begin(), t.end()) + "'";
                        break;
                    }
                    case automation::VarType::Dispatch:
                        call += "object";
                        break;
                    default:
                        call += "?";
                    }
                }
                calls.push_back(call);
                if (n == "APIHTTPCacheView" || n == "APIGetAttr" || n == "APIHTTPCacheInfo")
                    return automation::Variant(u"<HTTPCache TotalItems=\"0\"/>");
                return {};
            });
        }
    }
    std::vector<std::string> calls;
};

TEST(AdminClientTest, EveryCallIsTheDesignedOne)
{
    auto recorder = std::make_shared<RecordingAdmin>();
    viewer::AdminClient client;
    client.object().assign(automation::Variant(automation::DispatchPtr(recorder)));
    std::int32_t flags = 5, start = 999;
    std::int64_t handle = -7;
    automation::Variant stream(automation::DispatchPtr(std::make_shared<RecordingAdmin>()));
    client.logon(" pass ");
    client.view("m", flags, 0, 1);
    client.viewPage("m", flags, start, 1998);
    client.read(42, stream);
    client.read(42, stream, true);
    client.remove(handle);
    client.displayName("user");
    client.info(9);
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{
                                   "APILogon ' pass '",
                                   "APIHTTPCacheView 'm' &i4:5 '' i4:0 i4:1",
                                   "APIHTTPCacheView 'm' &i4:5 '' &i4:999 i4:1998",
                                   "APIHTTPCacheRead &i4:42 &object",
                                   "APIHTTPCacheReadStored &i4:42 &object",
                                   "APIHTTPCacheDelete &i8:-7",
                                   "APIGetAttr i4:3 'user' i4:0",
                                   "APIHTTPCacheInfo i4:9",
                               }));
}

}  // namespace
