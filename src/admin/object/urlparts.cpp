/*
 * Splits a URL into host and local part in one scan from the left, first over the scheme, then
 * over the authority. The results are views into the caller's text, which must outlive them.
 */
#include "admin/object/urlparts.h"

namespace ostrelo::admin {

UrlParts splitUrl(std::string_view url, UrlRules rules)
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
