/*
 * Spawns the server program as a child, waits in the constructor until its socket file appears,
 * and ends it with SIGKILL. The scratch folder changes hands before the spawn, so a server that
 * drops root can create its socket there. The wait watches both the socket and the child, and
 * leaves its result in m_up and m_pid. m_pid is -1 once there is no child left to signal or reap,
 * which makes kill() harmless to repeat.
 */
#include "serverprocess.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ostrelo::testing {

std::string serverProgram()
{
    if (const char *p = std::getenv("OSTRELO_ADMIND"); p && *p)
        return p;
    // readlink adds no final zero, so the length comes from n. On failure the path is empty and
    // the result is the bare program name.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::filesystem::path exe(std::string(self, n > 0 ? static_cast<size_t>(n) : 0));
    return (exe.parent_path() / "qorvan-gate-admind").string();
}

void giveToServerAccount(const std::filesystem::path &folder, const std::string &account)
{
    if (::geteuid() != 0)
        return;
    const passwd *pw = ::getpwnam(account.c_str());
    if (!pw)
        return;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    ::chown(folder.c_str(), uid, gid);
    std::error_code ec;
    // The error_code forms end the walk on an error instead of throwing, and lchown changes a
    // symbolic link itself, not its target.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ::lchown(it->path().c_str(), uid, gid);
}

ServerProcess::ServerProcess(const std::filesystem::path &scratch, const std::filesystem::path &home,
                             std::vector<std::string> extraArgs, std::string account)
{
    static int serial = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    m_socket = (scratch / ("admind-" + tag + ".sock")).string();
    m_log = (scratch / ("admind-" + tag + ".log")).string();
    giveToServerAccount(scratch, account);

    std::vector<std::string> args{serverProgram(), "--listen", m_socket, "--home", home.string(), "--logon-delay-ms",
                                  "20", "--logon-delay-cap-ms", "200"};
    if (::geteuid() == 0) {
        args.push_back("--user");
        args.push_back(account);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // argv[0] is used as a path, without a search through PATH.
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
        struct stat st {};
        if (::stat(m_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            m_up = true;
            break;
        }
        int status = 0;
        // A child that exits early ends the wait at once. It is reaped here, so its pid must not
        // be signalled later: the number may be reused.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ServerProcess::~ServerProcess()
{
    kill();
}

bool ServerProcess::started(std::string &why) const
{
    if (!m_up)
        why = "the server did not start: " + log();
    return m_up;
}

void ServerProcess::kill()
{
    // The blocking wait means the process is gone, and its connections closed, when this returns.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

std::string ServerProcess::log() const
{
    std::ifstream in(m_log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace ostrelo::testing
