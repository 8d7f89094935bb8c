/*
 * Puts the ObjectStore interface over a CacheStore and the CacheView that searches it. Both live
 * as long as this object, and calls that need no listing go to the store directly, while search
 * and runPage go through view().
 */
#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/sqlite/cacheview.h"
#include "admin/stores/sqlite/store.h"

#include <memory>

namespace ostrelo::admin {

// The server's own store (CacheStore) with its cache view, as the administration object uses it.
class SqliteStore final : public ObjectStore {
public:
    explicit SqliteStore(const std::filesystem::path &home);

    std::unique_ptr<MatchSet> search(const Query &query) override;
    void runPage(PageRun &page) override;
    std::optional<Body> openBody(std::int32_t handle) override;
    std::optional<StoredObject> storedObject(std::int32_t handle) override;
    bool remove(std::int32_t handle) override;
    std::optional<std::string> displayName(std::string_view user) override;
    void writeStats(std::ostream &out) override;
    void writeList(bool detailed, std::ostream &out) override;  // in sqlitekind.cpp
    bool serves(const ServerConfig &config) const override;

    CacheStore &store() { return m_store; }

private:
    CacheView &view();

    CacheStore m_store;
    // Declared after m_store because the view refers to the store: members are destroyed in
    // reverse order, so the view goes first.
    std::unique_ptr<CacheView> m_view;
};

std::unique_ptr<ObjectStore> openSqliteStore(const std::filesystem::path &home, const ServerConfig &config);

}  // namespace ostrelo::admin
