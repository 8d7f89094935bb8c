// The qorvan-admin tool on scratch folders: init, passwd, import, demo, list, stats; and the
// demo contents, which must be files that real programs open.
#include "adminfixture.h"

#include "admin/tools/beneath.h"
#include "admin/tools/cli.h"
#include "admin/base/clock.h"
#include "admin/tools/democontent.h"
#include "admin/tools/importer.h"
#include "admin/object/password.h"
#include "admin/stores/sqlite/store.h"
#include "admin/base/timetext.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Exercises the admin tool and its store from the outside: each AdminTool test works on a scratch
// folder, runs commands and then reads back the index, the content folder or the printed text.
// Most commands run inside the test process with string streams for input and output, which lets
// test hooks reach them; a few run as child processes, where concurrency, sudden death or real
// pipes matter. The DemoContents tests take generated files apart by their format's own offsets,
// decode them as images or execute them. Helpers open the store afresh on each call, and opening
// it also sweeps away unnamed content files, so the order of counting matters.
extern char **environ;

using namespace ostrelo::admin;
using namespace ostrelo::admin::testing;

namespace {

// What one in-process run gave back: the exit status and the complete text of both output streams,
// so that a test can compare messages exactly and print err when a status is unexpected.
struct CliRun {
    int status;
    std::string out, err;
};

// Runs the tool in this process, not as a child. Hooks and switches that a test sets beforehand
// therefore take effect in the run, which they would not do across posix_spawn. The arguments are
// taken by value because the data folder is put in front of them.
CliRun cli(const std::filesystem::path &home, std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), {"--home", home.string()});
    std::istringstream in(input);
    std::ostringstream out, err;
    const int status = runCli(args, in, out, err);
    return {status, out.str(), err.str()};
}

// Starts the installed tool with the data folder home; its output goes nowhere, and
// its standard input comes from stdinFd when that is given (which the child does not keep open).
pid_t spawnTool(const std::filesystem::path &home, std::vector<std::string> args, int stdinFd = -1, int closeFd = -1)
{
    // File actions are carried out in the child in the order they are added here. The pipe end
    // must be duplicated onto standard input first; the closing of the other end comes after it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    // closeFd is the write end of the pipe that feeds the child. Were it left open in the child,
    // the child would itself count as a writer and would not see the end of its input after the
    // parent closes its own end.
    if (closeFd >= 0)
        posix_spawn_file_actions_addclose(&actions, closeFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), {OSTRELO_ADMIN_TOOL, "--home", home.string()});
    // argv holds pointers into the strings of args, so args must not be changed or moved between
    // here and the spawn. The program's path went in as the first element because argv[0] is
    // expected to name the program.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, OSTRELO_ADMIN_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number and does not set errno, hence the comparison with 0. A
    // caller that gets a positive pid has to collect the child with waitpid.
    return rc == 0 ? pid : -1;
}

// Opens a store of its own for each query and reads the first column of the first row, so the SQL
// must yield a row, as count(*) does even on an empty table. Opening the store also runs its
// start-up sweep: a contentFiles call placed after count sees the folder as that sweep left it.
std::int64_t count(const std::filesystem::path &home, const char *sql)
{
    CacheStore store(home);
    Statement q(store.db(), sql);
    q.step();
    return q.int64At(0);
}

// Counts regular files at any depth, whatever their names. Markers and temporary files of a writer
// are included, so during or after an unfinished write the number is higher than the number of
// stored bodies.
size_t contentFiles(const std::filesystem::path &home)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(home / CacheStore::kContentFolder))
        n += e.is_regular_file();
    return n;
}

mode_t modeOf(const std::filesystem::path &p)
{
    // The structure starts zeroed, so a path that cannot be examined gives mode 0, which fails a
    // comparison with 0700 or 0600 and does not compare stray memory.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the nine permission bits, so folders and files
    // can be compared with plain octal modes.
    return st.st_mode & 0777;
}

TEST(AdminTool, InitCreatesAPrivateFolderAndShowsThePasswordOnce)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    const CliRun r = cli(home, {"init"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string password = r.out;
    ASSERT_FALSE(password.empty());
    // The emptiness check above has to be an ASSERT, since pop_back on an empty string is
    // undefined.
    password.pop_back();  // the line end
    EXPECT_EQ(password.size(), 24u);
    // The first line feed is also the last character, which proves that there is exactly one line
    // and nothing printed before or after the password.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "the password alone, on one line";
    EXPECT_TRUE(checkPassword(home, password));
    // One character more must be refused, which shows that the check covers the whole input and
    // not just a matching beginning.
    EXPECT_FALSE(checkPassword(home, password + "x"));
    EXPECT_EQ(modeOf(home), 0700u);
    EXPECT_EQ(modeOf(home / CacheStore::kContentFolder), 0700u);
    EXPECT_EQ(modeOf(home / CacheStore::kIndexName), 0600u);
    EXPECT_EQ(modeOf(home / kPasswordHashName), 0600u);
    // The password is nowhere in the folder.
    for (const auto &e : std::filesystem::recursive_directory_iterator(home)) {
        if (e.is_regular_file()) {
            EXPECT_EQ(readFile(e.path()).find(password), std::string::npos) << e.path();
        }
    }

    const CliRun again = cli(home, {"init"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("set up already"), std::string::npos) << again.err;
    EXPECT_TRUE(checkPassword(home, password)) << "a second init changes nothing";
}

TEST(AdminTool, PasswordsFromStandardInput)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    const CliRun shortOne = cli(home, {"init", "--password-stdin"}, "short\n");
    EXPECT_EQ(shortOne.status, 1);
    // The refusal has to come before the index is created. Otherwise the init with a good password
    // that follows would meet a folder that is already set up and fail.
    EXPECT_FALSE(std::filesystem::exists(home / CacheStore::kIndexName)) << "nothing made for a refused password";

    // The input ends in a carriage return and a line feed, and the password is then checked
    // without either: both belong to the line end, not to the password.
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "first password\r\n").status, 0);
    EXPECT_TRUE(checkPassword(home, "first password"));
    const CliRun changed = cli(home, {"passwd"}, "second password\n");
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(changed.out.find("second password"), std::string::npos);
    EXPECT_FALSE(checkPassword(home, "first password"));
    EXPECT_TRUE(checkPassword(home, "second password"));
    // Empty input is a failure and not an empty password. The check after it shows that the hash
    // written by the earlier passwd is still in force.
    EXPECT_EQ(cli(home, {"passwd"}, "").status, 1) << "no password given";
    EXPECT_TRUE(checkPassword(home, "second password"));

    TempFolder other;
    EXPECT_EQ(cli(other.path() / "none", {"passwd"}, "third password\n").status, 1) << "no data folder";
}

TEST(AdminTool, ImportAddsObjectsAndUsers)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "import password\n").status, 0);
    std::filesystem::create_directories(scratch.path() / "in" / "bodies");
    std::ofstream(scratch.path() / "in" / "bodies" / "page.html") << "<h1>Привет</h1>";
    // The lines cover what the reader must tolerate: a blank line, a line ending in CR LF, and
    // objects without optional fields. Two objects carry the same five-byte body and one takes its
    // body from a file, so three objects need two content files.
    const std::string lines =
        R"({"user": "ivanov", "display_name": "Иванов Иван"})" "\n"
        "\n"
        R"({"url": "http://example.com/a b+c", "content_type": "text/plain", "body_base64": "aGVsbG8=", )"
        R"("user": "ivanov", "private": true, "cache_time": "2024-05-01 12:00:00", )"
        R"("last_modified": "2024-04-01 08:00:00", "expires": "2024-06-01 00:00:00"})" "\n"
        R"({"url": "http://example.com/page", "content_type": "text/html", "body_file": "bodies/page.html"})" "\r\n"
        R"({"url": "http://example.com/again", "content_type": "text/plain", "body_base64": "aGVsbG8="})" "\n";
    std::ofstream(scratch.path() / "in" / "objects.jsonl") << lines;
    const CliRun r = cli(home, {"import", (scratch.path() / "in" / "objects.jsonl").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 3 objects and 1 users.\n");
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 3);
    EXPECT_EQ(contentFiles(home), 2u) << "equal bodies share one file";

    CacheStore store(home);
    EXPECT_EQ(store.displayName("ivanov"), "Иванов Иван");
    // Rows ordered by id come back in the order of the input lines, so the first step reads the
    // object with all optional fields and the second the one from page.html. The missing time is
    // tested with IS NULL, because reading a NULL as an integer would look like 0.
    Statement q(store.db(), "SELECT url, private, cache_time, expires, last_modified IS NULL, size FROM objects ORDER BY id");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.textAt(0), "http://example.com/a b+c");
    EXPECT_EQ(q.int64At(1), 1);
    EXPECT_EQ(q.int64At(2), parseLocalTime("2024-05-01 12:00:00"));
    EXPECT_EQ(q.int64At(3), parseLocalTime("2024-06-01 00:00:00"));
    EXPECT_EQ(q.int64At(5), 5);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.int64At(4), 1) << "no last-modified time given";
    // The size is counted in UTF-8 bytes, not characters: each Cyrillic letter of the heading
    // takes two bytes, so the expected value comes from the string's byte length.
    EXPECT_EQ(q.int64At(5), static_cast<std::int64_t>(std::string("<h1>Привет</h1>").size()));
    // Only two of the three rows were read, so the query is still active. Resetting it ends its
    // read before the commands below work on the same index through connections of their own.
    q.reset();

    const CliRun list = cli(home, {"list", "--detailed"});
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("http://example.com/a b+c"), std::string::npos);
    EXPECT_NE(list.out.find("2024-05-01 12:00:00\t2024-04-01 08:00:00\tivanov"), std::string::npos) << list.out;

    // From standard input, body files are named relative to the working folder.
    const CliRun fromStdin = cli(home, {"import", "-"},
                              R"({"url": "http://example.com/stdin", "content_type": "text/plain", "body_base64": ""})");
    // This single line has no line end and its base64 text is empty. It is accepted all the same:
    // the last line needs no terminator, and an empty body is a valid body, unlike a missing one.
    EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 4);
}

TEST(AdminTool, ABadLineImportsNothingAndSaysWhere)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "import password\n").status, 0);
    // The file exists and is readable, so the two cases that point at it can fail only because of
    // the way the path leads there, not because nothing is found.
    std::ofstream(scratch.path() / "outside.txt") << "secret";
    std::filesystem::create_directories(scratch.path() / "in");
    std::filesystem::create_symlink(scratch.path() / "outside.txt", scratch.path() / "in" / "link.txt");
    const std::string good =
        R"({"url": "http://example.com/good", "content_type": "text/plain", "body_base64": "Z29vZA=="})";
    // message is the complete error text after the program's name, compared for equality below. A
    // change in wording, quoting or line counting shows up here.
    struct Case {
        std::string line;
        std::string message;
    };
    // The presence of "url" decides whether a line is an object. That is why the case with only a
    // content type is reported as an unknown field and not as a missing one. For the body, neither
    // source and both sources get the same message, since exactly one is required.
    const std::vector<Case> cases = {
        {"not json", "line 3: not a JSON object: a JSON object must start with '{' (column 1)"},
        {R"({"content_type": "text/plain", "body_base64": ""})", "line 3: unknown field \"content_type\" (an object needs \"url\")"},
        {R"({"url": "http://x/", "body_base64": ""})", "line 3: the field \"content_type\" is missing"},
        {R"({"url": "http://x/", "content_type": "a/b", "body_base64": "***"})",
         "line 3: \"body_base64\" is not valid base64"},
        {R"({"url": "http://x/", "content_type": "a/b"})",
         "line 3: an object needs exactly one of \"body_base64\" and \"body_file\""},
        {R"({"url": "http://x/", "content_type": "a/b", "body_base64": "", "body_file": "x"})",
         "line 3: an object needs exactly one of \"body_base64\" and \"body_file\""},
        {R"({"url": "http://x/", "content_type": "a/b", "body_file": "../outside.txt"})",
         "line 3: \"body_file\" must not lead out of the folder of the input: \"../outside.txt\""},
        {R"({"url": "http://x/", "content_type": "a/b", "body_file": "link.txt"})",
         "line 3: \"body_file\" is a symbolic link or passes through one: \"link.txt\""},
        {R"({"url": "http://x/", "content_type": "a/b", "body_file": "/etc/passwd"})",
         "line 3: \"body_file\" must name a file relative to the folder of the input"},
        {R"({"url": "http://x/", "content_type": "a/b", "body_file": "missing.bin"})",
         "line 3: \"body_file\" is not a readable file: \"" + (scratch.path() / "in" / "missing.bin").string() + "\""},
        {R"({"url": "http://x/", "content_type": "a/b", "body_base64": "", "private": "yes"})",
         "line 3: the field \"private\" must be true or false"},
        {R"({"url": "http://x/", "content_type": "a/b", "body_base64": "", "expires": "tomorrow"})",
         "line 3: the field \"expires\" is not a time \"YYYY-MM-DD hh:mm:ss\": \"tomorrow\""},
        {R"({"url": "http://x/", "content_type": "a/b", "body_base64": "", "colour": "red"})",
         "line 3: unknown field \"colour\""},
        {R"({"user": "", "display_name": "Никто"})", "line 3: the field \"user\" is empty"},
        {R"({"user": "petrov"})", "line 3: the field \"display_name\" is missing"},
        {R"({"url": "", "content_type": "a/b", "body_base64": ""})", "line 3: the field \"url\" is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const auto file = scratch.path() / "in" / "bad.jsonl";
        std::ofstream(file, std::ios::trunc) << good << "\n" << good << "\n" << c.line << "\n" << good << "\n";
        const CliRun r = cli(home, {"import", file.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qorvan-admin: " + c.message + "\n");
        // All cases share one data folder, so a leftover from any of them would also be seen by
        // the cases after it.
        EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 0);
        EXPECT_EQ(contentFiles(home), 0u);
    }
}

// Stored texts come from whoever filled the cache: none of their control characters may reach
// the administrator's terminal, where they would move the cursor, retitle the window or worse.
TEST(AdminTool, ListShowsControlCharactersEscaped)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    // The store is filled directly, not through the import command, so the hostile bytes are in it
    // whatever an importer might do with them. They cover a window title sequence, a clear-screen
    // sequence, a lone 0x9b byte, line ends and a C1 control written as two UTF-8 bytes.
    makeStore(home, {{"http://evil.example.com/\x1b]0;owned\x07x\x9b\r\n/y", "text/html\x1b[2J", "b",
                      "iv\x1b[31manov\xc2\x9b"},
                     {"http://fine.example.com/Привет", "text/plain", "c", "petrov"}});
    const CliRun r = cli(home, {"list", "--detailed"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char c : r.out) {
        const auto u = static_cast<unsigned char>(c);
        // Tab and line feed are let through because the listing uses them between fields and
        // lines. The test for 0x9b looks at single bytes, so the printable sample text must not
        // contain a letter whose encoding has that byte, such as the Cyrillic capital El (D0 9B);
        // the letters used here do not.
        EXPECT_FALSE((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f || u == 0x9b)
            << "control character " << int(u) << " in " << r.out;
    }
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << "a C1 control in UTF-8 form";
    // Each control byte turns into one question mark, so 0x9b, CR and LF give three in a row. The
    // literal is split because two question marks followed by a slash form a trigraph, which some
    // language modes would read as a backslash.
    EXPECT_NE(r.out.find("http://evil.example.com/?]0;owned?x??" "?/y"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("text/html?[2J"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("iv?[31manov?"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("http://fine.example.com/Привет"), std::string::npos) << "printable text stays as it is";
    // Four lines: the header and one a object, whatever the URLs held.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

// A body file is opened once, when its bytes are read, following no link on the way: a file
// swapped for a link after the line was read, or reached through a linked folder, is never
// stored. The same with openat2 and with the component-by-component open of older kernels.
TEST(AdminTool, ImportFollowsNoLinkToABodyFile)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "import password\n").status, 0);
    const auto in = scratch.path() / "in";
    std::filesystem::create_directories(in / "real");
    std::ofstream(scratch.path() / "secret.txt") << "the secret";
    std::ofstream(in / "real" / "body.txt") << "a body";
    std::ofstream(in / "good.txt") << "a body";
    std::filesystem::create_directory_symlink(in / "real", in / "linked");
    // Opening a fifo for reading normally blocks until a writer appears, and none does here. An
    // import that opened it in the ordinary way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0600), 0);
    const auto file = in / "objects.jsonl";
    auto line = [](const std::string &body) {
        return R"({"url": "http://example.com/x", "content_type": "text/plain", "body_file": ")" + body + "\"}\n";
    };
    // swapForLink says whether the hook replaces the body file with a link during the import. The
    // other cases are wrong from the start and leave the hook without effect.
    struct Case {
        std::string body;
        bool swapForLink;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"real/body.txt", true, "line 2: \"body_file\" is a symbolic link or passes through one: \"real/body.txt\""},
        {"linked/body.txt", false,
         "line 2: \"body_file\" is a symbolic link or passes through one: \"linked/body.txt\""},
        {"fifo", false, "line 2: \"body_file\" is not a regular file: \"fifo\""},
        {"real", false, "line 2: \"body_file\" is not a regular file: \"real\""},
    };
    // Every case runs twice, once for each way of opening, and must give the same message. The
    // switch outlives a single run of the tool, so it is set back after the loop.
    for (const bool openat2 : {true, false}) {
        setOpenat2DisabledForTesting(!openat2);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.body + (openat2 ? " (openat2)" : " (by components)"));
            std::ofstream(file, std::ios::trunc) << line("good.txt") << line(c.body);
            // The expected number is taken anew for each case because the successful import at the
            // end of the first round leaves two objects behind for the second.
            const std::int64_t before = count(home, "SELECT count(*) FROM objects");
            // The hook captures the current case and local paths by reference. It has to be
            // cleared right after the run, before those references go out of scope.
            setImportHookForTesting([&] {
                if (!c.swapForLink)
                    return;
                std::filesystem::remove(in / "real" / "body.txt");
                std::filesystem::create_symlink(scratch.path() / "secret.txt", in / "real" / "body.txt");
            });
            const CliRun r = cli(home, {"import", file.string()});
            setImportHookForTesting({});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "qorvan-admin: " + c.message + "\n");
            EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), before);
            // None or one, depending on the round: every allowed body is the text "a body", so
            // once an import has succeeded there is one shared file. A second file would mean that
            // the secret had been stored.
            EXPECT_LE(contentFiles(home), 1u);
            // remove takes away the link itself, not its target. Without this step, the stream
            // below would follow the link and overwrite secret.txt, and the next round would no
            // longer test what it should.
            std::filesystem::remove(in / "real" / "body.txt");
            std::ofstream(in / "real" / "body.txt") << "a body";
        }
        // A plain file beneath the folder, in a folder of its own, is read.
        std::ofstream(file, std::ios::trunc) << line("real/body.txt") << line("./real//body.txt");
        // Both lines name the same file, the second with a leading dot and a doubled slash, which
        // must not count as leaving the folder or passing through a link.
        const CliRun ok = cli(home, {"import", file.string()});
        EXPECT_EQ(ok.status, 0) << ok.err;
    }
    setOpenat2DisabledForTesting(false);
    // Two rounds with two objects each make four, and the failed cases add none. All four share
    // one body, hence one content file.
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 4);
    EXPECT_EQ(contentFiles(home), 1u);
}

// A large import commits in batches, so that a delete from another program goes through while
// the import still runs, instead of waiting for its end (or failing as "locked" after 10 s).
// The import runs as a second process, as the tool does beside a viewer.
TEST(AdminTool, ADeleteGoesThroughWhileAnImportRuns)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "import password\n").status, 0);
    // The object to be deleted is the only one in the store before the import starts. Any count
    // above 1 therefore means that part of the import has been committed and is visible to other
    // connections.
    const std::int32_t victim = addObjects(home, {{"http://example.com/victim"}}).front();
    constexpr int kLines = 20000;
    const auto file = scratch.path() / "big.jsonl";
    {
        std::ofstream f(file);
        // The bodies repeat after fifty lines, so the import adds many records but few content
        // files.
        for (int i = 0; i < kLines; ++i)
            f << R"({"url": "http://import.example.com/)" << i << R"(", "content_type": "text/plain", "body_base64": ")"
              << QByteArray::number(i % 50).toBase64().toStdString() << "\"}\n";
    }
    pid_t pid = spawnTool(home, {"import", file.string()});
    ASSERT_GT(pid, 0);

    CacheStore store(home);
    auto objects = [&] {
        Statement q(store.db(), "SELECT count(*) FROM objects");
        q.step();
        return q.int64At(0);
    };
    bool deletedDuringImport = false;
    int status = 0;
    for (;;) {
        const std::int64_t seen = objects();
        // The window is open from the first committed batch until the last: 2 to 20000 objects,
        // since the finished import plus the victim would make 20001. Outside it the loop polls
        // again, or stops when the child has ended.
        if (seen > 1 && seen < kLines + 1) {
            ASSERT_TRUE(store.remove(victim));
            // Fewer than all: the import had not ended when the delete was committed.
            deletedDuringImport = objects() < kLines;
            break;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been collected, so the pid is set to 0 to keep the code after the loop
            // from waiting for it a second time.
            pid = 0;
            break;
        }
        ::usleep(1000);
    }
    if (pid != 0)
        ::waitpid(pid, &status, 0);
    EXPECT_TRUE(deletedDuringImport) << "the import's objects appeared only at its end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The victim is gone and every imported line is there: the delete neither stopped the import
    // nor made it lose a batch.
    EXPECT_EQ(objects(), kLines);
    EXPECT_FALSE(store.content(victim));
}

// A failure after some batches were committed takes them back: the import stays all or nothing.
TEST(AdminTool, AFailedImportTakesBackItsEarlierBatches)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "import password\n").status, 0);
    addObjects(home, {{"http://example.com/kept", "text/plain", "shared body"}});
    const auto file = scratch.path() / "big.jsonl";
    // Two full batches and ten lines more, so at least two batches are complete before the last
    // line fails. With fewer lines than one batch, an ordinary rollback would be enough and the
    // test would prove little.
    const size_t lines = kImportBatchObjects * 2 + 10;
    {
        std::ofstream f(file);
        // Every third object repeats the body of the object stored beforehand, while the others
        // bring new ones. Taking the import back must delete the new files but leave the shared
        // one, which the kept object still uses.
        for (size_t i = 0; i < lines; ++i)
            f << R"({"url": "http://import.example.com/)" << i << R"(", "content_type": "text/plain", "body_base64": ")"
              << QByteArray(i % 3 == 0 ? "shared body" : std::to_string(i % 40).c_str()).toBase64().toStdString() << "\"}\n";
        f << R"({"user": "ivanov", "display_name": "Иванов"})" "\n";
        f << R"({"url": "http://import.example.com/last", "content_type": "text/plain", "body_file": "missing"})" "\n";
    }
    const CliRun r = cli(home, {"import", file.string()});
    EXPECT_EQ(r.status, 1);
    // The objects fill the first lines, the user record is on line lines + 1 and the bad object on
    // line lines + 2.
    EXPECT_NE(r.err.find("line " + std::to_string(lines + 2) + ": \"body_file\" is not a readable file"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 1);
    // The user record stood before the failing line, so it has to be taken back together with the
    // objects.
    EXPECT_EQ(count(home, "SELECT count(*) FROM users"), 0);
    EXPECT_EQ(contentFiles(home), 1u) << "the content that the kept object shares stays";
}

// A writer killed halfway (here: a second process that ends without committing) leaves content
// files that no object names; the next start of the store removes them, but never the files
// of a writer that is still running.
TEST(AdminTool, TheStoreRemovesWhatAKilledImportLeft)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "import password\n").status, 0);
    addObjects(home, {{"http://example.com/kept", "text/plain", "kept body"}});
    ASSERT_EQ(contentFiles(home), 1u);

    // Writes three contents and either dies at once or waits for a byte on go before it
    // commits; tells on ready when its files are placed.
    auto writer = [&](bool commit, int ready, int go) {
        // The child opens its own store after the fork, because an SQLite connection must not be
        // carried across one. The child leaves only through _exit, so that it neither runs
        // destructors nor goes on with the remaining tests.
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        CacheStore store(home);
        StoreWriter w(store);
        for (int i = 0; i < 3; ++i) {
            // The ending differs between the two writers, so the second one brings three new
            // bodies and cannot share files with the first or with the kept object.
            const std::string body = "body " + std::to_string(i) + (commit ? " kept" : " lost");
            NewObject o;
            const std::string url = "http://example.com/" + body;
            o.url = url;
            o.contentType = "text/plain";
            o.content = w.addContent(body.data(), body.size());
            w.addObject(o);
        }
        // By this point all three contents have been added but nothing is committed, which is the
        // state the parent wants to look at. The exit codes 3 and 4 tell a failed pipe from a
        // normal end.
        if (ready >= 0 && ::write(ready, "r", 1) != 1)
            ::_exit(3);
        if (!commit)
            ::_exit(0);  // as a kill would: no rollback, no clean-up
        char c = 0;
        // Blocks until the parent has done its checks, which keeps the writer, and with it its
        // lock, alive for exactly that time.
        if (::read(go, &c, 1) != 1)
            ::_exit(4);
        w.commit();
        ::_exit(0);
    };
    const pid_t killed = writer(false, -1, -1);
    int status = 0;
    ::waitpid(killed, &status, 0);
    // An assertion, since the counts below make sense only if the child got as far as its
    // deliberate exit.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Named temporary files of a writer that could not write unnamed ones.
    std::ofstream(home / CacheStore::kContentFolder / ".import-Ab12Cd") << "half a body";
    std::ofstream(home / CacheStore::kContentFolder / "01" / "00000001.Xy34Zw") << "half a body";
    // Seven files in all: the kept body, three bodies of the dead writer, the two temporary files
    // made by hand and the marker. contentFiles opens no store, so this count itself sweeps
    // nothing away.
    EXPECT_EQ(contentFiles(home), 1u + 3 + 2 + 1) << "a marker and what the killed writer left";

    {
        CacheStore store(home);
        // Opening the store is the whole clean-up: of the seven files only the one that the index
        // names is left.
        EXPECT_EQ(contentFiles(home), 1u);
        EXPECT_TRUE(std::filesystem::exists(store.content(1)->file)) << "a file the index names stays";
    }

    // A writer that runs: the next start leaves its files alone, and no wait for its lock.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t running = writer(true, ready[1], go[0]);
    char c = 0;
    // Waits for the writer's byte. Without it the count below could be taken before the three
    // files are in place.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const size_t whileRunning = contentFiles(home);
    // The kept body, the three uncommitted bodies and the marker of the running writer.
    EXPECT_EQ(whileRunning, 1u + 3 + 1);
    { CacheStore store(home); }
    EXPECT_EQ(contentFiles(home), whileRunning);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::waitpid(running, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
    { CacheStore store(home); }
    // One kept body and three committed ones. The marker, which was the fifth file while the
    // writer ran, has gone.
    EXPECT_EQ(contentFiles(home), 4u);
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 4);
}

// Files that the index does not name go at every start while no writer runs, marker or none
// (a killed import of an earlier version, a file put there by hand); a folder found clean is
// read again once something in it changes.
TEST(AdminTool, EveryStartRemovesFilesTheIndexDoesNotName)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "sweep password\n").status, 0);
    addObjects(home, {{"http://example.com/a", "text/plain", "body a"}, {"http://example.com/b", "text/plain", "body b"}});
    ASSERT_EQ(contentFiles(home), 2u);
    const auto content = home / CacheStore::kContentFolder;
    // No stored body put anything here; the folder is made by hand so that the sweep has to look
    // at folders and not only at paths known from the index.
    std::filesystem::create_directories(content / "ff");
    std::ofstream(content / "ff" / "000000ff") << "nobody's";
    std::ofstream(content / ".import-Ab12Cd") << "half a body";
    { CacheStore store(home); }
    EXPECT_EQ(contentFiles(home), 2u);

    // Settled folders are noted as clean at the next start; a file put in one later still goes.
    for (const auto &e : std::filesystem::directory_iterator(content))
        std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    { CacheStore store(home); }
    EXPECT_EQ(count(home, "SELECT count(*) FROM meta WHERE key = 'swept_content_folders'"), 1);
    std::ofstream(content / "01" / "00000001.Xy34Zw") << "half a body";
    // The earlier file of this name was swept away, so creating it again adds an entry to the
    // folder and renews the folder's time. Overwriting a file that still existed would not have
    // done that.
    std::ofstream(content / "ff" / "000000ff") << "nobody's again";
    // The name has the same shape as that of a real content file, so only a look into the index
    // can show that it does not belong.
    std::ofstream(content / "02" / "00000003") << "named by no record";
    { CacheStore store(home); }
    EXPECT_EQ(contentFiles(home), 2u);
    CacheStore store(home);
    // The sweep must not take too much either: both original objects still lead to files that
    // exist.
    for (const std::int32_t handle : {1, 2}) {
        const auto object = store.content(handle);
        ASSERT_TRUE(object) << handle;
        EXPECT_TRUE(std::filesystem::exists(object->file)) << handle;
    }
}

// check verifies the store; --repair makes the derived data anew, and damage to the objects
// themselves is reported as what no repair mends.
TEST(AdminTool, CheckFindsAndMendsDerivedData)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "check password\n").status, 0);
    std::vector<FixtureObject> fixture;
    // Enough objects for more than one listing block, since blocks 0 and 1 are both damaged below.
    // There are only ten bodies, each six bytes long, such as "body 4", which the message about
    // the cut file relies on.
    for (int i = 0; i < 2100; ++i)
        fixture.push_back({"http://example.com/" + std::to_string(i), "text/plain", "body " + std::to_string(i % 10)});
    addObjects(home, fixture);
    const CliRun sound = cli(home, {"check"});
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
    EXPECT_EQ(sound.out, "The store is sound.\n");

    {
        // The damage is done through a bare database connection in a scope of its own, so it is
        // closed before check opens the store.
        Database db((home / CacheStore::kIndexName).string(), false);
        // Two kinds of block damage: block 1 loses its last three bytes and block 0 disappears
        // entirely. Both must be reported in the same words.
        db.exec("UPDATE listing_blocks SET entries = substr(entries, 1, length(entries) - 3) WHERE block = 1");
        db.exec("DELETE FROM listing_blocks WHERE block = 0");
        db.exec("INSERT INTO contents(hash, size) VALUES(x'00', 4)");
    }
    std::filesystem::create_directories(home / CacheStore::kContentFolder / "ff");
    std::ofstream(home / CacheStore::kContentFolder / "ff" / "000000ff") << "nobody's";
    const CliRun found = cli(home, {"check"});
    // Four faults are expected: two listing blocks, one content record without an object and one
    // file without a record. Finding them is a failure status even though all of them can be
    // mended.
    EXPECT_EQ(found.status, 1);
    for (const char *part : {"Listing block 0 does not agree with the objects\n",
                             "Listing block 1 does not agree with the objects\n",
                             "1 content records are used by no object\n",
                             "1 files in the content folder are named by no record\n",
                             "4 faults in derived data; 'check --repair' mends them.\n"})
        EXPECT_NE(found.out.find(part), std::string::npos) << part << " in " << found.out;
    EXPECT_TRUE(std::filesystem::exists(home / CacheStore::kContentFolder / "ff" / "000000ff")) << "check alone changes nothing";

    const CliRun repaired = cli(home, {"check", "--repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.out;
    EXPECT_NE(repaired.out.find("Listing block 1 does not agree with the objects: made anew"), std::string::npos);
    EXPECT_NE(repaired.out.find("4 faults in derived data, 4 mended."), std::string::npos) << repaired.out;
    // A plain check after the repair is the real proof, as it compares everything again and does
    // not rely on what the repair said of itself.
    EXPECT_EQ(cli(home, {"check"}).out, "The store is sound.\n");
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 2100);

    // The objects themselves: a cut content file and an object's damaged fields.
    {
        CacheStore store(home);
        // Cut from six bytes to one. Several objects share this file, but it counts as one fault;
        // together with the fields of object 7 that gives the two faults expected below.
        std::filesystem::resize_file(store.content(5)->file, 1);
        Database db((home / CacheStore::kIndexName).string(), false);
        db.exec("UPDATE objects SET listing = x'01' WHERE id = 7");
    }
    const CliRun damaged = cli(home, {"check", "--repair"});
    // Repair was asked for, yet the status stays 1, because a lost body or lost fields cannot be
    // derived from anything else in the store.
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.out.find("Cache object 7 has no valid listing fields"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("holds 1 bytes instead of 6"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("2 faults in the objects themselves, which no repair can mend"), std::string::npos)
        << damaged.out;
    EXPECT_EQ(cli(home, {"check", "--fix"}).status, 2);
}

TEST(AdminTool, DemoFillsTheStoreWithEveryKindOfObject)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    ASSERT_EQ(cli(home, {"init", "--password-stdin"}, "demo password\n").status, 0);
    const CliRun r = cli(home, {"demo", "400"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 400);
    const CliRun stats = cli(home, {"stats"});
    ASSERT_EQ(stats.status, 0);
    // Each letter stands in the statistics as a space, the letter, an equals sign and a count. A
    // kind without objects would print a count of 0, which is what the search rules out.
    for (const char c : std::string("TDSINAMZBEUVL"))
        EXPECT_EQ(stats.out.find(std::string(" ") + c + "=0"), std::string::npos) << c << " missing in " << stats.out;
    const std::int64_t privates = count(home, "SELECT count(*) FROM objects WHERE private = 1");
    const std::int64_t stale =
        count(home, ("SELECT count(*) FROM objects WHERE expires <= " + std::to_string(nowSeconds())).c_str());
    // The limits are wide on purpose: they ask for a plausible share of private and stale objects
    // among the 400, not for exact numbers that any change to the generator would upset.
    EXPECT_GT(privates, 4);
    EXPECT_LT(privates, 60);
    EXPECT_GT(stale, 10);
    EXPECT_LT(stale, 100);
    // Eleven users own objects while only ten names are expected below, so the list also gets a
    // user without a display name.
    EXPECT_EQ(count(home, "SELECT count(DISTINCT user_id) FROM objects"), 11);
    // Ten display names, in Cyrillic: more bytes than characters.
    EXPECT_EQ(count(home, "SELECT count(*) FROM users WHERE length(display_name) < length(CAST(display_name AS BLOB))"),
              10);
    EXPECT_GE(count(home, "SELECT count(DISTINCT substr(url, 1, instr(substr(url, 9), '/') + 8)) FROM objects"), 35);
    EXPECT_GT(count(home, "SELECT count(*) FROM objects WHERE url LIKE '%+%' AND url LIKE '% %'"), 0);
    EXPECT_GT(count(home, "SELECT count(*) FROM objects WHERE url LIKE '%?%'"), 0);
    EXPECT_GT(count(home, "SELECT count(*) FROM objects WHERE url LIKE '%новости%' OR url LIKE '%архив%'"), 0);
    // Equality says two things: 400 objects are enough for each demo content to be used at least
    // once, and no content is stored twice.
    EXPECT_EQ(contentFiles(home), demoContents().size()) << "contents are shared between objects";

    // A second run adds objects, not contents.
    ASSERT_EQ(cli(home, {"demo", "10", "--seed", "7"}).status, 0);
    EXPECT_EQ(count(home, "SELECT count(*) FROM objects"), 410);
    EXPECT_EQ(contentFiles(home), demoContents().size());
}

TEST(AdminTool, BadArgumentsGiveUsageErrors)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    // status separates two kinds of failure: 2 for a command line that is wrong in itself, 1 for a
    // correct one that could not be carried out.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errPart;
    };
    // The data folder is not created in this test, so cases with status 2 show that arguments are
    // judged before the store is looked for. The last case has neither a store nor an input file,
    // and the store is reported first.
    const std::vector<Case> cases = {
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"demo"}, 2, "demo needs the number of objects"},
        {{"demo", "many"}, 2, "The number of objects must be a whole number, not 'many'"},
        {{"demo", "-5"}, 2, "must be a whole number"},
        {{"demo", "5", "--colour"}, 2, "unknown option '--colour' for demo"},
        {{"init", "--password"}, 2, "unknown option '--password' for init"},
        {{"import"}, 2, "import needs one file name"},
        {{"list", "-x"}, 2, "unknown option '-x' for list"},
        {{"stats"}, 1, "There is no cache store in"},
        {{"import", "/nonexistent/file.jsonl"}, 1, "There is no cache store"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const CliRun r = cli(home, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    }
    const CliRun help = cli(home, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: qorvan-admin"), std::string::npos);
}

// The installed program, with the password on a pipe as a script would give it.
TEST(AdminTool, TheProgramReadsItsPasswordFromStandardInput)
{
    TempFolder scratch;
    const auto home = scratch.path() / "gate";
    // Runs the program once with input on its standard input and gives its exit status, or -1 if
    // it did not end by itself. The parent closes its write end before waiting; otherwise a child
    // that reads to the end of its input and the parent would wait for each other.
    auto run = [&](std::vector<std::string> args, const std::string &input) {
        int pipeIn[2];
        EXPECT_EQ(::pipe(pipeIn), 0);
        const pid_t pid = spawnTool(home, args, pipeIn[0], pipeIn[1]);
        EXPECT_GT(pid, 0);
        ::close(pipeIn[0]);
        // A password line is far smaller than a pipe's buffer, so one write takes it whole and
        // does not wait for the child to read.
        EXPECT_EQ(::write(pipeIn[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(pipeIn[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run({"init", "--password-stdin"}, "piped password\n"), 0);
    EXPECT_TRUE(checkPassword(home, "piped password"));
    EXPECT_EQ(run({"bogus"}, ""), 2);
    // This run depends on the first one: the folder is set up already, so init fails with status 1
    // and not with a usage error.
    EXPECT_EQ(run({"init"}, ""), 1);
}

// The demo contents must be what their content types say: a viewer has to open them.
TEST(DemoContents, ImagesDecode)
{
    struct Case {
        const char *format;
        ByteString bytes;
        int width, height;
    };
    // Every picture is wider than it is high, so swapped dimensions in a header cannot go
    // unnoticed.
    const std::vector<Case> cases = {
        {"PNG", makePng(96, 64), 96, 64},
        {"GIF", makeGif(64, 48), 64, 48},
        {"JPEG", makeJpeg(96, 64), 96, 64},
        {"BMP", makeBmp(33, 24), 33, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        QImage image;
        ASSERT_TRUE(image.loadFromData(QByteArray(reinterpret_cast<const char *>(c.bytes.data()),
                                                  static_cast<qsizetype>(c.bytes.size())),
                                       c.format));
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
        // The picture's disc is in the middle, its gradient at the corners.
        const QRgb middle = image.pixel(c.width / 2, c.height / 2);
        // Limits instead of exact colours, because JPEG is lossy and GIF works with a palette.
        // Strong red and green with little blue, against little red near the corner, also shows a
        // wrong channel order or a picture that decodes to one flat colour.
        EXPECT_GT(qRed(middle), 200);
        EXPECT_GT(qGreen(middle), 150);
        EXPECT_LT(qBlue(middle), 100);
        EXPECT_LT(qRed(image.pixel(1, 1)), 100);
    }
}

// Puts the number together byte by byte, so neither the byte order nor the alignment rules of the
// machine matter: 50 4b 05 06 gives 0x06054b50. The top byte is widened to unsigned first, since
// shifting a value of 0x80 or more by 24 would not fit a signed int. The caller must make sure
// that four bytes are there.
std::uint32_t le32(const ByteString &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
unsigned le16(const ByteString &b, size_t at)
{
    return b[at] | (b[at + 1] << 8);
}

TEST(DemoContents, ArchivesHoldTheirEntriesWithRightChecksums)
{
    const ByteString a = {'h', 'e', 'l', 'l', 'o'};
    const ByteString big(70000, 'x');  // more than one stored deflate block
    const ByteString zip = makeZip({{"a.txt", a}, {"папка/b.bin", big}});
    // From the end record through the central directory to each local header.
    const size_t end = zip.size() - 22;
    ASSERT_EQ(le32(zip, end), 0x06054b50u);
    ASSERT_EQ(le16(zip, end + 10), 2u);
    // The end record holds the offset of the central directory at 16. Each directory entry in turn
    // holds at 42 the offset of its local header, so a wrong offset at either level is caught by a
    // signature check.
    size_t at = le32(zip, end + 16);
    for (const auto &[name, data] : std::vector<std::pair<std::string, ByteString>>{{"a.txt", a}, {"папка/b.bin", big}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(le32(zip, at), 0x02014b50u);
        EXPECT_EQ(le32(zip, at + 16), crc32(data.data(), data.size()));
        EXPECT_EQ(le32(zip, at + 24), data.size());
        const unsigned nameLen = le16(zip, at + 28);
        EXPECT_EQ(std::string(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                              zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + nameLen)),
                  name);
        const size_t local = le32(zip, at + 42);
        ASSERT_EQ(le32(zip, local), 0x04034b50u);
        // A local header has 30 fixed bytes, then a name and an extra field whose lengths it gives
        // at 26 and 28. The data behind it is compared directly with the input, which works
        // because the entries are stored without compression.
        const size_t dataAt = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), zip.begin() + static_cast<std::ptrdiff_t>(dataAt)));
        // 46 fixed bytes and the name make up one directory entry here. An extra field or comment
        // would shift the next entry, and the signature check at the top of the loop would then
        // fail.
        at += 46 + nameLen;
    }

    const ByteString gz = makeGzip(big, "b.bin");
    ASSERT_EQ(gz[0], 0x1f);
    ASSERT_EQ(gz[1], 0x8b);
    // The last eight bytes of a gzip file are the checksum and the length of the uncompressed
    // data, so both are read from the end.
    EXPECT_EQ(le32(gz, gz.size() - 8), crc32(big.data(), big.size()));
    EXPECT_EQ(le32(gz, gz.size() - 4), big.size());
    // Stored deflate blocks: walk them and collect the bytes.
    size_t p = 10 + std::string("b.bin").size() + 1;
    ByteString inflated;
    // A stored block holds at most 65535 bytes, so the 70000 bytes need at least two blocks and
    // the loop really has to go on past the first. Bit 0 of a block's first byte marks the last
    // one.
    for (bool last = false; !last;) {
        last = gz[p] & 1;
        ASSERT_EQ(gz[p] & 6, 0) << "stored block";
        const unsigned len = le16(gz, p + 1);
        // The length is followed by its complement: a length of 65535 has 0 beside it.
        EXPECT_EQ(le16(gz, p + 3), (~len) & 0xffffu);
        inflated.insert(inflated.end(), gz.begin() + static_cast<std::ptrdiff_t>(p + 5),
                        gz.begin() + static_cast<std::ptrdiff_t>(p + 5 + len));
        // Five bytes of header, one for the flags and two each for the length and its complement,
        // then the data. Stored data ends on a byte boundary, so the next block starts right
        // there.
        p += 5 + len;
    }
    EXPECT_EQ(inflated, big);
    // The last block has to end exactly where the eight bytes of checksum and length begin, with
    // nothing in between.
    EXPECT_EQ(p, gz.size() - 8);
}

TEST(DemoContents, DocumentsAndMediaHaveConsistentStructure)
{
    // PDF: every cross-reference offset points at its object.
    const ByteString pdfBytes = makePdf("Title (with parens)", "line");
    const std::string pdf(pdfBytes.begin(), pdfBytes.end());
    ASSERT_EQ(pdf.rfind("%PDF-1.4", 0), 0u);
    const size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    const size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(pdf.compare(xref, 4, "xref"), 0);
    for (int obj = 1; obj <= 6; ++obj) {
        // The table head "xref", "0 7" takes 9 bytes and each entry exactly 20. Entry 0 is the
        // free one, so object 1 has its entry at 9 + 20 = 29 bytes after the start of the table.
        const size_t entry = xref + std::string("xref\n0 7\n").size() + 20 * static_cast<size_t>(obj);
        const size_t offset = std::stoul(pdf.substr(entry, 10));
        // The number plus six characters is the length of, say, "1 0 obj". Comparing at the exact
        // offset shows that it leads to the object's first character and not merely near it.
        EXPECT_EQ(pdf.compare(offset, std::to_string(obj).size() + 6, std::to_string(obj) + " 0 obj"), 0) << obj;
    }
    const size_t lengthAt = pdf.find("/Length ");
    const size_t declared = std::stoul(pdf.substr(lengthAt + 8));
    const size_t streamAt = pdf.find("stream\n", lengthAt) + 7;
    // The declared length must lead from the first byte of the stream straight to the word
    // endstream; one byte too many or too few fails.
    EXPECT_EQ(pdf.compare(streamAt + declared, 9, "endstream"), 0);

    // RIFF files: sizes add up, chunk by chunk.
    for (const auto &[what, riff] : std::vector<std::pair<std::string, ByteString>>{{"WAV", makeWav(250)},
                                                                                   {"AVI", makeAvi(48, 32, 5)}}) {
        SCOPED_TRACE(what);
        // The size field of a RIFF file leaves out the four-letter tag and itself, hence the 8.
        EXPECT_EQ(le32(riff, 4) + 8, riff.size());
    }
    const ByteString avi = makeAvi(48, 32, 5);
    const std::string text(avi.begin(), avi.end());
    const size_t movi = text.find("movi");
    const size_t idx1 = text.find("idx1");
    ASSERT_NE(movi, std::string::npos);
    ASSERT_NE(idx1, std::string::npos);
    for (unsigned f = 0; f < 5; ++f) {
        // The index has an 8-byte chunk header and 16 bytes per frame. The offset at 8 within an
        // entry counts from the "movi" tag, not from the start of the file.
        const size_t entry = idx1 + 8 + 16 * f;
        const size_t chunk = movi + le32(avi, entry + 8);
        EXPECT_EQ(text.compare(chunk, 4, "00db"), 0) << f;
        // A row of 48 pixels at three bytes is 144 bytes, already a multiple of four, so no
        // padding enters: 144 times 32 rows gives 4608 bytes per frame.
        EXPECT_EQ(le32(avi, chunk + 4), (48 * 3) * 32u);
    }

    const ByteString swf = makeSwf(320, 240);
    EXPECT_EQ(std::string(swf.begin(), swf.begin() + 3), "FWS");
    // An uncompressed SWF file, which the letters FWS stand for, gives its full length at 4,
    // header included, unlike RIFF above.
    EXPECT_EQ(le32(swf, 4), swf.size());
    const ByteString elf = makeElf();
    EXPECT_EQ(std::string(elf.begin() + 1, elf.begin() + 4), "ELF");
}

#if defined(__x86_64__) && defined(__linux__)
// Built only for the platform whose machine code and system calls the tiny program can use;
// elsewhere the test does not exist and does not show as skipped.
TEST(DemoContents, TheExecutableRuns)
{
    TempFolder scratch;
    const ByteString elf = makeElf();
    const auto path = scratch.path() / "tiny";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(elf.data()),
                                                  static_cast<std::streamsize>(elf.size()));
    ::chmod(path.c_str(), 0700);
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    // The kernel loads the file directly with no shell in between, so a damaged header shows up as
    // a failed spawn and is not run as a script.
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
