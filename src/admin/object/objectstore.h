#pragma once

#include "files/fd.h"
#include "admin/base/datahome.h"
#include "admin/object/matchset.h"
#include "admin/object/objectinfo.h"
#include "admin/object/serverconfig.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

// What the administration object asks of a kind of store; each kind (stores/<kind>/) implements
// it once. The object itself checks the arguments, pages the match sets of the store's searches
// (MatchSource, through Paging) and writes their records with the one reply writer, hands
// bodies to the caller's stream (undoing their content encoding) and turns a missing object
// into "Unknown cache object handle".
class ObjectStore : public MatchSource {
public:
    virtual ~ObjectStore() = default;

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

    // What the store keeps of an object beside its body (APIHTTPCacheInfo), read anew from
    // the cache's files; no value when there is no such object.
    virtual std::optional<StoredObject> storedObject(std::int32_t handle) = 0;

    // False when there is no such object.
    virtual bool remove(std::int32_t handle) = 0;

    // The display name of a proxy user; no value for a user the store does not know.
    virtual std::optional<std::string> displayName(std::string_view user) = 0;

    // The summary `qorvan-admin stats` prints.
    virtual void writeStats(std::ostream &out) = 0;

    // The table of objects `qorvan-admin list` prints, one a line; detailed adds the times and
    // where each is kept.
    virtual void writeList(bool detailed, std::ostream &out) = 0;

    // Whether this store may go on serving once server.conf has changed to config; when not,
    // a new store is opened for it.
    virtual bool serves(const ServerConfig &config) const = 0;
};

// A mistake in the options of "config store KIND": the tool answers it with its usage hint.
class StoreOptionError : public AdminError {
public:
    using AdminError::AdminError;
};

// How a kind of store is set up and administered: its keys of server.conf, which it reads,
// checks and writes itself, "qorvan-admin config store KIND" and "qorvan-admin check". Each kind
// defines one in its folder.
struct StoreKindAdmin {
    // Takes key = value when the key is one of the kind's (also while another kind is served),
    // else false; a bad value is an AdminError that begins with where.
    bool (*readKey)(ServerConfig &config, const std::string &key, const std::string &value, const std::string &where);
    // Adds the kind's lines of server.conf to text.
    void (*writeKeys)(const ServerConfig &config, std::string &text);
    // Checks a configuration that serves this kind, once all its lines are read; source names
    // the file in a message.
    void (*checkConfig)(const ServerConfig &config, const std::string &source);
    // "qorvan-admin config store NAME OPTIONS...": changes config to serve this kind as the
    // options say, checking what can be checked now. Gives a warning to show, or nothing.
    std::string (*configure)(ServerConfig &config, const std::vector<std::string> &options,
                             const std::filesystem::path &home);
    // "qorvan-admin check [--repair]": verifies the store as it lies in the data folder, before
    // anything opens it for serving; gives the exit code. A kind with nothing to verify refuses.
    int (*check)(const std::filesystem::path &home, bool repair, std::ostream &out);
};

// The kinds of store, by their name in server.conf ("store = NAME").
struct StoreKindEntry {
    const char *name;
    StoreKind kind;
    std::unique_ptr<ObjectStore> (*open)(const std::filesystem::path &home, const ServerConfig &config);
    const StoreKindAdmin *admin;
};
std::span<const StoreKindEntry> storeKinds();
const StoreKindEntry *storeKindNamed(std::string_view name);
const StoreKindEntry &storeKindEntry(StoreKind kind);
// "sqlite, nginx or squid": the names, as a message lists them.
std::string storeKindNames();

// Opens the store that the configuration names, for the data folder home.
std::unique_ptr<ObjectStore> openStore(const std::filesystem::path &home, const ServerConfig &config);

}  // namespace ostrelo::admin
