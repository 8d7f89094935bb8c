/*
 * Runs the server's connection code inside this process on a temporary cache store, with the
 * caller's function playing the client over a socket pair. The first connection builds the options
 * and, through them, the home; later ones reuse both and share one logon throttle, so their state
 * carries over. Each connection is served on the calling thread while the client runs on another,
 * and the call returns once both are done.
 */
#include "serverfixture.h"

#include "admin/object/password.h"
#include "admin/stores/sqlite/store.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace ostrelo::fuzzing {

namespace {

struct Home {
    std::filesystem::path path;
    Home()
    {
        // mkdtemp writes the real name over the X's in place, so this has to be a modifiable
        // string.
        std::string pattern = "/tmp/ostrelo-fuzz-server-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = std::filesystem::path(pattern) / "home";
        using namespace admin;
        CacheStore::create(path);
        storePassword(path, kFuzzPassword, HashCost::Minimal);
        CacheStore store(path);
        StoreWriter w(store);
        const std::string urls[] = {"http://пример.рф/путь/страница", "http://a.example/one?q=1", "http://b.example/"};
        const std::string body = "<p>content of a cached object</p>";
        for (const std::string &url : urls) {
            NewObject o;
            o.url = url;
            o.contentType = "text/html; charset=utf-8";
            o.content = w.addContent(body.data(), body.size());
            o.user = "user1";
            o.cacheTime = 1'700'000'000;
            w.addObject(o);
        }
        w.commit();
    }
    ~Home()
    {
        // path is the "home" folder inside the temporary one, so its parent is removed; the error
        // code keeps the destructor from throwing.
        std::error_code ec;
        std::filesystem::remove_all(path.parent_path(), ec);
    }
};

}  // namespace

const std::filesystem::path &fuzzHome()
{
    static const Home home;
    return home.path;
}

admin::daemon::ServerOptions fuzzOptions()
{
    admin::daemon::ServerOptions options;
    options.home = fuzzHome();
    options.logonDelayBase = std::chrono::milliseconds(0);
    options.logonDelayCap = std::chrono::milliseconds(0);
    options.logonTimeout = std::chrono::milliseconds(2000);
    return options;
}

void serveOnePair(const std::function<void(int clientFd)> &client)
{
    static const admin::daemon::ServerOptions options = fuzzOptions();
    static admin::daemon::LogonThrottle throttle(options.logonDelayBase, options.logonDelayCap);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    // fds[1] belongs to the client function, which has to close it: nothing here does.
    std::thread peer([&] { client(fds[1]); });
    admin::daemon::Peer who;
    who.connection = 1;
    who.uid = ::geteuid();
    who.gid = ::getegid();
    who.pid = ::getpid();
    admin::daemon::serveConnection(fds[0], who, options, throttle);
    peer.join();
}

}  // namespace ostrelo::fuzzing
