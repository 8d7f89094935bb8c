#pragma once

#include "automation/dispatch.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrelo::admin::daemon {

// What the server knows of the process at the other end of a connection, from the socket.
struct Peer {
    std::uint64_t connection = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// The server's configuration, from its command line.
struct ServerOptions {
    std::filesystem::path home;
    // Members of this group may connect besides the server's own account and root; empty: none.
    std::string group;
    size_t maxClients = 64;
    // Ends the server after this long without a client (0: never); the service manager starts
    // it again on the next connection.
    std::chrono::seconds idleExit{0};
    // A failed logon makes the next logon of the same uid wait base, 2 base, 4 base, ... up to cap.
    std::chrono::milliseconds logonDelayBase{500};
    std::chrono::milliseconds logonDelayCap{30000};
    // Limits of one call.
    size_t maxMaskLength = 4096;
    std::int64_t maxPageObjects = 10000;
};

// Slows guessing down: per peer uid, failed logons make the next logon wait longer, up to a cap;
// a successful logon clears the uid's record.
class LogonThrottle final {
public:
    using Clock = std::chrono::steady_clock;
    LogonThrottle(std::chrono::milliseconds base, std::chrono::milliseconds cap) : m_base(base), m_cap(cap) {}

    // How long a logon of uid must wait before its password is checked.
    std::chrono::milliseconds waitFor(uid_t uid) const;
    // Records a failure; returns the delay that the uid's next logon will wait.
    std::chrono::milliseconds failed(uid_t uid);
    void succeeded(uid_t uid);

private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point until{};
    };
    std::chrono::milliseconds m_base;
    std::chrono::milliseconds m_cap;
    mutable std::mutex m_mutex;
    std::map<uid_t, Record> m_records;
};

// One line per event to standard error (the journal under the service manager).
void logLine(const std::string &line);

// The administration object as one connection sees it: the logon is checked here, before the
// object sees a call, every call before a logon is refused, failures are logged, and what one
// call may ask for is limited.
automation::DispatchPtr makeGate(automation::DispatchPtr inner, Peer peer, const ServerOptions &options,
                                 LogonThrottle &throttle);

// The peer may connect: the server's own uid, root, or a member of options.group. Otherwise
// the reason for the log.
std::optional<std::string> refusePeer(const Peer &peer, const ServerOptions &options);

// The listening socket that the service manager handed over (socket activation), or -1.
int activatedSocket();
// Binds and listens on path: mode 0600, or 0660 with the group when one is given. Replaces a
// stale socket file; refuses to replace anything else.
int listenOn(const std::filesystem::path &path, const std::string &group);

// Accepts connections, one thread per connection, each with its own object; returns only
// when options.idleExit passed without a client.
void serve(int listenFd, const ServerOptions &options);

// The whole program; args without the program name.
int runServer(const std::vector<std::string> &args);

}  // namespace ostrelo::admin::daemon
