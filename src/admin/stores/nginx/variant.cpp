#include "admin/stores/nginx/variant.h"

#include "text/utf.h"
#include <algorithm>
#include <functional>

namespace ostrelo::admin::nginx {
namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The items of a list as nginx reads Vary and the Accept-* values: separated by spaces and
// commas, an empty item ending the list.
std::vector<std::string_view> items(std::string_view s)
{
    // The items are views into s, so the text behind it must outlive them.
    std::vector<std::string_view> out;
    std::size_t p = 0;
    while (p < s.size()) {
        while (p < s.size() && (s[p] == ' ' || s[p] == ','))
            ++p;
        const std::size_t start = p;
        while (p < s.size() && s[p] != ',' && s[p] != ' ')
            ++p;
        // Separators in a row are skipped together, so this is reached at the end of the text,
        // after a trailing comma or space.
        if (p == start)
            break;
        out.push_back(s.substr(start, p - start));
    }
    return out;
}

bool normalised(std::string_view name)
{
    return text::equalNoCase(name, "Accept-Charset") || text::equalNoCase(name, "Accept-Encoding") ||
           text::equalNoCase(name, "Accept-Language");
}

// Every ordered choice of distinct codings, the empty one included.
void codingLists(const std::vector<std::string> &codings, std::vector<std::string> &out)
{
    // Depth first, each prefix put out before it grows: for "a" and "b" the lists are "", "a", "a,
    // b", "b", "b, a". Six codings give 1957 lists, so each further coding is costly.
    std::vector<bool> used(codings.size(), false);
    std::string current;
    std::function<void()> grow = [&] {
        out.push_back(current);
        for (std::size_t i = 0; i < codings.size(); ++i) {
            if (used[i])
                continue;
            used[i] = true;
            const std::size_t was = current.size();
            current += (current.empty() ? "" : ", ") + codings[i];
            grow();
            // Takes the coding and its separator off again, so that the next one is tried on the
            // same prefix.
            current.resize(was);
            used[i] = false;
        }
    };
    grow();
}

}  // namespace

Md5 variantHash(const Md5 &keyMd5, std::string_view vary, const RequestHeaders &request)
{
    Md5Hasher h;
    h.add(keyMd5);
    std::string low(vary);
    for (char &c : low)
        c = lower(c);
    for (const std::string_view name : items(low)) {
        h.add(name);
        h.add(":");
        bool multiple = false;
        for (const auto &[headerName, value] : request) {
            if (!text::equalNoCase(headerName, name))
                continue;
            if (!normalised(name)) {
                if (multiple)
                    h.add(",");
                h.add(value);
                multiple = true;
                continue;
            }
            for (const std::string_view item : items(value)) {
                if (multiple)
                    h.add(",");
                h.add(item);
                multiple = true;
            }
        }
        h.add("\r\n");
    }
    return h.digest();
}

std::optional<RequestHeaders> headersSelecting(std::string_view key, std::string_view vary,
                                               std::string_view contentEncoding, const FileName &variant)
{
    // Hashed once here; the tries below need just the digest.
    const Md5 keyMd5 = md5(key);
    std::string low(vary);
    for (char &c : low)
        c = lower(c);
    // The candidate values of each header the response varies on; "" sends no such header.
    std::vector<std::pair<std::string, std::vector<std::string>>> choices;
    for (const std::string_view name : items(low)) {
        std::vector<std::string> values;
        if (name == "accept-encoding") {
            std::vector<std::string> codings;
            // The response's own codings go first because they are the likeliest to be in the
            // request, and codingLists starts from the first. Duplicates are dropped so that no
            // list names a coding twice.
            for (const std::string_view c : items(contentEncoding))
                if (std::find(codings.begin(), codings.end(), c) == codings.end())
                    codings.emplace_back(c);
            for (const char *c : {"gzip", "deflate", "br", "identity", "zstd", "compress"})
                if (std::find(codings.begin(), codings.end(), c) == codings.end())
                    codings.emplace_back(c);
            codingLists(codings, values);
        } else {
            // Other headers could hold any text, so absence is the one value tried; a copy made
            // for a particular value of such a header is not found.
            values.emplace_back();
        }
        choices.emplace_back(std::string(name), std::move(values));
    }
    // Every combination, the first header's values changing slowest; a response varying on
    // several lists is rare, and the search stops at a bound well below a second's work.
    constexpr std::size_t kMaxTries = 200'000;
    // One position per header, counted like the digits of a number. All zeros is the first try, in
    // which no header is sent.
    std::vector<std::size_t> at(choices.size(), 0);
    for (std::size_t tries = 0; tries < kMaxTries; ++tries) {
        RequestHeaders headers;
        for (std::size_t i = 0; i < choices.size(); ++i)
            if (!choices[i].second[at[i]].empty())
                headers.emplace_back(choices[i].first, choices[i].second[at[i]]);
        if (variantHash(keyMd5, vary, headers) == variant)
            return headers;
        // Steps the last header and carries to the left when its values run out: with 2 and 3
        // values, (0,2) is followed by (1,0). A carry out of the first header means that every
        // combination has been tried.
        std::size_t i = choices.size();
        while (i > 0) {
            --i;
            if (++at[i] < choices[i].second.size())
                break;
            at[i] = 0;
            if (i == 0)
                return std::nullopt;
        }
        // An empty Vary has one combination, no headers, and the loop above never runs for it;
        // without this the same try would repeat up to the bound.
        if (choices.empty())
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ostrelo::admin::nginx
