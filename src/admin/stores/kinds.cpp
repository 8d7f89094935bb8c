#include "admin/object/objectstore.h"

#include "admin/stores/filestores.h"
#include "admin/stores/nginx/nginxstore.h"
#include "admin/stores/sqlite/sqlitestore.h"

#include <iterator>

namespace ostrelo::admin {
namespace {

// A new kind of store: its folder under stores/, its StoreKind, and a line here.
constexpr StoreKindEntry kKinds[] = {
    {"sqlite", StoreKind::Sqlite, &openSqliteStore},
    {"nginx", StoreKind::Nginx, &nginx::openNginxStore},
    {"squid", StoreKind::Squid, &stores::openSquidStore},
    {"apache", StoreKind::Apache, &stores::openApacheStore},
};

}  // namespace

std::span<const StoreKindEntry> storeKinds()
{
    return kKinds;
}

const StoreKindEntry *storeKindNamed(std::string_view name)
{
    for (const StoreKindEntry &k : kKinds)
        if (name == k.name)
            return &k;
    return nullptr;
}

const StoreKindEntry &storeKindEntry(StoreKind kind)
{
    for (const StoreKindEntry &k : kKinds)
        if (k.kind == kind)
            return k;
    return kKinds[0];
}

std::unique_ptr<ObjectStore> openStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return storeKindEntry(config.store).open(home, config);
}

}  // namespace ostrelo::admin
