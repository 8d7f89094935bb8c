#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrelo::testing {

// The real qorvan-gate-admind, started for a test on a socket in the test's scratch folder and
// killed when the holder goes. Run as root (as CI does), the folder is given to the account
// "nobody" and the server is told to serve as it, as a real installation runs it.
class ServerProcess final {
public:
    ServerProcess(const std::filesystem::path &scratch, const std::filesystem::path &home,
                  std::vector<std::string> extraArgs = {}, std::string account = "nobody");
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // False, with the log in why, when the server did not come up within ten seconds.
    bool started(std::string &why) const;
    const std::string &socket() const { return m_socket; }
    pid_t pid() const { return m_pid; }
    void kill();
    // What the server wrote to standard error so far.
    std::string log() const;

private:
    std::string m_socket;
    std::string m_log;
    pid_t m_pid = -1;
    bool m_up = false;
};

// The server program beside the test's executable, or where OSTRELO_ADMIND says.
std::string serverProgram();

// Hands the scratch folder (and everything in it) to the account the server runs as when the
// test runs as root; nothing otherwise.
void giveToServerAccount(const std::filesystem::path &folder, const std::string &account = "nobody");

}  // namespace ostrelo::testing
