/*
 * Serves the administration object's calls from one CacheStore, partly through a view and partly
 * with statements of its own. Searches and pages go to a CacheView that is made on first use and
 * then kept, since it carries the state that one page leaves for the next. Details of an object,
 * its body and the statistics are read from the index on each call, and a body is handed out as an
 * open descriptor whose length was checked against the index. A handle without a row gives an
 * empty result; a content file that cannot be opened or has another length gives an AdminError.
 */
#include "admin/stores/sqlite/sqlitestore.h"

#include "admin/base/clock.h"
#include "admin/base/datahome.h"
#include "admin/object/categories.h"
#include "adminprotocol.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <ostream>

namespace ostrelo::admin {

SqliteStore::SqliteStore(const std::filesystem::path &home) : m_store(home) {}

// Made at the first search or page, so a run that only removes objects or prints statistics never
// builds a view.
CacheView &SqliteStore::view()
{
    if (!m_view)
        m_view = std::make_unique<CacheView>(m_store);
    return *m_view;
}

std::unique_ptr<MatchSet> SqliteStore::search(const Query &query)
{
    return view().search(query);
}

void SqliteStore::runPage(PageRun &page)
{
    view().runPage(page);
}

// The store keeps no reply: its content type, its times and the proxy's expiry are all there is.
std::optional<StoredObject> SqliteStore::storedObject(std::int32_t handle)
{
    Statement q(m_store.db(), "SELECT o.url, o.size, t.name, o.cache_time, o.last_modified, o.expires "
                              "FROM objects o JOIN content_types t ON t.id = o.type_id WHERE o.id = ?1");
    q.bind(1, handle);
    // The schema requires a type for each object, so the join drops no object and no row means no
    // such handle.
    if (!q.step())
        return std::nullopt;
    StoredObject out;
    out.kind = "sqlite";
    out.keepsHeaders = false;
    out.key = std::string(q.textAt(0));
    out.url = out.key;
    out.bodySize = q.int64At(1);
    if (!q.textAt(2).empty())
        out.headers.emplace_back("Content-Type", std::string(q.textAt(2)));
    out.times.emplace_back("cache_time", q.int64At(3));
    // A time the index holds as NULL is left out altogether; it is not reported as 0, which would
    // be a real time.
    if (!q.isNull(4))
        out.times.emplace_back("last_modified", q.int64At(4));
    if (!q.isNull(5)) {
        out.times.emplace_back("expires", q.int64At(5));
        out.proxyExpires = q.int64At(5);
    }
    out.responseTime = q.int64At(3);
    if (const auto content = m_store.content(handle))
        out.file = content->file.string();
    return out;
}

std::optional<ObjectStore::Body> SqliteStore::openBody(std::int32_t handle)
{
    const auto content = m_store.content(handle);
    if (!content)
        return std::nullopt;
    Body body;
    body.file = content->file.string();
    body.size = content->size;
    body.fd = Fd(::open(body.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (body.fd.get() < 0)
        throw AdminError("The content of cache object " + std::to_string(handle) + " cannot be read from '" +
                         body.file + "': " + errnoText(errno));
    // The length is taken from the open descriptor, so it belongs to the very file handed out. An
    // index size of 500 with 300 bytes on disk ends here.
    struct stat st {};
    if (::fstat(body.fd.get(), &st) != 0 || st.st_size != content->size)
        throw AdminError("The content of cache object " + std::to_string(handle) + " is damaged: '" + body.file +
                         "' holds " + std::to_string(st.st_size) + " bytes instead of " +
                         std::to_string(content->size));
    return body;
}

bool SqliteStore::remove(std::int32_t handle)
{
    return m_store.remove(handle);
}

std::optional<std::string> SqliteStore::displayName(std::string_view user)
{
    return m_store.displayName(user);
}

void SqliteStore::writeStats(std::ostream &out)
{
    const std::int64_t now = nowSeconds();
    // The coalesce calls matter for an empty table, where sum gives NULL. An object is stale from
    // the second it expires: with now = 1000, expires 1000 counts, 1001 and NULL do not.
    Statement totals(m_store.db(), "SELECT count(*), coalesce(sum(size), 0), coalesce(sum(private), 0), "
                                 "coalesce(sum(expires IS NOT NULL AND expires <= ?1), 0) FROM objects");
    totals.bind(1, now);
    totals.step();
    const std::int64_t objects = totals.int64At(0), bytes = totals.int64At(1), privates = totals.int64At(2),
                       stale = totals.int64At(3);
    totals.reset();
    Statement contents(m_store.db(), "SELECT count(*), coalesce(sum(size), 0) FROM contents");
    contents.step();
    const std::int64_t files = contents.int64At(0), fileBytes = contents.int64At(1);
    contents.reset();
    // count(display_name) passes over NULL, so it counts just the users that have one.
    Statement users(m_store.db(), "SELECT count(*), count(display_name) FROM users");
    users.step();
    const std::int64_t userCount = users.int64At(0), named = users.int64At(1);
    users.reset();

    std::map<char, std::int64_t> byCategory;
    Statement types(m_store.db(), "SELECT t.name, count(*) FROM objects o JOIN content_types t ON t.id = o.type_id "
                                "GROUP BY o.type_id");
    // Several content types can fall into one category, hence the adding up.
    while (types.step())
        byCategory[categoryOf(types.textAt(0))] += types.int64At(1);

    out << "Data folder:      " << m_store.home().string() << "\n"
        << "Objects:          " << objects << " (" << bytes << " bytes)\n"
        << "  private:        " << privates << "\n"
        << "  no longer fresh: " << stale << "\n"
        << "Content files:    " << files << " (" << fileBytes << " bytes)\n"
        << "Users:            " << userCount << " (" << named << " with a display name)\n"
        << "By category:     ";
    for (const char c : protocol::kCategoryLetters)
        out << ' ' << c << '=' << (byCategory.count(c) ? byCategory[c] : 0);
    out << "\n";
}

bool SqliteStore::serves(const ServerConfig &config) const
{
    return config.store == StoreKind::Sqlite;
}

// Throws if home holds no index, as the CacheStore constructor does; create must have run before.
std::unique_ptr<ObjectStore> openSqliteStore(const std::filesystem::path &home, const ServerConfig &)
{
    return std::make_unique<SqliteStore>(home);
}

}  // namespace ostrelo::admin
