#pragma once

#include "automation/dispatch.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    // A connection must log on within this long of its start, and one that did is closed after
    // idleTimeout without a request (0: never).
    std::chrono::milliseconds logonTimeout{10000};
    std::chrono::seconds idleTimeout{15 * 60};
    // Password checks at once over all connections (each holds the memory of one Argon2id run);
    // 0: one per processor.
    size_t maxPasswordChecks = 0;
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
// a successful logon clears the uid's record. One logon of a uid is in progress at a time,
// whatever number of connections it opens, so parallel guesses wait for each other; and only
// so many password checks run at once over all uids.
class LogonThrottle final {
public:
    using Clock = std::chrono::steady_clock;
    LogonThrottle(std::chrono::milliseconds base, std::chrono::milliseconds cap, size_t maxChecks = 0);

    // Takes the uid's turn, waiting at most patience for another logon of the uid to end;
    // false when it did not.
    bool enter(uid_t uid, std::chrono::milliseconds patience);
    void leave(uid_t uid);
    // How long a logon of uid must wait before its password is checked.
    std::chrono::milliseconds waitFor(uid_t uid) const;
    // Records a failure; returns the delay that the uid's next logon will wait.
    std::chrono::milliseconds failed(uid_t uid);
    void succeeded(uid_t uid);
    // Around one password check.
    void startCheck();
    void endCheck();

private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point until{};
    };
    std::chrono::milliseconds m_base;
    std::chrono::milliseconds m_cap;
    size_t m_freeChecks;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<uid_t, Record> m_records;
    std::set<uid_t> m_inProgress;
};

// One line per event to standard error (the journal under the service manager). Control
// characters of the line are escaped, so no text within it can start a line of its own.
void logLine(const std::string &line);
// A text that a client or a store gave, as a log line shows it: C0 and C1 controls, DEL and
// bytes that are no UTF-8 as \xNN, cut at limit bytes ("..." marks the cut).
std::string logText(std::string_view text, size_t limit = 200);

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

// Serves one accepted connection of a peer that may connect, until it ends.
void serveConnection(int fd, Peer peer, const ServerOptions &options, LogonThrottle &throttle);

// Accepts connections, one thread per connection, each with its own object; returns only
// when options.idleExit passed without a client. Peers that may not connect, and peers for
// whom no slot is free, are answered at once and closed; the last slots are kept for the
// server's own account and root.
void serve(int listenFd, const ServerOptions &options);
// Of maxClients slots, how many only the server's own account and root may take.
size_t keptSlots(size_t maxClients);

// The whole program; args without the program name.
int runServer(const std::vector<std::string> &args);

}  // namespace ostrelo::admin::daemon
