/*
 * Reads and writes the two forms of .header file and derives the names under which a key's files
 * lie. readHeaderFile loads a file into one buffer and hands it to parseHeaderFile, which tells
 * the forms apart by the format number and checks the size before it reads at fixed offsets.
 * linesEnd finds where a block of header lines stops, and so where the next one starts. The
 * compose functions build such files from given values, turning seconds into the microseconds of
 * the file.
 */
#include "admin/stores/apache/headerfile.h"

#include "admin/base/md5.h"
#include "files/fields.h"
#include "files/readat.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace ostrelo::admin::apache {
namespace {

using fields::fieldAt;
using fields::putField;

// Header lines up to and with the empty line; no value when there is none. mod_cache_disk
// ends each line with CR LF.
std::optional<std::size_t> linesEnd(std::string_view bytes, std::size_t from)
{
    // For "A: b", CR LF, CR LF from 0, the first line feed is at 5 and pos becomes 6; the next is
    // at 7 with a CR before it, so 8 is returned. A bare LF as the empty line is accepted too.
    for (std::size_t pos = from; pos < bytes.size();) {
        const std::size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos)
            return std::nullopt;
        if (nl == pos || (nl == pos + 1 && bytes[pos] == '\r'))
            return nl + 1;
        pos = nl + 1;
    }
    return std::nullopt;
}

std::int64_t seconds(std::int64_t aprTime)
{
    return aprTime / 1'000'000;
}

}  // namespace

const char *describe(HeaderFault fault)
{
    switch (fault) {
    case HeaderFault::None:
        return "a mod_cache_disk header";
    case HeaderFault::Unreadable:
        return "unreadable";
    case HeaderFault::Truncated:
        return "truncated";
    case HeaderFault::OtherFormat:
        return "not a header file of mod_cache_disk 2.4";
    case HeaderFault::BadLayout:
        return "damaged";
    case HeaderFault::NoBody:
        return "stored without a body";
    case HeaderFault::BodyMismatch:
        return "its .data file is missing or not its own";
    }
    return "?";
}

// Fields are filled as the checks pass, so after a fault out may hold some of them. Unreadable and
// BodyMismatch do not come from here, as the bytes alone cannot show them.
HeaderFault parseHeaderFile(std::string_view bytes, HeaderInfo &out)
{
    using namespace layout;
    out = {};
    if (bytes.size() < 4)
        return bytes.empty() ? HeaderFault::OtherFormat : HeaderFault::Truncated;
    const std::uint32_t format = fieldAt<std::uint32_t>(bytes, kFormat);
    if (format == kVaryFormat) {
        out.isVary = true;
        if (bytes.size() < 12)
            return HeaderFault::Truncated;
        out.expire = seconds(fieldAt<std::int64_t>(bytes, 4));
        const auto end = linesEnd(bytes, 12);
        if (!end)
            return HeaderFault::Truncated;
        // linesEnd has found the empty line, so the find here succeeds each time and the loop ends
        // at that line.
        for (std::size_t pos = 12; pos < *end;) {
            const std::size_t nl = bytes.find('\n', pos);
            std::string_view line = bytes.substr(pos, nl - pos);
            pos = nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                break;
            out.varyHeaders.emplace_back(line);
        }
        out.headerSize = *end;
        return out.varyHeaders.empty() ? HeaderFault::BadLayout : HeaderFault::None;
    }
    if (format != kDiskFormat)
        return HeaderFault::OtherFormat;
    if (bytes.size() < kInfoSize)
        return HeaderFault::Truncated;
    out.status = fieldAt<std::int32_t>(bytes, kStatus);
    const std::uint64_t nameLen = fieldAt<std::uint64_t>(bytes, kNameLen);
    out.date = seconds(fieldAt<std::int64_t>(bytes, kDate));
    out.expire = seconds(fieldAt<std::int64_t>(bytes, kExpire));
    out.requestTime = seconds(fieldAt<std::int64_t>(bytes, kRequestTime));
    out.responseTime = seconds(fieldAt<std::int64_t>(bytes, kResponseTime));
    out.inode = fieldAt<std::uint64_t>(bytes, kInode);
    out.device = fieldAt<std::uint64_t>(bytes, kDevice);
    const std::uint32_t bits = fieldAt<std::uint32_t>(bytes, kBits);
    out.hasBody = bits & 1;
    out.headerOnly = bits & 2;
    // nameLen is bounded before it is added to kInfoSize below; a huge value could otherwise wrap
    // round and pass the size check.
    if (out.status < 100 || out.status > 999 || nameLen == 0 || nameLen > kMaxName)
        return HeaderFault::BadLayout;
    if (bytes.size() < kInfoSize + nameLen)
        return HeaderFault::Truncated;
    out.key = std::string(bytes.substr(kInfoSize, nameLen));
    if (out.key.find('\0') != std::string::npos || out.key.find('\n') != std::string::npos)
        return HeaderFault::BadLayout;
    const std::size_t responseStart = kInfoSize + nameLen;
    const auto responseEnd = linesEnd(bytes, responseStart);
    if (!responseEnd)
        return HeaderFault::Truncated;
    const auto requestEnd = linesEnd(bytes, *responseEnd);
    if (!requestEnd)
        return HeaderFault::Truncated;
    stores::parseHeaderLines(bytes.substr(responseStart, *responseEnd - responseStart), out.reply);
    // Set after the parse, so that the status in the structure is the one that stands.
    out.reply.status = out.status;
    out.responseHeaders = std::string(bytes.substr(responseStart, *responseEnd - responseStart));
    out.requestHeaders = std::string(bytes.substr(*responseEnd, *requestEnd - *responseEnd));
    out.headerSize = *requestEnd;
    // Tested last: a caller that gets NoBody still has the key, times and headers in out.
    if (!out.hasBody || out.headerOnly)
        return HeaderFault::NoBody;
    return HeaderFault::None;
}

HeaderFault readHeaderFile(int fd, HeaderInfo &out)
{
    std::string buf;
    std::size_t got = 0;
    buf.resize(8192);
    for (;;) {
        if (got == buf.size()) {
            if (buf.size() >= layout::kMaxHeader)
                return HeaderFault::BadLayout;
            // Sizes run 8192, 32768, 131072, 524288; a file that fills the last is refused by the
            // test above.
            buf.resize(buf.size() * 4);
        }
        const std::size_t room = buf.size() - got;
        const ssize_t n = readAt(fd, buf.data() + got, room, static_cast<off_t>(got));
        if (n < 0)
            return HeaderFault::Unreadable;
        got += static_cast<std::size_t>(n);
        // A short read is taken as the end of the file. A file of exactly 8192 bytes fills the
        // first buffer, so one more round reads 0 bytes and ends the loop.
        if (static_cast<std::size_t>(n) < room)
            break;
    }
    buf.resize(got);
    return parseHeaderFile(buf, out);
}

std::string keyUrl(std::string_view key)
{
    if (!key.empty() && key.back() == '?')
        key.remove_suffix(1);
    return std::string(key);
}

// Must accept the same 64 characters as kTable in hashedName.
bool isHashChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@';
}

std::string hashedName(std::string_view key, int levels, int length)
{
    static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@";
    const Md5Digest digest = md5(key);
    std::string tmp;
    // Five groups of 3 bytes give 4 characters each, 6 bits apiece; byte 15 is left over and gives
    // two more, 22 in all.
    for (int i = 0; i < 15; i += 3) {
        const unsigned x = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        tmp += kTable[x >> 18];
        tmp += kTable[(x >> 12) & 0x3f];
        tmp += kTable[(x >> 6) & 0x3f];
        tmp += kTable[x & 0x3f];
    }
    tmp += kTable[digest[15] >> 2];
    // The two low bits become the top of a 6-bit value: 0xff gives 0x30, the letter w.
    tmp += kTable[(digest[15] << 4) & 0x3f];
    std::string out;
    std::size_t k = 0;
    // Stops while a character is left for the file name. Levels 2 and length 1 give two
    // one-character folders and a 20-character name; 2 and 11 give one folder, as the second would
    // use up the 22.
    for (int d = 0; d < levels && k + static_cast<std::size_t>(length) < tmp.size(); ++d) {
        out += tmp.substr(k, static_cast<std::size_t>(length));
        out += '/';
        k += static_cast<std::size_t>(length);
    }
    out += tmp.substr(k);
    return out;
}

std::string composeHeaderFile(const ComposedHeader &h)
{
    using namespace layout;
    std::string out(kInfoSize, '\0');
    putField<std::uint32_t>(out, kFormat, kDiskFormat);
    putField<std::int32_t>(out, kStatus, h.status);
    // Must equal the bytes appended for the key, since the reader finds the response headers by
    // it.
    putField<std::uint64_t>(out, kNameLen, h.key.size());
    putField<std::uint64_t>(out, kEntityVersion, 1);
    putField<std::int64_t>(out, kDate, h.date * 1'000'000);
    putField<std::int64_t>(out, kExpire, h.expire * 1'000'000);
    putField<std::int64_t>(out, kRequestTime, h.date * 1'000'000);
    putField<std::int64_t>(out, kResponseTime, h.date * 1'000'000);
    putField<std::uint64_t>(out, kInode, h.inode);
    putField<std::uint64_t>(out, kDevice, h.device);
    putField<std::uint32_t>(out, kBits, h.hasBody ? 1u : 0u);
    out += h.key;
    out += h.responseHeaders;
    out += "\r\n";
    out += h.requestHeaders;
    out += "\r\n";
    return out;
}

// An empty list gives a file that parseHeaderFile calls BadLayout.
std::string composeVaryFile(std::int64_t expire, const std::vector<std::string> &headers)
{
    std::string out(12, '\0');
    putField<std::uint32_t>(out, 0, layout::kVaryFormat);
    putField<std::int64_t>(out, 4, expire * 1'000'000);
    for (const std::string &h : headers)
        out += h + "\r\n";
    out += "\r\n";
    return out;
}

}  // namespace ostrelo::admin::apache
