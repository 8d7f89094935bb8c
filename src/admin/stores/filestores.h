#pragma once

#include "admin/stores/common/filestore.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ostrelo::admin {

struct ServerConfig;

namespace stores {

// The file cache the configuration serves (Squid or Apache), with its index in the data
// folder; null for the other store kinds.
std::unique_ptr<FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home);

// qorvan-admin's list and stats of such a store (after a refresh).
void listFileStore(FileStore &store, bool detailed, std::ostream &out);
void statsFileStore(FileStore &store, std::ostream &out);

// The configuration that "config store squid|apache OPTIONS" asks for; an AdminError for a
// mistake (the folder is opened, so that it is checked now rather than at the first listing).
ServerConfig fileStoreConfig(const std::string &kind, const std::vector<std::string> &options,
                             const std::filesystem::path &home);

}  // namespace stores
}  // namespace ostrelo::admin
