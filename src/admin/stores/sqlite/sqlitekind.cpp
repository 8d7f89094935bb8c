/*
 * Provides the command-line side of the SQLite store: the table of functions for configuring and
 * checking this kind of store, and the text listing of its objects. The four functions are reached
 * through kAdmin. check opens its own CacheStore and reports what checkStore finds, while
 * writeList reads the index of a store that is open already.
 */
#include "admin/stores/sqlite/sqlitekind.h"

#include "admin/base/clock.h"
#include "admin/base/timetext.h"
#include "admin/object/categories.h"
#include "admin/object/terminaltext.h"
#include "admin/stores/sqlite/sqlitestore.h"
#include "admin/stores/sqlite/storecheck.h"

namespace ostrelo::admin {

namespace sqlite {

namespace {

bool readConfigKey(ServerConfig &, const std::string &, const std::string &, const std::string &)
{
    return false;
}

void writeConfigKeys(const ServerConfig &, std::string &) {}

void checkConfig(const ServerConfig &, const std::string &) {}

std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &)
{
    // Options are refused before config is touched, so a wrong command leaves the chosen store
    // kind as it was.
    if (!options.empty())
        throw StoreOptionError("unexpected argument '" + options.front() + "'");
    config.store = StoreKind::Sqlite;
    return {};
}

int check(const std::filesystem::path &home, bool repair, std::ostream &out)
{
    // The check itself counts (and with repair removes) the leftovers, so the store is opened
    // without tidying them first.
    CacheStore store(home, false);
    const StoreCheck r = checkStore(store, repair);
    for (const std::string &line : r.findings)
        out << terminalSafe(line) << "\n";
    if (r.derived == 0 && r.objects == 0) {
        out << "The store is sound.\n";
        return 0;
    }
    if (r.derived > 0)
        out << r.derived << " faults in derived data"
            << (repair ? ", " + std::to_string(r.repaired) + " mended.\n" : "; 'check --repair' mends them.\n");
    if (r.objects > 0)
        out << r.objects << " faults in the objects themselves, which no repair can mend: the store '"
            << terminalSafe(store.home().string()) << "' is damaged.\n";
    // The result is 1 while a fault remains: 3 derived faults with 3 mended and no damaged objects
    // give 0, but with 2 mended, or with one damaged object, 1.
    return r.objects > 0 || r.repaired < r.derived ? 1 : 0;
}

}  // namespace

const StoreKindAdmin kAdmin = {&readConfigKey, &writeConfigKeys, &checkConfig, &configure, &check};

}  // namespace sqlite

void SqliteStore::writeList(bool detailed, std::ostream &out)
{
    // The user is joined with LEFT JOIN because user_id may be NULL; a plain join would drop such
    // objects from the list.
    Statement q(m_store.db(), "SELECT o.id, o.size, t.name, o.private, o.expires, o.cache_time, o.last_modified, "
                              "u.name, o.url FROM objects o JOIN content_types t ON t.id = o.type_id "
                              "LEFT JOIN users u ON u.id = o.user_id ORDER BY o.id");
    // Read once, so that all rows are judged against the same moment; an object whose expiry
    // equals it counts as expired.
    const std::int64_t now = nowSeconds();
    writeListHeading(out, detailed, "User", "URL");
    while (q.step()) {
        const std::string_view flags = listFlags(q.int64At(3) != 0, !q.isNull(4) && q.int64At(4) <= now);
        const std::string_view type = shownContentType(q.textAt(2));
        out << q.int64At(0) << '\t' << q.int64At(1) << '\t' << terminalSafe(type) << '\t' << categoryOf(type) << '\t'
            << flags << '\t';
        if (detailed)
            out << formatLocalTime(q.int64At(5)) << '\t' << (q.isNull(6) ? "" : formatLocalTime(q.int64At(6)))
                << '\t' << terminalSafe(q.textAt(7)) << '\t';
        out << terminalSafe(q.textAt(8)) << '\n';
    }
}

}  // namespace ostrelo::admin
