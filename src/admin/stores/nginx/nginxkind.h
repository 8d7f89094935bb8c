#pragma once

#include "admin/object/objectstore.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrelo::admin::nginx {

// An nginx proxy cache: its keys in server.conf (nginx_cache, nginx_levels, nginx_purge_url,
// nginx_index), written whatever the store, so that they are kept while another kind is served;
// "config store nginx --cache-dir DIR [--levels L] [--purge-url URL] [--index FILE]", which
// looks for nginx's files at the levels given and warns that without a purge URL deletes unlink
// behind nginx's back; check refuses.
extern const StoreKindAdmin kAdmin;

// "1", "1:2", "2:2:1": up to three levels of one or two characters each.
std::vector<int> parseLevels(std::string_view text);
std::string levelsText(const std::vector<int> &levels);

// The index file the configuration names, made absolute against the data folder.
std::filesystem::path nginxIndexFile(const ServerConfig &config, const std::filesystem::path &home);

}  // namespace ostrelo::admin::nginx
