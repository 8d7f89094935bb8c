/*
 * Turns what a store keeps of one object into an XML document, and splits a stored block of reply
 * head lines into the fields that document shows. The parser fills a StoredObject; the reply
 * function reads one, writes its fields, headers and times through a small writer that appends to
 * a single string, then runs the freshness rules on the same data and adds their result as the
 * last element. Parsing and writing share no state beyond that object, so it must be filled before
 * the reply is made.
 */
#include "admin/object/objectinfo.h"

#include "admin/object/freshness.h"
#include "admin/object/replytext.h"

namespace ostrelo::admin {
namespace {

using namespace std::string_view_literals;

// Builds the markup strictly in call order and checks no nesting: the caller opens and closes each
// element through raw(). Only values are encoded; names and raw text go in as they are, so they
// must be literals that XML accepts.
class InfoWriter final {
public:
    void raw(std::u16string_view s) { m_out.append(s); }
    // The encoder writes through a bare pointer and may store a few units beyond its text, so the
    // string is first grown to the worst case and then cut back to where the encoder stopped.
    void attr(std::u16string_view name, std::string_view bytes)
    {
        start(name);
        const size_t at = m_out.size();
        m_out.resize(at + reply::urlEncodedMax(bytes.size()));
        const char16_t *end = reply::urlEncoded(m_out.data() + at, bytes);
        m_out.resize(static_cast<size_t>(end - m_out.data()));
        m_out += u'"';
    }
    void number(std::u16string_view name, std::int64_t v)
    {
        start(name);
        char16_t digits[reply::kDecimalMax + 2];
        m_out.append(digits, static_cast<size_t>(reply::decimal(digits, v) - digits));
        m_out += u'"';
    }
    // An absent value becomes an empty attribute, which a reader can tell from a real 0.
    void optionalNumber(std::u16string_view name, const std::optional<std::int64_t> &v)
    {
        if (v)
            number(name, *v);
        else
            attr(name, {});
    }
    void flag(std::u16string_view name, bool v) { number(name, v ? 1 : 0); }
    // Moves the text out, so this is the last call on a writer.
    std::u16string take() { return std::move(m_out); }

private:
    void start(std::u16string_view name)
    {
        m_out += u' ';
        m_out.append(name);
        m_out.append(u"=\""sv);
    }
    std::u16string m_out;
};

std::string_view withoutCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

}  // namespace

// Headers are appended to those already in out; without withStatus the status fields stay
// untouched.
void readResponseHead(std::string_view block, bool withStatus, StoredObject &out)
{
    bool first = withStatus;
    while (!block.empty()) {
        const size_t nl = block.find('\n');
        const std::string_view line = withoutCr(block.substr(0, nl));
        // A last line without a newline empties the block, which ends the loop after that line.
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
        if (line.empty())
            break;
        if (first) {
            first = false;
            out.statusLine = std::string(line);
            const size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // The status is set only when three digits follow the first space: in "HTTP/1.1
                // 200 OK" sp is 8, k runs from 9 to 12 and 200 is stored, while "HTTP/1.1 20"
                // stops at 11 and leaves out.status as it was.
                int status = 0;
                size_t k = sp + 1;
                for (; k < line.size() && k < sp + 4 && line[k] >= '0' && line[k] <= '9'; ++k)
                    status = status * 10 + (line[k] - '0');
                if (k == sp + 4)
                    out.status = status;
            }
            continue;
        }
        // With no header to continue, an indented line is stored below as a header of its own,
        // since back() needs a non-empty list.
        if ((line.front() == ' ' || line.front() == '\t') && !out.headers.empty()) {
            out.headers.back().second.append(" ").append(line.substr(line.find_first_not_of(" \t")));
            continue;
        }
        // Only the value is trimmed: "Age: 30 " gives "Age" and "30".
        const size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
}

std::u16string objectInfoReply(std::int32_t handle, const StoredObject &o, std::int64_t now)
{
    InfoWriter w;
    w.raw(u"<HTTPCacheInfo"sv);
    w.number(u"Handle"sv, handle);
    w.attr(u"Kind"sv, o.kind);
    w.attr(u"Key"sv, o.key);
    w.attr(u"Url"sv, o.url);
    w.number(u"Status"sv, o.status);
    w.attr(u"StatusLine"sv, o.statusLine);
    w.number(u"BodySize"sv, o.bodySize);
    w.attr(u"ContentEncoding"sv, o.contentEncoding);
    w.attr(u"Vary"sv, o.vary);
    w.attr(u"File"sv, o.file);
    w.flag(u"HeadersKept"sv, o.keepsHeaders);
    w.raw(u">"sv);
    for (const auto &[name, value] : o.headers) {
        w.raw(u"<Header"sv);
        w.attr(u"Name"sv, name);
        w.attr(u"Value"sv, value);
        w.raw(u"/>"sv);
    }
    for (const auto &[name, value] : o.times) {
        w.raw(u"<Time"sv);
        w.attr(u"Name"sv, name);
        w.number(u"Value"sv, value);
        w.raw(u"/>"sv);
    }
    FreshnessInput in;
    in.status = o.status;
    // Without kept headers the rules get just the status and the times.
    if (o.keepsHeaders)
        in.headers = o.headers;
    in.requestTime = o.requestTime;
    in.responseTime = o.responseTime;
    in.proxyExpires = o.proxyExpires;
    in.now = now;
    Freshness f = computeFreshness(in);
    // Without the stored headers there is no ground for reporting a disagreement, whatever was
    // computed.
    if (!o.keepsHeaders)
        f.disagrees = false;
    w.raw(u"<Freshness"sv);
    w.number(u"Now"sv, now);
    w.attr(u"Source"sv, lifetimeSourceName(f.source));
    w.number(u"Lifetime"sv, f.lifetime);
    w.number(u"DateValue"sv, f.dateValue);
    w.flag(u"DateFromHeader"sv, f.dateFromHeader);
    w.optionalNumber(u"RequestTime"sv, o.requestTime);
    w.optionalNumber(u"ResponseTime"sv, o.responseTime);
    w.number(u"AgeValue"sv, f.ageValue);
    w.number(u"ApparentAge"sv, f.apparentAge);
    w.number(u"ResponseDelay"sv, f.responseDelay);
    w.number(u"CorrectedInitialAge"sv, f.correctedInitialAge);
    w.number(u"ResidentTime"sv, f.residentTime);
    w.number(u"CurrentAge"sv, f.currentAge);
    w.flag(u"Fresh"sv, f.fresh);
    w.number(u"Left"sv, f.left);
    w.number(u"ExpiresAt"sv, f.expiresAt);
    w.flag(u"NoCache"sv, f.noCache);
    w.flag(u"NoStore"sv, f.noStore);
    w.flag(u"MustRevalidate"sv, f.mustRevalidate);
    // Taken from the computed result, unlike the request and response times, which come from the
    // object.
    w.optionalNumber(u"ProxyExpires"sv, f.proxyExpires);
    w.flag(u"Disagrees"sv, f.disagrees);
    w.raw(u"/></HTTPCacheInfo>"sv);
    return w.take();
}

}  // namespace ostrelo::admin
