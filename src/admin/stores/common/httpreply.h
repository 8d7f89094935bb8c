#pragma once

#include "admin/object/urlparts.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::admin::stores {

// What a listing needs of a stored HTTP reply's header lines (lines may end with CR LF or LF).
struct ReplyHead {
    int status = 0;
    std::string contentType;  // trimmed; empty when the reply had none
    std::string contentEncoding;  // the first Content-Encoding, trimmed; empty when none
    bool isPrivate = false;   // Cache-Control: private (also private="...")
    std::optional<std::int64_t> contentLength;
    std::optional<std::int64_t> date, expires, lastModified;  // seconds since the epoch
};

// A header value without the optional white space around it (and a CR left by a line that
// ended with CR LF).
std::string_view trimOws(std::string_view s);

// Header lines "Name: value" up to the empty line that ends them, or to the end of block when
// it has none; folded or malformed lines are passed over.
void parseHeaderLines(std::string_view block, ReplyHead &out);

// A status line ("HTTP/1.1 200 OK") and header lines ending with an empty line. Returns the
// length of the whole head with that empty line, or no value when block does not begin with a
// status line or the empty line is not in it.
std::optional<std::size_t> parseReplyHead(std::string_view block, ReplyHead &out);

// An HTTP date in its three forms (RFC 9110: IMF-fixdate, RFC 850, asctime), GMT.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// True when a Cache-Control value holds the directive "private", also in its qualified form
// private="Set-Cookie". Commas inside quoted strings do not separate directives.
bool hasPrivateDirective(std::string_view cacheControl);

// Calls visit(name, value) for each directive of a Cache-Control value in order, until it gives
// true: the name trimmed, the value as written after "=" (empty without one). Commas inside
// quoted strings do not separate directives.
void forEachDirective(std::string_view cacheControl,
                      const std::function<bool(std::string_view name, std::string_view value)> &visit);

// The host of an absolute URL ("http://host:port/..." gives "host:port"); empty for another text.
inline std::string_view urlHost(std::string_view url)
{
    return splitUrl(url, kStrictUrlRules).host;
}

}  // namespace ostrelo::admin::stores
