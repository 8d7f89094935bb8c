#include "admin/object/objectstore.h"

#include "admin/stores/apache/apachekind.h"
#include "admin/stores/filestores.h"
#include "admin/stores/nginx/nginxkind.h"
#include "admin/stores/nginx/nginxstore.h"
#include "admin/stores/sqlite/sqlitekind.h"
#include "admin/stores/sqlite/sqlitestore.h"
#include "admin/stores/squid/squidkind.h"

#include <iterator>

namespace ostrelo::admin {
namespace {

// A new kind of store: its folder under stores/ (the store, and its StoreKindAdmin: its keys of
// server.conf, "config store", check), its StoreKind and fields in ServerConfig, and a line here.
// server.conf is written in this order.
constexpr StoreKindEntry kKinds[] = {
    {"sqlite", StoreKind::Sqlite, &openSqliteStore, &sqlite::kAdmin},
    {"nginx", StoreKind::Nginx, &nginx::openNginxStore, &nginx::kAdmin},
    {"squid", StoreKind::Squid, &stores::openSquidStore, &squid::kAdmin},
    {"apache", StoreKind::Apache, &stores::openApacheStore, &apache::kAdmin},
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

std::string storeKindNames()
{
    std::string names;
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        if (i > 0)
            names += i + 1 == std::size(kKinds) ? " or " : ", ";
        names += kKinds[i].name;
    }
    return names;
}

std::unique_ptr<ObjectStore> openStore(const std::filesystem::path &home, const ServerConfig &config)
{
    return storeKindEntry(config.store).open(home, config);
}

}  // namespace ostrelo::admin
