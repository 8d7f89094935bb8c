/*
 * Keeps an index in one SQLite database and each distinct content in a file named after its row in
 * contents. An object is held twice, as a row in objects and as an entry in a listing block that
 * covers a range of handles, and both change in the same transaction. StoreWriter places content
 * files before it commits, while removal commits first and deletes files afterwards, so an
 * interruption leaves surplus files rather than rows without one. A locked WriteMarker shows
 * removeLeftovers that a writer is at work, and an unlocked one that a writer died.
 */
#include "admin/stores/sqlite/store.h"

#include "files/fd.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <ctime>
#include <map>
#include <cstring>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::admin {
namespace {

// Must match the stored value exactly. An index without listing blocks or a removals table still
// carries this version; those tables are added when it is opened.
constexpr const char *kSchemaVersion = "1";
constexpr size_t kHashSize = crypto_generichash_BYTES;  // 32
constexpr size_t kCopyChunk = 1 << 20;

// AUTOINCREMENT keeps the id of a deleted row from being given out again, so an old handle cannot
// come to mean another object, nor an old content file name another content. The CHECK keeps
// handles within 32 bits, which the casts to int32_t rely on. The index on content_id serves the
// search for other users of a content at each removal.
constexpr const char *kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE content_types(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, display_name TEXT);
CREATE TABLE contents(id INTEGER PRIMARY KEY AUTOINCREMENT, hash BLOB NOT NULL, size INTEGER NOT NULL);
CREATE INDEX contents_hash ON contents(hash);
CREATE TABLE objects(
    id INTEGER PRIMARY KEY AUTOINCREMENT CHECK (id BETWEEN 1 AND 2147483647),
    url TEXT NOT NULL,
    listing BLOB NOT NULL,
    url_hash INTEGER NOT NULL,
    size INTEGER NOT NULL,
    type_id INTEGER NOT NULL REFERENCES content_types(id),
    user_id INTEGER REFERENCES users(id),
    private INTEGER NOT NULL DEFAULT 0,
    cache_time INTEGER NOT NULL,
    last_modified INTEGER,
    expires INTEGER,
    content_id INTEGER NOT NULL REFERENCES contents(id));
CREATE INDEX objects_url ON objects(url_hash);
CREATE INDEX objects_content ON objects(content_id);
CREATE TABLE listing_blocks(block INTEGER PRIMARY KEY, entries BLOB NOT NULL);
CREATE TABLE removals(seq INTEGER PRIMARY KEY AUTOINCREMENT, handle INTEGER NOT NULL, listing BLOB NOT NULL);
)sql";

// The same table as in kSchema, for an index that was made without it; a change to one has to be
// made in both.
constexpr const char *kRemovalsTable =
    "CREATE TABLE removals(seq INTEGER PRIMARY KEY AUTOINCREMENT, handle INTEGER NOT NULL, listing BLOB NOT NULL)";

bool writeAll(int fd, const unsigned char *data, size_t len)
{
    // A write may take fewer bytes than offered: if 600 of 1000 are taken, the next round offers
    // the remaining 400. On failure errno is left for the caller's message.
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Syncing a file does not put its name on disk; that takes a sync of the folder that holds it.
void syncFolder(const std::filesystem::path &folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

// A listing reads each page of the index once, so a large cache only walks it through memory
// that is not in the processor's caches; lookups by handle need a few pages.
constexpr const char *kConnectionCache = "PRAGMA cache_size=-2048";

void applyConnectionSettings(Database &db)
{
    // FULL: a commit is on disk before we go on to remove a content file after it.
    db.exec("PRAGMA synchronous=FULL");
    // A negative size counts KiB, so this is 2 MiB. StoreWriter raises it to 256 MiB while it
    // lives and then sets this value again.
    db.exec(kConnectionCache);
}

// Runs before the database is opened, so a missing store is reported with advice on how to make
// one.
std::string existingIndex(const std::filesystem::path &home)
{
    if (!CacheStore::exists(home))
        throw AdminError("There is no cache store in '" + home.string() + "': create one with 'qorvan-admin init'");
    return (home / CacheStore::kIndexName).string();
}

}  // namespace

// The unsigned result is stored as SQLite's signed 64-bit integer, so hashes with the top bit set
// appear as negative numbers. Different URLs can share a hash; a lookup by it has to compare the
// URL too.
std::int64_t urlHash(std::string_view url)
{
    // FNV-1a: stable across versions and platforms, as a stored value must be.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : url) {
        // Without the cast, a byte above 0x7f would be sign-extended where char is signed, and the
        // hash would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return static_cast<std::int64_t>(h);
}

namespace {

// Little-endian fields, whatever the machine's own order.
template <typename T>
void put(unsigned char *&p, T v)
{
    fields::store<T, std::endian::little>(p, v);
    // Moves p along so that successive calls lay the fields out one after the other; the caller's
    // buffer must have room for them all.
    p += sizeof v;
}

}  // namespace

ListingFields::Packed ListingFields::pack() const
{
    Packed out{};
    unsigned char *p = out.data();
    // The flags tell an absent time from a time of 0. Both are written as 0 below, so that the
    // packed form has the same length for every object.
    put(p, static_cast<std::uint8_t>((isPrivate ? kPackedPrivate : 0) | (lastModified ? kPackedLastModified : 0) |
                                     (expires ? kPackedExpires : 0)));
    put(p, size);
    put(p, typeId);
    put(p, userId);
    put(p, cacheTime);
    put(p, lastModified.value_or(0));
    put(p, expires.value_or(0));
    return out;
}

ListingFields::Packed checkedListing(std::string_view bytes, std::int32_t id, const std::string &storePath)
{
    ListingFields::Packed packed;
    // The length has to be right before the copy into the fixed array. Only the length is checked,
    // not the values of the fields.
    if (bytes.size() != packed.size())
        throw AdminError("The cache store '" + storePath + "' is damaged: cache object " + std::to_string(id) +
                         " has no valid listing fields");
    std::memcpy(packed.data(), bytes.data(), packed.size());
    return packed;
}

namespace listing {

// An entry is the handle, the URL's length, the packed fields and then the URL itself. Nothing
// separates entries, so the length is what leads a reader to the next one. Callers append in
// rising order of handles.
void append(std::string &block, std::int32_t handle, const ListingFields::Packed &packed, std::string_view url)
{
    unsigned char header[kEntryHeader];
    unsigned char *p = header;
    put(p, handle);
    put(p, static_cast<std::uint32_t>(url.size()));
    block.append(reinterpret_cast<const char *>(header), sizeof header);
    block.append(reinterpret_cast<const char *>(packed.data()), packed.size());
    block.append(url);
}

// The exception carries the block's number, so whoever catches it can have just that block made
// anew.
void Reader::damaged() const
{
    throw DamagedBlock("The cache store '" + m_storePath + "' is damaged: listing block " + std::to_string(m_block) +
                           " is not well-formed",
                       m_block);
}

}  // namespace listing

// An error while looking, such as a folder that may not be searched, counts as no store and does
// not throw.
bool CacheStore::exists(const std::filesystem::path &home)
{
    std::error_code ec;
    return std::filesystem::exists(home / kIndexName, ec);
}

void CacheStore::create(const std::filesystem::path &home)
{
    ensurePrivateFolder(home);
    const std::filesystem::path index = home / kIndexName;
    // The index is created here, not by the library, so that it is private from the start; the
    // library gives its journal files the mode of the index.
    const int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            throw AdminError("A cache store exists already in '" + home.string() + "'");
        throw AdminError("Cannot create the cache store '" + index.string() + "': " + errnoText(errno));
    }
    ::close(fd);
    // From here on the index file exists. If it stayed after a failure, the next create would stop
    // at EEXIST although the store has no schema.
    try {
        ensurePrivateFolder(home / kContentFolder);
        Database db(index.string(), false);
        // Set before the transaction, as the journal mode cannot be changed inside one. The mode
        // is recorded in the database, so later connections need not set it.
        db.exec("PRAGMA journal_mode=WAL");
        WriteTransaction tx(db);
        db.exec(kSchema);
        Statement(db, "INSERT INTO meta(key, value) VALUES('schema', ?1)").bind(1, std::string_view(kSchemaVersion)).run();
        tx.commit();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(index, ec);
        throw;
    }
}

// The index path is built from m_home, since home has been moved from by then; m_home must
// therefore be initialised before m_db.
CacheStore::CacheStore(std::filesystem::path home, bool tidy)
    : m_home(std::move(home)), m_db(existingIndex(m_home), false)
{
    const std::filesystem::path index = m_home / kIndexName;
    applyConnectionSettings(m_db);
    // A file that is not a database, or an index of some other program, fails here and not
    // in the middle of a listing.
    std::string version;
    try {
        Statement check(m_db, "SELECT value FROM meta WHERE key = 'schema'");
        if (check.step())
            version = std::string(check.textAt(0));
    } catch (const AdminError &e) {
        throw AdminError("The cache store '" + index.string() + "' cannot be read: " + e.what());
    }
    // An index without a schema row leaves version empty and is refused as well. This comes before
    // the ensure calls, so tables are never added to an index of another format.
    if (version != kSchemaVersion)
        throw AdminError("The cache store '" + index.string() + "' has an unknown format (version '" + version + "')");
    ensureListingBlocks();
    ensureRemovals();
    if (tidy)
        removeLeftovers();
    m_dataVersion = Statement(m_db, "PRAGMA data_version");
}

bool CacheStore::hasTable(std::string_view name)
{
    Statement q(m_db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    q.bind(1, name);
    return q.step();
}

// Builds the blocks from the objects table for an index that has none. Reading by rising id brings
// the entries of a block together, so one block at a time is held in memory and written when the
// id moves into the next.
void CacheStore::ensureListingBlocks()
{
    auto present = [this] { return hasTable("listing_blocks"); };
    // This first look spares later openings a write transaction. The look inside the transaction
    // is the one that decides.
    if (present())
        return;
    WriteTransaction tx(m_db);
    if (present())  // another program was quicker
        return;
    m_db.exec("CREATE TABLE listing_blocks(block INTEGER PRIMARY KEY, entries BLOB NOT NULL)");
    Statement objects(m_db, "SELECT id, url, listing FROM objects ORDER BY id");
    Statement write(m_db, "INSERT INTO listing_blocks(block, entries) VALUES(?1, ?2)");
    // Stands for no block begun; flush then writes nothing, so an empty objects table leaves the
    // new table empty.
    std::int64_t block = -1;
    std::string bytes;
    auto flush = [&] {
        if (block < 0)
            return;
        write.reset();
        write.bind(1, block).bindBlob(2, bytes.data(), bytes.size()).run();
        bytes.clear();
    };
    while (objects.step()) {
        const auto id = static_cast<std::int32_t>(objects.int64At(0));
        const ListingFields::Packed packed = checkedListing(objects.blobAt(2), id, m_db.path());
        if (listing::blockOf(id) != block) {
            flush();
            block = listing::blockOf(id);
        }
        listing::append(bytes, id, packed, objects.textAt(1));
    }
    // The loop writes a block only when the next one begins, so the last is still pending here.
    flush();
    tx.commit();
}

void CacheStore::ensureRemovals()
{
    if (hasTable("removals"))
        return;
    WriteTransaction tx(m_db);
    if (hasTable("removals"))  // another program was quicker
        return;
    m_db.exec(kRemovalsTable);
    tx.commit();
}

// SQLite keeps the highest number it gave out in sqlite_sequence, so the result does not fall back
// when old removals are deleted. It is 0 before the first removal.
std::int64_t CacheStore::lastRemoval()
{
    Statement q(m_db, "SELECT seq FROM sqlite_sequence WHERE name = 'removals'");
    return q.step() ? q.int64At(0) : 0;
}

// The low byte picks one of 256 folders, which spreads consecutive ids evenly. Id 4660 is hex 1234
// and gives 34/00001234; ids above eight hex digits simply get longer names.
std::filesystem::path CacheStore::contentFile(std::int64_t contentId) const
{
    std::array<char, 32> sub{}, name{};
    std::snprintf(sub.data(), sub.size(), "%02x", static_cast<unsigned>(contentId & 0xff));
    std::snprintf(name.data(), name.size(), "%08llx", static_cast<unsigned long long>(contentId));
    return m_home / kContentFolder / sub.data() / name.data();
}

// SQLite's data_version changes when another connection commits but not for this connection's own
// commits, which m_ownChanges covers. Two marks that are equal mean no noted change in between.
std::pair<std::int64_t, std::int64_t> CacheStore::changeMark()
{
    m_dataVersion.reset();
    std::int64_t version = 0;
    if (m_dataVersion.step())
        version = m_dataVersion.int64At(0);
    // A statement left in the middle of its result could keep a read open on the index.
    m_dataVersion.reset();
    return {version, m_ownChanges};
}

std::optional<CacheStore::ObjectContent> CacheStore::content(std::int32_t handle)
{
    Statement q(m_db, "SELECT content_id, size FROM objects WHERE id = ?1");
    q.bind(1, handle);
    if (!q.step())
        return std::nullopt;
    return ObjectContent{contentFile(q.int64At(0)), q.int64At(1)};
}

// A block covers the handles from block << kBlockBits up to, but not including, the first of the
// next block. The result is empty if none of them exists, and an object with damaged listing
// fields makes it throw.
std::string CacheStore::expectedListingBlock(std::int64_t block)
{
    Statement q(m_db, "SELECT id, url, listing FROM objects WHERE id >= ?1 AND id < ?2 ORDER BY id");
    q.bind(1, block << listing::kBlockBits).bind(2, (block + 1) << listing::kBlockBits);
    std::string bytes;
    while (q.step()) {
        const auto id = static_cast<std::int32_t>(q.int64At(0));
        listing::append(bytes, id, checkedListing(q.blobAt(2), id, m_db.path()), q.textAt(1));
    }
    return bytes;
}

void CacheStore::writeListingBlock(std::int64_t block, const std::string &bytes)
{
    // An empty block has no row; readers of a block here take a missing row to mean no entries.
    if (bytes.empty())
        Statement(m_db, "DELETE FROM listing_blocks WHERE block = ?1").bind(1, block).run();
    else
        Statement(m_db, "INSERT OR REPLACE INTO listing_blocks(block, entries) VALUES(?1, ?2)")
            .bind(1, block)
            .bindBlob(2, bytes.data(), bytes.size())
            .run();
}

void CacheStore::rebuildListingBlock(std::int64_t block)
{
    // Reading and writing share the transaction, so no other program can add or remove an object
    // of this block in between.
    WriteTransaction tx(m_db);
    writeListingBlock(block, expectedListingBlock(block));
    tx.commit();
    noteChange();
}

// To be called inside the removal's transaction and after the row in objects is deleted, as a
// damaged block is made anew from that table.
void CacheStore::removeFromListing(std::int32_t handle)
{
    const std::int64_t block = listing::blockOf(handle);
    Statement read(m_db, "SELECT entries FROM listing_blocks WHERE block = ?1");
    read.bind(1, block);
    if (!read.step())
        return;
    // Copied because the blob belongs to the statement, which is reset before the same row is
    // written.
    std::string bytes(read.blobAt(0));
    read.reset();
    listing::Reader reader(bytes, block, m_db.path());
    listing::Entry e;
    for (;;) {
        try {
            if (!reader.next(e))
                break;
        } catch (const listing::DamagedBlock &) {
            // The object is gone from the table already: the block made anew leaves it out.
            writeListingBlock(block, expectedListingBlock(block));
            return;
        }
        if (e.handle != handle)
            continue;
        // The remaining entries keep their bytes and order. The reader's position fits the block
        // as it was before the erase, so the loop must not go on after it.
        bytes.erase(reader.entryStart(), reader.entryLength());
        if (bytes.empty())
            Statement(m_db, "DELETE FROM listing_blocks WHERE block = ?1").bind(1, block).run();
        else
            Statement(m_db, "UPDATE listing_blocks SET entries = ?2 WHERE block = ?1")
                .bind(1, block)
                .bindBlob(2, bytes.data(), bytes.size())
                .run();
        return;
    }
}

// Needs an open write transaction. An unknown handle gives false and changes nothing. Contents
// that lose their last object are added to unused; the caller may delete their files only after
// the commit, since a rollback would bring the rows back.
bool CacheStore::removeInTransaction(std::int32_t handle, std::vector<std::int64_t> &unused)
{
    Statement find(m_db, "SELECT content_id, listing FROM objects WHERE id = ?1");
    find.bind(1, handle);
    if (!find.step())
        return false;
    const std::int64_t contentId = find.int64At(0);
    const std::string listing(find.blobAt(1));
    find.reset();
    Statement(m_db, "DELETE FROM objects WHERE id = ?1").bind(1, handle).run();
    // Listings that run meanwhile learn from this what left since their search; the oldest
    // entries go once there are many.
    Statement(m_db, "INSERT INTO removals(handle, listing) VALUES(?1, ?2)")
        .bind(1, handle)
        .bindBlob(2, listing.data(), listing.size())
        .run();
    // Has to be read before removeFromListing, which may insert a block and so change the last id.
    const std::int64_t seq = m_db.lastInsertId();
    // Trims on every 1024th removal instead of each one, so the table holds at most kKeptRemovals
    // + 1023 entries in between.
    if (seq % 1024 == 0)
        Statement(m_db, "DELETE FROM removals WHERE seq <= ?1").bind(1, seq - kKeptRemovals).run();
    removeFromListing(handle);
    // Looks after the object's own row is gone. If two objects share content 7, removing the first
    // finds the second and keeps it; removing the second finds none, and 7 becomes unused.
    Statement shared(m_db, "SELECT 1 FROM objects WHERE content_id = ?1 LIMIT 1");
    shared.bind(1, contentId);
    if (!shared.step()) {
        Statement(m_db, "DELETE FROM contents WHERE id = ?1").bind(1, contentId).run();
        unused.push_back(contentId);
    }
    shared.reset();
    return true;
}

bool CacheStore::remove(std::int32_t handle)
{
    std::vector<std::int64_t> unused;
    WriteTransaction tx(m_db);
    // Held until the unused file is gone: a kill in between leaves a marker for the cleanup.
    const WriteMarker marker(m_home);
    {
        if (!removeInTransaction(handle, unused))
            return false;
        tx.commit();
    }
    noteChange();
    // The index no longer names the file; if this fails the file is merely left over.
    for (const std::int64_t id : unused) {
        std::error_code ec;
        std::filesystem::remove(contentFile(id), ec);
    }
    return true;
}

void CacheStore::removeMany(const std::vector<std::int32_t> &handles)
{
    // Each batch is a transaction of its own: 4500 handles go as 2000, 2000 and 500. Other writers
    // get a turn in between, and a failure leaves the batches already committed removed. Unknown
    // or repeated handles are passed over.
    constexpr size_t kBatch = 2000;
    for (size_t at = 0; at < handles.size(); at += kBatch) {
        std::vector<std::int64_t> unused;
        WriteTransaction tx(m_db);
        const WriteMarker marker(m_home);
        {
            for (size_t i = at; i < std::min(handles.size(), at + kBatch); ++i)
                removeInTransaction(handles[i], unused);
            tx.commit();
        }
        noteChange();
        for (const std::int64_t id : unused) {
            std::error_code ec;
            std::filesystem::remove(contentFile(id), ec);
        }
    }
}

std::optional<std::string> CacheStore::displayName(std::string_view user)
{
    Statement q(m_db, "SELECT display_name FROM users WHERE name = ?1");
    q.bind(1, user);
    // An unknown user and a known one without a display name give the same empty result.
    if (!q.step() || q.isNull(0))
        return std::nullopt;
    return std::string(q.textAt(0));
}

// The lock is what counts, not the file: the system drops a flock when its process ends, however
// it ends, while the file stays. A marker that can be locked therefore had a writer that died.
WriteMarker::WriteMarker(const std::filesystem::path &home)
{
    const std::filesystem::path folder = home / CacheStore::kContentFolder;
    ensurePrivateFolder(folder);
    m_path = (folder / (std::string(kPrefix) + "XXXXXX")).string();
    // mkostemp replaces the X's in m_path itself, so m_path then holds the real name for the
    // destructor.
    m_fd = Fd(::mkostemp(m_path.data(), O_CLOEXEC));
    if (!m_fd || ::flock(m_fd.get(), LOCK_EX) != 0)
        throw AdminError("Cannot write into the content folder '" + folder.string() + "': " + errnoText(errno));
}

// The name goes while m_fd is still open and locked, so a writer that ends normally does not look
// dead to a sweep.
WriteMarker::~WriteMarker()
{
    ::unlink(m_path.c_str());
}

namespace {

// The content folders that the last sweep left clean, with their times then: "00=T 01=T ...".
constexpr std::string_view kSweptKey = "swept_content_folders";

std::int64_t changeTime(const struct stat &st)
{
    // Nanoseconds since the epoch: 5 s and 7 ns give 5000000007.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The text "00=5 01=7 " gives 00 → 5 and 01 → 7. An item that cannot be read is left out, which
// only means that its folder is looked through again.
std::map<std::string, std::int64_t> parseSwept(std::string_view text)
{
    std::map<std::string, std::int64_t> swept;
    while (!text.empty()) {
        const size_t end = std::min(text.find(' '), text.size());
        const std::string_view item = text.substr(0, end);
        const size_t eq = item.find('=');
        std::int64_t time = 0;
        if (eq != std::string_view::npos &&
            std::from_chars(item.data() + eq + 1, item.data() + item.size(), time).ec == std::errc())
            swept.emplace(std::string(item.substr(0, eq)), time);
        // After the last item end is the size of the text, and end + 1 would reach past it.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return swept;
}

}  // namespace

// Deletes what lies in the content folder without belonging to a content row, and returns how many
// entries went, or would go in a dry run. It first sorts the markers into dead and live, then
// compares the folders with the index inside a write transaction, and at the end records the
// folders found clean so that the next sweep can skip them. With everyTime it neither skips
// folders nor gives up because a writer runs.
size_t CacheStore::removeLeftovers(bool everyTime, bool dryRun)
{
    const std::filesystem::path folder = m_home / kContentFolder;
    std::vector<std::filesystem::path> deadMarkers;
    bool writerRuns = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(WriteMarker::kPrefix, 0) != 0)
            continue;
        Fd marker(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!marker)
            continue;
        // Does not wait: getting the lock means that the marker's writer is gone, and EWOULDBLOCK
        // that it still runs.
        if (::flock(marker.get(), LOCK_EX | LOCK_NB) == 0)
            deadMarkers.push_back(it->path());
        else if (errno == EWOULDBLOCK)
            writerRuns = true;
    }
    if (writerRuns && !everyTime)
        return 0;

    // Waits for any writer and keeps others out. A content file is placed before its row is
    // committed, so without this a file just being added would look like a leftover.
    WriteTransaction tx(m_db);
    // After a dead writer, or when asked, every folder is read whatever its time says.
    std::string sweptBefore;
    if (!everyTime && deadMarkers.empty()) {
        Statement q(m_db, "SELECT value FROM meta WHERE key = ?1");
        q.bind(1, kSweptKey);
        if (q.step())
            sweptBefore = std::string(q.textAt(0));
    }
    const std::map<std::string, std::int64_t> swept = parseSwept(sweptBefore);
    std::string sweptNow;
    // A folder changed in the last seconds may yet change within the same tick of its clock.
    const std::int64_t settled = (static_cast<std::int64_t>(std::time(nullptr)) - 2) * 1000000000;

    std::vector<std::int64_t> ids;
    bool idsRead = false;
    // Tells whether a name is exactly the file name of a content row. At most 16 hex digits fit
    // into 64 bits, so the conversion cannot overflow. The comparison at the end refuses other
    // spellings: 0000001234 also reads as hex 1234, but that content's file is 00001234.
    auto named = [&](const std::string &name) {
        if (name.size() < 8 || name.size() > 16 || name.find_first_not_of("0123456789abcdef") != std::string::npos)
            return false;
        // Read at the first file that needs it, so a sweep that skips all folders does not load
        // the ids. The order by id is what binary_search needs.
        if (!idsRead) {
            Statement q(m_db, "SELECT id FROM contents ORDER BY id");
            while (q.step())
                ids.push_back(q.int64At(0));
            idsRead = true;
        }
        const std::int64_t id = static_cast<std::int64_t>(std::stoull(name, nullptr, 16));
        return std::binary_search(ids.begin(), ids.end(), id) && contentFile(id).filename() == name;
    };
    size_t removed = 0;
    for (std::filesystem::directory_iterator top(folder, ec), end; !ec && top != end; top.increment(ec)) {
        const std::string name = top->path().filename().string();
        std::error_code kindError;
        // A link to a folder is not entered; it is treated as a stray entry, and only the link
        // itself is removed.
        if (top->is_directory(kindError) && !top->is_symlink(kindError)) {
            struct stat st {};
            if (::lstat(top->path().c_str(), &st) != 0)
                continue;
            const auto was = swept.find(name);
            // A folder's time changes when entries are added, removed or renamed, so an equal time
            // means the same names as after the last sweep. The record is carried over, or it
            // would be lost when the new text is written.
            if (was != swept.end() && was->second == changeTime(st)) {
                sweptNow += name + "=" + std::to_string(was->second) + " ";
                continue;
            }
            bool clean = true;
            std::error_code inner;
            for (std::filesystem::directory_iterator f(top->path(), inner); !inner && f != end; f.increment(inner)) {
                const std::string fileName = f->path().filename().string();
                // Only files in the folder that this id belongs in are the index's.
                if (named(fileName) && contentFile(std::stoll(fileName, nullptr, 16)).parent_path() == top->path())
                    continue;
                std::error_code gone;
                const bool out = !dryRun && std::filesystem::remove(f->path(), gone);
                removed += dryRun ? 1 : out;
                // One entry that could not be removed keeps the folder out of the record, so the
                // next sweep tries again.
                clean = clean && out;
            }
            // The time is read again because the removals above changed it. A folder cleaned at
            // second 100 is not recorded at once, as settled is then about 98; a sweep at 110
            // finds it clean and records it.
            if (clean && !inner && ::lstat(top->path().c_str(), &st) == 0 && changeTime(st) < settled)
                sweptNow += name + "=" + std::to_string(changeTime(st)) + " ";
        } else if (name.rfind(WriteMarker::kPrefix, 0) != 0) {
            std::error_code gone;
            removed += dryRun ? 1 : std::filesystem::remove(top->path(), gone);
        }
    }
    // Leaves without a commit and with the dead markers in place, so the next real sweep still
    // reads every folder.
    if (dryRun)
        return removed;
    // The markers go only after the folders were read: if the sweep is cut short, they make the
    // next one thorough again.
    for (const auto &marker : deadMarkers) {
        std::error_code gone;
        std::filesystem::remove(marker, gone);
    }
    if (sweptNow != sweptBefore)
        Statement(m_db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)")
            .bind(1, kSweptKey)
            .bind(2, std::string_view(sweptNow))
            .run();
    tx.commit();
    return removed;
}

// One writer is one transaction, open from here until commit or destruction, and other writers to
// the index wait meanwhile. The statements are prepared once and reused for every object added.
StoreWriter::StoreWriter(CacheStore &store)
    : m_store(store), m_tx(store.db()), m_marker(store.home()),
      m_findContent(store.db(), "SELECT id, size FROM contents WHERE hash = ?1"),
      m_insertContent(store.db(), "INSERT INTO contents(hash, size) VALUES(?1, ?2)"),
      m_findType(store.db(), "SELECT id FROM content_types WHERE name = ?1"),
      m_insertType(store.db(), "INSERT INTO content_types(name) VALUES(?1)"),
      m_findUser(store.db(), "SELECT id FROM users WHERE name = ?1"),
      m_insertUser(store.db(), "INSERT INTO users(name) VALUES(?1)"),
      m_setDisplay(store.db(), "INSERT INTO users(name, display_name) VALUES(?1, ?2) "
                               "ON CONFLICT(name) DO UPDATE SET display_name = excluded.display_name"),
      m_insertObject(store.db(), "INSERT INTO objects(url, size, type_id, user_id, private, cache_time, "
                                 "last_modified, expires, content_id, url_hash, listing) "
                                 "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
      m_readBlock(store.db(), "SELECT entries FROM listing_blocks WHERE block = ?1"),
      m_writeBlock(store.db(), "INSERT OR REPLACE INTO listing_blocks(block, entries) VALUES(?1, ?2)")
{
    // A bulk load touches pages all over the URL index; keeping them in memory until the commit
    // saves a read for most inserts.
    store.db().exec("PRAGMA cache_size=-262144");
}

StoreWriter::~StoreWriter()
{
    // An exception must not leave a destructor.
    try {
        m_store.db().exec(kConnectionCache);
    } catch (const std::exception &) {
        // Only a cache size; the connection works either way.
    }
    if (m_committed)
        return;
    // The transaction rolls back with m_tx; the files that only it referred to go with it.
    for (const auto &file : m_created) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

// Contents with the same hash are taken to be the same; the bytes are not compared.
std::optional<std::int64_t> StoreWriter::contentByHash(const unsigned char *hash)
{
    m_findContent.reset();
    m_findContent.bindBlob(1, hash, kHashSize);
    std::optional<std::int64_t> id;
    if (m_findContent.step())
        id = m_findContent.int64At(0);
    m_findContent.reset();
    return id;
}

// The new row's id also names the content file, so the row has to come before the file gets its
// place.
std::int64_t StoreWriter::insertContent(const unsigned char *hash, std::int64_t size)
{
    m_insertContent.reset();
    m_insertContent.bindBlob(1, hash, kHashSize).bind(2, size);
    m_insertContent.run();
    return m_store.db().lastInsertId();
}

// A content file being written: unnamed (O_TMPFILE) where the file system allows, so that a
// kill leaves nothing behind, else a named temporary file (".import-…"), which the next cleanup
// of leftovers removes. Written, synced, then given its name.
class NewContentFile final {
public:
    // The folder must be on the same file system as the later target, because neither a link nor a
    // rename crosses file systems.
    explicit NewContentFile(const std::filesystem::path &folder) : m_folder(folder)
    {
        m_fd = Fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (m_fd)
            return;
        m_tmp = (folder / ".import-XXXXXX").string();
        m_fd = Fd(::mkostemp(m_tmp.data(), O_CLOEXEC));
        if (!m_fd)
            throw AdminError("Cannot store a content file in '" + folder.string() + "': " + errnoText(errno));
    }
    ~NewContentFile()
    {
        if (!m_tmp.empty())
            ::unlink(m_tmp.c_str());
    }
    NewContentFile(const NewContentFile &) = delete;
    NewContentFile &operator=(const NewContentFile &) = delete;

    int fd() const { return m_fd.get(); }
    [[noreturn]] void fail(const std::string &what, int err) const { throw AdminError(what + ": " + errnoText(err)); }
    void write(const void *data, size_t len)
    {
        if (!writeAll(m_fd.get(), static_cast<const unsigned char *>(data), len))
            fail("Cannot store a content file in '" + m_folder.string() + "'", errno);
    }
    // Syncs the bytes and gives the file its name. A file of that name can only be a leftover:
    // its id is the one just taken inside this writer's transaction.
    void place(const std::filesystem::path &target)
    {
        // Synced before it is named, so that after a power cut the name does not stand for bytes
        // that never reached the disk.
        if (::fsync(m_fd.get()) != 0)
            fail("Cannot store the content file '" + target.string() + "'", errno);
        if (!m_tmp.empty()) {
            // A rename replaces a leftover of the same name by itself. A link does not, which is
            // why the unnamed case below removes the leftover and tries once more.
            if (!m_fd.close() || ::rename(m_tmp.c_str(), target.c_str()) != 0)
                fail("Cannot store the content file '" + target.string() + "'", errno);
            m_tmp.clear();
            return;
        }
        // An unnamed file is given a name by linking its entry in /proc; AT_SYMLINK_FOLLOW makes
        // the link lead to the file and not to the /proc entry.
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd.get());
        auto link = [&] {
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return true;
            // Without /proc, the descriptor itself (this needs the right to do so).
            return errno == ENOENT && ::linkat(m_fd.get(), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0;
        };
        bool linked = link();
        if (!linked && errno == EEXIST && ::unlink(target.c_str()) == 0)
            linked = link();
        if (!linked)
            fail("Cannot store the content file '" + target.string() + "'", errno);
        // Closing can still report a failed write, so its result counts too.
        if (!m_fd.close())
            fail("Cannot store the content file '" + target.string() + "'", errno);
    }

private:
    std::filesystem::path m_folder;
    Fd m_fd;
    // Empty for an unnamed file, and again once the rename is done, so the destructor deletes only
    // a temporary file that did not get its final name.
    std::string m_tmp;
};

void StoreWriter::placeContentFile(NewContentFile &file, const std::filesystem::path &target)
{
    ensurePrivateFolder(target.parent_path());
    file.place(target);
    // Noted only once the file is in place, so that the destructor removes it if the commit does
    // not follow. The folder is synced after that, before the index can name the file.
    m_created.push_back(target);
    syncFolder(target.parent_path());
}

// The bytes are in memory, so the hash comes first and a content that the store has already costs
// no file at all.
ContentRef StoreWriter::addContent(const void *data, size_t len)
{
    std::array<unsigned char, kHashSize> hash{};
    crypto_generichash(hash.data(), hash.size(), static_cast<const unsigned char *>(data), len, nullptr, 0);
    if (auto id = contentByHash(hash.data()))
        return {*id, static_cast<std::int64_t>(len)};
    const std::int64_t id = insertContent(hash.data(), static_cast<std::int64_t>(len));
    const std::filesystem::path target = m_store.contentFile(id);
    // Needed before NewContentFile, which opens its file inside this folder.
    ensurePrivateFolder(target.parent_path());
    NewContentFile file(target.parent_path());
    file.write(data, len);
    placeContentFile(file, target);
    return {id, static_cast<std::int64_t>(len)};
}

ContentRef StoreWriter::addContentFromFile(const Fd &in, const std::string &name)
{
    // The bytes are copied and hashed in one pass; only then is it known whether the store has
    // them already.
    const std::filesystem::path folder = m_store.home() / CacheStore::kContentFolder;
    ensurePrivateFolder(folder);
    // Written in the content folder itself, as the subfolder depends on an id that exists only
    // after the last byte is hashed.
    NewContentFile file(folder);
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kHashSize);
    std::vector<unsigned char> buffer(kCopyChunk);
    std::int64_t size = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            file.fail("Cannot read '" + name + "'", errno);
        if (n == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        file.write(buffer.data(), static_cast<size_t>(n));
        // The size is what was actually read, not what the file system says of the source.
        size += n;
    }
    std::array<unsigned char, kHashSize> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    // On a match the copy is dropped when file goes out of scope, and the existing content is
    // used.
    if (auto id = contentByHash(hash.data()))
        return {*id, size};
    const std::int64_t id = insertContent(hash.data(), size);
    placeContentFile(file, m_store.contentFile(id));
    return {id, size};
}

namespace {

// The id of a name in a table of names (content types, users): from what this writer has seen,
// else found, else added.
std::int64_t nameId(std::string_view name, std::unordered_map<std::string, std::int64_t> &known, Statement &find,
                    Statement &insert, Database &db)
{
    // Ids remembered here stay valid because the writer's transaction keeps other programs from
    // changing the tables. A type that thousands of objects share is looked up once.
    if (auto it = known.find(std::string(name)); it != known.end())
        return it->second;
    find.reset();
    find.bind(1, name);
    std::int64_t id;
    if (find.step()) {
        id = find.int64At(0);
    } else {
        insert.reset();
        insert.bind(1, name).run();
        id = db.lastInsertId();
    }
    find.reset();
    known.emplace(std::string(name), id);
    return id;
}

}  // namespace

std::int64_t StoreWriter::typeId(std::string_view type)
{
    return nameId(type, m_types, m_findType, m_insertType, m_store.db());
}

std::int64_t StoreWriter::userId(std::string_view user)
{
    return nameId(user, m_users, m_findUser, m_insertUser, m_store.db());
}

// Adds the user if there is none; otherwise only the display name changes, and the id that objects
// refer to stays.
void StoreWriter::setDisplayName(std::string_view user, std::string_view displayName)
{
    m_setDisplay.reset();
    m_setDisplay.bind(1, user).bind(2, displayName).run();
    m_users.erase(std::string(user));
}

// Writes the object's row at once but collects its listing entry in m_blockBytes, which reaches
// the index when a handle falls into another block or at commit. The content must have been added
// before, as the row refers to it.
std::int32_t StoreWriter::addObject(const NewObject &o)
{
    ListingFields f;
    f.size = o.content.size;
    f.typeId = static_cast<std::int32_t>(typeId(o.contentType));
    // The listing entry uses 0 for no user, while the row below holds NULL, since 0 would refer to
    // a user that does not exist.
    f.userId = o.user.empty() ? 0 : static_cast<std::int32_t>(userId(o.user));
    f.isPrivate = o.isPrivate;
    f.cacheTime = o.cacheTime;
    f.lastModified = o.lastModified;
    f.expires = o.expires;
    const ListingFields::Packed packed = f.pack();

    Statement &s = m_insertObject;
    s.reset();
    s.bind(1, o.url).bind(2, o.content.size).bind(3, std::int64_t{f.typeId});
    if (o.user.empty())
        s.bindNull(4);
    else
        s.bind(4, std::int64_t{f.userId});
    s.bind(5, std::int64_t{o.isPrivate ? 1 : 0}).bind(6, o.cacheTime);
    if (o.lastModified)
        s.bind(7, *o.lastModified);
    else
        s.bindNull(7);
    if (o.expires)
        s.bind(8, *o.expires);
    else
        s.bindNull(8);
    s.bind(9, o.content.id);
    s.bind(10, urlHash(o.url));
    s.bindBlob(11, packed.data(), packed.size());
    s.run();
    const auto handle = static_cast<std::int32_t>(m_store.db().lastInsertId());
    const std::int64_t block = listing::blockOf(handle);
    // Handles only rise, so a block once left is not needed again. The first new handle often
    // falls into a block that has entries already, so these are read and added to; otherwise the
    // write would replace them.
    if (block != m_block) {
        flushBlock();
        m_block = block;
        m_readBlock.reset();
        m_readBlock.bind(1, block);
        m_blockBytes = m_readBlock.step() ? std::string(m_readBlock.blobAt(0)) : std::string();
        m_readBlock.reset();
    }
    listing::append(m_blockBytes, handle, packed, o.url);
    return handle;
}

void StoreWriter::flushBlock()
{
    // No object was added, so there is no block to write.
    if (m_block < 0)
        return;
    m_writeBlock.reset();
    m_writeBlock.bind(1, m_block).bindBlob(2, m_blockBytes.data(), m_blockBytes.size()).run();
    m_writeBlock.reset();
}

void StoreWriter::commit()
{
    // The last block is still in memory. Committed without it, its newest objects would have rows
    // but no listing entries.
    flushBlock();
    m_tx.commit();
    // Set only after the commit succeeded; if it throws, the destructor still deletes the files
    // this writer placed.
    m_committed = true;
    m_store.noteChange();
}

}  // namespace ostrelo::admin
