#pragma once

#include "admin/stores/nginx/cachefile.h"
#include "admin/stores/nginx/pathindex.h"
#include "files/fd.h"
#include "admin/object/objectstore.h"
#include "admin/stores/nginx/purge.h"
#include "admin/base/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrelo::admin::nginx {

struct NginxSettings {
    std::filesystem::path cacheDir;
    std::vector<int> levels;  // empty: any layout nginx can make (up to three levels of 1 or 2)
    std::string purgeUrl;     // empty: delete unlinks
    std::filesystem::path indexFile;
};

// A real nginx proxy cache, seen through an index of what was read from it.
//
// nginx keeps no list of its files that another program could read, so a listing walks the
// cache folder (getdents and lstat, no file contents; the first-level folders on several
// threads, as the lstat of every file is most of the cost) and compares each file's identity
// (device, inode, modification time, size) with the index; only new and changed files are
// opened and their headers parsed. Files that are not entries (temporary files, other names, symbolic
// links, damaged or foreign files) are never listed; damaged ones are remembered too, so they
// are not read again either. The index is SQLite, outside the cache folder: nginx's loader
// deletes every file in the cache folder that it cannot parse, and nothing of ours may be there.
//
// Handles are the index's row ids (positive, AUTOINCREMENT, so never used twice). An entry
// keeps its handle while its file stays at the same path with the same key, also when nginx
// refreshes it; a path that comes to hold another key (or a damaged file that becomes a good
// one) gets a new handle. Several processes may share one index: a file's handle is whatever
// the index holds for its path.
class NginxCache final {
public:
    explicit NginxCache(NginxSettings settings);
    ~NginxCache();
    NginxCache(const NginxCache &) = delete;
    NginxCache &operator=(const NginxCache &) = delete;

    static constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

    struct Entry {
        std::int32_t id = 0;
        bool usable = false;  // false: a file that is not a listable entry
        bool isPrivate = false;
        bool dead = false;    // removed; the slot goes at the next compaction
        std::uint32_t dir = 0;
        FileName name{};
        std::uint32_t type = 0;
        std::uint32_t bodyStart = 0;
        std::uint32_t seen = 0;
        std::int64_t dev = 0, ino = 0, mtimeNs = 0, fileSize = 0;
        std::int64_t validSec = 0, date = 0, lastModified = kNoTime;
        std::string key;
        std::int64_t bodySize() const { return fileSize - bodyStart; }
    };

    struct RefreshSummary {
        std::size_t files = 0;     // cache files found
        std::size_t parsed = 0;    // of them, read because they were new or changed
        std::size_t rejected = 0;  // of them, not entries that can be listed
        std::size_t vanished = 0;  // index entries whose files were gone
        // Folders and files this account may not read: not damaged, not listed, counted apart.
        std::size_t unreadableFolders = 0;
        std::size_t unreadableFiles = 0;
        std::string firstUnreadable;  // the first of them, relative to the cache folder, and why
        std::string unreadableReason;
    };
    // Walks the cache folder and brings the index up to date.
    RefreshSummary refresh();

    // Ordered by handle; dead and unusable slots included. Indexes stay valid until the next
    // refresh (see layoutGeneration).
    const std::vector<Entry> &entries() const { return m_entries; }
    std::uint64_t layoutGeneration() const { return m_generation; }
    const std::string &typeName(std::uint32_t type) const { return m_types[type]; }
    // Relative to the cache folder, and absolute.
    std::string relativePath(const Entry &e) const;
    std::string filePath(const Entry &e) const;
    const std::string &root() const { return m_rootText; }

    // The body of an entry, re-validated on disk: no value when the handle is unknown, or its
    // file is gone or now holds another key.
    using Body = ObjectStore::Body;
    std::optional<Body> openBody(std::int32_t handle);
    // The stored status line, headers and times of the file, while it still holds the entry.
    std::optional<StoredObject> storedObject(std::int32_t handle);

    // Deletes an entry: through the purge URL when one is set and the key allows it, else by
    // unlinking its file. False when the handle is unknown (or its path now holds another key);
    // failures of the purge request or the unlink are AdminErrors.
    bool remove(std::int32_t handle);

    const NginxSettings &settings() const { return m_settings; }

    // What a look at a cache folder finds, before it is configured: the layouts (levels) its
    // cache files lie at, how many of those files were looked at and how many of them parse as
    // nginx's, and whether anything else is there. Stops after a few thousand files.
    struct Survey {
        std::vector<std::vector<int>> layouts;  // distinct, in the order found
        std::size_t cacheFiles = 0, parsed = 0, others = 0;
    };
    static Survey survey(const std::filesystem::path &dir);
    // An AdminError saying why, when the folder's files do not fit the levels (none given: any
    // layout, but the files must be nginx's). An empty folder fits any levels: nginx has cached
    // nothing yet.
    static void checkLayout(const std::filesystem::path &dir, const std::vector<int> &levels);

    // What a scan of the cache folder finds, before it is compared with the index.
    struct Stat {
        std::int64_t dev = 0, ino = 0, mtimeNs = 0, size = 0;
        bool operator==(const Stat &o) const = default;
    };
    struct ScannedFile {
        FileName name;
        Stat st;
    };
    struct ScannedDir {
        std::string rel;
        std::vector<ScannedFile> files;
    };
    // A folder the scan could not open or list.
    struct UnreadableDir {
        std::string rel;
        int error = 0;
    };

private:
    struct Walk;

    void openIndex();
    void load();
    std::uint32_t internDir(const std::string &dir);
    std::uint32_t internType(const std::string &type);
    void merge(Walk &walk, int rootFd, const ScannedDir &dir);
    void record(Walk &walk, std::uint32_t dirId, const FileName &name, const Stat &st, FileFault fault,
                const CacheFileInfo &info);
    void beginBatch(Walk &walk);
    void endBatch(Walk &walk);
    std::int64_t dataVersion();
    void sortAndCompact();
    Entry *find(std::int32_t handle);
    // Opens a folder below the cache folder, following no symbolic link.
    static Fd openBelow(int rootFd, const std::string &rel);
    Fd openEntryFolder(const Entry &e) const;
    void forget(Entry &e);

    NginxSettings m_settings;
    std::string m_rootText;
    std::optional<PurgeEndpoint> m_purge;
    Database m_db;
    Statement m_selectByPath, m_insert, m_update, m_deleteById, m_dataVersion;
    std::int64_t m_knownVersion = 0;

    std::vector<Entry> m_entries;
    PathIndex m_byPath;
    std::vector<std::string> m_dirs;
    std::unordered_map<std::string, std::uint32_t> m_dirIds;
    std::vector<std::string> m_types;
    std::unordered_map<std::string, std::uint32_t> m_typeIds;
    std::size_t m_dead = 0;
    std::uint32_t m_walk = 0;
    std::uint64_t m_generation = 0;
};

}  // namespace ostrelo::admin::nginx
