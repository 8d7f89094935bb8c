// qorvan-admin's query commands (list, purge, stats, locate) through the real local server, as an
// operator runs them: the program started with --connect unix:SOCKET and a password file, its
// output compared with what the viewer lists for the same query and with the data folder's own
// answer; deletes checked in the store afterwards; a wrong password, a dead server, a peer
// outside the group; an interrupt in the middle of a purge.

#include "adminfixture.h"
#include "nginxfixture.h"
#include "admin/object/adminclass.h"
#include "automation/automation.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs qorvan-admin as a child process against a real server on a unix socket and compares its
// exit status, output and effect on the store with answers obtained another way. The fixture
// builds the store, writes the password file and starts the server; connected() then goes through
// the server and onFolder() straight to the data folder, both by way of tool(), start() and
// finish(). Expected numbers are computed from the object index with the remainders SetUp uses, so
// the population and the expectations must change together. Two tests outside the fixture build a
// store and server of their own.
extern char **environ;

using namespace ostrelo;
using admin::testing::FixtureObject;
using admin::testing::TempFolder;
using ostrelo::testing::ServerProcess;

namespace {

// The fixture adds three copies of one more URL, so the store holds 2603 objects. Several
// expectations spell that total out as "2 603" and have to follow a change here.
constexpr int kObjects = 2600;  // three pages and a bit

// The exit code of a finished run, or 128 plus the signal number when a signal ended it. It stays
// -1 when the program could not be started or waited for, which no expected status equals.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, so a child that ended before creating its
// output file looks like one that printed nothing.
std::string slurp(const std::filesystem::path &file)
{
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A child that may still be running. The two files are complete only after finish() has waited for
// the process, so nothing should read them earlier.
struct Running {
    pid_t pid = -1;
    std::filesystem::path out, err;
};

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The tool run as another account (root only): the child becomes the account, then runs it.
Running startAs(const Account &account, const std::vector<std::string> &args, const std::filesystem::path &scratch)
{
    // Gives each call its own pair of files, so two runs in one folder do not overwrite each
    // other. start() counts separately, and the "as-" prefix keeps the two sets of names apart.
    static int serial = 0;
    Running r;
    r.out = scratch / ("as-out" + std::to_string(++serial));
    r.err = scratch / ("as-err" + std::to_string(serial));
    // Owns the argument text while argv holds bare pointers into it, so the vector must not grow
    // or change once the pointers have been taken. Both are built before the fork, which leaves
    // the child little to do before execv.
    std::vector<std::string> argStore{OSTRELO_ADMIN_TOOL};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    r.pid = ::fork();
    // The output files are opened while the child still has root's rights, so the account it is
    // about to become needs no right to write in the scratch folder.
    if (r.pid == 0) {
        const int out = ::open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::unsetenv("QORVAN_GATE_CONNECT");
        ::unsetenv("QORVAN_GATE_PASSWORD_FILE");
        // The order matters: setting the groups needs root's rights, and setuid gives them up, so
        // setuid comes last. Exit code 99 means the change of account failed and 98 that the
        // program could not be executed; _exit ends the child without running the exit handlers or
        // flushing the buffers it copied from the test.
        if (::initgroups(account.name.c_str(), account.gid) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0)
            ::_exit(99);
        ::execv(argv[0], argv.data());
        ::_exit(98);
    }
    return r;
}

// The tool with args; the environment is the test's own less QORVAN_GATE_*, with env's
// "NAME=value" settings.
Running start(const std::vector<std::string> &args, const std::filesystem::path &scratch,
              const std::vector<std::string> &env = {})
{
    // Numbers the output files of each call. The increment happens in the name of the first file
    // and the second reuses the value, so a pair shares one number.
    static int serial = 0;
    Running r;
    r.out = scratch / ("out" + std::to_string(++serial));
    r.err = scratch / ("err" + std::to_string(serial));
    // Describes the child's three standard streams, which are opened in the child itself. With
    // /dev/null as standard input the tool has no terminal and reads end of file at once, so it
    // cannot hang waiting for an answer.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The strings live here and argv only points into them, so the pointers are taken after the
    // last insertion.
    std::vector<std::string> argStore{OSTRELO_ADMIN_TOOL};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Builds the child's environment anew: the test's own variables are copied unless env sets the
    // same name or the name begins with QORVAN_GATE_. Settings the developer's shell carries for
    // the tool therefore cannot change a result.
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e) {
        const std::string_view v(*e);
        bool replaced = false;
        // Compares up to and including the equals sign, so "XDG_CONFIG_HOME=/tmp/x" replaces
        // XDG_CONFIG_HOME but not a longer name with the same beginning. Each entry needs its "=":
        // without one, find gives npos, npos + 1 wraps to 0, and the empty prefix would match and
        // drop every inherited variable.
        for (const std::string &change : env)
            replaced |= v.starts_with(change.substr(0, change.find('=') + 1));
        if (!replaced && !v.starts_with("QORVAN_GATE_"))
            envStore.emplace_back(v);
    }
    // Added after the filter, so a QORVAN_GATE_ setting that a test passes on purpose does reach
    // the tool.
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno, and leaves the pid unspecified
    // on failure; -1 makes finish() skip the wait.
    if (posix_spawn(&r.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// Blocks until the child has ended and only then reads its files, so the output is complete. The
// wait also reaps the process, so it is called once for a Running.
Outcome finish(const Running &r)
{
    Outcome o;
    int status = 0;
    // A run that exits with 3 gives 3; one ended by SIGINT, signal 2, gives 130.
    if (r.pid > 0 && ::waitpid(r.pid, &status, 0) == r.pid)
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(r.out);
    o.err = slurp(r.err);
    return o;
}

// Counts as the tool's summaries write them: "2 603".
std::string grouped(std::int64_t n)
{
    std::string d = std::to_string(n), out;
    for (size_t i = 0; i < d.size(); ++i) {
        // A space goes in wherever the digits still to come are a multiple of three. For "2603"
        // that is at i = 1, with three left, giving "2 603"; the test for i keeps "603" from
        // starting with a space.
        if (i && (d.size() - i) % 3 == 0)
            out.push_back(' ');
        out.push_back(d[i]);
    }
    return out;
}

// The newline at the end of the text does not produce an extra empty line, so the size is the
// number of rows, header included. A carriage return before the newline stays in the line, which
// the CSV test relies on.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::string urlOf(int i)
{
    static const char *const hosts[] = {"http://новости.example/", "https://shop.example.org/", "http://img.example.net:8080/"};
    static const char *const kinds[] = {"статья", "catalog/товар", "photo"};
    return std::string(hosts[i % 3]) + kinds[(i / 3) % 3] + "/" + std::to_string(i) + (i % 5 == 0 ? ".png" : ".html");
}

class AdminCliServerTest : public ::testing::Test {
protected:
    // The store and password file are written before the server starts, because ServerProcess
    // hands the scratch folder to the server's account when run as root, and files added later
    // would miss that.
    void SetUp() override
    {
        m_home = m_scratch.path() / "home";
        std::vector<FixtureObject> objects;
        for (int i = 0; i < kObjects; ++i) {
            FixtureObject o;
            o.url = urlOf(i);
            // The same i % 5 that gives the URL its .png extension, so the type and the name agree
            // and the category test can count images by index.
            o.contentType = i % 5 == 0 ? "image/png" : "text/html; charset=utf-8";
            // Sizes run from 10 to 59 bytes. The JSON test expects 11 for index 1, and the
            // statistics test expects 59 as the largest.
            o.body = std::string(static_cast<size_t>(10 + i % 50), 'x');
            // Indexes 0, 11, 22 and so on up to 2596 are private, 237 in total. The three copies
            // added below are not, so a listing without --private counts 2366 objects.
            o.isPrivate = i % 11 == 0;
            // Cache times rise by one with the index, so the lowest index in a selection is its
            // oldest object.
            o.cacheTime = admin::testing::kNow - 1000 + i;
            objects.push_back(o);
        }
        // Three copies of one URL, as a response with Vary leaves them.
        for (int v = 0; v < 3; ++v)
            objects.push_back({"http://vary.example/page", "text/html", "copy " + std::to_string(v)});
        m_handles = admin::testing::makeStore(m_home, objects);
        m_passwordFile = m_scratch.path() / "password";
        // The stream is a temporary, destroyed at the end of the statement, so the password is
        // flushed and the file closed before anything reads it.
        std::ofstream(m_passwordFile) << admin::testing::kPassword << "\n";
        ::chmod(m_passwordFile.c_str(), 0644);
        m_server = std::make_unique<ServerProcess>(m_scratch.path(), m_home);
        std::string why;
        // A fatal failure in SetUp keeps the test body from running, so a test does not go on
        // without a server; the reason printed includes the server's log.
        ASSERT_TRUE(m_server->started(why)) << why;
        m_connect = {"--connect", "unix:" + m_server->socket(), "--password-file", m_passwordFile.string()};
    }

    // The output files go to m_tmp and not to the scratch folder, which holds the store and may
    // belong to the server's account.
    Outcome tool(std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        return finish(start(args, m_tmp.path(), env));
    }
    // The connection options go before the command, so args begins with the command's name, such
    // as "list".
    Outcome connected(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all = m_connect;
        all.insert(all.end(), args.begin(), args.end());
        return tool(all, env);
    }
    // Reads the data folder without going through the server, although the server is running.
    // Tests use it as a second witness of what the store holds after a purge.
    Outcome onFolder(const std::vector<std::string> &args)
    {
        std::vector<std::string> all{"--home", m_home.string()};
        all.insert(all.end(), args.begin(), args.end());
        return tool(all);
    }

    // The listing as the viewer pages it, through a connection of the test's own.
    std::vector<admin::testing::Listed> viewerListing(const std::string &mask, std::int32_t flags)
    {
        automation::coInitialize();
        // The variable has the name of a namespace, yet admin::testing:: below still means the
        // namespace, because the lookup of a name before :: ignores variables.
        const automation::Variant admin(automation::connectLocalServer(m_server->socket(), admin::kAdminClsid));
        // The logon comes before the listing, on a connection that has nothing to do with the
        // tool, so a mistake in the tool's own connecting or paging cannot slip into the expected
        // answer.
        automation::callMethod(admin, "APILogon", {automation::Arg::text(admin::testing::kPassword)});
        return admin::testing::listAll(admin, flags, mask);
    }

    // Members are destroyed in reverse order, so m_server, declared further down, kills its
    // process before these folders go. Moving it above them would turn that round.
    TempFolder m_scratch, m_tmp;
    std::filesystem::path m_home, m_passwordFile;
    std::vector<std::int32_t> m_handles;
    std::unique_ptr<ServerProcess> m_server;
    std::vector<std::string> m_connect;
};

// Column 0 (Handle) and column 1 (Path) of a TSV listing without its header.
std::vector<std::pair<std::string, std::string>> handlesAndPaths(const std::string &tsv)
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::vector<std::string> ls = lines(tsv);
    // Starts at 1 to pass over the header. An empty text has no rows and gives an empty result.
    for (size_t i = 1; i < ls.size(); ++i) {
        const size_t t1 = ls[i].find('\t'), t2 = ls[i].find('\t', t1 + 1);
        out.emplace_back(ls[i].substr(0, t1), ls[i].substr(t1 + 1, t2 - t1 - 1));
    }
    return out;
}

// One query written twice: options is how the tool is asked, mask and flags are how the viewer
// asks. Both halves have to describe the same selection, or the comparison means nothing.
struct QueryCase {
    // Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
    // underscores, and which must be unique in the suite.
    const char *name;
    std::vector<std::string> options;
    std::string mask;
    std::int32_t flags;  // the viewer's: 1 regular expression, 2 private, 4 every object, 8 detailed
};

// Joins the fixture with the parameter, so each query runs against a freshly built store and a
// server of its own.
class ListedAsTheViewerLists : public AdminCliServerTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ListedAsTheViewerLists, ThroughTheServerAndOnTheDataFolder)
{
    const QueryCase &c = GetParam();
    std::vector<std::string> args{"list"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome served = connected(args);
    ASSERT_EQ(served.status, 0) << served.err;
    // Standard error must be empty as well: a warning or a summary there fails the test even when
    // the rows are right.
    EXPECT_EQ(served.err, "");

    std::vector<std::pair<std::string, std::string>> expected;
    for (const admin::testing::Listed &l : viewerListing(c.mask, c.flags))
        expected.emplace_back(l.handle, l.path);
    // Without this check, an empty listing from the viewer would agree with an empty one from the
    // tool and the case would prove nothing.
    EXPECT_GT(expected.size(), 0u);
    // Compares two sequences, so the order of the rows has to match too, not only the set of
    // objects.
    EXPECT_EQ(handlesAndPaths(served.out), expected);

    // The same answer from the data folder, byte for byte.
    const Outcome folder = onFolder(args);
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(folder.out, served.out);

    // The same query asked for its number only, which must equal the rows the viewer returned and
    // stand alone on its line, without a header or grouping.
    std::vector<std::string> count = args;
    count.push_back("--count");
    const Outcome counted = connected(count);
    ASSERT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out, std::to_string(expected.size()) + "\n");
}

// The flags are sums: 5 is 1 + 4, a regular expression over the objects; 7 adds 2 for the private
// ones; 13 is 1 + 4 + 8, with the details; 4 alone takes the mask as a whole URL, which is why
// that case uses --whole.
INSTANTIATE_TEST_SUITE_P(
    Queries, ListedAsTheViewerLists,
    ::testing::Values(QueryCase{"everything", {"--mask", ".*"}, ".*", 5},
                      QueryCase{"regex", {"--mask", "товар/[0-9]*7\\.html"}, "товар/[0-9]*7\\.html", 5},
                      QueryCase{"private", {"--mask", "shop", "--private"}, "shop", 7},
                      QueryCase{"whole", {"--whole", "http://vary.example/page"}, "http://vary.example/page", 4},
                      QueryCase{"detailed", {"--mask", "новости", "--detailed"}, "новости", 13}),
    [](const auto &info) { return std::string(info.param.name); });

// Without an address, the object is created as the class registration says: the user's
// registration names this server's socket, as an installation's names the system's.
TEST_F(AdminCliServerTest, WithoutAnAddressTheRegistrationNamesTheServer)
{
    // The user's class folder lies below XDG_CONFIG_HOME, which the config setting below points at
    // m_tmp, so the test does not touch the registrations of the person running it.
    const std::filesystem::path classes = m_tmp.path() / "config" / "ostrelo" / "classes";
    std::filesystem::create_directories(classes);
    std::ofstream(classes / "qorvan-admin.class")
        << "[Qorvan.QorvanAdmin]\nClassId = " << admin::kAdminClsid << "\nContexts = LocalServer\nServer = "
        << m_server->socket() << "\n";
    const std::string config = "XDG_CONFIG_HOME=" + (m_tmp.path() / "config").string();
    // --connect is followed directly by another option, so it has no address and the server comes
    // from the registration.
    const Outcome r = tool({"--connect", "--password-file", m_passwordFile.string(), "list", "--count"}, {config});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, connected({"list", "--count"}).out);
    // The same from the environment, the error naming where the object was asked for.
    const Outcome wrong = tool({"list"}, {config, "QORVAN_GATE_CONNECT=", "QORVAN_GATE_PASSWORD_FILE=/nonexistent"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("Cannot read the password file '/nonexistent'"), std::string::npos) << wrong.err;
    // With the user's registration removed and OSTRELO_CLASSES_DIR naming a folder that was never
    // created, the class is found nowhere and creation has to fail. The whole error text is
    // compared, including "(the registered server)", which takes the place of an address.
    std::filesystem::remove(classes / "qorvan-admin.class");
    const Outcome none = tool({"--connect", "--password-file", m_passwordFile.string(), "list"},
                              {config, "OSTRELO_CLASSES_DIR=" + (m_tmp.path() / "no-classes").string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "qorvan-admin: Qorvan.QorvanAdmin (the registered server): Invalid class string, ProgID: "
                        "\"Qorvan.QorvanAdmin\"\n");
}

// Another machine by its address: the runtime's remote creation runs ssh, here a stand-in that
// runs the bridge of qorvan-gate-admind straight onto this server's socket, as sshd would run it
// on the far machine. A name that is no address is refused with the address rules.
TEST_F(AdminCliServerTest, AnotherMachineIsReachedThroughSshAndItsBridge)
{
    // The script goes through its arguments and exits with 0 and no output if one of them is -G;
    // otherwise exec replaces the shell with the bridge, which so takes over the script's standard
    // input and output as the connection.
    const std::filesystem::path ssh = m_tmp.path() / "ssh";
    std::ofstream(ssh) << "#!/bin/sh\nfor a; do [ \"$a\" = -G ] && exit 0; done\nexec " << OSTRELO_ADMIND
                       << " --bridge --socket " << m_server->socket() << "\n";
    ::chmod(ssh.c_str(), 0755);
    // OSTRELO_SSH makes the runtime start the script above, and XDG_RUNTIME_DIR points at m_tmp,
    // apart from the user's own runtime folder.
    const std::vector<std::string> env{"OSTRELO_SSH=" + ssh.string(), "OSTRELO_ASKPASS=/usr/bin/true",
                                       "XDG_RUNTIME_DIR=" + m_tmp.path().string()};
    const std::vector<std::string> remote{"--connect", "operator@gate.example:22", "--password-file",
                                          m_passwordFile.string()};
    // Takes args by value, so inserting the remote options in front leaves the caller's list
    // alone. As in connected(), they stand before the command.
    auto far = [&](std::vector<std::string> args) {
        args.insert(args.begin(), remote.begin(), remote.end());
        return tool(args, env);
    };
    const Outcome counted = far({"list", "--mask", "shop", "--count"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out, connected({"list", "--mask", "shop", "--count"}).out);
    // A change through the bridge as well as a query. The URL has three copies, so the purge needs
    // --all-variants and reports 3.
    const Outcome purged = far({"purge", "--url", "http://vary.example/page", "--all-variants", "--yes"});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out, "deleted 3, failed 0\n");

    const Outcome bad = tool({"--connect", "gate example", "--password-file", m_passwordFile.string(), "list"}, env);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("qorvan-admin: Qorvan.QorvanAdmin on gate example: The server address \"gate example\" is "
                           "not valid"),
              std::string::npos)
        << bad.err;
    // When ssh itself cannot be run, the message is the same as for a local socket nobody listens
    // on, and only the address in front tells them apart.
    const Outcome noSsh = tool({"--connect", "operator@gate.example:22", "--password-file", m_passwordFile.string(), "list"},
                               {"OSTRELO_SSH=/nonexistent/ssh", "XDG_RUNTIME_DIR=" + m_tmp.path().string()});
    EXPECT_EQ(noSsh.status, 1);
    EXPECT_NE(noSsh.err.find("Qorvan.QorvanAdmin on operator@gate.example:22: The RPC server is unavailable"),
              std::string::npos)
        << noSsh.err;
}

TEST_F(AdminCliServerTest, CategoriesCsvAndJsonLines)
{
    // Only the images: every fifth object, the private ones left out.
    const Outcome images = connected({"list", "--category", "I", "--format", "csv"});
    ASSERT_EQ(images.status, 0) << images.err;
    const std::vector<std::string> rows = lines(images.out);
    ASSERT_FALSE(rows.empty());
    // CSV rows end in a carriage return and a newline. lines() splits at the newline, so the
    // carriage return is still there to be checked.
    EXPECT_EQ(rows[0], "Handle,Путь,Размер,Контент,ContTypeTags\r");
    // Of the 520 indexes divisible by 5, the 48 divisible by 55 are private, which leaves 472. The
    // three copies are text/html and do not count.
    int expected = 0;
    for (int i = 0; i < kObjects; ++i)
        expected += i % 5 == 0 && i % 11 != 0;
    EXPECT_EQ(static_cast<int>(rows.size()) - 1, expected);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_TRUE(rows[i].ends_with(",image/png,I\r")) << rows[i];
    EXPECT_EQ(connected({"list", "--category", "I", "--count"}).out, std::to_string(expected) + "\n");

    // Index 1 gives a known row: not private, on the shop host, with a body of 10 + 1 = 11 bytes.
    const Outcome json = connected({"list", "--whole", urlOf(1), "--detailed", "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Only the handle and the cache time are matched by pattern, as the time and its offset depend
    // on the time zone of the machine. regex_match covers the whole output, so a second row or a
    // missing newline fails.
    const std::regex line(R"(\{"Handle":[0-9]+,"Path":"https://shop\.example\.org/статья/1\.html","Size":11,)"
                          R"("ContType":"text/html; charset=utf-8","ContTypeTags":"T","Host":"shop\.example\.org",)"
                          R"("LocPath":"/статья/1\.html","User":"","CacheTime":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:)"
                          R"([0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}","LastModif":null\}\n)");
    EXPECT_TRUE(std::regex_match(json.out, line)) << json.out;
}

TEST_F(AdminCliServerTest, ARegexPurgeDryRunListsWhatTheListingListsAndYesDeletesExactlyThose)
{
    // Selects numbers that end in 3 under catalog/товар. Their remainder by 5 is 3, so they have
    // the .html extension the mask asks for.
    const std::string mask = "catalog/товар/[0-9]*3\\.html";
    const Outcome listed = connected({"list", "--mask", mask});
    const Outcome dry = connected({"purge", "--mask", mask});
    ASSERT_EQ(dry.status, 0) << dry.err;
    // The dry run prints the plain listing on standard output, and its summary goes to standard
    // error, so the two outputs can be compared whole.
    EXPECT_EQ(dry.out, listed.out);
    const auto doomed = handlesAndPaths(dry.out);
    // Guards against a mask that finds next to nothing, with which the comparisons below would
    // hold trivially.
    ASSERT_GT(doomed.size(), 10u);
    std::int64_t bytes = 0;
    std::set<std::string> doomedHandles;
    for (const auto &[h, p] : doomed) {
        doomedHandles.insert(h);
        EXPECT_TRUE(std::regex_search(p, std::regex(mask))) << p;
    }
    // Adds up the third column. The inner find gives the first tab, the outer one the second, and
    // stoll reads from there until the next tab. The header is the row that begins with H; the
    // others begin with a handle's digits.
    for (const std::string &l : lines(dry.out))
        if (l[0] != 'H')
            bytes += std::stoll(l.substr(l.find('\t', l.find('\t') + 1) + 1));
    EXPECT_NE(dry.err.find("Dry run: " + grouped(static_cast<std::int64_t>(doomed.size())) + " objects, " +
                           grouped(bytes) + " bytes"),
              std::string::npos)
        << dry.err;
    // Nothing went.
    EXPECT_EQ(connected({"list", "--count"}).out, onFolder({"list", "--count"}).out);
    // Taken with --private so that private objects matching the mask count among the survivors.
    // Index 363 is one: it is divisible by 11 and matches the mask, but a purge without --private
    // has to leave it.
    const std::string before = connected({"list", "--private"}).out;

    const Outcome purged = connected({"purge", "--mask", mask, "--yes"});
    ASSERT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out, "deleted " + grouped(static_cast<std::int64_t>(doomed.size())) + ", failed 0\n");
    EXPECT_EQ(connected({"list", "--mask", mask, "--count"}).out, "0\n");
    // Exactly those: every other object is still listed.
    const auto after = handlesAndPaths(connected({"list", "--private"}).out);
    const auto all = handlesAndPaths(before);
    // The earlier listing without the doomed handles, in its old order. Equality with the new
    // listing shows both that nothing else went and that the doomed ones are gone.
    std::vector<std::pair<std::string, std::string>> rest;
    for (const auto &hp : all)
        if (!doomedHandles.count(hp.first))
            rest.push_back(hp);
    EXPECT_EQ(after, rest);
}

TEST_F(AdminCliServerTest, AUrlOfSeveralCopiesGoesOnlyWithAllVariants)
{
    const std::string url = "http://vary.example/page";
    // --yes alone is not enough here: the purge is refused as a whole, and the count of 3
    // afterwards shows that not even one copy was deleted.
    const Outcome refused = connected({"purge", "--url", url, "--yes"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is cached in 3 copies"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--all-variants"), std::string::npos) << refused.err;
    EXPECT_EQ(connected({"list", "--whole", url, "--count"}).out, "3\n");

    const Outcome located = connected({"locate", url});
    ASSERT_EQ(located.status, 0) << located.err;
    // locate prints one line for each copy and no header, so three copies make three lines.
    EXPECT_EQ(lines(located.out).size(), 3u);

    const Outcome purged = connected({"purge", "--url", url, "--all-variants", "--yes"});
    ASSERT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out, "deleted 3, failed 0\n");
    EXPECT_EQ(connected({"list", "--whole", url, "--count"}).out, "0\n");
    const Outcome gone = connected({"locate", url});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("is not in the cache"), std::string::npos) << gone.err;
}

TEST_F(AdminCliServerTest, PurgeAllTakesThePrivateObjectsToo)
{
    const Outcome dry = connected({"purge", "--all"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    // The dry run lists the 2600 objects, the three copies and a header line, 2604 in all. --all
    // includes the private objects without being given --private.
    EXPECT_EQ(lines(dry.out).size(), static_cast<size_t>(kObjects + 3 + 1));
    const Outcome purged = connected({"purge", "--all", "--yes"});
    ASSERT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out, "deleted 2 603, failed 0\n");
    // Counted on the data folder with --private, so a private object left behind would show.
    EXPECT_EQ(onFolder({"list", "--private", "--count"}).out, "0\n");
}

TEST_F(AdminCliServerTest, StatisticsOfASelection)
{
    const Outcome s = connected({"stats", "--mask", "shop", "--private", "--top", "2", "--by", "host"});
    ASSERT_EQ(s.status, 0) << s.err;
    // The shop host has the indexes with remainder 1 by 3, which are 867, and 79 of them are also
    // divisible by 11. No other URL contains "shop", so the mask selects just these.
    int objects = 0, privates = 0;
    for (int i = 0; i < kObjects; ++i)
        if (i % 3 == 1) {
            ++objects;
            privates += i % 11 == 0;
        }
    EXPECT_NE(s.out.find("Objects: " + grouped(objects) + ", "), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("Private: " + std::to_string(privates) + "\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("Stale: 0\n"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("\tshop.example.org\n"), std::string::npos) << s.out;
    // The oldest are the first ones cached; the largest hold 59 bytes.
    const size_t oldest = s.out.find("Oldest (cached, URL):\n");
    ASSERT_NE(oldest, std::string::npos) << s.out;
    EXPECT_NE(s.out.find("https://shop.example.org/статья/1.html\n", oldest), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("https://shop.example.org/catalog/товар/4.html\n", oldest), std::string::npos) << s.out;
    const size_t largest = s.out.find("Largest (bytes, URL):\n");
    ASSERT_NE(largest, std::string::npos);
    // The first "  59\t" must come right after the heading, which makes it the first row of that
    // list. Index 49 is one such object: 49 % 3 is 1 and its body has 10 + 49 bytes.
    EXPECT_EQ(s.out.substr(largest).find("  59\t"), std::string("Largest (bytes, URL):\n").size()) << s.out;
}

TEST_F(AdminCliServerTest, AWrongPasswordADeadServerAndNoPasswordEachSayWhy)
{
    const std::filesystem::path wrong = m_tmp.path() / "wrong";
    std::ofstream(wrong) << "not the password\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        // In this table 2 goes with a command line that cannot be carried out as given, and 1 with
        // a failure met while running, such as an unreadable password file or a server that
        // refuses or is absent.
        int status;
        // A piece of the text that standard error has to contain; the rest of the output is not
        // compared.
        std::string message;
    };
    const std::string socket = "unix:" + m_server->socket();
    const std::vector<Case> cases = {
        {{"--connect", socket, "--password-file", wrong.string(), "list"}, {}, 1,
         "qorvan-admin: Qorvan.QorvanAdmin at " + socket + ": Wrong API password\n"},
        {{"--connect", "unix:" + (m_tmp.path() / "none.sock").string(), "--password-file", m_passwordFile.string(),
          "purge", "--all"},
         {}, 1,
         "qorvan-admin: Qorvan.QorvanAdmin at unix:" + (m_tmp.path() / "none.sock").string() +
             ": The RPC server is unavailable\n"},
        {{"--connect", socket, "list"}, {}, 2, "--connect needs the API password"},
        {{"--connect", socket, "--password-file", (m_tmp.path() / "missing").string(), "list"}, {}, 1,
         "Cannot read the password file"},
        {{"--connect", socket, "init"}, {}, 2, "init works on the data folder itself, not through --connect"},
        {{"--connect", "unix:", "--password-file", m_passwordFile.string(), "list"}, {}, 2, "names no socket"},
        // A server that is not there fails before a password is looked for.
        {{"--connect", "unix:" + (m_tmp.path() / "none.sock").string(), "list"}, {}, 1,
         "The RPC server is unavailable"},
        {{"--connect", socket, "--password-file", m_passwordFile.string(), "purge"}, {}, 2,
         "purge needs one of --mask RE, --whole URL, --url URL and --all\nTry 'qorvan-admin purge --help'."},
        {{"--connect", socket, "--password-file", m_passwordFile.string(), "list", "--format", "xml"}, {}, 2,
         "the format is tsv, csv or json, not 'xml'"},
        {{"list", "--category", "Q"}, {"QORVAN_GATE_CONNECT=" + socket}, 2, "not 'Q'"},
        // The environment names the server and the password file as the options would.
        {{"list", "--count"}, {"QORVAN_GATE_CONNECT=" + socket, "QORVAN_GATE_PASSWORD_FILE=" + wrong.string()}, 1,
         "Wrong API password"},
    };
    for (const Case &c : cases) {
        // Adds the expected message to a failure report, which is what tells the rows of the table
        // apart.
        SCOPED_TRACE(c.message);
        const Outcome r = tool(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A run that fails must leave standard output empty, so that a script reading it does not
        // take an error for data.
        EXPECT_EQ(r.out, "");
    }
    // The counterpart of the table's last row: the same two variables with the right password file
    // succeed, so it was the password that made the difference there.
    const Outcome byEnvironment =
        tool({"list", "--count"}, {"QORVAN_GATE_CONNECT=" + socket, "QORVAN_GATE_PASSWORD_FILE=" + m_passwordFile.string()});
    EXPECT_EQ(byEnvironment.status, 0) << byEnvironment.err;
    EXPECT_EQ(byEnvironment.out, connected({"list", "--count"}).out);
}

// An nginx cache whose purge location does not answer: the objects with a URL key cannot be
// deleted (their deletes go to the purge module), the others are unlinked. Every one is tried.
TEST(AdminCliNginxStore, DeletesThatFailAreCountedAndTheRestGoOn)
{
    TempFolder scratch, tmp;
    const auto cache = scratch.path() / "cache";
    const auto home = scratch.path() / "home";
    std::filesystem::create_directories(cache);
    constexpr int kUrls = 3, kOthers = 40;
    for (int i = 0; i < kUrls; ++i)
        admin::testing::writeEntry(cache, {"http://purge.example/" + std::to_string(i)});
    for (int i = 0; i < kOthers; ++i)
        admin::testing::writeEntry(cache, {"purge.example/local-" + std::to_string(i)});
    // The configuration names a port that freePort() picked and on which the test starts no
    // server, so requests to the purge location get no answer.
    admin::testing::makeNginxHome(
        home, admin::testing::nginxConfig(cache, "http://127.0.0.1:" + std::to_string(admin::testing::freePort()) +
                                                     "/purge"));
    ServerProcess server(scratch.path(), home);
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    const auto password = tmp.path() / "password";
    std::ofstream(password) << admin::testing::kPassword << "\n";
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(password.c_str(), 0644);
    // The counterpart of connected() for this test, which has no fixture. The password lies in
    // tmp, apart from the scratch folder that is handed to the server's account.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--connect", "unix:" + server.socket(), "--password-file", password.string()});
        return finish(start(args, tmp.path()));
    };

    const Outcome some = run({"purge", "--mask", "purge\\.example", "--yes"});
    // Status 3 stands for a purge that did part of its work. The mask finds all 43 entries, so the
    // 40 deletes must have gone through despite the 3 failures.
    EXPECT_EQ(some.status, 3) << some.out << some.err;
    const std::regex summary("deleted 40, failed 3, first failure: object [0-9]+: .*purge.*\n");
    EXPECT_TRUE(std::regex_match(some.out, summary)) << some.out;
    EXPECT_EQ(run({"list", "--count"}).out, "3\n");

    // Nothing deleted at all is a failure, not a partial success.
    const Outcome none = run({"purge", "--all", "--yes"});
    // The three entries left are the ones that cannot be deleted, so this purge achieves nothing
    // and gives 1 instead of 3.
    EXPECT_EQ(none.status, 1) << none.out << none.err;
    EXPECT_TRUE(none.out.starts_with("deleted 0, failed 3, first failure: object ")) << none.out;
}

// Ctrl+C in the middle of a purge: the purge ends after the object it is deleting, says how far
// it got, and what it says is what the store holds.
TEST_F(AdminCliServerTest, AnInterruptStopsAfterTheCurrentObjectAndSaysHowFarItGot)
{
    std::vector<std::string> args = m_connect;
    args.insert(args.end(), {"purge", "--all", "--yes"});
    // Uses start() and not connected(), because the test needs the process id while the purge is
    // still running.
    const Running purge = start(args, m_tmp.path());
    // Wait until the deletes have begun, then interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool begun = false;
    while (!begun && std::chrono::steady_clock::now() < deadline) {
        const Outcome c = connected({"list", "--private", "--count"});
        // The count of a second client shows the progress. The status is checked first, since a
        // listing that failed has empty output, which also differs from the full count and would
        // pass for a begun purge.
        begun = c.status == 0 && c.out != std::to_string(kObjects + 3) + "\n";
        if (!begun)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(purge.pid, SIGINT);
    const Outcome o = finish(purge);
    // The matches point into o.out and do not copy it, so o has to stay alive and unchanged while
    // m is used.
    std::smatch m;
    const std::regex said("Interrupted after ([0-9 ]+) of 2 603 objects; the rest were not touched: deleted ([0-9 ]+), "
                          "failed 0\n");
    // On a fast machine the purge may finish between the last count and the signal. The complete
    // summary is then the right answer, and there is nothing further to check.
    if (!std::regex_match(o.out, m, said)) {
        // Only when the purge was done before the interrupt came.
        EXPECT_EQ(o.out, "deleted 2 603, failed 0\n") << o.err;
        return;
    }
    EXPECT_EQ(o.status, 3);
    // The number may be grouped, and stoi stops at a space: "1 204" would be read as 1. Without
    // the space it is 1204, and the store must then hold 2603 - 1204 = 1399 objects.
    std::string done = m[2];
    std::erase(done, ' ');
    // With no failures, the objects gone through and the objects deleted must be the same number.
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(onFolder({"list", "--private", "--count"}).out, std::to_string(kObjects + 3 - std::stoi(done)) + "\n");
}

// The tool on a terminal of its own (script(1) gives it one): answer is typed once the
// terminal shows prompt; returns all the terminal showed.
std::string onTerminal(const std::string &command, const std::string &prompt, const std::string &answer)
{
    // in carries what is typed to the program and out carries what the terminal shows; index 0 is
    // the end to read from and 1 the end to write to.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // The child must not keep the writing end of its own input, or it would never see end of file
    // there after the test closes its copy.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // -c gives script the command to run, as one string for a shell, and /dev/null takes the
    // transcript, since the test reads the output from the pipe.
    std::vector<std::string> args{"/usr/bin/script", "-qfec", command, "/dev/null"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string shown;
    // With an empty prompt there is nothing to wait for, so the input is closed before the first
    // read.
    bool answered = prompt.empty();
    // Nothing more to type: script(1) ends once the program has ended and its input is closed.
    if (answered)
        ::close(in[1]);
    char buffer[4096];
    for (;;) {
        // Returns 0 once the child's side has closed the writing end. That works only because the
        // test closed its own copy of out[1] above; otherwise the loop would wait for ever.
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        shown.append(buffer, static_cast<size_t>(n));
        // Searches everything shown so far and not just the last piece, because the prompt may
        // arrive split over two reads. The flag makes sure the answer is typed once, even if the
        // prompt stays in the text.
        if (!answered && shown.find(prompt) != std::string::npos) {
            answered = true;
            const std::string line = answer + "\n";
            // The input is closed straight after the answer, which is the only one. If the program
            // has already stopped reading and the write falls short, the loop ends.
            const bool written = ::write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::close(in[1]);
            if (!written)
                break;
        }
    }
    // Reached with the input still open only when the prompt never appeared, so in[1] is closed
    // exactly once on each path.
    if (!answered)
        ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return shown;
}

TEST_F(AdminCliServerTest, OnATerminalThePasswordIsAskedWithoutEchoAndAPurgeShowsItsProgress)
{
    // script(1) is an optional tool on a build machine, so its absence skips the test and does not
    // fail it.
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "script(1) from util-linux is missing";
    const std::string socket = "unix:" + m_server->socket();
    const std::string count =
        onTerminal(std::string(OSTRELO_ADMIN_TOOL) + " --connect " + socket + " list --count", "API password: ",
                   admin::testing::kPassword);
    EXPECT_NE(count.find("API password: "), std::string::npos) << count;
    // A terminal that echoed would send the typed password back in its output, so its absence
    // shows that echo was off while it was typed.
    EXPECT_EQ(count.find(admin::testing::kPassword), std::string::npos) << count;
    // Integer division gives 236 for 2600 / 11, and one more is private because index 0 counts:
    // 2600 - 236 - 1 + 3 = 2366. The terminal turns the newline into a carriage return and a
    // newline.
    EXPECT_NE(count.find(std::to_string(kObjects - kObjects / 11 - 1 + 3) + "\r\n"), std::string::npos) << count;

    const std::string purge = onTerminal(std::string(OSTRELO_ADMIN_TOOL) + " --connect " + socket +
                                             " --password-file " + m_passwordFile.string() + " purge --all --yes",
                                         "", "");
    // The carriage return in front takes the cursor back to the start of the line, so each
    // progress report overwrites the one before.
    EXPECT_NE(purge.find("\rDeleting: "), std::string::npos) << purge;
    EXPECT_NE(purge.find(" of 2 603"), std::string::npos) << purge;
    EXPECT_NE(purge.find("deleted 2 603, failed 0"), std::string::npos) << purge;
}

// True only when the command ran and exited with 0. The redirection is appended to the text, so it
// covers a single command, not a sequence.
bool system(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Copies the fields at once, because getpwnam returns a pointer to storage that a later lookup may
// overwrite.
Account account(const std::string &name)
{
    const passwd *p = ::getpwnam(name.c_str());
    return p ? Account{name, p->pw_uid, p->pw_gid} : Account{};
}

// The server runs as its own account in the group; a member of the group lists and purges
// through it without any right to the store's files, and a user outside the group is turned
// away with the platform's words.
TEST(AdminCliAccess, AMemberPurgesThroughTheServerAndAnOutsiderIsTurnedAway)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a test user and group (CI runs as root)";
    // At most five digits, so the names stay within eight characters, while test processes running
    // side by side normally get different ones.
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string group = "qcg" + tag, member = "qcm" + tag, outsider = "qco" + tag, service = "qcs" + tag;
    // The group comes first, since useradd -G needs it to exist. The service account and the
    // member join it; the outsider gets only nogroup, and that membership is the difference under
    // test.
    ASSERT_TRUE(system("groupadd " + group));
    ASSERT_TRUE(system("useradd -M -N -g nogroup -G " + group + " " + service));
    ASSERT_TRUE(system("useradd -M -N -g nogroup -G " + group + " " + member));
    ASSERT_TRUE(system("useradd -M -N -g nogroup " + outsider));
    // Declared before the folders and the server, so it is destroyed after them: the server
    // process running as the service account has been killed by the time userdel removes that
    // account. It also runs when an assertion further down leaves the test early.
    struct Cleanup {
        std::string m, o, s, g;
        ~Cleanup()
        {
            system("userdel " + s);
            system("userdel " + m);
            system("userdel " + o);
            system("groupdel " + g);
        }
    } cleanup{member, outsider, service, group};

    TempFolder scratch, tmp;
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(tmp.path().c_str(), 0777);
    const auto home = scratch.path() / "home";
    std::vector<FixtureObject> objects;
    for (int i = 0; i < 30; ++i)
        objects.push_back({"http://site.example/" + std::to_string(i) + (i % 3 ? ".html" : ".css")});
    admin::testing::makeStore(home, objects);
    ServerProcess server(scratch.path(), home, {"--group", group}, service);
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(home.c_str(), 0700);
    // Readable by anyone, so the outsider does have the right password and the refusal can only
    // come from the missing group membership.
    const auto password = tmp.path() / "password";
    std::ofstream(password) << admin::testing::kPassword << "\n";
    ::chmod(password.c_str(), 0644);
    const std::vector<std::string> connect{"--connect", "unix:" + server.socket(), "--password-file", password.string()};
    // Looks the account up for each call and runs the tool as it; the connection options are the
    // same for the member and the outsider.
    auto as = [&](const std::string &name, std::vector<std::string> args) {
        args.insert(args.begin(), connect.begin(), connect.end());
        return finish(startAs(account(name), args, tmp.path()));
    };

    // The member cannot read the store itself ...
    const Outcome direct = finish(startAs(account(member), {"--home", home.string(), "list", "--count"}, tmp.path()));
    // Only root and the server's account can enter the data folder after the chmod to 0700, so
    // being in the group does not help the member here.
    EXPECT_EQ(direct.status, 1) << direct.out;
    // ... but purges through the server.
    const Outcome purged = as(member, {"purge", "--mask", "\\.css$", "--yes"});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out, "deleted 10, failed 0\n");
    EXPECT_EQ(as(member, {"list", "--count"}).out, "20\n");

    const Outcome refused = as(outsider, {"list", "--count"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // The whole message is compared, so a refusal for another reason, such as a wrong password or
    // an unreachable server, would not pass.
    EXPECT_EQ(refused.err, "qorvan-admin: Qorvan.QorvanAdmin at unix:" + server.socket() + ": Access is denied\n");
}

}  // namespace
