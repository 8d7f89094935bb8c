#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/nginx/nginxcache.h"
#include "admin/stores/nginx/nginxview.h"

#include <memory>

namespace ostrelo::admin::nginx {

NginxSettings nginxSettings(const ServerConfig &config, const std::filesystem::path &home);

// An nginx proxy cache (NginxCache) with its cache view, as the administration object uses it.
// nginx records no proxy users, so none has a display name.
class NginxStore final : public ObjectStore {
public:
    explicit NginxStore(NginxSettings settings);

    std::unique_ptr<MatchSet> search(const Query &query) override;
    std::optional<Body> openBody(std::int32_t handle) override;
    std::optional<StoredObject> storedObject(std::int32_t handle) override;
    bool remove(std::int32_t handle) override;
    std::optional<std::string> displayName(std::string_view user) override;
    void writeStats(std::ostream &out) override;
    void writeList(bool detailed, std::ostream &out) override;  // in nginxkind.cpp
    bool serves(const ServerConfig &config) const override;

    NginxCache &cache() { return m_cache; }

private:
    NginxCache m_cache;
    NginxView m_view;
};

std::unique_ptr<ObjectStore> openNginxStore(const std::filesystem::path &home, const ServerConfig &config);

}  // namespace ostrelo::admin::nginx
