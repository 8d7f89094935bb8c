// qorvan-admin, qorvan-gate-admind and ostrelo started as a shell starts them: what --version
// and --help print, that they need no display and touch no store, and that a standard output
// that cannot take the text (/dev/full) fails the program with the reason.
#include "adminfixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the built executables as child processes and judges them by exit status, standard output
// and standard error alone. Each test goes through run(), which takes a program path and arguments
// and hands back an Outcome. The parameterised suites feed it from kPrograms or from lists of
// argument words. Runs share no memory, so state passes between them only through a home folder
// that the test names, which is why init has to succeed before demo. Naming /dev/full as the
// output makes the child's writes fail for lack of space, while standard error is still captured
// for the reason.
extern char **environ;

using ostrelo::admin::testing::TempFolder;

namespace {

// The status is the exit code, 128 plus the signal number for a killed child, or -1 when nothing
// was started. The out field stays empty when the caller named an output file of its own.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string slurp(const std::filesystem::path &file)
{
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs program with args; standard output goes to outFile (a scratch file when empty), and the
// environment is the test's own less any display, so that a program that opened a window fails.
Outcome run(const std::string &program, const std::vector<std::string> &args, const std::string &outFile = "")
{
    // Holds the captured streams, which are copied into the Outcome before this local goes out of
    // scope.
    TempFolder scratch;
    const std::string out = outFile.empty() ? (scratch.path() / "out").string() : outFile;
    const std::string err = (scratch.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input meets end of file at once instead of waiting on the terminal
    // of whoever runs the tests.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The first word is the program's own path, as the argv convention wants. Pointers are taken
    // only once the vector is complete, because growing it could move the strings they point into.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e) {
        const std::string_view v(*e);
        // The equals sign makes each prefix match a whole variable name: QT_QPA_PLATFORM=offscreen
        // is dropped, while QT_QPA_PLATFORMTHEME=x is passed on.
        if (!v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY=") && !v.starts_with("QT_QPA_PLATFORM="))
            envStore.emplace_back(v);
    }
    std::vector<char *> envp;
    for (auto &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    Outcome r;
    // Unlike posix_spawnp this does not search PATH, so program must be a usable path. The error
    // comes back as the return value, not through errno.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // Records the failure without ending the test; the -1 left in status then matches none of
        // the codes the tests expect.
        ADD_FAILURE() << "cannot start " << program;
        return r;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The shell's convention: a child killed by signal 11 gives 139, which cannot be taken for the
    // 0, 1 or 2 expected here.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Only the scratch file is read back, since reading /dev/full yields zero bytes without end.
    if (outFile.empty())
        r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

struct Program {
    const char *name;
    const char *path;
};

const Program kPrograms[] = {
    {"qorvan-admin", OSTRELO_ADMIN_TOOL},
    {"qorvan-gate-admind", OSTRELO_ADMIND},
    {"ostrelo", OSTRELO_VIEWER},
};

class EveryProgram : public ::testing::TestWithParam<Program> {};

TEST_P(EveryProgram, VersionIsTheProjectsAndTheCheckoutsWhenBuiltFromGit)
{
    const Program p = GetParam();
    const Outcome r = run(p.path, {"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // True for a .git folder and equally for the .git file of a linked worktree.
    const bool fromGit = std::filesystem::exists(std::filesystem::path(OSTRELO_SOURCE_DIR) / ".git");
    // Escapes the dots, so 1.2.0 becomes 1\.2\.0 in the pattern; a bare dot would let 1x2x0 pass
    // too.
    const std::string version = std::regex_replace(OSTRELO_PROJECT_VERSION, std::regex("\\."), "\\.");
    // With version 1.2.0 in a git checkout, "ostrelo 1.2.0 (git ab12cd3)" and one newline match.
    // regex_match must cover the whole output, so an extra line fails.
    const std::regex expected(std::string(p.name) + " " + version + (fromGit ? " \\(git [^ ()]+\\)" : "") + "\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

TEST_P(EveryProgram, HelpPrintsUsageWithoutADisplay)
{
    const Program p = GetParam();
    const Outcome r = run(p.path, {"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: ") + p.name) || r.out.starts_with(std::string("usage: ") + p.name))
        << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
}

TEST_P(EveryProgram, AFullStandardOutputFailsVersionAndHelp)
{
    const Program p = GetParam();
    for (const char *option : {"--version", "--help"}) {
        const Outcome r = run(p.path, {option}, "/dev/full");
        // A short text may sit in a buffer, so the write error can surface as late as the final
        // flush; the program has to check that far to exit with 1.
        EXPECT_EQ(r.status, 1) << option;
        const std::string what = std::string(option) == "--help" ? "help" : "version";
        EXPECT_NE(r.err.find("Cannot write the " + what + ": No space left on device"), std::string::npos)
            << option << ": " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, ::testing::ValuesIn(kPrograms),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // qorvan-gate-admind becomes qorvan_gate_admind.
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Builds a valid test name: {"list", "--detailed"} at index 5 gives list__detailed_5. The index
// keeps names distinct when different arguments flatten to the same letters.
std::string argumentsName(const std::vector<std::string> &args, size_t index)
{
    std::string n;
    for (const std::string &a : args)
        for (char c : a)
            n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n + "_" + std::to_string(index);
}

// Each command's own help, by "COMMAND --help" and by "help COMMAND": the same text, naming the
// command, and nothing done (not even the data folder made).
class CommandHelp : public ::testing::TestWithParam<std::vector<std::string>> {};

// The parameters include commands that would otherwise act, such as purge --all --yes, so --help
// has to win over the words before it.
TEST_P(CommandHelp, ShowsTheCommandsUsageAndDoesNothing)
{
    TempFolder scratch;
    const std::string home = (scratch.path() / "home").string();
    std::vector<std::string> args = {"--home", home};
    const std::vector<std::string> command = GetParam();
    args.insert(args.end(), command.begin(), command.end());
    args.push_back("--help");
    const Outcome r = run(OSTRELO_ADMIN_TOOL, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Usage: qorvan-admin [--home FOLDER] " + command.front())) << r.out;
    // The test itself never creates this folder, so finding it would mean the program did.
    EXPECT_FALSE(std::filesystem::exists(home));
    // Only the command word is passed here, so options such as --repair must not alter the help
    // text.
    const Outcome byHelp = run(OSTRELO_ADMIN_TOOL, {"help", command.front()});
    EXPECT_EQ(byHelp.status, 0);
    EXPECT_EQ(byHelp.out, r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandHelp,
    ::testing::Values(std::vector<std::string>{"init"}, std::vector<std::string>{"init", "--password-stdin"},
                      std::vector<std::string>{"passwd"}, std::vector<std::string>{"demo", "5"},
                      std::vector<std::string>{"import", "-"}, std::vector<std::string>{"list", "--detailed"},
                      std::vector<std::string>{"stats"}, std::vector<std::string>{"check", "--repair"},
                      std::vector<std::string>{"list", "--mask", "x", "--format", "json"},
                      std::vector<std::string>{"purge", "--all", "--yes"},
                      std::vector<std::string>{"stats", "--top", "3"}, std::vector<std::string>{"locate", "http://a/"},
                      std::vector<std::string>{"config"},
                      std::vector<std::string>{"config", "store", "nginx", "--cache-dir", "/nonexistent"}),
    [](const auto &info) { return argumentsName(info.param, info.index); });

TEST(AdminToolOutput, HelpForAnUnknownCommandIsAUsageError)
{
    const Outcome r = run(OSTRELO_ADMIN_TOOL, {"help", "frobnicate"});
    // A usage error is 2, distinct from the 1 expected when output cannot be written.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("there is no command 'frobnicate'"), std::string::npos) << r.err;
}

// Every command that prints, on a store that has something to print, into /dev/full: exit 1 and
// the reason, never 0 with the text lost.
struct FullCase {
    std::vector<std::string> args;
    std::string message;
};

class AFullStandardOutput : public ::testing::TestWithParam<FullCase> {};

TEST_P(AFullStandardOutput, FailsTheCommandWithTheReason)
{
    TempFolder scratch;
    const std::string home = (scratch.path() / "home").string();
    // ASSERT stops the test here, because without a store the later failure would have another
    // cause than the full output.
    ASSERT_EQ(run(OSTRELO_ADMIN_TOOL, {"--home", home, "init"}).status, 0);
    ASSERT_EQ(run(OSTRELO_ADMIN_TOOL, {"--home", home, "demo", "300"}).status, 0);
    std::vector<std::string> args = {"--home", home};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Outcome r = run(OSTRELO_ADMIN_TOOL, args, "/dev/full");
    EXPECT_EQ(r.status, 1) << r.err;
    // The prefix and the newline pin the message to the end of its line, so text added after the
    // reason fails the test.
    EXPECT_NE(r.err.find("qorvan-admin: " + GetParam().message + "\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AFullStandardOutput,
    ::testing::Values(FullCase{{"list"}, "Cannot write the listing: No space left on device"},
                      FullCase{{"list", "--detailed"}, "Cannot write the listing: No space left on device"},
                      FullCase{{"stats"}, "Cannot write the statistics: No space left on device"},
                      FullCase{{"list", "--format", "json"}, "Cannot write the listing: No space left on device"},
                      FullCase{{"list", "--count"}, "Cannot write the count: No space left on device"},
                      FullCase{{"purge", "--all"}, "Cannot write the listing: No space left on device"},
                      FullCase{{"stats", "--by", "type"}, "Cannot write the statistics: No space left on device"},
                      FullCase{{"config"}, "Cannot write the configuration: No space left on device"},
                      FullCase{{"check"}, "Cannot write the report: No space left on device"},
                      FullCase{{"demo", "1"}, "Cannot write the report: No space left on device"},
                      FullCase{{"help", "list"}, "Cannot write the help: No space left on device"}),
    [](const auto &info) { return argumentsName(info.param.args, info.index); });

// The password that init makes is shown only once: when it cannot be shown, the command fails
// and says how to get a password all the same.
TEST(AdminToolOutput, InitIntoAFullOutputSaysThePasswordWasNotSeen)
{
    TempFolder scratch;
    const std::string home = (scratch.path() / "home").string();
    const Outcome r = run(OSTRELO_ADMIN_TOOL, {"--home", home, "init"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot write the API password: No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'qorvan-admin passwd'"), std::string::npos) << r.err;
    // That notice would be untrue here, as nobody has seen the password.
    EXPECT_EQ(r.err.find("shown only this once"), std::string::npos) << r.err;
}

}  // namespace
