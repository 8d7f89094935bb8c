#pragma once

#include "admin/sqlite.h"

#include <array>
#include <cstdint>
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
    explicit CacheStore(std::filesystem::path home);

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

    // The display name of a proxy user; no value when the user is unknown or has none.
    std::optional<std::string> displayName(std::string_view user);

private:
    std::filesystem::path m_home;
    Database m_db;
    Statement m_dataVersion;
    std::int64_t m_ownChanges = 0;
};

// The URLs are indexed by this hash rather than by their text: an index of long, random texts
// makes every insert of a bulk load several times dearer.
std::int64_t urlHash(std::string_view url);

// What a listing shows of an object besides its URL, also kept packed in one column of the
// index: a listing reads three columns instead of nine, which is most of its cost. Objects never
// change once added, so the packed copy cannot disagree with the columns.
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
    // False when the bytes are not a packed listing (a damaged store).
    bool unpack(const void *data, size_t len);
};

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

// Adds to the store in one transaction. Content files are on disk before the index names them;
// when the writer is not committed, the transaction rolls back and the files it made go.
class StoreWriter final {
public:
    explicit StoreWriter(CacheStore &store);
    ~StoreWriter();
    StoreWriter(const StoreWriter &) = delete;
    StoreWriter &operator=(const StoreWriter &) = delete;

    ContentRef addContent(const void *data, size_t len);
    ContentRef addContentFromFile(const std::filesystem::path &file);
    void setDisplayName(std::string_view user, std::string_view displayName);
    std::int32_t addObject(const NewObject &object);
    void commit();

private:
    std::int64_t typeId(std::string_view type);
    std::int64_t userId(std::string_view user);
    std::optional<std::int64_t> contentByHash(const unsigned char *hash);
    std::int64_t insertContent(const unsigned char *hash, std::int64_t size);
    void placeContentFile(const std::filesystem::path &tmp, const std::filesystem::path &target);

    CacheStore &m_store;
    WriteTransaction m_tx;
    Statement m_findContent, m_insertContent, m_findType, m_insertType, m_findUser, m_insertUser, m_setDisplay,
        m_insertObject;
    std::unordered_map<std::string, std::int64_t> m_types, m_users;
    std::vector<std::filesystem::path> m_created;
    bool m_committed = false;
};

}  // namespace ostrelo::admin
