#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrelo::admin {

// A URL of the form scheme://authority/... split into its host (the authority) and its local
// part (path, query and fragment, from the first "/", "?" or "#" after the authority on). Any
// other text has no host, and all of it is the local part.
struct UrlParts {
    std::string_view host;
    std::string_view local;
    bool isUrl = false;
};

// Where the kinds of store have always differed in what they take for a host.
struct UrlRules {
    // RFC 3986: a scheme begins with a letter. Without this, "1http://x/" names the host "x".
    bool schemeBeginsWithLetter = false;
    // "http://user:pw@host/" gives the host "user:pw@host" rather than "host".
    bool hostKeepsCredentials = false;
};

// The SQLite store and nginx: any scheme character may begin it, credentials are no host.
inline constexpr UrlRules kKeyUrlRules{};
// Squid and Apache: the scheme begins with a letter, credentials stay in the host.
inline constexpr UrlRules kStrictUrlRules{true, true};

namespace urlparts_detail {

// What each byte is to the splitter: a scheme character (letters first), a character that ends
// the authority, "@", or anything else.
enum : unsigned char { kOther = 0, kLetter = 1, kSchemeOnly = 2, kAuthorityEnd = 4, kAt = 8 };
constexpr std::array<unsigned char, 256> makeClasses()
{
    std::array<unsigned char, 256> c{};
    for (int i = 'a'; i <= 'z'; ++i)
        c[static_cast<size_t>(i)] = c[static_cast<size_t>(i - 'a' + 'A')] = kLetter;
    for (int i = '0'; i <= '9'; ++i)
        c[static_cast<size_t>(i)] = kSchemeOnly;
    c['+'] = c['-'] = c['.'] = kSchemeOnly;
    c['/'] = c['?'] = c['#'] = kAuthorityEnd;
    c['@'] = kAt;
    return c;
}
inline constexpr std::array<unsigned char, 256> kClasses = makeClasses();

}  // namespace urlparts_detail

// Inline and by table: this runs for every listed object, and the library's find_first_of
// looks for each character of the set in turn.
inline UrlParts splitUrl(std::string_view url, UrlRules rules = kKeyUrlRules)
{
    using namespace urlparts_detail;
    auto classOf = [&](std::size_t i) { return kClasses[static_cast<unsigned char>(url[i])]; };
    const std::size_t n = url.size();
    std::size_t scheme = 0;
    while (scheme < n && (classOf(scheme) & (kLetter | kSchemeOnly)))
        ++scheme;
    if (scheme == 0 || scheme + 3 > n || url[scheme] != ':' || url[scheme + 1] != '/' || url[scheme + 2] != '/' ||
        (rules.schemeBeginsWithLetter && classOf(0) != kLetter))
        return {{}, url, false};
    const std::size_t hostStart = scheme + 3;
    std::size_t hostEnd = hostStart;
    std::size_t from = hostStart;
    for (;;) {
        while (hostEnd < n && !(classOf(hostEnd) & (kAuthorityEnd | kAt)))
            ++hostEnd;
        if (hostEnd == n || classOf(hostEnd) == kAuthorityEnd)
            break;
        // Credentials in a URL are not its host, unless the rules keep them.
        if (!rules.hostKeepsCredentials)
            from = hostEnd + 1;
        ++hostEnd;
    }
    return {url.substr(from, hostEnd - from), url.substr(hostEnd), true};
}

}  // namespace ostrelo::admin
