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
// it. These caches record no proxy users, so none has a display name.
class FileObjectStore final : public ObjectStore {
public:
    explicit FileObjectStore(std::unique_ptr<FileStore> store);

    std::unique_ptr<MatchSet> search(const Query &query) override;
    std::optional<Body> openBody(std::int32_t handle) override;
    std::optional<StoredObject> storedObject(std::int32_t handle) override;
    bool remove(std::int32_t handle) override;
    std::optional<std::string> displayName(std::string_view user) override;
    void writeStats(std::ostream &out) override;
    void writeList(bool detailed, std::ostream &out) override;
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

}  // namespace stores
}  // namespace ostrelo::admin
