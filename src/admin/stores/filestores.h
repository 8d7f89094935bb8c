#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/common/filestore.h"
#include "admin/stores/common/filestoreview.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ostrelo::admin {

struct ServerConfig;

namespace stores {

// A Squid or Apache cache (FileStore) with its cache view, as the administration object uses
// it.
using FileObjectStore = FileCacheStore<FileStoreRows>;

// The factories of the table of store kinds.
std::unique_ptr<ObjectStore> openSquidStore(const std::filesystem::path &home, const ServerConfig &config);
std::unique_ptr<ObjectStore> openApacheStore(const std::filesystem::path &home, const ServerConfig &config);

}  // namespace stores
}  // namespace ostrelo::admin
