// The bridge's answers when it cannot join the viewer to a server: the exit code the viewer
// reads through ssh, and a line on standard error that ssh passes on.

#include "serverprocess.h"
#include "automation/remote.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the real server program as a child process with --bridge and judges it from outside, by its
// exit code and what it wrote to standard error. The fixture gives each test a fresh scratch
// folder and an environment that points into it. A test that needs a registration writes it before
// it starts the bridge, because the child runs to its end inside the call. The log of that run
// lies in the same folder, which goes away with the test.
extern char **environ;

namespace {

// exit stays -1 when the spawn fails or a signal ends the child; a normal exit yields 0 to 255, so
// the two cannot be confused.
struct BridgeRun {
    int exit = -1;
    std::string errors;
};

// The bridge with an empty standard input, in an environment of its own.
BridgeRun bridge(const std::vector<std::string> &extra, const std::vector<std::string> &env, const std::string &scratch)
{
    std::vector<std::string> args{ostrelo::testing::serverProgram(), "--bridge"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These arrays hold bare pointers into the strings of args and env, so neither vector may
    // change from here until the spawn.
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const std::string log = scratch + "/bridge.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading from /dev/null meets end of file at once, so the bridge cannot wait for input from
    // the terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    BridgeRun r;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        // Waiting for the end of the child comes before the log is read; otherwise the text could
        // still be incomplete.
        waitpid(pid, &status, 0);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    r.errors = s.str();
    return r;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ost-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_scratch = tmpl;
        std::filesystem::create_directories(m_scratch + "/system");
        std::filesystem::create_directories(m_scratch + "/config/ostrelo/classes");
        // This list replaces the whole environment of the child, so variables of the account
        // running the tests do not reach it. The system folder stays empty in all these tests.
        m_env = {"PATH=/usr/bin:/bin", "OSTRELO_CLASSES_DIR=" + m_scratch + "/system",
                 "XDG_CONFIG_HOME=" + m_scratch + "/config", "HOME=" + m_scratch};
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_scratch, ec);
    }
    void registerServer(const std::string &socket)
    {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a bridge starts.
        std::ofstream(m_scratch + "/config/ostrelo/classes/qorvan-admin.class")
            << "[Qorvan.QorvanAdmin]\nClassId = {8E2F4C71-3A5D-4B96-9C0E-D41B7A62F35E}\nContexts = LocalServer\n"
               "Server = " << socket << "\n";
    }
    std::string m_scratch;
    std::vector<std::string> m_env;
};

TEST_F(Bridge, NoRegistrationOfTheClass)
{
    const BridgeRun r = bridge({}, m_env, m_scratch);
    EXPECT_EQ(r.exit, ostrelo::automation::bridge::kNoRegistration);
    EXPECT_NE(r.errors.find("no class registration of Qorvan.QorvanAdmin"), std::string::npos) << r.errors;
}

TEST_F(Bridge, NothingListensWhereTheRegistrationSays)
{
    registerServer(m_scratch + "/gone.sock");
    const BridgeRun r = bridge({}, m_env, m_scratch);
    EXPECT_EQ(r.exit, ostrelo::automation::bridge::kNoServer);
    EXPECT_NE(r.errors.find("cannot reach the administration server at " + m_scratch + "/gone.sock"), std::string::npos)
        << r.errors;
}

TEST_F(Bridge, TheSocketOptionWinsOverTheRegistration)
{
    // Neither socket exists, so the exit code would be the same for both; the path in the message
    // tells which one was tried.
    registerServer(m_scratch + "/registered.sock");
    const BridgeRun r = bridge({"--socket", m_scratch + "/named.sock"}, m_env, m_scratch);
    EXPECT_EQ(r.exit, ostrelo::automation::bridge::kNoServer);
    EXPECT_NE(r.errors.find(m_scratch + "/named.sock"), std::string::npos) << r.errors;
}

TEST_F(Bridge, ASocketThisAccountMayNotUse)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may use every socket";
    const std::string path = m_scratch + "/closed.sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // The socket is bound and listening, so the refusal comes from its mode and not from an absent
    // server. Mode 0 shuts out the owner too.
    chmod(path.c_str(), 0);
    const BridgeRun r = bridge({"--socket", path}, m_env, m_scratch);
    close(fd);
    EXPECT_EQ(r.exit, ostrelo::automation::bridge::kNoAccess);
    EXPECT_NE(r.errors.find("Permission denied"), std::string::npos) << r.errors;
}

TEST_F(Bridge, AnUnknownArgument)
{
    // A shortened option is not taken for --socket; it ends in the usage line.
    const BridgeRun r = bridge({"--sock"}, m_env, m_scratch);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.errors.find("usage: qorvan-gate-admind --bridge [--socket PATH]"), std::string::npos) << r.errors;
}

}  // namespace
