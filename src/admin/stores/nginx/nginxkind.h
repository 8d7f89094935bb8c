#pragma once

#include "admin/object/objectstore.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin::nginx {

// An nginx proxy cache in the table of kinds: its keys in server.conf (nginx_cache,
// nginx_levels, nginx_purge_url, nginx_index), "config store nginx" and the refusal of check.
bool readConfigKey(ServerConfig &config, const std::string &key, const std::string &value, const std::string &where);
// The keys given are written whatever the store, so that they are kept when another kind is
// served for a while.
void writeConfigKeys(const ServerConfig &config, std::string &text);
void checkConfig(const ServerConfig &config, const std::string &source);
// --cache-dir DIR [--levels L] [--purge-url URL] [--index FILE]; the folder must hold nginx's
// files at the levels given. Without a purge URL it warns that deletes unlink behind nginx.
std::string configure(ServerConfig &config, const std::vector<std::string> &options, const std::filesystem::path &home);
int check(const std::filesystem::path &home, bool repair, std::ostream &out);

// "1", "1:2", "2:2:1": up to three levels of one or two characters each.
std::vector<int> parseLevels(std::string_view text);
std::string levelsText(const std::vector<int> &levels);

// The index file the configuration names, made absolute against the data folder.
std::filesystem::path nginxIndexFile(const ServerConfig &config, const std::filesystem::path &home);

}  // namespace ostrelo::admin::nginx
