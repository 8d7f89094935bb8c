/*
 * Keeps an index of a proxy cache's files in SQLite, with a copy of its rows in memory that
 * lookups use. The constructor prepares the file and loads what an earlier run recorded; refresh
 * then asks the FileCacheKind for the files present, reads those that are new or changed, and
 * drops the ones gone. m_entries stays sorted by id, which is the handle, and m_byPath maps a path
 * to a position in it, so when positions change the map is rebuilt and m_generation raised. Bodies
 * and deletions go through the kind, by the entry that find returns.
 */
#include "admin/stores/common/filestore.h"

#include "admin/base/datahome.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace ostrelo::admin::stores {
namespace {

// Rows written per transaction while a refresh records what it read: the index stays usable by
// other processes during the first listing of a large cache.
constexpr std::size_t kBatchRows = 5000;
// Part of the stamp in meta. A new value empties objects but leaves the table's columns as they
// are, so a change of columns needs more than a new number.
constexpr const char *kFormat = "1";

std::int64_t timeOrNull(const Statement &s, int column)
{
    return s.isNull(column) ? kNoTime : s.int64At(column);
}

void bindTime(Statement &s, int index, std::int64_t t)
{
    if (t == kNoTime)
        s.bindNull(index);
    else
        s.bind(index, t);
}

}  // namespace

std::string canonicalFolder(const std::filesystem::path &dir, const char *what)
{
    if (dir.empty())
        throw AdminError(std::string("No ") + what + " is configured");
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(dir, ec);
    if (ec)
        throw AdminError(std::string("The ") + what + " '" + dir.string() + "' cannot be opened: " + ec.message());
    if (!std::filesystem::is_directory(root, ec))
        throw AdminError(std::string("The ") + what + " '" + dir.string() + "' is not a folder");
    return root.string();
}

// cacheRoot must be free of links and dots already, since only the index path is resolved here and
// the two are then compared as text.
std::string prepareIndexFile(const std::filesystem::path &index, const std::string &cacheRoot, const char *kindName)
{
    if (index.empty())
        throw AdminError(std::string("No ") + kindName + " index file is configured");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(index), ec);
    if (ec)
        throw AdminError(std::string("The ") + kindName + " index '" + index.string() + "' cannot be used: " +
                         ec.message());
    const std::filesystem::path rel = absolute.lexically_relative(cacheRoot);
    // For the root /c an index /c/x.db gives "x.db" and is refused, while /d/x.db gives
    // "../d/x.db" and passes.
    if (!rel.empty() && *rel.begin() != "..")
        throw AdminError(std::string("The ") + kindName + " index '" + index.string() +
                         "' lies inside the cache folder '" + cacheRoot +
                         "', where nothing but the proxy's own files may be: keep it in the data folder");
    ensurePrivateFolder(absolute.parent_path());
    // The URLs are what users asked for: the index is the user's alone.
    const int fd = ::open(absolute.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Creating the file here makes 0600 hold from the start, before SQLite opens it. Without
    // O_TRUNC an index from an earlier run keeps its rows.
    if (fd < 0)
        throw AdminError(std::string("The ") + kindName + " index '" + absolute.string() +
                         "' cannot be written: " + errnoText(errno));
    ::close(fd);
    return absolute.string();
}

// m_kind must be declared ahead of m_db in the class: members are initialised in that order, and
// m_db's initialiser calls m_kind.
FileStore::FileStore(std::unique_ptr<FileCacheKind> kind, const std::filesystem::path &indexFile)
    : m_kind(std::move(kind)), m_db(prepareIndexFile(indexFile, m_kind->root(), m_kind->name()), true)
{
    m_db.exec("PRAGMA journal_mode=WAL");
    // In WAL mode a power cut may lose the latest commits without damaging the file; the next
    // refresh reads those cache files again.
    m_db.exec("PRAGMA synchronous=NORMAL");
    m_db.exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // AUTOINCREMENT keeps SQLite from giving a deleted id out again, so an old handle does not
    // come to mean another object.
    m_db.exec("CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, "
              "identity BLOB NOT NULL, usable INTEGER NOT NULL, url BLOB, type TEXT, private INTEGER, "
              "body_size INTEGER, date INTEGER, expires INTEGER, lastmod INTEGER)");
    {
        // An index of another cache folder, or of another format, starts anew.
        WriteTransaction tx(m_db);
        Statement get(m_db, "SELECT value FROM meta WHERE key = ?");
        const std::string stamp = std::string(kFormat) + " " + m_kind->name() + " " + m_kind->root();
        get.bind(1, std::string_view("cache"));
        const bool same = get.step() && get.textAt(0) == stamp;
        get.reset();
        if (!same) {
            m_db.exec("DELETE FROM objects");
            Statement put(m_db, "INSERT OR REPLACE INTO meta(key, value) VALUES('cache', ?)");
            put.bind(1, stamp).run();
        }
        tx.commit();
    }
    m_insert = Statement(m_db, "INSERT OR REPLACE INTO objects(id, path, identity, usable, url, type, private, "
                               "body_size, date, expires, lastmod) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    m_deleteById = Statement(m_db, "DELETE FROM objects WHERE id = ?");
    load();
}

FileStore::~FileStore() = default;

void FileStore::load()
{
    m_entries.clear();
    m_byPath.clear();
    ReadTransaction tx(m_db);
    Statement all(m_db, "SELECT id, path, identity, usable, url, type, private, body_size, date, expires, lastmod "
                        "FROM objects ORDER BY id");
    while (all.step()) {
        Entry e;
        e.id = static_cast<std::int32_t>(all.int64At(0));
        e.path = std::string(all.textAt(1));
        e.identity = std::string(all.blobAt(2));
        e.usable = all.int64At(3) != 0;
        e.info.url = std::string(all.blobAt(4));
        e.info.contentType = std::string(all.textAt(5));
        e.info.isPrivate = all.int64At(6) != 0;
        e.info.bodySize = all.int64At(7);
        e.info.date = timeOrNull(all, 8);
        e.info.expires = timeOrNull(all, 9);
        e.info.lastModified = timeOrNull(all, 10);
        m_byPath.emplace(e.path, m_entries.size());
        m_entries.push_back(std::move(e));
    }
    ++m_generation;
}

// With fresh, a NULL id makes SQLite choose one, which is copied back to e. Without it, the row
// with e's id is replaced and the handle stays.
void FileStore::write(Entry &e, bool fresh)
{
    if (fresh)
        m_insert.bindNull(1);
    else
        m_insert.bind(1, e.id);
    m_insert.bind(2, e.path);
    m_insert.bindBlob(3, e.identity.data(), e.identity.size());
    m_insert.bind(4, e.usable ? 1 : 0);
    m_insert.bindBlob(5, e.info.url.data(), e.info.url.size());
    m_insert.bind(6, e.info.contentType);
    m_insert.bind(7, e.info.isPrivate ? 1 : 0);
    m_insert.bind(8, e.info.bodySize);
    bindTime(m_insert, 9, e.info.date);
    bindTime(m_insert, 10, e.info.expires);
    bindTime(m_insert, 11, e.info.lastModified);
    m_insert.run();
    if (fresh)
        e.id = static_cast<std::int32_t>(m_db.lastInsertId());
}

void FileStore::erase(const Entry &e)
{
    m_deleteById.bind(1, e.id).run();
}

// Marks what the scan finds with this walk's number; an entry left with an older one has no file
// any more. Removals from m_entries wait until the end, so the positions in m_byPath hold
// throughout the loops.
FileStore::RefreshSummary FileStore::refresh()
{
    RefreshSummary summary;
    const std::vector<Candidate> candidates = m_kind->scan();
    summary.files = candidates.size();
    const std::uint32_t walk = ++m_walk;
    bool layoutChanged = false;

    // Opened at the first change, so a refresh that finds none begins no write transaction.
    std::optional<WriteTransaction> tx;
    std::size_t batch = 0;
    // Counts a change and commits at 5000. With 12000 new files there are commits after 5000 and
    // 10000, and the last 2000 rows are committed after the loops.
    auto written = [&] {
        if (!tx)
            tx.emplace(m_db);
        if (++batch >= kBatchRows) {
            tx->commit();
            tx.reset();
            batch = 0;
        }
    };
    for (const Candidate &c : candidates) {
        const auto known = m_byPath.find(c.path);
        if (known != m_byPath.end()) {
            Entry &e = m_entries[known->second];
            if (e.seen == walk)
                continue;  // the same path twice in one scan
            if (e.identity == c.identity) {
                e.seen = walk;
                continue;
            }
        }
        ++summary.parsed;
        // A file the kind gives no info for is kept as well, with usable false, so that it is not
        // read again until its identity changes.
        std::optional<ObjectInfo> info = m_kind->read(c);
        if (!info)
            ++summary.rejected;
        if (!tx)
            tx.emplace(m_db);
        if (known != m_byPath.end()) {
            Entry &e = m_entries[known->second];
            // The same object refreshed keeps its handle; another one in the same file gets a new one.
            const bool sameObject = e.usable && info && info->url == e.info.url;
            e.identity = c.identity;
            e.usable = info.has_value();
            e.info = info ? std::move(*info) : ObjectInfo{};
            e.seen = walk;
            if (!sameObject) {
                // The old row goes while e still has its old id; write then gives e a new one.
                erase(e);
                layoutChanged = true;
            }
            write(e, !sameObject);
        } else {
            Entry e;
            e.path = c.path;
            e.identity = c.identity;
            e.usable = info.has_value();
            e.info = info ? std::move(*info) : ObjectInfo{};
            e.seen = walk;
            write(e, true);
            m_byPath.emplace(e.path, m_entries.size());
            m_entries.push_back(std::move(e));
            layoutChanged = true;
        }
        written();
    }
    for (const Entry &e : m_entries) {
        if (e.seen == walk)
            continue;
        if (!tx)
            tx.emplace(m_db);
        erase(e);
        ++summary.vanished;
        written();
    }
    if (tx)
        tx->commit();
    // Objects refreshed under their old handle change neither ids nor positions, so for them alone
    // the generation stays.
    if (summary.vanished > 0 || layoutChanged) {
        std::erase_if(m_entries, [walk](const Entry &e) { return e.seen != walk; });
        // New ids at old positions break the order find needs: 3, 5, 8 with 5 renumbered to 9 is
        // 3, 9, 8 until sorted.
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) { return a.id < b.id; });
        m_byPath.clear();
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            m_byPath.emplace(m_entries[i].path, i);
        ++m_generation;
    }
    return summary;
}

// Relies on m_entries being sorted by id. An unusable entry counts as not found, and the pointer
// holds until m_entries changes.
FileStore::Entry *FileStore::find(std::int32_t handle)
{
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), handle,
                                     [](const Entry &e, std::int32_t h) { return e.id < h; });
    return it != m_entries.end() && it->id == handle && it->usable ? &*it : nullptr;
}

std::optional<Body> FileStore::openBody(std::int32_t handle)
{
    // With entries loaded there is no scan here, so the lookup rests on what the last refresh
    // recorded, perhaps in an earlier run.
    if (m_entries.empty())
        refresh();
    const Entry *e = find(handle);
    if (!e)
        return std::nullopt;
    return m_kind->openBody(e->path, e->info);
}

std::optional<StoredObject> FileStore::storedObject(std::int32_t handle)
{
    if (m_entries.empty())
        refresh();
    const Entry *e = find(handle);
    if (!e)
        return std::nullopt;
    return m_kind->storedObject(e->path, e->info);
}

bool FileStore::remove(std::int32_t handle)
{
    if (m_entries.empty())
        refresh();
    Entry *e = find(handle);
    if (!e)
        return false;
    // Paths of other usable files with the same URL, handed to the kind. Their entries stay in the
    // index until a refresh finds the files gone.
    std::vector<std::string> copies;
    for (const Entry &other : m_entries)
        if (other.usable && other.id != e->id && other.info.url == e->info.url)
            copies.push_back(other.path);
    std::optional<RemovedWithNote> note;
    try {
        m_kind->remove(e->path, e->info, copies);
    } catch (const RemovedWithNote &n) {
        // Counts as removed: the index is brought in line first and the note thrown again at the
        // end. Another exception leaves the entry in place.
        note = n;
    }
    // Done while e is valid: m_entries.erase below moves the later entries down over it.
    erase(*e);
    const std::string path = e->path;
    m_entries.erase(m_entries.begin() + (e - m_entries.data()));
    m_byPath.clear();
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        m_byPath.emplace(m_entries[i].path, i);
    ++m_generation;
    if (note)
        throw *note;
    return true;
}

}  // namespace ostrelo::admin::stores
