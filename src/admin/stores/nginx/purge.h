#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace ostrelo::admin::nginx {

// Where purge requests go: a location of nginx's cache purge module (proxy_cache_purge), on
// this machine only. The administration object never sends a request anywhere else.
struct PurgeEndpoint {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    std::string hostHeader;  // host and port as the URL gives them
    std::string pathPrefix;  // the URL's path; the key's path and query follow it
};

// Accepts http://HOST[:PORT][/PATH] with HOST localhost, an address of 127.0.0.0/8 or [::1];
// anything else is an AdminError that says why.
PurgeEndpoint parsePurgeUrl(std::string_view url);

// The request target for a key's local part: the prefix, then the local part with every byte
// that may not stand in a request line percent-encoded (the key is untrusted and must not be able
// to add a header or a second request).
std::string purgeTarget(const PurgeEndpoint &endpoint, std::string_view localPart);

enum class PurgeOutcome { Purged, NotCached };

// Whether the path of a key's local part holds a "." or ".." segment, written plainly or
// percent-encoded (%2e, %2E, also with an encoded slash around it). nginx resolves such a path
// before it picks a location, so a purge request for it could run another location.
bool hasDotSegment(std::string_view localPart);

// Sends GET <target> (or another method: Squid's is PURGE, with the object's absolute URL as the
// target) with the extra request headers (names and values checked by the caller: no CR, LF or
// NUL) and reads the status line: 200 is Purged, 404 NotCached (the proxy found no such entry);
// any other answer, a refused connection or a timeout is an AdminError. The request's own Host,
// User-Agent and Connection give way to extra headers of the same name (case aside), and a
// User-Agent named in `omitted` is not sent at all: a proxy that selects a stored copy by those headers
// must see the values the copy was stored under.
PurgeOutcome sendPurge(const PurgeEndpoint &endpoint, const std::string &target,
                       const std::vector<std::pair<std::string, std::string>> &headers = {}, int timeoutMs = 5000,
                       std::string_view method = "GET", const std::vector<std::string> &omitted = {});

}  // namespace ostrelo::admin::nginx
