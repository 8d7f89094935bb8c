#pragma once

// A listing through the administration object as the viewer asks for it: the first call for
// the range 0-1, then pages of 1,000 objects overlapping by one.

#include "benchkit.h"

#include "admin/object/adminclass.h"
#include "automation/automation.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ostrelo::bench {

// The password of the cache benches' data folders, and the content types their objects take
// in turn.
inline constexpr const char *kCachePassword = "bench password";
inline constexpr const char *kCacheContentTypes[] = {"text/html; charset=utf-8", "image/png",
                                                     "application/javascript", "text/css", "application/json",
                                                     "image/jpeg", "application/octet-stream", "video/mp4"};

// The objects listed by the query (mask, flags); the pages are counted as objectsInPage counts.
inline std::size_t viewerListing(const automation::Variant &admin, std::int32_t flags,
                                 const std::string &mask = ".*")
{
    using automation::Arg;
    std::int32_t f = flags;
    automation::callMethod(admin, "APIHTTPCacheView",
                           {Arg::text(mask), Arg::i4Ref(f), Arg::text(""), Arg::i4(0), Arg::i4(1)});
    std::size_t listed = 0;
    for (std::int32_t start = 0;;) {
        const std::int32_t end = start + 999;
        const automation::Variant reply = automation::callMethod(
            admin, "APIHTTPCacheView", {Arg::text(mask), Arg::i4Ref(f), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
        const std::u16string *text = reply.textIfText();
        const std::size_t n = text ? objectsInPage(*text, start, end) : 0;
        if (n == 0)
            break;
        listed += start == 0 ? n : n - 1;
        start += static_cast<std::int32_t>(n) - 1;
        if (n < 999)
            break;
    }
    return listed;
}

// A new administration object of this process, logged on.
inline automation::Variant connectedAdmin(const char *password)
{
    automation::Variant admin = automation::createOleObject(admin::kAdminProgId);
    automation::callMethod(admin, "APILogon", {automation::Arg::text(password)});
    return admin;
}

// What the three listings of a cache bench did, for its lines.
struct ListingLabels {
    const char *first;   // the first listing through a new object
    const char *second;  // the next one through the same object
    const char *third;   // a listing through another new object
};

// The listings of a cache of n objects that the cache benches time (all objects, private ones
// too): through a new object twice, the second R times (first and best printed), then through
// another new object. Prints a line each, led by indent; gives 1 when a listing did not give n.
inline int timeThreeListings(std::size_t n, int rounds, const char *password, const char *indent,
                             const ListingLabels &labels)
{
    int status = 0;
    {
        const automation::Variant admin = connectedAdmin(password);
        const auto t0 = Clock::now();
        const std::size_t first = viewerListing(admin, 7);
        const auto t1 = Clock::now();
        const std::size_t second = viewerListing(admin, 7);
        const auto t2 = Clock::now();
        const double a = seconds(t0, t1), firstSecond = seconds(t1, t2);
        double b = firstSecond;
        for (int r = 1; r < rounds; ++r) {
            const auto s = Clock::now();
            viewerListing(admin, 7);
            b = std::min(b, seconds(s, Clock::now()));
        }
        std::printf("%s%s%zu objects in %.3f s\n", indent, labels.first, first, a);
        std::printf("%s%s%zu objects in %.3f s", indent, labels.second, second, firstSecond);
        if (rounds > 1)
            std::printf(" (best of %d: %.3f s)", rounds, b);
        std::printf("\n%sratio first/second: %.1f\n", indent, a / b);
        if (first != n || second != n) {
            std::printf("%sexpected %zu objects\n", indent, n);
            status = 1;
        }
    }
    const automation::Variant admin = connectedAdmin(password);
    const auto t0 = Clock::now();
    const std::size_t third = viewerListing(admin, 7);
    std::printf("%s%s%zu objects in %.3f s\n", indent, labels.third, third, seconds(t0, Clock::now()));
    return status;
}

}  // namespace ostrelo::bench
