#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelo::admin {

// What a shared cache's freshness rules (RFC 9111, sections 4.2.1 to 4.2.3) make of a stored
// response: its lifetime, its current age and whether it may still be served without asking
// the origin, beside what the proxy itself recorded as the object's expiry.
struct FreshnessInput {
    int status = 0;
    // The response's header lines as stored, names in any case, values untrimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    // When the cache sent the request and got the response, where the proxy recorded them;
    // without a response time the Date header stands for it, without a request time the
    // response time.
    std::optional<std::int64_t> requestTime, responseTime;
    // The expiry the proxy recorded (nginx valid_sec, Squid expires, Apache expire), if any.
    std::optional<std::int64_t> proxyExpires;
    std::int64_t now = 0;
};

enum class LifetimeSource { SMaxAge, MaxAge, Expires, Heuristic, None };
const char *lifetimeSourceName(LifetimeSource source);

struct Freshness {
    LifetimeSource source = LifetimeSource::None;
    std::int64_t lifetime = 0;  // 0 with None: no lifetime at all, always stale
    std::int64_t dateValue = 0;
    bool dateFromHeader = false;
    std::int64_t ageValue = 0;  // the Age header, 0 when none or unusable
    std::int64_t apparentAge = 0, responseDelay = 0, correctedInitialAge = 0, residentTime = 0;
    std::int64_t currentAge = 0;
    bool fresh = false;
    // lifetime - currentAge: how long it stays fresh (positive) or since when it is stale.
    std::int64_t left = 0;
    // The instant the rules let it expire: now + left.
    std::int64_t expiresAt = 0;
    // Directives that make a fresh response need validation anyway.
    bool noCache = false, noStore = false, mustRevalidate = false;
    std::optional<std::int64_t> proxyExpires;
    // The proxy's expiry and the rules' expiry lie more than a second apart.
    bool disagrees = false;
};

Freshness computeFreshness(const FreshnessInput &in);

// A Cache-Control directive's value as a delta-seconds ("max-age=600"); no value when absent or
// not a number. A value too large for the arithmetic counts as 2^31 seconds (RFC 9111, 1.2.2).
std::optional<std::int64_t> cacheControlSeconds(std::string_view cacheControl, std::string_view directive);
bool hasCacheControl(std::string_view cacheControl, std::string_view directive);

}  // namespace ostrelo::admin
