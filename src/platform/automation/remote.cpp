#include "automation/remote.h"

#include "automation/rpc.h"
#include "files/fd.h"
#include "text/utf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ostrelo::automation {
namespace {

constexpr const char *kForms = "host, user@host, user@host:port, ssh://user@host:port or [v6]:port, "
                               "for example admin@proxy1.example.com:22";
// The bridge's own folder is sbin, which a non-interactive session's PATH often leaves out.
constexpr const char *kRemoteCommand = "PATH=$PATH:/usr/local/sbin:/usr/sbin qorvan-gate-admind --bridge";
// ssh may ask the user (a host key, a passphrase) before the server's first answer.
constexpr int kHelloTimeoutMs = 15 * 60 * 1000;

// OpenSSH's own list (since 6.9) when no configuration names one, as ssh -G prints it.
constexpr const char *kDefaultCiphers = "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,"
                                        "aes128-gcm@openssh.com,aes256-gcm@openssh.com";
constexpr const char *kAesGcm = "aes128-gcm@openssh.com,aes256-gcm@openssh.com";

bool aesInstructions()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes");
#else
    return false;
#endif
}

[[noreturn]] void refuse(std::string_view text, const std::string &why)
{
    throw AddressError("The server address \"" + std::string(text) + "\" is not valid: " + why + ". Type " +
                       kForms);
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

std::mutex g_hooksMutex;
RemoteActivator &activatorSlot()
{
    static RemoteActivator activator = [](const ServerAddress &a, const std::string &clsid) {
        return connectRemoteServer(a, clsid);
    };
    return activator;
}
std::function<void(pid_t)> &startedHook()
{
    static std::function<void(pid_t)> hook;
    return hook;
}

bool contains(std::string_view text, std::string_view what)
{
    return text.find(what) != std::string_view::npos;
}

// The folder exists, is a folder (not a link), is this user's and no one else's.
bool privateFolder(const std::string &path)
{
    ::mkdir(path.c_str(), 0700);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

std::string programFolder()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// ssh at the other end of the channel's socket; its standard error goes into a memory file so
// that ssh never waits on a reader, and is read when something failed.
class SshProcess final {
public:
    SshProcess(pid_t pid, Fd errors) : m_pid(pid), m_errors(std::move(errors)) {}
    ~SshProcess()
    {
        // The channel closed its end first: ssh ends by itself once the far side has.
        if (!waitExit(2000)) {
            ::kill(m_pid, SIGTERM);
            if (!waitExit(1000)) {
                ::kill(m_pid, SIGKILL);
                waitExit(-1);
            }
        }
    }
    SshProcess(const SshProcess &) = delete;
    SshProcess &operator=(const SshProcess &) = delete;

    // ms < 0 waits for ever.
    bool waitExit(int ms)
    {
        if (m_reaped)
            return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const pid_t r = ::waitpid(m_pid, &m_status, ms < 0 ? 0 : WNOHANG);
            if (r == m_pid || (r < 0 && errno == ECHILD)) {
                m_reaped = true;
                return true;
            }
            if (r < 0 && errno != EINTR)
                return false;
            if (ms >= 0 && std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool reaped() const { return m_reaped; }
    int status() const { return m_status; }

    std::string errors() const
    {
        constexpr off_t kKeep = 64 << 10;
        struct stat st{};
        if (::fstat(m_errors.get(), &st) != 0)
            return {};
        const off_t from = std::max<off_t>(0, st.st_size - kKeep);
        std::string out(static_cast<size_t>(st.st_size - from), '\0');
        const ssize_t n = ::pread(m_errors.get(), out.data(), out.size(), from);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

private:
    pid_t m_pid;
    Fd m_errors;
    int m_status = 0;
    bool m_reaped = false;
};

// Why the connection ended before the server's first answer, from ssh's exit and its words.
ActivationError explainFailure(const ServerAddress &address, SshProcess &ssh, bool couldAsk)
{
    ssh.waitExit(10000);
    const std::string said = ssh.errors();
    const std::string tail = sshErrorTail(said);
    const std::string &host = address.host;
    auto fail = [&](HResult code, const std::string &what) {
        return ActivationError(code, tail.empty() ? what : what + "\n\n" + tail);
    };
    if (!ssh.reaped())
        return fail(RpcS_ServerUnavailable, "ssh did not end after the connection to " + host + " closed");
    const int status = ssh.status();
    if (WIFSIGNALED(status))
        return fail(RpcS_ServerUnavailable, "ssh was ended by signal " + std::to_string(WTERMSIG(status)) +
                                                " before the server on " + host + " answered");
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 127 || contains(said, "qorvan-gate-admind: not found") ||
        contains(said, "qorvan-gate-admind: command not found"))
        return fail(CoE_ServerExecFailure, "qorvan-gate-admind was not found on " + host +
                                               ": install the server package there");
    if (code == bridge::kNoAccess)
        return fail(E_AccessDenied, "No access to the administration server on " + host +
                                        ": the account must be a member of the group qorvan-admin there "
                                        "(and log in again after joining it)");
    if (code == bridge::kNoServer)
        return fail(RpcS_ServerUnavailable, "The administration server is not running on " + host);
    if (code == bridge::kNoRegistration)
        return fail(RegDbE_ClassNotReg, "No class registration on " + host + " names the administration server");
    if (code == 255) {
        if (contains(said, "REMOTE HOST IDENTIFICATION HAS CHANGED") || contains(said, "has changed and you have"))
            return fail(E_AccessDenied, "The host key of " + host +
                                            " has changed: ssh refused to connect. Remove the old key from "
                                            "known_hosts only when the administrator of " + host +
                                            " confirms the change");
        if (contains(said, "Host key verification failed"))
            return fail(E_AccessDenied, couldAsk ? "The host key of " + host + " was not accepted"
                                                 : "The host key of " + host +
                                                       " is not known and ssh could not ask about it (no "
                                                       "ostrelo-askpass was found; OSTRELO_ASKPASS names one)");
        if (contains(said, "Permission denied") || contains(said, "Too many authentication failures"))
            return fail(E_AccessDenied, "SSH authentication to " + host + " failed");
        if (contains(said, "Could not resolve hostname") || contains(said, "Name or service not known"))
            return fail(RpcS_ServerUnavailable, host + " is not a known host name");
        if (contains(said, "Connection refused"))
            return fail(RpcS_ServerUnavailable, host + " refused the SSH connection");
        if (contains(said, "timed out") || contains(said, "No route to host") || contains(said, "unreachable"))
            return fail(RpcS_ServerUnavailable, host + " could not be reached");
        return fail(RpcS_ServerUnavailable, "ssh could not connect to " + host);
    }
    return fail(RpcS_ServerUnavailable,
                "The connection to " + host + " ended with exit status " + std::to_string(code) +
                    " before the server answered");
}

}  // namespace

ServerAddress parseServerAddress(std::string_view input)
{
    const std::string_view text = text::trimControlsView(input);
    if (text.empty())
        refuse(text, "it is empty");
    std::string_view rest = text;
    const bool url = rest.substr(0, 6) == "ssh://";
    if (url) {
        rest.remove_prefix(6);
        if (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
    } else if (contains(rest, "://")) {
        refuse(text, "only ssh:// addresses reach another machine");
    }
    ServerAddress a;
    if (const size_t at = rest.find('@'); at != std::string_view::npos) {
        const std::string_view user = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        if (user.empty())
            refuse(text, "the user before \"@\" is empty");
        if (user.front() == '-')
            refuse(text, "a user name cannot start with \"-\"");
        if (!std::all_of(user.begin(), user.end(), isNameChar))
            refuse(text, "a user name holds only letters, digits, \".\", \"_\" and \"-\"");
        a.user = std::string(user);
    }
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            refuse(text, "the \"[\" of an IPv6 address has no \"]\"");
        const std::string_view v6 = rest.substr(1, close - 1);
        if (v6.empty() || !contains(v6, ":") ||
            !std::all_of(v6.begin(), v6.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }))
            refuse(text, "\"" + std::string(v6) + "\" is not an IPv6 address");
        a.host = std::string(v6);
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                refuse(text, "only \":port\" may follow the \"]\"");
            port = rest.substr(1);
            if (port.empty())
                refuse(text, "the port after \":\" is empty");
        }
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            refuse(text, "an IPv6 address is written in brackets");
        std::string_view host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            if (port.empty())
                refuse(text, "the port after \":\" is empty");
        }
        if (host.empty())
            refuse(text, "the host is empty");
        if (host.front() == '-')
            refuse(text, "a host name cannot start with \"-\"");
        if (!std::all_of(host.begin(), host.end(), isNameChar))
            refuse(text, "a host name holds only letters, digits, \".\", \"_\" and \"-\"");
        a.host = std::string(host);
    }
    if (!port.empty()) {
        int value = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || value > 65535)
                refuse(text, "the port is a number from 1 to 65535");
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535)
            refuse(text, "the port is a number from 1 to 65535");
        a.port = value;
    }
    return a;
}

SshOptions defaultSshOptions()
{
    SshOptions o;
    if (const char *program = std::getenv("OSTRELO_SSH"); program && *program)
        o.program = program;
    if (const char *cfg = std::getenv("OSTRELO_SSH_CONFIG"); cfg && *cfg)
        o.configFile = cfg;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && *runtime == '/') {
        folder = std::string(runtime) + "/ostrelo-ssh";
    } else {
        const char *tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/ostrelo-ssh-" + std::to_string(::geteuid());
    }
    if (privateFolder(folder))
        o.controlFolder = folder;
    if (const char *ask = std::getenv("OSTRELO_ASKPASS"); ask && *ask) {
        o.askpass = ask;
    } else if (const std::string dir = programFolder(); !dir.empty()) {
        for (const std::string &candidate : {dir + "/ostrelo-askpass", dir + "/../libexec/ostrelo/ostrelo-askpass"})
            if (::access(candidate.c_str(), X_OK) == 0) {
                o.askpass = candidate;
                break;
            }
    }
    const char *command = std::getenv("OSTRELO_REMOTE_COMMAND");
    o.remoteCommand = command && *command ? command : kRemoteCommand;
    return o;
}

std::vector<std::string> sshArguments(const ServerAddress &address, const SshOptions &options)
{
    std::vector<std::string> args{options.program};
    if (!options.configFile.empty())
        args.insert(args.end(), {"-F", options.configFile});
    // No terminal, no X, no agent, no forwarded ports; a dead peer is noticed within a minute;
    // a host key never accepted without the user (a changed one never).
    args.insert(args.end(), {"-T", "-x", "-a", "-o", "ClearAllForwardings=yes", "-o", "ServerAliveInterval=15",
                             "-o", "ServerAliveCountMax=3", "-o",
                             options.strictHostKeys ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=ask", "-o",
                             "RemoteCommand=none", "-o", "RequestTTY=no"});
    std::string folder;
    for (char c : options.controlFolder)
        folder += c == '%' ? std::string("%%") : std::string(1, c);
    if (!folder.empty())
        args.insert(args.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + folder + "/%C",
                                 "-o", "ControlPersist=60"});
    else
        args.insert(args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
    if (options.connectTimeoutSeconds > 0)
        args.insert(args.end(), {"-o", "ConnectTimeout=" + std::to_string(options.connectTimeoutSeconds)});
    if (options.preferAesGcm)
        args.insert(args.end(), {"-o", std::string("Ciphers=^") + kAesGcm});
    if (address.port != 0)
        args.insert(args.end(), {"-p", std::to_string(address.port)});
    if (!address.user.empty())
        args.insert(args.end(), {"-l", address.user});
    args.insert(args.end(), {"--", address.host, options.remoteCommand});
    return args;
}

std::string sshConfiguration(const ServerAddress &address, const SshOptions &options)
{
    std::vector<std::string> args{options.program};
    if (!options.configFile.empty())
        args.insert(args.end(), {"-F", options.configFile});
    args.push_back("-G");
    if (address.port != 0)
        args.insert(args.end(), {"-p", std::to_string(address.port)});
    if (!address.user.empty())
        args.insert(args.end(), {"-l", address.user});
    args.insert(args.end(), {"--", address.host});
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    Fd reader(out[0]), writer(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writer.reset();
    if (rc != 0)
        return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "\n" + text : std::string();
}

void applyConfiguration(std::string_view configuration, SshOptions &options)
{
    options.preferAesGcm = contains(configuration, std::string("\nciphers ") + kDefaultCiphers + "\n") && aesInstructions();
    // ssh -G writes "yes" as "true".
    options.strictHostKeys = contains(configuration, "\nstricthostkeychecking true\n") ||
                             contains(configuration, "\nstricthostkeychecking yes\n");
    options.connectTimeoutSeconds = contains(configuration, "\nconnecttimeout ") &&
                                            !contains(configuration, "\nconnecttimeout none\n")
                                        ? 0
                                        : 20;
}

std::string sshErrorTail(std::string_view said, size_t maxChars)
{
    std::string text;
    text.reserve(said.size());
    for (char c : said)
        if (c != '\r')
            text += c;
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32)
        text.pop_back();
    // The warning about a changed key is what the user must read before anything else: whole.
    if (const size_t warn = text.find("REMOTE HOST IDENTIFICATION HAS CHANGED"); warn != std::string::npos) {
        size_t from = text.rfind('\n', warn);
        from = from == std::string::npos ? 0 : from + 1;
        // The line of "@" before the heading begins the warning.
        if (from > 0) {
            const size_t prev = text.rfind('\n', from - 2);
            const size_t start = prev == std::string::npos ? 0 : prev + 1;
            if (text.compare(start, 3, "@@@") == 0)
                from = start;
        }
        return text.substr(from);
    }
    if (text.size() <= maxChars)
        return text;
    size_t from = text.size() - maxChars;
    if (const size_t nl = text.find('\n', from); nl != std::string::npos && nl + 1 < text.size())
        from = nl + 1;
    return text.substr(from);
}

void setRemoteActivator(RemoteActivator activator)
{
    std::lock_guard lock(g_hooksMutex);
    if (!activator)
        activator = [](const ServerAddress &a, const std::string &clsid) { return connectRemoteServer(a, clsid); };
    activatorSlot() = std::move(activator);
}

const RemoteActivator &remoteActivator()
{
    return activatorSlot();
}

void setSshStartedHook(std::function<void(pid_t)> hook)
{
    std::lock_guard lock(g_hooksMutex);
    startedHook() = std::move(hook);
}

DispatchPtr connectRemoteServer(const ServerAddress &address, const std::string &clsid)
{
    return connectRemoteServer(address, clsid, defaultSshOptions());
}

DispatchPtr connectRemoteServer(const ServerAddress &address, const std::string &clsid, SshOptions options)
{
    applyConfiguration(sshConfiguration(address, options), options);
    const std::vector<std::string> args = sshArguments(address, options);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw OleError(E_OutOfMemory);
    Fd mine(pair[0]), theirs(pair[1]);
    Fd errors(::memfd_create("ostrelo-ssh-errors", MFD_CLOEXEC));
    if (!errors)
        throw OleError(E_OutOfMemory);

    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "SSH_ASKPASS=", 12) != 0 && std::strncmp(*e, "SSH_ASKPASS_REQUIRE=", 20) != 0)
            env.emplace_back(*e);
    if (!options.askpass.empty()) {
        env.push_back("SSH_ASKPASS=" + options.askpass);
        env.emplace_back("SSH_ASKPASS_REQUIRE=force");
    } else {
        env.emplace_back("SSH_ASKPASS_REQUIRE=never");
    }
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errors.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: ssh has no terminal to read a password or a host key answer from.
    // Signals the viewer ignores or blocks are ssh's defaults again.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw ActivationError(RpcS_ServerUnavailable,
                              "The program ssh could not be started: " + std::string(std::strerror(rc)) +
                                  " (install openssh-client)");
    theirs.reset();
    auto ssh = std::make_shared<SshProcess>(pid, std::move(errors));
    {
        std::lock_guard lock(g_hooksMutex);
        if (startedHook())
            startedHook()(pid);
    }

    auto channel = std::make_shared<rpc::Channel>(mine.release(), kHelloTimeoutMs);
    channel->setTransport(ssh);
    std::uint32_t root = 0;
    std::string refusal;
    const HResult hr = channel->hello(clsid, root, refusal);
    if (failed(hr)) {
        // A server that answered and said no (its peer check, a class it does not serve).
        if (hr != RpcS_ServerUnavailable && !refusal.empty())
            throw ActivationError(hr, "The administration server on " + address.host + " refused: " + refusal);
        ActivationError why = explainFailure(address, *ssh, !options.askpass.empty());
        throw why;
    }
    channel->setTimeoutMs(rpc::defaultTimeoutMs());
    return channel->proxy(root);
}

}  // namespace ostrelo::automation
