#pragma once

#include "admin/base/md5.h"
#include "admin/stores/common/httpreply.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin::squid {

using Md5Key = Md5Digest;

// swap.state of a ufs/aufs/diskd cache folder, as Squid 5 writes it on 64-bit Linux: a header
// record (op 3, version, the record size) padded to the record size, then one record per ADD
// or DEL, each of that size, native byte order.
namespace swaplog {
inline constexpr std::size_t kHeaderFields = 12;  // op, 3 bytes, version i32, record_size i32
inline constexpr std::size_t kRecordFields = 68;  // what a record needs at least
inline constexpr std::size_t kOp = 0;
inline constexpr std::size_t kFilen = 4;          // i32; the low 24 bits are the file number
inline constexpr std::size_t kTimestamp = 8;      // i64 each, up to kLastmod
inline constexpr std::size_t kLastref = 16;
inline constexpr std::size_t kExpires = 24;
inline constexpr std::size_t kLastmod = 32;
inline constexpr std::size_t kSwapFileSize = 40;  // u64: the whole swap file
inline constexpr std::size_t kRefcount = 48;      // u16
inline constexpr std::size_t kFlags = 50;         // u16
inline constexpr std::size_t kKey = 52;           // MD5, 16 bytes
inline constexpr int kOpAdd = 1;
inline constexpr int kOpDel = 2;
inline constexpr int kOpVersion = 3;
inline constexpr int kVersion = 2;
inline constexpr std::int32_t kFilenMask = 0x00FFFFFF;
}  // namespace swaplog

struct SwapLogRecord {
    std::int32_t filen = 0;
    std::int64_t timestamp = -1, lastref = -1, expires = -1, lastmod = -1;
    std::uint64_t swapFileSize = 0;
    std::uint16_t refcount = 0, flags = 0;
    Md5Key key{};
};

enum class LogFault { None, TooShort, NotSwapLog, OtherVersion, BadRecordSize };
const char *describe(LogFault fault);

// Replays a whole swap.state: ADD records add (a later ADD of the same key or the same file
// number replaces the earlier one), DEL records remove by key. The live records come out in
// file number order; a partial record at the end (Squid was writing) is passed over.
struct SwapLog {
    int recordSize = 0;
    std::vector<SwapLogRecord> live;
    std::size_t records = 0;  // ADD and DEL records read
    std::size_t skipped = 0;  // records of another op, or with a file number out of range
};
LogFault replaySwapLog(std::string_view bytes, SwapLog &out);

// <dir>/%02X/%02X/%08X with L1 first-level and L2 second-level folders, as Squid names them.
std::string swapFilePath(std::int32_t filen, int l1, int l2);

// One swap file: 0x03, the length of the metadata (i32, counting these five bytes), then
// type-length-value entries (u8 type, i32 length, value), then the stored object: the HTTP
// reply's status line and headers and its body.
namespace meta {
inline constexpr unsigned char kMagic = 0x03;
inline constexpr int kKeyMd5 = 3;
inline constexpr int kUrl = 4;
inline constexpr int kStd = 5;        // 32-bit times (old Squid): not written by Squid 5
inline constexpr int kStdLfs = 9;     // 4 x i64 times, u64 size, u16 refcount, u16 flags
inline constexpr int kVaryHeaders = 8;
inline constexpr int kObjSize = 10;   // i64: the stored object's length after the metadata
inline constexpr std::size_t kStdLfsSize = 44;
inline constexpr std::size_t kMaxMeta = 64 * 1024;
}  // namespace meta

enum class SwapFault {
    None,
    Unreadable,    // open or read failed
    Truncated,     // shorter than its metadata or the sizes it records
    NotSwapFile,   // no swap metadata: a file of another program or format
    BadMeta,       // the metadata's entries do not fit together, or the key or URL is missing
    NotHttp,       // the stored object is not an HTTP reply
    VaryMarker,    // Squid's internal marker of a reply with Vary: the variants are the objects
    Changed,       // another object than the swap.state record names, or another size
};
const char *describe(SwapFault fault);

struct SwapFileInfo {
    Md5Key key{};
    std::string url;  // untrusted bytes
    std::string varyHeaders;
    std::optional<std::int64_t> objectSize;
    bool haveStd = false;
    std::int64_t timestamp = -1, lastref = -1, expires = -1, lastmod = -1;
    std::uint32_t metaSize = 0;
    std::uint32_t replyHeadSize = 0;
    stores::ReplyHead reply;
    std::int64_t bodyOffset() const { return static_cast<std::int64_t>(metaSize) + replyHeadSize; }
};

// head: the file's first bytes (at least the metadata and the reply's head, or the whole file
// when it is shorter); fileSize: the whole file's size.
SwapFault parseSwapFile(std::string_view head, std::int64_t fileSize, SwapFileInfo &out);
// Reads what parseSwapFile needs from an open file (a few hundred bytes as a rule, never more
// than 128 KiB) and parses it.
SwapFault readSwapFile(int fd, std::int64_t fileSize, SwapFileInfo &out);
// Also checks the file against its swap.state record: the same key and the recorded size.
SwapFault checkAgainstRecord(const SwapFileInfo &info, std::int64_t fileSize, const SwapLogRecord &record);

// The MD5 key of a public GET object (what Squid files it under): MD5(method byte 1, URL), and
// with a Vary mark (one copy of a reply with Vary) the mark after the URL.
Md5Key publicKey(std::string_view url, std::string_view varyMark = {});

// The request headers that a copy's Vary mark was made of. Squid marks a copy with the headers
// its reply varies by, each `name="value"` (the value percent-escaped) or the bare name when the
// request had no such header, joined by ", ". A request with these headers (and without the
// absent ones) makes the same mark, so it selects that copy and no other.
struct VaryRequest {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> absent;
};
// No value when the mark does not read back into headers a request can carry as they were
// (a value with control characters or surrounding spaces, a damaged mark, "*").
std::optional<VaryRequest> requestOfVaryMark(std::string_view mark);

// Files as Squid writes them; tools and tests make caches with these.
struct ComposedSwapFile {
    std::string url;
    std::string replyHead;  // status line and headers with the empty line
    std::string body;
    std::int64_t timestamp = 1'700'000'000, lastref = 1'700'000'000, expires = 1'700'000'600, lastmod = -1;
    std::string varyHeaders;  // empty: no entry
    std::optional<Md5Key> key;  // default: publicKey(url)
};
std::string composeSwapFile(const ComposedSwapFile &file);
std::string composeSwapLogHeader(int recordSize = 72);
std::string composeSwapLogRecord(int op, const SwapLogRecord &record, int recordSize = 72);
// The record an ADD of a composed file writes.
SwapLogRecord recordFor(const ComposedSwapFile &file, std::int32_t filen);

}  // namespace ostrelo::admin::squid
