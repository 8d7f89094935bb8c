#pragma once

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

// Written out by hand and inline: this runs for every listed object, and the library's
// find_first_of looks for each character of the set in turn.
inline UrlParts splitUrl(std::string_view url, UrlRules rules = kKeyUrlRules)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto schemeChar = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    std::size_t scheme = 0;
    while (scheme < url.size() && schemeChar(url[scheme]))
        ++scheme;
    if (scheme == 0 || scheme + 3 > url.size() || url[scheme] != ':' || url[scheme + 1] != '/' ||
        url[scheme + 2] != '/' || (rules.schemeBeginsWithLetter && !letter(url[0])))
        return {{}, url, false};
    const std::size_t hostStart = scheme + 3;
    std::size_t hostEnd = hostStart;
    std::size_t at = std::string_view::npos;
    for (; hostEnd < url.size(); ++hostEnd) {
        const char c = url[hostEnd];
        if (c == '/' || c == '?' || c == '#')
            break;
        if (c == '@')
            at = hostEnd;
    }
    const std::size_t from = at == std::string_view::npos || rules.hostKeepsCredentials ? hostStart : at + 1;
    return {url.substr(from, hostEnd - from), url.substr(hostEnd), true};
}

}  // namespace ostrelo::admin
