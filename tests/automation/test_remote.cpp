// The server address as the user types it, the ssh command line made from it, and what of
// ssh's words reaches the user.

#include "automation/automation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

using namespace ostrelo::automation;

namespace {

// One accepted spelling and the parts it must split into. An empty user and port 0 mean the text
// named none, so those choices stay with ssh's own configuration.
struct GoodAddress {
    const char *text;
    const char *user;
    const char *host;
    int port;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be shown as the raw bytes of four fields rather than as
// the typed address.
void PrintTo(const GoodAddress &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class AcceptedAddress : public ::testing::TestWithParam<GoodAddress> {};

TEST_P(AcceptedAddress, Parses)
{
    const GoodAddress &c = GetParam();
    // An address wrongly refused throws out of the test body, which GoogleTest reports as a
    // failure of that one case.
    const ServerAddress a = parseServerAddress(c.text);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Forms, AcceptedAddress,
                         ::testing::Values(GoodAddress{"proxy1", "", "proxy1", 0},
                                           GoodAddress{"  proxy1.example.com \t", "", "proxy1.example.com", 0},
                                           GoodAddress{"admin@proxy1", "admin", "proxy1", 0},
                                           GoodAddress{"admin@proxy1:2222", "admin", "proxy1", 2222},
                                           GoodAddress{"proxy1:22", "", "proxy1", 22},
                                           GoodAddress{"ssh://admin@proxy1:2222", "admin", "proxy1", 2222},
                                           GoodAddress{"ssh://admin@proxy1:2222/", "admin", "proxy1", 2222},
                                           GoodAddress{"ssh://proxy1", "", "proxy1", 0},
                                           GoodAddress{"[::1]:2222", "", "::1", 2222},
                                           GoodAddress{"[fe80::1]", "", "fe80::1", 0},
                                           GoodAddress{"root@[2001:db8::7]:65535", "root", "2001:db8::7", 65535},
                                           GoodAddress{"ssh://a.b_c-d@10.0.0.1:1", "a.b_c-d", "10.0.0.1", 1}));

// One refused text. The name becomes the suffix of the test's name, so it must be unique and hold
// only letters, digits and underscores; why is a fragment that must occur in the error message,
// not the whole message.
struct BadAddress {
    const char *name;
    const char *text;
    const char *why;
};

// Prints the name and not the text, since a text may hold a line break or be nothing but blanks.
void PrintTo(const BadAddress &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedAddress : public ::testing::TestWithParam<BadAddress> {};

TEST_P(RefusedAddress, IsRefusedWithAnAcceptedForm)
{
    const BadAddress &c = GetParam();
    // FAIL returns from the test and throws nothing, so the handler below cannot swallow it. An
    // exception of another type passes the handler and fails the test as well.
    try {
        parseServerAddress(c.text);
        FAIL() << "accepted: " << c.text;
    } catch (const AddressError &e) {
        const std::string m = e.what();
        // Each refusal must do three things: name the particular fault, show the general form, and
        // give a complete example the user can imitate.
        EXPECT_NE(m.find(c.why), std::string::npos) << m;
        EXPECT_NE(m.find("user@host:port"), std::string::npos) << m;
        EXPECT_NE(m.find("for example admin@proxy1.example.com:22"), std::string::npos) << m;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedAddress,
    ::testing::Values(
        BadAddress{"empty", "   ", "it is empty"},
        BadAddress{"option_as_host", "-oProxyCommand=touch /tmp/x", "cannot start with \"-\""},
        BadAddress{"option_as_host_after_user", "a@-oProxyCommand=x", "cannot start with \"-\""},
        BadAddress{"option_as_user", "-oProxyCommand=x@host", "a user name cannot start with \"-\""},
        BadAddress{"space_in_host", "proxy 1", "a host name holds only"},
        BadAddress{"shell_in_host", "proxy1;reboot", "a host name holds only"},
        BadAddress{"dollar_in_user", "$(id)@proxy1", "a user name holds only"},
        BadAddress{"empty_user", "@proxy1", "the user before \"@\" is empty"},
        BadAddress{"two_ats", "a@b@proxy1", "a host name holds only"},
        BadAddress{"empty_host", "admin@", "the host is empty"},
        BadAddress{"empty_port", "proxy1:", "the port after \":\" is empty"},
        BadAddress{"port_zero", "proxy1:0", "from 1 to 65535"},
        BadAddress{"port_too_big", "proxy1:65536", "from 1 to 65535"},
        BadAddress{"port_huge", "proxy1:99999999999999999999", "from 1 to 65535"},
        BadAddress{"port_not_a_number", "proxy1:ssh", "from 1 to 65535"},
        BadAddress{"bare_v6", "fe80::1", "written in brackets"},
        BadAddress{"unclosed_v6", "[::1:22", "has no \"]\""},
        BadAddress{"v6_not_hex", "[::g]:22", "is not an IPv6 address"},
        BadAddress{"v4_in_brackets", "[10.0.0.1]:22", "is not an IPv6 address"},
        BadAddress{"after_bracket", "[::1]x", "only \":port\" may follow"},
        BadAddress{"other_scheme", "http://proxy1", "only ssh:// addresses"},
        BadAddress{"path_after_url", "ssh://proxy1/x", "a host name holds only"},
        BadAddress{"percent_token", "proxy%h", "a host name holds only"},
        BadAddress{"newline", "proxy1\nProxyCommand x", "a host name holds only"}),
    [](const ::testing::TestParamInfo<BadAddress> &info) { return std::string(info.param.name); });

// Builds the command line the way a caller would, address parser included, so a refused text
// throws AddressError from here. The three fields set below overwrite whatever the caller put in
// them; the other options pass through, and the caller's own copy is untouched because options
// comes by value.
std::vector<std::string> argsFor(const std::string &text, SshOptions options = {})
{
    options.program = "ssh";
    options.controlFolder = "/run/user/1000/ostrelo-ssh";
    options.remoteCommand = "qorvan-gate-admind --bridge";
    return sshArguments(parseServerAddress(text), options);
}

TEST(SshArguments, TheAddressOnlyEverFollowsTheEndOfOptions)
{
    const std::vector<std::string> a = argsFor("admin@proxy1:2222");
    // ssh stops reading options at "--". The tests search only up to this point for options and
    // expect exactly two elements after it, the host and the remote command, so an option that
    // slipped behind it would be noticed.
    const auto dashes = std::find(a.begin(), a.end(), "--");
    ASSERT_NE(dashes, a.end());
    EXPECT_EQ(std::vector<std::string>(dashes + 1, a.end()),
              (std::vector<std::string>{"proxy1", "qorvan-gate-admind --bridge"}));
    // The user and port go as option values, never glued to an option letter.
    const auto l = std::find(a.begin(), dashes, "-l");
    // This must be fatal: the next line reads the element after l. Once l is known to lie before
    // dashes, l + 1 is at worst dashes itself and still valid to read.
    ASSERT_NE(l, dashes);
    EXPECT_EQ(*(l + 1), "admin");
    const auto p = std::find(a.begin(), dashes, "-p");
    ASSERT_NE(p, dashes);
    EXPECT_EQ(*(p + 1), "2222");
    // ServerAliveInterval=15 with ServerAliveCountMax=3 makes ssh give up on a silent server after
    // about 45 seconds (15 x 3). In ControlPath, %C is left for ssh to replace with a hash of the
    // connection's details, so different servers get different sockets in the one folder.
    for (const char *must : {"-T", "-x", "-a", "ServerAliveInterval=15", "ServerAliveCountMax=3",
                             "StrictHostKeyChecking=ask", "ControlMaster=auto",
                             "ControlPath=/run/user/1000/ostrelo-ssh/%C", "ControlPersist=60"})
        EXPECT_NE(std::find(a.begin(), dashes, must), dashes) << must;
}

TEST(SshArguments, NoUserOrPortLeavesThemToSshsConfiguration)
{
    const std::vector<std::string> a = argsFor("proxy1");
    EXPECT_EQ(std::find(a.begin(), a.end(), "-l"), a.end());
    EXPECT_EQ(std::find(a.begin(), a.end(), "-p"), a.end());
    // The remote command is the last element, so the host is the one before it.
    EXPECT_EQ(a[a.size() - 2], "proxy1");
}

TEST(SshArguments, AConfigurationFileOfItsOwnAndNoSharedConnectionWithoutAPrivateFolder)
{
    // controlFolder is left empty here, and that alone must turn connection sharing off:
    // ControlMaster=no, and no ControlPersist.
    SshOptions o;
    o.configFile = "/tmp/test config";
    o.remoteCommand = "x";
    const std::vector<std::string> a = sshArguments(parseServerAddress("h"), o);
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[1], "-F");
    EXPECT_EQ(a[2], "/tmp/test config");
    EXPECT_NE(std::find(a.begin(), a.end(), "ControlMaster=no"), a.end());
    EXPECT_EQ(std::find(a.begin(), a.end(), "ControlPersist=60"), a.end());
    // ssh expands % in the path: the folder's own stays literal.
    o.controlFolder = "/run/odd%dir";
    const std::vector<std::string> b = sshArguments(parseServerAddress("h"), o);
    // Doubling the sign is ssh's way to write a literal one: "/run/odd%dir" is passed as
    // "/run/odd%%dir", while the %C added after it stays single and is still expanded.
    EXPECT_NE(std::find(b.begin(), b.end(), "ControlPath=/run/odd%%dir/%C"), b.end());
}

TEST(SshArguments, AHostThatLooksLikeAnOptionNeverReachesSsh)
{
    bool called = false;
    // The activator is a process-wide setting and this one refers to a local variable, so it has
    // to be replaced before the test returns. That is why the body uses ADD_FAILURE, which carries
    // on to the cleanup, and not FAIL, which would return at once.
    setRemoteActivator([&](const ServerAddress &, const std::string &) -> DispatchPtr {
        called = true;
        return nullptr;
    });
    ScopedClassRegistration reg("Test.Remote", [] { return DispatchPtr(); });
    coInitialize();
    try {
        createOleObject("Test.Remote", "-oProxyCommand=touch /tmp/owned");
        ADD_FAILURE() << "created";
    } catch (const AddressError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot start with \"-\""), std::string::npos);
    }
    // The refusal has to come from parsing, before any connection is attempted. The error's text
    // alone would not show that; the untouched flag does.
    EXPECT_FALSE(called);
    coUninitialize();
    setRemoteActivator({});
}

TEST(RemoteCreation, TheActivatorGetsTheAddressAndTheClassIdAndItsFailureKeepsTheProgId)
{
    std::string host, clsid;
    // Stands in for the ssh connection: it records what it was handed, then fails as a refused
    // login would, so that one call checks both the arguments and the way the error is passed on.
    setRemoteActivator([&](const ServerAddress &a, const std::string &c) -> DispatchPtr {
        host = a.host;
        clsid = c;
        throw ActivationError(E_AccessDenied, "SSH authentication to proxy1 failed\n\nssh: Permission denied");
    });
    ScopedClassRegistration reg("Test.Remote", [] { return DispatchPtr(); });
    coInitialize();
    try {
        createOleObject("Test.Remote", " admin@proxy1:22 ");
        ADD_FAILURE() << "created";
    } catch (const OleError &e) {
        EXPECT_EQ(e.code(), E_AccessDenied);
        // The caller's message is built in layers: the general text for the code, then the ProgID,
        // then the activator's detail unchanged, its blank line included.
        EXPECT_EQ(std::string(e.what()), "Access is denied, ProgID: \"Test.Remote\"\nSSH authentication to proxy1 "
                                         "failed\n\nssh: Permission denied");
    }
    EXPECT_EQ(host, "proxy1");
    EXPECT_EQ(clsid, "{test:Test.Remote}");
    // An empty address is this machine: the local registration serves it, no activator is asked.
    host.clear();
    // This call ends in an OleError too, so the exception does not tell which way was taken. The
    // host, cleared just before, does: it stays empty only if the activator was not given a
    // server.
    EXPECT_THROW(createOleObject("Test.Remote", "  "), OleError);
    EXPECT_TRUE(host.empty());
    coUninitialize();
    setRemoteActivator({});
}

TEST(SshErrorTail, KeepsTheLastLinesWithinTheLimit)
{
    // The 200 lines come to 5290 characters, well over the limit of 2000, so earlier lines must be
    // dropped. They end in CR LF to show that the carriage returns are removed as well.
    std::string said;
    for (int i = 0; i < 200; ++i)
        said += "line " + std::to_string(i) + " of what ssh said\r\n";
    const std::string tail = sshErrorTail(said, 2000);
    EXPECT_LE(tail.size(), 2000u);
    // The cut falls at the start of a line: a tail taken by character count alone could begin in
    // the middle of one.
    EXPECT_EQ(tail.substr(0, 5), "line ");
    EXPECT_EQ(tail.substr(tail.size() - 25), "line 199 of what ssh said");
    EXPECT_EQ(tail.find('\r'), std::string::npos);
    EXPECT_EQ(sshErrorTail("short\n\n"), "short");
    // One line longer than the limit: its end.
    EXPECT_EQ(sshErrorTail(std::string(3000, 'x') + "END", 2000).size(), 2000u);
}

TEST(SshErrorTail, AChangedHostKeyWarningIsKeptWhole)
{
    std::string said = "noise before\n";
    said += "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
            "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
            "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n";
    // Sixty lines of some 60 characters make about 3700, so the warning alone exceeds the limit
    // passed below. Shortened like other output, it would lose its beginning, which is the part
    // that says what happened.
    for (int i = 0; i < 60; ++i)
        said += "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY! line " + std::to_string(i) + "\n";
    said += "Host key verification failed.\n";
    const std::string tail = sshErrorTail(said, 2000);
    EXPECT_GT(tail.size(), 2000u);
    // The result starts at the first row of "@" signs: what came before the warning goes, and
    // everything from there to the last line stays.
    EXPECT_EQ(tail.substr(0, 10), "@@@@@@@@@@");
    EXPECT_NE(tail.find("line 0\n"), std::string::npos);
    EXPECT_EQ(tail.substr(tail.size() - 29), "Host key verification failed.");
    EXPECT_EQ(tail.find("noise before"), std::string::npos);
}

}  // namespace

namespace {

// ssh's ways of failing, played by a stand-in that says what ssh (or the bridge through it)
// says and ends as it ends: the cause the user reads, the code, and ssh's words after it.
struct SshFailure {
    const char *name;
    // What the fake ssh prints to its standard error; it may be empty.
    const char *said;
    int exit;  // < 0: killed by that signal
    HResult code;
    // The sentence expected ahead of ssh's own words. It names the host alone, without the user or
    // port of the address.
    const char *cause;
};

void PrintTo(const SshFailure &c, std::ostream *os)
{
    *os << c.name;
}

// Gives each test its own temporary folder with a shell script named ssh in it, and points the
// program at that script through the environment. The script takes its words and its ending from
// FAKE_SSH_SAID and FAKE_SSH_EXIT, which a test must set before it connects.
class FailedConnection : public ::testing::TestWithParam<SshFailure> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ost-fake-ssh-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        // If this fails the test body is skipped, but TearDown still runs.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_folder = tmpl;
        m_program = m_folder + "/ssh";
        std::FILE *f = std::fopen(m_program.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // A negative exit makes the script kill itself, since a shell cannot report death by a
        // signal through exit. It sends KILL whatever the number, so -9 is the only negative value
        // that matches what the script does.
        std::fputs("#!/bin/sh\nprintf '%s\\n' \"$FAKE_SSH_SAID\" >&2\n"
                   "if [ \"$FAKE_SSH_EXIT\" -lt 0 ]; then kill -s KILL $$; fi\nexit \"$FAKE_SSH_EXIT\"\n",
                   f);
        // The file must be closed before it is run: until then the text may still sit in the
        // buffer, and Linux refuses to execute a file that is open for writing.
        std::fclose(f);
        ::chmod(m_program.c_str(), 0755);
        ::setenv("OSTRELO_SSH", m_program.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
        ::setenv("OSTRELO_ASKPASS", "/usr/bin/true", 1);
    }
    void TearDown() override
    {
        ::unsetenv("OSTRELO_SSH");
        ::unsetenv("FAKE_SSH_SAID");
        ::unsetenv("FAKE_SSH_EXIT");
        ::unsetenv("OSTRELO_ASKPASS");
        std::error_code ec;
        // The form taking an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::filesystem::remove_all(m_folder, ec);
    }
    std::string m_folder, m_program;
};

TEST_P(FailedConnection, NamesTheCauseAndQuotesSsh)
{
    const SshFailure &c = GetParam();
    ::setenv("FAKE_SSH_SAID", c.said, 1);
    ::setenv("FAKE_SSH_EXIT", std::to_string(c.exit).c_str(), 1);
    try {
        connectRemoteServer(parseServerAddress("admin@proxy1:2222"), "{clsid}");
        FAIL() << "connected";
    } catch (const ActivationError &e) {
        EXPECT_EQ(e.code(), c.code);
        // With words from ssh the detail is the cause, a blank line and those words, without the
        // line end the script adds. With none, as in the "killed" case, it is the cause alone,
        // with no blank line trailing.
        const std::string expected = *c.said ? std::string(c.cause) + "\n\n" + c.said : std::string(c.cause);
        EXPECT_EQ(e.detail(), expected);
    }
}

// ssh exits with 255 for failures of its own, so those rows can be told apart only by the words,
// and words that fit no known cause get the general sentence. Other statuses come from the remote
// side, and there the status matters: "Permission denied" means a failed login with 255, but a
// missing group membership with 77. The code follows the cause as well: refused keys, logins and
// access give E_AccessDenied, a host or server out of reach gives RpcS_ServerUnavailable.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedConnection,
    ::testing::Values(
        SshFailure{"unknown_host", "ssh: Could not resolve hostname proxy1: Name or service not known", 255,
                   RpcS_ServerUnavailable, "proxy1 is not a known host name"},
        SshFailure{"refused", "ssh: connect to host proxy1 port 2222: Connection refused", 255, RpcS_ServerUnavailable,
                   "proxy1 refused the SSH connection"},
        SshFailure{"unreachable", "ssh: connect to host proxy1 port 2222: No route to host", 255,
                   RpcS_ServerUnavailable, "proxy1 could not be reached"},
        SshFailure{"timed_out", "ssh: connect to host proxy1 port 2222: Connection timed out", 255,
                   RpcS_ServerUnavailable, "proxy1 could not be reached"},
        SshFailure{"host_key", "Host key verification failed.", 255, E_AccessDenied,
                   "The host key of proxy1 was not accepted"},
        SshFailure{"authentication", "admin@proxy1: Permission denied (publickey,password).", 255, E_AccessDenied,
                   "SSH authentication to proxy1 failed"},
        SshFailure{"other_ssh_failure", "kex_exchange_identification: read: Connection reset by peer", 255,
                   RpcS_ServerUnavailable, "ssh could not connect to proxy1"},
        SshFailure{"no_bridge", "bash: line 1: qorvan-gate-admind: command not found", 127, CoE_ServerExecFailure,
                   "qorvan-gate-admind was not found on proxy1: install the server package there"},
        SshFailure{"no_access", "qorvan-gate-admind --bridge: cannot reach the administration server at "
                                "/run/qorvan-gate-admin.sock: Permission denied",
                   77, E_AccessDenied,
                   "No access to the administration server on proxy1: the account must be a member of the group "
                   "qorvan-admin there (and log in again after joining it)"},
        SshFailure{"no_server", "qorvan-gate-admind --bridge: cannot reach the administration server at "
                                "/run/qorvan-gate-admin.sock: No such file or directory",
                   69, RpcS_ServerUnavailable, "The administration server is not running on proxy1"},
        SshFailure{"no_registration", "qorvan-gate-admind --bridge: no class registration on this machine names "
                                      "the socket of the administration server",
                   78, RegDbE_ClassNotReg, "No class registration on proxy1 names the administration server"},
        SshFailure{"killed", "", -9, RpcS_ServerUnavailable, "ssh was ended by signal 9 before the server on proxy1 answered"},
        SshFailure{"odd_exit", "something else", 3, RpcS_ServerUnavailable,
                   "The connection to proxy1 ended with exit status 3 before the server answered"}),
    [](const ::testing::TestParamInfo<SshFailure> &info) { return std::string(info.param.name); });

// Shares the fixture for its fake ssh but is not parameterised, so it must not call GetParam.
TEST_F(FailedConnection, AnUnknownKeyWithNoOneToAskSaysSo)
{
    ::setenv("FAKE_SSH_SAID", "Host key verification failed.", 1);
    ::setenv("FAKE_SSH_EXIT", "255", 1);
    SshOptions noAskpass = defaultSshOptions();
    // Words and status are those of the "host_key" row. The only change is that no program can put
    // the question to the user, so the cause must speak of a key nobody could be asked about, not
    // of one that was turned down.
    noAskpass.askpass.clear();
    try {
        connectRemoteServer(parseServerAddress("proxy1"), "{clsid}", noAskpass);
        FAIL() << "connected";
    } catch (const ActivationError &e) {
        EXPECT_EQ(e.detail(), "The host key of proxy1 is not known and ssh could not ask about it (no ostrelo-askpass "
                              "was found; OSTRELO_ASKPASS names one)\n\nHost key verification failed.");
    }
}

// Needs no fake program, and has a suite name of its own because GoogleTest does not allow TEST
// and TEST_F in one suite.
TEST(FailedConnectionProgram, AMissingSshSaysWhatToInstall)
{
    ::setenv("OSTRELO_SSH", "/nonexistent/ssh", 1);
    try {
        connectRemoteServer(parseServerAddress("proxy1"), "{clsid}");
        // Not FAIL, which would return before the variable is unset and leave later tests with a
        // missing ssh.
        ADD_FAILURE() << "connected";
    } catch (const ActivationError &e) {
        EXPECT_NE(e.detail().find("install openssh-client"), std::string::npos) << e.detail();
    }
    ::unsetenv("OSTRELO_SSH");
}

}  // namespace

namespace {

// What the user's configuration says stays: a refusal of every unknown key (ssh is then not
// told to ask), a connect timeout of its own (else a host that never answers is given up soon).
TEST(SshConfiguration, TheUsersOwnChoicesAreKept)
{
    char tmpl[] = "/tmp/ost-cfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    // Each of the three helpers replaces the configuration file, has ssh's view of it read for
    // proxy1, applies that to fresh options and returns one field. Opening with "w" empties the
    // file first, so no call sees the text of the one before.
    auto config = [&](const char *text) {
        std::FILE *f = std::fopen((folder + "/config").c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        SshOptions o;
        o.configFile = folder + "/config";
        applyConfiguration(sshConfiguration(parseServerAddress("admin@proxy1:2222"), o), o);
        return o.strictHostKeys;
    };
    auto timeout = [&](const char *text) {
        std::FILE *f = std::fopen((folder + "/config").c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        SshOptions o;
        o.configFile = folder + "/config";
        applyConfiguration(sshConfiguration(parseServerAddress("proxy1"), o), o);
        return o.connectTimeoutSeconds;
    };
    auto prefersAesGcm = [&](const char *text) {
        std::FILE *f = std::fopen((folder + "/config").c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        SshOptions o;
        o.configFile = folder + "/config";
        applyConfiguration(sshConfiguration(parseServerAddress("proxy1"), o), o);
        return o.preferAesGcm;
    };
    // ssh's own cipher list gets AES-GCM first where the processor has AES instructions; a
    // list the user configured for the host, or for every host, is left alone.
    EXPECT_EQ(prefersAesGcm(""), __builtin_cpu_supports("aes") != 0);
    EXPECT_FALSE(prefersAesGcm("Host proxy1\n  Ciphers chacha20-poly1305@openssh.com\n"));
    EXPECT_FALSE(prefersAesGcm("Host *\n  Ciphers aes256-ctr,aes128-ctr\n"));
    // A list set in another host's block does not count as the user's choice for proxy1, so the
    // outcome is the same as with an empty file.
    EXPECT_EQ(prefersAesGcm("Host other\n  Ciphers aes256-ctr\n"), __builtin_cpu_supports("aes") != 0);
    EXPECT_EQ(timeout(""), 20);
    // 0 means that no ConnectTimeout is passed. An option on ssh's command line outranks the file,
    // so passing 20 here would cut the user's 90 seconds short.
    EXPECT_EQ(timeout("Host proxy1\n  ConnectTimeout 90\n"), 0);
    EXPECT_TRUE(config("Host proxy1\n  StrictHostKeyChecking yes\n"));
    // Of the values tried, only "yes" in a block that matches the host sets the flag; accept-new
    // and no both leave it false.
    EXPECT_FALSE(config("Host proxy1\n  StrictHostKeyChecking accept-new\n"));
    EXPECT_FALSE(config("Host proxy1\n  StrictHostKeyChecking no\n"));
    EXPECT_FALSE(config("Host other\n  StrictHostKeyChecking yes\n"));
    EXPECT_FALSE(config(""));
    // From here on the options are filled in by hand, to check how each field turns into arguments
    // without reading any configuration.
    SshOptions o;
    o.strictHostKeys = true;
    o.remoteCommand = "x";
    const std::vector<std::string> a = sshArguments(parseServerAddress("h"), o);
    EXPECT_NE(std::find(a.begin(), a.end(), "StrictHostKeyChecking=yes"), a.end());
    EXPECT_EQ(std::find(a.begin(), a.end(), "StrictHostKeyChecking=ask"), a.end());
    // rfind with position 0 can match only at the start, so this finds any ConnectTimeout option
    // whatever its value. Neither it nor Ciphers may appear while the fields keep their defaults.
    EXPECT_EQ(std::find_if(a.begin(), a.end(), [](const std::string &x) { return x.rfind("ConnectTimeout", 0) == 0; }),
              a.end());
    EXPECT_EQ(std::find_if(a.begin(), a.end(), [](const std::string &x) { return x.rfind("Ciphers", 0) == 0; }),
              a.end());
    o.connectTimeoutSeconds = 20;
    o.preferAesGcm = true;
    const std::vector<std::string> b = sshArguments(parseServerAddress("h"), o);
    EXPECT_NE(std::find(b.begin(), b.end(), "ConnectTimeout=20"), b.end());
    // Put first, the rest of ssh's own list after them.
    EXPECT_NE(std::find(b.begin(), b.end(), "Ciphers=^aes128-gcm@openssh.com,aes256-gcm@openssh.com"), b.end());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
