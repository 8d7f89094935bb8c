// `ostrelo --store-password`, the program itself: what it stores, what it refuses to replace,
// and that it needs no display (it runs with none here, where a window would end it).

#include "fakeadmin.h"
#include "registry/registry.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX has the program declare environ itself; storePassword walks it to build the child's
// environment.
extern char **environ;

using ostrelo::platform::Registry;
using ostrelo::platform::ValueKind;
using ostrelo::viewer::Settings;
namespace fs = std::filesystem;

namespace {

// exitCode stays at -1 when the program could not be started, which is none of the codes the cases
// expect (0, 1 and 2).
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Returns once read gives 0, which on a pipe means every write end is closed, so the caller has to
// close its own copies first or this waits for ever. A read error ends the loop too, and what came
// before it is returned.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Runs the viewer with the option, input on its standard input, in the environment of this test
// less anything that would give it a display.
Outcome storePassword(const std::string &input)
{
    // XDG_CONFIG_HOME must be set by now, as a path cannot be built from a null pointer. The input
    // goes beside the config directory, not into it.
    fs::path inputFile = fs::path(std::getenv("XDG_CONFIG_HOME")).parent_path() / "input";
    // The unnamed stream is closed at the end of this statement, so the whole input is on disk
    // before the child opens it.
    std::ofstream(inputFile, std::ios::binary | std::ios::trunc) << input;
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these actions out in the order they are added: input file on 0, the pipes'
    // write ends on 1 and 2, then the read ends closed.
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        // Whole names are compared: "DISPLAY=:0" gives "DISPLAY" and is dropped, while a longer
        // name that merely starts that way is kept.
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM")
            env.push_back(entry);
    }
    // The pointers are taken only after env is complete, since a growing vector moves its strings
    // and would leave earlier pointers dangling. env has to outlive the spawn.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = OSTRELO_VIEWER_EXE, option = "--store-password";
    char *argv[] = {exe.data(), option.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself; when it is not 0 there is no child, so nothing
    // is read or waited for.
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    // The parent's write ends are closed right after this, before any reading; while they are
    // open, readAll would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Outcome run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << exe;
    } else {
        // Small outputs: reading one pipe to its end cannot block the other.
        run.out = readAll(out[0]);
        run.err = readAll(err[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal gives 128 plus its number, as shells do: an abort (6) becomes
        // 134, so a crash cannot pass for an expected exit code.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

// A file that cannot be opened gives no value, which differs from an empty one; a refused run that
// created an empty hive would therefore be noticed.
std::optional<std::string> fileText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The password as the window's show sequence loads it.
std::string loadedPassword()
{
    Settings s;
    Registry reg;
    s.load(reg);
    return s.text(Settings::APIpass);
}

struct Case {
    const char *name;
    // What is stored before: a password stored as the window stores one (empty: none), and the
    // hive written by hand after it (empty: none).
    const char *storedPassword;
    const char *hive;
    const char *input;
    // 0 when the password was stored or is there already, 2 when a different or unreadable one is
    // kept, 1 when the input is blank or the stored value has the wrong kind.
    int exitCode;
    // What the window loads afterwards, when the option stored it; unset: the hive is as it was.
    std::optional<std::string> stored;
    // A part of the output, looked for in both streams joined, so the case does not say which
    // stream carries it.
    const char *message;
};

// The case's name is what the test's name shows of its parameter.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class StorePasswordTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { m_home = std::make_unique<ostrelo::testing::ScratchHome>(); }
    void TearDown() override { m_home.reset(); }

    std::unique_ptr<ostrelo::testing::ScratchHome> m_home;
};

// Prepares the hive, remembers its bytes, runs the program, then takes one of two ways: the hive
// is unchanged to the byte, or it holds the new password in protected form.
TEST_P(StorePasswordTest, StoresOnlyWhereNoPasswordIsStored)
{
    const Case &c = GetParam();
    const fs::path hive = Registry::hivePath();
    if (*c.storedPassword) {
        Registry reg;
        ASSERT_EQ(Settings::offerPassword(reg, c.storedPassword), Settings::Offer::Stored);
    }
    // The text is appended, and the heading and key line are written only when no password was
    // stored first, because a stored one has already made the file. No case below sets both.
    if (*c.hive) {
        fs::create_directories(hive.parent_path());
        std::ofstream(hive, std::ios::binary | std::ios::app)
                << (*c.storedPassword ? "" : "Windows Registry Editor Version 5.00\n\n"
                                             "[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n")
                << c.hive;
    }
    // Taken after both preparations and before the run; it has no value when the case starts
    // without a hive.
    const std::optional<std::string> before = fileText(hive);

    const Outcome run = storePassword(c.input);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << run.out << run.err;

    if (!c.stored) {
        EXPECT_EQ(fileText(hive), before) << "the settings are as they were";
        return;
    }
    EXPECT_EQ(loadedPassword(), *c.stored);
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\Software\\Velmora\\Ostrelo\\", false));
    EXPECT_EQ(reg.getDataType("APIpass"), ValueKind::Binary);
    const std::string after = fileText(hive).value_or("");
    EXPECT_EQ(after.find(*c.stored), std::string::npos) << "never in the clear";
    // Only the group and others bits count: mode 0600 passes, 0640 fails.
    EXPECT_EQ(fs::status(hive).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// A user's other values are not the option's: kept as they stand, untrimmed.
TEST_F(StorePasswordTest, LeavesTheOtherValuesAsTheyStand)
{
    const fs::path hive = Registry::hivePath();
    fs::create_directories(hive.parent_path());
    // The empty APIpass counts as no password, so the run does write to the hive, and the padded
    // values beside it have to survive that write.
    std::ofstream(hive, std::ios::binary) << "Windows Registry Editor Version 5.00\n\n"
                                             "[HKEY_CURRENT_USER\\Software\\Velmora\\Ostrelo]\n"
                                             "\"APIpass\"=\"\"\n\"Path\"=\"  /keep/ \"\n\"Request\"=\" a.* \"\n";
    const Outcome run = storePassword("demo-pass\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\Software\\Velmora\\Ostrelo\\", false));
    EXPECT_EQ(reg.readString("Path"), "  /keep/ ");
    EXPECT_EQ(reg.readString("Request"), " a.* ");
    EXPECT_EQ(loadedPassword(), "demo-pass");
}

// The bytes 01 to 2d in the binary kind, the same kind a stored password has, so the refusal has
// to come from the content and not from the type.
const char *const kJunk = "\"APIpass\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,"
                          "18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d\n";

// Only the line end is taken off: " demo pass \r\n" is stored as " demo pass ", both spaces kept.
// A line of nothing but blanks, " \t\n", still counts as no password. The names become part of the
// test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
        Cases, StorePasswordTest,
        ::testing::Values(
                Case{"NothingStored", "", "", "demo-pass\n", 0, "demo-pass", "Stored the API password"},
                Case{"AsTypedLessTheLineEnd", "", "", " demo pass \r\n", 0, " demo pass ", "Stored"},
                Case{"TheLastLineWithoutItsEnd", "", "", "demo-pass", 0, "demo-pass", "Stored"},
                Case{"AnEmptyPasswordIsNone", "", "\"APIpass\"=\"\"\n", "demo-pass\n", 0, "demo-pass", "Stored"},
                Case{"ABlankPasswordIsNone", "", "\"APIpass\"=\"  \"\n", "demo-pass\n", 0, "demo-pass", "Stored"},
                Case{"TheSamePasswordStored", "demo-pass", "", "demo-pass\n", 0, std::nullopt, "already"},
                Case{"AnotherPasswordStored", "users-own", "", "demo-pass\n", 2, std::nullopt,
                     "another API password is stored for this user"},
                Case{"AnotherPasswordInTheClear", "", "\"APIpass\"=\"users-own\"\n", "demo-pass\n", 2,
                     std::nullopt, "it is kept"},
                Case{"BytesThisUserCannotTurnBack", "", kJunk, "demo-pass\n", 2, std::nullopt, "it is kept"},
                Case{"APasswordOfTheWrongKind", "", "\"APIpass\"=dword:00000001\n", "demo-pass\n", 1,
                     std::nullopt, "Invalid data type for 'APIpass'"},
                Case{"NoInput", "", "", "", 1, std::nullopt, "no API password on standard input"},
                Case{"ABlankLine", "", "", " \t\n", 1, std::nullopt, "no API password on standard input"}),
        [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
