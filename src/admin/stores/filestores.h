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

// The file cache the configuration serves (Squid or Apache), with its index in the data
// folder; null for the other store kinds.
std::unique_ptr<FileStore> openFileStore(const ServerConfig &config, const std::filesystem::path &home);

// A Squid or Apache cache (FileStore) with its cache view, as the administration object uses
// it. These caches record no proxy users, so none has a display name.
class FileObjectStore final : public ObjectStore {
public:
    explicit FileObjectStore(std::unique_ptr<FileStore> store);

    std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start, std::int64_t end) override;
    std::optional<Body> openBody(std::int32_t handle) override;
    bool remove(std::int32_t handle) override;
    std::optional<std::string> displayName(std::string_view user) override;
    void writeStats(std::ostream &out) override;
    bool serves(const ServerConfig &config) const override;

private:
    std::unique_ptr<FileStore> m_store;
    FileStoreView m_view;
};

// The factories of the table of store kinds.
std::unique_ptr<ObjectStore> openSquidStore(const std::filesystem::path &home, const ServerConfig &config);
std::unique_ptr<ObjectStore> openApacheStore(const std::filesystem::path &home, const ServerConfig &config);

// qorvan-admin's list and stats of such a store (after a refresh).
void listFileStore(FileStore &store, bool detailed, std::ostream &out);
void statsFileStore(FileStore &store, std::ostream &out);

// The configuration that "config store squid|apache OPTIONS" asks for; an AdminError for a
// mistake (the folder is opened, so that it is checked now rather than at the first listing).
ServerConfig fileStoreConfig(const std::string &kind, const std::vector<std::string> &options,
                             const std::filesystem::path &home);

}  // namespace stores
}  // namespace ostrelo::admin
