#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelo::admin {

// What a store keeps of one object beside its body, for APIHTTPCacheInfo. Every text but the
// names of times is untrusted bytes from the cache's files.
struct StoredObject {
    std::string kind;  // the store kind's name in server.conf
    std::string key;   // the cache key as the proxy stored it
    std::string url;   // the URL the listing shows
    int status = 0;    // 0: the store keeps none
    std::string statusLine;  // "HTTP/1.1 200 OK" as stored, empty when the store keeps none
    std::vector<std::pair<std::string, std::string>> headers;  // as stored, in order
    // False for a store that keeps no reply headers (only what headers stands for): the
    // freshness rules then have nothing to judge, and only the proxy's expiry counts.
    bool keepsHeaders = true;
    // The times the kind records, under the kind's own names, in seconds since the epoch.
    std::vector<std::pair<std::string, std::int64_t>> times;
    // What the freshness rules take of those times.
    std::optional<std::int64_t> requestTime, responseTime, proxyExpires;
    std::string vary;  // what selects this copy of a reply with Vary; empty for a plain one
    std::int64_t bodySize = 0;
    std::string contentEncoding;  // the body's coding as stored; empty: none
    std::string file;  // where the body lies
};

// A status line and header lines up to the empty line that ends them (lines ending with CR LF
// or LF); withStatus: the block begins with a status line. Folded lines continue the header
// before them; a line without a colon is kept with an empty value, so nothing stored is hidden.
void readResponseHead(std::string_view block, bool withStatus, StoredObject &out);

// The document of APIHTTPCacheInfo: "HTTPCacheInfo" with Handle, Kind, Key, Url, Status,
// StatusLine, BodySize, ContentEncoding, Vary and File, then one "Header" (Name, Value) per
// stored header in order, one "Time" (Name, Value in seconds since the epoch) per recorded time,
// and "Freshness" as the rules of a shared cache judge it at now. Texts from the cache are
// percent-encoded as the listing's Path is, so that their exact bytes come back.
std::u16string objectInfoReply(std::int32_t handle, const StoredObject &object, std::int64_t now);

}  // namespace ostrelo::admin
