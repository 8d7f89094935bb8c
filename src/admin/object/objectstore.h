#pragma once

#include "files/fd.h"
#include "admin/object/serverconfig.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrelo::admin {

// What the administration object asks of a kind of store; each kind (stores/<kind>/) implements
// it once. The object itself checks the arguments, hands bodies to the caller's stream (undoing
// their content encoding) and turns a missing object into "Unknown cache object handle".
class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // The cache view document of the query's objects start to end (both included, counted
    // from 0), written by the shared reply writer. A store keeps what a listing needs between
    // the pages of one query.
    virtual std::u16string page(const std::string &mask, std::int32_t flags, std::int64_t start,
                                std::int64_t end) = 0;

    // An object's body: size bytes of the open file from offset on, stored with the content
    // encoding named (empty: none).
    struct Body {
        Fd fd;
        std::int64_t offset = 0;
        std::int64_t size = 0;
        std::string file;
        std::string contentEncoding;
    };
    // No value when there is no such object; a body that cannot be opened, or is not what the
    // store recorded, is an AdminError.
    virtual std::optional<Body> openBody(std::int32_t handle) = 0;

    // False when there is no such object.
    virtual bool remove(std::int32_t handle) = 0;

    // The display name of a proxy user; no value for a user the store does not know.
    virtual std::optional<std::string> displayName(std::string_view user) = 0;

    // The summary `qorvan-admin stats` prints.
    virtual void writeStats(std::ostream &out) = 0;

    // Whether this store may go on serving once server.conf has changed to config; when not,
    // a new store is opened for it.
    virtual bool serves(const ServerConfig &config) const = 0;
};

// The kinds of store, by their name in server.conf ("store = NAME").
struct StoreKindEntry {
    const char *name;
    StoreKind kind;
    std::unique_ptr<ObjectStore> (*open)(const std::filesystem::path &home, const ServerConfig &config);
};
std::span<const StoreKindEntry> storeKinds();
const StoreKindEntry *storeKindNamed(std::string_view name);
const StoreKindEntry &storeKindEntry(StoreKind kind);

// Opens the store that the configuration names, for the data folder home.
std::unique_ptr<ObjectStore> openStore(const std::filesystem::path &home, const ServerConfig &config);

}  // namespace ostrelo::admin
