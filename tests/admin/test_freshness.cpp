/*
 * Stored response headers and times go through computeFreshness, and the lifetime, its source, the
 * age and the verdict are compared with expected values, mostly from a table of cases. Two further
 * tests cover the proxy's own expiry time and the directives that demand validation. The last two
 * deal with stored objects: objectInfoReply turns one into an XML document that is parsed and
 * decoded again, and readResponseHead fills one from raw header text. Times are seconds since the
 * epoch, passed in as fixed values, so no expected result depends on the clock.
 */
#include "adminfixture.h"
#include "admin/object/freshness.h"
#include "admin/object/objectinfo.h"
#include "text/utf.h"

#include <pugixml.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrelo::admin;

namespace {

constexpr std::int64_t kReceived = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The same instant as kReceived, so an object with this Date has no apparent age on arrival. The
// dates below must keep their distance from it, because the expected lifetimes are those
// differences in seconds.
const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kHourBefore = "Tue, 14 Nov 2023 21:13:20 GMT";
const std::string kHourAfter = "Tue, 14 Nov 2023 23:13:20 GMT";
// 864000 seconds before kDate, which makes the heuristic tenth come out as exactly 86400.
const std::string kTenDaysBefore = "Sat, 04 Nov 2023 22:13:20 GMT";

// The table fills this by position, so the order of the fields is part of every row. Swapping two
// neighbours of the same type, such as lifetime and currentAge, would still compile and silently
// change what the rows mean.
struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 200;
    std::int64_t now = kReceived;
    // Equal times mean a response delay of zero. std::nullopt stands for a store that recorded no
    // time, in which case the Date header takes the place of the response time.
    std::optional<std::int64_t> requestTime = kReceived, responseTime = kReceived;
    LifetimeSource source;
    std::int64_t lifetime;
    std::int64_t currentAge;
    bool fresh;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FreshnessTable : public ::testing::TestWithParam<Case> {};

TEST_P(FreshnessTable, LifetimeAndAgeFollowTheRulesOfASharedCache)
{
    const Case &c = GetParam();
    FreshnessInput in;
    in.status = c.status;
    in.headers = c.headers;
    in.now = c.now;
    in.requestTime = c.requestTime;
    in.responseTime = c.responseTime;
    const Freshness f = computeFreshness(in);
    EXPECT_EQ(f.source, c.source) << lifetimeSourceName(f.source);
    EXPECT_EQ(f.lifetime, c.lifetime);
    // In AgeHeaderAndDelay the Age of 100 grows by the delay of 4 and the 50 seconds since the
    // response, giving 154. In ApparentAgeBeatsSmallerAge the Date lies 3600 seconds back, which
    // beats the Age of 10, and 60 resident seconds make 3660.
    EXPECT_EQ(f.currentAge, c.currentAge);
    // Fresh means a lifetime strictly greater than the age: with 3600 seconds an object is fresh
    // at 3599 and stale at 3600.
    EXPECT_EQ(f.fresh, c.fresh);
    // Not clamped at zero for a stale object: NoRecordedTimes has 600 - 700 = -100 left, and so an
    // expiry 100 seconds before now.
    EXPECT_EQ(f.left, c.lifetime - c.currentAge);
    EXPECT_EQ(f.expiresAt, c.now + c.lifetime - c.currentAge);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rfc9111, FreshnessTable, ::testing::Values(
    // 4.2.1: a shared cache takes s-maxage over max-age, max-age over Expires.
    Case{"SMaxAgeWins", {{"Date", kDate}, {"Cache-Control", "max-age=60, s-maxage=600"}, {"Expires", kHourAfter}},
         200, kReceived, kReceived, kReceived, LifetimeSource::SMaxAge, 600, 0, true},
    Case{"MaxAgeOverExpires", {{"Date", kDate}, {"Cache-Control", "public, max-age=60"}, {"Expires", kHourAfter}},
         200, kReceived + 30, kReceived, kReceived, LifetimeSource::MaxAge, 60, 30, true},
    Case{"ExpiresLessDate", {{"Date", kDate}, {"Expires", kHourAfter}},
         200, kReceived + 3599, kReceived, kReceived, LifetimeSource::Expires, 3600, 3599, true},
    Case{"ExpiresReached", {{"Date", kDate}, {"Expires", kHourAfter}},
         200, kReceived + 3600, kReceived, kReceived, LifetimeSource::Expires, 3600, 3600, false},
    // 5.3: an Expires that is no date, "0" above all, lies in the past.
    Case{"InvalidExpiresIsPast", {{"Date", kDate}, {"Expires", "0"}},
         200, kReceived, kReceived, kReceived, LifetimeSource::Expires, 0, 0, false},
    Case{"ExpiresBeforeDate", {{"Date", kDate}, {"Expires", kHourBefore}},
         200, kReceived, kReceived, kReceived, LifetimeSource::Expires, 0, 0, false},
    // Directive names in any case, values quoted, the first of two, commas inside quotes.
    Case{"DirectivesAsWritten", {{"Date", kDate}, {"Cache-Control", "no-transform, Max-Age=\"120\""},
                                 {"Cache-Control", "max-age=5"}},
         200, kReceived, kReceived, kReceived, LifetimeSource::MaxAge, 120, 0, true},
    Case{"QuotedComma", {{"Date", kDate}, {"Cache-Control", "private=\"a, max-age=9\", s-maxage=30"}},
         200, kReceived, kReceived, kReceived, LifetimeSource::SMaxAge, 30, 0, true},
    Case{"MaxAgeNotANumber", {{"Date", kDate}, {"Cache-Control", "max-age=soon"}, {"Expires", kHourAfter}},
         200, kReceived, kReceived, kReceived, LifetimeSource::MaxAge, 0, 0, false},
    Case{"HugeMaxAgeIsTwoToThe31", {{"Date", kDate}, {"Cache-Control", "max-age=99999999999999999999999"}},
         200, kReceived, kReceived, kReceived, LifetimeSource::MaxAge, std::int64_t{1} << 31, 0, true},
    // 4.2.2: 10% of Date - Last-Modified, only without anything explicit, only for codes that
    // allow it (or with "public").
    Case{"Heuristic", {{"Date", kDate}, {"Last-Modified", kTenDaysBefore}},
         200, kReceived + 86400, kReceived, kReceived, LifetimeSource::Heuristic, 86400, 86400, false},
    Case{"HeuristicFresh", {{"Date", kDate}, {"Last-Modified", kTenDaysBefore}},
         404, kReceived + 3600, kReceived, kReceived, LifetimeSource::Heuristic, 86400, 3600, true},
    Case{"NoHeuristicWithExpires", {{"Date", kDate}, {"Last-Modified", kTenDaysBefore}, {"Expires", kHourAfter}},
         200, kReceived, kReceived, kReceived, LifetimeSource::Expires, 3600, 0, true},
    Case{"NoHeuristicFor302", {{"Date", kDate}, {"Last-Modified", kTenDaysBefore}},
         302, kReceived, kReceived, kReceived, LifetimeSource::None, 0, 0, false},
    Case{"PublicAllowsHeuristic", {{"Date", kDate}, {"Last-Modified", kTenDaysBefore}, {"Cache-Control", "public"}},
         302, kReceived, kReceived, kReceived, LifetimeSource::Heuristic, 86400, 0, true},
    Case{"NothingExplicitNoLastModified", {{"Date", kDate}},
         200, kReceived, kReceived, kReceived, LifetimeSource::None, 0, 0, false},
    // 4.2.3: the age. Age counts with the response delay; a Date behind the response time
    // gives the apparent age; resident time is now less the response time.
    Case{"AgeHeaderAndDelay", {{"Date", kDate}, {"Age", "100"}, {"Cache-Control", "max-age=600"}},
         200, kReceived + 50, kReceived - 4, kReceived, LifetimeSource::MaxAge, 600, 154, true},
    Case{"ApparentAgeBeatsSmallerAge", {{"Date", kHourBefore}, {"Age", "10"}, {"Cache-Control", "max-age=7200"}},
         200, kReceived + 60, kReceived, kReceived, LifetimeSource::MaxAge, 7200, 3660, true},
    Case{"AgeOfAList", {{"Date", kDate}, {"Age", "30, 99"}, {"Cache-Control", "max-age=60"}},
         200, kReceived, kReceived, kReceived, LifetimeSource::MaxAge, 60, 30, true},
    Case{"InvalidAgeIgnored", {{"Date", kDate}, {"Age", "-5"}, {"Cache-Control", "max-age=60"}},
         200, kReceived + 10, kReceived, kReceived, LifetimeSource::MaxAge, 60, 10, true},
    Case{"DateInTheFutureGivesNoNegativeAge", {{"Date", kHourAfter}, {"Cache-Control", "max-age=60"}},
         200, kReceived + 10, kReceived, kReceived, LifetimeSource::MaxAge, 60, 10, true},
    // Without a recorded response time the Date stands for it; without a Date the response time.
    Case{"NoRecordedTimes", {{"Date", kDate}, {"Cache-Control", "max-age=600"}},
         200, kReceived + 700, std::nullopt, std::nullopt, LifetimeSource::MaxAge, 600, 700, false},
    Case{"NoDateHeader", {{"Expires", kHourAfter}},
         200, kReceived + 60, kReceived, kReceived, LifetimeSource::Expires, 3600, 60, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });
// clang-format on

TEST(Freshness, TheProxysOwnExpiryIsComparedWithTheRules)
{
    FreshnessInput in;
    in.headers = {{"Date", kDate}, {"Cache-Control", "max-age=600"}};
    in.responseTime = kReceived;
    // At age 100 of 600 the rules put the expiry at kReceived + 600, whatever now is. The proxy's
    // time is measured against that instant.
    in.now = kReceived + 100;
    in.proxyExpires = kReceived + 600;
    EXPECT_FALSE(computeFreshness(in).disagrees);
    in.proxyExpires = kReceived + 601;  // a second's rounding
    EXPECT_FALSE(computeFreshness(in).disagrees);
    in.proxyExpires = kReceived + 3600;  // proxy_cache_valid 1h, say
    EXPECT_TRUE(computeFreshness(in).disagrees);
    // With no expiry from the proxy there is nothing to compare, so this must not count as a
    // disagreement.
    in.proxyExpires.reset();
    EXPECT_FALSE(computeFreshness(in).disagrees);
}

TEST(Freshness, DirectivesThatAskForValidationAreNoted)
{
    FreshnessInput in;
    // Field names match in any case and directives are gathered from both fields. There is no
    // must-revalidate here, so proxy-revalidate alone has to set mustRevalidate.
    in.headers = {{"cache-control", "no-cache, proxy-revalidate"}, {"Cache-Control", "no-store"}};
    const Freshness f = computeFreshness(in);
    EXPECT_TRUE(f.noCache);
    EXPECT_TRUE(f.noStore);
    EXPECT_TRUE(f.mustRevalidate);
    // Here no-cache is only the quoted argument of private, not a directive of its own. A plain
    // text search for the name would get this wrong.
    in.headers = {{"Cache-Control", "private=\"no-cache\""}};
    EXPECT_FALSE(computeFreshness(in).noCache);
}

}  // namespace

// The document carries every byte a cache may hold in a header, status line or key, and comes
// back as those bytes after the viewer's decoding; the reply is always well-formed.
TEST(ObjectInfoReply, EveryByteComesBackAndTheDocumentIsWellFormed)
{
    // Includes NUL, control characters, quotes, angle brackets and bytes that are not valid UTF-8,
    // many of which XML cannot hold as they are.
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    StoredObject o;
    o.kind = "nginx";
    o.key = "http://h/" + every;
    o.url = o.key;
    o.statusLine = "HTTP/1.1 200 \xD0\x9E\xD0\x9A";
    o.status = 200;
    o.headers = {{"X-" + every, every}, {"Date", kDate}, {"Cache-Control", "max-age=60"}};
    o.times = {{"date", kReceived}};
    o.responseTime = kReceived;
    // The rules give 60 seconds and the proxy 600, so the reply has to report a disagreement.
    // requestTime stays unset to show how a missing time is written.
    o.proxyExpires = kReceived + 600;
    o.bodySize = 42;
    o.vary = every;
    const std::u16string reply = objectInfoReply(7, o, kReceived + 10);
    pugi::xml_document doc;
    // The reply is UTF-16 and the parser gets a C string, so an unescaped NUL would cut the
    // document short and fail the load below.
    const std::string xml = ostrelo::text::toUtf8(reply);
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    const pugi::xml_node root = doc.child("HTTPCacheInfo");
    using ostrelo::admin::testing::viewerDecode;
    EXPECT_EQ(viewerDecode(root.attribute("Key").value()), o.key);
    // An XML parser turns raw tabs and line breaks in attribute values into spaces, so these bytes
    // survive only if the reply encodes them.
    EXPECT_EQ(viewerDecode(root.attribute("Vary").value()), every);
    EXPECT_EQ(viewerDecode(root.attribute("StatusLine").value()), o.statusLine);
    const pugi::xml_node header = root.child("Header");
    EXPECT_EQ(viewerDecode(header.attribute("Name").value()), "X-" + every);
    EXPECT_EQ(viewerDecode(header.attribute("Value").value()), every);
    const pugi::xml_node f = root.child("Freshness");
    EXPECT_STREQ(f.attribute("Source").value(), "max-age");
    EXPECT_STREQ(f.attribute("CurrentAge").value(), "10");
    // The 60 seconds of max-age less the 10 that passed between responseTime and the time given to
    // objectInfoReply.
    EXPECT_STREQ(f.attribute("Left").value(), "50");
    EXPECT_STREQ(f.attribute("Disagrees").value(), "1");
    EXPECT_STREQ(f.attribute("RequestTime").value(), "");
}

// The stored head as the kinds keep it: CR LF or LF, folded lines, a line without a colon.
TEST(ObjectInfoReply, AStoredHeadIsReadAsItLies)
{
    StoredObject o;
    // The flag says whether the text opens with a status line. The folded line joins its header
    // with a single space, the line without a colon is kept as a name with an empty value, and the
    // space after 2 is trimmed. The blank line ends the head, so "body: no" must not become a
    // header.
    readResponseHead("HTTP/1.0 304 Not Modified\r\nA: 1\r\n  continued\r\nno colon\nB:2 \r\n\r\nbody: no", true, o);
    EXPECT_EQ(o.statusLine, "HTTP/1.0 304 Not Modified");
    EXPECT_EQ(o.status, 304);
    EXPECT_EQ(o.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"A", "1 continued"}, {"no colon", ""}, {"B", "2"}}));
    StoredObject apache;
    // Without a status line the first line is already a header and must not be swallowed as one.
    readResponseHead("Content-Type: text/plain\r\n\r\n", false, apache);
    EXPECT_EQ(apache.statusLine, "");
    EXPECT_EQ(apache.headers.size(), 1u);
}
