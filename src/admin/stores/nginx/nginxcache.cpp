/*
 * Keeps an SQLite index of the files in an nginx cache folder, mirrors it in memory, and opens or
 * deletes single entries by an integer handle. Construction checks the paths, opens the index and
 * loads its rows; refresh then scans the folders on several threads, reads only new or changed
 * files on the calling thread, writes the differences in batches and drops what has gone. The row
 * id is the handle, and it stays with a path only while the path holds the same key. The in-memory
 * list must be sorted by id for lookups, so refresh ends by sorting and compacting it. Opening and
 * removing read the file again first, because nginx may have changed it since the last refresh.
 */
#include "admin/stores/nginx/nginxcache.h"

#include "admin/base/datahome.h"
#include "admin/stores/common/threads.h"
#include "admin/stores/nginx/nginxkind.h"
#include "admin/stores/nginx/variant.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::admin::nginx {
namespace {

// Rows written per transaction while a walk records what it read: the index stays usable by
// other processes during the first walk of a large cache.
constexpr std::size_t kBatchRows = 5000;
// Bounds the folder depth in the scan, the survey, the constructor's check of the settings and the
// check of stored paths in load.
constexpr int kMaxLevels = 3;
// Upper limit only: the scan takes the least of this, the usable processors and the number of
// first-level folders. With 16 folders and 4 processors it runs on 4 threads, with 16 processors
// on 8.
constexpr std::size_t kScanThreads = 8;
// Compared with the "format" row of the index. CREATE TABLE IF NOT EXISTS leaves an existing table
// as it is, so a change to the columns needs a new value here; an index with the old value is then
// refused.
constexpr const char *kFormat = "1";

// Resolves links and relative parts, so that one folder always has one text. Both the test that
// the index lies outside the folder and the comparison with the stored cache_dir work on this
// text.
std::string canonicalRoot(const std::filesystem::path &dir)
{
    if (dir.empty())
        throw AdminError("No nginx cache folder is configured (nginx_cache in the server configuration)");
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(dir, ec);
    if (ec)
        throw AdminError("The nginx cache folder '" + dir.string() + "' cannot be opened: " + ec.message());
    if (!std::filesystem::is_directory(root, ec))
        throw AdminError("The nginx cache folder '" + dir.string() + "' is not a folder");
    return root.string();
}

// nginx's loader deletes every file of the cache folder that it cannot parse, our index too.
std::string indexOutside(const std::filesystem::path &index, const std::string &root)
{
    if (index.empty())
        throw AdminError("No nginx index file is configured");
    std::error_code ec;
    // The index file need not exist yet, which weakly_canonical allows. Links in the part that
    // exists are resolved, so a link leading into the cache folder is noticed as well.
    const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(index), ec);
    if (ec)
        throw AdminError("The nginx index '" + index.string() + "' cannot be used: " + ec.message());
    // Purely textual, as both paths are resolved by now. With root /var/cache/nginx,
    // /var/cache/nginx/i.db gives "i.db" and is refused, while /var/cache/i.db gives "../i.db" and
    // passes.
    const std::filesystem::path rel = absolute.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..")
        throw AdminError("The nginx index '" + index.string() + "' lies inside the cache folder '" + root +
                         "', where nginx deletes files that are not its own: put nginx_index outside it");
    ensurePrivateFolder(absolute.parent_path());
    // The keys are the URLs that users asked for: the index is the user's alone (SQLite gives
    // its journal files the database file's mode).
    const int fd = ::open(absolute.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The descriptor serves only to make the file exist with mode 0600 before the database opens
    // it. O_CREAT does not change the mode of a file that is already there.
    if (fd < 0)
        throw AdminError("The nginx index '" + absolute.string() + "' cannot be written: " + errnoText(errno));
    ::close(fd);
    return absolute.string();
}

// Accepts one or two lower-case hex digits: "f" and "98" pass, "F", "abc" and the empty name do
// not. As a dot is no hex digit, "." and ".." never pass, which openBelow relies on.
bool levelName(const char *name, std::size_t len)
{
    if (len < 1 || len > 2)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The four values that merge compares to decide whether a file must be read again. Seconds and
// nanoseconds are joined into one 64-bit number, so two writes within one second still differ
// where the file system records them so.
NginxCache::Stat statOf(const struct stat &st)
{
    return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_size)};
}

// Lists a folder with getdents64 straight into a large buffer: a cache of a million files has
// thousands of level folders, and each opendir/readdir would cost several more system calls.
// Gives 0, or the errno of a failed listing.
template <typename Visit>
int forEachName(int dirFd, Visit visit)
{
    // One buffer per thread, reused by the next listing on that thread. A visitor must therefore
    // not list another folder itself: scanFolder and survey collect the subfolder names and
    // descend only after the listing has ended.
    alignas(8) static thread_local char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        // One call returns many records of varying length, and d_reclen leads to the next one. The
        // name passed on points into the buffer, so a visitor that keeps it must copy it.
        for (ssize_t at = 0; at < n;) {
            const auto *de = reinterpret_cast<const dirent64 *>(buf + at);
            at += de->d_reclen;
            const char *name = de->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            visit(name, de->d_type);
        }
    }
}

// One folder's cache files, found by the scan; nothing in it touches the index, so folders are
// scanned on several threads.
// The type readdir gave the entry, or, where the file system gives none, the type of its own
// status (then in st); false when the entry is gone.
bool knownType(int dirFd, const char *name, unsigned char &type, struct stat &st)
{
    // Leaves st untouched when the type is already known, so a caller that needs the status itself
    // has to fetch it.
    if (type != DT_UNKNOWN)
        return true;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Whatever is neither a folder nor a regular file is reported as a link; the callers act on
    // folders and regular files and ignore the rest.
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    return true;
}

// Collects the files of one open folder, then descends into its level folders. depth counts the
// folders below the root, and chain holds their names from the top down, so chain.size() equals
// depth. Without configured levels, files at any depth up to the limit are taken.
void scanFolder(int dirFd, int depth, const std::string &rel, std::vector<std::string> &chain,
                const std::vector<int> &levels, std::vector<NginxCache::ScannedDir> &out,
                std::vector<NginxCache::UnreadableDir> &unreadable)
{
    const int configured = static_cast<int>(levels.size());
    NginxCache::ScannedDir here;
    here.rel = rel;
    std::vector<std::string> subfolders;
    const int listed = forEachName(dirFd, [&](const char *name, unsigned char type) {
        const std::size_t len = std::strlen(name);
        struct stat st {};
        if (!knownType(dirFd, name, type, st))
            return;
        if (type == DT_DIR) {
            if (depth >= kMaxLevels || !levelName(name, len))
                return;
            // With levels {1, 2}, a folder at depth 1 may hold only two-digit folders, and one at
            // depth 2 none at all.
            if (configured > 0 && (depth >= configured || static_cast<std::size_t>(levels[depth]) != len))
                return;
            subfolders.emplace_back(name, len);
        } else if (type == DT_REG) {
            FileName fileName;
            if (!parseFileName(std::string_view(name, len), fileName))
                return;
            if (configured > 0 && depth != configured)
                return;
            // nginx puts a file in the folders named by the end of its name (levels=1:2 puts
            // 69e6...ec98f into f/98): anything else was not put there by nginx.
            std::size_t pos = len;
            // Walks backwards through the name. For chain {"f", "98"} and a name ending in
            // "ec98f", pos goes from 32 to 31, where "f" matches, then to 29, where "98" matches.
            // At most three levels of two digits take 6 of the 32 characters, so pos cannot pass
            // the start.
            for (const std::string &level : chain) {
                pos -= level.size();
                if (std::string_view(name + pos, level.size()) != level)
                    return;
            }
            // The type may have come from the listing alone, so the status is fetched here. A file
            // that vanished or turned into something else in between is left out.
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                return;
            here.files.push_back({fileName, statOf(st)});
        }
    });
    // A listing can fail part way. The files found until then are kept, and the folder is reported
    // as well.
    if (listed != 0)
        unreadable.push_back({rel, listed});
    if (!here.files.empty())
        out.push_back(std::move(here));
    for (const std::string &sub : subfolders) {
        const std::string subRel = rel.empty() ? sub : rel + '/' + sub;
        Fd fd(::openat(dirFd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            // A folder that vanished since the listing is no error, since nginx and others may
            // change the cache during a scan.
            if (errno != ENOENT)
                unreadable.push_back({subRel, errno});
            continue;
        }
        chain.push_back(sub);
        scanFolder(fd.get(), depth + 1, subRel, chain, levels, out, unreadable);
        chain.pop_back();
    }
}

// The cache folder's files, folder by folder in name order. The first-level folders are
// scanned in parallel: on a large cache the lstat of every file is most of a listing's cost.
std::vector<NginxCache::ScannedDir> scanCache(int rootFd, const std::vector<int> &levels,
                                              std::vector<NginxCache::UnreadableDir> &unreadable)
{
    // Results are gathered in folder name order whichever thread ends first, so two scans of the
    // same tree visit the folders alike.
    std::vector<NginxCache::ScannedDir> all;
    // The top folder alone first: its own files, and the names of its level folders.
    std::vector<std::string> tops;
    {
        NginxCache::ScannedDir root;
        const int listed = forEachName(rootFd, [&](const char *name, unsigned char type) {
            const std::size_t len = std::strlen(name);
            struct stat st {};
            if (!knownType(rootFd, name, type, st))
                return;
            // Empty levels mean that no layout was given: then folders of either name length are
            // followed and files directly in the root are taken too. With levels given, files in
            // the root cannot belong to the cache and are passed over below.
            if (type == DT_DIR && levelName(name, len) &&
                (levels.empty() || static_cast<std::size_t>(levels[0]) == len))
                tops.emplace_back(name, len);
            FileName fileName;
            if (type == DT_REG && levels.empty() && parseFileName(std::string_view(name, len), fileName) &&
                ::fstatat(rootFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                root.files.push_back({fileName, statOf(st)});
        });
        if (listed != 0)
            unreadable.push_back({"", listed});
        if (!root.files.empty())
            all.push_back(std::move(root));
    }
    std::sort(tops.begin(), tops.end());

    // Each first-level folder has its own slot in both vectors, and the vectors are not resized
    // while threads run, so the workers need no lock.
    std::vector<std::vector<NginxCache::ScannedDir>> found(tops.size());
    std::vector<std::vector<NginxCache::UnreadableDir>> problems(tops.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic counter hands out each index once. With three folders and two threads, the
        // threads take 0 and 1, the first to finish takes 2, and both stop when they draw 3 and 4.
        for (std::size_t i = next++; i < tops.size(); i = next++) {
            Fd fd(::openat(rootFd, tops[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) {
                if (errno != ENOENT)
                    problems[i].push_back({tops[i], errno});
                continue;
            }
            // The folder just opened is already one level down, so the chain starts with its name
            // and the depth with 1.
            std::vector<std::string> chain{tops[i]};
            scanFolder(fd.get(), 1, tops[i], chain, levels, found[i], problems[i]);
        }
    };
    // Only allocation fails in the work; the listing reports it.
    stores::runOnThreads(std::min<std::size_t>({tops.size(), stores::usableProcessors(), kScanThreads}), work);
    for (auto &part : found)
        for (auto &dir : part)
            all.push_back(std::move(dir));
    for (auto &part : problems)
        for (auto &p : part)
            unreadable.push_back(std::move(p));
    return all;
}

// Text for error messages: the account's name when the user database knows the uid, otherwise the
// bare number.
std::string accountName(std::int64_t uid)
{
    if (uid < 0)
        return "an unknown account";
    if (const passwd *pw = ::getpwuid(static_cast<uid_t>(uid)))
        return "'" + std::string(pw->pw_name) + "' (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// Callers mask the mode with 07777, so four octal digits suffice: 0750 gives "0750".
std::string modeText(unsigned mode)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

// Binary search that is right only while v is sorted by id. It gives the first entry whose id is
// not below the wanted one, or null past the end, so the caller must still compare the id.
NginxCache::Entry *lowerBound(std::vector<NginxCache::Entry> &v, std::int32_t id)
{
    auto it = std::lower_bound(v.begin(), v.end(), id,
                               [](const NginxCache::Entry &e, std::int32_t h) { return e.id < h; });
    return it == v.end() ? nullptr : &*it;
}

}  // namespace

// What one refresh carries through merge, record and the batches.
struct NginxCache::Walk {
    RefreshSummary summary;
    // Engaged only while a batch is open; a refresh that finds nothing changed never opens one.
    std::optional<WriteTransaction> tx;
    // Once set it stays set for the rest of the walk, because m_entries is not reloaded in between
    // and cannot be relied on for handles.
    bool othersWrote = false;
    std::size_t batchRows = 0;
};

// m_rootText is built from m_settings, and m_db from both. Members are initialized in the order of
// their declaration, so the class has to declare them in this order.
NginxCache::NginxCache(NginxSettings settings)
    : m_settings(std::move(settings)),
      m_rootText(canonicalRoot(m_settings.cacheDir)),
      m_db(indexOutside(m_settings.indexFile, m_rootText), true)
{
    if (!m_settings.purgeUrl.empty())
        m_purge = parsePurgeUrl(m_settings.purgeUrl);
    if (m_settings.levels.size() > static_cast<std::size_t>(kMaxLevels))
        throw AdminError("nginx caches have at most three levels");
    // Id 0 is the empty string in both tables: the cache folder itself among the folders, no
    // Content-Type among the types.
    m_types.emplace_back();
    m_typeIds.emplace(std::string(), 0);
    m_dirs.emplace_back();
    m_dirIds.emplace(std::string(), 0);
    openIndex();
    load();
}

NginxCache::~NginxCache() = default;

// Prepares the database: settings, tables, the check that the index belongs to this format and
// folder, and last the statements that the other methods reuse.
void NginxCache::openIndex()
{
    m_db.exec("PRAGMA journal_mode=WAL");
    // The index's handles must survive a crash: a handle given out must never name another entry.
    m_db.exec("PRAGMA synchronous=FULL");
    {
        // Creation, checks and the possible clearing form one transaction: when the format check
        // throws, nothing of them is committed.
        WriteTransaction tx(m_db);
        // AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new row, which handles
        // depend on. UNIQUE allows one row per path, so record must delete the old row before it
        // inserts another. The nullable columns are null for a file that could not be parsed.
        m_db.exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                  "CREATE TABLE IF NOT EXISTS entries("
                  " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                  " path TEXT NOT NULL UNIQUE,"
                  " dev INTEGER NOT NULL, ino INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, file_size INTEGER NOT NULL,"
                  " usable INTEGER NOT NULL, key BLOB, content_type BLOB, private INTEGER NOT NULL DEFAULT 0,"
                  " valid_sec INTEGER, date INTEGER, last_modified INTEGER, body_start INTEGER)");
        Statement get(m_db, "SELECT value FROM meta WHERE key = ?1");
        Statement put(m_db, "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
        get.bind(1, std::string_view("format"));
        // A new index has no such row and passes; only a row with a different value is refused.
        if (get.step() && get.textAt(0) != kFormat)
            throw AdminError("The nginx index '" + m_db.path() + "' was written by another version: remove it, "
                             "it is made anew");
        get.reset();
        put.bind(1, std::string_view("format")).bind(2, std::string_view(kFormat)).run();
        // An index of another cache folder describes nothing here; its ids stay used up.
        get.bind(1, std::string_view("cache_dir"));
        // A missing row counts as different too, which for a new index only clears an empty table
        // and stores the folder.
        const bool same = get.step() && get.textAt(0) == m_rootText;
        get.reset();
        if (!same) {
            m_db.exec("DELETE FROM entries");
            put.bind(1, std::string_view("cache_dir")).bind(2, std::string_view(m_rootText)).run();
        }
        tx.commit();
    }
    m_selectByPath = Statement(m_db, "SELECT id, usable, key FROM entries WHERE path = ?1");
    m_insert = Statement(m_db, "INSERT INTO entries(path, dev, ino, mtime_ns, file_size, usable, key, content_type, "
                               "private, valid_sec, date, last_modified, body_start) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    // ?1 is the id here but the path in m_insert. The parameters ?2 to ?13 mean the same in both,
    // so record can bind them with one function; keep them aligned when adding a column.
    m_update = Statement(m_db, "UPDATE entries SET dev = ?2, ino = ?3, mtime_ns = ?4, file_size = ?5, usable = ?6, "
                               "key = ?7, content_type = ?8, private = ?9, valid_sec = ?10, date = ?11, "
                               "last_modified = ?12, body_start = ?13 WHERE id = ?1");
    m_deleteById = Statement(m_db, "DELETE FROM entries WHERE id = ?1");
    m_dataVersion = Statement(m_db, "PRAGMA data_version");
}

// SQLite changes this number when another connection commits to the database, not when this one
// does. The statement is reset after the read, so that it does not stay open.
std::int64_t NginxCache::dataVersion()
{
    m_dataVersion.reset();
    m_dataVersion.step();
    const std::int64_t v = m_dataVersion.int64At(0);
    m_dataVersion.reset();
    return v;
}

// A folder's id is its position in m_dirs. The table only grows: with {"", "f/98"} stored, "0/1a"
// gets 2 and gets 2 again on the next call. Ids held by entries therefore stay valid, also when
// load rebuilds the entries.
std::uint32_t NginxCache::internDir(const std::string &dir)
{
    const auto [it, added] = m_dirIds.emplace(dir, static_cast<std::uint32_t>(m_dirs.size()));
    if (added)
        m_dirs.push_back(dir);
    return it->second;
}

std::uint32_t NginxCache::internType(const std::string &type)
{
    const auto [it, added] = m_typeIds.emplace(type, static_cast<std::uint32_t>(m_types.size()));
    if (added)
        m_types.push_back(type);
    return it->second;
}

// Rebuilds the entries from the index, at construction and after a failed refresh. The rows come
// ordered by id, as lowerBound needs them.
void NginxCache::load()
{
    m_entries.clear();
    m_byPath.clear();
    m_dead = 0;
    Statement all(m_db, "SELECT id, path, dev, ino, mtime_ns, file_size, usable, key, content_type, private, "
                        "valid_sec, date, last_modified, body_start FROM entries ORDER BY id");
    std::vector<std::int64_t> stray;
    while (all.step()) {
        Entry e;
        e.id = static_cast<std::int32_t>(all.int64At(0));
        const std::string_view path = all.textAt(1);
        // "f/98/<name>" splits at the last slash into the folder "f/98" and the name; a path
        // without a slash lies in the root and has the empty folder.
        const std::size_t slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        const std::string dir(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
        // "a/bc/d" has two slashes and is three levels deep; a third slash would mean a fourth
        // level.
        if (!parseFileName(name, e.name) || std::count(dir.begin(), dir.end(), '/') >= kMaxLevels) {
            stray.push_back(e.id);
            continue;
        }
        e.dir = internDir(dir);
        e.dev = all.int64At(2);
        e.ino = all.int64At(3);
        e.mtimeNs = all.int64At(4);
        e.fileSize = all.int64At(5);
        e.usable = all.int64At(6) != 0;
        e.key = std::string(all.textAt(7));
        e.type = internType(std::string(all.textAt(8)));
        e.isPrivate = all.int64At(9) != 0;
        e.validSec = all.int64At(10);
        e.date = all.int64At(11);
        e.lastModified = all.isNull(12) ? kNoTime : all.int64At(12);
        e.bodyStart = static_cast<std::uint32_t>(all.int64At(13));
        // A usable entry must have a positive id and a body that starts within the file, or at its
        // very end when the body is empty.
        if (e.usable && (e.bodyStart > static_cast<std::uint64_t>(e.fileSize) || e.id <= 0)) {
            stray.push_back(e.id);
            continue;
        }
        m_byPath.set(PathKey{e.dir, e.name}, static_cast<std::uint32_t>(m_entries.size()));
        m_entries.push_back(std::move(e));
    }
    // The reading statement is ended before the deletions begin.
    all.reset();
    // Rows no walk could have written (a hand-edited index) are dropped rather than trusted.
    if (!stray.empty()) {
        WriteTransaction tx(m_db);
        for (const std::int64_t id : stray)
            m_deleteById.bind(1, id).run();
        tx.commit();
    }
    // A different number later tells beginBatch that another connection has written since.
    m_knownVersion = dataVersion();
    // Raised when m_entries has been rebuilt, here and in sortAndCompact. Slots and pointers taken
    // before no longer hold.
    ++m_generation;
}

// Gives exactly the text stored in the path column; record composes the same form, and the two
// must stay alike.
std::string NginxCache::relativePath(const Entry &e) const
{
    const std::string &dir = m_dirs[e.dir];
    return dir.empty() ? fileNameText(e.name) : dir + '/' + fileNameText(e.name);
}

std::string NginxCache::filePath(const Entry &e) const
{
    return m_rootText + '/' + relativePath(e);
}

void NginxCache::beginBatch(Walk &walk)
{
    // Calling it again while a batch is open does nothing, so writers can call it before each row.
    if (walk.tx)
        return;
    // The version is read after the transaction has been opened, so that the comparison covers
    // what others committed up to that point.
    walk.tx.emplace(m_db);
    // Another process that wrote since our last look may have given handles to paths that are
    // new to us: then each path is looked up in the index before it gets one.
    if (dataVersion() != m_knownVersion)
        walk.othersWrote = true;
    walk.batchRows = 0;
}

void NginxCache::endBatch(Walk &walk)
{
    if (!walk.tx)
        return;
    // Commits what has been written so far. A failure later in the walk rolls back only the batch
    // that is open then; load brings the committed ones back from the index.
    walk.tx->commit();
    walk.tx.reset();
    m_knownVersion = dataVersion();
}

// Scans the folder, merges each folder's files, deletes the entries that were not met, then
// restores the order. It throws when the root cannot be opened or when nothing in the cache can be
// read.
NginxCache::RefreshSummary NginxCache::refresh()
{
    Fd root(::open(m_rootText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        // Saved at once, because the calls that gather details for the message may overwrite
        // errno.
        const int error = errno;
        struct stat st {};
        const bool known = ::stat(m_rootText.c_str(), &st) == 0;
        throw AdminError("The nginx cache folder '" + m_rootText + "' cannot be read by this server's account " +
                         accountName(::geteuid()) + ": " + errnoText(error) +
                         (known ? "; it belongs to " + accountName(st.st_uid) + ", mode " + modeText(st.st_mode & 07777) +
                                      ": run the server with that account's rights"
                                : std::string()));
    }
    std::vector<UnreadableDir> unreadable;
    std::vector<ScannedDir> dirs = scanCache(root.get(), m_settings.levels, unreadable);
    // Number of this walk. merge and record stamp it on the entries they meet, so an entry with an
    // older number was not found this time.
    ++m_walk;
    Walk walk;
    walk.summary.unreadableFolders = unreadable.size();
    if (!unreadable.empty()) {
        walk.summary.firstUnreadable = unreadable.front().rel.empty() ? "." : unreadable.front().rel;
        walk.summary.unreadableReason = errnoText(unreadable.front().error);
    }
    try {
        for (const ScannedDir &dir : dirs)
            merge(walk, root.get(), dir);
        // Folders that hold the cache but none of which this account may read: not an empty
        // cache, a server without the rights it needs.
        const RefreshSummary &sum = walk.summary;
        // Holds when something was unreadable and no scanned file escaped that. Three closed
        // folders and no files throw; 40 files with one unreadable do not; a readable empty cache
        // has a sum of 0 and passes. It stands before the deletions below, so missing rights do
        // not empty the index.
        if (sum.unreadableFolders + sum.unreadableFiles > 0 && sum.files == sum.unreadableFiles) {
            const std::string path = m_rootText + (sum.firstUnreadable == "." ? "" : "/" + sum.firstUnreadable);
            struct stat st {};
            const bool known = ::lstat(path.c_str(), &st) == 0;
            throw AdminError("Nothing of the nginx cache folder '" + m_rootText +
                             "' can be read by this server's account " + accountName(::geteuid()) + ": '" + path +
                             "' cannot be read (" + sum.unreadableReason +
                             (known ? "; it belongs to " + accountName(st.st_uid) + ", mode " +
                                          modeText(st.st_mode & 07777)
                                    : std::string()) +
                             "), nor can " + std::to_string(sum.unreadableFolders + sum.unreadableFiles - 1) +
                             " more folders and files: run the server with the rights of the cache's account");
        }
        // forget only marks an entry dead and moves none, so the loop may go on over the same
        // vector.
        for (Entry &e : m_entries) {
            if (e.dead || e.seen == m_walk)
                continue;
            beginBatch(walk);
            m_deleteById.bind(1, e.id).run();
            forget(e);
            ++walk.summary.vanished;
            if (++walk.batchRows >= kBatchRows)
                endBatch(walk);
        }
        endBatch(walk);
    } catch (...) {
        // The batch rolls back, handles it gave out with it: what is in memory must not keep them.
        walk.tx.reset();
        // Runs after the transaction is gone, so it reads only committed rows, and it may need a
        // write transaction of its own for stray rows.
        load();
        throw;
    }
    // Needed before the next find, since record appends entries and may leave them out of order.
    // It waits for the end of the walk because it changes the slots.
    sortAndCompact();
    return walk.summary;
}

// Compares one folder's scanned files with the entries. An unchanged file costs only a lookup; a
// new or changed one is opened, parsed and passed to record.
void NginxCache::merge(Walk &walk, int rootFd, const ScannedDir &dir)
{
    const std::uint32_t dirId = internDir(dir.rel);
    Fd dirFd;
    bool opened = false;
    for (const ScannedFile &f : dir.files) {
        ++walk.summary.files;
        if (const std::uint32_t slot = m_byPath.find(PathKey{dirId, f.name}); slot != PathIndex::kNone) {
            Entry &e = m_entries[slot];
            // When device, inode, modification time and size all agree, the file is not opened. A
            // file rejected earlier is counted as rejected again without being read.
            if (Stat{e.dev, e.ino, e.mtimeNs, e.fileSize} == f.st) {
                e.seen = m_walk;
                if (!e.usable)
                    ++walk.summary.rejected;
                continue;
            }
        }
        // Opened at the first file that has to be read, so a folder without changes is not opened
        // at all. The flag also keeps a failed opening from being tried again for each file.
        if (!opened) {
            dirFd = openBelow(rootFd, dir.rel);
            opened = true;
        }
        // A folder or file gone since the scan is not seen, so it leaves the index.
        if (!dirFd)
            continue;
        Stat id = f.st;
        CacheFileInfo info;
        // Stays so when the opened file is not a regular one, its status cannot be had, or opening
        // fails for a reason other than those handled below. Such a file is recorded as unusable.
        FileFault fault = FileFault::Unreadable;
        const std::string name = fileNameText(f.name);
        // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting should a FIFO have
        // taken the file's place.
        Fd fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
                // What was read describes the file that was opened, should nginx have replaced
                // it since the scan.
                id = statOf(st);
                fault = readCacheFile(fd.get(), id.size, info);
            }
        } else if (errno == ENOENT) {
            continue;
        } else if (errno == EACCES || errno == EPERM) {
            // Not damaged: not ours to read. It is not recorded, so it is read once it may be.
            if (walk.summary.unreadableFiles++ == 0 && walk.summary.unreadableFolders == 0) {
                // Only the first obstacle is kept for the message, and an unreadable folder found
                // by the scan goes before any file.
                walk.summary.firstUnreadable = dir.rel.empty() ? name : dir.rel + '/' + name;
                walk.summary.unreadableReason = errnoText(errno);
            }
            // The entry keeps its old status values. They still differ from the file's, so the
            // next walk tries to read it again.
            if (const std::uint32_t slot = m_byPath.find(PathKey{dirId, f.name}); slot != PathIndex::kNone)
                m_entries[slot].seen = m_walk;  // it is still there
            continue;
        }
        ++walk.summary.parsed;
        if (fault != FileFault::None)
            ++walk.summary.rejected;
        record(walk, dirId, f.name, id, fault, info);
    }
}

// Writes one file that was read to the index and to m_entries, and decides whether its path keeps
// its handle. It must run within refresh, whose catch block restores the entries if anything here
// throws.
void NginxCache::record(Walk &walk, std::uint32_t dirId, const FileName &name, const Stat &st, FileFault fault,
                        const CacheFileInfo &info)
{
    beginBatch(walk);
    const bool usable = fault == FileFault::None;
    Entry fresh;
    fresh.dir = dirId;
    fresh.name = name;
    fresh.usable = usable;
    fresh.seen = m_walk;
    fresh.dev = st.dev;
    fresh.ino = st.ino;
    fresh.mtimeNs = st.mtimeNs;
    fresh.fileSize = st.size;
    if (usable) {
        fresh.key = info.key;
        fresh.type = internType(info.contentType);
        fresh.isPrivate = info.isPrivate;
        fresh.validSec = info.validSec;
        fresh.date = info.date;
        fresh.lastModified = info.lastModified ? *info.lastModified : kNoTime;
        fresh.bodyStart = info.bodyStart;
    }
    const std::string path = m_dirs[dirId].empty() ? fileNameText(name) : m_dirs[dirId] + '/' + fileNameText(name);

    // The handle the path has now, and what it names.
    std::int64_t oldId = 0;
    bool oldUsable = false;
    std::string oldKey;
    Entry *known = nullptr;
    if (const std::uint32_t slot = m_byPath.find(PathKey{dirId, name}); slot != PathIndex::kNone)
        known = &m_entries[slot];
    // When others have written, the row decides and not the entry in memory. If they deleted the
    // row, oldId stays 0 and the path gets a new handle even though an entry is known.
    if (walk.othersWrote) {
        m_selectByPath.bind(1, path);
        if (m_selectByPath.step()) {
            oldId = m_selectByPath.int64At(0);
            oldUsable = m_selectByPath.int64At(1) != 0;
            oldKey = std::string(m_selectByPath.textAt(2));
        }
        m_selectByPath.reset();
    } else if (known) {
        oldId = known->id;
        oldUsable = known->usable;
        oldKey = known->key;
    }

    // Fills ?2 to ?13 for either statement; the caller binds ?1.
    auto bindFields = [&](Statement &s) {
        s.bind(2, fresh.dev).bind(3, fresh.ino).bind(4, fresh.mtimeNs).bind(5, fresh.fileSize);
        s.bind(6, static_cast<std::int64_t>(usable));
        if (usable) {
            s.bindBlob(7, fresh.key.data(), fresh.key.size());
            s.bindBlob(8, info.contentType.data(), info.contentType.size());
            s.bind(9, static_cast<std::int64_t>(fresh.isPrivate)).bind(10, fresh.validSec).bind(11, fresh.date);
            if (info.lastModified)
                s.bind(12, *info.lastModified);
            else
                s.bindNull(12);
            s.bind(13, static_cast<std::int64_t>(fresh.bodyStart));
        } else {
            // private is declared NOT NULL and so gets 0; the other columns of an unusable file
            // are null.
            s.bindNull(7).bindNull(8).bind(9, std::int64_t{0}).bindNull(10).bindNull(11).bindNull(12).bindNull(13);
        }
    };

    std::int64_t newId;
    // A handle names a key, not a file. If nginx rewrites the file of handle 17 with the same key,
    // 17 stays and its row is updated; with another key, row 17 is deleted and a higher id is
    // given. Two unusable states in a row keep the handle, as there is no key to compare.
    if (oldId > 0 && oldUsable == usable && (!usable || oldKey == fresh.key)) {
        m_update.bind(1, oldId);
        bindFields(m_update);
        m_update.run();
        newId = oldId;
    } else {
        // The old row has to go first, because path is unique.
        if (oldId > 0)
            m_deleteById.bind(1, oldId).run();
        m_insert.bind(1, path);
        bindFields(m_insert);
        m_insert.run();
        newId = m_db.lastInsertId();
    }
    // SQLite counts ids in 64 bits, handles have 32. The check must precede the narrowing, or a
    // large id would turn into another handle.
    if (newId > std::numeric_limits<std::int32_t>::max())
        throw AdminError("The nginx index '" + m_db.path() + "' has used up its handles: remove it, it is made anew");
    fresh.id = static_cast<std::int32_t>(newId);

    // With the id unchanged the entry is overwritten in place, so its slot and the sort order
    // hold.
    if (known && known->id == fresh.id) {
        *known = std::move(fresh);
    } else {
        // Must come before push_back, which may move the vector and leave known dangling.
        if (known)
            forget(*known);
        // The slot is the position the entry takes in the next statement. An id given by another
        // process can be lower than those already in the vector; sortAndCompact then restores the
        // order.
        m_byPath.set(PathKey{dirId, name}, static_cast<std::uint32_t>(m_entries.size()));
        m_entries.push_back(std::move(fresh));
    }
    if (++walk.batchRows >= kBatchRows)
        endBatch(walk);
}

// Takes an entry out of use without moving the others: it stays in its slot with its id, so slots
// and sort order hold until the next compaction. Deleting the row is up to the caller.
void NginxCache::forget(Entry &e)
{
    if (e.dead)
        return;
    // The path is released only while it leads to this very entry, not when another entry has
    // taken it over.
    if (const std::uint32_t slot = m_byPath.find(PathKey{e.dir, e.name});
        slot != PathIndex::kNone && &m_entries[slot] == &e)
        m_byPath.erase(PathKey{e.dir, e.name});
    e.dead = true;
    e.key.clear();
    e.key.shrink_to_fit();
    ++m_dead;
}

// Restores the order by id that lowerBound needs and drops dead entries. It moves entries, so
// pointers from find do not outlive it.
void NginxCache::sortAndCompact()
{
    const bool sorted = std::is_sorted(m_entries.begin(), m_entries.end(),
                                       [](const Entry &a, const Entry &b) { return a.id < b.id; });
    // Dead entries are tolerated up to half: of 10 sorted entries, 5 dead ones stay and 6 cause a
    // rebuild. An unsorted vector is rebuilt in any case.
    if (sorted && m_dead <= m_entries.size() / 2)
        return;
    std::vector<Entry> kept;
    kept.reserve(m_entries.size() - m_dead);
    for (Entry &e : m_entries)
        if (!e.dead)
            kept.push_back(std::move(e));
    if (!sorted)
        std::sort(kept.begin(), kept.end(), [](const Entry &a, const Entry &b) { return a.id < b.id; });
    m_entries = std::move(kept);
    m_dead = 0;
    // All positions may have shifted, so the path lookup is built anew rather than corrected.
    m_byPath.clear();
    m_byPath.reserve(m_entries.size());
    for (std::uint32_t i = 0; i < m_entries.size(); ++i)
        m_byPath.set(PathKey{m_entries[i].dir, m_entries[i].name}, i);
    ++m_generation;
}

// Gives null for a handle that is unknown, dead or belongs to an unusable file. The pointer leads
// into m_entries and holds only until that vector changes.
NginxCache::Entry *NginxCache::find(std::int32_t handle)
{
    Entry *e = lowerBound(m_entries, handle);
    if (!e || e->id != handle || e->dead || !e->usable)
        return nullptr;
    return e;
}

// Opens one folder level at a time, because O_NOFOLLOW covers only the last part of a path. For
// "f/98" it opens "f", then "98" within it; an empty rel gives a new descriptor of the root, apart
// from the caller's.
Fd NginxCache::openBelow(int rootFd, const std::string &rel)
{
    Fd dir(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t pos = 0;
    while (dir && pos < rel.size()) {
        const std::size_t end = std::min(rel.find('/', pos), rel.size());
        const std::string part = rel.substr(pos, end - pos);
        // Only level folder names ever get here; never "..", never a link.
        if (!levelName(part.c_str(), part.size())) {
            // Callers read errno after a failure, so an unfit name is reported as a folder that
            // does not exist.
            errno = ENOENT;
            return Fd();
        }
        dir = Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        pos = end + 1;
    }
    return dir;
}

// Throws when the cache folder itself cannot be opened, but returns an empty descriptor when only
// the entry's folder cannot, which the callers judge themselves.
Fd NginxCache::openEntryFolder(const Entry &e) const
{
    Fd root(::open(m_rootText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw AdminError("The nginx cache folder '" + m_rootText + "' cannot be read: " + errnoText(errno));
    return openBelow(root.get(), m_dirs[e.dir]);
}

// Returns nothing when the handle is unknown or the file is gone, replaced or no longer parses,
// and throws when it exists but cannot be opened. The caller reads the body from the returned
// descriptor, which stays with the checked file even if nginx puts another one at the path.
std::optional<NginxCache::Body> NginxCache::openBody(std::int32_t handle)
{
    const Entry *e = find(handle);
    if (!e)
        return std::nullopt;
    const Fd dir = openEntryFolder(*e);
    if (!dir)
        return std::nullopt;
    const std::string name = fileNameText(e->name);
    Body body;
    body.file = filePath(*e);
    body.fd = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!body.fd) {
        if (errno == ENOENT || errno == ELOOP)
            return std::nullopt;
        throw AdminError("The nginx cache file '" + body.file + "' cannot be read: " + errnoText(errno));
    }
    struct stat st {};
    if (::fstat(body.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // nginx may have replaced the file since the listing: the body is served only while the file
    // still holds the same key.
    CacheFileInfo info;
    if (readCacheFile(body.fd.get(), st.st_size, info) != FileFault::None || info.key != e->key)
        return std::nullopt;
    body.offset = info.bodyStart;
    // The body runs to the end of the file: 1000 bytes with body_start 400 leave 600.
    body.size = static_cast<std::int64_t>(st.st_size) - info.bodyStart;
    body.contentEncoding = info.contentEncoding;
    return body;
}

// Lets openBody find and check the file, then reads the header once more from the same descriptor,
// since openBody does not hand out the bytes it read.
std::optional<StoredObject> NginxCache::storedObject(std::int32_t handle)
{
    auto body = openBody(handle);
    if (!body)
        return std::nullopt;
    // Cannot be null here: openBody has just found the handle, and nothing since has changed the
    // entries.
    const Entry *e = find(handle);
    struct stat st {};
    CacheFileInfo info;
    std::string head;
    if (::fstat(body->fd.get(), &st) != 0 ||
        readCacheFile(body->fd.get(), st.st_size, info, &head) != FileFault::None || info.key != e->key)
        return std::nullopt;
    StoredObject out;
    out.kind = "nginx";
    out.key = info.key;
    out.url = info.key;
    // Cuts the stored status line and headers out of the bytes read: with headerStart 380 and
    // bodyStart 600 that is 220 bytes from offset 380.
    readResponseHead(std::string_view(head).substr(info.headerStart, info.bodyStart - info.headerStart), true, out);
    out.times = {{"valid_sec", info.validSec},
                 {"updating_sec", info.updatingSec},
                 {"error_sec", info.errorSec},
                 {"date", info.date}};
    if (info.lastModified)
        out.times.emplace_back("last_modified", *info.lastModified);
    // nginx sets date when the response arrived; it keeps no request time.
    out.responseTime = info.date;
    out.proxyExpires = info.validSec;
    if (!info.vary.empty())
        out.vary = info.vary + "; variant " + fileNameText(info.variant);
    out.bodySize = body->size;
    out.contentEncoding = info.contentEncoding;
    out.file = body->file;
    return out;
}

// True means that the object has left the cache, by this call or before it. False means that the
// handle is unknown or its path no longer holds that object. It throws when the file could not be
// deleted or its state not determined.
bool NginxCache::remove(std::int32_t handle)
{
    Entry *e = find(handle);
    if (!e)
        return false;
    const std::string file = filePath(*e);
    const std::string name = fileNameText(e->name);
    const Fd dir = openEntryFolder(*e);
    // Kept apart from the later openat's error, and meaningful only when dir is empty.
    const int dirErrno = errno;

    // The row is deleted before the entry is marked dead, so a failing statement leaves the entry
    // in use. The entry keeps its slot, so e remains valid.
    auto dropFromIndex = [&] {
        m_deleteById.bind(1, e->id).run();
        forget(*e);
        m_knownVersion = dataVersion();
    };
    auto cannot = [&](const std::string &why) -> AdminError {
        return AdminError("Cannot delete the nginx cache file '" + file + "': " + why);
    };

    Fd fd;
    if (dir)
        fd = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int fileErrno = errno;
    // Only a file that is not there has left the cache; one this account may not open is still
    // there, and so is its entry.
    if (!dir && dirErrno != ENOENT && dirErrno != ENOTDIR && dirErrno != ELOOP)
        throw cannot("its folder cannot be opened: " + errnoText(dirErrno));
    // ELOOP means that a link now sits at the path; the cache file itself is gone then.
    if (dir && !fd && fileErrno != ENOENT && fileErrno != ELOOP)
        throw cannot(errnoText(fileErrno));
    struct stat st {};
    CacheFileInfo info;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Gone already (nginx expired it, another viewer deleted it): it has left the cache.
        dropFromIndex();
        return true;
    }
    // A file that no longer parses is treated the same way. The next refresh reads what lies there
    // now and gives it a handle of its own.
    if (readCacheFile(fd.get(), st.st_size, info) != FileFault::None || info.key != e->key) {
        // The path holds another object now; it is not the one the caller meant.
        dropFromIndex();
        return false;
    }
    // Device and inode identify the file that was checked above. While fd holds it open its inode
    // cannot be reused, so equal numbers mean the same file.
    auto stillThere = [&] {
        struct stat now {};
        return ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
               now.st_ino == st.st_ino;
    };

    // A key that is no URL, or whose path nginx would resolve into another location, is never
    // sent to the purge location: its file is unlinked.
    const KeyParts parts = splitKey(e->key);
    // With a purge location, nginx itself is asked to delete the file; the way below is for all
    // other cases.
    if (m_purge && parts.isUrl && !hasDotSegment(parts.local)) {
        // The purge module finds a copy the way a request does: by the key, then, for a response
        // with Vary, by the request's values of the Vary headers. The purge request carries the
        // values that select this very copy, or none is sent.
        RequestHeaders headers;
        // The first copy is named by the key's MD5; a file with another name is a variant, named
        // by its variant hash.
        const bool primary = fileNameText(md5(e->key)) == name;
        if (!info.vary.empty()) {
            const auto selecting = headersSelecting(e->key, info.vary, info.contentEncoding, info.variant);
            if (!selecting)
                throw cannot("it is one copy of a response that varies by \"" + info.vary +
                             "\", and no request headers select it, so nginx's purge module cannot be asked for "
                             "this copy alone; nothing was deleted");
            headers = *selecting;
        }
        if (!primary) {
            // nginx finds the other copies only through the key's first file.
            std::vector<int> levels;
            // Recovers the level lengths from the entry's own folder, so it works without
            // configured levels: "f/98" gives {1, 2}.
            for (std::string_view d = m_dirs[e->dir]; !d.empty();) {
                const std::size_t slash = d.find('/');
                levels.push_back(static_cast<int>(d.substr(0, slash).size()));
                d = slash == std::string_view::npos ? std::string_view() : d.substr(slash + 1);
            }
            const std::string first = fileNameText(md5(e->key));
            std::string rel;
            std::size_t pos = first.size();
            // Takes the folder names from the end of the first copy's name. With levels {1, 2} and
            // a name ending in "c31a", pos 31 gives "a" and pos 29 gives "31", so rel becomes
            // "a/31/".
            for (const int l : levels) {
                pos -= static_cast<std::size_t>(l);
                rel += first.substr(pos, static_cast<std::size_t>(l)) + '/';
            }
            struct stat firstSt {};
            Fd root(::open(m_rootText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root || ::fstatat(root.get(), (rel + first).c_str(), &firstSt, AT_SYMLINK_NOFOLLOW) != 0)
                throw cannot("it is a further copy of a response with Vary, and the key's first copy is gone, so "
                             "nginx's purge module no longer finds it; it leaves the cache when nginx drops it "
                             "(proxy_cache_path inactive=); nothing was deleted");
        }
        const std::string target = purgeTarget(*m_purge, parts.local);
        const PurgeOutcome outcome = sendPurge(*m_purge, target, headers);
        // The file's absence decides, not the answer: a 404 for a file that has meanwhile gone
        // counts as success.
        if (stillThere()) {
            const std::string where = "http://" + m_purge->hostHeader + target;
            if (outcome == PurgeOutcome::NotCached)
                throw AdminError("The purge request to " + where + " was answered 404 Not Found while the file '" +
                                 file + "' is still there: the purge location's key must be the proxy_cache_key "
                                 "that made the file; nothing was deleted");
            throw AdminError("The purge request to " + where + " was answered 200 but the file '" + file +
                             "' is still there: nginx purged another copy; nothing more was deleted");
        }
        dropFromIndex();
        return true;
    }

    // A file nginx has put at the path since it was read is another object and stays.
    if (stillThere() && ::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        throw cannot(errnoText(errno));
    // Reached as well when the file had already left the path: the object is out of the cache
    // either way.
    dropFromIndex();
    return true;
}

// Samples a folder without using an index: it counts files that are named and placed as nginx does
// it, how many of them parse, the level layouts met and the foreign entries.
NginxCache::Survey NginxCache::survey(const std::filesystem::path &dir)
{
    constexpr std::size_t kEnough = 2000;
    Survey out;
    Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw AdminError("The nginx cache folder '" + dir.string() + "' cannot be read: " + errnoText(errno));
    std::vector<std::string> chain;
    // A std::function, because the lambda has to call itself for subfolders. chain is shared by
    // all depths, and each call removes what it added.
    std::function<void(int, int)> visit = [&](int fd, int depth) {
        std::vector<std::string> subfolders;
        forEachName(fd, [&](const char *name, unsigned char type) {
            // forEachName cannot be stopped early, so once the sample is full the remaining names
            // are merely skipped.
            if (out.cacheFiles >= kEnough)
                return;
            const std::size_t len = std::strlen(name);
            struct stat st {};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            (void)type;
            FileName fileName;
            if (S_ISDIR(st.st_mode) && depth < kMaxLevels && levelName(name, len)) {
                subfolders.emplace_back(name, len);
            } else if (S_ISREG(st.st_mode) && parseFileName(std::string_view(name, len), fileName)) {
                // The folders must be those nginx names by the end of the file's name.
                std::size_t pos = len;
                for (const std::string &level : chain) {
                    // A well-formed name in the wrong folder counts as foreign, by the same
                    // comparison from the end as in scanFolder.
                    if (pos < level.size() || std::string_view(name + pos - level.size(), level.size()) != level) {
                        ++out.others;
                        return;
                    }
                    pos -= level.size();
                }
                ++out.cacheFiles;
                // Chain {"f", "98"} gives the layout {1, 2}; each distinct layout is kept once,
                // and files directly in the folder give the empty one.
                std::vector<int> layout;
                for (const std::string &level : chain)
                    layout.push_back(static_cast<int>(level.size()));
                if (std::find(out.layouts.begin(), out.layouts.end(), layout) == out.layouts.end())
                    out.layouts.push_back(layout);
                Fd file(::openat(fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
                CacheFileInfo info;
                if (file && readCacheFile(file.get(), st.st_size, info) == FileFault::None)
                    ++out.parsed;
            } else if (!S_ISDIR(st.st_mode) || !levelName(name, len)) {
                // nginx's temporary files ("<md5>.0000000001") are its own too.
                const std::string_view n(name, len);
                // Such a name needs 32 hex digits, a dot and at least one more character, hence
                // more than 33. It is counted neither as a cache file nor as foreign.
                if (!(len > 33 && n[32] == '.' && parseFileName(n.substr(0, 32), fileName)))
                    ++out.others;
            }
        });
        // Sorted so that a sample cut short takes the same folders each time the tree is the same.
        std::sort(subfolders.begin(), subfolders.end());
        for (const std::string &sub : subfolders) {
            if (out.cacheFiles >= kEnough)
                return;
            Fd subFd(::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!subFd)
                continue;
            chain.push_back(sub);
            visit(subFd.get(), depth + 1);
            chain.pop_back();
        }
    };
    visit(root.get(), 0);
    return out;
}

// Throws unless the surveyed folder looks like a cache with the given levels. It judges by
// survey's sample, which in a large cache covers only part of the files.
void NginxCache::checkLayout(const std::filesystem::path &dir, const std::vector<int> &levels)
{
    const Survey s = survey(dir);
    auto shown = [](const std::vector<int> &l) { return l.empty() ? std::string("none (no levels=)") : levelsText(l); };
    // An entirely empty folder is accepted, as a new cache has no files yet; only foreign entries
    // without any cache file speak against it.
    if (s.cacheFiles == 0) {
        if (s.others > 0)
            throw AdminError("The folder '" + dir.string() + "' holds no nginx cache files (" + std::to_string(s.others) +
                             " other entries): it is not the folder of proxy_cache_path");
        return;
    }
    // A fitting name alone is not enough: at least one of the sampled files must parse.
    if (s.parsed == 0)
        throw AdminError("The folder '" + dir.string() + "' holds no file that reads as an nginx cache file (of " +
                         std::to_string(s.cacheFiles) + " named like one): it is not the folder of proxy_cache_path");
    // Without given levels there is nothing to compare, and mixed layouts pass too.
    if (levels.empty())
        return;
    // The sample must show one layout and exactly the given one. If {1, 2} is given and files lie
    // at both {1, 2} and {2}, this fails and the message names both.
    if (s.layouts.size() == 1 && s.layouts[0] == levels)
        return;
    std::string found;
    for (const auto &l : s.layouts)
        found += (found.empty() ? "" : ", ") + shown(l);
    throw AdminError("The cache files of '" + dir.string() + "' lie at levels " + found + ", not " + levelsText(levels) +
                     ": give --levels as proxy_cache_path's levels=");
}

}  // namespace ostrelo::admin::nginx
