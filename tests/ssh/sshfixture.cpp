/*
 * Runs an OpenSSH server for a test out of one folder, and writes there the files that ssh and the
 * far sessions read. The constructor makes the folders and keys; start picks a loopback port,
 * writes both sides' configurations and waits until the log shows sshd listening; the trust and
 * register methods then rewrite known_hosts and the class registration. The port is chosen anew at
 * each start, so known_hosts has to be written after it. m_pid is -1 while no sshd is held, and
 * the destructor ends the one that is.
 */
#include "sshfixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ostrelo::testing {
namespace {

// A file that cannot be opened reads as an empty string, so log() can be called before sshd has
// made its file.
std::string readAll(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path &file, const std::string &text, mode_t mode = 0600)
{
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(file.c_str(), mode);
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname tells which port it took.
// Closing the socket gives the port up again, so it was free only at that moment.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// For "ssh-ed25519 AAAA id" the second space ends the result, "ssh-ed25519 AAAA"; a line without a
// comment is cut at its newline, since the callers add their own.
std::string publicKey(const std::filesystem::path &key)
{
    std::string text = readAll(key.string() + ".pub");
    // "type base64 comment": the comment is not needed.
    const size_t second = text.find(' ', text.find(' ') + 1);
    return text.substr(0, second == std::string::npos ? text.find('\n') : second);
}

}  // namespace

std::string sshdProgram()
{
    for (const char *p : {"/usr/sbin/sshd", "/sbin/sshd"})
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

int runProgram(const std::vector<std::string> &args, const std::string &outputFile)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 copies 1, so this has to follow the open of 1; before it, stderr would go to
    // the caller's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait. Without another try status would still be 0, which reads as
    // a program that ended well.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SshServer::SshServer(std::filesystem::path folder) : m_folder(std::move(folder))
{
    std::filesystem::create_directories(m_folder);
    std::filesystem::create_directories(farHome());
    std::filesystem::create_directories(farConfig() / "ostrelo/classes");
    ::chmod(m_folder.c_str(), 0700);
    // Only the public half of id goes into authorized_keys, so the server turns wrong_id away.
    // other_host_key is never given to sshd; trustAnotherKey puts it into known_hosts.
    for (const char *key : {"host_key", "other_host_key", "id", "wrong_id"})
        runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", (m_folder / key).string()});
    writeFile(m_folder / "authorized_keys", publicKey(m_folder / "id") + "\n");
    forgetHostKeys();
}

SshServer::~SshServer()
{
    stop();
}

std::string SshServer::user() const
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

bool SshServer::start(const std::string &farPath, std::string &why)
{
    // The free port may be taken by another test between the look and sshd's bind: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOnce(farPath, why))
            return true;
        // startOnce puts sshd's log into why, and that is how a port taken meanwhile is told from
        // other failures, which end the tries at once.
        if (why.find("Address already in use") == std::string::npos)
            return false;
    }
    return false;
}

bool SshServer::startOnce(const std::string &farPath, std::string &why)
{
    stop();
    const std::string sshd = sshdProgram();
    if (sshd.empty()) {
        why = "sshd is not installed (openssh-server)";
        return false;
    }
    // sshd started as root separates privileges into this folder, which the service manager
    // makes at boot; a machine without one (a container, CI) has none.
    if (::geteuid() == 0 && ::access("/run/sshd", F_OK) != 0)
        ::mkdir("/run/sshd", 0755);
    m_port = freePort();
    const std::string f = m_folder.string();
    std::ostringstream cfg;
    // StrictModes would refuse an authorized_keys file below a world-writable folder such as /tmp.
    // With passwords and keyboard-interactive off, a key is the only way in.
    cfg << "ListenAddress 127.0.0.1:" << m_port << "\n"
        << "HostKey " << f << "/host_key\n"
        << "PidFile none\n"
        << "AuthorizedKeysFile " << f << "/authorized_keys\n"
        << "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        << "PermitRootLogin prohibit-password\nAllowUsers " << user() << "\n"
        << "SetEnv PATH=" << farPath << " HOME=" << farHome().string() << " XDG_CONFIG_HOME=" << farConfig().string()
        << "\nLogLevel VERBOSE\n";
    writeFile(m_folder / "sshd_config", cfg.str());
    // The two client files differ only in the key they offer. IdentitiesOnly keeps the keys of the
    // user's agent out of it, and with the global file at /dev/null the scratch known_hosts alone
    // decides about the host key.
    for (const auto &[name, key] : {std::pair{"ssh_config", "id"}, std::pair{"ssh_config_wrong", "wrong_id"}}) {
        std::ostringstream client;
        client << "Host farhost\n  HostName 127.0.0.1\n  Port " << m_port << "\n"
               << "Host *\n  IdentityFile " << f << "/" << key << "\n  IdentitiesOnly yes\n"
               << "  UserKnownHostsFile " << knownHosts().string() << "\n  GlobalKnownHostsFile /dev/null\n"
               << "  HashKnownHosts no\n  PasswordAuthentication no\n  KbdInteractiveAuthentication no\n"
               << "  ConnectTimeout 10\n";
        writeFile(m_folder / name, client.str());
    }

    const std::string logFile = (m_folder / "sshd.log").string();
    // -D keeps sshd in the foreground, so that m_pid is the listener itself, and -e sends its log
    // to stderr, which becomes sshd.log.
    std::vector<std::string> args{sshd, "-D", "-e", "-f", (m_folder / "sshd_config").string()};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncated at each start: a "Server listening" line of an earlier run would end the wait
    // below too soon.
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        why = "sshd could not be started";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find("Server listening on 127.0.0.1 port") != std::string::npos)
            return true;
        int status = 0;
        // waitpid gives 0 while sshd runs. Once it has exited it is reaped here, and m_pid is
        // cleared so that stop() does not signal a pid that may by then be another process's.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "sshd did not come up: " + log();
    stop();
    return false;
}

void SshServer::stop()
{
    // kill with a pid of -1 would reach every process the user may signal, so nothing passes here
    // without a child of our own.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void SshServer::trustHostKey()
{
    const std::string key = publicKey(m_folder / "host_key");
    writeFile(knownHosts(), "[127.0.0.1]:" + std::to_string(m_port) + " " + key + "\n");
}

void SshServer::trustAnotherKey()
{
    const std::string key = publicKey(m_folder / "other_host_key");
    writeFile(knownHosts(), "[127.0.0.1]:" + std::to_string(m_port) + " " + key + "\n");
}

void SshServer::forgetHostKeys()
{
    writeFile(knownHosts(), "");
}

void SshServer::registerFarServer(const std::string &socket)
{
    // registerFarModule writes the same file, so the later of the two calls decides how the far
    // side serves the class.
    writeFile(farConfig() / "ostrelo/classes/qorvan-admin.class",
              "[Qorvan.QorvanAdmin]\nClassId = {8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}\nContexts = LocalServer\n"
              "Server = " + socket + "\n", 0644);
}

void SshServer::registerFarModule(const std::string &module)
{
    writeFile(farConfig() / "ostrelo/classes/qorvan-admin.class",
              "[Qorvan.QorvanAdmin]\nClassId = {8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}\nContexts = InprocServer\n"
              "Module = " + module + "\n", 0644);
}

std::string SshServer::log() const
{
    return readAll(m_folder / "sshd.log");
}

}  // namespace ostrelo::testing
