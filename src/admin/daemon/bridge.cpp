/*
 * Joins standard input and output to an administration server, so a viewer can speak to it over
 * this process's streams. The server is either a Unix socket, given by argument or found in a
 * class registration, or the class's module loaded here and served by a thread over a socket pair.
 * Both routes end in the same copying loop, which runs until the server side closes or a transfer
 * fails. The loop never looks into the bytes, and the outcome becomes the process's exit code.
 */
#include "admin/daemon/bridge.h"

#include "admin/object/adminclass.h"
#include "automation/classregistry.h"
#include "automation/errors.h"
#include "automation/remote.h"
#include "automation/rpc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrelo::admin::daemon {
namespace {

constexpr const char *kName = "qorvan-gate-admind --bridge";

// Messages go to standard error because standard output carries the server's bytes; a line of text
// there would corrupt the stream.
void say(const std::string &line)
{
    std::cerr << kName << ": " << line << std::endl;
}

// Writes all of it; false when the other side went away.
bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        // Standard output may be a pipe or a file, where send fails with ENOTSOCK; write does the
        // job there. It has no counterpart to MSG_NOSIGNAL, so a closed pipe is reported as an
        // error only because runBridge ignores SIGPIPE.
        if (w < 0 && errno == ENOTSOCK) {
            const ssize_t v = ::write(fd, p, n);
            if (v < 0 && errno == EINTR)
                continue;
            if (v <= 0)
                return false;
            p += v;
            n -= static_cast<size_t>(v);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// An empty OSTRELO_CLASSES_DIR counts as unset. The fallback is relative to the program:
// /usr/bin/x gives /usr/bin/../share/ostrelo/classes, normalized to /usr/share/ostrelo/classes.
// The user's folder comes second and is left out when neither XDG_CONFIG_HOME nor HOME is an
// absolute path.
std::vector<std::filesystem::path> bridgeClassFolders(const std::filesystem::path &exe)
{
    std::vector<std::filesystem::path> folders;
    if (const char *system = std::getenv("OSTRELO_CLASSES_DIR"); system && *system)
        folders.emplace_back(system);
    else
        folders.push_back((exe.parent_path() / "../share/ostrelo/classes").lexically_normal());
    std::filesystem::path config;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home == '/')
        config = std::filesystem::path(home) / ".config";
    if (!config.empty())
        folders.push_back(config / "ostrelo/classes");
    return folders;
}

bool findRegistration(const std::vector<std::filesystem::path> &folders, automation::Registration &out)
{
    std::vector<std::string> messages;
    bool found = false;
    // The loop does not stop at the first match: a later registration of the class replaces an
    // earlier one. Messages about the folders are collected but not shown.
    for (automation::Registration &r : automation::readRegistrationFolders(folders, messages)) {
        if (r.clsid == kAdminClsid) {
            out = std::move(r);
            found = true;
        }
    }
    return found;
}

// Returns true when the server ends the connection in an orderly way, false on a failed poll, read
// or write. The end of input alone does not stop it, since replies may still be on their way.
bool pump(int in, int out, int socket)
{
    char buffer[256 << 10];
    bool inOpen = true, socketOpen = true;
    while (inOpen || socketOpen) {
        // poll skips negative descriptors. Without the -1, an input that has ended would be
        // reported again at once and the loop would spin.
        pollfd fds[2] = {{inOpen ? in : -1, POLLIN, 0}, {socketOpen ? socket : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A hangup or error may come without POLLIN, so these also lead to a read, which then
        // tells the end from a failure.
        if (inOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                // The viewer is done: the server sees the end of its connection.
                inOpen = false;
                ::shutdown(socket, SHUT_WR);
                if (n < 0)
                    return false;
            } else if (!writeAll(socket, buffer, static_cast<size_t>(n))) {
                return false;
            }
        }
        if (socketOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                // The server ended the connection: nothing more will come from the viewer's side
                // that anyone reads.
                return n == 0;
            }
            if (!writeAll(out, buffer, static_cast<size_t>(n)))
                return false;
        }
    }
    return true;
}

namespace {

// The class's module loaded here, its object served over a socket pair whose other end is
// joined to standard input and output: what an in-process registration means for a viewer
// on this machine, with this account's rights.
int serveInProcess(const automation::Registration &registration)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        say(std::string("no socket pair: ") + std::strerror(errno));
        return automation::bridge::kNoServer;
    }
    // The thread has its own copies of the descriptor and the registration. Module loading and
    // serving happen here while the calling thread pumps the other end.
    std::thread server([fd = pair[0], registration] {
        automation::coInitialize();
        auto channel = std::make_shared<automation::rpc::Channel>(fd, automation::rpc::defaultTimeoutMs());
        std::string why;
        // Gives the channel the object for a requested class. Another class id is refused, and a
        // module that fails to load passes on its own error code, with the module's path in the
        // text.
        const auto create = [&](const std::string &clsid, automation::DispatchPtr &out, std::string &refusal) {
            if (clsid != registration.clsid) {
                refusal = "this bridge serves only " + std::string(kAdminProgId);
                return automation::RegDbE_ClassNotReg;
            }
            try {
                out = automation::moduleFactory(registration.module.string(), registration.clsid)();
            } catch (const automation::OleError &e) {
                refusal = std::string(e.what()) + ": " + registration.module.string();
                return e.code();
            }
            return automation::S_Ok;
        };
        if (channel->acceptHello(create, why))
            why = channel->serve();
        if (!why.empty())
            say(why);
        // Objects may still hold the channel: the pump must see the end all the same.
        ::shutdown(channel->fd(), SHUT_RDWR);
    });
    const bool ok = pump(STDIN_FILENO, STDOUT_FILENO, pair[1]);
    ::shutdown(pair[1], SHUT_RDWR);
    // The shutdown before this ends the server's reads even when the pump stopped on a failure;
    // otherwise the join could wait forever.
    server.join();
    ::close(pair[1]);
    return ok ? 0 : 1;
}

}  // namespace

int runBridge(const std::vector<std::string> &args)
{
    ::signal(SIGPIPE, SIG_IGN);
    std::string socketPath;
    for (size_t i = 0; i < args.size(); ++i) {
        // A final --socket without a value falls through to the usage message. When the option is
        // repeated, the last path counts.
        if (args[i] == "--socket" && i + 1 < args.size()) {
            socketPath = args[++i];
        } else {
            say("unknown argument '" + args[i] + "' (usage: qorvan-gate-admind --bridge [--socket PATH])");
            return 2;
        }
    }
    // A path given by argument skips the registrations altogether, the in-process route included.
    if (socketPath.empty()) {
        char exe[4096];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        // readlink writes no terminating zero, so the string is built from the returned length. On
        // failure the path stays empty.
        const std::filesystem::path self = n > 0 ? std::filesystem::path(std::string(exe, static_cast<size_t>(n)))
                                                 : std::filesystem::path();
        automation::Registration r;
        const bool found = findRegistration(bridgeClassFolders(self), r);
        // As the viewer's creation prefers it: in-process when the class is served so.
        if (found && (r.contexts & automation::InprocServer) && !r.module.empty())
            return serveInProcess(r);
        if (found && (r.contexts & automation::LocalServer))
            socketPath = automation::expandEnvironment(r.server);
        if (socketPath.empty()) {
            say("no class registration of " + std::string(kAdminProgId) +
                " on this machine names its module or the socket of its server");
            return automation::bridge::kNoRegistration;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte stays free for the terminating zero that the zeroed structure supplies: with
    // Linux's 108-byte field, 107 characters fit and 108 are refused.
    if (socketPath.size() >= sizeof addr.sun_path) {
        say("the socket path " + socketPath + " is too long");
        return automation::bridge::kNoServer;
    }
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say(std::string("no socket: ") + std::strerror(errno));
        return automation::bridge::kNoServer;
    }
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Saved first, because writing the message may change errno and the exit code depends on
        // it.
        const int err = errno;
        say("cannot reach the administration server at " + socketPath + ": " + std::strerror(err));
        return err == EACCES || err == EPERM ? automation::bridge::kNoAccess : automation::bridge::kNoServer;
    }
    const bool ok = pump(STDIN_FILENO, STDOUT_FILENO, fd);
    ::close(fd);
    return ok ? 0 : 1;
}

}  // namespace ostrelo::admin::daemon
