#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/common/filestore.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ostrelo::admin::squid {

// A Squid cache_dir in the table of kinds: its keys in server.conf (squid_cache, squid_l1,
// squid_l2, squid_purge_address), "config store squid" and the refusal of check.
bool readConfigKey(ServerConfig &config, const std::string &key, const std::string &value, const std::string &where);
// Written only while Squid is served.
void writeConfigKeys(const ServerConfig &config, std::string &text);
void checkConfig(const ServerConfig &config, const std::string &source);
// --cache-dir DIR [--l1 N] [--l2 N] [--purge-address HOST:PORT]; the folder is opened, so that
// it is checked now rather than at the first listing.
std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &home);
int check(const std::filesystem::path &home, bool repair, std::ostream &out);

// The cache the configuration names, with its index in the data folder.
std::unique_ptr<stores::FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home);

}  // namespace ostrelo::admin::squid
