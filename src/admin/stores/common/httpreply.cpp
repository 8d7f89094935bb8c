#include "admin/stores/common/httpreply.h"

#include "text/utf.h"

#include <array>
#include <charconv>

namespace ostrelo::admin::stores {
// A carriage return is dropped at the end only, which covers values cut from a CR LF line.
std::string_view trimOws(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

namespace {

// The whole text must be digits of one number: "08" gives 8, while "8a" fails although out has
// then been written.
bool number(std::string_view s, int &out)
{
    if (s.empty())
        return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Needs exactly the three letters in either case; 0 means no month, so "November" gives 0.
int monthOf(std::string_view m)
{
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (text::equalNoCase(m, kMonths[i]))
            return static_cast<int>(i) + 1;
    return 0;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d)
{
    // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool clock(std::string_view t, int &h, int &mi, int &s)
{
    // The length is tested first, so the fixed positions exist. Second 60 is let through for leap
    // seconds and counts as the first second of the next minute.
    return t.size() == 8 && t[2] == ':' && t[5] == ':' && number(t.substr(0, 2), h) && number(t.substr(3, 2), mi) &&
           number(t.substr(6, 2), s) && h < 24 && mi < 60 && s <= 60;
}

}  // namespace

void forEachDirective(std::string_view value,
                      const std::function<bool(std::string_view name, std::string_view value)> &visit)
{
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t end = i;
        bool quoted = false;
        while (end < value.size() && (quoted || value[end] != ',')) {
            if (value[end] == '"')
                quoted = !quoted;
            else if (quoted && value[end] == '\\')
                ++end;
            ++end;
        }
        const std::string_view directive = value.substr(i, std::min(end, value.size()) - i);
        const std::size_t eq = directive.find('=');
        const std::string_view name = trimOws(directive.substr(0, eq));
        if (!name.empty() &&
            visit(name, eq == std::string_view::npos ? std::string_view() : directive.substr(eq + 1)))
            return;
        i = end + 1;
    }
}

bool hasPrivateDirective(std::string_view value)
{
    bool found = false;
    forEachDirective(value, [&](std::string_view name, std::string_view) {
        found = text::equalNoCase(name, "private");
        return found;
    });
    return found;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text)
{
    text = trimOws(text);
    // Split on spaces, commas and dashes into at most seven words.
    std::array<std::string_view, 7> w{};
    std::size_t n = 0;
    std::size_t i = 0;
    // Spaces and commas end a word but dashes do not: 06-Nov-94 stays one word of nine characters,
    // as the second form below expects.
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ','))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != ',')
            ++i;
        if (i > start) {
            // An eighth word means none of the known forms.
            if (n == w.size())
                return std::nullopt;
            w[n++] = text.substr(start, i - start);
        }
    }
    // The word count and the place of GMT choose between three forms. The weekday is not checked
    // in any of them.
    int day = 0, month = 0, year = 0, h = 0, mi = 0, s = 0;
    if (n == 6 && text::equalNoCase(w[5], "GMT")) {
        // Sun, 06 Nov 1994 08:49:37 GMT
        if (!number(w[1], day) || (month = monthOf(w[2])) == 0 || !number(w[3], year) || w[3].size() != 4 ||
            !clock(w[4], h, mi, s))
            return std::nullopt;
    } else if (n == 4 && text::equalNoCase(w[3], "GMT") && w[1].size() == 9 && w[1][2] == '-' && w[1][6] == '-') {
        // Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year of the last fifty years or the next
        if (!number(w[1].substr(0, 2), day) || (month = monthOf(w[1].substr(3, 3))) == 0 ||
            !number(w[1].substr(7, 2), year) || !clock(w[2], h, mi, s))
            return std::nullopt;
        // The split is fixed: 70 to 99 become 1970 to 1999, and 00 to 69 become 2000 to 2069.
        year += year < 70 ? 2000 : 1900;
    } else if (n == 5) {
        // Sun Nov  6 08:49:37 1994
        if ((month = monthOf(w[1])) == 0 || !number(w[2], day) || !clock(w[3], h, mi, s) || !number(w[4], year) ||
            w[4].size() != 4)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (day < 1 || day > 31)
        return std::nullopt;
    // 06 Nov 1994 08:49:37 is day 9075, so 9075 * 86400 + 31777 = 784111777. The day count is 64
    // bits wide, which keeps the product from overflowing.
    return daysFromCivil(year, month, day) * 86400 + h * 3600 + mi * 60 + s;
}

// Adds to what out already holds. Where a field repeats, the first usable value stays, except for
// Cache-Control, where one private directive in any line is enough.
void parseHeaderLines(std::string_view block, ReplyHead &out)
{
    bool haveType = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t lineEnd = block.find('\n', pos);
        if (lineEnd == std::string_view::npos)
            lineEnd = block.size();
        std::string_view line = block.substr(pos, lineEnd - pos);
        pos = lineEnd + 1;
        // Lines may end in LF alone or in CR LF.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        // Lines without a name are skipped, and so are those starting with a blank, which continue
        // the line before: the continued text is lost, not mistaken for a header.
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimOws(line.substr(colon + 1));
        if (text::equalNoCase(name, "Content-Type")) {
            // The flag makes an empty first Content-Type count as well, so a later line cannot
            // replace it.
            if (!haveType)
                out.contentType = std::string(value);
            haveType = true;
        } else if (text::equalNoCase(name, "Content-Encoding")) {
            if (out.contentEncoding.empty())
                out.contentEncoding = std::string(value);
        } else if (text::equalNoCase(name, "Cache-Control")) {
            out.isPrivate = out.isPrivate || hasPrivateDirective(value);
        } else if (text::equalNoCase(name, "Content-Length")) {
            std::int64_t v = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            // A negative, overflowing or partly numeric length leaves the field as it was, so a
            // later good line can still set it.
            if (!out.contentLength && ec == std::errc() && p == value.data() + value.size() && v >= 0)
                out.contentLength = v;
        } else if (text::equalNoCase(name, "Date")) {
            if (!out.date)
                out.date = parseHttpDate(value);
        } else if (text::equalNoCase(name, "Expires")) {
            if (!out.expires)
                out.expires = parseHttpDate(value);
        } else if (text::equalNoCase(name, "Last-Modified")) {
            if (!out.lastModified)
                out.lastModified = parseHttpDate(value);
        }
    }
}

// Returns the length of the head with its empty line, which is where the body starts in block.
// When there is no value, out has not been changed.
std::optional<std::size_t> parseReplyHead(std::string_view block, ReplyHead &out)
{
    if (block.substr(0, 5) != "HTTP/")
        return std::nullopt;
    const std::size_t lineEnd = block.find('\n');
    if (lineEnd == std::string_view::npos)
        return std::nullopt;
    // The end of the head: the first empty line.
    std::size_t end = std::string_view::npos;
    // In "HTTP/1.1 200 OK", CR LF, "A: b", CR LF, CR LF the status line ends at 16, the empty line
    // begins at 23 and end becomes 25. A head cut off before its empty line leaves end unset.
    for (std::size_t pos = lineEnd + 1; pos <= block.size();) {
        const std::size_t next = block.find('\n', pos);
        if (next == std::string_view::npos)
            break;
        if (next == pos || (next == pos + 1 && block[pos] == '\r')) {
            end = next + 1;
            break;
        }
        pos = next + 1;
    }
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view statusLine = block.substr(0, lineEnd);
    int status = 0;
    // The length test makes sure three characters follow the first space; a reason phrase is not
    // required.
    if (const std::size_t sp = statusLine.find(' '); sp != std::string_view::npos && sp + 4 <= statusLine.size() &&
                                                     number(statusLine.substr(sp + 1, 3), status))
        out.status = status;
    else
        return std::nullopt;
    parseHeaderLines(block.substr(lineEnd + 1, end - lineEnd - 1), out);
    return end;
}

}  // namespace ostrelo::admin::stores
