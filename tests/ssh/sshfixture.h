#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrelo::testing {

// Debian's OpenSSH server, run by the test as the test's own user on a free loopback port, with
// its own host key, authorized_keys and a client configuration of its own (with a scratch
// known_hosts), so that the user's ~/.ssh is neither read nor written. The far side's sessions
// get farPath as PATH and the fixture's folders as HOME and XDG_CONFIG_HOME.
class SshServer final {
public:
    explicit SshServer(std::filesystem::path folder);
    ~SshServer();
    SshServer(const SshServer &) = delete;
    SshServer &operator=(const SshServer &) = delete;

    // Starts (or starts again) the server; false with why when it did not come up.
    bool start(const std::string &farPath, std::string &why);
    void stop();

    int port() const { return m_port; }
    std::string user() const;
    // The folders of the far side's sessions.
    std::filesystem::path farHome() const { return m_folder / "farhome"; }
    std::filesystem::path farConfig() const { return m_folder / "farconfig"; }
    // The client configuration with the key that authorized_keys holds; the one with a key it
    // does not hold. Both name the server also as "farhost".
    std::filesystem::path clientConfig() const { return m_folder / "ssh_config"; }
    std::filesystem::path wrongKeyConfig() const { return m_folder / "ssh_config_wrong"; }
    std::filesystem::path knownHosts() const { return m_folder / "known_hosts"; }

    // known_hosts: the server's key, another key in its place, or nothing.
    void trustHostKey();
    void trustAnotherKey();
    void forgetHostKeys();

    // Writes the far side's registration of the administration class naming socket, or the
    // module that serves it in-process.
    void registerFarServer(const std::string &socket);
    void registerFarModule(const std::string &module);
    std::string log() const;

private:
    bool startOnce(const std::string &farPath, std::string &why);

    std::filesystem::path m_folder;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Runs a program (no shell) and waits for it; its exit status, or -1.
int runProgram(const std::vector<std::string> &args, const std::string &outputFile = "/dev/null");

// The sshd program; empty when it is not installed.
std::string sshdProgram();

}  // namespace ostrelo::testing
