#pragma once

#include "files/fd.h"
#include "admin/object/objectstore.h"
#include "admin/base/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrelo::admin::stores {

inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// What a kind's reader found in one object's files.
struct ObjectInfo {
    std::string url;  // untrusted bytes
    std::string contentType;
    bool isPrivate = false;
    std::int64_t bodySize = 0;
    std::int64_t date = kNoTime, expires = kNoTime, lastModified = kNoTime;
};

// One object's place in the cache as a scan finds it: its main file (relative to the cache
// folder) and a text that changes whenever the object may have changed (file identities, the
// log record that names it). Equal identities mean the object need not be read again.
struct Candidate {
    std::string path;
    std::string identity;
};

using Body = ObjectStore::Body;

// A kind's remove that did remove the object, but has something the user must hear of (the
// proxy released more than it was asked to): the entry goes, and the message reaches the caller.
class RemovedWithNote final : public AdminError {
public:
    using AdminError::AdminError;
};

// A kind of proxy cache kept in files that another program writes (Squid's cache folders,
// mod_cache_disk's CacheRoot). Nothing of it writes into the cache folder.
class FileCacheKind {
public:
    virtual ~FileCacheKind() = default;
    // "Squid", "Apache": how messages name the cache.
    virtual const char *name() const = 0;
    // The cache folder, made absolute; the index remembers it and starts anew for another.
    virtual const std::string &root() const = 0;
    // Every object the cache holds now (one bad file never stops a scan).
    virtual std::vector<Candidate> scan() = 0;
    // Reads one candidate's files; no value when they are not an object that can be listed.
    virtual std::optional<ObjectInfo> read(const Candidate &candidate) = 0;
    // Opens the body of an object listed from path, re-validated: no value when the files no
    // longer hold that object (known is what the listing read).
    virtual std::optional<Body> openBody(const std::string &path, const ObjectInfo &known) = 0;
    // What the files keep of the object beside its body, re-validated as openBody is.
    virtual std::optional<StoredObject> storedObject(const std::string &path, const ObjectInfo &known) = 0;
    // Removes the object from the cache in the way its server supports; failures are
    // AdminErrors that say why, and then nothing has been touched (but RemovedWithNote). copies: the paths of the
    // other objects listed under the same URL (a reply's Vary copies), which must stay.
    virtual void remove(const std::string &path, const ObjectInfo &known, const std::vector<std::string> &copies) = 0;
    // The absolute path of a candidate's file, for LocPath.
    virtual std::string filePath(const std::string &path) const { return root() + "/" + path; }
};

// A file cache seen through an index of what was read from it, kept in a SQLite file outside
// the cache folder: a listing scans the cache and reads only objects whose identity changed.
// Handles are the index's row ids (AUTOINCREMENT, never used twice); an object keeps its handle
// while its file keeps its path and its URL.
class FileStore final {
public:
    FileStore(std::unique_ptr<FileCacheKind> kind, const std::filesystem::path &indexFile);
    ~FileStore();
    FileStore(const FileStore &) = delete;
    FileStore &operator=(const FileStore &) = delete;

    struct Entry {
        std::int32_t id = 0;
        bool usable = false;  // false: a file that is not a listable object (not read again)
        std::uint32_t seen = 0;
        std::string path;
        std::string identity;
        ObjectInfo info;
    };
    struct RefreshSummary {
        std::size_t files = 0;     // candidates the scan found
        std::size_t parsed = 0;    // of them, read because they were new or changed
        std::size_t rejected = 0;  // of them, not objects that can be listed
        std::size_t vanished = 0;  // index entries whose objects were gone
    };
    RefreshSummary refresh();

    // Ordered by handle; valid until the next refresh or remove (see generation).
    const std::vector<Entry> &entries() const { return m_entries; }
    std::uint64_t generation() const { return m_generation; }
    FileCacheKind &kind() { return *m_kind; }
    const FileCacheKind &kind() const { return *m_kind; }

    // No value when the handle is unknown or its files no longer hold the object.
    std::optional<Body> openBody(std::int32_t handle);
    std::optional<StoredObject> storedObject(std::int32_t handle);
    // False when the handle is unknown; failures of the kind's remove are AdminErrors.
    bool remove(std::int32_t handle);

private:
    void load();
    Entry *find(std::int32_t handle);
    void write(Entry &e, bool fresh);
    void erase(const Entry &e);

    std::unique_ptr<FileCacheKind> m_kind;
    Database m_db;
    Statement m_insert, m_deleteById;
    std::vector<Entry> m_entries;
    std::unordered_map<std::string, std::size_t> m_byPath;
    std::uint32_t m_walk = 0;
    std::uint64_t m_generation = 0;
};

// Makes the index file's folder and the file itself (mode 0600) outside the cache folder, and
// returns its absolute path; an AdminError when it would lie inside it.
std::string prepareIndexFile(const std::filesystem::path &index, const std::string &cacheRoot, const char *kindName);
// The cache folder, made canonical; an AdminError naming it when it is not a folder.
std::string canonicalFolder(const std::filesystem::path &dir, const char *what);

}  // namespace ostrelo::admin::stores
