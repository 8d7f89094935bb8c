// The shared listing units: the URL splitter with the kinds' rules, the paging over a match set
// (reuse, the count that is not known, the end of a listing, a store's retry) and the writer.
#include "adminfixture.h"

#include "admin/base/datahome.h"
#include "admin/object/mask.h"
#include "admin/object/paging.h"
#include "admin/object/urlparts.h"
#include "text/utf.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace ostrelo::admin;

namespace {

TEST(UrlParts, TheKindsRulesSplitOddURLs)
{
    struct Case {
        const char *url;
        const char *host;        // the SQLite store's and nginx's rules
        const char *strictHost;  // Squid's and Apache's
        const char *local;
    };
    const Case cases[] = {
        {"http://example.org:8080/a?b", "example.org:8080", "example.org:8080", "/a?b"},
        {"https://h?q", "h", "h", "?q"},
        {"http://h#f/x", "h", "h", "#f/x"},
        {"http://h", "h", "h", ""},
        {"http:///x", "", "", "/x"},
        {"http://[::1]:3128/v6", "[::1]:3128", "[::1]:3128", "/v6"},
        {"http://user:pw@h:81/x", "h:81", "user:pw@h:81", "/x"},
        {"http://a@b@c/x@y", "c", "a@b@c", "/x@y"},
        {"https://@h/", "h", "@h", "/"},
        {"1http://x/", "x", "", "/"},
        {"+x://y/z", "y", "", "/z"},
        {"HTTP://UP/", "UP", "UP", "/"},
        {"svn+ssh://h/r", "h", "h", "/r"},
        {"a b://h/", "", "", "a b://h/"},
        {"http:/h/", "", "", "http:/h/"},
        {"http:", "", "", "http:"},
        {"://h/", "", "", "://h/"},
        {"/local/path", "", "", "/local/path"},
        {"", "", "", ""},
        {"a://b://c", "b:", "b:", "//c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const UrlParts key = splitUrl(c.url, kKeyUrlRules);
        EXPECT_EQ(key.host, c.host);
        if (key.isUrl) {
            EXPECT_EQ(key.local, c.local);
        } else {
            EXPECT_EQ(key.local, c.url);
        }
        const UrlParts strict = splitUrl(c.url, kStrictUrlRules);
        EXPECT_EQ(strict.host, c.strictHost);
        // The local part is the URL's own tail, which the reply writer encodes once for both.
        EXPECT_EQ(key.local.data(), std::string_view(c.url).data() + std::string_view(c.url).size() - key.local.size());
    }
}

// A match set of objects 1..n over a record of each, with what paging asked of it.
struct FakeMatches final : MatchSet {
    explicit FakeMatches(std::int64_t n, std::vector<std::string> *log) : n(n), log(log) {}
    bool reuse(const Query &, std::int64_t start) override
    {
        log->push_back("reuse " + std::to_string(start));
        return reusable;
    }
    std::int64_t totalItems() const override { return n; }
    bool countKnown() const override { return known; }
    std::int64_t records(std::int64_t start, std::int64_t count, bool detailed, RecordSink &sink) override
    {
        log->push_back("records " + std::to_string(start) + "+" + std::to_string(count));
        static const TypeText type = TypeText::of("text/html; charset=utf-8");
        std::int64_t given = 0;
        for (std::int64_t i = start; i < std::min(n, start + count); ++i, ++given) {
            url = "http://u:p@h.example/p" + std::to_string(i) + "?a=<&>";
            ObjectRecord r;
            r.handle = static_cast<std::int32_t>(i + 1);
            r.url = url;
            r.size = i * 10;
            r.type = &type;
            if (detailed) {
                const UrlParts parts = splitUrl(r.url);
                r.host = parts.host;
                r.local = parts.local;
                r.localIsUrlTail = true;
                r.user = u"&amp;u";
                r.cacheTime = 0;
            }
            sink.add(r);
            // A damaged record met part way through the page, as a store's damaged block is.
            if (damaged && *damaged) {
                *damaged = false;
                throw AdminError("cache object " + std::to_string(i + 1) + " is damaged");
            }
        }
        return given;
    }
    bool keepAtEnd() const override { return keep; }

    std::int64_t n;
    std::vector<std::string> *log;
    bool reusable = true, known = true, keep = true;
    bool *damaged = nullptr;
    std::string url;
};

struct FakeSource final : MatchSource {
    std::unique_ptr<MatchSet> search(const Query &query) override
    {
        log.push_back("search " + query.mask + " " + std::to_string(query.flags));
        auto m = std::make_unique<FakeMatches>(n, &log);
        m->reusable = reusable;
        m->known = known;
        m->keep = keep;
        m->damaged = &damaged;
        return m;
    }
    void runPage(PageRun &page) override
    {
        if (failFirst) {
            failFirst = false;
            damaged = true;
            try {
                page.run();
            } catch (const AdminError &) {
            }
            log.push_back("forget");
            page.forget();
        }
        page.run();
    }

    std::int64_t n = 3;
    bool reusable = true, known = true, keep = true, failFirst = false, damaged = false;
    std::vector<std::string> log;
};

std::string page(Paging &paging, MatchSource &source, const std::string &mask, std::int32_t flags, std::int64_t start,
                 std::int64_t end)
{
    return ostrelo::text::toUtf8(paging.page(source, Query{mask, flags}, start, end));
}

TEST(Paging, TheDocumentOfEveryRangeFromRecords)
{
    FakeSource source;
    Paging paging;
    EXPECT_EQ(page(paging, source, ".*", ViewRegex, 0, 1),
              "<HTTPCache TotalItems=\"3\">"
              "<Object Handle=\"1\" Path=\"http://u:p@h.example/p0?a=%3C%26%3E\" Size=\"0\" ContType=\"text/html; "
              "charset=utf-8\" ContTypeTags=\"T\"/>"
              "<Object Handle=\"2\" Path=\"http://u:p@h.example/p1?a=%3C%26%3E\" Size=\"10\" ContType=\"text/html; "
              "charset=utf-8\" ContTypeTags=\"T\"/>"
              "</HTTPCache>");
    // Detailed shows how, not what: the same match set serves it.
    const ostrelo::admin::testing::ZoneForTest zone("UTC0");
    EXPECT_EQ(page(paging, source, ".*", ViewRegex | ViewDetailed, 2, 9),
              "<HTTPCache TotalItems=\"3\">"
              "<Object Handle=\"3\" Path=\"http://u:p@h.example/p2?a=%3C%26%3E\" Size=\"20\" ContType=\"text/html; "
              "charset=utf-8\" ContTypeTags=\"T\" Host=\"h.example\" LocPath=\"/p2?a=%3C%26%3E\" User=\"&amp;u\" "
              "CacheTime=\"1970-01-01 00:00:00\" LastModif=\"\"/>"
              "</HTTPCache>");
    EXPECT_EQ(page(paging, source, ".*", ViewRegex, 3, 9), "<HTTPCache TotalItems=\"3\"></HTTPCache>");
    EXPECT_EQ(page(paging, source, ".*", ViewRegex, 2, 1), "<HTTPCache TotalItems=\"3\"></HTTPCache>");
    const std::vector<std::string> log = {"search .* 1", "records 0+2", "reuse 2", "records 2+1", "reuse 3", "reuse 2"};
    EXPECT_EQ(source.log, log);
    // The widest range there is gives every object from its start on.
    FakeSource everything;
    Paging widest;
    const std::string all = page(widest, everything, ".*", ViewRegex, 0, std::numeric_limits<std::int64_t>::max());
    EXPECT_NE(all.find("<Object Handle=\"1\""), std::string::npos) << all;
    EXPECT_NE(all.find("<Object Handle=\"3\""), std::string::npos) << all;
    try {
        paging.page(source, Query{".*", ViewRegex}, -1, 5);
        ADD_FAILURE() << "a negative start was taken";
    } catch (const AdminError &e) {
        EXPECT_STREQ(e.what(), "Invalid start index -1: indexes count from 0");
    }
}

TEST(Paging, ReuseEndAndRetryAreTheMatchSetsAndTheStoresToDecide)
{
    struct Case {
        const char *name;
        bool reusable, known, keep, failFirst;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        // Another query searches again; a set that may not serve searches again.
        {"reused", true, true, true, false,
         {"search a 1", "records 0+3", "reuse 1", "records 1+2", "search b 1", "records 0+3"}},
        {"not reusable", false, true, true, false,
         {"search a 1", "records 0+3", "reuse 1", "search a 1", "records 1+2", "search b 1", "records 0+3"}},
        // A count that is not known asks for the whole page.
        {"count not known", true, false, true, false,
         {"search a 1", "records 0+10", "reuse 1", "records 1+10", "search b 1", "records 0+10"}},
        // A set not kept at the end goes after the short page.
        {"dropped at the end", true, true, false, false,
         {"search a 1", "records 0+3", "search a 1", "records 1+2", "search b 1", "records 0+3"}},
        // A store that meets damage part way through a page, mends it and runs the page again
        // searches again, and the page holds nothing of the failed run.
        {"retried", true, true, true, true,
         {"search a 1", "records 0+3", "forget", "search a 1", "records 0+3", "reuse 1", "records 1+2", "search b 1",
          "records 0+3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source;
        source.reusable = c.reusable;
        source.known = c.known;
        source.keep = c.keep;
        source.failFirst = c.failFirst;
        Paging paging;
        const std::string first = page(paging, source, "a", ViewRegex, 0, 9);
        EXPECT_NE(first.find("TotalItems=\"3\""), std::string::npos);
        std::size_t objects = 0;
        for (std::size_t at = first.find("<Object "); at != std::string::npos; at = first.find("<Object ", at + 1))
            ++objects;
        EXPECT_EQ(objects, 3u) << first;
        EXPECT_EQ(first.find("<HTTPCache", 1), std::string::npos) << first;
        page(paging, source, "a", ViewRegex, 1, 10);
        page(paging, source, "b", ViewRegex, 0, 9);
        EXPECT_EQ(source.log, c.log);
    }
}

}  // namespace
