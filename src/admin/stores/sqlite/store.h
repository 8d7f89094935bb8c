#pragma once

#include "files/fd.h"
#include "files/fields.h"
#include "admin/base/sqlite.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrelo::admin {

// The cache store in the data folder: an index of cached objects in SQLite (WAL mode, so that
// several viewers and the command-line tool share it) and the contents as files in a folder
// tree beside it. Contents are shared: objects with the same bytes refer to one content file.
//
// Handles are the objects' ids: positive 32-bit integers, never reused, so a handle that a
// viewer still shows can never name another object.
class CacheStore final {
public:
    static constexpr const char *kIndexName = "cache.db";
    static constexpr const char *kContentFolder = "content";

    // Creates an empty store; fails when one is there already.
    static void create(const std::filesystem::path &home);
    static bool exists(const std::filesystem::path &home);

    // Opens the store of the data folder; a missing or damaged store is an AdminError.
    // tidy: remove the leftovers of killed programs (removeLeftovers) unless a writer runs.
    explicit CacheStore(std::filesystem::path home, bool tidy = true);

    Database &db() { return m_db; }
    const std::filesystem::path &home() const { return m_home; }
    std::filesystem::path contentFile(std::int64_t contentId) const;

    // Differs from the value of an earlier call whenever the index changed in between, through
    // this connection or another (another viewer, the command-line tool).
    std::pair<std::int64_t, std::int64_t> changeMark();
    void noteChange() { ++m_ownChanges; }

    struct ObjectContent {
        std::filesystem::path file;
        std::int64_t size = 0;
    };
    std::optional<ObjectContent> content(std::int32_t handle);

    // Removes the object from the index, then its content file when no other object shares it.
    // The index goes first: a crash in between leaves an unused file, never an entry without
    // its content. False when there is no such object.
    bool remove(std::int32_t handle);
    // Removes many objects, in transactions of a bounded number each; handles that are gone
    // already are passed over.
    void removeMany(const std::vector<std::int32_t> &handles);

    // Writes a listing block anew from the objects table, in a transaction of its own. A damaged
    // object (listing fields that are not well-formed) is an AdminError naming it.
    void rebuildListingBlock(std::int64_t block);
    // The bytes that the block should hold, from the objects table.
    std::string expectedListingBlock(std::int64_t block);

    // The removals are logged: seq (counted up from 1, never reused), handle and the packed
    // listing fields of each removed object, the last kKeptRemovals of them at least.
    static constexpr std::int64_t kKeptRemovals = 100000;
    // The seq of the last removal, 0 when none.
    std::int64_t lastRemoval();

    // Removes what killed programs left in the content folder: every file of the folder that the
    // index does not name (content files of a load that was not committed, temporary files),
    // unless a write marker shows a writer at work (its batch's files are placed before the index
    // names them). It runs under the index's write lock, so no writer is halfway through
    // meanwhile. A content folder that the last run found clean and whose time has not moved
    // since is not read again, so an open of a large store costs a look at the folders' times.
    // Gives how many files it removed.
    // everyTime: every folder, and also while a marker says a writer runs (waits for its lock).
    // dryRun: count them only.
    size_t removeLeftovers(bool everyTime = false, bool dryRun = false);

    // The display name of a proxy user; no value when the user is unknown or has none.
    std::optional<std::string> displayName(std::string_view user);

private:
    // Stores made before the listing blocks get them, once, when first opened.
    void ensureListingBlocks();
    void ensureRemovals();
    bool hasTable(std::string_view name);
    void removeFromListing(std::int32_t handle);
    void writeListingBlock(std::int64_t block, const std::string &bytes);
    // Inside a write transaction: removes the object; a content file that it alone used is
    // added to unused.
    bool removeInTransaction(std::int32_t handle, std::vector<std::int64_t> &unused);

    std::filesystem::path m_home;
    Database m_db;
    Statement m_dataVersion;
    std::int64_t m_ownChanges = 0;
};

// The URLs are indexed by this hash rather than by their text: an index of long, random texts
// makes every insert of a bulk load several times dearer.
std::int64_t urlHash(std::string_view url);

// What a listing shows of an object besides its URL, also kept packed in one column of the
// objects table and in the listing blocks below: a listing reads one value instead of nine
// columns. Objects never change once added, so the packed copies cannot disagree with the
// columns.
struct ListingFields {
    static constexpr size_t kPackedSize = 41;
    using Packed = std::array<unsigned char, kPackedSize>;

    std::int64_t size = 0;
    std::int32_t typeId = 0;
    std::int32_t userId = 0;  // 0: no user
    bool isPrivate = false;
    std::int64_t cacheTime = 0;
    std::optional<std::int64_t> lastModified;
    std::optional<std::int64_t> expires;

    Packed pack() const;
    // False when the bytes are not a packed listing (a damaged store). Inline: a listing
    // unpacks every object it passes.
    bool unpack(const void *data, size_t len);

    enum : unsigned char { kPackedPrivate = 1, kPackedLastModified = 2, kPackedExpires = 4 };
};

// The packed fields are little-endian, whatever the machine's own order.
namespace packing {

template <typename T>
T get(const unsigned char *&p)
{
    const T v = fields::load<T, std::endian::little>(p);
    p += sizeof v;
    return v;
}

}  // namespace packing

inline bool ListingFields::unpack(const void *data, size_t len)
{
    if (len != kPackedSize)
        return false;
    const auto *p = static_cast<const unsigned char *>(data);
    const auto flags = packing::get<std::uint8_t>(p);
    size = packing::get<std::int64_t>(p);
    typeId = packing::get<std::int32_t>(p);
    userId = packing::get<std::int32_t>(p);
    cacheTime = packing::get<std::int64_t>(p);
    const auto lm = packing::get<std::int64_t>(p);
    const auto ex = packing::get<std::int64_t>(p);
    isPrivate = flags & kPackedPrivate;
    lastModified = (flags & kPackedLastModified) ? std::optional<std::int64_t>(lm) : std::nullopt;
    expires = (flags & kPackedExpires) ? std::optional<std::int64_t>(ex) : std::nullopt;
    return true;
}

// What an added object refers to.
struct ContentRef {
    std::int64_t id = 0;
    std::int64_t size = 0;
};

struct NewObject {
    std::string_view url;
    std::string_view contentType;
    ContentRef content;
    std::string_view user;  // empty: no user
    bool isPrivate = false;
    std::int64_t cacheTime = 0;
    std::optional<std::int64_t> lastModified;
    std::optional<std::int64_t> expires;  // none: never goes stale
};

// The listing of every object, in handle order, packed into blocks of the index: one row per
// kBlockSpan handles holds each object's handle, packed fields and URL, one after the other. A
// search reads a few hundred large rows instead of a row per object, which made reading the
// index most of a listing's cost. The blocks are written in the transaction that adds or
// removes the objects they list, so they always agree with the objects table.
namespace listing {

constexpr std::int64_t kBlockBits = 10;
constexpr std::int64_t kBlockSpan = std::int64_t{1} << kBlockBits;
constexpr size_t kEntryHeader = 8;  // handle (4 bytes), URL length (4 bytes)
constexpr std::int64_t blockOf(std::int64_t handle) { return handle >> kBlockBits; }

// One object of a block, its URL pointing into the block's bytes.
struct Entry {
    std::int32_t handle = 0;
    const unsigned char *packed = nullptr;  // ListingFields::kPackedSize bytes
    std::string_view url;
};

// A listing block whose bytes are not well-formed. The blocks are derived from the objects
// table, so such a block is rebuilt from it (CacheStore::rebuildListingBlock).
class DamagedBlock final : public AdminError {
public:
    DamagedBlock(const std::string &message, std::int64_t block) : AdminError(message), m_block(block) {}
    std::int64_t block() const { return m_block; }

private:
    std::int64_t m_block;
};

// Appends an object's entry to a block's bytes.
void append(std::string &block, std::int32_t handle, const ListingFields::Packed &packed, std::string_view url);

// Walks a block's entries: next() gives false at the end of the bytes, and throws an AdminError
// naming the store and the block when the bytes are not well-formed.
class Reader final {
public:
    Reader(std::string_view bytes, std::int64_t block, const std::string &storePath)
        : m_bytes(bytes), m_block(block), m_storePath(storePath)
    {
    }
    bool next(Entry &entry);
    // Where the entry that next() gave last starts, and the length of its bytes.
    size_t entryStart() const { return m_start; }
    size_t entryLength() const { return m_at - m_start; }

private:
    [[noreturn]] void damaged() const;
    std::string_view m_bytes;
    std::int64_t m_block;
    const std::string &m_storePath;
    size_t m_at = 0;
    size_t m_start = 0;
};

// The entry at the start of bytes that a Reader has checked already.
inline Entry entryAt(const unsigned char *bytes)
{
    const unsigned char *p = bytes;
    Entry e;
    e.handle = packing::get<std::int32_t>(p);
    const auto urlLength = packing::get<std::uint32_t>(p);
    e.packed = p;
    e.url = {reinterpret_cast<const char *>(p + ListingFields::kPackedSize), urlLength};
    return e;
}

// Inline: a listing reads every entry of the blocks it walks.
inline bool Reader::next(Entry &entry)
{
    if (m_at == m_bytes.size())
        return false;
    const size_t left = m_bytes.size() - m_at;
    if (left < kEntryHeader + ListingFields::kPackedSize)
        damaged();
    const auto *at = reinterpret_cast<const unsigned char *>(m_bytes.data()) + m_at;
    const Entry e = entryAt(at);
    if (e.url.size() > left - kEntryHeader - ListingFields::kPackedSize || e.handle <= 0 ||
        blockOf(e.handle) != m_block)
        damaged();
    m_start = m_at;
    m_at += kEntryHeader + ListingFields::kPackedSize + e.url.size();
    entry = e;
    return true;
}

}  // namespace listing

// The packed listing fields of object id as the objects table holds them; an AdminError naming
// the store when the bytes are not packed fields.
ListingFields::Packed checkedListing(std::string_view bytes, std::int32_t id, const std::string &storePath);

class NewContentFile;

// Marks the content folder while a program writes into it (".unfinished-…", locked while the
// program runs): a marker that is not locked was left by a program that was killed, which may
// have left content files that the index does not name.
class WriteMarker final {
public:
    explicit WriteMarker(const std::filesystem::path &home);
    ~WriteMarker();
    WriteMarker(const WriteMarker &) = delete;
    WriteMarker &operator=(const WriteMarker &) = delete;
    static constexpr const char *kPrefix = ".unfinished-";

private:
    Fd m_fd;
    std::string m_path;
};

// Adds to the store in one transaction. Content files are on disk before the index names them;
// when the writer is not committed, the transaction rolls back and the files it made go.
class StoreWriter final {
public:
    explicit StoreWriter(CacheStore &store);
    ~StoreWriter();
    StoreWriter(const StoreWriter &) = delete;
    StoreWriter &operator=(const StoreWriter &) = delete;

    ContentRef addContent(const void *data, size_t len);
    // Copies the content from an open file (read from its position to its end); name is how
    // messages call it.
    ContentRef addContentFromFile(const Fd &in, const std::string &name);
    void setDisplayName(std::string_view user, std::string_view displayName);
    std::int32_t addObject(const NewObject &object);
    void commit();

private:
    std::int64_t typeId(std::string_view type);
    std::int64_t userId(std::string_view user);
    std::optional<std::int64_t> contentByHash(const unsigned char *hash);
    std::int64_t insertContent(const unsigned char *hash, std::int64_t size);
    void placeContentFile(NewContentFile &file, const std::filesystem::path &target);
    // Writes the listing block that the last objects went to.
    void flushBlock();

    CacheStore &m_store;
    WriteTransaction m_tx;
    WriteMarker m_marker;
    Statement m_findContent, m_insertContent, m_findType, m_insertType, m_findUser, m_insertUser, m_setDisplay,
        m_insertObject, m_readBlock, m_writeBlock;
    // The listing block of the objects being added (handles only grow, so each block is read
    // and written once per writer).
    std::int64_t m_block = -1;
    std::string m_blockBytes;
    std::unordered_map<std::string, std::int64_t> m_types, m_users;
    std::vector<std::filesystem::path> m_created;
    bool m_committed = false;
};

}  // namespace ostrelo::admin
