// The administration object as the viewer uses it: created by ProgID, called late-bound with
// the viewer's argument kinds, its replies parsed as XML.
#include "adminfixture.h"

#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/stores/sqlite/cacheview.h"
#include "admin/object/iri.h"
#include "admin/object/mask.h"
#include "admin/base/clock.h"
#include "admin/base/sqlite.h"
#include "admin/stores/sqlite/store.h"
#include "automation/automation.h"
#include "stream/stream.h"
#include "text/utf.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <set>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrelo::automation;
using namespace ostrelo::admin;
using namespace ostrelo::admin::testing;

namespace {

class AdminObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        coInitialize();
        setenv("QORVAN_GATE_HOME", m_home.path().c_str(), 1);
        setClockForTesting([] { return kNow; });
        registerAdminClass();
        ostrelo::stream::registerStreamClass();
    }
    void TearDown() override
    {
        setClockForTesting({});
        unsetenv("QORVAN_GATE_HOME");
        coUninitialize();
    }

    const std::filesystem::path &home() const { return m_home.path(); }

    static Variant create() { return createOleObject(kAdminProgId); }
    static Variant connect()
    {
        Variant obj = create();
        callMethod(obj, "APILogon", {Arg::text(kPassword)});
        return obj;
    }

    // One page, asked for with the argument kinds of the viewer's page calls.
    static std::unique_ptr<pugi::xml_document> view(const Variant &obj, const std::string &mask, std::int32_t flags,
                                                    std::int32_t start, std::int32_t end)
    {
        const Variant reply = callMethod(obj, "APIHTTPCacheView",
                                         {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
        auto doc = std::make_unique<pugi::xml_document>();
        const std::string xml = ostrelo::text::toUtf8(reply.toText());
        const pugi::xml_parse_result parsed = doc->load_string(xml.c_str());
        EXPECT_TRUE(parsed) << parsed.description() << " in " << xml.substr(0, 300);
        return doc;
    }

    static std::vector<pugi::xml_node> objects(const pugi::xml_document &doc)
    {
        std::vector<pugi::xml_node> out;
        for (pugi::xml_node n : doc.document_element().children())
            out.push_back(n);
        return out;
    }

    static std::string attr(const pugi::xml_node &n, const char *name) { return n.attribute(name).value(); }

    static void expectFailure(const std::function<void()> &call, const std::string &message)
    {
        try {
            call();
            ADD_FAILURE() << "no error, expected: " << message;
        } catch (const OleError &e) {
            EXPECT_EQ(e.what(), message);
        }
    }

private:
    TempFolder m_home;
};

TEST_F(AdminObjectTest, EveryOperationButLogonNeedsALogon)
{
    const auto ids = makeStore(home(), {{"http://a.example.com/"}});
    const Variant obj = create();
    std::int32_t flags = 5, start = 0, handle = ids[0];
    std::int64_t handle64 = ids[0];
    Variant stream = createOleObject("ADODB.Stream");
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"view", [&] { callMethod(obj, "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(flags), Arg::text(""),
                                                            Arg::i4Ref(start), Arg::i4(999)}); }},
        {"read", [&] { callMethod(obj, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)}); }},
        {"delete", [&] { callMethod(obj, "APIHTTPCacheDelete", {Arg::i8Ref(handle64)}); }},
        {"name", [&] { callMethod(obj, "APIGetAttr", {Arg::i4(3), Arg::text("ivanov"), Arg::i4(0)}); }},
        {"info", [&] { callMethod(obj, "APIHTTPCacheInfo", {Arg::i4(handle)}); }},
        {"stored", [&] { callMethod(obj, "APIHTTPCacheReadStored", {Arg::i4Ref(handle), Arg::ref(stream)}); }},
    };
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(what);
        expectFailure(call, "Not logged on: call APILogon first");
    }
    // A wrong password leaves the object logged off.
    expectFailure([&] { callMethod(obj, "APILogon", {Arg::text("not the password")}); }, "Wrong API password");
    expectFailure(calls[0].second, "Not logged on: call APILogon first");
    callMethod(obj, "APILogon", {Arg::text(kPassword)});
    EXPECT_NO_THROW(calls[0].second());
    // Failing again logs off again.
    expectFailure([&] { callMethod(obj, "APILogon", {Arg::text("")}); }, "Wrong API password");
    expectFailure(calls[0].second, "Not logged on: call APILogon first");
}

TEST_F(AdminObjectTest, LogonWithoutAPasswordSaysHowToSetOne)
{
    CacheStore::create(home());
    const Variant obj = create();
    try {
        callMethod(obj, "APILogon", {Arg::text(kPassword)});
        FAIL() << "logon without a password hash";
    } catch (const OleError &e) {
        EXPECT_NE(std::string(e.what()).find("qorvan-admin init"), std::string::npos) << e.what();
    }
}

// The viewer's listing: first 0-1, then pages of 1000 overlapping by one.
TEST_F(AdminObjectTest, PagesAreTheRangesTheViewerAsksFor)
{
    // 2500 matching objects, with others among them so that the matches are no plain run of
    // handles.
    std::vector<FixtureObject> fixture;
    std::vector<bool> isMatch;
    for (int i = 0; i < 2500; ++i) {
        if (i % 8 == 3) {
            fixture.push_back({"http://other.example.com/" + std::to_string(i)});
            isMatch.push_back(false);
        }
        fixture.push_back({"http://match.example.com/" + std::to_string(i)});
        isMatch.push_back(true);
    }
    const auto ids = makeStore(home(), fixture);
    std::vector<std::int32_t> matching;
    for (size_t i = 0; i < ids.size(); ++i)
        if (isMatch[i])
            matching.push_back(ids[i]);

    const Variant obj = connect();
    struct Case {
        std::int32_t start, end;
        size_t count;
    };
    const std::vector<Case> cases = {{0, 1, 2},       {0, 999, 1000},     {999, 1998, 1000},
                                     {1998, 2997, 502}, {2499, 3498, 1},  {2500, 3499, 0},
                                     {9000, 9999, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        const auto doc = view(obj, "match", 5, c.start, c.end);
        EXPECT_EQ(attr(doc->document_element(), "TotalItems"), "2500");
        const auto objs = objects(*doc);
        ASSERT_EQ(objs.size(), c.count);
        for (size_t i = 0; i < objs.size(); ++i)
            EXPECT_EQ(attr(objs[i], "Handle"), std::to_string(matching[static_cast<size_t>(c.start) + i]));
    }
}

// The reply's bytes for odd URLs, plain and detailed, pinned: the store's URL splitter drops
// credentials from the host and takes any scheme character first, and LocPath is the encoded
// tail of Path. Users and the times with and without a last modification are shown.
TEST_F(AdminObjectTest, TheReplyBytesOfOddURLs)
{
    const char *types[] = {"text/plain", "text/html; charset=utf-8", "Image/PNG", "application/x-unknown"};
    std::vector<FixtureObject> fixture;
    for (const std::string &url : oddUrls()) {
        const std::int64_t i = static_cast<std::int64_t>(fixture.size());
        FixtureObject o{url, types[i % 4], std::string(static_cast<size_t>(i) + 1, 'b')};
        o.user = i % 3 == 0 ? "" : i % 3 == 1 ? "alice" : "b<o>b";
        o.cacheTime = 1'699'990'000 + i * 3600;
        if (i % 2)
            o.lastModified = 1'600'000'000 + i;
        fixture.push_back(o);
    }
    makeStore(home(), fixture);
    const ZoneForTest zone("UTC0");
    const Variant obj = connect();
    auto page = [&](std::int32_t flags) {
        std::int32_t start = 0;
        return ostrelo::text::toUtf8(callMethod(obj, "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(flags), Arg::text(""),
                                                                           Arg::i4Ref(start), Arg::i4(99)})
                                         .toText());
    };
    EXPECT_EQ(page(7), "<HTTPCache TotalItems=\"14\">"
              "<Object Handle=\"1\" Path=\"http://user:pw@origin.example:8080/a?b=1%26c=%3C2%3E\" Size=\"1\" ContType=\"text/plain\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"2\" Path=\"https://@at.example/x\" Size=\"2\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"3\" Path=\"1http://digit.example/x\" Size=\"3\" ContType=\"Image/PNG\" ContTypeTags=\"I\"/>"
              "<Object Handle=\"4\" Path=\"%2Bx://plus.example/y\" Size=\"4\" ContType=\"application/x-unknown\" ContTypeTags=\"A\"/>"
              "<Object Handle=\"5\" Path=\"http://[::1]:3128/v6\" Size=\"5\" ContType=\"text/plain\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"6\" Path=\"http://q.example?x=1\" Size=\"6\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"7\" Path=\"http://f.example#frag\" Size=\"7\" ContType=\"Image/PNG\" ContTypeTags=\"I\"/>"
              "<Object Handle=\"8\" Path=\"http://h.example\" Size=\"8\" ContType=\"application/x-unknown\" ContTypeTags=\"A\"/>"
              "<Object Handle=\"9\" Path=\"http:///no-host\" Size=\"9\" ContType=\"text/plain\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"10\" Path=\"no-scheme/path\" Size=\"10\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"11\" Path=\"/only/a/path\" Size=\"11\" ContType=\"Image/PNG\" ContTypeTags=\"I\"/>"
              "<Object Handle=\"12\" Path=\"HTTP://UPPER.EXAMPLE/%D0%BA%D0%BE%D1%82.png\" Size=\"12\" ContType=\"application/x-unknown\" ContTypeTags=\"A\"/>"
              "<Object Handle=\"13\" Path=\"http://a@b@c.example/%22q%22%27\" Size=\"13\" ContType=\"text/plain\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"14\" Path=\"ftp://files.example/%25zz%2541%2Bb\" Size=\"14\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>"
              "</HTTPCache>");
    EXPECT_EQ(page(15), "<HTTPCache TotalItems=\"14\">"
              "<Object Handle=\"1\" Path=\"http://user:pw@origin.example:8080/a?b=1%26c=%3C2%3E\" Size=\"1\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"origin.example:8080\" LocPath=\"/a?b=1%26c=%3C2%3E\" User=\"\" CacheTime=\"2023-11-14 19:26:40\" LastModif=\"\"/>"
              "<Object Handle=\"2\" Path=\"https://@at.example/x\" Size=\"2\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"at.example\" LocPath=\"/x\" User=\"alice\" CacheTime=\"2023-11-14 20:26:40\" LastModif=\"2020-09-13 12:26:41\"/>"
              "<Object Handle=\"3\" Path=\"1http://digit.example/x\" Size=\"3\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"digit.example\" LocPath=\"/x\" User=\"b&lt;o&gt;b\" CacheTime=\"2023-11-14 21:26:40\" LastModif=\"\"/>"
              "<Object Handle=\"4\" Path=\"%2Bx://plus.example/y\" Size=\"4\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"plus.example\" LocPath=\"/y\" User=\"\" CacheTime=\"2023-11-14 22:26:40\" LastModif=\"2020-09-13 12:26:43\"/>"
              "<Object Handle=\"5\" Path=\"http://[::1]:3128/v6\" Size=\"5\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"[::1]:3128\" LocPath=\"/v6\" User=\"alice\" CacheTime=\"2023-11-14 23:26:40\" LastModif=\"\"/>"
              "<Object Handle=\"6\" Path=\"http://q.example?x=1\" Size=\"6\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"q.example\" LocPath=\"?x=1\" User=\"b&lt;o&gt;b\" CacheTime=\"2023-11-15 00:26:40\" LastModif=\"2020-09-13 12:26:45\"/>"
              "<Object Handle=\"7\" Path=\"http://f.example#frag\" Size=\"7\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"f.example\" LocPath=\"#frag\" User=\"\" CacheTime=\"2023-11-15 01:26:40\" LastModif=\"\"/>"
              "<Object Handle=\"8\" Path=\"http://h.example\" Size=\"8\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"h.example\" LocPath=\"\" User=\"alice\" CacheTime=\"2023-11-15 02:26:40\" LastModif=\"2020-09-13 12:26:47\"/>"
              "<Object Handle=\"9\" Path=\"http:///no-host\" Size=\"9\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"\" LocPath=\"/no-host\" User=\"b&lt;o&gt;b\" CacheTime=\"2023-11-15 03:26:40\" LastModif=\"\"/>"
              "<Object Handle=\"10\" Path=\"no-scheme/path\" Size=\"10\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"\" LocPath=\"no-scheme/path\" User=\"\" CacheTime=\"2023-11-15 04:26:40\" LastModif=\"2020-09-13 12:26:49\"/>"
              "<Object Handle=\"11\" Path=\"/only/a/path\" Size=\"11\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"\" LocPath=\"/only/a/path\" User=\"alice\" CacheTime=\"2023-11-15 05:26:40\" LastModif=\"\"/>"
              "<Object Handle=\"12\" Path=\"HTTP://UPPER.EXAMPLE/%D0%BA%D0%BE%D1%82.png\" Size=\"12\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"UPPER.EXAMPLE\" LocPath=\"/%D0%BA%D0%BE%D1%82.png\" User=\"b&lt;o&gt;b\" CacheTime=\"2023-11-15 06:26:40\" LastModif=\"2020-09-13 12:26:51\"/>"
              "<Object Handle=\"13\" Path=\"http://a@b@c.example/%22q%22%27\" Size=\"13\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"c.example\" LocPath=\"/%22q%22%27\" User=\"\" CacheTime=\"2023-11-15 07:26:40\" LastModif=\"\"/>"
              "<Object Handle=\"14\" Path=\"ftp://files.example/%25zz%2541%2Bb\" Size=\"14\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"files.example\" LocPath=\"/%25zz%2541%2Bb\" User=\"alice\" CacheTime=\"2023-11-15 08:26:40\" LastModif=\"2020-09-13 12:26:53\"/>"
              "</HTTPCache>");
    // A mask that needs matching keeps its list: the same bytes.
    std::int32_t flags = 15, start = 0;
    EXPECT_EQ(ostrelo::text::toUtf8(callMethod(obj, "APIHTTPCacheView", {Arg::text("."), Arg::i4Ref(flags), Arg::text(""),
                                                                         Arg::i4Ref(start), Arg::i4(99)})
                                        .toText()),
              page(15));
}

TEST_F(AdminObjectTest, APagedListingSearchesTheIndexOnceAndSeesChanges)
{
    std::vector<FixtureObject> fixture;
    for (int i = 0; i < 2500; ++i)
        fixture.push_back({"http://example.com/" + std::to_string(i)});
    const auto ids = makeStore(home(), fixture);
    CacheStore store(home());
    CacheView cacheView(store);
    std::int32_t pageStart = 0;
    cacheView.page(".*", 5, 0, 1);
    size_t pages = 0;
    for (;;) {
        const std::u16string reply = cacheView.page(".*", 5, pageStart, pageStart + 999);
        size_t n = 0;
        for (size_t at = reply.find(u"<Object "); at != std::u16string::npos; at = reply.find(u"<Object ", at + 1))
            ++n;
        ++pages;
        pageStart += static_cast<std::int32_t>(n) - 1;
        if (n < 999)
            break;
    }
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(cacheView.searches(), 1u);

    // Another connection (another viewer, the tool) changes the store: the list is made anew.
    addObjects(home(), {{"http://example.com/new"}});
    const std::u16string reply = cacheView.page(".*", 5, 0, 1);
    EXPECT_EQ(cacheView.searches(), 2u);
    EXPECT_NE(reply.find(u"TotalItems=\"2501\""), std::u16string::npos);
    // Another query is another search.
    cacheView.page("example", 5, 0, 1);
    EXPECT_EQ(cacheView.searches(), 3u);
}

// The listing of every object is kept packed in blocks of handles beside the objects table; it
// must list exactly what the table holds after adds, deletes and a rolled-back load, across
// block boundaries, in stores made before the blocks existed, and fail clearly when damaged.
TEST_F(AdminObjectTest, TheListingAgreesWithTheObjectsAcrossBlocks)
{
    std::vector<FixtureObject> fixture;
    for (int i = 0; i < 2100; ++i)
        fixture.push_back({"http://example.com/" + std::to_string(i) + (i % 7 == 0 ? "?q=%D0%9F+x" : "")});
    const auto ids = makeStore(home(), fixture);
    CacheStore store(home());

    // What the objects table holds, and what a listing of every object gives.
    auto tableHandles = [&] {
        std::vector<std::string> out;
        Statement q(store.db(), "SELECT id FROM objects ORDER BY id");
        while (q.step())
            out.push_back(std::to_string(q.int64At(0)));
        return out;
    };
    auto listedHandles = [&] {
        CacheView cacheView(store);
        const std::string xml = ostrelo::text::toUtf8(cacheView.page(".*", 7, 0, 100000));
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(xml.c_str()));
        std::vector<std::string> out;
        for (pugi::xml_node n : doc.document_element().children()) {
            out.push_back(n.attribute("Handle").value());
            EXPECT_EQ(viewerDecode(n.attribute("Path").value()),
                      uriToIri(fixture[static_cast<size_t>(std::stoi(out.back()) - ids.front())].url));
        }
        EXPECT_EQ(doc.document_element().attribute("TotalItems").as_ullong(), out.size());
        return out;
    };

    // Deletes at both ends of a block and in the middle, then a block emptied entirely.
    for (const std::int32_t h : {ids.front(), std::int32_t{1023}, std::int32_t{1024}, std::int32_t{1500}})
        ASSERT_TRUE(store.remove(h));
    for (std::int32_t h = 2048; h <= ids.back(); ++h)
        ASSERT_TRUE(store.remove(h));
    // A load that is rolled back leaves the blocks as they were; one that is committed goes on
    // in the last block and into new ones.
    {
        StoreWriter rolledBack(store);
        const ContentRef c = rolledBack.addContent("x", 1);
        for (int i = 0; i < 1500; ++i) {
            const std::string url = "http://rolled.back/" + std::to_string(i);
            NewObject o;
            o.url = url;
            o.contentType = "text/plain";
            o.content = c;
            rolledBack.addObject(o);
        }
    }
    EXPECT_EQ(listedHandles(), tableHandles());
    std::vector<FixtureObject> more;
    for (int i = 2100; i < 3300; ++i)
        more.push_back({"http://example.com/" + std::to_string(i)});
    fixture.insert(fixture.end(), more.begin(), more.end());
    const auto added = addObjects(home(), more);
    ASSERT_EQ(added.front(), ids.back() + 1) << "handles are never reused";
    const std::vector<std::string> expected = tableHandles();
    ASSERT_EQ(expected.size(), 2100u - 4 - (static_cast<size_t>(ids.back()) - 2047) + 1200);
    EXPECT_EQ(listedHandles(), expected);

    // A store made before the blocks existed gets them when it is opened.
    {
        Database db((home() / CacheStore::kIndexName).string(), false);
        db.exec("DROP TABLE listing_blocks");
    }
    {
        CacheStore reopened(home());
        CacheView cacheView(reopened);
        EXPECT_NE(cacheView.page(".*", 7, 0, 1).find(u"TotalItems=\"" + ostrelo::text::toUtf16(std::to_string(expected.size())) + u"\""),
                  std::u16string::npos);
    }
    EXPECT_EQ(listedHandles(), expected);

    // A block whose bytes do not hold whole entries is never read past its end: it is made anew
    // from the objects, for a listing of every object, a search and a delete in that block alike.
    auto damageBlock = [&](int block) {
        Database db((home() / CacheStore::kIndexName).string(), false);
        db.exec(("UPDATE listing_blocks SET entries = substr(entries, 1, length(entries) - 3) WHERE block = " +
                 std::to_string(block))
                    .c_str());
    };
    damageBlock(1);
    EXPECT_EQ(listedHandles(), expected);
    damageBlock(2);
    {
        CacheView cacheView(store);
        const std::string xml = ostrelo::text::toUtf8(cacheView.page("example", 7, 0, 100000));
        EXPECT_NE(xml.find("TotalItems=\"" + std::to_string(expected.size()) + "\""), std::string::npos);
    }
    damageBlock(1);
    ASSERT_TRUE(store.remove(1100));
    std::vector<std::string> less = expected;
    less.erase(std::find(less.begin(), less.end(), "1100"));
    EXPECT_EQ(listedHandles(), less);

    // Damaged objects cannot be made anew: the message names the object.
    {
        Database db((home() / CacheStore::kIndexName).string(), false);
        db.exec("UPDATE objects SET listing = x'00' WHERE id = 1101");
    }
    damageBlock(1);
    CacheView cacheView(store);
    try {
        cacheView.page(".*", 7, 0, 100000);
        ADD_FAILURE() << "a damaged object was listed";
    } catch (const AdminError &e) {
        EXPECT_NE(std::string(e.what()).find("is damaged: cache object 1101 has no valid listing fields"),
                  std::string::npos)
            << e.what();
    }
}

// A query of every object is read from the listing blocks page by page rather than kept: any
// order of ranges, with the private and stale objects left out as the flags say, must give the
// same objects as a query that keeps its list.
TEST_F(AdminObjectTest, PagesOfEveryObjectInAnyOrderOfRanges)
{
    std::vector<FixtureObject> fixture;
    for (int i = 0; i < 2600; ++i) {
        FixtureObject o{"http://example.com/" + std::to_string(i)};
        o.isPrivate = i % 5 == 1;
        if (i % 7 == 2)
            o.expires = kNow - 10;
        fixture.push_back(o);
    }
    const auto ids = makeStore(home(), fixture);
    CacheStore store(home());
    CacheView cacheView(store);

    auto handles = [](const std::u16string &reply) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(ostrelo::text::toUtf8(reply).c_str()));
        std::vector<std::int32_t> out;
        for (pugi::xml_node n : doc.document_element().children())
            out.push_back(n.attribute("Handle").as_int());
        return std::make_pair(doc.document_element().attribute("TotalItems").as_llong(), out);
    };
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
        {0, 1},       {0, 999},     {999, 1998}, {1500, 1509}, {10, 19},    {1509, 1600},
        {1601, 1601}, {1998, 2997}, {2996, 3995}, {700, 705},  {5000, 5999}};
    for (const std::int32_t flags : {5, 7, 3, 1}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        std::vector<std::int32_t> expected;
        for (size_t i = 0; i < fixture.size(); ++i)
            if (((flags & 2) || !fixture[i].isPrivate) && ((flags & 4) || !fixture[i].expires))
                expected.push_back(ids[i]);
        // The same ranges from a pattern that needs matching, whose list is kept.
        for (const char *mask : {".*", "example"}) {
            for (const auto &[start, end] : ranges) {
                SCOPED_TRACE(std::string(mask) + " " + std::to_string(start) + "-" + std::to_string(end));
                std::vector<std::int32_t> want;
                for (std::int64_t i = start; i <= end && i < static_cast<std::int64_t>(expected.size()); ++i)
                    want.push_back(expected[static_cast<size_t>(i)]);
                const auto [total, got] = handles(cacheView.page(mask, flags, start, end));
                EXPECT_EQ(total, static_cast<std::int64_t>(expected.size()));
                EXPECT_EQ(got, want);
                if (std::string_view(mask) == ".*") {
                    EXPECT_EQ(cacheView.keptObjects(), 0u);
                }
            }
        }
    }
}

// A listing while another program deletes and imports between its pages, paged as the viewer
// pages (start at the last object of the page before) and placed as the viewer places rows (the
// first object of a page over the last of the page before). Every object that exists
// throughout is listed exactly once, none twice, every page but the last is full, and the
// index is searched once, as when the listing runs alone.
TEST_F(AdminObjectTest, AListingWhileAnotherProgramDeletesMissesNothing)
{
    constexpr int kObjects = 4700;
    std::vector<FixtureObject> fixture;
    for (int i = 0; i < kObjects; ++i) {
        FixtureObject o{"http://example.com/" + std::to_string(i)};
        o.isPrivate = i % 9 == 4;
        fixture.push_back(o);
    }
    const auto ids = makeStore(home(), fixture);

    // What the other program does before page k: delete objects already listed, the object the
    // last page ended with, objects not listed yet (by handle, in the fixture's order), and add
    // a few.
    auto otherProgram = [&](int page) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int status = 0;
            try {
                CacheStore other(home());
                const int base = page * 1000;
                for (const int i : {base - 990, base - 500, base - 2, base - 1, base, base + 3, base + 400, base + 998})
                    if (i >= 0 && i < kObjects)
                        other.remove(ids[static_cast<size_t>(i)]);
                StoreWriter w(other);
                const ContentRef c = w.addContent("new", 3);
                for (int k = 0; k < 3; ++k) {
                    const std::string url = "http://example.com/new-" + std::to_string(page) + "-" + std::to_string(k);
                    NewObject o;
                    o.url = url;
                    o.contentType = "text/plain";
                    o.content = c;
                    w.addObject(o);
                }
                w.commit();
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        int status = -1;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };

    for (const std::int32_t flags : {5, 7}) {
        for (const char *mask : {".*", "example\\.com/[0-9]"}) {
            SCOPED_TRACE(std::string(mask) + " flags " + std::to_string(flags));
            std::filesystem::remove_all(home());
            makeStore(home(), fixture);
            CacheStore store(home());
            CacheView cacheView(store);
            std::set<std::int32_t> deleted;
            std::vector<std::int32_t> rows;
            std::vector<size_t> pageSizes;
            cacheView.page(mask, flags, 0, 1);
            std::int32_t pageStart = 0;
            for (int page = 0;; ++page) {
                if (page > 0) {
                    otherProgram(page);
                    const int base = page * 1000;
                    for (const int i : {base - 990, base - 500, base - 2, base - 1, base, base + 3, base + 400, base + 998})
                        if (i >= 0 && i < kObjects)
                            deleted.insert(ids[static_cast<size_t>(i)]);
                }
                const std::u16string reply = cacheView.page(mask, flags, pageStart, pageStart + 999);
                pugi::xml_document doc;
                ASSERT_TRUE(doc.load_string(ostrelo::text::toUtf8(reply).c_str()));
                size_t n = 0;
                for (pugi::xml_node o : doc.document_element().children()) {
                    const std::int32_t handle = o.attribute("Handle").as_int();
                    // The first object of a page may be the last of the page before, deleted
                    // since; any other must not have been deleted before this page.
                    if (n > 0 || page == 0) {
                        EXPECT_FALSE(deleted.count(handle)) << "handle " << handle << " was deleted";
                    }
                    const size_t row = static_cast<size_t>(pageStart) + n++;
                    if (rows.size() <= row)
                        rows.resize(row + 1);
                    rows[row] = o.attribute("Handle").as_int();
                }
                rows.resize(static_cast<size_t>(pageStart) + n);
                pageSizes.push_back(n);
                pageStart += static_cast<std::int32_t>(n) - 1;
                if (n < 999)
                    break;
                ASSERT_LT(page, 20) << "the listing does not end";
            }
            EXPECT_EQ(cacheView.searches(), 1u) << "a listing searches once, as when it runs alone";
            for (size_t p = 0; p + 1 < pageSizes.size(); ++p)
                EXPECT_EQ(pageSizes[p], 1000u) << "page " << p;
            std::map<std::int32_t, int> seen;
            for (const std::int32_t h : rows)
                ++seen[h];
            for (const auto &[h, times] : seen)
                EXPECT_EQ(times, 1) << "handle " << h << " listed " << times << " times";
            size_t missing = 0;
            for (size_t i = 0; i < ids.size(); ++i)
                if (!deleted.count(ids[i]) && ((flags & 2) || !fixture[i].isPrivate) && !seen.count(ids[i]))
                    ++missing;
            EXPECT_EQ(missing, 0u) << "objects that existed throughout were left out";
        }
    }
}

TEST_F(AdminObjectTest, FlagsChooseTheObjects)
{
    makeStore(home(), {
                          {"http://a.example.com/page.html", "text/html", "a", "", false, kNow + 3600},
                          {"http://b.example.com/private.html", "text/html", "b", "", true, kNow + 3600},
                          {"http://a.example.com/old.css", "text/css", "c", "", false, kNow - 1},
                          {"http://a.example.com/never", "text/plain", "d", "", false, std::nullopt},
                      });
    const Variant obj = connect();
    struct Case {
        const char *mask;
        std::int32_t flags;
        std::set<std::string> urls;
    };
    const std::string A = "http://a.example.com/page.html", B = "http://b.example.com/private.html",
                      C = "http://a.example.com/old.css", D = "http://a.example.com/never";
    const std::vector<Case> cases = {
        {"a\\.example", 5, {A, C, D}},
        {"a\\.example", 1, {A, D}},  // fresh only
        {"example", 7, {A, B, C, D}},
        {"example", 5, {A, C, D}},
        {"^http://a.*\\.css$", 5, {C}},
        {"PAGE", 5, {}},
        {"(?i)PAGE", 5, {A}},
        // Patterns that every URL contains, and some that only look like it.
        {"", 5, {A, C, D}},
        {"x*", 5, {A, C, D}},
        {"$", 5, {A, C, D}},
        {"^$", 5, {}},
        {"\\bpage\\b", 5, {A}},
        {"(?m)^", 7, {A, B, C, D}},
        {"http://a.example.com/page.html", 4, {A}},  // whole match
        {"a.example.com", 4, {}},                    // a part is not the whole
        {"http://a.example.com/page.htm", 4, {}},
        {"http://b.example.com/private.html", 4, {}},
        {"http://b.example.com/private.html", 6, {B}},
        {"http://a.example.com/old.css", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " flags " + std::to_string(c.flags));
        const auto doc = view(obj, c.mask, c.flags, 0, 999);
        std::set<std::string> got;
        for (const auto &n : objects(*doc))
            got.insert(viewerDecode(attr(n, "Path")));
        EXPECT_EQ(got, c.urls);
        EXPECT_EQ(attr(doc->document_element(), "TotalItems"), std::to_string(c.urls.size()));
    }
}

TEST_F(AdminObjectTest, DetailedAttributesComeWithBit8Only)
{
    makeStore(home(), {{"http://www.example.com/docs/a.pdf?x=1", "application/pdf", "%PDF", "ivanov", false,
                        kNow + 60, 1'699'000'000, 1'690'000'000},
                       {"http://www.example.com/nolm", "text/plain", "t", "", false, kNow + 60, 1'699'000'000}});
    const Variant obj = connect();
    struct Case {
        std::int32_t flags;
        std::vector<std::string> names;
    };
    const std::vector<std::string> basic = {"Handle", "Path", "Size", "ContType", "ContTypeTags"};
    std::vector<std::string> detailed = basic;
    detailed.insert(detailed.end(), {"Host", "LocPath", "User", "CacheTime", "LastModif"});
    for (const Case &c : std::vector<Case>{{5, basic}, {7, basic}, {13, detailed}, {15, detailed}}) {
        SCOPED_TRACE(c.flags);
        const auto doc = view(obj, "example", c.flags, 0, 999);
        for (const auto &n : objects(*doc)) {
            std::vector<std::string> names;
            for (const pugi::xml_attribute a : n.attributes())
                names.push_back(a.name());
            EXPECT_EQ(names, c.names);
        }
    }
    const auto doc = view(obj, "pdf", 13, 0, 0);
    const auto objs = objects(*doc);
    ASSERT_EQ(objs.size(), 1u);
    const pugi::xml_node o = objs[0];
    EXPECT_EQ(attr(o, "Size"), "4");
    EXPECT_EQ(attr(o, "ContType"), "application/pdf");
    EXPECT_EQ(attr(o, "ContTypeTags"), "D");
    EXPECT_EQ(attr(o, "Host"), "www.example.com");
    EXPECT_EQ(viewerDecode(attr(o, "LocPath")), "/docs/a.pdf?x=1");
    EXPECT_EQ(attr(o, "User"), "ivanov");
    auto local = [](std::int64_t t) {
        const auto tt = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(buf);
    };
    EXPECT_EQ(attr(o, "CacheTime"), local(1'699'000'000));
    EXPECT_EQ(attr(o, "LastModif"), local(1'690'000'000));
    // Without a last-modified time the attribute is there, empty, so the viewer's row goes on.
    const auto otherDoc = view(obj, "nolm", 13, 0, 0);
    const auto other = objects(*otherDoc);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(other[0].attribute("LastModif"));
    EXPECT_EQ(attr(other[0], "LastModif"), "");
    EXPECT_EQ(attr(other[0], "User"), "");
}

TEST_F(AdminObjectTest, AnInvalidRegularExpressionNamesItsFault)
{
    makeStore(home(), {{"http://a.example.com/"}});
    const Variant obj = connect();
    std::int32_t flags = 5, start = 0;
    expectFailure([&] { callMethod(obj, "APIHTTPCacheView", {Arg::text("a("), Arg::i4Ref(flags), Arg::text(""),
                                                             Arg::i4Ref(start), Arg::i4(999)}); },
                  "Invalid regular expression 'a(': missing ): a(");
    // The same text as a whole-match mask is no pattern at all.
    flags = 4;
    EXPECT_NO_THROW(callMethod(obj, "APIHTTPCacheView",
                               {Arg::text("a("), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(999)}));
}

// A mask of many kilobytes makes a search of a large cache take minutes, and its text in an error
// makes a message nobody can read: the server refuses long masks, and quotes only the start of a
// mask it cannot compile.
TEST_F(AdminObjectTest, LongMasksAreRefusedAndQuotedShort)
{
    makeStore(home(), {{"http://a.example.com/"}});
    const Variant obj = connect();
    auto viewWith = [&](const std::string &mask, std::int32_t flags) {
        std::int32_t start = 0;
        return callMethod(obj, "APIHTTPCacheView",
                          {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(999)});
    };
    const std::string longest(kMaxMaskBytes - 1, 'a');
    for (const std::int32_t flags : {5, 4}) {
        SCOPED_TRACE(flags);
        EXPECT_NO_THROW(viewWith(longest + "*", flags));
        for (const std::string &mask : {longest + "ab", std::string(32768, 'x'), std::string(3000, 'a') + "Ж" + std::string(2000, 'b')}) {
            try {
                viewWith(mask, flags);
                ADD_FAILURE() << "a mask of " << mask.size() << " bytes was searched";
            } catch (const OleError &e) {
                EXPECT_EQ(std::string(e.what()), "The mask is " + std::to_string(mask.size()) +
                                                     " bytes long; a mask may have at most 4096 bytes");
            }
        }
    }
    // An invalid pattern near the limit: its fault is named, its text cut to a few hundred
    // characters, and the cut falls between characters, not inside one.
    const std::string invalid = "(" + std::string(198, 'a') + "Ж" + std::string(3000, 'b');
    try {
        viewWith(invalid, 5);
        ADD_FAILURE() << "an invalid pattern was searched";
    } catch (const OleError &e) {
        const std::string message = e.what();
        EXPECT_LT(message.size(), 600u) << message;
        EXPECT_EQ(message.rfind("Invalid regular expression '(" + std::string(198, 'a') + "…' (3201 bytes): missing )", 0),
                  0u)
            << message;
        EXPECT_TRUE(ostrelo::text::isValidUtf8(message)) << message;
    }
}

TEST_F(AdminObjectTest, PathsComeBackByteForByteAfterTheViewersDecoding)
{
    const std::vector<std::string> urls = {
        "http://пример.испытание/новости/статья 1.html",
        "http://www.example.com/C++ primer+2.pdf?q=a+b&lang=ru",
        "http://www.example.com/100% natural/%41%zz%",
        "http://www.example.com/say \"hello\" & 'bye'/<tag>",
        "http://www.example.com/tab\there/line\nbreak",
        std::string("http://www.example.com/raw\xff\xfe bytes"),
        "http://user:secret@host.example.com:8080/a%2Bb?x=%D0%BF",
        "relative/path without scheme",
    };
    std::vector<FixtureObject> fixture;
    for (const auto &u : urls)
        fixture.push_back({u, "text/html; charset=\"utf-8\" & more", "x", "user \"q\" & <co>"});
    makeStore(home(), fixture);
    const Variant obj = connect();
    const auto doc = view(obj, ".*", 13, 0, 999);
    const auto objs = objects(*doc);
    ASSERT_EQ(objs.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        const std::string path = attr(objs[i], "Path");
        EXPECT_EQ(path.find_first_of(" +\"&<>"), std::string::npos) << path;
        // Byte for byte, but for escapes of UTF-8 characters, which show as those characters.
        EXPECT_EQ(viewerDecode(path), i == 6 ? "http://user:secret@host.example.com:8080/a%2Bb?x=п" : urls[i]);
        const std::string local = viewerDecode(attr(objs[i], "LocPath"));
        const std::string host = attr(objs[i], "Host");
        const std::string shown = viewerDecode(path);
        EXPECT_TRUE(shown.size() >= local.size() && shown.compare(shown.size() - local.size(), local.size(), local) == 0)
            << local;
        EXPECT_EQ(attr(objs[i], "ContType"), "text/html; charset=\"utf-8\" & more");
        EXPECT_EQ(attr(objs[i], "User"), "user \"q\" & <co>");
        if (i == 0) {
            EXPECT_EQ(host, "пример.испытание");
        } else if (i == 6) {
            EXPECT_EQ(host, "host.example.com:8080");  // credentials are not a host
        } else if (i == 7) {
            EXPECT_EQ(host, "");
        }
    }
}

// Proxies store a URL percent-encoded, as the client sent it: it shows in its readable form,
// and a mask finds it by either form; the store keeps the URL as given.
TEST_F(AdminObjectTest, PercentEncodedUrlsShowReadableAndMatchEitherForm)
{
    const std::string encoded = "http://example.com/%D1%84%D0%B0%D0%B9%D0%BB%2Fx.txt?q=%3F%D0%BF";
    const std::string readable = "http://example.com/файл%2Fx.txt?q=%3Fп";
    const auto ids = makeStore(home(), {{encoded}, {"http://example.com/%d1%84%d0%b0%d0%b9%d0%bb%2Fx.txt?q=%3F%d0%bf"},
                                        {"http://example.com/other"}});
    const Variant obj = connect();
    auto handles = [&](const std::string &mask, std::int32_t flags) {
        std::vector<std::string> h;
        const auto page = view(obj, mask, flags, 0, 999);
        for (const auto &n : objects(*page))
            h.push_back(attr(n, "Handle"));
        return h;
    };
    const std::vector<std::string> both = {std::to_string(ids[0]), std::to_string(ids[1])};
    const auto doc = view(obj, ".*", 13, 0, 999);
    EXPECT_EQ(viewerDecode(attr(objects(*doc)[0], "Path")), readable);
    EXPECT_EQ(viewerDecode(attr(objects(*doc)[0], "LocPath")), "/файл%2Fx.txt?q=%3Fп");
    struct Case {
        std::string mask;
        std::int32_t flags;
        std::vector<std::string> found;
    };
    for (const Case &c : std::vector<Case>{{"файл", 5, both},
                                           {"%D1%84%D0%B0", 5, {std::to_string(ids[0])}},
                                           {"(?i)%d1%84%d0%b0", 5, both},
                                           {readable, 4, both},
                                           {encoded, 4, {std::to_string(ids[0])}},
                                           {"http://example.com/файл/x.txt?q=?п", 4, {}},
                                           {"файл/x", 5, {}}}) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(handles(c.mask, c.flags), c.found);
    }
}

TEST_F(AdminObjectTest, ReadWritesTheContentThroughTheStream)
{
    std::string big(2 * AdminObject::kWriteChunk + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    const auto ids = makeStore(home(), {{"http://example.com/big.bin", "application/octet-stream", big},
                                        {"http://example.com/empty", "text/plain", ""},
                                        {"http://example.com/small", "text/plain", "привет"}});
    const Variant obj = connect();
    struct Case {
        const char *what;
        std::function<Arg()> handle;
        std::string expected;
    };
    std::int32_t h32 = ids[0];
    std::int64_t h64 = ids[2];
    const std::vector<Case> cases = {
        {"32-bit by reference", [&] { return Arg::i4Ref(h32); }, big},
        {"64-bit by value", [&] { return Arg::i8(ids[1]); }, ""},
        {"64-bit by reference", [&] { return Arg::i8Ref(h64); }, "привет"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The viewer's sequence: Open, Type = 1, read, SaveToFile(name, 2), Close.
        Variant stream = createOleObject("ADODB.Stream");
        callMethod(stream, "Open");
        setProperty(stream, "Type", Arg::i4(1));
        callMethod(obj, "APIHTTPCacheRead", {c.handle(), Arg::ref(stream)});
        std::string file = (home() / "out.bin").string();
        callMethod(stream, "SaveToFile", {Arg::textRef(file), Arg::i4(2)});
        callMethod(stream, "Close");
        EXPECT_EQ(readFile(file), c.expected);
    }
}

TEST_F(AdminObjectTest, ReadAndDeleteFailClearly)
{
    const auto ids = makeStore(home(), {{"http://example.com/a", "text/plain", "shared"},
                                        {"http://example.com/b", "text/plain", "shared"},
                                        {"http://example.com/c", "text/plain", "alone"}});
    const Variant obj = connect();
    Variant stream = createOleObject("ADODB.Stream");
    callMethod(stream, "Open");
    setProperty(stream, "Type", Arg::i4(1));
    std::int32_t unknown = 999;
    std::int64_t unknown64 = 999;
    expectFailure([&] { callMethod(obj, "APIHTTPCacheRead", {Arg::i4Ref(unknown), Arg::ref(stream)}); },
                  "Unknown cache object handle 999");
    expectFailure([&] { callMethod(obj, "APIHTTPCacheDelete", {Arg::i8Ref(unknown64)}); },
                  "Unknown cache object handle 999");
    expectFailure([&] { callMethod(obj, "APIHTTPCacheRead", {Arg::i4(-7), Arg::ref(stream)}); },
                  "Unknown cache object handle -7");
    Variant notAStream(std::u16string(u"stream"));
    expectFailure([&] { callMethod(obj, "APIHTTPCacheRead", {Arg::i4(ids[0]), Arg::ref(notAStream)}); },
                  "APIHTTPCacheRead needs a stream object (ADODB.Stream) as its second argument");
    // A stream that cannot take bytes: its own reason is passed on.
    Variant textStream = createOleObject("ADODB.Stream");
    callMethod(textStream, "Open");
    expectFailure([&] { callMethod(obj, "APIHTTPCacheRead", {Arg::i4(ids[0]), Arg::ref(textStream)}); },
                  "Writing cache object " + std::to_string(ids[0]) +
                      " into the stream failed: Write is not allowed on a text stream");

    CacheStore store(home());
    const auto sharedFile = store.content(ids[0])->file;
    const auto aloneFile = store.content(ids[2])->file;

    std::int64_t victim = ids[0];
    callMethod(obj, "APIHTTPCacheDelete", {Arg::i8Ref(victim)});
    EXPECT_EQ(victim, ids[0]);
    std::int32_t again = ids[0];
    expectFailure([&] { callMethod(obj, "APIHTTPCacheRead", {Arg::i4Ref(again), Arg::ref(stream)}); },
                  "Unknown cache object handle " + std::to_string(ids[0]));
    expectFailure([&] { callMethod(obj, "APIHTTPCacheDelete", {Arg::i8(ids[0])}); },
                  "Unknown cache object handle " + std::to_string(ids[0]));
    EXPECT_TRUE(std::filesystem::exists(sharedFile)) << "still used by the second object";
    callMethod(obj, "APIHTTPCacheDelete", {Arg::i4(ids[1])});
    EXPECT_FALSE(std::filesystem::exists(sharedFile));

    // The listing after a delete no longer has the object.
    const auto doc = view(obj, ".*", 5, 0, 999);
    EXPECT_EQ(attr(doc->document_element(), "TotalItems"), "1");

    // Content lost behind the store's back: a clear error, not a crash or an empty file.
    std::filesystem::remove(aloneFile);
    try {
        callMethod(obj, "APIHTTPCacheRead", {Arg::i4(ids[2]), Arg::ref(stream)});
        FAIL() << "read of missing content";
    } catch (const OleError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

// The own store keeps no reply: the info holds what it keeps (the content type, its times, the
// proxy's expiry), and the freshness rules have nothing of their own to judge.
TEST_F(AdminObjectTest, TheInfoOfAnObjectOfTheOwnStoreIsWhatItKeeps)
{
    const auto ids = makeStore(home(), {{"http://a.example/\xD1\x84<&>", "text/html; charset=utf-8", "<p>body</p>", "ivanov",
                                         false, kNow + 600, kNow - 100, kNow - 86400},
                                        {"http://b.example/", "image/png", "png"}});
    const Variant obj = connect();
    const Variant reply = callMethod(obj, "APIHTTPCacheInfo", {Arg::i8(ids[0])});
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(ostrelo::text::toUtf8(reply.toText()).c_str()));
    const pugi::xml_node root = doc.child("HTTPCacheInfo");
    EXPECT_EQ(attr(root, "Handle"), std::to_string(ids[0]));
    EXPECT_EQ(attr(root, "Kind"), "sqlite");
    EXPECT_EQ(viewerDecode(attr(root, "Url")), "http://a.example/\xD1\x84<&>");
    EXPECT_EQ(attr(root, "BodySize"), "11");
    EXPECT_EQ(attr(root, "HeadersKept"), "0");
    std::vector<std::string> headers, times;
    for (const pugi::xml_node h : root.children("Header"))
        headers.push_back(viewerDecode(attr(h, "Name")) + ": " + viewerDecode(attr(h, "Value")));
    for (const pugi::xml_node t : root.children("Time"))
        times.push_back(viewerDecode(attr(t, "Name")) + "=" + attr(t, "Value"));
    EXPECT_EQ(headers, std::vector<std::string>{"Content-Type: text/html; charset=utf-8"});
    EXPECT_EQ(times, (std::vector<std::string>{"cache_time=" + std::to_string(kNow - 100),
                                               "last_modified=" + std::to_string(kNow - 86400),
                                               "expires=" + std::to_string(kNow + 600)}));
    const pugi::xml_node f = root.child("Freshness");
    EXPECT_EQ(attr(f, "ProxyExpires"), std::to_string(kNow + 600));
    EXPECT_EQ(attr(f, "Source"), "none");
    EXPECT_EQ(attr(f, "Disagrees"), "0");
    EXPECT_EQ(attr(f, "Now"), std::to_string(kNow));

    // The designed calls' checks of a handle hold here too.
    for (const auto &[arg, message] : std::vector<std::pair<Arg, std::string>>{
             {Arg::i4(999), "Unknown cache object handle 999"},
             {Arg::i4(0), "Unknown cache object handle 0"},
             {Arg::text("x"), "The cache object handle 'x' is not an integer"}})
        expectFailure([&] { callMethod(obj, "APIHTTPCacheInfo", {arg}); }, message);
    EXPECT_THROW(callMethod(obj, "APIHTTPCacheInfo", {}), OleError);
}

TEST_F(AdminObjectTest, DisplayNamesOfProxyUsers)
{
    makeStore(home(), {{"http://example.com/", "text/html", "x", "guest"}});
    addUser(home(), "ivanov", "Иванов Иван Иванович");
    addUser(home(), "empty", "");
    const Variant obj = connect();
    struct Case {
        std::int32_t attribute;
        const char *user;
        std::int32_t option;
        std::optional<std::string> name;  // none: the call fails
    };
    const std::vector<Case> cases = {
        {3, "ivanov", 0, "Иванов Иван Иванович"},
        {3, "empty", 0, ""},
        {3, "guest", 0, std::nullopt},  // known from its objects, but without a display name
        {3, "nobody", 0, std::nullopt},
        {3, "", 0, ""},  // an object that records no client: no name, and no failure
        {2, "ivanov", 0, std::nullopt},
        {3, "ivanov", 1, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.attribute) + "/" + std::to_string(c.option));
        if (c.name) {
            const Variant v = callMethod(obj, "APIGetAttr", {Arg::i4(c.attribute), Arg::text(c.user), Arg::i4(c.option)});
            EXPECT_EQ(ostrelo::text::toUtf8(v.toText()), *c.name);
        } else {
            EXPECT_THROW(callMethod(obj, "APIGetAttr", {Arg::i4(c.attribute), Arg::text(c.user), Arg::i4(c.option)}),
                         OleError);
        }
    }
    expectFailure([&] { callMethod(obj, "APIGetAttr", {Arg::i4(3), Arg::text("nobody"), Arg::i4(0)}); },
                  "Unknown proxy user 'nobody'");
}

TEST_F(AdminObjectTest, TwoViewersShareOneStore)
{
    const auto ids = makeStore(home(), {{"http://example.com/1"}, {"http://example.com/2"}, {"http://example.com/3"}});
    const Variant first = connect();
    const Variant second = connect();
    EXPECT_EQ(attr(view(first, ".*", 5, 0, 999)->document_element(), "TotalItems"), "3");
    EXPECT_EQ(attr(view(second, ".*", 5, 0, 999)->document_element(), "TotalItems"), "3");
    callMethod(second, "APIHTTPCacheDelete", {Arg::i8(ids[1])});
    const auto doc = view(first, ".*", 5, 0, 999);
    EXPECT_EQ(attr(doc->document_element(), "TotalItems"), "2");
    std::set<std::string> handles;
    for (const auto &n : objects(*doc))
        handles.insert(attr(n, "Handle"));
    EXPECT_EQ(handles, (std::set<std::string>{std::to_string(ids[0]), std::to_string(ids[2])}));
}

TEST_F(AdminObjectTest, ADamagedOrMissingStoreIsAClearError)
{
    makeStore(home(), {{"http://example.com/1"}});
    struct Case {
        const char *what;
        std::function<void()> damage;
        std::string expected;
    };
    const std::filesystem::path index = home() / CacheStore::kIndexName;
    const std::vector<Case> cases = {
        {"not a database",
         [&] {
             std::filesystem::remove(home() / "cache.db-wal");
             std::filesystem::remove(home() / "cache.db-shm");
             std::ofstream(index, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
         },
         "is damaged"},
        {"missing", [&] { std::filesystem::remove(index); }, "There is no cache store"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        const Variant obj = connect();
        std::int32_t flags = 5, start = 0;
        try {
            callMethod(obj, "APIHTTPCacheView",
                       {Arg::text(".*"), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(999)});
            FAIL() << "listing of a broken store";
        } catch (const OleError &e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST_F(AdminObjectTest, BadArgumentsAreRefused)
{
    makeStore(home(), {{"http://example.com/1"}});
    const Variant obj = connect();
    std::int32_t flags = 5;
    expectFailure([&] { callMethod(obj, "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(flags), Arg::text("x"),
                                                             Arg::i4(0), Arg::i4(9)}); },
                  "The third argument of APIHTTPCacheView is reserved and must be empty");
    expectFailure([&] { callMethod(obj, "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(flags), Arg::text(""),
                                                             Arg::i4(-1), Arg::i4(9)}); },
                  "Invalid start index -1: indexes count from 0");
    expectFailure([&] { callMethod(obj, "APIHTTPCacheView", {Arg::text(".*")}); }, "Invalid number of parameters");
    expectFailure([&] { callMethod(obj, "APIHTTPCacheDelete", {Arg::text("12x")}); },
                  "The cache object handle '12x' is not an integer");
}

TEST_F(AdminObjectTest, TheLoadableModuleServesTheClass)
{
    makeStore(home(), {{"http://example.com/module"}});
    ScopedClassRegistration reg("Qorvan.ModuleTest", moduleFactory(OSTRELO_ADMIN_MODULE, kAdminClsid));
    const Variant obj = createOleObject("Qorvan.ModuleTest");
    callMethod(obj, "APILogon", {Arg::text(kPassword)});
    const auto doc = view(obj, "module", 5, 0, 999);
    EXPECT_EQ(attr(doc->document_element(), "TotalItems"), "1");

    ScopedClassRegistration wrong("Qorvan.WrongClsid", moduleFactory(OSTRELO_ADMIN_MODULE, "{not-ours}"));
    EXPECT_THROW(createOleObject("Qorvan.WrongClsid"), OleError);
}

}  // namespace
