/*
 * Reads and composes the two binary formats of a Squid cache folder: the swap.state log and the
 * swap files it names. replaySwapLog reduces a log to its live records, swapFilePath turns a
 * record's file number into a path, readSwapFile hands growing prefixes of a file to
 * parseSwapFile, and checkAgainstRecord compares the result with the record. requestOfVaryMark
 * turns the mark of a varying copy back into request headers. The compose functions mirror the
 * parsers, so a change of layout has to be made on both sides. No state is kept between calls.
 */
#include "admin/stores/squid/swapfile.h"

#include "files/fields.h"
#include "files/readat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <unordered_map>

#include <unistd.h>

namespace ostrelo::admin::squid {
namespace {

using fields::fieldAt;
using fields::putField;
using fields::appendField;

// An MD5 digest is evenly spread already, so its first bytes serve as the hash: 8 of the 16 where
// size_t is 64 bits wide. They are copied out because a byte array need not be aligned for size_t.
// The maps still compare whole keys, so two keys that share these bytes stay apart.
struct KeyHash {
    std::size_t operator()(const Md5Key &k) const
    {
        std::size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

// The length counts the value alone, without the five bytes of type and length before it, as
// parseSwapFile expects when it steps to the next entry. An 8-byte value takes 13 bytes.
void appendTlv(std::string &out, int type, std::string_view value)
{
    out += static_cast<char>(type);
    appendField<std::int32_t>(out, static_cast<std::int32_t>(value.size()));
    out += value;
}

}  // namespace

const char *describe(LogFault fault)
{
    // Each enumerator has its case and there is no default, so a compiler can warn when a new one
    // is forgotten. The "?" below is left for values outside the enumeration.
    switch (fault) {
    case LogFault::None:
        return "a swap.state log";
    case LogFault::TooShort:
        return "shorter than a swap.state header";
    case LogFault::NotSwapLog:
        return "not a swap.state log of a ufs, aufs or diskd cache folder";
    case LogFault::OtherVersion:
        return "a swap.state log of another version";
    case LogFault::BadRecordSize:
        return "a swap.state log with a record size that Squid 5 does not write";
    }
    return "?";
}

const char *describe(SwapFault fault)
{
    switch (fault) {
    case SwapFault::None:
        return "a swap file";
    case SwapFault::Unreadable:
        return "unreadable";
    case SwapFault::Truncated:
        return "truncated";
    case SwapFault::NotSwapFile:
        return "not a Squid swap file";
    case SwapFault::BadMeta:
        return "damaged swap metadata";
    case SwapFault::NotHttp:
        return "not an HTTP reply";
    case SwapFault::VaryMarker:
        return "Squid's marker of a reply with Vary";
    case SwapFault::Changed:
        return "not the object its swap.state record names";
    }
    return "?";
}

LogFault replaySwapLog(std::string_view bytes, SwapLog &out)
{
    using namespace swaplog;
    // Cleared before the first check, so a refused log never leaves the results of an earlier one
    // behind.
    out = {};
    if (bytes.size() < kHeaderFields)
        return LogFault::TooShort;
    if (fieldAt<std::uint8_t>(bytes, kOp) != kOpVersion)
        return LogFault::NotSwapLog;
    if (fieldAt<std::int32_t>(bytes, 4) != kVersion)
        return LogFault::OtherVersion;
    // The log states its own record size, which is also the step from record to record and the
    // padded size of the header. The lower bound is 68 because the key, the last field read, ends
    // at 52 + 16.
    const std::int32_t recordSize = fieldAt<std::int32_t>(bytes, 8);
    // Squid 5 on LP64 writes 72; anything that cannot hold the fields, or is absurd, is refused.
    if (recordSize < static_cast<std::int32_t>(kRecordFields) || recordSize > 4096 || recordSize % 4 != 0)
        return LogFault::BadRecordSize;
    out.recordSize = recordSize;
    const auto size = static_cast<std::size_t>(recordSize);

    // The two maps mirror each other: each live file number has one key and each live key one file
    // number, so every removal must touch both. Example: ADD of key A as file 5, then of key B as
    // file 5, drops A; a later ADD of B as file 7 frees file 5 and leaves B at 7 alone.
    std::unordered_map<std::int32_t, SwapLogRecord> byFilen;
    std::unordered_map<Md5Key, std::int32_t, KeyHash> byKey;
    // Counts the header too, so it is one too many at most; it only sizes the maps.
    const std::size_t expected = bytes.size() / size;
    byFilen.reserve(expected);
    byKey.reserve(expected);
    // Starts behind the padded header and stops before a partial record. With 72-byte records and
    // 226 bytes, the records at 72 and 144 are read and the 10 bytes from 216 on are left.
    for (std::size_t at = size; at + size <= bytes.size(); at += size) {
        const std::string_view r = bytes.substr(at, size);
        const int op = fieldAt<std::uint8_t>(r, kOp);
        if (op != kOpAdd && op != kOpDel) {
            ++out.skipped;
            continue;
        }
        ++out.records;
        SwapLogRecord rec;
        // The sign is tested before the mask is applied, because the mask would hide it: -1 would
        // turn into file number 0x00FFFFFF. Such a record counts in both records and skipped.
        const std::int32_t rawFilen = fieldAt<std::int32_t>(r, kFilen);
        if (rawFilen < 0) {
            ++out.skipped;
            continue;
        }
        rec.filen = rawFilen & kFilenMask;
        rec.timestamp = fieldAt<std::int64_t>(r, kTimestamp);
        rec.lastref = fieldAt<std::int64_t>(r, kLastref);
        rec.expires = fieldAt<std::int64_t>(r, kExpires);
        rec.lastmod = fieldAt<std::int64_t>(r, kLastmod);
        rec.swapFileSize = fieldAt<std::uint64_t>(r, kSwapFileSize);
        rec.refcount = fieldAt<std::uint16_t>(r, kRefcount);
        rec.flags = fieldAt<std::uint16_t>(r, kFlags);
        std::memcpy(rec.key.data(), r.data() + kKey, rec.key.size());
        const auto known = byKey.find(rec.key);
        // A DEL finds its object by key; the file number to free comes from the earlier ADD, not
        // from the DEL itself. A DEL of an unknown key changes nothing.
        if (op == kOpDel) {
            if (known != byKey.end()) {
                byFilen.erase(known->second);
                byKey.erase(known);
            }
            continue;
        }
        // A newer copy of the same object, or another object in a reused file number.
        if (known != byKey.end()) {
            byFilen.erase(known->second);
            byKey.erase(known);
        }
        // Runs after the removal by key. When the same object is added again under the same
        // number, that step has already emptied the slot and nothing is found here.
        if (const auto old = byFilen.find(rec.filen); old != byFilen.end()) {
            byKey.erase(old->second.key);
            byFilen.erase(old);
        }
        byKey.emplace(rec.key, rec.filen);
        byFilen.emplace(rec.filen, rec);
    }
    out.live.reserve(byFilen.size());
    for (auto &[filen, rec] : byFilen)
        out.live.push_back(rec);
    // An unordered map yields its entries in no fixed order. File numbers are unique here, so the
    // sorted order is the same for the same log.
    std::sort(out.live.begin(), out.live.end(),
              [](const SwapLogRecord &a, const SwapLogRecord &b) { return a.filen < b.filen; });
    return LogFault::None;
}

// Both l1 and l2 must be above zero, as they divide. Example with 16 and 256: file 0x00012345
// divided by 256 is 0x123, whose low byte gives the second folder, 23; divided by 256 again it is
// 1, the first folder, 01. The path is 01/23/00012345.
std::string swapFilePath(std::int32_t filen, int l1, int l2)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X/%02X/%08X", ((filen / l2) / l2) % l1, (filen / l2) % l2,
                  static_cast<unsigned>(filen));
    return buf;
}

// Truncated has two meanings for the caller: the file itself is too short, or head did not reach
// far enough. readSwapFile tells them apart by comparing what it has read with the file size.
SwapFault parseSwapFile(std::string_view head, std::int64_t fileSize, SwapFileInfo &out)
{
    out = {};
    // No bytes from a file that has a size means that the read gave nothing; an empty file is
    // simply no swap file.
    if (head.empty())
        return fileSize == 0 ? SwapFault::NotSwapFile : SwapFault::Unreadable;
    if (static_cast<unsigned char>(head[0]) != meta::kMagic)
        return SwapFault::NotSwapFile;
    if (head.size() < 5)
        return SwapFault::Truncated;
    // The length includes the magic byte and itself, so 5 means no entries at all. The upper bound
    // keeps a damaged length from being taken for a file that needs more reading.
    const std::int32_t metaSize = fieldAt<std::int32_t>(head, 1);
    if (metaSize < 5 || static_cast<std::size_t>(metaSize) > meta::kMaxMeta)
        return SwapFault::NotSwapFile;
    if (metaSize > fileSize || static_cast<std::size_t>(metaSize) > head.size())
        return SwapFault::Truncated;
    out.metaSize = static_cast<std::uint32_t>(metaSize);

    bool haveKey = false, haveUrl = false;
    for (std::size_t at = 5; at < out.metaSize;) {
        if (at + 5 > out.metaSize)
            return SwapFault::BadMeta;
        const int type = static_cast<unsigned char>(head[at]);
        const std::int32_t len = fieldAt<std::int32_t>(head, at + 1);
        at += 5;
        // Compared with the room left instead of adding len to the position. The check above
        // guarantees that at is not beyond metaSize, so the subtraction cannot wrap.
        if (len < 0 || static_cast<std::size_t>(len) > out.metaSize - at)
            return SwapFault::BadMeta;
        const std::string_view value = head.substr(at, static_cast<std::size_t>(len));
        at += static_cast<std::size_t>(len);
        switch (type) {
        case meta::kKeyMd5:
            if (value.size() != out.key.size() || haveKey)
                return SwapFault::BadMeta;
            std::memcpy(out.key.data(), value.data(), value.size());
            haveKey = true;
            break;
        case meta::kUrl: {
            // NUL-terminated; nothing may follow the NUL.
            if (value.empty() || value.back() != '\0' || haveUrl)
                return SwapFault::BadMeta;
            const std::string_view url = value.substr(0, value.size() - 1);
            if (url.empty() || url.find('\0') != std::string_view::npos)
                return SwapFault::BadMeta;
            out.url = std::string(url);
            haveUrl = true;
            break;
        }
        case meta::kStdLfs:
            if (value.size() != meta::kStdLfsSize)
                return SwapFault::BadMeta;
            out.timestamp = fieldAt<std::int64_t>(value, 0);
            out.lastref = fieldAt<std::int64_t>(value, 8);
            out.expires = fieldAt<std::int64_t>(value, 16);
            out.lastmod = fieldAt<std::int64_t>(value, 24);
            out.haveStd = true;
            break;
        case meta::kObjSize:
            if (value.size() != 8)
                return SwapFault::BadMeta;
            out.objectSize = fieldAt<std::int64_t>(value, 0);
            break;
        case meta::kVaryHeaders:
            // Cuts at the first NUL if there is one; otherwise find gives npos and the whole value
            // is kept.
            out.varyHeaders = std::string(value.substr(0, value.find('\0')));
            break;
        default:
            break;  // entries a listing does not need (hit metering, store id, vary id...)
        }
    }
    if (!haveKey || !haveUrl)
        return SwapFault::BadMeta;
    // Example: a file of 1000 bytes with 200 of metadata stores 800. A recorded length of 900
    // means Truncated, one of 700 means Changed.
    const std::int64_t stored = fileSize - metaSize;
    // Squid records the object's length once the swap-out is done; -1 while it was unknown.
    if (out.objectSize && *out.objectSize >= 0 && *out.objectSize != stored)
        return *out.objectSize > stored ? SwapFault::Truncated : SwapFault::Changed;

    const std::string_view object = head.substr(out.metaSize);
    const auto headLength = stores::parseReplyHead(object, out.reply);
    if (!headLength) {
        // The head may lie beyond what was read only when the file goes on.
        if (object.substr(0, 5) == "HTTP/" && fileSize > static_cast<std::int64_t>(head.size()))
            return SwapFault::Truncated;
        // Fewer than five bytes may still be the start of "HTTP/". An object of "HTT", or an empty
        // one, is therefore Truncated and not NotHttp.
        if (object.size() < 5 && std::string_view("HTTP/").substr(0, object.size()) == object)
            return SwapFault::Truncated;
        return object.substr(0, 5) == "HTTP/" ? SwapFault::Truncated : SwapFault::NotHttp;
    }
    out.replyHeadSize = static_cast<std::uint32_t>(*headLength);
    // Tested before the body's length, so that a marker is reported as such whatever length it
    // states.
    if (out.reply.contentType == "x-squid-internal/vary")
        return SwapFault::VaryMarker;
    // Needs replyHeadSize, set above. With 1000 bytes, 200 of metadata and a head of 300, the body
    // has 500; a Content-Length of 600 is Truncated, while a smaller one than the body passes.
    const std::int64_t body = fileSize - out.bodyOffset();
    if (out.reply.contentLength && *out.reply.contentLength > body)
        return SwapFault::Truncated;
    return SwapFault::None;
}

SwapFault readSwapFile(int fd, std::int64_t fileSize, SwapFileInfo &out)
{
    // The metadata and the reply's head are a few hundred bytes; a second read covers a large
    // metadata block or a long head.
    std::string buf;
    std::size_t want = 4096;
    // Each round reads only the bytes that buf lacks and parses from the start again. A round that
    // ends short is continued by the next. Any result but Truncated is final, and so is Truncated
    // once the whole file is in buf.
    for (int round = 0; round < 3; ++round) {
        const std::size_t have = buf.size();
        const std::size_t target = static_cast<std::size_t>(std::min<std::int64_t>(fileSize, static_cast<std::int64_t>(want)));
        if (target > have) {
            buf.resize(target);
            const ssize_t got = readAt(fd, buf.data() + have, target - have, static_cast<off_t>(have));
            if (got < 0)
                return SwapFault::Unreadable;
            buf.resize(have + static_cast<std::size_t>(got));
        }
        const SwapFault f = parseSwapFile(buf, fileSize, out);
        if (f != SwapFault::Truncated || static_cast<std::int64_t>(buf.size()) >= fileSize)
            return f;
        want *= 6;  // 24 KiB, then 144 KiB
    }
    return parseSwapFile(buf, fileSize, out);
}

SwapFault checkAgainstRecord(const SwapFileInfo &info, std::int64_t fileSize, const SwapLogRecord &record)
{
    if (info.key != record.key)
        return SwapFault::Changed;
    // A recorded size of 0 counts as unknown and is not compared.
    if (record.swapFileSize != 0 && static_cast<std::uint64_t>(fileSize) != record.swapFileSize)
        return static_cast<std::uint64_t>(fileSize) < record.swapFileSize ? SwapFault::Truncated
                                                                          : SwapFault::Changed;
    return SwapFault::None;
}

Md5Key publicKey(std::string_view url, std::string_view varyMark)
{
    Md5Hasher h;
    // The length is given because the string is one byte of value 1, not text. The parts are
    // hashed without separators, so an empty mark gives the key of the plain URL.
    h.add(std::string_view("\1", 1));
    h.add(url);
    h.add(varyMark);
    return h.digest();
}

std::optional<VaryRequest> requestOfVaryMark(std::string_view mark)
{
    // Capital letters are not accepted: names in a mark are expected in lower case.
    const auto isToken = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    };
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    VaryRequest out;
    if (mark.empty())
        return std::nullopt;
    // Example: accept-encoding="gzip,%20br", user-agent. The first name ends at '=', its value
    // runs to the closing quote and decodes to "gzip, br", so the comma inside does not split it.
    // After ", " the name user-agent meets the end of the mark and goes to absent.
    for (std::size_t at = 0;;) {
        std::size_t end = at;
        while (end < mark.size() && mark[end] != '=' && mark[end] != ',')
            ++end;
        const std::string_view name = mark.substr(at, end - at);
        if (name.empty() || name == "*" ||
            !std::all_of(name.begin(), name.end(), [&](char c) { return isToken(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        if (end < mark.size() && mark[end] == '=') {
            if (end + 1 >= mark.size() || mark[end + 1] != '"')
                return std::nullopt;
            const std::size_t close = mark.find('"', end + 2);
            if (close == std::string_view::npos)
                return std::nullopt;
            std::string value;
            for (std::size_t i = end + 2; i < close; ++i) {
                if (mark[i] != '%') {
                    value += mark[i];
                    continue;
                }
                // Both digits must lie before the closing quote, so a value ending in %4 is
                // refused.
                if (i + 2 >= close || hex(mark[i + 1]) < 0 || hex(mark[i + 2]) < 0)
                    return std::nullopt;
                value += static_cast<char>(hex(mark[i + 1]) * 16 + hex(mark[i + 2]));
                i += 2;
            }
            // A request cannot carry these as they were: the header line would end, or the
            // spaces would be taken as the line's own.
            for (const char c : value)
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                    return std::nullopt;
            if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                   value.back() == '\t'))
                return std::nullopt;
            out.headers.emplace_back(std::string(name), std::move(value));
            at = close + 1;
        } else {
            out.absent.emplace_back(name);
            at = end;
        }
        if (at == mark.size())
            return out;
        if (mark[at] != ',')
            return std::nullopt;
        // A mark that ends in a comma is not accepted: the next turn finds an empty name and gives
        // no value.
        ++at;
        if (at < mark.size() && mark[at] == ' ')
            ++at;
    }
}

std::string composeSwapFile(const ComposedSwapFile &f)
{
    const Md5Key key = f.key ? *f.key : publicKey(f.url, f.varyHeaders);
    std::string tlv;
    appendTlv(tlv, meta::kKeyMd5, std::string_view(reinterpret_cast<const char *>(key.data()), key.size()));
    // The bytes not set below stay zero: the size at 32 and the flags at 42. The 1 at 40 is the
    // reference count.
    std::string std(meta::kStdLfsSize, '\0');
    putField<std::int64_t>(std, 0, f.timestamp);
    putField<std::int64_t>(std, 8, f.lastref);
    putField<std::int64_t>(std, 16, f.expires);
    putField<std::int64_t>(std, 24, f.lastmod);
    putField<std::uint16_t>(std, 40, 1);
    appendTlv(tlv, meta::kStdLfs, std);
    appendTlv(tlv, meta::kUrl, f.url + std::string(1, '\0'));
    std::string size;
    // Head plus body is what parseSwapFile computes as file size minus metadata, so a composed
    // file passes its length check.
    appendField<std::int64_t>(size, static_cast<std::int64_t>(f.replyHead.size() + f.body.size()));
    appendTlv(tlv, meta::kObjSize, size);
    if (!f.varyHeaders.empty())
        appendTlv(tlv, meta::kVaryHeaders, f.varyHeaders);
    std::string out;
    out += static_cast<char>(meta::kMagic);
    appendField<std::int32_t>(out, static_cast<std::int32_t>(5 + tlv.size()));
    out += tlv;
    out += f.replyHead;
    out += f.body;
    return out;
}

std::string composeSwapLogHeader(int recordSize)
{
    // The zero bytes fill the header up to a full record, since replaySwapLog looks for the first
    // record at recordSize.
    std::string out(static_cast<std::size_t>(recordSize), '\0');
    out[0] = static_cast<char>(swaplog::kOpVersion);
    putField<std::int32_t>(out, 4, swaplog::kVersion);
    putField<std::int32_t>(out, 8, recordSize);
    return out;
}

std::string composeSwapLogRecord(int op, const SwapLogRecord &r, int recordSize)
{
    using namespace swaplog;
    std::string out(static_cast<std::size_t>(recordSize), '\0');
    out[kOp] = static_cast<char>(op);
    putField<std::int32_t>(out, kFilen, r.filen);
    putField<std::int64_t>(out, kTimestamp, r.timestamp);
    putField<std::int64_t>(out, kLastref, r.lastref);
    putField<std::int64_t>(out, kExpires, r.expires);
    putField<std::int64_t>(out, kLastmod, r.lastmod);
    putField<std::uint64_t>(out, kSwapFileSize, r.swapFileSize);
    putField<std::uint16_t>(out, kRefcount, r.refcount);
    putField<std::uint16_t>(out, kFlags, r.flags);
    // The key ends at byte 68, so recordSize must be at least that.
    std::memcpy(out.data() + kKey, r.key.data(), r.key.size());
    return out;
}

SwapLogRecord recordFor(const ComposedSwapFile &file, std::int32_t filen)
{
    SwapLogRecord r;
    r.filen = filen;
    r.timestamp = file.timestamp;
    r.lastref = file.lastref;
    r.expires = file.expires;
    r.lastmod = file.lastmod;
    // Composes the whole file just to measure it, so the size is the one that checkAgainstRecord
    // will compare with.
    r.swapFileSize = composeSwapFile(file).size();
    r.refcount = 1;
    r.key = file.key ? *file.key : publicKey(file.url, file.varyHeaders);
    return r;
}

}  // namespace ostrelo::admin::squid
