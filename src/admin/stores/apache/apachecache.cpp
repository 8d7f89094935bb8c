/*
 * Finds, reads, shows and deletes the objects of a mod_cache_disk folder tree, where an object is
 * a .header file with a .data file beside it. scan gathers candidates by name and stat alone; read
 * then parses one candidate's header and gives no value unless the pair is complete. Paths are
 * relative to the root and name the .header file. read, openBody, storedObject and remove all go
 * through open, which checks the pair on disk afresh, and the last three also compare the URL with
 * the listed one, since the cache may change between a listing and its use.
 */
#include "admin/stores/apache/apachecache.h"

#include "admin/base/datahome.h"
#include "admin/stores/common/safeopen.h"
#include "admin/stores/common/threads.h"
#include "text/utf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::admin::apache {
namespace {

constexpr std::string_view kHeader = ".header";
constexpr std::string_view kData = ".data";
constexpr std::string_view kVary = ".header.vary";
// The folder names and the stem of the header's name together make up these 22 characters, so the
// folder settings decide how long a file name must be.
constexpr int kHashLength = 22;
// An upper limit: scan starts fewer threads when there are fewer first-level folders.
constexpr std::size_t kScanThreads = 8;

bool hashChars(std::string_view s)
{
    // An empty name is refused, so a file called just ".header" does not pass as a header with an
    // empty stem.
    if (s.empty())
        return false;
    for (const char c : s)
        if (!isHashChar(c))
            return false;
    return true;
}

bool endsWith(std::string_view s, std::string_view suffix)
{
    // The length is compared first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Cuts by length without looking at the ending, so the path has to end in ".header":
// "a/b/xyz.header" gives "a/b/xyz.data".
std::string dataPath(const std::string &headerPath)
{
    return headerPath.substr(0, headerPath.size() - kHeader.size()) + std::string(kData);
}

}  // namespace

// What open found out about one pair. The folder stays open so that later calls reach the files
// through it rather than by walking the path again, and the two stat results let them tell whether
// a name still means the same file.
struct ApacheCacheKind::Opened {
    Fd dir;              // the folder of the pair
    std::string header;  // names in it
    std::string data;
    struct stat headerStat {};
    struct stat dataStat {};
    // True only when the .data file is a regular file with the inode and device that the header
    // records. A header without its body still opens, so remove can delete it.
    bool haveData = false;
};

// m_root is computed from m_settings, not from the moved-from parameter, so m_settings has to stay
// declared before m_root in the class.
ApacheCacheKind::ApacheCacheKind(ApacheSettings settings)
    : m_settings(std::move(settings)), m_root(stores::canonicalFolder(m_settings.cacheRoot, "Apache CacheRoot"))
{
    if (m_settings.dirLevels < 1 || m_settings.dirLength < 1 || m_settings.dirLevels * m_settings.dirLength > 20)
        throw AdminError("CacheDirLevels times CacheDirLength must be at most 20 (mod_cache_disk's limit), and each "
                         "at least 1; not " + std::to_string(m_settings.dirLevels) + " and " +
                         std::to_string(m_settings.dirLength));
    // An empty or new CacheRoot gives no layout, and the settings are then taken as they are. On a
    // mismatch the walk would look for names of the wrong length or at the wrong depth.
    if (const auto layout = surveyLayout(m_root);
        layout && (layout->first != m_settings.dirLevels || layout->second != m_settings.dirLength))
        throw AdminError("The Apache CacheRoot '" + m_root + "' keeps its files " + std::to_string(layout->first) +
                         " folders deep, each name " + std::to_string(layout->second) + " character" +
                         (layout->second == 1 ? "" : "s") + " long (CacheDirLevels " + std::to_string(layout->first) +
                         ", CacheDirLength " + std::to_string(layout->second) + "), not " +
                         std::to_string(m_settings.dirLevels) + " and " + std::to_string(m_settings.dirLength) +
                         ": its objects would not be found; configure it with qorvan-admin config store apache "
                         "--levels " + std::to_string(layout->first) + " --length " + std::to_string(layout->second));
}

// Declared ahead because firstHeaderLayout uses it; the definition follows below.
template <typename Visit>
void forEachName(int dirFd, Visit visit);

namespace {

// The layout of the first header found below dir, depth-first: levels folders deep, each name
// length characters, the header's name the rest of the 22 of the hash.
std::optional<std::pair<int, int>> firstHeaderLayout(int dirFd, int depth, int length, int &budget)
{
    // The budget is one counter shared by the whole recursion, so it limits the folders visited in
    // total, not per branch.
    if (depth > 20 || --budget < 0)
        return std::nullopt;
    std::vector<std::string> folders;
    std::optional<std::pair<int, int>> found;
    forEachName(dirFd, [&](std::string_view name) {
        // The visitor cannot stop the listing, so the names after the first match are just passed
        // over.
        if (found)
            return;
        if (depth > 0 && endsWith(name, kHeader)) {
            const std::string_view stem = name.substr(0, name.size() - kHeader.size());
            // The lengths must add up to the full hash: two folders of 1 character need a stem of
            // 20, as 20 + 2 * 1 = 22. A header that does not fit is ignored.
            if (hashChars(stem) && static_cast<int>(stem.size()) + depth * length == kHashLength)
                found = std::pair{depth, length};
        } else if (hashChars(name) && (length == 0 || static_cast<int>(name.size()) == length)) {
            // Length is 0 only at the root, where folder names of different lengths may be tried;
            // below it, the first folder's length holds for the rest of that branch.
            folders.emplace_back(name);
        }
    });
    if (found)
        return found;
    // Sorted so that the header found first does not depend on the order in which the file system
    // returns names.
    std::sort(folders.begin(), folders.end());
    for (const std::string &f : folders) {
        // Plain files with a matching name and symbolic links fail to open here and are skipped.
        const Fd sub(::openat(dirFd, f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub)
            continue;
        if (auto layout = firstHeaderLayout(sub.get(), depth + 1, static_cast<int>(f.size()), budget))
            return layout;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<int, int>> ApacheCacheKind::surveyLayout(const std::filesystem::path &cacheRoot)
{
    const Fd root(::open(cacheRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return std::nullopt;
    int budget = 2000;  // folders looked into: a CacheRoot without a header in the first ones is new
    return firstHeaderLayout(root.get(), 0, 0, budget);
}

// Lists a folder with getdents64 into a buffer of the thread: a CacheRoot of 100,000 objects has
// as many folders, and opendir and readdir would cost several more system calls each.
template <typename Visit>
void forEachName(int dirFd, Visit visit)
{
    // Every call on a thread shares this buffer, so visit must not list another folder and must
    // copy a name it wants to keep. Callers collect names first and descend afterwards. The
    // alignment is for the dirent64 records read in place.
    alignas(8) static thread_local char buf[32 * 1024];
    for (;;) {
        const ssize_t n = ::getdents64(dirFd, buf, sizeof buf);
        // Zero is the end of the folder and a negative value an error; both end the listing
        // without a report, so a failure looks like a shorter folder.
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *de = reinterpret_cast<const dirent64 *>(buf + at);
            at += de->d_reclen;
            const std::string_view name = de->d_name;
            if (name != "." && name != "..")
                visit(name);
        }
    }
}

// Adds the headers below one folder to out, depth being the number of hash folders already
// entered. rel is empty or ends in "/", so that rel plus a name is a path from the root.
void ApacheCacheKind::walk(int dirFd, const std::string &rel, int depth, bool inVary,
                           std::vector<stores::Candidate> &out) const
{
    // With 2 levels of 1 character, 22 - 2 * 1 = 20 characters remain for the file name. The
    // constructor's limit of 20 keeps this at 2 or more.
    const auto nameLength = static_cast<std::size_t>(kHashLength - m_settings.dirLevels * m_settings.dirLength);
    std::vector<std::string> folders, headers;
    forEachName(dirFd, [&](std::string_view name) {
        // Above the last level only hash folders count. At the last level headers are collected
        // and, outside a Vary folder, the .header.vary folders, which are not followed a second
        // time inside one another.
        if (depth < m_settings.dirLevels) {
            if (name.size() == static_cast<std::size_t>(m_settings.dirLength) && hashChars(name))
                folders.emplace_back(name);
        } else if (endsWith(name, kHeader) && name.size() == nameLength + kHeader.size() &&
                   hashChars(name.substr(0, nameLength))) {
            headers.emplace_back(name);
        } else if (!inVary && endsWith(name, kVary) && name.size() == nameLength + kVary.size() &&
                   hashChars(name.substr(0, nameLength))) {
            folders.emplace_back(name);
        }
    });
    std::sort(folders.begin(), folders.end());
    std::sort(headers.begin(), headers.end());
    for (const std::string &h : headers) {
        struct stat hs {};
        if (::fstatat(dirFd, h.c_str(), &hs, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(hs.st_mode))
            continue;
        const std::string data = h.substr(0, h.size() - kHeader.size()) + std::string(kData);
        struct stat ds {};
        // The identity joins both files, so it changes when either does, and also when a .data
        // file appears or goes. A header without one is still listed here; read turns it down.
        std::string identity = stores::fileIdentity(hs);
        if (::fstatat(dirFd, data.c_str(), &ds, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(ds.st_mode))
            identity += stores::fileIdentity(ds);
        out.push_back({rel + h, std::move(identity)});
    }
    for (const std::string &f : folders) {
        const Fd sub(::openat(dirFd, f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub)
            continue;
        const bool vary = endsWith(f, kVary);
        // The variants lie under a full set of hash folders of their own, so the depth starts
        // again at 0 inside a Vary folder.
        walk(sub.get(), rel + f + "/", vary ? 0 : depth + 1, inVary || vary, out);
    }
}

std::vector<stores::Candidate> ApacheCacheKind::scan()
{
    const Fd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw AdminError("The Apache CacheRoot '" + m_root + "' cannot be opened: " + errnoText(errno));
    // The first-level folders on several threads: a folder per object is most of the cost.
    std::vector<std::string> top;
    // dirLevels is at least 1, so the root itself holds only folders of interest, and the walks
    // below can begin at depth 1.
    forEachName(root.get(), [&](std::string_view name) {
        if (name.size() == static_cast<std::size_t>(m_settings.dirLength) && hashChars(name))
            top.emplace_back(name);
    });
    std::sort(top.begin(), top.end());
    // One result list for each first-level folder, sized before the threads start. A list is
    // filled by the one thread that drew its index, so no lock is needed.
    std::vector<std::vector<stores::Candidate>> parts(top.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // fetch_add hands out each index once; a thread that finishes a small folder goes on to
        // the next, which evens out the load.
        for (std::size_t i; (i = next.fetch_add(1)) < top.size();) {
            const Fd sub(::openat(root.get(), top[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub)
                walk(sub.get(), top[i] + "/", 1, false, parts[i]);
        }
    };
    stores::runOnThreads(std::min<std::size_t>(kScanThreads, top.size()), work);
    std::vector<stores::Candidate> out;
    std::size_t total = 0;
    for (const auto &p : parts)
        total += p.size();
    out.reserve(total);
    // Joined in the sorted order of the folders, so the result does not depend on which thread
    // finished first.
    for (auto &p : parts)
        for (auto &c : p)
            out.push_back(std::move(c));
    return out;
}

// Opens and checks the header and fills info. No value means that the path no longer leads to a
// readable object header; a missing or foreign body only leaves haveData false.
std::optional<ApacheCacheKind::Opened> ApacheCacheKind::open(const std::string &path, HeaderInfo &info) const
{
    const Fd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return std::nullopt;
    Opened o;
    o.dir = stores::openParentBelow(root.get(), path, o.header);
    if (!o.dir || !endsWith(o.header, kHeader))
        return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the check for a regular file
    // on the open descriptor then refuses it.
    const Fd fd(::openat(o.dir.get(), o.header.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &o.headerStat) != 0 || !S_ISREG(o.headerStat.st_mode))
        return std::nullopt;
    // A header marked isVary is no object to show; the variants in its .header.vary folder are
    // candidates of their own.
    if (readHeaderFile(fd.get(), info) != HeaderFault::None || info.isVary)
        return std::nullopt;
    o.data = o.header.substr(0, o.header.size() - kHeader.size()) + std::string(kData);
    o.haveData = ::fstatat(o.dir.get(), o.data.c_str(), &o.dataStat, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(o.dataStat.st_mode) && static_cast<std::uint64_t>(o.dataStat.st_ino) == info.inode &&
                 static_cast<std::uint64_t>(o.dataStat.st_dev) == info.device;
    return o;
}

std::optional<stores::ObjectInfo> ApacheCacheKind::read(const stores::Candidate &candidate)
{
    HeaderInfo info;
    const auto o = open(candidate.path, info);
    if (!o || !o->haveData)
        return std::nullopt;
    const std::int64_t size = o->dataStat.st_size;
    // With a Content-Length of 500 and a .data file of 300 bytes there is no object. Without a
    // Content-Length, the file's size is taken as it is.
    if (info.reply.contentLength && *info.reply.contentLength != size)
        return std::nullopt;  // a body cut short (or not this header's)
    stores::ObjectInfo out;
    out.url = keyUrl(info.key);
    out.contentType = info.reply.contentType;
    out.isPrivate = info.reply.isPrivate;
    out.bodySize = size;
    // The times in mod_cache_disk's own record come first; a value of 0 or less there falls back
    // to the reply's header, and then to kNoTime.
    out.date = info.date > 0 ? info.date : info.reply.date.value_or(stores::kNoTime);
    out.expires = info.expire > 0 ? info.expire : info.reply.expires.value_or(stores::kNoTime);
    out.lastModified = info.reply.lastModified.value_or(stores::kNoTime);
    return out;
}

// No value when the entry is gone or now holds another URL; an exception when the URL is the same
// but the size is not the listed one.
std::optional<stores::Body> ApacheCacheKind::openBody(const std::string &path, const stores::ObjectInfo &known)
{
    HeaderInfo info;
    const auto o = open(path, info);
    if (!o || !o->haveData || keyUrl(info.key) != known.url)
        return std::nullopt;
    Fd fd(::openat(o->dir.get(), o->data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    // The name may have been given to a new file since open looked at it, so the opened file must
    // be the one that was matched to the header.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_ino != o->dataStat.st_ino || st.st_dev != o->dataStat.st_dev)
        return std::nullopt;
    if (st.st_size != known.bodySize)
        throw AdminError("The Apache cache object '" + m_root + "/" + dataPath(path) +
                         "' has changed since it was listed: refresh the listing");
    stores::Body body;
    body.fd = std::move(fd);
    // The .data file holds nothing but the body, so it begins at the first byte.
    body.offset = 0;
    body.size = st.st_size;
    body.file = m_root + "/" + dataPath(path);
    body.contentEncoding = info.reply.contentEncoding;
    return body;
}

std::optional<StoredObject> ApacheCacheKind::storedObject(const std::string &path, const stores::ObjectInfo &known)
{
    // Goes first for its checks and for the size, encoding and file name of the body. It does not
    // hand out the header, which is why open is called again below.
    auto body = openBody(path, known);
    if (!body)
        return std::nullopt;
    HeaderInfo info;
    const auto o = open(path, info);
    // The entry may have been replaced between the two calls, so the URL is compared once more.
    if (!o || keyUrl(info.key) != known.url)
        return std::nullopt;
    StoredObject out;
    out.kind = "apache";
    out.key = info.key;
    out.url = known.url;
    out.status = info.status;  // mod_cache_disk keeps the code, not the status line
    readResponseHead(info.responseHeaders, false, out);
    out.times = {{"date", info.date},
                 {"expire", info.expire},
                 {"request_time", info.requestTime},
                 {"response_time", info.responseTime}};
    out.requestTime = info.requestTime;
    out.responseTime = info.responseTime;
    out.proxyExpires = info.expire;
    // The copy of a reply with Vary is the one for the request headers it names, as the stored
    // request gave them.
    StoredObject request;
    readResponseHead(info.requestHeaders, false, request);
    for (const auto &[name, value] : out.headers) {
        if (!text::equalNoCase(name, "Vary"))
            continue;
        std::string_view names = value;
        // Takes one name off the list per turn. "Accept-Encoding, Cookie" with a request that sent
        // only "Accept-Encoding: gzip" gives "Accept-Encoding: gzip; Cookie:", so a header the
        // request lacked shows with no value.
        while (!names.empty()) {
            const std::size_t comma = names.find(',');
            const std::string_view wanted = text::trimBlanks(names.substr(0, comma));
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
            // Stray commas, as in "Accept,,Cookie", leave empty names, which are passed over.
            if (wanted.empty())
                continue;
            std::string shown = std::string(wanted) + ":";
            for (const auto &[rname, rvalue] : request.headers)
                if (text::equalNoCase(rname, wanted))
                    shown += " " + rvalue;
            if (!out.vary.empty())
                out.vary += "; ";
            out.vary += shown;
        }
    }
    out.bodySize = body->size;
    out.contentEncoding = body->contentEncoding;
    out.file = body->file;
    return out;
}

// Built from the text of the path alone, without a look at the disk, so the file need not exist.
std::string ApacheCacheKind::filePath(const std::string &path) const
{
    return m_root + "/" + dataPath(path);
}

// The last parameter is unused: only the named pair is deleted.
void ApacheCacheKind::remove(const std::string &path, const stores::ObjectInfo &known,
                             const std::vector<std::string> &)
{
    HeaderInfo info;
    const auto o = open(path, info);
    if (!o || keyUrl(info.key) != known.url)
        throw AdminError("The Apache cache file '" + m_root + "/" + path +
                         "' no longer holds that object: refresh the listing (nothing was deleted)");
    // As htcacheclean: the header first, so that mod_cache_disk no longer finds the entry, then
    // its body. Only the files that were checked go: one put there since stays.
    struct stat now {};
    // Throws only when the same file is still there and cannot be deleted. A name that is gone or
    // belongs to a new file is passed over, and ENOENT means that someone else deleted it first. A
    // failure here leaves the body in place too.
    if (::fstatat(o->dir.get(), o->header.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == o->headerStat.st_ino && now.st_dev == o->headerStat.st_dev &&
        ::unlinkat(o->dir.get(), o->header.c_str(), 0) != 0 && errno != ENOENT)
        throw AdminError("Cannot delete the Apache cache file '" + m_root + "/" + path + "': " + errnoText(errno));
    // Without haveData the .data file was not the one this header names, so it is left alone.
    if (o->haveData && ::fstatat(o->dir.get(), o->data.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == o->dataStat.st_ino && now.st_dev == o->dataStat.st_dev &&
        ::unlinkat(o->dir.get(), o->data.c_str(), 0) != 0 && errno != ENOENT)
        throw AdminError("Cannot delete the Apache cache file '" + m_root + "/" + dataPath(path) +
                         "': " + errnoText(errno));
}

}  // namespace ostrelo::admin::apache
