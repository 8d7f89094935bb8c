#pragma once

#include "admin/object/urlparts.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelo::admin::nginx {

// One file of an nginx proxy_cache, as nginx 1.22 writes it on 64-bit Linux: a native binary
// header (ngx_http_file_cache_header_t, version 5 since nginx 1.11.10), then "\nKEY: ", the
// cache key and "\n"; from header_start to body_start the upstream response's status line and
// headers as received; from body_start to the end the body, de-chunked.
//
// The field offsets are those of the structure on LP64 (time_t and ngx_uint_t of 8 bytes); a
// cache written by a 32-bit nginx does not parse, which shows as files of another version.
namespace layout {
inline constexpr std::size_t kHeaderSize = 336;
inline constexpr std::size_t kVersion = 0;        // ngx_uint_t
inline constexpr std::size_t kValidSec = 8;       // time_t each, up to kDate
inline constexpr std::size_t kUpdatingSec = 16;
inline constexpr std::size_t kErrorSec = 24;
inline constexpr std::size_t kLastModified = 32;  // -1 when the response had no Last-Modified
inline constexpr std::size_t kDate = 40;
inline constexpr std::size_t kCrc32 = 48;         // u_int32_t
inline constexpr std::size_t kValidMsec = 52;     // u_short each, up to kBodyStart
inline constexpr std::size_t kHeaderStart = 54;
inline constexpr std::size_t kBodyStart = 56;
inline constexpr std::size_t kEtagLen = 58;       // u_char, then etag[128]
inline constexpr std::size_t kEtag = 59;
inline constexpr std::size_t kVaryLen = 187;      // u_char, then vary[128]
inline constexpr std::size_t kVary = 188;
inline constexpr std::size_t kVariant = 316;      // u_char[16]
inline constexpr std::uint64_t kCurrentVersion = 5;
inline constexpr std::string_view kKeyPrefix = "\nKEY: ";
// What a file needs at least: the header, the key line of an empty key.
inline constexpr std::size_t kSmallestHeaderStart = kHeaderSize + 6 + 1;
}  // namespace layout

// Why a file is not a cache entry that can be listed.
enum class FileFault {
    None,
    Unreadable,    // open or read failed
    Truncated,     // shorter than its own header says, or its body shorter than Content-Length
    OtherVersion,  // another header version (another nginx, another machine word size)
    BadLayout,     // header_start and body_start, the key line: not as nginx writes them
    BodyPastEnd,   // body_start lies beyond the end of the file
    NotHttp,       // the stored response is not an HTTP status line and headers (fastcgi_cache)
};
const char *describe(FileFault fault);

struct CacheFileInfo {
    std::string key;          // untrusted bytes
    std::string contentType;  // the stored Content-Type, trimmed; empty when the response had none
    bool isPrivate = false;   // Cache-Control: private
    int status = 0;
    std::int64_t validSec = 0;
    std::int64_t updatingSec = 0, errorSec = 0;  // stale_while_revalidate, stale_if_error
    std::int64_t date = 0;
    std::optional<std::int64_t> lastModified;
    std::uint32_t headerStart = 0;
    std::uint32_t bodyStart = 0;
    std::array<unsigned char, 16> variant{};
    std::string vary;             // the Vary value nginx keeps in the header, when it had one
    std::string contentEncoding;  // the stored Content-Encoding, trimmed; empty when none
};

// head: the file's first bytes, at least its body_start bytes (or the whole file, when it is
// shorter); fileSize: the file's whole size.
FileFault parseCacheFile(std::string_view head, std::int64_t fileSize, CacheFileInfo &out);

// Reads what parseCacheFile needs from an open file (a few hundred bytes as a rule, never more
// than 64 KiB) and parses it; head, when given, receives the bytes read.
FileFault readCacheFile(int fd, std::int64_t fileSize, CacheFileInfo &out, std::string *head = nullptr);

using FileName = std::array<unsigned char, 16>;

// nginx names each file by 32 lower-case hex digits: the MD5 of the key, or for the variants
// of a response with Vary the variant hash. Anything else in a cache folder (temporary files
// "<md5>.0000000001", a temporary folder) is not an entry.
bool parseFileName(std::string_view name, FileName &out);
std::string fileNameText(const FileName &name);

// A key of the form scheme://host/... (nginx's default key) splits into its host and the local
// part (path and query); any other key has no host, and all of it is the local part.
using KeyParts = UrlParts;
inline KeyParts splitKey(std::string_view key)
{
    return splitUrl(key, kKeyUrlRules);
}

// A cache file as nginx writes it. Tools and tests use it to make caches.
struct ComposedFile {
    std::string key;
    std::string responseHead;  // status line and headers, with the empty line that ends them
    std::string body;
    std::int64_t validSec = 0;
    std::int64_t updatingSec = 0, errorSec = 0;
    std::int64_t date = 0;
    std::int64_t lastModified = -1;
    std::uint64_t version = layout::kCurrentVersion;
    FileName variant{};
    std::string vary;
};
std::string composeCacheFile(const ComposedFile &file);

}  // namespace ostrelo::admin::nginx
