#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/common/filestore.h"

#include <filesystem>
#include <memory>
#include <string>

namespace ostrelo::admin::squid {

// A Squid cache_dir: its keys in server.conf (squid_cache, squid_l1, squid_l2,
// squid_purge_address), written only while Squid is served; "config store squid --cache-dir DIR
// [--l1 N] [--l2 N] [--purge-address HOST:PORT]", which opens the folder so that it is checked
// now rather than at the first listing; check refuses.
extern const StoreKindAdmin kAdmin;

// The cache the configuration names, with its index in the data folder.
std::unique_ptr<stores::FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home);

}  // namespace ostrelo::admin::squid
