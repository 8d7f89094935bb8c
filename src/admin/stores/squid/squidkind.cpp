/*
 * Ties the Squid store to the server's configuration: it reads, writes and checks the squid_ keys,
 * sets them from command options and opens the store they describe. The functions are reached
 * through the kAdmin table, except openFileStore, which configure also uses to test new settings.
 * The deeper checks of folder and levels are made by the SquidCacheKind constructor.
 */
#include "admin/stores/squid/squidkind.h"

#include "admin/stores/squid/squidcache.h"

#include <algorithm>

namespace ostrelo::admin::squid {

namespace {

// Returns false for a key that is not one of these four and leaves c as it was. Folder counts
// outside 1 to 256 are left to configNumber to refuse.
bool readConfigKey(ServerConfig &c, const std::string &key, const std::string &value, const std::string &where)
{
    if (key == "squid_cache")
        c.squidCache = value;
    else if (key == "squid_l1")
        c.squidL1 = configNumber(value, 1, 256, where, key);
    else if (key == "squid_l2")
        c.squidL2 = configNumber(value, 1, 256, where, key);
    else if (key == "squid_purge_address")
        c.squidPurgeAddress = value;
    else
        return false;
    return true;
}

void writeConfigKeys(const ServerConfig &c, std::string &s)
{
    if (c.store != StoreKind::Squid)
        return;
    s += "squid_cache = " + c.squidCache.string() + "\n";
    s += "squid_l1 = " + std::to_string(c.squidL1) + "\nsquid_l2 = " + std::to_string(c.squidL2) + "\n";
    // An empty address means that deleting is not set up, so the key is left out.
    if (!c.squidPurgeAddress.empty())
        s += "squid_purge_address = " + c.squidPurgeAddress + "\n";
}

void checkConfig(const ServerConfig &c, const std::string &source)
{
    checkConfigFolder(c.squidCache, "squid_cache, the folder of a ufs, aufs or diskd cache_dir", "squid", source);
    // The parsed endpoint is dropped; the call is made for the AdminError it throws on a bad
    // address.
    if (!c.squidPurgeAddress.empty())
        SquidCacheKind::parsePurgeAddress(c.squidPurgeAddress);
}

std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &home)
{
    if (std::find(options.begin(), options.end(), "--cache-dir") == options.end())
        throw StoreOptionError("config store squid needs --cache-dir, the folder of Squid's ufs, aufs or diskd cache_dir");
    // The settings are gathered in a fresh ServerConfig, so a failure at any later step leaves the
    // caller's config unchanged.
    ServerConfig c;
    c.store = StoreKind::Squid;
    forEachStoreOption<AdminError>(options, "squid", [&](const std::string &a, const std::string &v) {
        if (a == "--cache-dir")
            c.squidCache = std::filesystem::absolute(v).lexically_normal();
        else if (a == "--l1")
            c.squidL1 = optionNumber(a, v);
        else if (a == "--l2")
            c.squidL2 = optionNumber(a, v);
        else if (a == "--purge-address")
            c.squidPurgeAddress = v;
        else
            return false;
        return true;
    });
    if (c.squidCache.empty())
        throw AdminError("config store squid needs --cache-dir, the folder of Squid's ufs, aufs or diskd cache_dir");
    // Levels not given are the ones the folder has; given ones must be what it has.
    if (const auto levels = SquidCacheKind::surveyLevels(c.squidCache)) {
        // With 16 and 256 folders on disk and only --l1 32 given, l2 becomes 256 while l1 stays
        // 32, and opening the store below then fails on the mismatch.
        if (!hasStoreOption(options, "--l1"))
            c.squidL1 = levels->first;
        if (!hasStoreOption(options, "--l2"))
            c.squidL2 = levels->second;
    }
    // Opened only as a trial and closed at once: the constructor's errors must come before config
    // is replaced.
    openFileStore(c, home);
    config = c;
    return {};
}

int check(const std::filesystem::path &, bool, std::ostream &)
{
    throw AdminError("check verifies the server's own store; the configuration serves a Squid cache");
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of StoreKindAdmin.
const StoreKindAdmin kAdmin = {&readConfigKey, &writeConfigKeys, &checkConfig, &configure, &check};

std::unique_ptr<stores::FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home)
{
    return std::make_unique<stores::FileStore>(
        std::make_unique<SquidCacheKind>(
            SquidSettings{config.squidCache, config.squidL1, config.squidL2, config.squidPurgeAddress}),
        home / kSquidIndexName);
}

}  // namespace ostrelo::admin::squid
