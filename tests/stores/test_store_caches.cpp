// Squid's and Apache's caches as stores, over cache folders written the way those servers write
// them: the listing through the administration object, read, delete, the index, and the files
// that must not be listed.
#include "adminfixture.h"
#include "nginxfixture.h"

#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/base/clock.h"
#include "admin/object/serverconfig.h"
#include "admin/stores/apache/apachecache.h"
#include "admin/stores/apache/headerfile.h"
#include "admin/stores/common/filestore.h"
#include "admin/stores/sqlite/store.h"
#include "admin/stores/squid/squidcache.h"
#include "admin/stores/squid/swapfile.h"
#include "admin/tools/cli.h"
#include "automation/automation.h"
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <stdlib.h>
#include <sys/stat.h>

using namespace ostrelo::automation;
using namespace ostrelo::admin;
using namespace ostrelo::admin::testing;
namespace fs = std::filesystem;

namespace {

// Builds a complete reply head ending in the blank line. The extra text goes in just before that
// line, so it has to consist of whole header lines with their own CRLF. The Last-Modified value is
// the instant 784111777, which the detailed listings print as 1994-11-06 08:49:37 in UTC.
std::string reply(const std::string &type, std::size_t length, const std::string &extra = {})
{
    return "HTTP/1.1 200 OK\r\nServer: origin\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(length) + "\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n" + extra + "\r\n";
}

// Gives a test a scratch folder with two siblings, home for configuration and index and cache for
// the files under test, plus a fixed clock. A test first writes cache files, then a configuration,
// and then either connects the administration object or runs the tool. The configuration has to
// exist before connecting, because that is where the store kind and its folder come from.
class FileCacheTest : public ::testing::Test {
protected:
    // What one run of the tool left behind: its exit status and everything it printed, with the
    // two streams kept apart so that a test can require one of them to be empty.
    struct CliRun {
        int status;
        std::string out, err;
    };
    // Runs the tool in this process, not as a child, so the fixed clock and the registered classes
    // apply to it too. Its input stream is empty.
    CliRun cli(std::vector<std::string> args) const
    {
        // The option goes in front of the command, so {"list"} becomes --home, the folder, list,
        // and the tool works on the scratch home.
        args.insert(args.begin(), {"--home", home().string()});
        std::istringstream in;
        std::ostringstream out, err;
        const int status = runCli(args, in, out, err);
        return {status, out.str(), err.str()};
    }

    // Sets process-wide state that TearDown takes back. The home folder is not created here: the
    // tests that drive the tool make it themselves before the first command.
    void SetUp() override
    {
        coInitialize();
        // The path is a temporary that lives until the call ends, which is enough because setenv
        // copies the string. The 1 replaces a value that the environment already has.
        setenv("QORVAN_GATE_HOME", home().c_str(), 1);
        // With time standing still, an expiry of kNow + 600 stays exactly 600 seconds away however
        // long the test takes, and the freshness figures can be compared as exact numbers.
        setClockForTesting([] { return kNow; });
        registerAdminClass();
        ostrelo::stream::registerStreamClass();
        fs::create_directories(cache());
    }
    // The clock, the environment variable and the COM initialization belong to the process, and
    // GoogleTest runs the tests of a program in one process by default, so they would leak into
    // the next test. The scratch folder is a member and outlives this call.
    void TearDown() override
    {
        setClockForTesting({});
        unsetenv("QORVAN_GATE_HOME");
        coUninitialize();
    }
    // Home lies beside the cache folder, not in it, so the configuration and the index written
    // there cannot show up in snapshot().
    fs::path home() const { return m_scratch.path() / "home"; }
    fs::path cache() const { return m_scratch.path() / "cache"; }

    // Every file below the cache folder with its bytes: what must stay as it was.
    std::map<std::string, std::string> snapshot() const
    {
        // Keys are paths relative to the cache folder, so two snapshots compare directly with ==.
        // Folders are not recorded, so an empty folder that comes or goes makes no difference. A
        // symbolic link to a regular file counts as a file, with the bytes of its target.
        std::map<std::string, std::string> files;
        for (const auto &e : fs::recursive_directory_iterator(cache()))
            if (e.is_regular_file())
                files[fs::relative(e.path(), cache()).string()] = readFile(e.path());
        return files;
    }

    // Both home() and cache() lie below this folder. GoogleTest builds a new fixture object for
    // each test, so no test sees another one's files.
    TempFolder m_scratch;
};

// --- Squid ---

class SquidCacheTest : public FileCacheTest {
protected:
    // Makes the full 16 by 256 layout, 4096 second-level folders, even though the tests fill just
    // a few of them, because the kind compares the configured levels with the folders it finds.
    void SetUp() override
    {
        // The override hides the base version, so it has to be called by name; without it there
        // would be no fixed clock and no registered classes.
        FileCacheTest::SetUp();
        makeLevels(cache(), 16, 256);
    }
    // Every level folder, as squid -z makes them.
    static void makeLevels(const fs::path &dir, int l1, int l2)
    {
        // Room for two hex digits and the terminating null. Index 255 gives "FF", the highest that
        // fits; 256 would print as "100" and be cut to "10", so neither level may exceed 256.
        char name[3];
        for (int a = 0; a < l1; ++a) {
            std::snprintf(name, sizeof name, "%02X", a);
            for (int b = 0; b < l2; ++b) {
                char sub[3];
                std::snprintf(sub, sizeof sub, "%02X", b);
                fs::create_directories(dir / name / sub);
            }
        }
    }
    // Stores an object under a file number: the swap file first, then an add record in the log.
    // Repeating a number overwrites the file and appends a second record, which is how a test
    // replaces an object. With writeFile false there is a record but no new file, as if the file
    // had been lost.
    void add(std::int32_t filen, const squid::ComposedSwapFile &f, bool writeFile = true)
    {
        if (writeFile)
            writeBytes(cache() / squid::swapFilePath(filen, 16, 256), squid::composeSwapFile(f));
        // The log is kept whole in memory and written out again after each change, so swap.state
        // on disk holds the header and all records so far, in the order of the calls.
        m_log += squid::composeSwapLogRecord(squid::swaplog::kOpAdd, squid::recordFor(f, filen));
        writeBytes(cache() / "swap.state", m_log);
    }
    // Appends a delete record and leaves the swap file where it is. Such an object still has a
    // readable file, so keeping it out of the listing depends on the log being replayed in order.
    void del(std::int32_t filen, const squid::ComposedSwapFile &f)
    {
        m_log += squid::composeSwapLogRecord(squid::swaplog::kOpDel, squid::recordFor(f, filen));
        writeBytes(cache() / "swap.state", m_log);
    }
    // Describes a 200 reply whose Content-Length matches its body. Times other than the expiry
    // keep the defaults of ComposedSwapFile unless a test sets them on the result.
    static squid::ComposedSwapFile object(const std::string &url, const std::string &type, const std::string &body,
                                          const std::string &extra = {})
    {
        squid::ComposedSwapFile f;
        f.url = url;
        f.replyHead = reply(type, body.size(), extra);
        f.body = body;
        // The tests of freshness count on these 600 seconds: a reply that says max-age=60 must be
        // reported as disagreeing with them.
        f.expires = kNow + 600;
        return f;
    }
    // Writes the server configuration into home. The level counts are left at the defaults of
    // ServerConfig, which therefore have to fit the 16 by 256 folders that SetUp makes. With the
    // default empty purge address, deleting is refused.
    void configure(const std::string &purge = {})
    {
        ServerConfig c;
        c.store = StoreKind::Squid;
        c.squidCache = cache();
        c.squidPurgeAddress = purge;
        makeNginxHome(home(), c);
    }

    // The log starts as a bare header, since records are appended behind it. It reaches the disk
    // with the first add() or del(), so until then the cache folder has no swap.state.
    std::string m_log = squid::composeSwapLogHeader();
};

// Fills file numbers 0 to 9 so that three are live objects and the other seven each fail for a
// different reason: a Vary marker, a missing file, a deleted record, a changed file, a short file,
// a foreign file and a file without a record.
TEST_F(SquidCacheTest, ListsReadsAndSkipsWhatIsNotALiveObject)
{
    const auto text = object("http://origin.example/a.txt", "text/plain", "plain text\n");
    const auto png = object("http://origin.example/%D0%BA%D0%BE%D1%82.png", "image/png", std::string(3000, '\x89'));
    const auto priv = object("http://origin.example/me", "text/html", "<p>mine</p>", "Cache-Control: private\r\n");
    auto marker = object("http://origin.example/v", "x-squid-internal/vary", "");
    // object() has written an ordinary 200 OK head; this one replaces it with the head of the
    // internal marker that stands for a URL with variants and has no content to show.
    marker.replyHead = "HTTP/1.1 200 Internal marker object\r\nContent-Type: x-squid-internal/vary\r\n\r\n";
    add(0, text);
    add(1, png);
    add(2, priv);
    add(3, marker);
    add(4, object("http://origin.example/missing", "text/plain", "x"), false);  // no file
    const auto gone = object("http://origin.example/gone", "text/plain", "deleted");
    add(5, gone);
    del(5, gone);
    // A file changed behind its record, one cut short, one of another program, and a file no
    // record names.
    add(6, object("http://origin.example/changed", "text/plain", "before"));
    // The URL is the same as in the record, but the body grows from 6 to 13 bytes, so a check of
    // the URL alone would let this file through.
    writeBytes(cache() / squid::swapFilePath(6, 16, 256),
               squid::composeSwapFile(object("http://origin.example/changed", "text/plain", "after, longer")));
    const auto cut = object("http://origin.example/cut", "text/plain", std::string(500, 'c'));
    add(7, cut);
    // The body alone has 500 bytes, so a file of 300 bytes cannot hold it, although its beginning
    // is intact and still gives the right URL.
    writeBytes(cache() / squid::swapFilePath(7, 16, 256), squid::composeSwapFile(cut).substr(0, 300));
    add(8, object("http://origin.example/foreign", "text/plain", "x"));
    writeBytes(cache() / squid::swapFilePath(8, 16, 256), "<html>not Squid's</html>");
    // A perfectly valid file, a copy of object 0 under another number. A scan that walked the
    // folders and ignored the log would list a.txt twice.
    writeBytes(cache() / squid::swapFilePath(9, 16, 256), squid::composeSwapFile(text));
    configure();
    // Taken before the first connection, so the comparison at the end covers listing, reading and
    // the refused delete together.
    const auto before = snapshot();

    const Variant admin = connectAdmin();
    // In the mask, 2 adds the private entries and 8 asks for the detailed attributes such as
    // LocPath. Without the 2, the page about "me" drops out, as the count further down shows.
    const auto listed = listAll(admin, 5 | 2 | 8);
    // Counted on the list before it goes into the map, because the map would merge two entries
    // that have the same path and hide a duplicate.
    ASSERT_EQ(listed.size(), 3u);
    std::map<std::string, Listed> byPath;
    for (const Listed &l : listed)
        byPath[l.path] = l;
    // Stops the test here if the entry is missing. Indexing the map would otherwise create an
    // empty entry, and std::stoi would throw on its empty handle.
    ASSERT_TRUE(byPath.count("http://origin.example/a.txt"));
    EXPECT_EQ(byPath["http://origin.example/a.txt"].size, "11");
    EXPECT_EQ(byPath["http://origin.example/a.txt"].type, "text/plain");
    EXPECT_EQ(byPath["http://origin.example/a.txt"].host, "origin.example");
    // File number 0 lies in first-level folder 00 and second-level folder 00, and the file is
    // named by the number in eight hex digits.
    EXPECT_EQ(byPath["http://origin.example/a.txt"].locPath, (cache() / "00/00/00000000").string());
    // Stored as the client sent it, percent-encoded; listed in its readable form, and found by either.
    const std::string cyrillic = "http://origin.example/кот.png";
    for (const char *mask : {"кот", "%D0%BA%D0%BE%D1%82"})
        EXPECT_EQ(listPage(admin, mask, 5 | 2, 0, 999).size(), 1u) << mask;
    EXPECT_EQ(byPath[cyrillic].type, "image/png");
    EXPECT_EQ(byPath[cyrillic].tags, "I");
    EXPECT_EQ(byPath[cyrillic].size, "3000");
    EXPECT_EQ(listAll(admin, 5).size(), 2u);  // without the private one

    EXPECT_EQ(readObject(admin, std::stoi(byPath["http://origin.example/a.txt"].handle)), "plain text\n");
    // The 3000 bytes of 0x89 are not valid UTF-8, so getting them back unchanged shows that the
    // body passes through as bytes, not as text.
    EXPECT_EQ(readObject(admin, std::stoi(byPath[cyrillic].handle)), png.body);

    // No purge address: delete says so and touches nothing.
    const std::string why = failureOf([&] { deleteObject(admin, std::stoi(byPath["http://origin.example/me"].handle)); });
    EXPECT_NE(why.find("squid_purge_address"), std::string::npos) << why;
    EXPECT_NE(why.find("nothing was deleted"), std::string::npos) << why;
    // The refused entry is still listed: a delete that fails must leave the index alone as well as
    // the file.
    EXPECT_EQ(listAll(admin, 5 | 2).size(), 3u);
    EXPECT_EQ(snapshot(), before);  // nothing of ours in the cache folder, nothing changed
}

// qorvan-admin over a Squid cache: config store squid checks the folder and its options, list
// shows what the cache holds without a control character, and check refuses with the kind's
// name rather than looking at an SQLite store that the configuration does not serve.
TEST_F(SquidCacheTest, TheToolConfiguresListsAndRefusesToCheckIt)
{
    add(0, object("http://origin.example/a.txt", "text/plain", "plain text\n"));
    // Contains an escape byte, then U+009B as the two bytes C2 9B, then a lone byte 9B. The
    // literal is split after each 9b because a hex escape takes in all hex digits that follow, and
    // the 1 and the 2 would become part of it.
    add(1, object("http://origin.example/\x1b[2J\xc2\x9b" "1m\x9b" "2m/b", "text/plain", "b"));
    // This test does not call configure(): the tool itself is to write the configuration, so the
    // folder for it has to be there.
    fs::create_directories(home());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // The order matters. The first five calls fail, with 2 when the cache folder is not given at
    // all and 1 when a value or option is wrong; the last one succeeds and leaves the
    // configuration that the rest of the test works with.
    for (const Case &c : std::vector<Case>{
             {{"config", "store", "squid"}, 2, "config store squid needs --cache-dir"},
             {{"config", "store", "squid", "--l1", "4"}, 2, "needs --cache-dir"},
             {{"config", "store", "squid", "--cache-dir", cache().string(), "--l9", "4"}, 1,
              "unknown option '--l9' for config store squid"},
             {{"config", "store", "squid", "--cache-dir", cache().string(), "--l1", "x"}, 1,
              "'--l1' needs a number, not 'x'"},
             {{"config", "store", "squid", "--cache-dir", (cache() / "none").string()}, 1, "none"},
             {{"config", "store", "squid", "--cache-dir", cache().string()}, 0, "squid_l2 = 256\n"},
         }) {
        SCOPED_TRACE(c.args.back());
        const CliRun r = cli(c.args);
        EXPECT_EQ(r.status, c.status);
        // Success prints the settings and failure prints a message, so both streams are searched
        // as one text and the table needs no column for the stream.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(loadServerConfig(home()).store, StoreKind::Squid);

    const CliRun list = cli({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The fields are separated by tabs and the path comes last. The tag T belongs to the text
    // type, and the tabs around it make sure that whole fields are matched.
    EXPECT_NE(list.out.find("\ttext/plain\tT\t-\thttp://origin.example/a.txt\n"), std::string::npos) << list.out;
    // Three question marks, one for each control character: the two bytes C2 9B together make one,
    // not two. The printable rest of the sequences, such as [2J, stays.
    EXPECT_NE(list.out.find("http://origin.example/?[2J?1m?2m/b\n"), std::string::npos)
        << "no control character, 7-bit, 8-bit or in UTF-8, reaches the terminal: " << list.out;

    const CliRun check = cli({"check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_NE(check.err.find("check verifies the server's own store; the configuration serves a Squid cache"),
              std::string::npos)
        << check.err;
    // The refusal has to come before the server's own store is opened, since opening it could
    // leave an index file in home.
    EXPECT_FALSE(fs::exists(home() / CacheStore::kIndexName));
}

// A cache_dir's levels come from its folders: levels it does not have are refused with the ones
// it has, and config store squid takes them when none are given.
TEST_F(SquidCacheTest, LevelsTheFoldersDoNotHaveAreRefused)
{
    // A second cache folder, because SetUp has already given the first one 16 by 256. This one has
    // 32 times 128, which is also 4096 folders, so the total alone cannot tell the two layouts
    // apart.
    const fs::path other = m_scratch.path() / "cache-32-128";
    makeLevels(other, 32, 128);
    // A log with a header and no records describes an empty cache, which is enough for the folder
    // to be accepted.
    writeBytes(other / "swap.state", squid::composeSwapLogHeader());
    fs::create_directories(home());
    struct Case {
        std::vector<std::string> levels;
        int status;
        const char *says;
    };
    // A level that is not given is taken from the folders before the comparison. With just --l2
    // 256 the message therefore says "not 32 and 256", and with just --l1 32 the written
    // configuration gets 128 for the second level.
    for (const Case &c : std::vector<Case>{
             {{"--l1", "16", "--l2", "128"}, 1, "has 32 first-level and 128 second-level folders"},
             {{"--l1", "32"}, 0, "squid_l1 = 32\nsquid_l2 = 128\n"},
             {{"--l2", "256"}, 1, "not 32 and 256"},
             {{}, 0, "squid_l1 = 32\nsquid_l2 = 128\n"},
         }) {
        std::vector<std::string> args{"config", "store", "squid", "--cache-dir", other.string()};
        args.insert(args.end(), c.levels.begin(), c.levels.end());
        SCOPED_TRACE(::testing::PrintToString(c.levels));
        const CliRun r = cli(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    // A server started on a configuration that does not fit says so rather than listing less.
    const std::string why = failureOf([&] { squid::SquidCacheKind k({other, 16, 256, {}}); });
    EXPECT_NE(why.find("--l1 32 --l2 128"), std::string::npos) << why;
    // A folder that shows no whole layout (Squid has not made it yet) is taken as configured.
    const fs::path fresh = m_scratch.path() / "fresh";
    // Folder 01 is missing between 00 and 02, and 02 has nothing in it, so no pair of level counts
    // describes this tree. The survey answers with no value instead of a guess.
    fs::create_directories(fresh / "00" / "00");
    fs::create_directories(fresh / "02");
    EXPECT_EQ(squid::SquidCacheKind::surveyLevels(fresh), std::nullopt);
    EXPECT_EQ(squid::SquidCacheKind::surveyLevels(other), (std::pair{32, 128}));
}

// Follows one index through three refreshes and a reopening. The parsed count tells how many files
// were really read, which is the cost that the index is there to save.
TEST_F(SquidCacheTest, SecondListingReadsOnlyWhatChanged)
{
    for (int i = 0; i < 20; ++i)
        add(i, object("http://o/" + std::to_string(i), "text/plain", "body " + std::to_string(i)));
    configure();
    const ServerConfig config = loadServerConfig(home());
    // The store takes ownership of its kind through the unique_ptr, so a second store needs a new
    // one. The settings are the same both times.
    auto kind = [&] {
        return std::make_unique<squid::SquidCacheKind>(squid::SquidSettings{config.squidCache, 16, 256, {}});
    };
    std::int32_t handleOf3 = 0;
    {
        // The braces around this store end its life before the second one opens the same index
        // file, so what the second knows about the objects comes from disk.
        stores::FileStore store(kind(), home() / kSquidIndexName);
        const auto first = store.refresh();
        EXPECT_EQ(first.files, 20u);
        EXPECT_EQ(first.parsed, 20u);
        // Nothing has changed since the first call, so the log and the index agree and no swap
        // file is read again.
        EXPECT_EQ(store.refresh().parsed, 0u);
        handleOf3 = store.entries()[3].id;
    }
    // Squid rewrites object 3 into the same file number and reuses number 4 for another object.
    add(3, object("http://o/3", "text/plain", "a newer body of 3"));
    add(4, object("http://o/other", "text/html", "<p>other</p>"));
    stores::FileStore store(kind(), home() / kSquidIndexName);  // a new process: the index is read back
    const auto again = store.refresh();
    // The log now holds 22 add records for 20 file numbers, and the later record of a number
    // counts. Numbers 3 and 4 are read again and the other 18 are not. Number 4 is taken as
    // changed, not as gone, which is why vanished stays 0.
    EXPECT_EQ(again.parsed, 2u);
    EXPECT_EQ(again.vanished, 0u);
    // Holds pointers into the entries of the store, which stay good because nothing below
    // refreshes the store or removes from it.
    std::map<std::string, const stores::FileStore::Entry *> byUrl;
    for (const auto &e : store.entries())
        byUrl[e.info.url] = &e;
    ASSERT_TRUE(byUrl.count("http://o/3") && byUrl.count("http://o/other"));
    EXPECT_FALSE(byUrl.count("http://o/4"));
    EXPECT_EQ(byUrl["http://o/3"]->id, handleOf3);  // the same object keeps its handle
    // "a newer body of 3" has 17 bytes, where the first body, "body 3", had 6, so the size shows
    // that the new file was read.
    EXPECT_EQ(byUrl["http://o/3"]->info.bodySize, 17);
    EXPECT_GT(byUrl["http://o/other"]->id, 20);
}

// The reply's bytes for odd URLs, plain and detailed: pinned as they were when each kind of
// store wrote its own objects, so the one writer and the one URL splitter keep them (Squid takes
// a host with its credentials, and no scheme that begins with a digit).
TEST_F(SquidCacheTest, TheReplyBytesOfOddURLs)
{
    const char *types[] = {"text/plain", "text/html; charset=utf-8", "Image/PNG", "application/x-unknown"};
    std::int32_t filen = 0;
    for (const std::string &url : oddUrls()) {
        // The file number drives all that varies, so each expected row can be worked out. Number 3
        // gets the fourth type, a body of 4 bytes, a timestamp of 1,700,010,800, printed as
        // 2023-11-15 01:13:20, and a lastmod of 1,600,000,003, printed as 2020-09-13 12:26:43.
        auto f = object(url, types[filen % 4], std::string(static_cast<std::size_t>(filen) + 1, 'b'));
        // Numbers 2, 5, 8 and 11 get no timestamp, and their rows show an empty CacheTime.
        f.timestamp = filen % 3 == 2 ? -1 : 1'700'000'000 + filen * 3600;
        // Even numbers have no modification time of their own; their rows fall back to the
        // Last-Modified header of the reply and show 1994-11-06 08:49:37.
        f.lastmod = filen % 2 ? 1'600'000'000 + filen : -1;
        add(filen++, f);
    }
    configure();
    // The listing prints local times, so the zone is pinned to UTC for as long as this object
    // lives. Without it the expected text would depend on the machine.
    const ZoneForTest zone("UTC0");
    const Variant admin = connectAdmin();
    const std::string folder = cache().string();
    // The plain page is compared with one constant shared by the Squid and the Apache test, so the
    // two kinds have to give the same bytes for the same URLs.
    EXPECT_EQ(sortedObjects(rawPage(admin, ".*", 7, 0, 99, folder)), kOddUrlsPlainPage);
    // Handles appear as # and the scratch folder as @CACHE@, since both differ from run to run,
    // and the rows are in sorted order. In the paths a percent sign, a plus and an ampersand are
    // escaped as %25, %2B and %26. Host is empty where no valid scheme stands before the
    // separator, as with 1http and +x.
    EXPECT_EQ(sortedObjects(rawPage(admin, ".*", 15, 0, 99, folder)), "<HTTPCache TotalItems=\"14\">\n"
              "<Object Handle=\"#\" Path=\"%2Bx://plus.example/y\" Size=\"4\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"\" LocPath=\"@CACHE@/00/00/00000003\" User=\"\" CacheTime=\"2023-11-15 01:13:20\" LastModif=\"2020-09-13 12:26:43\"/>\n"
              "<Object Handle=\"#\" Path=\"/only/a/path\" Size=\"11\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"\" LocPath=\"@CACHE@/00/00/0000000A\" User=\"\" CacheTime=\"2023-11-15 08:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"1http://digit.example/x\" Size=\"3\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"\" LocPath=\"@CACHE@/00/00/00000002\" User=\"\" CacheTime=\"\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"HTTP://UPPER.EXAMPLE/%D0%BA%D0%BE%D1%82.png\" Size=\"12\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"UPPER.EXAMPLE\" LocPath=\"@CACHE@/00/00/0000000B\" User=\"\" CacheTime=\"\" LastModif=\"2020-09-13 12:26:51\"/>\n"
              "<Object Handle=\"#\" Path=\"ftp://files.example/%25zz%2541%2Bb\" Size=\"14\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"files.example\" LocPath=\"@CACHE@/00/00/0000000D\" User=\"\" CacheTime=\"2023-11-15 11:13:20\" LastModif=\"2020-09-13 12:26:53\"/>\n"
              "<Object Handle=\"#\" Path=\"http:///no-host\" Size=\"9\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"\" LocPath=\"@CACHE@/00/00/00000008\" User=\"\" CacheTime=\"\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://[::1]:3128/v6\" Size=\"5\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"[::1]:3128\" LocPath=\"@CACHE@/00/00/00000004\" User=\"\" CacheTime=\"2023-11-15 02:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://a@b@c.example/%22q%22%27\" Size=\"13\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"a@b@c.example\" LocPath=\"@CACHE@/00/00/0000000C\" User=\"\" CacheTime=\"2023-11-15 10:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://f.example#frag\" Size=\"7\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"f.example\" LocPath=\"@CACHE@/00/00/00000006\" User=\"\" CacheTime=\"2023-11-15 04:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://h.example\" Size=\"8\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"h.example\" LocPath=\"@CACHE@/00/00/00000007\" User=\"\" CacheTime=\"2023-11-15 05:13:20\" LastModif=\"2020-09-13 12:26:47\"/>\n"
              "<Object Handle=\"#\" Path=\"http://q.example?x=1\" Size=\"6\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"q.example\" LocPath=\"@CACHE@/00/00/00000005\" User=\"\" CacheTime=\"\" LastModif=\"2020-09-13 12:26:45\"/>\n"
              "<Object Handle=\"#\" Path=\"http://user:pw@origin.example:8080/a?b=1%26c=%3C2%3E\" Size=\"1\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"user:pw@origin.example:8080\" LocPath=\"@CACHE@/00/00/00000000\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"https://@at.example/x\" Size=\"2\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"@at.example\" LocPath=\"@CACHE@/00/00/00000001\" User=\"\" CacheTime=\"2023-11-14 23:13:20\" LastModif=\"2020-09-13 12:26:41\"/>\n"
              "<Object Handle=\"#\" Path=\"no-scheme/path\" Size=\"10\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"\" LocPath=\"@CACHE@/00/00/00000009\" User=\"\" CacheTime=\"2023-11-15 07:13:20\" LastModif=\"2020-09-13 12:26:49\"/>\n"
              "</HTTPCache>");
}

// Reading undoes the Content-Encoding of the stored reply, while the listed size and the separate
// method for stored bytes keep to what is on disk.
TEST_F(SquidCacheTest, ContentIsHandedOutDecoded)
{
    const std::string text = "a text that the origin sent compressed, twice over: " + std::string(300, 'z');
    const std::string gz = compressed(text, Coding::Gzip);
    add(0, object("http://o/gz", "text/plain", gz, "Content-Encoding: gzip\r\n"));
    // The header names the codings in the order in which they were applied, gzip first and br
    // around it, so decoding has to run backwards: Brotli first, then gzip.
    add(1, object("http://o/br", "text/plain", compressed(gz, Coding::Brotli), "Content-Encoding: gzip, br\r\n"));
    add(2, object("http://o/bad", "text/plain", "not gzip at all", "Content-Encoding: gzip\r\n"));
    configure();
    const Variant admin = connectAdmin();
    std::map<std::string, Listed> byPath;
    for (const Listed &l : listAll(admin, 7))
        byPath[l.path] = l;
    ASSERT_EQ(byPath.size(), 3u);
    EXPECT_EQ(byPath["http://o/gz"].size, std::to_string(gz.size()));  // the stored size
    EXPECT_EQ(readObject(admin, std::stoi(byPath["http://o/gz"].handle)), text);
    // This method hands out the body as stored, so the result is the compressed bytes and its
    // length agrees with the listed size.
    EXPECT_EQ(readObject(admin, std::stoi(byPath["http://o/gz"].handle), "APIHTTPCacheReadStored"), gz);
    EXPECT_EQ(readObject(admin, std::stoi(byPath["http://o/br"].handle)), text);
    // A body that does not decode is still listed, as the count of 3 shows, but reading it fails
    // instead of handing out the raw bytes under a false description.
    EXPECT_NE(failureOf([&] { readObject(admin, std::stoi(byPath["http://o/bad"].handle)); }), "");
}

// Separates what the constructor refuses from what scan() refuses: an unsupported storage format
// is known from the folder, whereas a missing or unreadable log turns up when the log is read.
TEST_F(SquidCacheTest, RockAndBrokenLogsAreClearFailures)
{
    writeBytes(cache() / "rock", std::string(16384, '\0'));
    std::string why = failureOf([&] { squid::SquidCacheKind k({cache(), 16, 256, {}}); });
    EXPECT_NE(why.find("rock"), std::string::npos) << why;
    EXPECT_NE(why.find("not supported"), std::string::npos) << why;
    // Has to go before the next kind is built on the same folder, or the constructor would refuse
    // again and the log would not be reached.
    fs::remove(cache() / "rock");

    // Construction succeeds without a swap.state, because no add() has been called in this test;
    // the failure belongs to the scan that follows.
    squid::SquidCacheKind k({cache(), 16, 256, {}});
    why = failureOf([&] { k.scan(); });
    EXPECT_NE(why.find("no swap.state"), std::string::npos) << why;
    writeBytes(cache() / "swap.state", "garbage that is no log");
    why = failureOf([&] { k.scan(); });
    EXPECT_NE(why.find("not a swap.state log"), std::string::npos) << why;

    // One address for each rule: an address outside loopback, a host name, a port above 65535 and
    // a path behind the port. Accepting a non-loopback address would send purge requests off the
    // machine.
    for (const char *address : {"192.168.1.1:3128", "example.org:3128", "127.0.0.1:99999", "127.0.0.1:3128/x"})
        EXPECT_NE(failureOf([&] { squid::SquidCacheKind::parsePurgeAddress(address); }), "") << address;
    EXPECT_EQ(failureOf([&] { squid::SquidCacheKind::parsePurgeAddress("127.0.0.1:3128"); }), "");
    // A scheme and a single closing slash are accepted around the address, and so is the IPv6
    // loopback in brackets.
    EXPECT_EQ(failureOf([&] { squid::SquidCacheKind::parsePurgeAddress("http://[::1]:3128/"); }), "");
}

// A kind whose remove removed the object but has more to tell: the entry goes and the message
// reaches the caller; a kind whose remove refuses keeps its entry.
TEST_F(FileCacheTest, ARemoveThatSaysMoreStillRemovesTheEntry)
{
    // A kind without files: scan() names two objects, read() makes up their URLs from the names,
    // and remove() throws for both. The type of the exception is the one thing that differs in
    // meaning, so the test isolates how the store reacts to it.
    class Kind final : public stores::FileCacheKind {
    public:
        explicit Kind(std::string root) : m_root(std::move(root)) {}
        const char *name() const override { return "Test"; }
        const std::string &root() const override { return m_root; }
        // The second string is the same on each scan, so the objects look unchanged between
        // refreshes.
        std::vector<stores::Candidate> scan() override { return {{"a", "1"}, {"b", "1"}}; }
        std::optional<stores::ObjectInfo> read(const stores::Candidate &c) override
        {
            stores::ObjectInfo o;
            o.url = "http://h/" + c.path;
            return o;
        }
        // Nothing in this test reads content, so this and storedObject() may answer with nothing.
        std::optional<stores::Body> openBody(const std::string &, const stores::ObjectInfo &) override { return {}; }
        std::optional<StoredObject> storedObject(const std::string &, const stores::ObjectInfo &) override
        {
            return {};
        }
        void remove(const std::string &path, const stores::ObjectInfo &, const std::vector<std::string> &) override
        {
            // This type tells the store that the object is gone in spite of the exception. The
            // entry must be dropped before the message travels on, or the listing would keep an
            // object that no longer exists.
            if (path == "a")
                throw stores::RemovedWithNote("removed, and more went with it");
            // An ordinary error means that nothing was removed, so the entry has to stay.
            throw AdminError("refused");
        }

    private:
        // root() returns a reference, so the string has to live as long as the kind does.
        std::string m_root;
    };
    stores::FileStore store(std::make_unique<Kind>(cache().string()), home() / "test-index.db");
    store.refresh();
    ASSERT_EQ(store.entries().size(), 2u);
    // Both handles are taken before the first removal, because removing shifts the entries: b
    // stands at position 1 now and at position 0 afterwards.
    const std::int32_t a = store.entries()[0].id, b = store.entries()[1].id;
    EXPECT_EQ(failureOf([&] { store.remove(a); }), "removed, and more went with it");
    EXPECT_EQ(failureOf([&] { store.remove(b); }), "refused");
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries()[0].id, b);
}

// --- Apache ---

class ApacheCacheTest : public FileCacheTest {
protected:
    // Writes an entry as mod_cache_disk does (levels 2, length 2): the body first, then the
    // header naming the body's inode and device. Returns the header's path.
    fs::path add(const std::string &key, const std::string &type, const std::string &body,
                 const std::string &extra = {}, const fs::path &under = {})
    {
        // The name depends on the key alone, so the same key under another folder gives the same
        // relative path. Variants rely on that: they are stored under the same name below the
        // folder of their Vary file.
        const fs::path base = (under.empty() ? cache() : under) / apache::hashedName(key, 2, 2);
        writeBytes(fs::path(base.string() + ".data"), body);
        // Reads the inode and device of the body just written, so the body has to exist by now.
        // The word struct is needed because stat is also the name of the function.
        struct stat st {};
        ::stat((base.string() + ".data").c_str(), &st);
        apache::ComposedHeader h;
        h.key = key;
        // Header lines without a status line and without the closing blank line, unlike the text
        // from reply(). The extra part again has to bring its own line ends.
        h.responseHeaders = "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n" + extra;
        h.expire = kNow + 600;
        h.inode = st.st_ino;
        h.device = st.st_dev;
        // Written last, since it contains the identity of the body file. A body replaced later
        // under the same name no longer matches it.
        writeBytes(fs::path(base.string() + ".header"), apache::composeHeaderFile(h));
        return base.string() + ".header";
    }
    // Sets the length to 2 because the default is 1 and add() stores with 2. The number of levels,
    // 2, is left at its default.
    void configure()
    {
        ServerConfig c;
        c.store = StoreKind::Apache;
        c.apacheCacheRoot = cache();
        c.apacheDirLength = 2;
        makeNginxHome(home(), c);
    }
};

// Four entries are good and the rest are broken in one way each, so a wrong count points to a
// single check. The keys end in a question mark, as mod_cache_disk writes them; a bare one at the
// end is dropped from the listed path, while "?x=1" stays.
TEST_F(ApacheCacheTest, ListsPlainAndVaryEntriesAndDeletesThePair)
{
    add("http://h:8080/a.txt?", "text/plain", "plain text\n");
    add("http://h:8080/pic.png?x=1", "image/png", std::string(4000, 'p'));
    add("http://h:8080/me?", "text/html", "<p>mine</p>", "Cache-Control: private\r\n");
    // A reply with Vary: the Vary file, and its variants below "<name>.header.vary".
    const std::string varyKey = "http://h:8080/v.html?";
    const fs::path varyHeader = cache() / (apache::hashedName(varyKey, 2, 2) + ".header");
    // This file holds the names of the varying request headers and no reply, so it leads to the
    // variants but is no object itself.
    writeBytes(varyHeader, apache::composeVaryFile(kNow + 600, {"accept-encoding"}));
    const fs::path variants = varyHeader.string() + ".vary";
    add(varyKey, "text/html", "<p>gzip variant</p>", "Vary: Accept-Encoding\r\n", variants);
    // Damaged and foreign files: a header cut short, a header whose body is another file, a
    // body shorter than its Content-Length, a stray file, a symbolic link.
    const fs::path cut = add("http://h:8080/cut?", "text/plain", "cut");
    // The first 100 bytes remain, so the file opens and begins correctly but ends before its
    // contents do.
    writeBytes(cut, readFile(cut).substr(0, 100));
    const fs::path swapped = add("http://h:8080/swapped?", "text/plain", "one");
    writeBytes(m_scratch.path() / "other", "one");  // another file in the body's place
    // The new body has the same name and the same bytes, so just its inode gives it away. It was
    // written while the old body still existed, so the two cannot share an inode.
    fs::rename(m_scratch.path() / "other", fs::path(swapped).replace_extension(".data"));
    // Shortened in place from 13 bytes to 4, so the inode still matches the header and the length
    // is the one thing left to notice it by.
    const fs::path shorter = add("http://h:8080/short?", "text/plain", "a longer body");
    ::truncate(fs::path(shorter).replace_extension(".data").c_str(), 4);
    writeBytes(cache() / "aptmpAbCdEf", "a temporary file of mod_cache_disk");
    writeBytes(cache() / "zz/zz/readme.txt", "hello");
    // The link has 18 letters before its extension, the length of a real name at this layout, so
    // the shape of the name does not rule it out. Its target is relative and lies in the same
    // folder.
    fs::create_symlink(fs::path(cut).filename(), fs::path(cut).parent_path() / "abcdefghijklmnopqr.header");
    configure();

    const Variant admin = connectAdmin();
    const auto listed = listAll(admin, 5 | 2 | 8);
    std::map<std::string, Listed> byPath;
    for (const Listed &l : listed)
        byPath[l.path] = l;
    ASSERT_EQ(byPath.size(), 4u);
    // The map and the list are both counted: 4 in the map means the right number of different
    // paths, and 4 in the list means that none came twice.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(byPath["http://h:8080/a.txt"].size, "11");
    EXPECT_EQ(byPath["http://h:8080/a.txt"].type, "text/plain");
    EXPECT_EQ(byPath["http://h:8080/pic.png?x=1"].type, "image/png");
    // The 19 bytes are those of "<p>gzip variant</p>", so the size comes from the variant and not
    // from the Vary file above it.
    EXPECT_EQ(byPath["http://h:8080/v.html"].size, "19");
    EXPECT_EQ(byPath["http://h:8080/a.txt"].host, "h:8080");
    // LocPath names the body file, not the header, so a client that opens it finds the content.
    EXPECT_EQ(byPath["http://h:8080/a.txt"].locPath,
              (cache() / (apache::hashedName("http://h:8080/a.txt?", 2, 2) + ".data")).string());
    EXPECT_EQ(listAll(admin, 5).size(), 3u);

    EXPECT_EQ(readObject(admin, std::stoi(byPath["http://h:8080/v.html"].handle)), "<p>gzip variant</p>");
    EXPECT_EQ(readObject(admin, std::stoi(byPath["http://h:8080/pic.png?x=1"].handle)), std::string(4000, 'p'));

    // Delete: the pair goes, nothing else.
    auto before = snapshot();
    deleteObject(admin, std::stoi(byPath["http://h:8080/v.html"].handle));
    auto after = snapshot();
    // Relative to the cache folder, in the form that snapshot() uses for its keys.
    const std::string variantBase =
        fs::relative(variants, cache()).string() + "/" + apache::hashedName(varyKey, 2, 2);
    // erase() returns how many keys it took out, so this also checks that the file was there
    // before the delete. Once both halves are taken out, the old snapshot has to equal the new
    // one, which shows that the Vary file and the damaged files were left alone.
    ASSERT_TRUE(before.erase(variantBase + ".header"));
    ASSERT_TRUE(before.erase(variantBase + ".data"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(listAll(admin, 5 | 2).size(), 3u);
    // The handle of a deleted object must not work a second time, and it must not have passed to
    // another object.
    EXPECT_NE(failureOf([&] { deleteObject(admin, std::stoi(byPath["http://h:8080/v.html"].handle)); }), "");
}

TEST_F(ApacheCacheTest, TheToolConfiguresListsAndRefusesToCheckIt)
{
    add("http://h:8080/a.txt?", "text/plain", "plain text\n");
    fs::create_directories(home());
    // Without the cache folder the command is incomplete and ends with 2, the same status as for
    // Squid, even though another option is given.
    EXPECT_EQ(cli({"config", "store", "apache", "--levels", "2"}).status, 2);
    const CliRun set = cli({"config", "store", "apache", "--cache-root", cache().string(), "--length", "2"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("store = apache\napache_cache_root = " + cache().string() +
                           "\napache_dir_levels = 2\napache_dir_length = 2\n"),
              std::string::npos)
        << set.out;
    const CliRun list = cli({"list", "--detailed"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(".data\thttp://h:8080/a.txt\n"), std::string::npos) << list.out;
    // The empty string stands for a call without the option. Repairing is refused like checking,
    // which matters more, as it could change files.
    for (const char *repair : {"", "--repair"}) {
        std::vector<std::string> args = {"check"};
        if (*repair)
            args.push_back(repair);
        const CliRun check = cli(args);
        EXPECT_EQ(check.status, 1) << repair;
        EXPECT_NE(check.err.find("the configuration serves an Apache cache"), std::string::npos) << check.err;
    }
    EXPECT_FALSE(fs::exists(home() / CacheStore::kIndexName));
}

// The layout comes from the files: config store apache takes it when none is given and refuses
// another, and a server configured otherwise says so rather than listing nothing. Debian's
// apache2 sets CacheDirLevels 2 and CacheDirLength 1, the defaults here.
TEST_F(ApacheCacheTest, ALayoutTheFilesDoNotHaveIsRefused)
{
    add("http://h:8080/a.txt?", "text/plain", "plain text\n");
    fs::create_directories(home());
    struct Case {
        std::vector<std::string> layout;
        int status;
        const char *says;
    };
    // A value that is not given comes from the files, not from the defaults: with --levels 3 alone
    // the message says "not 3 and 2", although the default length is 1.
    for (const Case &c : std::vector<Case>{
             {{"--length", "1"}, 1, "(CacheDirLevels 2, CacheDirLength 2), not 2 and 1"},
             {{"--levels", "3"}, 1, "not 3 and 2"},
             {{}, 0, "apache_dir_levels = 2\napache_dir_length = 2\n"},
         }) {
        std::vector<std::string> args{"config", "store", "apache", "--cache-root", cache().string()};
        args.insert(args.end(), c.layout.begin(), c.layout.end());
        SCOPED_TRACE(::testing::PrintToString(c.layout));
        const CliRun r = cli(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    // Fixes the default that the next line depends on: settings with just a folder mean length 1,
    // which conflicts with the length 2 of the files written above.
    EXPECT_EQ(apache::ApacheSettings{}.dirLength, 1);
    const std::string why = failureOf([&] { apache::ApacheCacheKind k({cache()}); });
    EXPECT_NE(why.find("--levels 2 --length 2"), std::string::npos) << why;
    // Debian's layout, and a CacheRoot with no header yet.
    const fs::path debian = m_scratch.path() / "debian";
    const fs::path base = debian / apache::hashedName("http://h/x?", 2, 1);
    // One letter is no valid header, yet the layout is recognized, because it follows from where
    // the file lies and how long its name is, not from its contents.
    writeBytes(fs::path(base.string() + ".header"), "x");
    EXPECT_EQ(apache::ApacheCacheKind::surveyLayout(debian), (std::pair{2, 1}));
    fs::create_directories(m_scratch.path() / "empty" / "a" / "b");
    // Folders alone prove nothing about the layout; without a header file there is no answer, and
    // the configured values stand.
    EXPECT_EQ(apache::ApacheCacheKind::surveyLayout(m_scratch.path() / "empty"), std::nullopt);
}

// The same for Apache's cache.
TEST_F(ApacheCacheTest, TheReplyBytesOfOddURLs)
{
    const char *types[] = {"text/plain", "text/html; charset=utf-8", "Image/PNG", "application/x-unknown"};
    std::size_t i = 0;
    for (const std::string &url : oddUrls()) {
        // The URLs are used as keys as they are, without a closing question mark. The body length
        // and the type follow the position as in the Squid test, which is what lets both share one
        // expected plain page.
        add(url, types[i % 4], std::string(i + 1, 'b'));
        ++i;
    }
    configure();
    const ZoneForTest zone("UTC0");
    const Variant admin = connectAdmin();
    const std::string folder = cache().string();
    EXPECT_EQ(sortedObjects(rawPage(admin, ".*", 7, 0, 99, folder)), kOddUrlsPlainPage);
    // CacheTime is the same in all rows because add() sets no time of its own. LocPath shows the
    // layout: a hashed name of 22 characters becomes two folders of two characters and a file name
    // of 18.
    EXPECT_EQ(sortedObjects(rawPage(admin, ".*", 15, 0, 99, folder)), "<HTTPCache TotalItems=\"14\">\n"
              "<Object Handle=\"#\" Path=\"%2Bx://plus.example/y\" Size=\"4\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"\" LocPath=\"@CACHE@/hT/83/FDlcSoFZo79SV8k5Zw.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"/only/a/path\" Size=\"11\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"\" LocPath=\"@CACHE@/S@/Ji/0tc1W0fU6xgaA8i3AA.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"1http://digit.example/x\" Size=\"3\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"\" LocPath=\"@CACHE@/pr/_2/KrjqYFuN7J5UZ_lgvQ.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"HTTP://UPPER.EXAMPLE/%D0%BA%D0%BE%D1%82.png\" Size=\"12\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"UPPER.EXAMPLE\" LocPath=\"@CACHE@/o8/3F/2dfp3XnEkWEvZxiUdg.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"ftp://files.example/%25zz%2541%2Bb\" Size=\"14\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"files.example\" LocPath=\"@CACHE@/U8/mv/WMalGVU5RTZyd6jWgQ.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http:///no-host\" Size=\"9\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"\" LocPath=\"@CACHE@/9L/Ea/FmpI2Hnw1KsOmO8tUg.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://[::1]:3128/v6\" Size=\"5\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"[::1]:3128\" LocPath=\"@CACHE@/1V/qx/Alj0Aze8wmYNQKAF9Q.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://a@b@c.example/%22q%22%27\" Size=\"13\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"a@b@c.example\" LocPath=\"@CACHE@/Es/ol/0zO@1wJRngpLjmMvTA.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://f.example#frag\" Size=\"7\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"f.example\" LocPath=\"@CACHE@/@u/dn/170DMDScHmiNUigbFQ.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://h.example\" Size=\"8\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"h.example\" LocPath=\"@CACHE@/l1/@W/wOnyIUAAoXGRcxbYmw.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://q.example?x=1\" Size=\"6\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"q.example\" LocPath=\"@CACHE@/yP/3J/BUjwwGT1kd@G9@IDGw.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"http://user:pw@origin.example:8080/a?b=1%26c=%3C2%3E\" Size=\"1\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"user:pw@origin.example:8080\" LocPath=\"@CACHE@/Av/qH/@kC25cloaU9ivVxK5w.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"https://@at.example/x\" Size=\"2\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"@at.example\" LocPath=\"@CACHE@/Iu/UU/ps9K02qQE2uhXwzGXw.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "<Object Handle=\"#\" Path=\"no-scheme/path\" Size=\"10\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"\" LocPath=\"@CACHE@/xr/xO/3ca3f6QqHUv2pZHEwQ.data\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"1994-11-06 08:49:37\"/>\n"
              "</HTTPCache>");
}

TEST_F(ApacheCacheTest, ContentIsHandedOutDecoded)
{
    const std::string text = "compressed by the origin: " + std::string(200, 'q');
    // The stored Content-Length is that of the compressed bytes, so the length check passes on the
    // body as it lies on disk, before any decoding.
    add("http://h/gz?", "text/plain", compressed(text, Coding::Gzip), "Content-Encoding: gzip\r\n");
    configure();
    const Variant admin = connectAdmin();
    const auto listed = listAll(admin, 7);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(readObject(admin, std::stoi(listed[0].handle)), text);
}

// The same promise as for Squid, but without a log: here a change has to be noticed from the files
// themselves.
TEST_F(ApacheCacheTest, SecondListingReadsOnlyWhatChanged)
{
    for (int i = 0; i < 30; ++i)
        add("http://h/" + std::to_string(i) + "?", "text/plain", "body " + std::to_string(i));
    auto kind = [&] { return std::make_unique<apache::ApacheCacheKind>(apache::ApacheSettings{cache(), 2, 2}); };
    {
        stores::FileStore store(kind(), home() / kApacheIndexName);
        EXPECT_EQ(store.refresh().parsed, 30u);
        EXPECT_EQ(store.refresh().parsed, 0u);
    }
    // mod_cache_disk stores a newer copy: a new body file, then a new header.
    add("http://h/7?", "text/plain", "a newer body");
    // The body of entry 8 stays behind. Without its header it is no entry, so it counts as
    // vanished and is not read.
    fs::remove(cache() / (apache::hashedName("http://h/8?", 2, 2) + ".header"));
    stores::FileStore store(kind(), home() / kApacheIndexName);
    const auto again = store.refresh();
    EXPECT_EQ(again.parsed, 1u);
    EXPECT_EQ(again.vanished, 1u);
    // Thirty entries less the one that vanished; entry 7 was replaced under its own name and adds
    // none.
    EXPECT_EQ(store.entries().size(), 29u);
}

// Works on text alone, so it needs no fixture, and the folders named in the cases do not have to
// exist.
TEST(FileCacheConfig, SettingsAreCheckedAsTheyAreRead)
{
    // A case is accepted when its message is empty; otherwise the message is a part of the
    // expected error. In the layout case 5 levels of 5 characters would take 25 from the name,
    // above the limit of 20.
    struct Case {
        const char *text;
        const char *message;  // empty: accepted
    } cases[] = {
        {"store = squid\nsquid_cache = /var/spool/squid\nsquid_l1 = 32\nsquid_purge_address = 127.0.0.1:3128\n", ""},
        {"store = apache\napache_cache_root = /var/cache/apache2/mod_cache_disk\napache_dir_levels = 3\n", ""},
        {"store = squid\n", "needs squid_cache"},
        {"store = squid\nsquid_cache = spool\n", "absolute"},
        {"store = squid\nsquid_cache = /s\nsquid_l2 = 0\n", "squid_l2 must be a number from 1 to 256"},
        {"store = squid\nsquid_cache = /s\nsquid_purge_address = 10.0.0.1:3128\n", "loopback"},
        {"store = apache\n", "needs apache_cache_root"},
        {"store = apache\napache_cache_root = /c\napache_dir_levels = 5\napache_dir_length = 5\n", "at most 20"},
        {"store = varnish\n", "sqlite, nginx, squid or apache"},
    };
    for (const Case &c : cases) {
        const std::string why = failureOf([&] {
            const ServerConfig config = parseServerConfig(c.text, "server.conf");
            // What is written reads back the same.
            const ServerConfig again = parseServerConfig(formatServerConfig(config), "again");
            // Thrown inside the same lambda, so a setting lost between writing and reading shows
            // up as an unexpected failure of an accepted case. The written texts are compared,
            // which covers each setting the writer puts out.
            if (formatServerConfig(again) != formatServerConfig(config))
                throw std::runtime_error("changed on the way back");
        });
        if (*c.message == '\0')
            EXPECT_EQ(why, "") << c.text;
        else
            EXPECT_NE(why.find(c.message), std::string::npos) << c.text << " gave: " << why;
    }
}

}  // namespace

// --- APIHTTPCacheInfo over files each kind writes ---

namespace {

// A header no listing shows: XML's own characters, a raw byte that is not UTF-8 (a Windows-1251
// file name), escapes and a plus sign, which must all come back as they were stored.
const std::string kOddHeader = "attachment; filename=\"\xEF\xF0\xE8\xEC\xE5\xF0.txt\" <&'%41+>";

// Shared by the tests of all three kinds, each of which stores the same odd header. The coding is
// looked up twice, in the raw header and in the attribute derived from it, and the two must agree.
void expectStoredHeaders(const CacheInfo &info, const std::string &coding)
{
    EXPECT_EQ(info.header("Content-Disposition"), kOddHeader);
    EXPECT_EQ(info.header("Content-Encoding"), coding);
    EXPECT_EQ(info.attrs.at("ContentEncoding"), coding);
    EXPECT_EQ(info.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace

// Checks the details of one object field by field, then replaces its file behind the store's back
// to see that an old handle does not describe a different object.
TEST_F(SquidCacheTest, TheInfoOfAnObjectIsItsStoredReplyAndTimes)
{
    const std::string gz = compressed("compressed text", Coding::Gzip);
    auto f = object("http://o/odd", "text/plain", gz,
                    "Content-Disposition: " + kOddHeader + "\r\nContent-Encoding: gzip\r\nCache-Control: max-age=60\r\n");
    f.timestamp = kNow - 100;
    f.lastref = kNow - 50;
    // The same instant as the Last-Modified header in the reply, so the record and the header
    // agree.
    f.lastmod = 784111777;
    add(0, f);
    auto v = object("http://o/vary", "text/plain", "v", "Vary: Accept-Language\r\n");
    v.varyHeaders = "accept-language=\"ru\"";
    // The key of a variant covers the request headers it varies on as well as the URL, so it has
    // to be computed again once varyHeaders is set.
    v.key = squid::publicKey(v.url, v.varyHeaders);
    add(1, v);
    configure();
    const Variant admin = connectAdmin();
    std::map<std::string, Listed> byPath;
    for (const Listed &l : listAll(admin, 7))
        byPath[l.path] = l;
    ASSERT_EQ(byPath.size(), 2u);
    const CacheInfo info = objectInfo(admin, std::stoi(byPath.at("http://o/odd").handle));
    expectStoredHeaders(info, "gzip");
    EXPECT_EQ(info.attrs.at("StatusLine"), "HTTP/1.1 200 OK");
    // The headers come in their stored order, and the status line is not among them, so the first
    // one is the Server line that reply() writes.
    EXPECT_EQ(info.headers.front(), (std::pair<std::string, std::string>("Server", "origin")));
    EXPECT_EQ(info.attrs.at("BodySize"), std::to_string(gz.size()));
    // Compared as a whole map, so a time too many fails the test just as a missing one does.
    EXPECT_EQ(info.times, (std::map<std::string, std::int64_t>{
                              {"timestamp", kNow - 100}, {"lastref", kNow - 50}, {"expires", kNow + 600},
                              {"lastmod", 784111777}}));
    // No Date header: the rules cannot tell the age, and max-age=60 disagrees with Squid's 600 s.
    EXPECT_EQ(info.freshness.at("Source"), "max-age");
    EXPECT_EQ(info.freshness.at("Disagrees"), "1");
    EXPECT_EQ(objectInfo(admin, std::stoi(byPath.at("http://o/vary").handle)).attrs.at("Vary"),
              "accept-language=\"ru\"");

    // Squid has put another object into the file number since the listing.
    writeBytes(cache() / squid::swapFilePath(0, 16, 256),
               squid::composeSwapFile(object("http://o/other", "text/plain", "x")));
    const std::string handle = byPath.at("http://o/odd").handle;
    EXPECT_EQ(failureOf([&] { objectInfo(admin, std::stoi(handle)); }), "Unknown cache object handle " + handle);
}

TEST_F(ApacheCacheTest, TheInfoOfAnObjectIsItsHeaderFile)
{
    const std::string gz = compressed("compressed text", Coding::Gzip);
    add("http://h/odd?", "text/plain", gz,
        "Content-Disposition: " + kOddHeader + "\r\nContent-Encoding: gzip\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
        "Cache-Control: s-maxage=1200, max-age=60\r\n");
    configure();
    const Variant admin = connectAdmin();
    const auto listed = listAll(admin, 7);
    ASSERT_EQ(listed.size(), 1u);
    const CacheInfo info = objectInfo(admin, std::stoi(listed[0].handle));
    expectStoredHeaders(info, "gzip");
    // The key is given as stored, with the closing question mark that the listed path leaves out.
    EXPECT_EQ(info.attrs.at("Key"), "http://h/odd?");
    EXPECT_EQ(info.attrs.at("Status"), "200");
    // A header file keeps the status as a number and no status line, so the text is empty here,
    // while the number 200 is still reported.
    EXPECT_EQ(info.attrs.at("StatusLine"), "");
    EXPECT_EQ(info.headers.front(), (std::pair<std::string, std::string>("Content-Type", "text/plain")));
    // The same instant as the Date header above, 14 November 2023, 22:13:20 UTC.
    EXPECT_EQ(info.times.at("date"), 1'700'000'000);
    EXPECT_EQ(info.times.at("expire"), kNow + 600);
    // A shared cache takes s-maxage; Apache's own 600 s disagree with it.
    EXPECT_EQ(info.freshness.at("Source"), "s-maxage");
    EXPECT_EQ(info.freshness.at("Lifetime"), "1200");
    EXPECT_EQ(info.freshness.at("Disagrees"), "1");
}

// Uses the base fixture, because an nginx entry is a single file that needs neither level folders
// nor a swap log made in advance.
TEST_F(FileCacheTest, TheInfoOfAnNginxEntryIsItsFileHeader)
{
    FakeEntry e;
    e.key = "http://n.example/odd";
    e.body = compressed("compressed text", Coding::Gzip);
    e.extraHeaders = "Content-Disposition: " + kOddHeader +
                     "\r\nContent-Encoding: gzip\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                     "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\nCache-Control: max-age=600\r\n";
    // Chosen to agree with max-age=600 counted from the Date header, so that this test covers the
    // case in which the two sources do not disagree.
    e.validSec = kNow + 600;
    e.date = kNow;
    e.lastModified = 784111777;
    writeEntry(cache(), e);
    ServerConfig c = nginxConfig(cache());
    makeNginxHome(home(), c);
    const Variant admin = connectAdmin();
    const auto listed = listAll(admin, 7);
    ASSERT_EQ(listed.size(), 1u);
    const CacheInfo info = objectInfo(admin, std::stoi(listed[0].handle));
    expectStoredHeaders(info, "gzip");
    EXPECT_EQ(info.attrs.at("Kind"), "nginx");
    EXPECT_EQ(info.attrs.at("Key"), e.key);
    EXPECT_EQ(info.attrs.at("BodySize"), std::to_string(e.body.size()));
    // The two times that the test does not set are reported as 0 instead of being left out.
    EXPECT_EQ(info.times, (std::map<std::string, std::int64_t>{{"valid_sec", kNow + 600},
                                                              {"updating_sec", 0},
                                                              {"error_sec", 0},
                                                              {"date", kNow},
                                                              {"last_modified", 784111777}}));
    // Stored now with max-age=600, and nginx's valid_sec the same instant: they agree.
    EXPECT_EQ(info.freshness.at("Fresh"), "1");
    // The clock stands at the moment of storing, so the age is 0 and the whole 600 seconds are
    // left.
    EXPECT_EQ(info.freshness.at("Left"), "600");
    EXPECT_EQ(info.freshness.at("Disagrees"), "0");
}
