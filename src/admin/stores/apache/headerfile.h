#pragma once

#include "admin/stores/common/httpreply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin::apache {

// A ".header" file of mod_cache_disk (Apache httpd 2.4) on 64-bit Linux, native byte order.
//
// The plain form: the disk_cache_info_t structure (format 6), the cache key (name_len bytes,
// the URL as mod_cache keys it, "http://host:port/path?query"), the response headers as
// "Name: value" CR LF lines with an empty line, then the request headers the same way. The body
// is the ".data" file of the same name, whose inode and device the structure records.
//
// The Vary form: format 5, the expiry (apr_time_t), then the names of the varying request
// headers, one a line, with an empty line. The variants are plain ".header" files in the
// folder "<name>.header.vary".
namespace layout {
inline constexpr std::size_t kInfoSize = 120;
inline constexpr std::size_t kFormat = 0;         // u32
inline constexpr std::size_t kStatus = 4;         // int
inline constexpr std::size_t kNameLen = 8;        // apr_size_t
inline constexpr std::size_t kEntityVersion = 16;
inline constexpr std::size_t kDate = 24;          // apr_time_t (microseconds) each, up to kResponseTime
inline constexpr std::size_t kExpire = 32;
inline constexpr std::size_t kRequestTime = 40;
inline constexpr std::size_t kResponseTime = 48;
inline constexpr std::size_t kInode = 56;         // apr_ino_t
inline constexpr std::size_t kDevice = 64;        // apr_dev_t
inline constexpr std::size_t kBits = 72;          // has_body:1, header_only:1
inline constexpr std::uint32_t kDiskFormat = 6;
inline constexpr std::uint32_t kVaryFormat = 5;
inline constexpr std::size_t kMaxName = 16 * 1024;
inline constexpr std::size_t kMaxHeader = 256 * 1024;
}  // namespace layout

enum class HeaderFault {
    None,
    Unreadable,
    Truncated,    // shorter than its structure, key or header lines
    OtherFormat,  // a format number mod_cache_disk 2.4 does not write: another program's file
    BadLayout,    // lengths or header lines not as mod_cache_disk writes them
    NoBody,       // an entry stored without its body (a HEAD reply)
    BodyMismatch, // the .data file is missing, is not the one the header names, or is too short
};
const char *describe(HeaderFault fault);

struct HeaderInfo {
    bool isVary = false;
    // Vary form
    std::vector<std::string> varyHeaders;
    // Plain form
    int status = 0;
    std::string key;  // untrusted bytes
    std::int64_t date = 0, expire = 0, requestTime = 0, responseTime = 0;  // seconds
    std::uint64_t inode = 0, device = 0;
    bool hasBody = false, headerOnly = false;
    stores::ReplyHead reply;
    std::string responseHeaders, requestHeaders;  // the stored lines, each block with its empty line
    std::size_t headerSize = 0;  // bytes of the file that were parsed
};

// The whole .header file (mod_cache_disk writes them whole, a few hundred bytes).
HeaderFault parseHeaderFile(std::string_view bytes, HeaderInfo &out);
HeaderFault readHeaderFile(int fd, HeaderInfo &out);

// The URL of a key: mod_cache ends a key without a query with "?", which is not part of it.
std::string keyUrl(std::string_view key);

// The name mod_cache_disk gives a key's files: MD5 in 22 characters of [A-Za-z0-9_@], the first
// levels x length of them as folders ("ab/cd/efgh...").
std::string hashedName(std::string_view key, int levels, int length);
bool isHashChar(char c);

// Files as mod_cache_disk writes them; tools and tests make caches with these.
struct ComposedHeader {
    std::string key;
    int status = 200;
    std::string responseHeaders;  // "Name: value\r\n" lines, without the empty line
    std::string requestHeaders = "Host: origin.example\r\n";
    std::int64_t date = 1'700'000'000, expire = 1'700'000'600;
    std::uint64_t inode = 0, device = 0;
    bool hasBody = true;
};
std::string composeHeaderFile(const ComposedHeader &h);
std::string composeVaryFile(std::int64_t expire, const std::vector<std::string> &headers);

}  // namespace ostrelo::admin::apache
