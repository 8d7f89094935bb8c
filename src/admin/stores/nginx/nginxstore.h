#pragma once

#include "admin/object/objectstore.h"
#include "admin/stores/nginx/nginxcache.h"
#include "admin/stores/nginx/nginxview.h"

#include <memory>

namespace ostrelo::admin::nginx {

NginxSettings nginxSettings(const ServerConfig &config, const std::filesystem::path &home);

// An nginx proxy cache (NginxCache) with its cache view, as the administration object uses it.
using NginxStore = stores::FileCacheStore<NginxRows>;

std::unique_ptr<ObjectStore> openNginxStore(const std::filesystem::path &home, const ServerConfig &config);

}  // namespace ostrelo::admin::nginx
