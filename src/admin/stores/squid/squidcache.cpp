/*
 * Turns a Squid cache folder into a listing, readable objects and deletes. A listing starts in
 * scan, which replays swap.state, stats the swap files of the live records on several threads and
 * gives each file an identity made of its record and its status. read takes the record back out of
 * that identity and checks the file against it. openBody and storedObject read the file again by
 * path and accept it only while it holds the listed URL. remove unlinks nothing itself: it checks
 * that a PURGE would name this very copy, sends it, then watches the disk for the result.
 */
#include "admin/stores/squid/squidcache.h"

#include "admin/base/datahome.h"
#include "admin/stores/common/safeopen.h"
#include "admin/stores/common/threads.h"
#include "files/readat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::admin::squid {
namespace {

constexpr std::size_t kMaxSwapLog = std::size_t(1) << 31;
constexpr std::size_t kScanThreads = 8;

// The size from fstat is tested against the limit before the buffer is allocated, and it also
// fixes how much is read. The caller keeps the descriptor and closes it.
std::string readWhole(int fd, const std::string &file)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw AdminError("Squid's swap.state '" + file + "' cannot be read: " + errnoText(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSwapLog)
        throw AdminError("Squid's swap.state '" + file + "' is larger than any cache folder's log can be");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw AdminError("Squid's swap.state '" + file + "' cannot be read: " + errnoText(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // A log cut while it was read leaves zero bytes at the end of the buffer, which must not reach
    // the replay. With a size of 1000 and only 700 bytes read, the string shrinks to 700.
    bytes.resize(got);
    // Squid may be appending: a log that grew while it was read is read up to what it had.
    return bytes;
}

// The names in a folder that are two upper-case hex digits and folders themselves, as numbers;
// no value when they are not exactly 00 to n-1 for some n (a folder Squid has not set up).
std::optional<int> levelFolders(int dirFd)
{
    // closedir closes the descriptor that fdopendir took over, so it gets a duplicate and the
    // caller's dirFd stays open. The two share one read position, which is why the stream is
    // rewound before it is read.
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return std::nullopt;
    DIR *d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return std::nullopt;
    }
    ::rewinddir(d);
    std::vector<bool> seen(256, false);
    int count = 0, highest = -1;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1; };
    while (const dirent *e = ::readdir(d)) {
        const char *n = e->d_name;
        if (std::strlen(n) != 2 || hex(n[0]) < 0 || hex(n[1]) < 0)
            continue;
        struct stat st {};
        if (::fstatat(dirFd, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        const int v = hex(n[0]) * 16 + hex(n[1]);
        if (!seen[static_cast<std::size_t>(v)]) {
            seen[static_cast<std::size_t>(v)] = true;
            ++count;
            highest = std::max(highest, v);
        }
    }
    ::closedir(d);
    // Each number is counted once, so count equals highest + 1 only when nothing is missing from 0
    // up. Folders 00 to 0F give 16 and 15, so 16 folders; 00, 01 and 03 give 3 and 3, which is no
    // layout.
    if (count == 0 || count != highest + 1)
        return std::nullopt;
    return count;
}

// What a PURGE request names: the URL exactly as Squid stored it (a client that sent raw UTF-8
// has its bytes kept so); no value for a URL that a request line cannot carry.
std::optional<std::string> requestTarget(std::string_view url)
{
    // A space would end the target early in the request line and a line break would end the line
    // itself. The cast matters: as a signed char, a byte from 0x80 up would be negative and fall
    // under the first test.
    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt;
    }
    return std::string(url);
}

}  // namespace

nginx::PurgeEndpoint SquidCacheKind::parsePurgeAddress(const std::string &address)
{
    std::string_view a = address;
    if (a.substr(0, 7) == "http://")
        a.remove_prefix(7);
    if (!a.empty() && a.back() == '/')
        a.remove_suffix(1);
    if (a.empty() || a.find('/') != std::string_view::npos)
        throw AdminError("The Squid purge address '" + address +
                         "' must be HOST:PORT of Squid's http_port on this machine (as 127.0.0.1:3128)");
    try {
        return nginx::parsePurgeUrl("http://" + std::string(a));
    } catch (const AdminError &e) {
        // The inner message may quote the rebuilt URL. What stands up to the first quote followed
        // by a space is cut, and the rest is joined to the address as it was given.
        std::string why = e.what();
        if (const std::size_t at = why.find("' "); at != std::string::npos)
            why = why.substr(at + 2);
        throw AdminError("The Squid purge address '" + address + "' " + why);
    }
}

// m_root is made from m_settings.cacheDir, since the parameter has been moved from by then. This
// relies on m_settings being declared before m_root in the class.
SquidCacheKind::SquidCacheKind(SquidSettings settings)
    : m_settings(std::move(settings)), m_root(stores::canonicalFolder(m_settings.cacheDir, "Squid cache folder"))
{
    if (m_settings.l1 < 1 || m_settings.l1 > 256 || m_settings.l2 < 1 || m_settings.l2 > 256)
        throw AdminError("Squid's cache_dir levels must be 1 to 256 folders each, not " +
                         std::to_string(m_settings.l1) + " and " + std::to_string(m_settings.l2));
    if (!m_settings.purgeAddress.empty())
        m_purge = parsePurgeAddress(m_settings.purgeAddress);
    // The levels decide which path a file number gives, so a wrong pair would make present files
    // look missing. Where the folder shows no whole layout, the configured numbers stand. A folder
    // with 32 and 256 under settings of 16 and 256 is refused, and the message names --l1 32 --l2
    // 256.
    if (const auto levels = surveyLevels(m_settings.cacheDir);
        levels && (levels->first != m_settings.l1 || levels->second != m_settings.l2))
        throw AdminError("The Squid cache folder '" + m_root + "' has " + std::to_string(levels->first) +
                         " first-level and " + std::to_string(levels->second) +
                         " second-level folders (cache_dir ... " + std::to_string(levels->first) + " " +
                         std::to_string(levels->second) + "), not " + std::to_string(m_settings.l1) + " and " +
                         std::to_string(m_settings.l2) + ": its objects would not be found; configure it with "
                         "qorvan-admin config store squid --l1 " + std::to_string(levels->first) + " --l2 " +
                         std::to_string(levels->second));
    struct stat st {};
    // A rock entry alone does not decide: a folder that also has a swap.state is accepted, as scan
    // then has a log to replay.
    if (::lstat((m_root + "/rock").c_str(), &st) == 0 && ::lstat((m_root + "/swap.state").c_str(), &st) != 0)
        throw AdminError("'" + m_root +
                         "' is a Squid rock cache folder: its database is Squid's shared memory's, and listing "
                         "it is not supported. Serve a ufs, aufs or diskd cache_dir instead");
}

std::optional<std::pair<int, int>> SquidCacheKind::surveyLevels(const std::filesystem::path &cacheDir)
{
    const Fd root(::open(cacheDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return std::nullopt;
    const auto l1 = levelFolders(root.get());
    if (!l1)
        return std::nullopt;
    // A value from levelFolders means that 00 was among the names, so it can serve as the sample:
    // its count stands for the second level of the whole cache.
    const Fd first(::openat(root.get(), "00", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto l2 = first ? levelFolders(first.get()) : std::nullopt;
    if (!l2)
        return std::nullopt;
    return std::pair{*l1, *l2};
}

Fd SquidCacheKind::openRoot() const
{
    Fd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw AdminError("The Squid cache folder '" + m_root + "' cannot be opened: " + errnoText(errno));
    return root;
}

std::vector<stores::Candidate> SquidCacheKind::scan()
{
    const Fd root = openRoot();
    const std::string logFile = m_root + "/swap.state";
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; readWhole then refuses
    // whatever is not a regular file. O_NOFOLLOW refuses a symbolic link.
    const Fd log(::openat(root.get(), "swap.state", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!log) {
        if (errno == ENOENT)
            throw AdminError("The Squid cache folder '" + m_root +
                             "' has no swap.state: it is not a ufs, aufs or diskd cache_dir that Squid has used");
        throw AdminError("Squid's swap.state '" + logFile + "' cannot be opened: " + errnoText(errno));
    }
    SwapLog replay;
    // A fault in the log ends the listing with an error, so a partial replay does not pass for a
    // full one.
    if (const LogFault f = replaySwapLog(readWhole(log.get(), logFile), replay); f != LogFault::None)
        throw AdminError("Squid's swap.state '" + logFile + "' is " + describe(f));

    // The files' status on several threads, each with the level folders it has opened: the
    // stat of every file is most of the cost of a listing that reads nothing.
    const std::size_t count = replay.live.size();
    // An index is handled by one thread only, so these arrays need no lock. present holds char
    // because vector<bool> packs neighbours into one word, where two threads writing would race.
    std::vector<std::string> paths(count);
    std::vector<struct stat> stats(count);
    std::vector<char> present(count, 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::unordered_map<std::string, Fd> folders;
        constexpr std::size_t kChunk = 512;
        // next hands out blocks of 512 indices. With 1000 records one thread takes 0 to 511,
        // another 512 to 999, and a further fetch_add gives 1024, which ends the loop.
        for (std::size_t begin; (begin = next.fetch_add(kChunk)) < count;) {
            for (std::size_t i = begin; i < std::min(count, begin + kChunk); ++i) {
                paths[i] = swapFilePath(replay.live[i].filen, m_settings.l1, m_settings.l2);
                // In a path such as 00/1A/00001A2B the first five characters are the level folders
                // and the file name starts at offset 6. A folder that could not be opened is kept
                // as an empty Fd, so its files count as absent without another try.
                const std::string folder = paths[i].substr(0, 5);
                auto it = folders.find(folder);
                if (it == folders.end()) {
                    std::string leaf;
                    it = folders.emplace(folder, stores::openParentBelow(root.get(), paths[i], leaf)).first;
                }
                // A missing file: Squid has not written it yet, or it was removed behind its back.
                present[i] = it->second &&
                             ::fstatat(it->second.get(), paths[i].c_str() + 6, &stats[i], AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(stats[i].st_mode);
            }
        }
    };
    // One thread for each 4096 records or part of them, up to eight: 10000 records give 3. The
    // loop below reads what the threads wrote, so they must all have finished by then.
    stores::runOnThreads(std::min<std::size_t>(kScanThreads, (count + 4095) / 4096), work);

    std::vector<stores::Candidate> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!present[i])
            continue;
        const SwapLogRecord &r = replay.live[i];
        // The record goes first because read cuts kRecordFields bytes off the front to get it
        // back. With the file's status behind it, a change in either the record or the file gives
        // a new identity.
        std::string identity = composeSwapLogRecord(swaplog::kOpAdd, r, static_cast<int>(swaplog::kRecordFields));
        identity += stores::fileIdentity(stats[i]);
        out.push_back({std::move(paths[i]), std::move(identity)});
    }
    return out;
}

stores::ObjectInfo objectInfoOf(const SwapFileInfo &info, const SwapLogRecord &record, std::int64_t fileSize)
{
    stores::ObjectInfo o;
    o.url = info.url;
    o.contentType = info.reply.contentType;
    o.isPrivate = info.reply.isPrivate;
    o.bodySize = fileSize - info.bodyOffset();
    // The record's times are what Squid goes by; the reply's headers where Squid had none.
    const auto pick = [](std::int64_t squidTime, const std::optional<std::int64_t> &header) {
        // Zero and negative times in the record count as unknown. An expires of -1 falls through
        // to the reply's own header, and without that header to kNoTime.
        if (squidTime > 0)
            return squidTime;
        return header ? *header : stores::kNoTime;
    };
    o.date = pick(record.timestamp, info.reply.date);
    o.expires = pick(record.expires, info.reply.expires);
    o.lastModified = pick(record.lastmod, info.reply.lastModified);
    return o;
}

std::optional<stores::ObjectInfo> SquidCacheKind::read(const stores::Candidate &candidate)
{
    // The identity begins with the record the scan found (an ADD record's fields).
    SwapLog one;
    // The stored record is put behind a fresh log header and replayed as a log of one entry, so
    // scan and read share one parser. An identity that does not yield exactly one live record
    // gives no value.
    if (replaySwapLog(composeSwapLogHeader(static_cast<int>(swaplog::kRecordFields)) +
                          candidate.identity.substr(0, swaplog::kRecordFields),
                      one) != LogFault::None ||
        one.live.size() != 1)
        return std::nullopt;
    const SwapLogRecord &record = one.live.front();
    const Fd root = openRoot();
    struct stat st {};
    const Fd fd = stores::openFileBelow(root.get(), candidate.path, st);
    if (!fd)
        return std::nullopt;
    SwapFileInfo info;
    // The file must parse on its own before it is compared with the record. Either failure gives
    // no value and not an error, since the file may have changed after the scan.
    if (readSwapFile(fd.get(), st.st_size, info) != SwapFault::None ||
        checkAgainstRecord(info, st.st_size, record) != SwapFault::None)
        return std::nullopt;
    return objectInfoOf(info, record, st.st_size);
}

std::optional<stores::Body> SquidCacheKind::openBody(const std::string &path, const stores::ObjectInfo &known)
{
    const Fd root = openRoot();
    struct stat st {};
    // The descriptor checked here is the one handed out in the Body, so the URL and size belong to
    // the file the caller reads, even if the path gets another file meanwhile.
    Fd fd = stores::openFileBelow(root.get(), path, st);
    if (!fd)
        return std::nullopt;
    SwapFileInfo info;
    const SwapFault f = readSwapFile(fd.get(), st.st_size, info);
    if (f != SwapFault::None || info.url != known.url)
        return std::nullopt;  // Squid has put another object into the file number
    const std::int64_t size = st.st_size - info.bodyOffset();
    if (size != known.bodySize)
        throw AdminError("The Squid cache object '" + m_root + "/" + path +
                         "' has changed since it was listed: refresh the listing");
    stores::Body body;
    body.fd = std::move(fd);
    body.offset = info.bodyOffset();
    body.size = size;
    body.file = m_root + "/" + path;
    body.contentEncoding = info.reply.contentEncoding;
    return body;
}

std::optional<StoredObject> SquidCacheKind::storedObject(const std::string &path, const stores::ObjectInfo &known)
{
    auto body = openBody(path, known);
    if (!body)
        return std::nullopt;
    // Body does not carry the parsed metadata, so it is read a second time, from the descriptor
    // that openBody returned and not by path.
    SwapFileInfo info;
    struct stat st {};
    if (::fstat(body->fd.get(), &st) != 0 || readSwapFile(body->fd.get(), st.st_size, info) != SwapFault::None ||
        info.url != known.url)
        return std::nullopt;
    std::string head(info.replyHeadSize, '\0');
    const ssize_t got = readAt(body->fd.get(), head.data(), head.size(), static_cast<off_t>(info.metaSize));
    if (got < 0 || static_cast<std::size_t>(got) < head.size())
        throw AdminError("The Squid swap file '" + body->file + "' cannot be read: " +
                         (got < 0 ? errnoText(errno) : std::string("it ended early")));
    StoredObject out;
    out.kind = "squid";
    out.key = info.url;
    out.url = info.url;
    readResponseHead(head, true, out);
    // Without these fields times gets no entries here and proxyExpires is not set. An expiry of 0
    // counts as known and is passed on.
    if (info.haveStd) {
        out.times = {{"timestamp", info.timestamp},
                     {"lastref", info.lastref},
                     {"expires", info.expires},
                     {"lastmod", info.lastmod}};
        // Squid writes -1 for an expiry it does not know.
        if (info.expires >= 0)
            out.proxyExpires = info.expires;
    }
    // Squid's timestamp is the origin's Date less the reply's age, not when the reply arrived: the
    // rules take the Date header instead.
    out.vary = info.varyHeaders;
    out.bodySize = body->size;
    out.contentEncoding = body->contentEncoding;
    out.file = body->file;
    return out;
}

// The refusals that say nothing was deleted for want of a usable request all come before
// sendPurge. After it, the state of the disk decides and not Squid's answer alone.
void SquidCacheKind::remove(const std::string &path, const stores::ObjectInfo &known,
                            const std::vector<std::string> &copies)
{
    if (!m_purge)
        throw AdminError("Deleting from a Squid cache goes through Squid itself, and no purge address is "
                         "configured (squid_purge_address, Squid's http_port on this machine): nothing was deleted");
    const std::string file = m_root + "/" + path;
    const Fd root = openRoot();
    // Whether a file is still the one that was read: gone, or another file now, is no; a file
    // that cannot be looked at is no answer at all.
    const auto present = [&](const std::string &p, dev_t dev, ino_t ino) {
        std::string leaf;
        const Fd dir = stores::openParentBelow(root.get(), p, leaf);
        struct stat now {};
        // Device and inode identify the file, not its name: when Squid has reused the number, the
        // path exists but the file that was read is gone.
        if (dir && ::fstatat(dir.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)
            return now.st_dev == dev && now.st_ino == ino;
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw AdminError("The Squid swap file '" + m_root + "/" + p + "' cannot be looked at: " + errnoText(errno));
    };
    struct stat st {};
    // This stays open until the method ends. An inode in use is not given to a new file, so
    // present cannot take a newcomer under the same path for the old file.
    const Fd fd = stores::openFileBelow(root.get(), path, st);
    if (!fd) {
        if (!present(path, 0, 0))
            return;  // Squid has released it already: it has left the cache
        throw AdminError("The Squid swap file '" + file + "' cannot be read: " + errnoText(errno) +
                         " (nothing was deleted)");
    }
    SwapFileInfo info;
    if (readSwapFile(fd.get(), st.st_size, info) != SwapFault::None || info.url != known.url)
        throw AdminError("The Squid swap file '" + file + "' no longer holds '" + known.url +
                         "': refresh the listing (nothing was deleted)");

    // Squid finds what a PURGE names by its key: the URL and, for one copy of a reply with Vary,
    // the copy's mark made from the request's headers. The request carries the headers the mark
    // was made of, and only when they give the key the file is filed under.
    const auto target = requestTarget(info.url);
    if (!target)
        throw AdminError("The URL of the Squid cache object '" + known.url +
                         "' holds spaces or control characters, which a PURGE request cannot carry as Squid "
                         "stored them: nothing was deleted");
    VaryRequest request;
    if (!info.varyHeaders.empty()) {
        const auto selecting = requestOfVaryMark(info.varyHeaders);
        constexpr std::string_view ours[] = {"host", "connection"};
        // selecting is tested first because the other tests dereference it. A copy stored for a
        // request without Host or Connection is refused, and so is one whose Connection was not
        // close, such as keep-alive.
        const bool usable =
            selecting &&
            std::none_of(selecting->absent.begin(), selecting->absent.end(),
                         [&](const std::string &n) { return std::find(std::begin(ours), std::end(ours), n) != std::end(ours); }) &&
            std::none_of(selecting->headers.begin(), selecting->headers.end(),
                         [](const auto &h) { return h.first == "connection" && h.second != "close"; });
        if (!usable)
            throw AdminError("The Squid cache object '" + known.url + "' is one copy of a reply with Vary, stored for "
                             "the request headers " + info.varyHeaders + ", and no PURGE request can carry them so "
                             "that Squid selects this copy: nothing was deleted");
        request = *selecting;
    }
    // Equal keys show that the request built above leads Squid to this copy. Without the test the
    // PURGE could miss it or release another object.
    if (publicKey(info.url, info.varyHeaders) != info.key)
        throw AdminError("The Squid cache object '" + known.url + "' is filed under a key that a PURGE of its URL "
                         "does not give (a store_id rewrite or another method), so Squid cannot be asked for it: "
                         "nothing was deleted");

    // The others must stay; each is known by its file now.
    struct Copy {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    // The other copies must be recorded before the PURGE, or there would be nothing to compare
    // with afterwards. One that cannot be opened now is left out and so is not counted as lost.
    std::vector<Copy> others;
    for (const std::string &p : copies) {
        struct stat cs {};
        if (const Fd c = stores::openFileBelow(root.get(), p, cs))
            others.push_back({p, cs.st_dev, cs.st_ino});
    }

    // The outcome is only kept here: a 404 with the file gone still ends as a delete.
    const nginx::PurgeOutcome outcome = nginx::sendPurge(*m_purge, *target, request.headers, 5000, "PURGE", request.absent);
    // Squid unlinks a released file a moment after it answers (aufs and diskd on other threads
    // or processes).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Looks about every 20 ms and stops as soon as the file is gone. The steady clock keeps the 3
    // s limit independent of changes to the system time.
    while (present(path, st.st_dev, st.st_ino) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (present(path, st.st_dev, st.st_ino)) {
        if (outcome == nginx::PurgeOutcome::NotCached)
            throw AdminError("Squid answered the PURGE of '" + known.url + "' with 404 Not Found while its swap file '" +
                             file + "' is still there: nothing was deleted");
        throw AdminError("Squid answered the PURGE of '" + known.url + "' with 200 but its swap file '" + file +
                         "' is still there after 3 s (a client may still be reading it, or Squid released another "
                         "copy of the URL): refresh the listing to see what the cache holds");
    }
    // The selected copy is gone, so the delete stands; other copies that went with it are told.
    std::size_t lost = 0;
    for (const Copy &c : others)
        if (!present(c.path, c.dev, c.ino))
            ++lost;
    // Thrown although the delete succeeded, so a caller must not treat it as a failed one.
    if (lost > 0)
        throw stores::RemovedWithNote("Squid deleted '" + known.url + "', and " + std::to_string(lost) +
                                      " other stored cop" + (lost == 1 ? "y" : "ies") +
                                      " of the URL went with it (released by Squid, or expired meanwhile): "
                                      "refresh the listing");
}

}  // namespace ostrelo::admin::squid
