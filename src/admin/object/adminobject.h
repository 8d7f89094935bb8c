#pragma once

#include "admin/object/paging.h"
#include "automation/dispatch.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ostrelo::admin {

class ObjectStore;
struct ServerConfig;

// The administration object of the Qorvan Gate server, as automation clients see it:
//   APILogon(password)
//   APIHTTPCacheView(mask, ViewFlags, reserved, start, end) -> cache view document text
//   APIHTTPCacheRead(handle, stream)    writes the object's content through stream.Write
//   APIHTTPCacheDelete(handle)
//   APIGetAttr(3, user, 0)              -> the user's display name
// Every argument may come by value or by reference; handles as 32- or 64-bit integers.
// Everything but APILogon needs a successful logon first. The data folder's configuration
// (server.conf) chooses the store (storeKinds()): the server's own SQLite store, or an nginx,
// Squid or Apache proxy cache.
class AdminObject final : public automation::DispatchObject {
public:
    // The data folder is looked up when the object is made (QORVAN_GATE_HOME, XDG_DATA_HOME).
    AdminObject();
    explicit AdminObject(std::filesystem::path home);
    ~AdminObject() override;

    // The bytes handed to the stream per Write call.
    static constexpr size_t kWriteChunk = 1 << 20;

    // Where the object tells what it did otherwise than asked without failing the call (a
    // content handed out as stored rather than decoded); nowhere unless set.
    using NoteSink = std::function<void(const std::string &)>;
    void setNoteSink(NoteSink sink) { m_notes = std::move(sink); }

private:
    void registerMembers();
    void requireLogon() const;
    // The store that server.conf names, opened anew when a change of the file calls for it.
    ObjectStore &store();

    std::filesystem::path m_home;
    std::string m_homeError;
    NoteSink m_notes;
    bool m_loggedOn = false;
    std::unique_ptr<ObjectStore> m_store;
    // The listing of the store; its match set belongs to m_store and goes before it.
    Paging m_paging;
    std::unique_ptr<ServerConfig> m_config;
    // What server.conf was when m_config was read: a changed file is read again at the next call.
    struct ConfigStamp {
        std::int64_t dev = -1, ino = -1, mtimeNs = -1, size = -1;
        bool operator==(const ConfigStamp &) const = default;
    };
    ConfigStamp m_configStamp;
};

// Registers Qorvan.QorvanAdmin as this in-process class (tests, tools that link the server).
void registerAdminClass();

}  // namespace ostrelo::admin
