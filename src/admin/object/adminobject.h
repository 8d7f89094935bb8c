#pragma once

#include "automation/dispatch.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace ostrelo::admin {

class CacheStore;
class CacheView;
struct ServerConfig;
namespace nginx {
class NginxCache;
class NginxView;
}  // namespace nginx
namespace stores {
class FileStore;
class FileStoreView;
}  // namespace stores

// The administration object of the Qorvan Gate server, as automation clients see it:
//   APILogon(password)
//   APIHTTPCacheView(mask, ViewFlags, reserved, start, end) -> cache view document text
//   APIHTTPCacheRead(handle, stream)    writes the object's content through stream.Write
//   APIHTTPCacheDelete(handle)
//   APIGetAttr(3, user, 0)              -> the user's display name
// Every argument may come by value or by reference; handles as 32- or 64-bit integers.
// Everything but APILogon needs a successful logon first. The data folder's configuration
// (server.conf) chooses the store: the server's own SQLite store, or an nginx, Squid or Apache
// proxy cache.
class AdminObject final : public automation::DispatchObject {
public:
    // The data folder is looked up when the object is made (QORVAN_GATE_HOME, XDG_DATA_HOME).
    AdminObject();
    explicit AdminObject(std::filesystem::path home);
    ~AdminObject() override;

    // The bytes handed to the stream per Write call.
    static constexpr size_t kWriteChunk = 1 << 20;

private:
    void registerMembers();
    void requireLogon() const;
    CacheStore &store();
    CacheView &view();
    // The nginx cache when the configuration names one, else null.
    nginx::NginxCache *nginxCache();
    // The Squid or Apache cache when the configuration names one, else null.
    stores::FileStore *fileStore();

    std::filesystem::path m_home;
    std::string m_homeError;
    bool m_loggedOn = false;
    std::unique_ptr<CacheStore> m_store;
    std::unique_ptr<CacheView> m_view;
    std::unique_ptr<ServerConfig> m_config;
    // What server.conf was when m_config was read: a changed file is read again at the next call.
    struct ConfigStamp {
        std::int64_t dev = -1, ino = -1, mtimeNs = -1, size = -1;
        bool operator==(const ConfigStamp &) const = default;
    };
    ConfigStamp m_configStamp;
    std::unique_ptr<nginx::NginxCache> m_nginx;
    std::unique_ptr<nginx::NginxView> m_nginxView;
    std::unique_ptr<stores::FileStore> m_fileStore;
    std::unique_ptr<stores::FileStoreView> m_fileView;
};

// Registers Qorvan.QorvanAdmin as this in-process class (tests, tools that link the server).
void registerAdminClass();

}  // namespace ostrelo::admin
