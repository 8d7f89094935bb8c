/*
 * Ties an Apache disk cache into the administration program: its keys in server.conf, the command
 * that selects it, and the opening of its store. The functions in the unnamed namespace are
 * reached through the table kAdmin. Numbers are range-checked one by one as they are read, and
 * checkConfig judges them together afterwards. The store that configure tries out comes from
 * openFileStore, which pairs an ApacheCacheKind with an index file under home.
 */
#include "admin/stores/apache/apachekind.h"

#include "admin/stores/apache/apachecache.h"

#include <algorithm>

namespace ostrelo::admin::apache {

namespace {

// False means the key is not one of these three and c is unchanged. The two numbers may come in
// either order, so their product is left to checkConfig.
bool readConfigKey(ServerConfig &c, const std::string &key, const std::string &value, const std::string &where)
{
    if (key == "apache_cache_root")
        c.apacheCacheRoot = value;
    else if (key == "apache_dir_levels")
        c.apacheDirLevels = configNumber(value, 1, 20, where, key);
    else if (key == "apache_dir_length")
        c.apacheDirLength = configNumber(value, 1, 20, where, key);
    else
        return false;
    return true;
}

void writeConfigKeys(const ServerConfig &c, std::string &s)
{
    if (c.store != StoreKind::Apache)
        return;
    s += "apache_cache_root = " + c.apacheCacheRoot.string() + "\n";
    s += "apache_dir_levels = " + std::to_string(c.apacheDirLevels) +
         "\napache_dir_length = " + std::to_string(c.apacheDirLength) + "\n";
}

void checkConfig(const ServerConfig &c, const std::string &source)
{
    checkConfigFolder(c.apacheCacheRoot, "apache_cache_root, mod_cache_disk's CacheRoot", "apache", source);
    // hashedName makes 22 characters, so the limit leaves two or more for the file name: 2 x 10
    // passes, 3 x 7 = 21 is refused.
    if (c.apacheDirLevels * c.apacheDirLength > 20)
        throw AdminError(source + ": apache_dir_levels times apache_dir_length must be at most 20");
}

std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &home)
{
    if (std::find(options.begin(), options.end(), "--cache-root") == options.end())
        throw StoreOptionError("config store apache needs --cache-root, mod_cache_disk's CacheRoot");
    // Options gather in a fresh c, so a throw before the last assignment leaves the caller's
    // config as it was.
    ServerConfig c;
    c.store = StoreKind::Apache;
    forEachStoreOption<AdminError>(options, "apache", [&](const std::string &a, const std::string &v) {
        // Made absolute so that the stored path does not depend on the folder the command ran in.
        if (a == "--cache-root")
            c.apacheCacheRoot = std::filesystem::absolute(v).lexically_normal();
        else if (a == "--levels")
            c.apacheDirLevels = optionNumber(a, v);
        else if (a == "--length")
            c.apacheDirLength = optionNumber(a, v);
        else
            return false;
        return true;
    });
    if (c.apacheCacheRoot.empty())
        throw AdminError("config store apache needs --cache-root, mod_cache_disk's CacheRoot");
    // A layout not given is the one the files have; a given one must be what they have.
    if (const auto layout = ApacheCacheKind::surveyLayout(c.apacheCacheRoot)) {
        if (!hasStoreOption(options, "--levels"))
            c.apacheDirLevels = layout->first;
        if (!hasStoreOption(options, "--length"))
            c.apacheDirLength = layout->second;
    }
    // The store is dropped at once; what counts is that a failure to open it throws before config
    // is replaced.
    openFileStore(c, home);
    config = c;
    return {};
}

int check(const std::filesystem::path &, bool, std::ostream &)
{
    throw AdminError("check verifies the server's own store; the configuration serves an Apache cache");
}

}  // namespace

const StoreKindAdmin kAdmin = {&readConfigKey, &writeConfigKeys, &checkConfig, &configure, &check};

std::unique_ptr<stores::FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home)
{
    return std::make_unique<stores::FileStore>(
        std::make_unique<ApacheCacheKind>(
            ApacheSettings{config.apacheCacheRoot, config.apacheDirLevels, config.apacheDirLength}),
        home / kApacheIndexName);
}

}  // namespace ostrelo::admin::apache
