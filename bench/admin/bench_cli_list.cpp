// qorvan-admin's listing as an operator runs it, each run a fresh process reading its standard
// output through a pipe (as "| wc -l" would):
//   folder      qorvan-admin --home H list                      the data folder's own table
//   folder-json qorvan-admin --home H list --private --format json    the query on the folder
//   server-json qorvan-admin --connect unix:S list --private --format json   through the server
// over a demo store of N objects (default 1,000,000; mostly Cyrillic URLs). For each: the first
// run and the best of R (default 3): wall and CPU seconds (user + system of the tool), the tool's
// peak resident memory (ru_maxrss), the lines read; for server-json also the server's CPU
// seconds over the run. The ratios of server-json to folder follow.
//
//   bench_cli_list [N] [--rounds R]
// The scratch store goes under $TMPDIR (default /tmp) and is removed afterwards. Run as root, the
// store is handed to the account "nobody" and the server serves as it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr const char *kPassword = "bench password";

std::string beside(const char *program)
{
    return (fs::read_symlink("/proc/self/exe").parent_path() / program).string();
}

struct Run {
    double wall = 0, cpu = 0, serverCpu = 0;
    long maxRssKb = 0;
    long long lines = 0;
    int status = -1;
};

pid_t spawn(const std::vector<std::string> &args, int in, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> store = args;
    std::vector<char *> argv;
    for (auto &a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int runQuiet(const std::vector<std::string> &args, const std::string &input = {})
{
    int p[2];
    if (::pipe(p) != 0)
        return -1;
    const int null = ::open("/dev/null", O_WRONLY);
    const pid_t pid = spawn(args, p[0], null, -1);
    ::close(p[0]);
    ::close(null);
    if (!input.empty() && ::write(p[1], input.data(), input.size()) < 0)
        std::perror("write");
    ::close(p[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process's CPU seconds so far, from /proc (user + system).
double cpuOf(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Run measure(const std::vector<std::string> &args, pid_t server)
{
    int p[2];
    if (::pipe(p) != 0)
        return {};
    const int null = ::open("/dev/null", O_WRONLY);
    Run r;
    const double serverBefore = server > 0 ? cpuOf(server) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args, -1, p[1], null);
    ::close(p[1]);
    ::close(null);
    static char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(p[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        r.lines += std::count(buffer, buffer + n, '\n');
    }
    ::close(p[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.maxRssKb = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.serverCpu = server > 0 ? cpuOf(server) - serverBefore : 0;
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    long long n = 1'000'000;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            n = std::atoll(argv[i]);
    }
    const char *tmp = std::getenv("TMPDIR");
    const fs::path scratch = fs::path(tmp && *tmp ? tmp : "/tmp") / ("bench_cli_list-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    ::chmod(scratch.c_str(), 0755);
    const fs::path home = scratch / "home";
    const std::string tool = beside("qorvan-admin");
    const std::string socket = (scratch / "admind.sock").string();
    const fs::path password = scratch / "password";
    std::ofstream(password) << kPassword << "\n";

    std::printf("making a demo store of %lld objects ...\n", n);
    std::fflush(stdout);
    if (runQuiet({tool, "--home", home.string(), "init", "--password-stdin"}, std::string(kPassword) + "\n") != 0 ||
        runQuiet({tool, "--home", home.string(), "demo", std::to_string(n)}) != 0) {
        std::fprintf(stderr, "the demo store could not be made\n");
        return 1;
    }
    std::vector<std::string> serverArgs{beside("qorvan-gate-admind"), "--listen", socket, "--home", home.string()};
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        if (nobody) {
            for (const auto &e : fs::recursive_directory_iterator(scratch))
                ::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
            ::chown(scratch.c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        serverArgs.insert(serverArgs.end(), {"--user", "nobody"});
    }
    const int null = ::open("/dev/null", O_WRONLY);
    const pid_t server = spawn(serverArgs, -1, null, null);
    ::close(null);
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    struct Mode {
        const char *name;
        std::vector<std::string> args;
        bool throughServer;
    };
    const std::vector<Mode> modes = {
        {"folder", {tool, "--home", home.string(), "list"}, false},
        {"folder-json", {tool, "--home", home.string(), "list", "--private", "--format", "json"}, false},
        {"server-json",
         {tool, "--connect", "unix:" + socket, "--password-file", password.string(), "list", "--private", "--format",
          "json"},
         true},
    };
    std::printf("%-12s %9s %9s %9s %9s %9s %9s %10s %10s\n", "mode", "first_s", "best_s", "cpu1_s", "cpu_s",
                "srvcpu_s", "rss_MB", "lines", "status");
    std::vector<Run> firsts, bests;
    for (const Mode &m : modes) {
        Run first, best;
        best.wall = 1e99;
        for (int r = 0; r <= rounds; ++r) {
            const Run run = measure(m.args, m.throughServer ? server : -1);
            if (r == 0)
                first = run;
            else if (run.wall < best.wall)
                best = run;
        }
        if (rounds == 0)
            best = first;
        firsts.push_back(first);
        bests.push_back(best);
        std::printf("%-12s %9.3f %9.3f %9.3f %9.3f %9.3f %9.1f %10lld %10d\n", m.name, first.wall, best.wall, first.cpu,
                    best.cpu, best.serverCpu, static_cast<double>(std::max(first.maxRssKb, best.maxRssKb)) / 1024.0,
                    best.lines, best.status);
        std::fflush(stdout);
    }
    std::printf("server-json / folder: first %.2fx, best %.2fx (wall)\n", firsts[2].wall / firsts[0].wall,
                bests[2].wall / bests[0].wall);
    std::printf("server-json / folder-json: first %.2fx, best %.2fx (wall)\n", firsts[2].wall / firsts[1].wall,
                bests[2].wall / bests[1].wall);

    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    fs::remove_all(scratch);
    return 0;
}
