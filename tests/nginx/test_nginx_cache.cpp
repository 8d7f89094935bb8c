// The nginx store over cache folders written the way nginx writes them: the index, the walk,
// the listing through the administration object, read and delete.
#include "adminfixture.h"
#include "nginxfixture.h"

#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/tools/cli.h"
#include "admin/base/clock.h"
#include "admin/stores/nginx/nginxcache.h"
#include "admin/stores/nginx/nginxview.h"
#include "admin/base/timetext.h"
#include "automation/automation.h"
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrelo::automation;
using namespace ostrelo::admin;
using namespace ostrelo::admin::nginx;
using namespace ostrelo::admin::testing;

namespace {

// Fixture for the tests below: a scratch folder holds the cache folder and, beside it, the home
// folder with the index, since the store refuses an index inside the cache. The clock stands still
// at kNow, so a test can place an entry one second on either side of its expiry.
class NginxStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        coInitialize();
        // connectAdmin takes no folder, so the environment variable is how the administration
        // object learns its home. Tests that work with a second home set it again before they
        // connect.
        setenv("QORVAN_GATE_HOME", home().c_str(), 1);
        setClockForTesting([] { return kNow; });
        registerAdminClass();
        ostrelo::stream::registerStreamClass();
        // The home folder is not made here. Tests that write a configuration or run the tool there
        // create it themselves.
        std::filesystem::create_directories(cache());
    }
    void TearDown() override
    {
        // The clock hook and the environment variable belong to the process, not to the fixture,
        // so they must be cleared or the next test in this binary would inherit them.
        setClockForTesting({});
        unsetenv("QORVAN_GATE_HOME");
        coUninitialize();
    }
    std::filesystem::path home() const { return m_scratch.path() / "home"; }
    std::filesystem::path cache() const { return m_scratch.path() / "cache"; }
    // The levels and the purge URL stay empty: the store then finds the folder levels from the
    // files, and a delete unlinks the file itself. Tests that need either one change a copy of
    // these settings.
    NginxSettings settings() const { return {cache(), {}, {}, home() / "index.db"}; }

    static std::string url(int i) { return "http://origin.example:8081/item/" + std::to_string(i); }

    TempFolder m_scratch;
};

// Maps the key of every live, usable entry to its handle. Dead entries and damaged files that the
// cache remembers are left out, so the map's size is the number of objects a listing could show.
// Should two live entries share a key, the later one in entries() wins.
std::map<std::string, std::int32_t> handlesByKey(const NginxCache &c)
{
    std::map<std::string, std::int32_t> out;
    for (const auto &e : c.entries())
        if (!e.dead && e.usable)
            out[e.key] = e.id;
    return out;
}

// Follows one index through four walks by way of the parsed and vanished counts: everything new,
// nothing changed, a few changes, and a second object on the same index file.
TEST_F(NginxStoreTest, ASecondWalkReadsOnlyWhatChanged)
{
    for (int i = 0; i < 40; ++i)
        writeEntry(cache(), {url(i)});
    NginxCache c(settings());
    auto s = c.refresh();
    EXPECT_EQ(s.files, 40u);
    EXPECT_EQ(s.parsed, 40u);
    const auto before = handlesByKey(c);
    ASSERT_EQ(before.size(), 40u);

    // No file was touched since the first walk, so none may be opened: an unchanged file has to be
    // recognised from what the index holds about it.
    s = c.refresh();
    EXPECT_EQ(s.parsed, 0u);

    // nginx refreshes entry 1 in place (a revalidation rewrites its header), replaces entry 2
    // with another response for the same key, and expires entry 3; a new entry appears.
    const std::filesystem::path one = levelPath(cache(), md5Hex(url(1)));
    // UTIME_OMIT leaves the access time alone and only the modification time moves, to kNow + 5.
    // The bytes stay the same, so a new time stamp by itself must be enough to have the file read
    // again.
    const timespec times[2] = {{0, UTIME_OMIT}, {kNow + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, one.c_str(), times, 0), 0);
    writeEntry(cache(), {url(2), "text/html", "a newer body"});
    std::filesystem::remove(levelPath(cache(), md5Hex(url(3))));
    writeEntry(cache(), {url(40)});
    s = c.refresh();
    // The three files read are entry 1 with its new time, entry 2 with its new content and the new
    // entry 40. The removed entry 3 has no file to read and counts as vanished instead.
    EXPECT_EQ(s.parsed, 3u);
    EXPECT_EQ(s.vanished, 1u);
    const auto after = handlesByKey(c);
    // 40 entries, less the expired one, plus the new one, is 40 again. The size alone would not
    // show the change, so the single keys are checked next.
    EXPECT_EQ(after.size(), 40u);
    // A handle belongs to the key at a path and not to the file's content, so neither a rewritten
    // header nor a replaced body may change it. A viewer still holding the old listing depends on
    // this.
    EXPECT_EQ(after.at(url(1)), before.at(url(1)));
    EXPECT_EQ(after.at(url(2)), before.at(url(2)));
    EXPECT_EQ(after.count(url(3)), 0u);
    EXPECT_GT(after.at(url(40)), before.rbegin()->second);
    for (const auto &e : c.entries()) {
        if (!e.dead && e.key == url(2)) {
            // "a newer body" has 12 characters, so this shows that the entry was updated from the
            // new file and does not merely keep its old handle.
            EXPECT_EQ(e.bodySize(), 12);
        }
    }

    // The index outlives the object: another one reads no file again, and keeps the handles.
    NginxCache again(settings());
    EXPECT_EQ(again.refresh().parsed, 0u);
    EXPECT_EQ(handlesByKey(again), after);
}

// A handle must never come to mean another object: once the file at a path carries a different
// key, the old handle is retired and the new key gets a higher one.
TEST_F(NginxStoreTest, APathThatComesToHoldAnotherKeyGetsANewHandle)
{
    const std::filesystem::path file = writeEntry(cache(), {url(1)});
    NginxCache c(settings());
    c.refresh();
    const std::int32_t first = handlesByKey(c).at(url(1));
    // The same file name with another key: an MD5 collision, or someone else's file.
    ComposedFile other;
    other.key = url(2);
    other.responseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    other.body = "x";
    // The bytes go straight to the old path. writeEntry would put the file under the MD5 name of
    // url(2), and the case of one path with two keys in turn would not arise.
    writeBytes(file, composeCacheFile(other));
    c.refresh();
    const auto now = handlesByKey(c);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_GT(now.at(url(2)), first);
    // The retired handle opens nothing, although a readable file still lies at its path. Serving
    // that file would hand the caller the content of another URL.
    EXPECT_FALSE(c.openBody(first).has_value());
}

// Two store objects on one index file stand in for the two processes. What they know in memory is
// separate, and the index is all they share.
TEST_F(NginxStoreTest, TwoProcessesSharingAnIndexAgreeOnHandles)
{
    writeEntry(cache(), {url(1)});
    NginxCache a(settings());
    NginxCache b(settings());
    // The order matters: a numbers entry 1, and b has to take that handle over from the index.
    // Later the roles are swapped, so both directions are covered.
    a.refresh();
    b.refresh();
    writeEntry(cache(), {url(2)});
    writeEntry(cache(), {url(3)});
    b.refresh();  // b gives out the handles of the new entries
    a.refresh();  // a finds them in the index
    EXPECT_EQ(handlesByKey(a), handlesByKey(b));
    // Two empty maps would be equal as well, so the count makes sure that the comparison above
    // looked at all three entries.
    ASSERT_EQ(handlesByKey(a).size(), 3u);
}

// Plants files that are nearly cache entries, each wrong in one respect, next to two real ones.
// Names and places that nginx would not use are passed over silently, while files with a fitting
// name and damaged content are counted as rejected.
TEST_F(NginxStoreTest, OnlyEntriesAreListed)
{
    // Levels 1:2 take the folder names from the end of the file name: a name ending in 3967 lies
    // in 7/96, the last digit first and then the two digits before it.
    const std::vector<int> levels = {1, 2};
    writeEntry(cache(), {url(1)});
    const std::filesystem::path good = writeEntry(cache(), {url(2)});
    // The plants are made from the bytes of a good entry. A store that judged by content alone
    // would therefore list the misplaced ones, so it is their name or folder that has to keep them
    // out.
    const std::string goodBytes = readFile(good);
    const std::string name = md5Hex("planted");
    // Damages a copy, so goodBytes stays whole for the plants that follow.
    auto variantOf = [&](const std::function<void(std::string &)> &damage) {
        std::string bytes = goodBytes;
        damage(bytes);
        return bytes;
    };
    struct Plant {
        const char *what;
        std::filesystem::path path;
        std::string bytes;
    };
    // The first six plants hold good bytes under a wrong name or in a wrong folder. The last three
    // lie where their name belongs but have damaged content, and they alone make up the 3 rejected
    // files expected below.
    const std::vector<Plant> plants = {
        {"temporary file", good.string() + ".0000000001", goodBytes},
        {"upper-case name", levelPath(cache(), name).parent_path() / "B6F0C1F0A51D0C5A3E2C1D4F5A6B7C8D", goodBytes},
        {"name of 31 digits", levelPath(cache(), name).parent_path() / name.substr(1), goodBytes},
        {"in the folders of another name", cache() / "0" / "00" / name, goodBytes},
        {"in a temporary folder", cache() / "temp" / name, goodBytes},
        {"below the deepest level", levelPath(cache(), name).parent_path() / "1" / name, goodBytes},
        {"truncated", levelPath(cache(), md5Hex("truncated")), goodBytes.substr(0, goodBytes.size() - 2)},
        {"other version", levelPath(cache(), md5Hex("v4")), variantOf([](std::string &b) { b[0] = 4; })},
        {"body past end", levelPath(cache(), md5Hex("past")), variantOf([](std::string &b) {
             // The body start is a two-byte field of the header. 60000 fits into it but lies far
             // behind the end of this small file, so the header contradicts the file's size.
             const std::uint16_t far = 60000;
             std::memcpy(b.data() + layout::kBodyStart, &far, 2);
         })},
    };
    for (const Plant &p : plants)
        writeBytes(p.path, p.bytes);
    // A link to a file outside the cache folder, and a FIFO: neither is opened.
    const std::filesystem::path outside = m_scratch.path() / "outside";
    writeBytes(outside, goodBytes);
    // Neither create_symlink nor mkfifo makes missing parent folders, so the two level folders are
    // created first.
    std::filesystem::create_directories(levelPath(cache(), md5Hex("link")).parent_path());
    std::filesystem::create_symlink(outside, levelPath(cache(), md5Hex("link")));
    std::filesystem::create_directories(levelPath(cache(), md5Hex("fifo")).parent_path());
    // Opening a FIFO for reading normally waits until a writer appears. A walk that opened this
    // one would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(levelPath(cache(), md5Hex("fifo")).c_str(), 0600), 0);

    // Runs the walk with levels the store has to work out itself and again with 1:2 given, and
    // expects the same result. Both rounds use the same index file.
    for (const std::vector<int> &configured : {std::vector<int>{}, levels}) {
        SCOPED_TRACE(configured.empty() ? "levels found" : "levels given");
        NginxSettings s = settings();
        s.levels = configured;
        NginxCache c(s);
        const auto summary = c.refresh();
        // Truncated, other version and body past end make 3. The six misplaced plants, the link
        // and the FIFO are not part of this count, as none of them passes for a cache file by
        // name, place and kind.
        EXPECT_EQ(summary.rejected, 3u);
        std::set<std::string> keys;
        for (const auto &[key, id] : handlesByKey(c))
            keys.insert(key);
        EXPECT_EQ(keys, (std::set<std::string>{url(1), url(2)}));
        // A damaged file has to be remembered in the index like a good one, or every walk would
        // read it again for as long as it lies there.
        EXPECT_EQ(c.refresh().parsed, 0u) << "damaged files are remembered, not read again";
    }
}

TEST_F(NginxStoreTest, TheIndexStaysOutOfTheCacheFolder)
{
    NginxSettings s = settings();
    // The folder "sub" does not exist yet. That lets the last check show that the settings are
    // refused before anything is created in the cache folder.
    s.indexFile = cache() / "sub" / "index.db";
    try {
        NginxCache c(s);
        FAIL() << "an index inside the cache folder";
    } catch (const AdminError &e) {
        EXPECT_NE(std::string(e.what()).find("lies inside the cache folder"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(cache() / "sub"));
}

// Takes the store through the calls a viewer makes: list with different flags, read by handle,
// delete, and use of handles from a listing that is out of date by then.
TEST_F(NginxStoreTest, TheViewerListsReadsAndDeletesThroughTheObject)
{
    // Two full chunks and a rest of 77 bytes, so reading it back crosses chunk borders and ends
    // with a short piece. The fill starts 0, 32, 65, 98 and runs through all sorts of byte values,
    // zero included, so a text conversion on the way would show.
    std::string big(AdminObject::kWriteChunk * 2 + 77, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) >> 2);
    // The length is given because the key is to hold more than a C string can: 33 counts the 32
    // characters written here and the closing zero byte. Markup characters, a byte that is not
    // valid UTF-8 and control bytes all have to survive the reply's escaping.
    const std::string odd("http://odd.example/<&>\"'%+ \xff?q=\x01", 33);
    // The fields after the body are extra header lines, the time the entry is valid until, the
    // time of the response and its Last-Modified time. The listing's CacheTime and LastModif are
    // checked against the last two.
    writeEntry(cache(), {url(1), "text/html; charset=utf-8", "<p>one</p>", "", 4'000'000'000, kNow - 60, kNow - 3600});
    writeEntry(cache(), {url(2), "image/png", big});
    writeEntry(cache(), {url(3), "text/plain", "secret", "Cache-Control: private\r\n"});
    // Valid until one second before the fixed clock, so this entry is stale and drops out of
    // listings that lack flag 4.
    writeEntry(cache(), {url(4), "text/plain", "stale", "", kNow - 1});
    writeEntry(cache(), {odd, "", "odd"});
    writeEntry(cache(), {"not a url key", "text/css", "k"});
    makeNginxHome(home(), nginxConfig(cache()));
    const Variant admin = connectAdmin();

    // 4 all, 2 private, 8 detailed; without 4 only fresh entries.
    struct FlagCase {
        std::int32_t flags;
        std::set<std::string> paths;
    };
    const std::set<std::string> visible = {url(1), url(2), url(4), odd, "not a url key"};
    std::set<std::string> withPrivate = visible;
    withPrivate.insert(url(3));
    // 5 shows everything but the private entry, 7 adds url(3), and 3 lacks flag 4 and so loses the
    // stale url(4) while it keeps the private one.
    for (const FlagCase &f : std::vector<FlagCase>{{5, visible}, {7, withPrivate}, {3, {url(1), url(2), url(3), odd,
                                                                                       "not a url key"}}}) {
        SCOPED_TRACE(f.flags);
        std::set<std::string> paths;
        for (const Listed &l : listAll(admin, f.flags))
            paths.insert(l.path);
        EXPECT_EQ(paths, f.paths);
    }
    // Without flag 1 the query has to equal the whole key. With it, as in the next line, the query
    // is a pattern searched for within the key, and item/[12]$ finds entries 1 and 2.
    EXPECT_EQ(listAll(admin, 4, url(2)).size(), 1u) << "a whole-match query";
    EXPECT_EQ(listAll(admin, 5, "item/[12]$").size(), 2u);

    std::map<std::string, Listed> byPath;
    // 15 is 7 plus the 8 for details, which brings the host, file path and time fields that the
    // following checks need.
    for (const Listed &l : listAll(admin, 15))
        byPath[l.path] = l;
    const Listed &one = byPath.at(url(1));
    // "<p>one</p>" has 10 bytes: the size shown is that of the body and does not count nginx's own
    // header or the response head in the file.
    EXPECT_EQ(one.size, "10");
    EXPECT_EQ(one.type, "text/html; charset=utf-8");
    EXPECT_EQ(one.tags, "T");
    EXPECT_EQ(one.host, "origin.example:8081");
    // The listing gives the resolved path of the cache folder. The expected value is made
    // canonical too, or the check would fail wherever the temporary folder is reached through a
    // link.
    EXPECT_EQ(one.locPath, levelPath(std::filesystem::canonical(cache()), md5Hex(url(1))).string());
    EXPECT_EQ(one.user, "");
    EXPECT_EQ(one.cacheTime, formatLocalTime(kNow - 60));
    EXPECT_EQ(one.lastModif, formatLocalTime(kNow - 3600));
    EXPECT_EQ(byPath.at(url(2)).size, std::to_string(big.size()));
    EXPECT_EQ(byPath.at(url(2)).tags, "I");
    // A response without Last-Modified has an empty field, not the cache time or a date made from
    // zero.
    EXPECT_EQ(byPath.at(url(2)).lastModif, "");
    EXPECT_EQ(byPath.at(odd).type, "application/octet-stream");
    EXPECT_EQ(byPath.at(odd).host, "odd.example");
    EXPECT_EQ(byPath.at("not a url key").host, "");
    // nginx records no client: the empty user has an empty display name, another user none.
    EXPECT_EQ(callMethod(admin, "APIGetAttr", {Arg::i4(3), Arg::text(""), Arg::i4(0)}).toText(), u"");
    EXPECT_EQ(failureOf([&] { callMethod(admin, "APIGetAttr", {Arg::i4(3), Arg::text("guest"), Arg::i4(0)}); }),
              "Unknown proxy user 'guest'");

    // Looks the handle up in the listing taken above, not in the current cache. That is why the
    // checks below can still use the handles of objects that have been deleted or replaced since.
    const auto handle = [&](const std::string &path) { return std::stoi(byPath.at(path).handle); };
    EXPECT_EQ(readObject(admin, handle(url(2))), big);
    EXPECT_EQ(readObject(admin, handle(odd)), "odd");

    deleteObject(admin, handle(url(1)));
    EXPECT_FALSE(std::filesystem::exists(levelPath(cache(), md5Hex(url(1)))));
    // withPrivate has six keys, so five are left after the delete. The next listing must already
    // leave the deleted object out.
    EXPECT_EQ(listAll(admin, 7).size(), withPrivate.size() - 1);
    // A read and a delete of a handle that is gone give the same message, with the number the
    // caller passed, so a repeated delete is an error and not a silent success.
    EXPECT_EQ(failureOf([&] { readObject(admin, handle(url(1))); }),
              "Unknown cache object handle " + byPath.at(url(1)).handle);
    EXPECT_EQ(failureOf([&] { deleteObject(admin, handle(url(1))); }),
              "Unknown cache object handle " + byPath.at(url(1)).handle);

    // nginx replaced a file after the listing: with the same key its new body is served, with
    // another key the handle names nothing any more.
    writeEntry(cache(), {url(4), "text/plain", "refetched"});
    EXPECT_EQ(readObject(admin, handle(url(4))), "refetched");
    // Puts the file of the odd key under the name that belongs to url(2). The handle still leads
    // to an existing, well-formed file, and only the key inside it tells that the object is
    // another one.
    writeBytes(levelPath(cache(), md5Hex(url(2))), readFile(levelPath(cache(), md5Hex(odd))));
    EXPECT_EQ(failureOf([&] { readObject(admin, handle(url(2))); }),
              "Unknown cache object handle " + byPath.at(url(2)).handle);
    EXPECT_EQ(failureOf([&] { deleteObject(admin, handle(url(2))); }),
              "Unknown cache object handle " + byPath.at(url(2)).handle);
    // The key has to be compared before the unlink. A delete that trusted the path from the
    // listing would have removed this file.
    EXPECT_TRUE(std::filesystem::exists(levelPath(cache(), md5Hex(url(2))))) << "another object's file stays";
}

// A key whose path nginx would resolve elsewhere is never sent to the purge location (here a
// port nobody serves: a request would fail): its file is unlinked.
TEST_F(NginxStoreTest, KeysWithDotSegmentsAreUnlinkedNotPurged)
{
    // The first key has plain dot segments and the second has them percent-encoded in mixed case,
    // which a server decodes before it resolves the path. The third has none and serves as the
    // control.
    const std::vector<std::string> keys = {"http://origin.example/a/../../internal/x",
                                           "http://origin.example/a/%2E%2e/internal/y", "http://origin.example/ok"};
    for (const std::string &k : keys)
        writeEntry(cache(), {k});
    NginxSettings s = settings();
    s.purgeUrl = "http://127.0.0.1:1/purge";
    NginxCache c(s);
    c.refresh();
    const auto handles = handlesByKey(c);
    // Only the first two keys, those with dot segments. With a purge location that cannot answer,
    // their removal can succeed only if no request is made.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_TRUE(c.remove(handles.at(keys[i])));
        EXPECT_FALSE(std::filesystem::exists(levelPath(cache(), md5Hex(keys[i]))));
    }
    // The control: with a plain key the same settings do lead to a request, so the purge URL was
    // in force above. The message also shows how the request is built, the key's path /ok put
    // behind the purge URL.
    try {
        c.remove(handles.at(keys[2]));
        ADD_FAILURE() << "a plain key goes to the purge location";
    } catch (const AdminError &e) {
        EXPECT_NE(std::string(e.what()).find("The purge request to http://127.0.0.1:1/purge/ok failed"),
                  std::string::npos)
            << e.what();
    }
    // A failed purge is not followed by an unlink: the file stays and the caller learns of the
    // failure.
    EXPECT_TRUE(std::filesystem::exists(levelPath(cache(), md5Hex(keys[2]))));
}

// A file this account cannot open or unlink is still in the cache: the delete fails and the
// entry stays. Run as nobody, as root may do either.
TEST_F(NginxStoreTest, AFailedUnlinkIsAFailureAndTheEntryStays)
{
    const std::filesystem::path mine = m_scratch.path() / "nobody";
    std::filesystem::create_directories(mine);
    constexpr uid_t kNobody = 65534;
    // Only root may give a folder away, and only root has to. Under any other account the child
    // keeps the identity of the parent, which already owns the folder.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    }
    ::chmod(m_scratch.path().c_str(), 0755);
    // A process that gives up root cannot take it back, so the case runs in a child. Failures
    // there do not reach the parent's test results. The child therefore prints them and returns
    // their number as its exit status, and it leaves through _exit so that its copy of the fixture
    // does not remove the scratch folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) {
                std::fprintf(stderr, "FAILED: %s\n", what.c_str());
                ++failures;
            }
        };
        // The group has to go first: once the user is no longer root, setgid would be refused.
        // Exit status 99 marks a failure of this preparation.
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(99);
        // Cache and index lie in the child's own folder, because those of the fixture belong to
        // the account that started the test.
        const std::filesystem::path cacheDir = mine / "cache";
        std::filesystem::create_directories(cacheDir);
        const std::filesystem::path closed = writeEntry(cacheDir, {url(1)});
        const std::filesystem::path fixed = writeEntry(cacheDir, {url(2)});
        NginxCache c({cacheDir, {}, {}, mine / "home" / "index.db"});
        c.refresh();
        const auto handles = handlesByKey(c);
        struct Case {
            std::string key;
            std::filesystem::path file, modeOf;
            std::filesystem::perms mode;
            const char *says;
        };
        // The first case takes all rights from the file, the second takes the write right from its
        // folder. Unlinking depends on the folder and not on the file, so the first fails when
        // remove opens the file to look at its key, and the second at the unlink itself.
        for (const Case &k : std::vector<Case>{
                 {url(1), closed, closed, std::filesystem::perms::none, "Permission denied"},
                 {url(2), fixed, fixed.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                  "Permission denied"}}) {
            std::filesystem::permissions(k.modeOf, k.mode);
            // If remove returned without an exception, this text would stay and fail the check
            // below, so a silent success is caught as well.
            std::string message = "no error";
            try {
                c.remove(handles.at(k.key));
            } catch (const AdminError &e) {
                message = e.what();
            }
            check(message.find("Cannot delete the nginx cache file '") != std::string::npos &&
                      message.find(k.says) != std::string::npos,
                  k.key + ": " + message);
            // The rights come back before the checks that follow, so the next case and the removal
            // of the scratch folder meet no closed file or folder.
            std::filesystem::permissions(k.modeOf, std::filesystem::perms::owner_all);
            check(std::filesystem::exists(k.file), k.key + ": the file stays");
            check(handlesByKey(c).count(k.key) == 1, k.key + ": the entry stays");
            // A fresh object that has not walked the folder knows only what the index says. It
            // would show an entry that was dropped from the index but kept in memory.
            NginxCache again({cacheDir, {}, {}, mine / "home" / "index.db"});
            check(handlesByKey(again).count(k.key) == 1, k.key + ": the index keeps it");
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the messages above";
}

// text coded n times, in the order of the lists below: gzip, br, gzip, gzip, deflate, gzip...
std::string chained(const std::string &text, int n)
{
    // The first coding of the list is applied first, so the result has to be undone from the end
    // of the list. For n = 2 it is gzip inside br, which matches the header "gzip, br".
    std::string out = text;
    for (int i = 0; i < n; ++i)
        out = compressed(out, i == 1 ? Coding::Brotli : i == 4 ? Coding::Zlib : Coding::Gzip);
    return out;
}

std::string thousandGzips()
{
    // Starts with one coding and adds 999, so the list has exactly a thousand.
    std::string list = "gzip";
    for (int i = 1; i < 1000; ++i)
        list += ", gzip";
    return list;
}

// A compressed copy is handed out as the file its URL names: decoded from its stored
// Content-Encoding; a coding we do not know is handed out as stored.
TEST_F(NginxStoreTest, CompressedCopiesAreReadDecoded)
{
    // About 800 KB of text from a short, repetitive pattern. It shrinks a great deal when
    // compressed, so decoding has to deliver far more than it reads.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of a text that compresses well\n";
    const std::string deflated = compressed(text, Coding::Zlib);
    struct Case {
        std::string name, encoding, stored, expected;
    };
    // Besides the plain cases these fix some rules: names of codings match in any letter case,
    // gzip members in a row are one text, deflate is taken with or without its zlib wrapper, and
    // one unknown coding in a list leaves the whole body as stored. Eight codings are still
    // undone, nine are not.
    const std::vector<Case> cases = {
        {"gzip", "gzip", compressed(text, Coding::Gzip), text},
        {"x-gzip", "X-Gzip", compressed(text, Coding::Gzip), text},
        {"two gzip members", "gzip", compressed("first, ", Coding::Gzip) + compressed("second", Coding::Gzip),
         "first, second"},
        {"deflate", "deflate", deflated, text},
        {"raw deflate", "deflate", compressed(text, Coding::RawDeflate), text},
        {"br", "br", compressed(text, Coding::Brotli), text},
        {"gzip then br", "gzip, br", compressed(compressed(text, Coding::Gzip), Coding::Brotli), text},
        {"identity", "identity", "as it is", "as it is"},
        {"unknown", "zstd", "\x28\xb5\x2f\xfd stored", "\x28\xb5\x2f\xfd stored"},
        {"a list with an unknown coding", "gzip, zstd", "kept", "kept"},
        {"empty gzip", "gzip", compressed("", Coding::Gzip), ""},
        {"eight codings", "gzip, br, gzip, gzip, deflate, gzip, gzip, gzip", chained(text, 8), text},
        // More codings than are undone: handed out as stored, never decoded.
        {"nine codings", "gzip, br, gzip, gzip, deflate, gzip, gzip, gzip, gzip", chained(text, 9), chained(text, 9)},
        {"a thousand codings", thousandGzips(), "stored as it is", "stored as it is"},
    };
    // The position in the table is the number in the URL, which is how the read loop below finds
    // the entry of a case again.
    for (std::size_t i = 0; i < cases.size(); ++i)
        writeEntry(cache(), {url(static_cast<int>(i)), "text/plain", cases[i].stored,
                             "Content-Encoding: " + cases[i].encoding + "\r\n"});
    // Two bodies that cannot be decoded: a gzip stream cut off after 300 bytes, and text that was
    // never gzip. Numbers from 100 on keep them clear of the table's URLs.
    writeEntry(cache(), {url(100), "text/plain", compressed(text, Coding::Gzip).substr(0, 300),
                         "Content-Encoding: gzip\r\n"});
    writeEntry(cache(), {url(101), "text/plain", "not gzip at all", "Content-Encoding: gzip\r\n"});
    makeNginxHome(home(), nginxConfig(cache()));
    const Variant admin = connectAdmin();
    std::map<std::string, std::string> handles;
    for (const Listed &l : listAll(admin, 7))
        handles[l.path] = l.handle;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(readObject(admin, std::stoi(handles.at(url(static_cast<int>(i))))), cases[i].expected);
    }
    // Data that ends too early and data that is wrong have different messages. In neither case may
    // the reader receive a part of the text as if it were the whole.
    EXPECT_NE(failureOf([&] { readObject(admin, std::stoi(handles.at(url(100)))); })
                  .find("gzip data of the content ends before its end mark"),
              std::string::npos);
    EXPECT_NE(failureOf([&] { readObject(admin, std::stoi(handles.at(url(101)))); })
                  .find("gzip data of the content cannot be decoded"),
              std::string::npos);
}

// The viewer's listing (0-1, then pages of 1000 overlapping by one) walks the folder once.
TEST_F(NginxStoreTest, AListingWalksTheCacheOnce)
{
    for (int i = 0; i < 2500; ++i)
        writeEntry(cache(), {url(i)});
    NginxCache c(settings());
    NginxView view(c);
    // Does what the viewer does for one listing and returns the position of the last object, which
    // is one less than the number of objects.
    auto listing = [&] {
        std::vector<std::string> handles;
        view.page(".*", 5, 0, 1);
        std::int32_t start = 0;
        for (;;) {
            const std::u16string reply = view.page(".*", 5, start, start + 999);
            std::size_t n = 0;
            // Counts the objects of a page by their Handle attribute, which every object carries.
            for (std::size_t at = reply.find(u"Handle=\""); at != std::u16string::npos;
                 at = reply.find(u"Handle=\"", at + 1))
                ++n;
            // The next page starts with the last object of this one. With 2500 entries the starts
            // are 0, 999 and 1998. The third page holds the 502 objects from 1998 to 2499, start
            // becomes 1998 + 501 = 2499, and the short page ends the loop.
            start += static_cast<std::int32_t>(n) - 1;
            if (n < 999)
                break;
        }
        return start;
    };
    EXPECT_EQ(listing(), 2499);
    // Two of the requests start at 0, the probe for 0-1 and the first full page, yet they count as
    // one listing. A walk for each page would also let the positions shift between pages.
    EXPECT_EQ(view.walks(), 1u);
    EXPECT_EQ(view.lastRefresh().parsed, 2500u);
    writeEntry(cache(), {url(9999)});
    EXPECT_EQ(listing(), 2500) << "the next listing sees the new entry";
    EXPECT_EQ(view.walks(), 2u);
    // The second listing walks the folder again but reads just the one new file, since the view
    // uses the same cache object and index.
    EXPECT_EQ(view.lastRefresh().parsed, 1u);
}

TEST_F(NginxStoreTest, AMissingCacheFolderOrBadConfigurationIsNamed)
{
    // Connecting succeeds although the folder is missing. The fault shows at the first call that
    // needs the store, and the message has to name the folder.
    makeNginxHome(home(), nginxConfig(m_scratch.path() / "no-such-cache"));
    const Variant admin = connectAdmin();
    EXPECT_NE(failureOf([&] { listPage(admin, ".*", 5, 0, 1); }).find("no-such-cache' cannot be opened"),
              std::string::npos);
    // Written as raw text, because the point is a setting that the program does not know. It
    // stands in the third line, and the message has to say so.
    writeBytes(home() / kServerConfigName, "store = nginx\nnginx_cache = " + cache().string() + "\nlevels = 1:2\n");
    const Variant again = connectAdmin();
    EXPECT_NE(failureOf([&] { listPage(again, ".*", 5, 0, 1); }).find("line 3: unknown setting 'levels'"),
              std::string::npos);
}

}  // namespace

namespace {

// config store nginx looks at the folder: nginx's files at the levels given, or it says what it
// found.
TEST_F(NginxStoreTest, TheToolRefusesALayoutTheFilesDoNotHave)
{
    // Four folders beside the regular cache: files directly in the top folder, nothing at all,
    // files of another kind, and a file with the name of a cache entry but not its content.
    const std::filesystem::path flat = m_scratch.path() / "flat", empty = m_scratch.path() / "empty",
                                other = m_scratch.path() / "other", fake = m_scratch.path() / "fake";
    writeEntry(cache(), {url(1)}, {1, 2});
    writeEntry(cache(), {url(2)}, {1, 2});
    writeEntry(flat, {url(3)}, {});
    std::filesystem::create_directories(empty);
    writeBytes(other / "index.html", "<p>a web root</p>");
    writeBytes(other / "a" / "notes.txt", "x");
    writeBytes(levelPath(fake, md5Hex("x")), "named like a cache file, but not one");
    std::filesystem::create_directories(home());
    struct Case {
        std::filesystem::path dir;
        std::string levels;
        int rc;
        std::string says;
    };
    // Levels that contradict the files are refused with the levels that were found. An empty
    // folder contradicts nothing, so there the given levels are taken as they are. An empty string
    // here means that --levels is not passed and the tool looks for itself.
    for (const Case &c : std::vector<Case>{
             {cache(), "1:2", 0, "nginx_levels = 1:2"},
             {cache(), "", 0, "nginx_cache = " + cache().string()},
             {cache(), "2", 1, "The cache files of '" + cache().string() + "' lie at levels 1:2, not 2: give --levels"},
             {cache(), "1:2:2", 1, "lie at levels 1:2, not 1:2:2"},
             {flat, "1:2", 1, "lie at levels none (no levels=), not 1:2"},
             {empty, "1:2", 0, "nginx_levels = 1:2"},
             {other, "", 1, "holds no nginx cache files (2 other entries): it is not the folder of proxy_cache_path"},
             {fake, "1:2", 1, "holds no file that reads as an nginx cache file (of 1 named like one)"}}) {
        SCOPED_TRACE(c.dir.filename().string() + " " + c.levels);
        std::vector<std::string> args = {"--home", home().string(), "config", "store", "nginx", "--cache-dir", c.dir.string()};
        if (!c.levels.empty())
            args.insert(args.end(), {"--levels", c.levels});
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(runCli(args, in, out, err), c.rc);
        // Both streams are searched together, as the table holds texts of success and of failure
        // alike.
        EXPECT_NE((out.str() + err.str()).find(c.says), std::string::npos) << out.str() << err.str();
    }
}

// Folders and files this account may not read are counted apart, not as damaged and not as an
// empty cache; when nothing can be read the listing fails and says why.
TEST_F(NginxStoreTest, UnreadableFoldersAndFilesAreCountedApart)
{
    // The test has to create files as one account and look at them as another, which takes root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to look at the cache as another account";
    constexpr uid_t kNobody = 65534;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 40; ++i)
        files.push_back(writeEntry(cache(), {url(i)}));
    const std::filesystem::path mine = m_scratch.path() / "nobody";
    std::filesystem::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    ::chmod(m_scratch.path().c_str(), 0755);
    // One first-level folder and one file closed to others.
    const std::filesystem::path closedDir = files[0].parent_path().parent_path();
    // The closed file must not lie in the closed folder, where it would never be met and so not be
    // counted on its own. If file 1 happens to lie there, file 2 is used.
    const std::filesystem::path closedFile = files[1].parent_path().parent_path() == closedDir ? files[2] : files[1];
    ::chmod(closedDir.c_str(), 0700);
    ::chmod(closedFile.c_str(), 0600);
    std::size_t inClosed = 0;
    for (const auto &f : files)
        inClosed += f.parent_path().parent_path() == closedDir;
    // What is left to list are the 40 files less those in the closed folder and less the one
    // closed file. With 3 files in the folder that would be 36.
    const std::size_t readable = files.size() - inClosed - 1;

    const int failures = runAsUser(kNobody, kNobody, [&] {
        int failed = 0;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) {
                std::fprintf(stderr, "FAILED: %s\n", what.c_str());
                ++failed;
            }
        };
        const std::filesystem::path h = mine / "home";
        std::filesystem::create_directories(h);
        std::istringstream in;
        std::ostringstream out, err;
        // A partly readable cache is still accepted by the tool: the configuration succeeds, and
        // the gaps are reported by stats.
        check(runCli({"--home", h.string(), "config", "store", "nginx", "--cache-dir", cache().string()}, in, out,
                     err) == 0,
              "config: " + err.str());
        // Empties the output of the config command, so the stats text is searched on its own.
        out.str("");
        check(runCli({"--home", h.string(), "stats"}, in, out, err) == 0, "stats: " + err.str());
        const std::string stats = out.str();
        check(stats.find("Objects:          " + std::to_string(readable) + " ") != std::string::npos, stats);
        // Damaged files stay at 0 here. An administrator has to be able to tell missing rights,
        // which can be granted, from files that are broken.
        check(stats.find("Files not listed: 0 ") != std::string::npos, "unreadable is not damaged: " + stats);
        check(stats.find("Folders not read: 1\n") != std::string::npos, stats);
        check(stats.find("Files not read:   1\n") != std::string::npos, stats);
        check(stats.find("Permission denied") != std::string::npos, stats);
        return failed;
    });
    EXPECT_EQ(failures, 0) << "see the messages above";

    // Nothing readable: the listing fails, naming the folder, this account and the owner.
    for (const auto &top : std::filesystem::directory_iterator(cache()))
        ::chmod(top.path().c_str(), 0700);
    // With every first-level folder closed, an empty listing would look like an empty cache. The
    // message has to give the account that failed, the owner and mode that caused it, and what to
    // do about it.
    const int none = runAsUser(kNobody, kNobody, [&] {
        int failed = 0;
        const std::filesystem::path h = mine / "home";
        // The object finds its home through this variable, and the fixture's value names a folder
        // that this account does not own.
        setenv("QORVAN_GATE_HOME", h.c_str(), 1);
        makeNginxHome(h, nginxConfig(cache()));
        const std::string message = failureOf([&] { listPage(connectAdmin(), ".*", 5, 0, 1); });
        for (const std::string &part : {"Nothing of the nginx cache folder '" + std::filesystem::canonical(cache()).string() +
                                            "' can be read by this server's account 'nobody' (uid 65534)",
                                        std::string("Permission denied; it belongs to 'root' (uid 0), mode 0700"),
                                        std::string("run the server with the rights of the cache's account")})
            if (message.find(part) == std::string::npos) {
                std::fprintf(stderr, "FAILED: '%s' lacks '%s'\n", message.c_str(), part.c_str());
                ++failed;
            }
        return failed;
    });
    EXPECT_EQ(none, 0) << "see the messages above";
}

// An administrator's change of server.conf counts from the next call of a connected object.
TEST_F(NginxStoreTest, AChangedConfigurationCountsFromTheNextCall)
{
    const std::filesystem::path other = m_scratch.path() / "other-cache";
    writeEntry(cache(), {url(1)});
    writeEntry(other, {url(2)});
    makeStore(home(), {{"http://sqlite.example/own"}});
    // Connected once and kept to the end. A new connection after each change would read the
    // configuration anyway and prove nothing.
    const Variant admin = connectAdmin();
    auto paths = [&] {
        std::set<std::string> p;
        for (const Listed &l : listAll(admin, 7))
            p.insert(l.path);
        return p;
    };
    EXPECT_EQ(paths(), std::set<std::string>{"http://sqlite.example/own"});
    saveServerConfig(home(), nginxConfig(cache()));
    EXPECT_EQ(paths(), std::set<std::string>{url(1)});
    saveServerConfig(home(), nginxConfig(other));
    EXPECT_EQ(paths(), std::set<std::string>{url(2)});
    // A configuration with default values leads back to the sqlite store. Its object is still
    // there, as switching between stores leaves the data of the one not in use alone.
    ServerConfig back;
    saveServerConfig(home(), back);
    EXPECT_EQ(paths(), std::set<std::string>{"http://sqlite.example/own"});
}

// A response without Content-Type shows as an octet stream in the viewer's listing and in the
// tool's, for either store.
TEST_F(NginxStoreTest, AMissingContentTypeIsShownAlikeEverywhere)
{
    // Both stores get the same key with an empty type, so any difference in the output would come
    // from the store.
    const std::filesystem::path sqliteHome = m_scratch.path() / "sqlite-home";
    makeStore(sqliteHome, {{"http://example.com/untyped", ""}});
    writeEntry(cache(), {"http://example.com/untyped", ""});
    makeNginxHome(home(), nginxConfig(cache()));
    for (const std::filesystem::path &h : {home(), sqliteHome}) {
        SCOPED_TRACE(h.filename().string());
        // Points the administration object at the home of this round. The tool takes the same
        // folder through --home, so both look at one store.
        setenv("QORVAN_GATE_HOME", h.c_str(), 1);
        const std::vector<Listed> listed = listAll(connectAdmin(), 7);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].type, "application/octet-stream");
        EXPECT_EQ(listed[0].tags, "B");
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(runCli({"--home", h.string(), "list"}, in, out, err), 0) << err.str();
        EXPECT_NE(out.str().find("\tapplication/octet-stream\tB\t"), std::string::npos) << out.str();
    }
}

TEST_F(NginxStoreTest, TheToolSetsTheStoreAndListsTheCache)
{
    writeEntry(cache(), {url(1), "text/html"});
    // The key holds an escape character that would start a terminal command if it were printed as
    // it is.
    writeEntry(cache(), {std::string("http://h/\x1b[2Jtitle"), "text/plain"});
    std::filesystem::create_directories(home());
    // Runs the tool in this process with the fixture's home put in front of the arguments. Output
    // and errors are returned as one text if the caller asks for it.
    auto run = [&](std::vector<std::string> args, std::string *output = nullptr) {
        args.insert(args.begin(), {"--home", home().string()});
        std::istringstream in;
        std::ostringstream out, err;
        const int rc = runCli(args, in, out, err);
        if (output)
            *output = out.str() + err.str();
        return rc;
    };
    std::string text;
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char *says;
    };
    // Status 2 stands for a command line that is wrong in itself, 1 for a well-formed request that
    // is refused. The successful cases overwrite each other's settings, so their order decides
    // which configuration is left at the end.
    for (const Case &c : std::vector<Case>{
             {{"config", "store", "nginx"}, 2, "needs --cache-dir"},
             {{"config", "store", "varnish"}, 2, "the store is sqlite, nginx, squid or apache"},
             {{"config", "store", "nginx", "--cache-dir", cache().string(), "--purge-url", "http://198.51.100.7/p"},
              1, "names another machine"},
             {{"config", "store", "nginx", "--cache-dir", cache().string(), "--index", (cache() / "i.db").string()},
              1, "lies inside the cache folder"},
             {{"config", "store", "nginx", "--cache-dir", cache().string(), "--levels", "1:2"}, 0,
              "warning: without --purge-url every delete unlinks the file behind nginx's back, and nginx logs "
              "\"[crit] unlink() ... failed\""},
             {{"config", "store", "nginx", "--cache-dir", cache().string(), "--purge-url", "http://127.0.0.1/purge"}, 0,
              "nginx_purge_url = http://127.0.0.1/purge"},
             {{"config", "store", "nginx", "--cache-dir", cache().string(), "--levels", "1:2"}, 0, "store = nginx"},
         }) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(run(c.args, &text), c.rc);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // The IPv6 loopback address in brackets counts as this machine, unlike the address refused in
    // the table above.
    ASSERT_EQ(run({"config", "store", "nginx", "--cache-dir", cache().string(), "--purge-url", "http://[::1]:8/p"}, &text),
              0);
    EXPECT_EQ(text.find("warning"), std::string::npos) << "with a purge URL deletes go through nginx";
    ASSERT_EQ(run({"config", "store", "nginx", "--cache-dir", cache().string(), "--levels", "1:2"}, &text), 0);
    // Reads the saved file back, so the levels are known to survive as numbers and not just to
    // appear in the tool's output.
    EXPECT_EQ(loadServerConfig(home()).nginxLevels, (std::vector<int>{1, 2}));
    ASSERT_EQ(run({"list"}, &text), 0);
    EXPECT_NE(text.find(url(1)), std::string::npos) << text;
    // The escape character has become a question mark. The rest of the sequence stays as ordinary
    // text, so the key can still be recognised.
    EXPECT_NE(text.find("http://h/?[2Jtitle"), std::string::npos) << "no escape sequence reaches the terminal";
    ASSERT_EQ(run({"config", "store", "sqlite"}, &text), 0);
    EXPECT_EQ(loadServerConfig(home()).store, StoreKind::Sqlite);
}

}  // namespace

// The reply's bytes for keys that are odd URLs, plain and detailed: pinned as they were when
// each kind of store wrote its own objects, so the one writer and the one URL splitter keep them.
TEST_F(NginxStoreTest, TheReplyBytesOfOddKeys)
{
    const char *types[] = {"text/plain", "text/html; charset=utf-8", "Image/PNG", "application/x-unknown"};
    std::size_t i = 0;
    for (const std::string &key : oddUrls()) {
        // Type, size and times all follow from the position i, so each object in the expected text
        // can be traced to its key. Size 12 means i = 11: the type is number 11 % 4 = 3, the date
        // is 11 hours after 22:13:20, which gives 09:13:20 of the next day, and the Last-Modified
        // second is 40 + 11 = 51.
        FakeEntry e{key, types[i % 4], std::string(i + 1, 'b')};
        e.date = 1'700'000'000 + static_cast<std::int64_t>(i) * 3600;
        // Keys at even positions get -1, which stands for no Last-Modified header and shows as an
        // empty LastModif in the reply.
        e.lastModified = i % 2 ? 1'600'000'000 + static_cast<std::int64_t>(i) : -1;
        writeEntry(cache(), e);
        ++i;
    }
    makeNginxHome(home(), nginxConfig(cache()));
    // The reply shows local time. Without a fixed zone the expected text would hold only on
    // machines set to UTC.
    const ZoneForTest zone("UTC0");
    const Variant admin = connectAdmin();
    const std::string folder = cache().string();
    // The objects are compared in sorted order, with the handle and the cache folder replaced by
    // marks, because those differ from run to run. The range 0 to 99 takes in all 14 objects in
    // one page.
    EXPECT_EQ(sortedObjects(rawPage(admin, ".*", 7, 0, 99, folder)), kOddUrlsPlainPage);
    // The same page with flag 8, which adds host, file path, user and times. It pins the splitting
    // of odd URLs: user names are cut off the host at the last @, ports and IPv6 brackets stay,
    // and a key without a scheme has an empty host.
    EXPECT_EQ(sortedObjects(rawPage(admin, ".*", 15, 0, 99, folder)), "<HTTPCache TotalItems=\"14\">\n"
              "<Object Handle=\"#\" Path=\"%2Bx://plus.example/y\" Size=\"4\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"plus.example\" LocPath=\"@CACHE@/7/96/853f3714395c4a8159a3bf5257c93967\" User=\"\" CacheTime=\"2023-11-15 01:13:20\" LastModif=\"2020-09-13 12:26:43\"/>\n"
              "<Object Handle=\"#\" Path=\"/only/a/path\" Size=\"11\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"\" LocPath=\"@CACHE@/0/70/4bf262d2d7355b47d4eb181a03c8b700\" User=\"\" CacheTime=\"2023-11-15 08:13:20\" LastModif=\"\"/>\n"
              "<Object Handle=\"#\" Path=\"1http://digit.example/x\" Size=\"3\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"digit.example\" LocPath=\"@CACHE@/d/0b/a6bfb62ab8ea605b8dec9e5467e960bd\" User=\"\" CacheTime=\"2023-11-15 00:13:20\" LastModif=\"\"/>\n"
              "<Object Handle=\"#\" Path=\"HTTP://UPPER.EXAMPLE/%D0%BA%D0%BE%D1%82.png\" Size=\"12\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"UPPER.EXAMPLE\" LocPath=\"@CACHE@/6/47/a3cdc5d9d7e9dd79c491612f67189476\" User=\"\" CacheTime=\"2023-11-15 09:13:20\" LastModif=\"2020-09-13 12:26:51\"/>\n"
              "<Object Handle=\"#\" Path=\"ftp://files.example/%25zz%2541%2Bb\" Size=\"14\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"files.example\" LocPath=\"@CACHE@/1/68/53c9af58c6a519553945367277a8d681\" User=\"\" CacheTime=\"2023-11-15 11:13:20\" LastModif=\"2020-09-13 12:26:53\"/>\n"
              "<Object Handle=\"#\" Path=\"http:///no-host\" Size=\"9\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"\" LocPath=\"@CACHE@/2/d5/f4b11a166a48d879f0d4ab0e98ef2d52\" User=\"\" CacheTime=\"2023-11-15 06:13:20\" LastModif=\"\"/>\n"
              "<Object Handle=\"#\" Path=\"http://[::1]:3128/v6\" Size=\"5\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"[::1]:3128\" LocPath=\"@CACHE@/5/5f/d55ab10258f40337bcc2660d40a005f5\" User=\"\" CacheTime=\"2023-11-15 02:13:20\" LastModif=\"\"/>\n"
              "<Object Handle=\"#\" Path=\"http://a@b@c.example/%22q%22%27\" Size=\"13\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"c.example\" LocPath=\"@CACHE@/c/f4/12ca25d333bfd702519e0a4b8e632f4c\" User=\"\" CacheTime=\"2023-11-15 10:13:20\" LastModif=\"\"/>\n"
              "<Object Handle=\"#\" Path=\"http://f.example#frag\" Size=\"7\" ContType=\"Image/PNG\" ContTypeTags=\"I\" Host=\"f.example\" LocPath=\"@CACHE@/5/b1/fee767d7bd0330349c1e688d52281b15\" User=\"\" CacheTime=\"2023-11-15 04:13:20\" LastModif=\"\"/>\n"
              "<Object Handle=\"#\" Path=\"http://h.example\" Size=\"8\" ContType=\"application/x-unknown\" ContTypeTags=\"A\" Host=\"h.example\" LocPath=\"@CACHE@/b/89/975fd6c0e9f2214000a171917316d89b\" User=\"\" CacheTime=\"2023-11-15 05:13:20\" LastModif=\"2020-09-13 12:26:47\"/>\n"
              "<Object Handle=\"#\" Path=\"http://q.example?x=1\" Size=\"6\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"q.example\" LocPath=\"@CACHE@/b/31/c8fdc90548f0c064f591dfc6f7f2031b\" User=\"\" CacheTime=\"2023-11-15 03:13:20\" LastModif=\"2020-09-13 12:26:45\"/>\n"
              "<Object Handle=\"#\" Path=\"http://user:pw@origin.example:8080/a?b=1%26c=%3C2%3E\" Size=\"1\" ContType=\"text/plain\" ContTypeTags=\"T\" Host=\"origin.example:8080\" LocPath=\"@CACHE@/7/ae/02fa87fe40b6e5c968694f62bd5c4ae7\" User=\"\" CacheTime=\"2023-11-14 22:13:20\" LastModif=\"\"/>\n"
              "<Object Handle=\"#\" Path=\"https://@at.example/x\" Size=\"2\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"at.example\" LocPath=\"@CACHE@/f/65/22e514a6cf4ad36a90136ba15f0cc65f\" User=\"\" CacheTime=\"2023-11-14 23:13:20\" LastModif=\"2020-09-13 12:26:41\"/>\n"
              "<Object Handle=\"#\" Path=\"no-scheme/path\" Size=\"10\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\" Host=\"\" LocPath=\"@CACHE@/1/4c/c6bc4eddc6b77fa42a1d4bf6a591c4c1\" User=\"\" CacheTime=\"2023-11-15 07:13:20\" LastModif=\"2020-09-13 12:26:49\"/>\n"
              "</HTTPCache>");
}
