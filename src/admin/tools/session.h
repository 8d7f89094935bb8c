#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

// What the listing commands of qorvan-admin ask of a cache: the pages of a query and the delete
// of one object, either through the administration object as the viewer reaches it, or straight
// on a data folder that this account can open.
class CacheSession {
public:
    virtual ~CacheSession() = default;
    // The cache view document of objects start to end of the query (APIHTTPCacheView's).
    virtual std::u16string view(const std::string &mask, std::int32_t flags, std::int32_t start,
                                std::int32_t end) = 0;
    // A view asked for now whose answer is taken later, so that the page is built while the
    // caller writes out the one before; one not taken is dropped with its answer. Failures are
    // thrown by take(), as view() throws them.
    class PendingView {
    public:
        virtual ~PendingView() = default;
        virtual std::u16string take() = 0;
    };
    // By default the view runs on a thread of its own, one at a time.
    virtual std::unique_ptr<PendingView> beginView(const std::string &mask, std::int32_t flags, std::int32_t start,
                                                   std::int32_t end);
    // How many views may be begun and not taken at once.
    virtual std::size_t viewsAhead() const { return 1; }
    // Fails with the reason the object or the store gives.
    virtual void remove(std::int64_t handle) = 0;
    // How a message names what is asked: the object and where it is, or the data folder.
    virtual const std::string &name() const = 0;
};

std::unique_ptr<CacheSession> openFolderSession(const std::filesystem::path &home);

// How --connect ADDRESS reaches the administration object.
struct ConnectAddress {
    enum class Kind { Registered, Socket, Remote };
    Kind kind = Kind::Registered;
    std::string text;  // the socket's path, or the remote address as given
};
// Empty: the registration of the installation (and the user's); "unix:PATH": the server on that
// socket; anything else names another machine (the runtime's address rules decide whether it
// is one). A "unix:" without a path is refused.
ConnectAddress parseConnectAddress(std::string_view address);

// Creates the administration object at the address, then asks password() for the password and
// logs on with it (wiped after): a server that is not there fails before anyone is asked.
// Failures are AdminErrors that name the object and where it was asked for.
std::unique_ptr<CacheSession> openServerSession(const ConnectAddress &address,
                                                const std::function<std::string()> &password);

// The class folders the tool reads, as the viewer does: $OSTRELO_CLASSES_DIR, else the
// installation's beside the program, then the user's ($XDG_CONFIG_HOME/ostrelo/classes).
std::vector<std::filesystem::path> toolClassFolders();

}  // namespace ostrelo::admin
