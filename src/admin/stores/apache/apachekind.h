#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/common/filestore.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ostrelo::admin::apache {

// mod_cache_disk's CacheRoot in the table of kinds: its keys in server.conf
// (apache_cache_root, apache_dir_levels, apache_dir_length), "config store apache" and the
// refusal of check.
bool readConfigKey(ServerConfig &config, const std::string &key, const std::string &value, const std::string &where);
// Written only while Apache's cache is served.
void writeConfigKeys(const ServerConfig &config, std::string &text);
void checkConfig(const ServerConfig &config, const std::string &source);
// --cache-root DIR [--levels N] [--length N]; the folder is opened, so that it is checked now
// rather than at the first listing.
std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &home);
int check(const std::filesystem::path &home, bool repair, std::ostream &out);

// The cache the configuration names, with its index in the data folder.
std::unique_ptr<stores::FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home);

}  // namespace ostrelo::admin::apache
