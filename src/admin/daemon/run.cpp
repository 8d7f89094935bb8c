/*
 * Turns the command line into ServerOptions and runs the server until it ends or fails. The order
 * of the steps matters: a socket handed over by the service manager is looked up first, then root
 * gives way to the named account, and after that the store folder is worked out and a socket made
 * if none was handed over. Folder lookup and socket therefore belong to the serving account.
 * Errors are exceptions, logged in one place and turned into exit code 1.
 */
#include "admin/daemon/server.h"

#include "admin/base/datahome.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace ostrelo::admin::daemon {
namespace {

constexpr const char *kUsage =
    "usage: qorvan-gate-admind [--listen SOCKET] [--home FOLDER] [--user ACCOUNT] [--group GROUP]\n"
    "                          [--max-clients N] [--logon-delay-ms MS] [--logon-delay-cap-ms MS]\n"
    "                          [--idle-exit SECONDS] [--idle-timeout SECONDS] [--logon-timeout-ms MS]\n"
    "       qorvan-gate-admind --version\n"
    "Serves Qorvan.QorvanAdmin objects, one per connection, on a Unix domain socket: the one the\n"
    "service manager hands over, else SOCKET, else $XDG_RUNTIME_DIR/qorvan-gate-admin.sock.\n"
    "The store is FOLDER, else $QORVAN_GATE_HOME, else the user's data folder. Started as root,\n"
    "it serves as ACCOUNT and must be told which. Members of GROUP may connect besides the\n"
    "server's own account and root. With --idle-exit it ends after SECONDS without a client.\n"
    "A connection is closed after --idle-timeout SECONDS without a call (default 900, 0: never),\n"
    "and when it has not logged on within --logon-timeout-ms MS of its start (default 10000).\n";

// Takes a whole decimal number of zero or more: "12" gives 12, while an empty text, "12x", "-1"
// and a value too big for long throw with the option's name.
long number(const std::string &text, const std::string &option)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would look
    // like a bad number.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || v < 0)
        throw AdminError(option + " needs a number, not '" + text + "'");
    return v;
}

// Becomes the account: its groups, its group, its uid, for good.
void dropTo(const std::string &account)
{
    errno = 0;
    const passwd *pw = ::getpwnam(account.c_str());
    if (!pw)
        throw AdminError("There is no account '" + account + "' to serve as");
    // getpwnam returns storage that a later account lookup may overwrite, so the fields are copied
    // before initgroups runs.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string home = pw->pw_dir ? pw->pw_dir : "/";
    // The uid goes last: once it is given up, the process no longer has the right to change its
    // groups.
    if (::initgroups(account.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        throw AdminError("Cannot become the account '" + account + "': " + errnoText(errno));
    // Tries to become root again; if that works, the saved uid was kept and the drop is not for
    // good.
    if (uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0))
        throw AdminError("Dropping to the account '" + account + "' did not hold");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace

int runServer(const std::vector<std::string> &args)
{
    try {
        ServerOptions options;
        std::string listen, home, user;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string &a = args[i];
            // Advances the loop's own index, so that the value is not read as the next option.
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size())
                    throw AdminError(a + " needs a value");
                return args[++i];
            };
            if (a == "--help" || a == "-h") {
                errno = 0;
                if (!(std::cout << kUsage << std::flush))
                    throw AdminError("Cannot write the help: " + errnoText(errno != 0 ? errno : EIO));
                return 0;
            } else if (a == "--listen") {
                listen = value();
            } else if (a == "--home") {
                home = value();
            } else if (a == "--user") {
                user = value();
            } else if (a == "--group") {
                options.group = value();
            } else if (a == "--max-clients") {
                // Zero is raised to one, as a server that takes no client would refuse everybody.
                options.maxClients = static_cast<size_t>(std::max(1L, number(value(), a)));
            } else if (a == "--idle-exit") {
                options.idleExit = std::chrono::seconds(number(value(), a));
            } else if (a == "--idle-timeout") {
                options.idleTimeout = std::chrono::seconds(number(value(), a));
            } else if (a == "--logon-timeout-ms") {
                options.logonTimeout = std::chrono::milliseconds(std::max(1L, number(value(), a)));
            } else if (a == "--logon-delay-ms") {
                options.logonDelayBase = std::chrono::milliseconds(number(value(), a));
            } else if (a == "--logon-delay-cap-ms") {
                options.logonDelayCap = std::chrono::milliseconds(number(value(), a));
            } else {
                throw AdminError("Unknown argument '" + a + "'\n" + kUsage);
            }
        }
        // A client that goes away mid-reply must not end the server.
        ::signal(SIGPIPE, SIG_IGN);

        // Is -1 when nothing was handed over; otherwise --listen goes unused, while --group still
        // decides who may connect.
        const int activated = activatedSocket();
        if (::geteuid() == 0) {
            if (user.empty())
                throw AdminError("Refusing to serve as root: name the account that owns the store with --user ACCOUNT");
            dropTo(user);
        } else if (!user.empty()) {
            const passwd *pw = ::getpwnam(user.c_str());
            if (!pw || pw->pw_uid != ::geteuid())
                throw AdminError("Only root can serve as another account than its own ('" + user + "')");
        }
        // Must follow dropTo, which sets HOME to the account's folder and removes root's
        // XDG_DATA_HOME.
        options.home = !home.empty() ? std::filesystem::path(home) : dataHome();

        int fd = activated;
        if (fd < 0) {
            if (listen.empty()) {
                const char *runtime = std::getenv("XDG_RUNTIME_DIR");
                // A relative path would depend on the working directory, so it counts as not set.
                if (!runtime || *runtime != '/')
                    throw AdminError("No socket to listen on: give --listen SOCKET or set XDG_RUNTIME_DIR");
                listen = std::string(runtime) + "/qorvan-gate-admin.sock";
            }
            fd = listenOn(listen, options.group);
        }
        logLine("serving the store in " + options.home.string() + " as uid " + std::to_string(::geteuid()) + " on " +
                (activated >= 0 ? std::string("the socket of the service manager") : listen));
        // Comes back once the idle exit is reached; an accept error that cannot be waited out
        // arrives as an exception instead.
        serve(fd, options);
        return 0;
    } catch (const std::exception &e) {
        logLine(e.what());
        return 1;
    }
}

}  // namespace ostrelo::admin::daemon
