#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/common/filestore.h"

#include <filesystem>
#include <memory>
#include <string>

namespace ostrelo::admin::apache {

// mod_cache_disk's CacheRoot: its keys in server.conf (apache_cache_root, apache_dir_levels,
// apache_dir_length), written only while Apache's cache is served; "config store apache
// --cache-root DIR [--levels N] [--length N]", which opens the folder so that it is checked now
// rather than at the first listing; check refuses.
extern const StoreKindAdmin kAdmin;

// The cache the configuration names, with its index in the data folder.
std::unique_ptr<stores::FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home);

}  // namespace ostrelo::admin::apache
