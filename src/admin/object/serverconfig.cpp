#include "admin/object/serverconfig.h"

#include "text/utf.h"
#include "admin/base/datahome.h"
#include "admin/object/objectstore.h"
#include "admin/stores/nginx/purge.h"
#include "admin/stores/squid/squidcache.h"

#include <charconv>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

namespace ostrelo::admin {
namespace {

// "sqlite or nginx", as the kinds of store are listed in a message.
std::string kindNames()
{
    const auto kinds = storeKinds();
    std::string names;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0)
            names += i + 1 == kinds.size() ? " or " : ", ";
        names += kinds[i].name;
    }
    return names;
}

int smallNumber(const std::string &value, int low, int high, const std::string &where, const std::string &key)
{
    int n = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size() || n < low || n > high)
        throw AdminError(where + ": " + key + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + value + "'");
    return n;
}

void checkFolder(const std::filesystem::path &dir, const std::string &key, const std::string &kind,
                 const std::string &source)
{
    if (dir.empty())
        throw AdminError(source + ": store = " + kind + " needs " + key);
    if (!dir.is_absolute())
        throw AdminError(source + ": " + key + " must be an absolute path, not '" + dir.string() + "'");
}

void check(const ServerConfig &c, const std::string &source)
{
    if (c.store == StoreKind::Squid) {
        checkFolder(c.squidCache, "squid_cache, the folder of a ufs, aufs or diskd cache_dir", "squid", source);
        if (!c.squidPurgeAddress.empty())
            squid::SquidCacheKind::parsePurgeAddress(c.squidPurgeAddress);
        return;
    }
    if (c.store == StoreKind::Apache) {
        checkFolder(c.apacheCacheRoot, "apache_cache_root, mod_cache_disk's CacheRoot", "apache", source);
        if (c.apacheDirLevels * c.apacheDirLength > 20)
            throw AdminError(source + ": apache_dir_levels times apache_dir_length must be at most 20");
        return;
    }
    if (c.store != StoreKind::Nginx)
        return;
    if (c.nginxCache.empty())
        throw AdminError(source + ": store = nginx needs nginx_cache, the folder of nginx's proxy_cache_path");
    if (!c.nginxCache.is_absolute())
        throw AdminError(source + ": nginx_cache must be an absolute path, not '" + c.nginxCache.string() + "'");
    if (!c.nginxPurgeUrl.empty())
        nginx::parsePurgeUrl(c.nginxPurgeUrl);
}

}  // namespace

std::vector<int> parseLevels(std::string_view text)
{
    std::vector<int> levels;
    std::size_t i = 0;
    for (;;) {
        if (i >= text.size() || (text[i] != '1' && text[i] != '2'))
            break;
        levels.push_back(text[i] - '0');
        ++i;
        if (i == text.size()) {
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

ServerConfig parseServerConfig(std::string_view text, const std::string &source)
{
    ServerConfig c;
    std::set<std::string> seen;
    std::size_t lineNo = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string line = text::trimControls(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = source + " line " + std::to_string(lineNo);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            throw AdminError(where + ": expected 'key = value'");
        const std::string key(text::trimControls(line.substr(0, eq)));
        const std::string value(text::trimControls(line.substr(eq + 1)));
        if (!seen.insert(key).second)
            throw AdminError(where + ": '" + key + "' is set twice");
        if (key == "store") {
            const StoreKindEntry *kind = storeKindNamed(value);
            if (!kind)
                throw AdminError(where + ": store must be " + kindNames() + ", not '" + value + "'");
            c.store = kind->kind;
        } else if (key == "nginx_cache") {
            c.nginxCache = value;
        } else if (key == "nginx_levels") {
            try {
                c.nginxLevels = parseLevels(value);
            } catch (const AdminError &e) {
                throw AdminError(where + ": " + e.what());
            }
        } else if (key == "nginx_purge_url") {
            c.nginxPurgeUrl = value;
        } else if (key == "nginx_index") {
            c.nginxIndex = value;
        } else if (key == "squid_cache") {
            c.squidCache = value;
        } else if (key == "squid_l1") {
            c.squidL1 = smallNumber(value, 1, 256, where, key);
        } else if (key == "squid_l2") {
            c.squidL2 = smallNumber(value, 1, 256, where, key);
        } else if (key == "squid_purge_address") {
            c.squidPurgeAddress = value;
        } else if (key == "apache_cache_root") {
            c.apacheCacheRoot = value;
        } else if (key == "apache_dir_levels") {
            c.apacheDirLevels = smallNumber(value, 1, 20, where, key);
        } else if (key == "apache_dir_length") {
            c.apacheDirLength = smallNumber(value, 1, 20, where, key);
        } else {
            throw AdminError(where + ": unknown setting '" + key + "'");
        }
    }
    check(c, source);
    return c;
}

ServerConfig loadServerConfig(const std::filesystem::path &home)
{
    const std::filesystem::path file = home / kServerConfigName;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return {};
        throw AdminError("Cannot read the server configuration '" + file.string() + "': " + errnoText(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseServerConfig(text.str(), file.string());
}

std::string formatServerConfig(const ServerConfig &c)
{
    std::string s = "# Qorvan Gate server configuration (qorvan-admin config)\n";
    s += std::string("store = ") + storeKindEntry(c.store).name + "\n";
    if (!c.nginxCache.empty())
        s += "nginx_cache = " + c.nginxCache.string() + "\n";
    if (!c.nginxLevels.empty())
        s += "nginx_levels = " + levelsText(c.nginxLevels) + "\n";
    if (!c.nginxPurgeUrl.empty())
        s += "nginx_purge_url = " + c.nginxPurgeUrl + "\n";
    if (!c.nginxIndex.empty())
        s += "nginx_index = " + c.nginxIndex.string() + "\n";
    if (c.store == StoreKind::Squid) {
        s += "squid_cache = " + c.squidCache.string() + "\n";
        s += "squid_l1 = " + std::to_string(c.squidL1) + "\nsquid_l2 = " + std::to_string(c.squidL2) + "\n";
        if (!c.squidPurgeAddress.empty())
            s += "squid_purge_address = " + c.squidPurgeAddress + "\n";
    } else if (c.store == StoreKind::Apache) {
        s += "apache_cache_root = " + c.apacheCacheRoot.string() + "\n";
        s += "apache_dir_levels = " + std::to_string(c.apacheDirLevels) +
             "\napache_dir_length = " + std::to_string(c.apacheDirLength) + "\n";
    }
    return s;
}

void saveServerConfig(const std::filesystem::path &home, const ServerConfig &config)
{
    const std::string text = formatServerConfig(config);
    // What is written must load again; a value with a line break would not.
    parseServerConfig(text, (home / kServerConfigName).string());
    writePrivateFile(home / kServerConfigName, text);
}

std::filesystem::path nginxIndexFile(const ServerConfig &config, const std::filesystem::path &home)
{
    if (config.nginxIndex.empty())
        return home / kDefaultNginxIndexName;
    return config.nginxIndex.is_absolute() ? config.nginxIndex : home / config.nginxIndex;
}

}  // namespace ostrelo::admin
