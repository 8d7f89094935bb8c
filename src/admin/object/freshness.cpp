/*
 * Judges by the HTTP caching rules whether a stored response is still fresh. computeFreshness
 * collects the headers that matter, settles the response and request times, picks a lifetime from
 * the strongest source present, works out the current age and compares the two. The helpers read
 * single directives and numbers out of header text. Nothing is kept between calls, and unreadable
 * values fall back to defaults instead of raising an error.
 */
#include "admin/object/freshness.h"

#include "admin/stores/common/httpreply.h"
#include "text/utf.h"

#include <algorithm>
#include <array>
#include <limits>

namespace ostrelo::admin {
namespace {

// RFC 9111, 1.2.2: a delta-seconds too large to hold is taken as 2^31.
constexpr std::int64_t kDeltaMax = std::int64_t{1} << 31;

using stores::trimOws;

// Surrounding blanks and one pair of quotes are dropped; after that only digits count, so "-5",
// "1.5" and an empty value give no number.
std::optional<std::int64_t> deltaSeconds(std::string_view s)
{
    s = trimOws(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    if (s.empty())
        return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Capping at every digit keeps the product far below the 64-bit range however long the
        // number is: 9999999999 ends as 2147483648. The loop still runs to the end, so a stray
        // character further on rejects the value.
        v = std::min(kDeltaMax, v * 10 + (c - '0'));
    }
    return v;
}

// RFC 9110, 15.1: the codes a cache may give a heuristic lifetime without an explicit "public".
bool heuristicallyCacheable(int status)
{
    static constexpr std::array<int, 12> kCodes = {200, 203, 204, 206, 300, 301, 308, 404, 405, 410, 414, 501};
    return std::find(kCodes.begin(), kCodes.end(), status) != kCodes.end();
}

}  // namespace

const char *lifetimeSourceName(LifetimeSource source)
{
    switch (source) {
    case LifetimeSource::SMaxAge:
        return "s-maxage";
    case LifetimeSource::MaxAge:
        return "max-age";
    case LifetimeSource::Expires:
        return "Expires";
    case LifetimeSource::Heuristic:
        return "heuristic";
    case LifetimeSource::None:
        break;
    }
    return "none";
}

bool hasCacheControl(std::string_view cacheControl, std::string_view directive)
{
    bool found = false;
    stores::forEachDirective(cacheControl, [&](std::string_view name, std::string_view) {
        // Each call overwrites found, so the result depends on the walk ending at the first true.
        // Names are compared whole: "age" does not match "max-age".
        found = text::equalNoCase(name, directive);
        return found;
    });
    return found;
}

std::optional<std::int64_t> cacheControlSeconds(std::string_view cacheControl, std::string_view directive)
{
    std::optional<std::int64_t> out;
    stores::forEachDirective(cacheControl, [&](std::string_view name, std::string_view value) {
        if (!text::equalNoCase(name, directive))
            return false;
        out = deltaSeconds(value);
        return true;  // the first occurrence counts (RFC 9111, 4.2.1)
    });
    return out;
}

Freshness computeFreshness(const FreshnessInput &in)
{
    std::string cacheControl;
    // These point into in.headers and keep the first line of each name. Cache-Control lines are
    // joined instead, since several of them form one list: "public" and "max-age=60" become
    // "public, max-age=60".
    const std::string *expires = nullptr, *date = nullptr, *lastModified = nullptr, *age = nullptr;
    for (const auto &[name, value] : in.headers) {
        if (text::equalNoCase(name, "Cache-Control")) {
            if (!cacheControl.empty())
                cacheControl += ", ";
            cacheControl += value;
        } else if (text::equalNoCase(name, "Expires") && !expires) {
            expires = &value;
        } else if (text::equalNoCase(name, "Date") && !date) {
            date = &value;
        } else if (text::equalNoCase(name, "Last-Modified") && !lastModified) {
            lastModified = &value;
        } else if (text::equalNoCase(name, "Age") && !age) {
            age = &value;
        }
    }

    Freshness f;
    f.proxyExpires = in.proxyExpires;
    const std::optional<std::int64_t> dateHeader = date ? stores::parseHttpDate(trimOws(*date)) : std::nullopt;
    const std::int64_t responseTime = in.responseTime ? *in.responseTime : dateHeader ? *dateHeader : in.now;
    // A request recorded later than its response is pulled back to it, which keeps the response
    // delay from going negative.
    const std::int64_t requestTime = in.requestTime ? std::min(*in.requestTime, responseTime) : responseTime;
    f.dateFromHeader = dateHeader.has_value();
    f.dateValue = dateHeader ? *dateHeader : responseTime;

    // Lifetime, in the order of RFC 9111, 4.2.1, for a shared cache. A directive whose value
    // is not a number leaves the response stale, as the RFC advises for one it cannot read.
    f.noCache = hasCacheControl(cacheControl, "no-cache");
    f.noStore = hasCacheControl(cacheControl, "no-store");
    f.mustRevalidate =
        hasCacheControl(cacheControl, "must-revalidate") || hasCacheControl(cacheControl, "proxy-revalidate");
    // Returns true for a directive that is present but unreadable, which keeps weaker sources from
    // being asked: "s-maxage=x, max-age=600" yields a lifetime of 0 from s-maxage.
    const auto explicitSeconds = [&](std::string_view directive, LifetimeSource source) {
        if (!hasCacheControl(cacheControl, directive))
            return false;
        f.source = source;
        f.lifetime = cacheControlSeconds(cacheControl, directive).value_or(0);
        return true;
    };
    if (!explicitSeconds("s-maxage", LifetimeSource::SMaxAge) && !explicitSeconds("max-age", LifetimeSource::MaxAge)) {
        if (expires) {
            f.source = LifetimeSource::Expires;
            // An Expires that is not a date ("0", say) lies in the past (RFC 9111, 5.3).
            const auto at = stores::parseHttpDate(trimOws(*expires));
            // Measured from the response's own date, not from now, so both instants come from the
            // origin's clock when it sent a Date: Date 1000 and Expires 1600 give 600.
            f.lifetime = at ? std::max<std::int64_t>(0, *at - f.dateValue) : 0;
        } else if (lastModified && (heuristicallyCacheable(in.status) || hasCacheControl(cacheControl, "public"))) {
            const auto modified = stores::parseHttpDate(trimOws(*lastModified));
            if (modified && *modified < f.dateValue) {
                f.source = LifetimeSource::Heuristic;
                // A tenth of the time since the last change: unchanged for 864000 seconds (ten
                // days), it gets 86400 (one day).
                f.lifetime = (f.dateValue - *modified) / 10;
            }
        }
    }

    // Age, RFC 9111, 4.2.3.
    if (age) {
        // Of a list only the first member counts, so "30, 40" gives 30.
        const std::string_view first = trimOws(std::string_view(*age).substr(0, age->find(',')));
        f.ageValue = deltaSeconds(first).value_or(0);
        if (first.size() >= 2 && first.front() == '"')
            f.ageValue = 0;  // a quoted Age is no delta-seconds
    }
    // A Date ahead of the response time would make this negative, hence the floor of 0.
    f.apparentAge = std::max<std::int64_t>(0, responseTime - f.dateValue);
    f.responseDelay = responseTime - requestTime;
    // With Date 1000, request 1008, response 1010 and Age 5, the apparent age is 10 and the delay
    // 2, so max(10, 7) = 10. At now = 1100 the resident time is 90 and the current age 100;
    // max-age=600 then leaves 500 seconds.
    f.correctedInitialAge = std::max(f.apparentAge, f.ageValue + f.responseDelay);
    f.residentTime = in.now - responseTime;
    f.currentAge = f.correctedInitialAge + f.residentTime;

    // A lifetime equal to the age is already stale. The no-cache, no-store and revalidation flags
    // do not enter here; a caller has to look at them separately.
    f.fresh = f.source != LifetimeSource::None && f.lifetime > f.currentAge;
    f.left = f.lifetime - f.currentAge;
    f.expiresAt = in.now + f.left;
    if (in.proxyExpires) {
        const std::int64_t gap = *in.proxyExpires - f.expiresAt;
        f.disagrees = gap > 1 || gap < -1;
    }
    return f;
}

}  // namespace ostrelo::admin
