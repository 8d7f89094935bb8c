#include "admin/stores/nginx/nginxkind.h"

#include "admin/base/clock.h"
#include "admin/base/timetext.h"
#include "admin/object/categories.h"
#include "admin/object/terminaltext.h"
#include "admin/stores/nginx/nginxstore.h"
#include "admin/stores/nginx/purge.h"

namespace ostrelo::admin::nginx {

namespace {

// Returns false, with the configuration untouched, for a key that is not one of these four. Paths
// and the URL are stored as given; only the levels are validated at this point.
bool readConfigKey(ServerConfig &c, const std::string &key, const std::string &value, const std::string &where)
{
    if (key == "nginx_cache") {
        c.nginxCache = value;
    } else if (key == "nginx_levels") {
        try {
            c.nginxLevels = parseLevels(value);
        } catch (const AdminError &e) {
            // parseLevels sees only the text, so the place it was read from is put in front here.
            throw AdminError(where + ": " + e.what());
        }
    } else if (key == "nginx_purge_url") {
        c.nginxPurgeUrl = value;
    } else if (key == "nginx_index") {
        c.nginxIndex = value;
    } else {
        return false;
    }
    return true;
}

// Empty settings are left out. The key names must stay the ones readConfigKey accepts, or a
// written setting would not be read back.
void writeConfigKeys(const ServerConfig &c, std::string &s)
{
    if (!c.nginxCache.empty())
        s += "nginx_cache = " + c.nginxCache.string() + "\n";
    if (!c.nginxLevels.empty())
        s += "nginx_levels = " + levelsText(c.nginxLevels) + "\n";
    if (!c.nginxPurgeUrl.empty())
        s += "nginx_purge_url = " + c.nginxPurgeUrl + "\n";
    if (!c.nginxIndex.empty())
        s += "nginx_index = " + c.nginxIndex.string() + "\n";
}

void checkConfig(const ServerConfig &c, const std::string &source)
{
    if (c.nginxCache.empty())
        throw AdminError(source + ": store = nginx needs nginx_cache, the folder of nginx's proxy_cache_path");
    if (!c.nginxCache.is_absolute())
        throw AdminError(source + ": nginx_cache must be an absolute path, not '" + c.nginxCache.string() + "'");
    // Called for its checking alone: the result is dropped.
    if (!c.nginxPurgeUrl.empty())
        parsePurgeUrl(c.nginxPurgeUrl);
}

std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &home)
{
    // Everything is gathered in a fresh configuration, so an exception from an option or a check
    // below leaves the caller's as it was.
    ServerConfig n;
    n.store = StoreKind::Nginx;
    forEachStoreOption<StoreOptionError>(options, "nginx", [&](const std::string &a, const std::string &v) {
        // Both paths are resolved against the current folder now and stored absolute, so they do
        // not depend on where a later command is run.
        if (a == "--cache-dir")
            n.nginxCache = std::filesystem::absolute(v).lexically_normal();
        else if (a == "--levels")
            n.nginxLevels = parseLevels(v);
        else if (a == "--purge-url")
            n.nginxPurgeUrl = v;
        else if (a == "--index")
            n.nginxIndex = std::filesystem::absolute(v).lexically_normal();
        else
            return false;
        return true;
    });
    if (n.nginxCache.empty())
        throw StoreOptionError("config store nginx needs --cache-dir, the folder of nginx's proxy_cache_path");
    // Opening it checks what can be checked now: the folder, where the index goes, the URL;
    // then the folder must hold nginx's files at the levels given.
    NginxCache opened(nginxSettings(n, home));
    NginxCache::checkLayout(n.nginxCache, n.nginxLevels);
    config = n;
    if (!config.nginxPurgeUrl.empty())
        return {};
    return "without --purge-url every delete unlinks the file behind nginx's back, and nginx logs "
           "\"[crit] unlink() ... failed\" when it later drops the entry; 'qorvan-admin --help' shows the purge "
           "location to set up";
}

int check(const std::filesystem::path &, bool, std::ostream &)
{
    throw AdminError("check verifies the server's own store; the configuration serves an nginx cache");
}

}  // namespace

const StoreKindAdmin kAdmin = {&readConfigKey, &writeConfigKeys, &checkConfig, &configure, &check};

std::vector<int> parseLevels(std::string_view text)
{
    std::vector<int> levels;
    std::size_t i = 0;
    // Each round takes one digit, then ends or steps over a ':'. "1:2" pushes 1, skips the colon,
    // pushes 2 and returns {1, 2}. "1:" comes round with nothing left and "12" has no colon after
    // its first digit, so both reach the error below, as does an empty text.
    for (;;) {
        if (i >= text.size() || (text[i] != '1' && text[i] != '2'))
            break;
        levels.push_back(text[i] - '0');
        ++i;
        if (i == text.size()) {
            // The count is tested only once the text is used up: "1:1:1:1" is read to its end and
            // then refused.
            if (levels.size() <= 3)
                return levels;
            break;
        }
        if (text[i] != ':')
            break;
        ++i;
    }
    throw AdminError("Invalid nginx cache levels '" + std::string(text) +
                     "': up to three levels of 1 or 2, separated by ':' (as in levels=1:2)");
}

std::string levelsText(const std::vector<int> &levels)
{
    std::string s;
    for (const int l : levels) {
        if (!s.empty())
            s += ':';
        s += std::to_string(l);
    }
    return s;
}

std::filesystem::path nginxIndexFile(const ServerConfig &config, const std::filesystem::path &home)
{
    if (config.nginxIndex.empty())
        return home / kDefaultNginxIndexName;
    // A relative name is taken from the data folder, unlike one given to --index, which configure
    // has already resolved against the current folder.
    return config.nginxIndex.is_absolute() ? config.nginxIndex : home / config.nginxIndex;
}

void NginxRows::writeList(NginxCache &cache, bool detailed, std::ostream &out)
{
    cache.refresh();
    const std::int64_t now = nowSeconds();
    writeListHeading(out, detailed, "File", "Key");
    for (const auto &e : cache.entries()) {
        if (e.dead || !e.usable)
            continue;
        const std::string_view flags = listFlags(e.isPrivate, e.validSec <= now);
        const std::string_view type = shownContentType(cache.typeName(e.type));
        out << e.id << '\t' << e.bodySize() << '\t' << terminalSafe(type) << '\t' << categoryOf(type) << '\t'
            << flags << '\t';
        if (detailed)
            out << formatLocalTime(e.date) << '\t'
                << (e.lastModified == NginxCache::kNoTime ? "" : formatLocalTime(e.lastModified)) << '\t'
                << cache.filePath(e) << '\t';
        out << terminalSafe(e.key) << '\n';
    }
}

}  // namespace ostrelo::admin::nginx
