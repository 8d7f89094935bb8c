#pragma once

#include "automation/dispatch.h"
#include "automation/errors.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::automation {

// Another machine, as the user names it: host, user@host, user@host:port, ssh://user@host:port,
// [v6]:port. User and port are empty and 0 where the address leaves them to ssh's own
// configuration (~/.ssh/config, then the defaults).
struct ServerAddress {
    std::string user;
    std::string host;
    int port = 0;
};

// A server address that is no address. The message says what is wrong and shows a form that is.
class AddressError final : public OleError {
public:
    explicit AddressError(std::string message) : OleError(E_InvalidArg, std::move(message)) {}
};

// The address less blanks around it; AddressError for a form not listed above, a host or a user
// starting with "-" (ssh would take it for an option) or holding characters no host or account
// name has.
ServerAddress parseServerAddress(std::string_view text);

// The machine's name for the user: the host, without brackets.
inline const std::string &serverLabel(const ServerAddress &a) { return a.host; }

// A creation that failed for a reason the user can act on: detail says what happened and what
// the transport reported; the code is the creation's result.
class ActivationError final : public OleError {
public:
    ActivationError(HResult code, std::string detail)
        : OleError(code, messageForCode(code) + "\n" + detail), m_detail(std::move(detail))
    {
    }
    const std::string &detail() const { return m_detail; }

private:
    std::string m_detail;
};

// What ssh is told beyond the address; the environment gives the defaults.
struct SshOptions {
    // OSTRELO_SSH, else ssh from PATH.
    std::string program = "ssh";
    // A client configuration file of its own (-F), from OSTRELO_SSH_CONFIG.
    std::string configFile;
    // The folder of the shared connections' sockets: $XDG_RUNTIME_DIR/ostrelo-ssh, else a
    // folder of this user's in the temporary folder; made 0700 and refused when another user
    // could reach it.
    std::string controlFolder;
    // The helper that shows ssh's questions: OSTRELO_ASKPASS, else ostrelo-askpass beside the
    // program or in its libexec folder; empty when there is none (ssh then asks nothing).
    std::string askpass;
    // Run on the far side; fixed text, never built from the address.
    std::string remoteCommand;
    // The user's configuration refuses every unknown host key (StrictHostKeyChecking yes): kept
    // so. Otherwise ssh asks, whatever the configuration says (never accepts on its own).
    bool strictHostKeys = false;
    // The user's configuration gives no ConnectTimeout: a host that never answers is given up
    // after this many seconds rather than after the system's TCP timeout of minutes, during which
    // the window would wait. 0: none.
    int connectTimeoutSeconds = 0;
    // The user's configuration leaves ssh's ciphers as they come: an AES-GCM cipher is put
    // first, which carries a listing several times faster than ssh's first choice on a
    // processor with AES instructions. A configured Ciphers line stays as it is.
    bool preferAesGcm = false;
};
SshOptions defaultSshOptions();

// The command line of ssh for the address, program first. The address only ever follows "--".
std::vector<std::string> sshArguments(const ServerAddress &address, const SshOptions &options);
// ssh's configuration for the address as ssh -G prints it ("name value" lines), empty when
// it cannot be read; and what options takes from it.
std::string sshConfiguration(const ServerAddress &address, const SshOptions &options);
void applyConfiguration(std::string_view configuration, SshOptions &options);

// Asks the machine for an object of the class through ssh and the bridge there. Failures are
// ActivationErrors naming the cause (unknown host, refused, host key, authentication, no bridge
// there, no access to the server there, no server there) with ssh's last words.
DispatchPtr connectRemoteServer(const ServerAddress &address, const std::string &clsid);
// The same with ssh's settings given, not taken from the environment.
DispatchPtr connectRemoteServer(const ServerAddress &address, const std::string &clsid, SshOptions options);

// The last lines of ssh's standard error, at most maxChars, cut at a line where it can be; a
// warning about a changed host key is kept whole.
std::string sshErrorTail(std::string_view stderrText, size_t maxChars = 2000);

// What remote creation does; tests replace it. The default is connectRemoteServer.
using RemoteActivator = std::function<DispatchPtr(const ServerAddress &, const std::string &clsid)>;
void setRemoteActivator(RemoteActivator activator);
const RemoteActivator &remoteActivator();

// Called with the pid of each ssh started (tests stop it midway).
void setSshStartedHook(std::function<void(pid_t)> hook);

// Bridge exit codes, as the viewer reads them through ssh.
namespace bridge {
inline constexpr int kNoServer = 69;      // nothing listens on the socket there
inline constexpr int kNoAccess = 77;      // the socket or the server turned the account away
inline constexpr int kNoRegistration = 78; // no registration of the class names a socket
}  // namespace bridge

}  // namespace ostrelo::automation
