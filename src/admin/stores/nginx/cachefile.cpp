#include "admin/stores/nginx/cachefile.h"

#include "files/fields.h"
#include "files/readat.h"
#include "text/utf.h"
#include "admin/base/crc32.h"
#include "admin/stores/common/httpreply.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace ostrelo::admin::nginx {
namespace {

using fields::fieldAt;
using fields::putField;

// The stored status line and headers. nginx keeps them as the upstream sent them, so lines may
// end with CR LF or LF alone.
bool parseResponseHead(std::string_view block, CacheFileInfo &out, std::optional<std::int64_t> &contentLength)
{
    if (block.substr(0, 5) != "HTTP/")
        return false;
    std::size_t lineEnd = block.find('\n');
    std::string_view statusLine = block.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the space is at 8 and the code is "200"; text that is no number leaves
    // out.status as it was, and the headers are still read.
    if (const std::size_t sp = statusLine.find(' '); sp != std::string_view::npos) {
        const std::string_view code = statusLine.substr(sp + 1, 3);
        int status = 0;
        if (std::from_chars(code.data(), code.data() + code.size(), status).ec == std::errc())
            out.status = status;
    }
    bool haveType = false;
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 1;
        lineEnd = block.find('\n', start);
        std::string_view line = block.substr(start, lineEnd == std::string_view::npos ? block.npos : lineEnd - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = text::trimBlanks(line.substr(colon + 1));
        // The first Content-Type wins even when its value is empty, hence the flag; an empty
        // Content-Encoding gives way to a later one.
        if (!haveType && text::equalNoCase(name, "Content-Type")) {
            out.contentType = std::string(value);
            haveType = true;
        } else if (out.contentEncoding.empty() && text::equalNoCase(name, "Content-Encoding")) {
            out.contentEncoding = std::string(value);
        } else if (text::equalNoCase(name, "Cache-Control")) {
            out.isPrivate = out.isPrivate || stores::hasPrivateDirective(value);
        } else if (!contentLength && text::equalNoCase(name, "Content-Length")) {
            std::int64_t n = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be a number: "12abc" stops after 2 characters and is passed
            // over, so a later Content-Length may still count.
            if (ec == std::errc() && p == value.data() + value.size() && n >= 0)
                contentLength = n;
        }
    }
    return true;
}

}  // namespace

const char *describe(FileFault fault)
{
    switch (fault) {
    case FileFault::None:
        return "a cache entry";
    case FileFault::Unreadable:
        return "cannot be read";
    case FileFault::Truncated:
        return "truncated";
    case FileFault::OtherVersion:
        return "of another cache file version";
    case FileFault::BadLayout:
        return "not laid out as an nginx cache file";
    case FileFault::BodyPastEnd:
        return "its body would start past its end";
    case FileFault::NotHttp:
        return "holds no HTTP response";
    }
    return "unknown";
}

FileFault parseCacheFile(std::string_view head, std::int64_t fileSize, CacheFileInfo &out)
{
    using namespace layout;
    out = CacheFileInfo();
    if (fileSize < static_cast<std::int64_t>(kHeaderSize) || head.size() < kHeaderSize)
        return FileFault::Truncated;
    if (fieldAt<std::uint64_t>(head, kVersion) != kCurrentVersion)
        return FileFault::OtherVersion;
    const std::uint32_t headerStart = fieldAt<std::uint16_t>(head, kHeaderStart);
    const std::uint32_t bodyStart = fieldAt<std::uint16_t>(head, kBodyStart);
    if (headerStart < kSmallestHeaderStart || bodyStart < headerStart)
        return FileFault::BadLayout;
    if (bodyStart > fileSize)
        return FileFault::BodyPastEnd;
    if (head.size() < bodyStart)
        return FileFault::Truncated;
    if (head.substr(kHeaderSize, kKeyPrefix.size()) != kKeyPrefix || head[headerStart - 1] != '\n')
        return FileFault::BadLayout;

    out.headerStart = headerStart;
    out.bodyStart = bodyStart;
    out.validSec = fieldAt<std::int64_t>(head, kValidSec);
    out.updatingSec = fieldAt<std::int64_t>(head, kUpdatingSec);
    out.errorSec = fieldAt<std::int64_t>(head, kErrorSec);
    out.date = fieldAt<std::int64_t>(head, kDate);
    if (const auto lm = fieldAt<std::int64_t>(head, kLastModified); lm >= 0)
        out.lastModified = lm;
    std::memcpy(out.variant.data(), head.data() + kVariant, out.variant.size());
    if (const std::size_t varyLen = static_cast<unsigned char>(head[kVaryLen]); varyLen > 0 && varyLen <= 128)
        out.vary = std::string(head.substr(kVary, varyLen));
    const std::size_t keyStart = kHeaderSize + kKeyPrefix.size();
    out.key = std::string(head.substr(keyStart, headerStart - 1 - keyStart));

    std::optional<std::int64_t> contentLength;
    if (!parseResponseHead(head.substr(headerStart, bodyStart - headerStart), out, contentLength))
        return FileFault::NotHttp;
    if (contentLength && *contentLength != fileSize - bodyStart)
        return FileFault::Truncated;
    return FileFault::None;
}

FileFault readCacheFile(int fd, std::int64_t fileSize, CacheFileInfo &out, std::string *headOut)
{
    // Most entries' key and headers fit the first read; body_start, a u_short, bounds the rest.
    constexpr std::size_t kFirstRead = 4096;
    std::string head(kFirstRead, '\0');
    ssize_t got = readAt(fd, head.data(), head.size(), 0);
    if (got < 0)
        return FileFault::Unreadable;
    head.resize(static_cast<std::size_t>(got));
    if (head.size() >= layout::kBodyStart + 2) {
        const std::size_t bodyStart = fieldAt<std::uint16_t>(head, layout::kBodyStart);
        if (bodyStart > head.size() && static_cast<std::int64_t>(head.size()) < fileSize) {
            const std::size_t had = head.size();
            head.resize(bodyStart);
            got = readAt(fd, head.data() + had, bodyStart - had, static_cast<off_t>(had));
            if (got < 0)
                return FileFault::Unreadable;
            head.resize(had + static_cast<std::size_t>(got));
        }
    }
    const FileFault fault = parseCacheFile(head, fileSize, out);
    if (headOut)
        *headOut = std::move(head);
    return fault;
}

bool parseFileName(std::string_view name, FileName &out)
{
    if (name.size() != 32)
        return false;
    // Takes lower case only, the form fileNameText writes, so a name that parses comes back
    // unchanged.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(name[2 * i]), lo = nibble(name[2 * i + 1]);
        // Earlier bytes of out are already overwritten here, so out holds a name only after true.
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

std::string fileNameText(const FileName &name)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(32, '0');
    for (std::size_t i = 0; i < name.size(); ++i) {
        s[2 * i] = kHex[name[i] >> 4];
        s[2 * i + 1] = kHex[name[i] & 15];
    }
    return s;
}

std::string composeCacheFile(const ComposedFile &f)
{
    using namespace layout;
    const std::size_t headerStart = kHeaderSize + kKeyPrefix.size() + f.key.size() + 1;
    const std::size_t bodyStart = headerStart + f.responseHead.size();
    if (bodyStart > 0xFFFF)
        throw std::length_error("The key and headers of an nginx cache file must fit 64 KiB");
    std::string out(kHeaderSize, '\0');
    putField<std::uint64_t>(out, kVersion, f.version);
    putField<std::int64_t>(out, kValidSec, f.validSec);
    putField<std::int64_t>(out, kUpdatingSec, f.updatingSec);
    putField<std::int64_t>(out, kErrorSec, f.errorSec);
    putField<std::int64_t>(out, kLastModified, f.lastModified);
    putField<std::int64_t>(out, kDate, f.date);
    putField<std::uint32_t>(out, kCrc32, crc32(f.key));
    putField<std::uint16_t>(out, kHeaderStart, static_cast<std::uint16_t>(headerStart));
    putField<std::uint16_t>(out, kBodyStart, static_cast<std::uint16_t>(bodyStart));
    std::memcpy(out.data() + kVariant, f.variant.data(), f.variant.size());
    if (f.vary.size() > 128)
        throw std::length_error("nginx keeps a Vary value of up to 128 bytes");
    out[kVaryLen] = static_cast<char>(f.vary.size());
    std::memcpy(out.data() + kVary, f.vary.data(), f.vary.size());
    out.reserve(bodyStart + f.body.size());
    out += kKeyPrefix;
    out += f.key;
    out += '\n';
    out += f.responseHead;
    out += f.body;
    return out;
}

}  // namespace ostrelo::admin::nginx
