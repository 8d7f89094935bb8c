#include "admin/tools/session.h"

#include "admin/base/datahome.h"
#include "admin/object/adminclass.h"
#include "admin/object/mask.h"
#include "admin/object/objectstore.h"
#include "admin/object/paging.h"
#include "admin/object/password.h"
#include "admin/object/serverconfig.h"
#include "adminprotocol.h"
#include "automation/automation.h"
#include "automation/rpc.h"
#include "viewer/listing.h"

#include <cstdlib>
#include <future>

namespace ostrelo::admin {

namespace {

class ThreadView final : public CacheSession::PendingView {
public:
    explicit ThreadView(std::future<std::u16string> answer) : m_answer(std::move(answer)) {}
    std::u16string take() override { return m_answer.get(); }

private:
    // A view not taken is waited for when this goes: the session serves one at a time.
    std::future<std::u16string> m_answer;
};

}  // namespace

std::unique_ptr<CacheSession::PendingView> CacheSession::beginView(const std::string &mask, std::int32_t flags,
                                                                   std::int32_t start, std::int32_t end)
{
    return std::make_unique<ThreadView>(
        std::async(std::launch::async, [this, mask, flags, start, end] { return view(mask, flags, start, end); }));
}

namespace {

class FolderSession final : public CacheSession {
public:
    explicit FolderSession(const std::filesystem::path &home)
        : m_name("the data folder '" + home.string() + "'"), m_store(openStore(home, loadServerConfig(home)))
    {
    }

    std::u16string view(const std::string &mask, std::int32_t flags, std::int32_t start, std::int32_t end) override
    {
        checkMaskLength(mask);
        return m_paging.page(*m_store, Query{mask, flags}, start, end);
    }

    void remove(std::int64_t handle) override
    {
        if (handle < 1 || handle > INT32_MAX || !m_store->remove(static_cast<std::int32_t>(handle)))
            throw AdminError("Unknown cache object handle " + std::to_string(handle));
    }

    const std::string &name() const override { return m_name; }

private:
    std::string m_name;
    std::unique_ptr<ObjectStore> m_store;
    // The match set of the last query belongs to the store and goes before it.
    Paging m_paging;
};

class ServerSession final : public CacheSession {
public:
    ServerSession(automation::Variant object, std::string name) : m_object(std::move(object)), m_name(std::move(name))
    {
    }
    ~ServerSession() override
    {
        m_object.clear();
        automation::coUninitialize();
    }

    std::u16string view(const std::string &mask, std::int32_t flags, std::int32_t start, std::int32_t end) override
    {
        using automation::Arg;
        try {
            const automation::Variant reply = automation::callMethod(
                m_object, protocol::APIHTTPCacheView,
                {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
            return reply.toText();
        } catch (const automation::OleError &e) {
            throw AdminError(e.what());
        }
    }

    // An object of another process gets the request at once and builds the page while the
    // tool writes out the pages before; one of this process is called only when it is taken.
    std::unique_ptr<PendingView> beginView(const std::string &mask, std::int32_t flags, std::int32_t start,
                                           std::int32_t end) override
    {
        using automation::Arg;
        auto pending = std::make_unique<ObjectView>(flags, start);
        pending->call = automation::beginMethod(m_object, protocol::APIHTTPCacheView,
                                                {Arg::text(mask), Arg::i4Ref(pending->flags), Arg::text(""),
                                                 Arg::i4Ref(pending->start), Arg::i4(end)});
        return pending;
    }
    std::size_t viewsAhead() const override { return viewer::listing::kPagesAhead; }

    void remove(std::int64_t handle) override
    {
        using automation::Arg;
        try {
            automation::callMethod(m_object, protocol::APIHTTPCacheDelete, {Arg::i8Ref(handle)});
        } catch (const automation::OleError &e) {
            throw AdminError(e.what());
        }
    }

    const std::string &name() const override { return m_name; }

private:
    struct ObjectView final : PendingView {
        ObjectView(std::int32_t f, std::int32_t s) : flags(f), start(s) {}
        std::u16string take() override
        {
            try {
                return call.take().toText();
            } catch (const automation::OleError &e) {
                throw AdminError(e.what());
            }
        }
        // What the call writes back goes here, where it stays while the call is out.
        std::int32_t flags;
        std::int32_t start;
        automation::PendingCall call;
    };

    automation::Variant m_object;
    std::string m_name;
};

// Another machine's administration object, created there by the automation runtime through
// ssh and the bridge of that machine's server, as the viewer's server address does.
automation::Variant createRemoteAdmin(const std::string &address)
{
    // Only the class id is taken from here; the far machine's registration says what serves it.
    // This machine may have no registration at all (the tool without the viewer).
    automation::loadRegistrationFolders(toolClassFolders());
    if (!automation::ClassRegistry::global().isRegistered(kAdminProgId))
        automation::ClassRegistry::global().registerClass(kAdminProgId, kAdminClsid, automation::ClassFactory(),
                                                          automation::ClassFactory());
    return automation::createOleObject(kAdminProgId, address);
}

}  // namespace

std::unique_ptr<CacheSession> openFolderSession(const std::filesystem::path &home)
{
    return std::make_unique<FolderSession>(home);
}

ConnectAddress parseConnectAddress(std::string_view address)
{
    ConnectAddress a;
    a.text = std::string(address);
    if (address.empty())
        return a;
    if (address.starts_with("unix:")) {
        a.kind = ConnectAddress::Kind::Socket;
        a.text = std::string(address.substr(5));
        if (a.text.empty())
            throw AdminError("The address 'unix:' names no socket: give unix:PATH");
        return a;
    }
    a.kind = ConnectAddress::Kind::Remote;
    return a;
}

std::vector<std::filesystem::path> toolClassFolders()
{
    std::filesystem::path system;
    if (const char *dir = std::getenv("OSTRELO_CLASSES_DIR"); dir && *dir) {
        system = dir;
    } else {
        std::error_code ec;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        system = self.parent_path() / ".." / "share" / "ostrelo" / "classes";
    }
    std::filesystem::path config;
    if (const char *c = std::getenv("XDG_CONFIG_HOME"); c && *c)
        config = c;
    else if (const char *home = std::getenv("HOME"); home && *home)
        config = std::filesystem::path(home) / ".config";
    std::vector<std::filesystem::path> folders{system.lexically_normal()};
    if (!config.empty())
        folders.push_back((config / "ostrelo" / "classes").lexically_normal());
    return folders;
}

std::unique_ptr<CacheSession> openServerSession(const ConnectAddress &address,
                                                const std::function<std::string()> &askPassword)
{
    std::string name = kAdminProgId;
    switch (address.kind) {
    case ConnectAddress::Kind::Registered: name += " (the registered server)"; break;
    case ConnectAddress::Kind::Socket: name += " at unix:" + address.text; break;
    case ConnectAddress::Kind::Remote: name += " on " + address.text; break;
    }
    automation::coInitialize();
    struct Started {
        bool kept = false;
        ~Started()
        {
            if (!kept)
                automation::coUninitialize();
        }
    } started;
    automation::Variant object;
    try {
        switch (address.kind) {
        case ConnectAddress::Kind::Registered:
            automation::loadRegistrationFolders(toolClassFolders());
            object = automation::createOleObject(kAdminProgId);
            break;
        case ConnectAddress::Kind::Socket:
            object = automation::Variant(automation::connectLocalServer(address.text, kAdminClsid));
            break;
        case ConnectAddress::Kind::Remote:
            object = createRemoteAdmin(address.text);
            break;
        }
    } catch (const AdminError &) {
        throw;
    } catch (const std::exception &e) {
        throw AdminError(name + ": " + e.what());
    }
    std::string password = askPassword();
    try {
        automation::callMethod(object, protocol::APILogon, {automation::Arg::text(password)});
    } catch (const std::exception &e) {
        wipe(password);
        throw AdminError(name + ": " + e.what());
    }
    wipe(password);
    started.kept = true;
    return std::make_unique<ServerSession>(std::move(object), std::move(name));
}

}  // namespace ostrelo::admin
