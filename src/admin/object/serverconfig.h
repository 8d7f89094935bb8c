#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

// The server's configuration: the file "server.conf" in the data folder, "key = value" lines;
// "#" begins a comment line. Without the file the server keeps its own SQLite store.
//
//   store = sqlite | nginx | squid | apache
//   nginx_cache = /var/cache/nginx/proxy      the proxy_cache_path folder (absolute)
//   nginx_levels = 1:2                        optional; without it any nginx layout is accepted
//   nginx_purge_url = http://127.0.0.1/purge  optional; delete asks nginx on loopback instead of
//                                             unlinking (the cache purge module's location)
//   nginx_index = /path/nginx-index.db        optional; by default in the data folder, and
//                                             never inside the cache folder
//   squid_cache = /var/spool/squid            a ufs/aufs/diskd cache_dir (absolute)
//   squid_l1 = 16, squid_l2 = 256             optional; the cache_dir's L1 and L2
//   squid_purge_address = 127.0.0.1:3128      optional; delete sends PURGE to Squid there
//   apache_cache_root = /var/cache/apache2/mod_cache_disk   CacheRoot (absolute)
//   apache_dir_levels = 2, apache_dir_length = 2            optional; CacheDirLevels, CacheDirLength
// The index of a Squid or Apache cache is squid-index.db or apache-index.db in the data folder.
enum class StoreKind { Sqlite, Nginx, Squid, Apache };

struct ServerConfig {
    StoreKind store = StoreKind::Sqlite;
    std::filesystem::path nginxCache;
    std::vector<int> nginxLevels;  // empty: not given
    std::string nginxPurgeUrl;     // empty: not given
    std::filesystem::path nginxIndex;  // empty: the default
    std::filesystem::path squidCache;
    int squidL1 = 16, squidL2 = 256;
    std::string squidPurgeAddress;  // empty: not given
    std::filesystem::path apacheCacheRoot;
    int apacheDirLevels = 2, apacheDirLength = 1;  // Debian's CacheDirLevels and CacheDirLength
};

inline constexpr const char *kServerConfigName = "server.conf";
inline constexpr const char *kDefaultNginxIndexName = "nginx-index.db";
inline constexpr const char *kSquidIndexName = "squid-index.db";
inline constexpr const char *kApacheIndexName = "apache-index.db";

// Reads the data folder's configuration; a missing file gives the defaults, a file with a
// mistake an AdminError naming its line. Each key but "store" belongs to a kind of store, which
// reads, checks and writes it (the table of kinds, objectstore.h).
ServerConfig loadServerConfig(const std::filesystem::path &home);
ServerConfig parseServerConfig(std::string_view text, const std::string &source);
// Checks the configuration as loading does, then writes it whole (mode 0600).
void saveServerConfig(const std::filesystem::path &home, const ServerConfig &config);
std::string formatServerConfig(const ServerConfig &config);

// For the kinds' keys. The value as a number from low to high, or an AdminError naming where
// and the key.
int configNumber(const std::string &value, int low, int high, const std::string &where, const std::string &key);
// The folder a kind needs: given, and absolute. needs names the key and what it is.
void checkConfigFolder(const std::filesystem::path &dir, const std::string &needs, const std::string &kind,
                       const std::string &source);
// The value of an option of "config store KIND" as a number.
int optionNumber(const std::string &option, const std::string &value);

// Walks the options of "config store KIND", "--name value" pairs: take(option, value) handles
// one and returns false for an option the kind does not have. A missing value or an unknown
// option is an Error: "'--x' needs a value", "unknown option '--x' for config store KIND".
template <typename Error, typename Take>
void forEachStoreOption(const std::vector<std::string> &options, std::string_view kind, Take take)
{
    for (std::size_t i = 0; i < options.size(); i += 2) {
        const std::string &option = options[i];
        if (i + 1 >= options.size())
            throw Error("'" + option + "' needs a value");
        if (!take(option, options[i + 1]))
            throw Error("unknown option '" + option + "' for config store " + std::string(kind));
    }
}

// Whether the options of "config store KIND" give this one.
inline bool hasStoreOption(const std::vector<std::string> &options, std::string_view option)
{
    for (std::size_t i = 0; i < options.size(); i += 2)
        if (options[i] == option)
            return true;
    return false;
}

}  // namespace ostrelo::admin
