// Against Debian's squid and apache2 themselves: each test starts an origin server (nginx) and
// the proxy on free loopback ports, every path in a scratch folder, fills the proxy's cache
// through it, and looks at the cache through the administration object.
#include "adminfixture.h"
#include "nginxfixture.h"

#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/object/serverconfig.h"
#include "admin/stores/apache/headerfile.h"
#include "admin/stores/squid/swapfile.h"
#include "automation/automation.h"
#include "stream/stream.h"

#include "admin/tools/cli.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program. It hands the test's own
// environment to the servers.
extern char **environ;

using namespace ostrelo::automation;
using namespace ostrelo::admin;
using namespace ostrelo::admin::testing;
namespace fs = std::filesystem;

namespace {

// These are full paths because execve does not search PATH; the fixtures also test them for
// existence before they start anything.
constexpr const char *kNginx = "/usr/sbin/nginx";
constexpr const char *kSquid = "/usr/sbin/squid";
constexpr const char *kApache = "/usr/sbin/apache2";
constexpr const char *kApacheModules = "/usr/lib/apache2/modules";

// A server in the foreground, in its own process group, ended with the object (and with the
// test process, when that one is killed first).
class ServerProcess final {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    // The object owns its process and ends it in the destructor, so a copy would signal and wait
    // for the same process number twice.
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts argv; true once port accepts connections, false when the server ended first.
    bool start(std::vector<std::string> args, const fs::path &log, int port)
    {
        // The pointers refer to the strings in args, which is taken by value so that they are
        // writable and stay alive until execve. Both this list and the log name are built before
        // the fork, which leaves the child with little more than system calls.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // execve finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        const std::string out = log.string();
        // Taken before the fork so that the child can compare it with its own parent later.
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("cannot start " + args[0]);
        // The child leads a new process group, so a signal to the negative number also reaches the
        // workers it starts. The death signal covers a test process that is killed without running
        // destructors.
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, the death signal would never come, so
            // the child leaves by itself.
            if (::getppid() != parent)
                ::_exit(127);
            // Appending keeps the output of earlier attempts in the same log. The descriptor
            // closes at execve, while the two copies made from it stay open as standard output and
            // error.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        // The parent sets the group as well as the child, because either may run first and stop()
        // needs the group to exist. A server that neither ends nor listens within 20 seconds is
        // stopped, and that also gives false.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // A failed execve shows up here as well, since the child then exits with 127. The wait
            // has reaped the process, so the number is cleared and stop() cannot signal a stranger
            // that was given it later.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (accepts(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        stop();
        return false;
    }

    void stop()
    {
        // This makes a second call harmless, such as the destructor's after a TearDown that has
        // already stopped the server.
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGTERM);
        // The group gets five seconds to end in good order before it is killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const auto again = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        bool repeated = false;
        int status = 0;
        while (!serverProcessEnded(m_pid) && std::chrono::steady_clock::now() < deadline) {
            // Squid waits for its clients after the first signal and ends at once on the second.
            if (!repeated && std::chrono::steady_clock::now() > again) {
                ::kill(-m_pid, SIGTERM);
                // Without the flag, each round after the first 200 ms would send another signal.
                repeated = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-m_pid, SIGKILL);  // whatever of the group is left
        ::waitpid(m_pid, &status, 0);
        // The waitpid comes after the last signal to the group, because a reaped number may be
        // given to another process. Clearing it here allows the object to start another server.
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

std::string randomBytes(std::size_t n, unsigned seed)
{
    // The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes in
    // each run. Only the low byte of each number is kept.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Lets the servers' users (proxy, www-data) into a folder when the tests run as root.
void openUp(const fs::path &dir, const char *user)
{
    // This is mode 0755: others can enter and read, and only the owner can write.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // Only root can give a folder away. Without root the servers run as the test's own user, who
    // owns the folder already, and a null or unknown user leaves the owner as it is.
    if (user && ::geteuid() == 0)
        if (const passwd *pw = ::getpwnam(user))
            ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
}

// The cached objects, by URL path, as the origin serves them.
struct OriginFile {
    std::string target;  // what the client asks for
    std::string decoded; // the same with its escapes decoded, as Apache keys it
    std::string file;    // below www
    // The origin derives the type from the file extension, so this must agree with the types block
    // in its configuration.
    std::string type;
    // Both the listed size and the bytes read back are compared with this.
    std::string body;
};

class RealProxyTest : public ::testing::Test {
protected:
    void startOrigin()
    {
        // The third entry is requested with escapes but stored under its decoded name: D0 BA, D0
        // BE and D1 82 are the three UTF-8 letters before ".txt". The last one has 5 * 1024 * 1024
        // + 17 = 5242897 bytes, which both proxies must be configured to accept.
        m_files = {{"/hello.txt", "/hello.txt", "hello.txt", "text/plain", "hello from the origin\n"},
                   {"/picture.png", "/picture.png", "picture.png", "image/png", randomBytes(3000, 1)},
                   {"/%D0%BA%D0%BE%D1%82.txt", "/кот.txt", "кот.txt", "text/plain", "Кот в кэше\n"},
                   {"/private.txt", "/private.txt", "private.txt", "text/plain", "for one user only\n"},
                   {"/vary.html", "/vary.html", "vary.html", "text/html", "<p>varies by Accept-Encoding</p>\n"},
                   {"/big.bin", "/big.bin", "big.bin", "application/octet-stream", randomBytes(5 * 1024 * 1024 + 17, 2)}};
        // The scratch folder is opened as well as www, since a server under another user must be
        // able to pass through it to reach the files.
        for (const fs::path &d : {scratch(), www()}) {
            fs::create_directories(d);
            openUp(d, nullptr);
        }
        for (const OriginFile &f : m_files) {
            writeBytes(www() / f.file, f.body);
            fs::permissions(www() / f.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
        }
        const std::string d = (scratch() / "origin").string();
        fs::create_directories(d);
        // Another process can take the free port before nginx binds it, so each attempt picks a
        // new port and writes the configuration again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            originPort = freePort();
            // nginx stays in the foreground as a single process, and its temporary paths lie in
            // the scratch folder. An add_header inside a location replaces the inherited ones, so
            // /vary.html has to repeat Cache-Control; without that its response would carry no
            // max-age.
            const std::string conf =
                "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                "  client_body_temp_path " + d + "/t1;\n  proxy_temp_path " + d + "/t2;\n  fastcgi_temp_path " + d +
                "/t3;\n  uwsgi_temp_path " + d + "/t4;\n  scgi_temp_path " + d + "/t5;\n"
                "  types { text/plain txt; text/html html; image/png png; application/octet-stream bin; }\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(originPort) + ";\n    root " + www().string() +
                ";\n    add_header Cache-Control \"max-age=3600\";\n"
                "    location = /vary.html { add_header Vary Accept-Encoding; add_header Cache-Control "
                "\"max-age=3600\"; }\n"
                "    location = /private.txt { add_header Cache-Control \"private, max-age=3600\"; }\n  }\n}\n";
            writeBytes(d + "/nginx.conf", conf);
            // The -e option sets the error log before the configuration is read, so a mistake in
            // the configuration also ends up in the file shown below.
            if (m_origin.start({kNginx, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                               d + "/stderr.log", originPort))
                return;
        }
        throw std::runtime_error("the origin server did not start:\n" + readFile(d + "/error.log"));
    }

    void SetUp() override
    {
        coInitialize();
        registerAdminClass();
        ostrelo::stream::registerStreamClass();
    }
    void TearDown() override
    {
        // The variable belongs to the whole process, so it would otherwise lead the next test to a
        // home that is gone.
        unsetenv("QORVAN_GATE_HOME");
        coUninitialize();
    }

    fs::path scratch() const { return m_scratch.path(); }
    fs::path www() const { return scratch() / "www"; }
    std::string originUrl() const { return "http://127.0.0.1:" + std::to_string(originPort); }

    // Fetches target until the proxy answers it from its cache (the X-Cache header says HIT).
    void cacheThrough(int port, const std::string &requestLine, const std::vector<std::string> &headers = {})
    {
        HttpReply last;
        // A hundred tries 50 ms apart give the proxy about five seconds to store the response.
        for (int i = 0; i < 100; ++i) {
            last = httpRequest(port, requestLine, headers);
            // Searching backwards from position 0 tests only the start of the text. A missing
            // header gives an empty string, which does not match and leads to another try.
            if (last.headers["x-cache"].rfind("HIT", 0) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // FAIL returns from this helper only; the calling test goes on with the failure recorded.
        FAIL() << requestLine << " never came from the cache; last status " << last.status << ", X-Cache "
               << last.headers["x-cache"];
    }

    // The whole listing (private objects too), by URL; waits a while for the proxy to finish
    // writing its files.
    std::map<std::string, Listed> listing(std::size_t expected)
    {
        std::map<std::string, Listed> byUrl;
        for (int i = 0; i < 100; ++i) {
            // A new connection in each round makes the next look independent of the one before.
            const Variant admin = connectAdmin();
            byUrl.clear();
            // The flags add up to 15. expectListingAndReads() passes 5 alone to get the listing
            // without the private response.
            for (const Listed &l : listAll(admin, 5 | 2 | 8))
                byUrl[l.path] = l;
            // With an expected count of 0 the first look is returned at once, which suits a cache
            // at rest that is meant to list fewer objects.
            if (byUrl.size() >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // When the time runs out the incomplete map is returned without a failure, so callers have
        // to check its size or contents.
        return byUrl;
    }

    // The URL a proxy keys an origin file by as the listing shows it: Squid keeps the one asked
    // for, percent-encoded, and the listing shows its readable form; Apache keys the decoded path.
    std::string urlOf(const OriginFile &f, const std::string &urlBase, bool decoded) const
    {
        return urlBase + (decoded ? f.decoded : f.target);
    }

    void expectListingAndReads(const std::map<std::string, Listed> &byUrl, const std::string &urlBase, bool decoded)
    {
        std::set<std::string> expected, got;
        for (const OriginFile &f : m_files)
            expected.insert(urlOf(f, urlBase, decoded));
        for (const auto &[url, l] : byUrl)
            got.insert(url);
        // Comparing whole sets shows missing and surplus URLs in one message.
        EXPECT_EQ(got, expected);
        const Variant admin = connectAdmin();
        for (const OriginFile &f : m_files) {
            const auto it = byUrl.find(urlOf(f, urlBase, decoded));
            // The comparison of the sets has already reported a missing URL, so the remaining
            // objects can still be checked.
            if (it == byUrl.end())
                continue;
            EXPECT_EQ(it->second.type, f.type) << f.target;
            EXPECT_EQ(it->second.size, std::to_string(f.body.size())) << f.target;
            // The plain comparison inside EXPECT_TRUE keeps megabytes of binary data out of the
            // failure message. The handle comes from a listing made over an earlier connection and
            // must still lead to the same object.
            EXPECT_TRUE(readObject(admin, std::stoi(it->second.handle)) == f.body) << f.target;
        }
        // Without the private flag the private response is not listed.
        std::set<std::string> publicOnly;
        for (const Listed &l : listAll(admin, 5))
            publicOnly.insert(l.path);
        // Of the six files only /private.txt may be absent, which leaves five.
        EXPECT_EQ(publicOnly.size(), expected.size() - 1);
        EXPECT_FALSE(publicOnly.count(urlBase + "/private.txt"));
    }

    // The info of a listed object holds the headers the origin sends for the same request.
    CacheInfo expectHeadersOfOrigin(const Variant &admin, const Listed &listed, const OriginFile &f,
                                    const std::vector<std::string> &request = {})
    {
        const CacheInfo info = objectInfo(admin, std::stoi(listed.handle));
        const HttpReply sent = httpRequest(originPort, "GET " + f.target + " HTTP/1.1", request);
        for (const char *name : {"Content-Type", "Content-Length", "Last-Modified", "ETag", "Cache-Control", "Vary"}) {
            std::string lower(name);
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto it = sent.headers.find(lower);
            EXPECT_EQ(info.header(name), it == sent.headers.end() ? std::nullopt : std::optional<std::string>(it->second))
                << f.target << ": " << name;
        }
        EXPECT_EQ(info.attrs.at("Status"), "200") << f.target;
        EXPECT_EQ(info.attrs.at("BodySize"), std::to_string(f.body.size())) << f.target;
        // max-age=3600 from the origin: the rules of a shared cache give that lifetime.
        EXPECT_EQ(info.freshness.at("Source"), "max-age") << f.target;
        EXPECT_EQ(info.freshness.at("Lifetime"), "3600") << f.target;
        EXPECT_EQ(info.freshness.at("Fresh"), "1") << f.target;
        return info;
    }

    void useHome(const fs::path &home, const ServerConfig &config)
    {
        // The home must be complete before the variable names it, and both must precede
        // connectAdmin(). The last argument of setenv lets it replace an earlier value.
        makeNginxHome(home, config);
        setenv("QORVAN_GATE_HOME", home.c_str(), 1);
    }

    // Members are destroyed in reverse order, so the origin has ended before its folder goes away.
    TempFolder m_scratch;
    ServerProcess m_origin;
    int originPort = 0;
    std::vector<OriginFile> m_files;
};

// --- Squid ---

class RealSquidTest : public RealProxyTest {
protected:
    void SetUp() override
    {
        if (!fs::exists(kSquid) || !fs::exists(kNginx))
            GTEST_SKIP() << kSquid << " or " << kNginx << " is missing (scripts/install-deps.sh installs them)";
        RealProxyTest::SetUp();
        startOrigin();
        const fs::path d = scratch() / "squid";
        fs::create_directories(d / "cache");
        openUp(d, "proxy");
        openUp(d / "cache", "proxy");
        for (int attempt = 0; attempt < 5; ++attempt) {
            squidPort = freePort();
            std::string conf = "http_port 127.0.0.1:" + std::to_string(squidPort) + "\npid_filename " +
                               (d / "squid.pid").string() + "\ncache_log " + (d / "cache.log").string() +
                               "\naccess_log none\ncache_store_log none\ncache_dir " + m_type + " " + cacheDir().string() +
                               " 64 16 256\ncoredump_dir " + d.string() +
                               "\nmaximum_object_size 32 MB\nvisible_hostname ostrelo-test\n"
                               "pinger_enable off\nnetdb_filename none\nshutdown_lifetime 1 seconds\n"
                               "refresh_pattern . 0 20% 4320 ignore-private\n"
                               "acl PURGE method PURGE\nhttp_access allow PURGE localhost\n"
                               "http_access allow localhost\nhttp_access deny all\n";
            if (::geteuid() == 0)
                conf += "cache_effective_user proxy\n";
            writeBytes(d / "squid.conf", conf);
            if (attempt == 0) {
                // Makes the cache folder's levels, then ends.
                ServerProcess init;
                init.start({kSquid, "-N", "-z", "-f", (d / "squid.conf").string()}, d / "init.log", 0);
                // squid -z makes the folders in a process of its own: the last one is 0F/FF.
                for (int i = 0; i < 800 && !fs::exists(cacheDir() / "0F" / "FF"); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (m_squid.start({kSquid, "-N", "-f", (d / "squid.conf").string()}, d / "stderr.log", squidPort))
                return;
        }
        FAIL() << "squid did not start:\n" << readFile(d / "cache.log") << readFile(d / "stderr.log");
    }
    void TearDown() override
    {
        m_squid.stop();
        RealProxyTest::TearDown();
    }
    fs::path cacheDir() const { return scratch() / "squid" / "cache"; }
    ServerConfig config(const fs::path &cache, bool purge) const
    {
        ServerConfig c;
        c.store = StoreKind::Squid;
        c.squidCache = cache;
        if (purge)
            c.squidPurgeAddress = "127.0.0.1:" + std::to_string(squidPort);
        return c;
    }
    void fill()
    {
        for (const OriginFile &f : m_files)
            cacheThrough(squidPort, "GET " + originUrl() + f.target + " HTTP/1.1",
                         f.target == "/vary.html" ? std::vector<std::string>{"Accept-Encoding: gzip"}
                                                  : std::vector<std::string>{});
    }

    ServerProcess m_squid;
    int squidPort = 0;
    // SetUp reads this while it writes the configuration, so a derived fixture has to set it
    // before calling that SetUp.
    std::string m_type = "ufs";  // the cache_dir type
};

TEST_F(RealSquidTest, ListsReadsAndPurgesWhatSquidCached)
{
    fill();
    useHome(scratch() / "home", config(cacheDir(), true));
    const auto byUrl = listing(m_files.size());
    expectListingAndReads(byUrl, originUrl(), true);

    // A delete goes through Squid: its next answer is a miss.
    const Variant admin = connectAdmin();
    const std::string url = originUrl() + "/hello.txt";
    ASSERT_TRUE(byUrl.count(url));
    // The handle was listed over another connection, the one listing() made for itself, and is
    // used on this one.
    deleteObject(admin, std::stoi(byUrl.at(url).handle));
    // Had only the file been removed behind Squid's back, its index would still know the entry.
    // The miss shows that Squid itself has dropped it.
    EXPECT_EQ(httpRequest(squidPort, "GET " + url + " HTTP/1.1").headers["x-cache"].rfind("MISS", 0), 0u);
}

// Squid keeps one copy per Accept-Encoding of a reply with Vary, and a URL sent as raw UTF-8 as
// those bytes. A delete names the selected copy alone (the request headers of its Vary mark) and
// the URL as stored.
TEST_F(RealSquidTest, DeletesTheSelectedVaryCopyAndRawUtf8Urls)
{
    const std::string vary = originUrl() + "/vary.html";
    cacheThrough(squidPort, "GET " + vary + " HTTP/1.1");
    cacheThrough(squidPort, "GET " + vary + " HTTP/1.1", {"Accept-Encoding: gzip"});
    const std::string raw = originUrl() + "/кот.txt";
    cacheThrough(squidPort, "GET " + raw + " HTTP/1.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last swap-out
    useHome(scratch() / "home", config(cacheDir(), true));
    const Variant admin = connectAdmin();
    std::string gzipFile, identityFile;
    std::int32_t gzipHandle = 0, rawHandle = 0;
    for (int i = 0; i < 100 && (gzipFile.empty() || identityFile.empty() || rawHandle == 0); ++i) {
        for (const Listed &l : listAll(admin, 5 | 2 | 8)) {
            if (l.path == raw)
                rawHandle = std::stoi(l.handle);
            if (l.path != vary)
                continue;
            // Which copy a file holds, by its Vary mark.
            const std::string bytes = readFile(l.locPath);
            squid::SwapFileInfo info;
            ASSERT_EQ(squid::parseSwapFile(bytes, static_cast<std::int64_t>(bytes.size()), info), squid::SwapFault::None);
            if (info.varyHeaders == "accept-encoding=\"gzip\"") {
                gzipFile = l.locPath;
                gzipHandle = std::stoi(l.handle);
            } else if (info.varyHeaders == "accept-encoding") {
                identityFile = l.locPath;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(gzipFile.empty());
    ASSERT_FALSE(identityFile.empty());
    ASSERT_NE(rawHandle, 0);

    deleteObject(admin, gzipHandle);
    EXPECT_FALSE(fs::exists(gzipFile));
    EXPECT_TRUE(fs::exists(identityFile)) << "the other copy stays";
    EXPECT_EQ(httpRequest(squidPort, "GET " + vary + " HTTP/1.1", {"Accept-Encoding: gzip"}).headers["x-cache"].rfind("MISS", 0), 0u);

    deleteObject(admin, rawHandle);
    EXPECT_EQ(httpRequest(squidPort, "GET " + raw + " HTTP/1.1").headers["x-cache"].rfind("MISS", 0), 0u);
}

// The info of each object: the reply Squid stored as the origin sent it, the times of Squid's own
// record in swap.state, and the Vary mark of a copy.
TEST_F(RealSquidTest, TheInfoOfAnObjectIsWhatSquidStored)
{
    fill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last swap-out
    useHome(scratch() / "home", config(cacheDir(), false));
    const auto byUrl = listing(m_files.size());
    const Variant admin = connectAdmin();
    squid::SwapLog log;
    ASSERT_EQ(squid::replaySwapLog(readFile(cacheDir() / "swap.state"), log), squid::LogFault::None);
    for (const OriginFile &f : m_files) {
        SCOPED_TRACE(f.target);
        const auto it = byUrl.find(originUrl() + f.decoded);
        ASSERT_NE(it, byUrl.end());
        const bool vary = f.target == "/vary.html";
        const CacheInfo info = expectHeadersOfOrigin(admin, it->second, f,
                                                     vary ? std::vector<std::string>{"Accept-Encoding: gzip"}
                                                          : std::vector<std::string>{});
        EXPECT_EQ(info.attrs.at("Kind"), "squid");
        EXPECT_EQ(info.attrs.at("Key"), originUrl() + f.target);
        EXPECT_EQ(info.attrs.at("StatusLine"), "HTTP/1.1 200 OK");
        EXPECT_EQ(info.attrs.at("Vary"), vary ? "accept-encoding=\"gzip\"" : "");
        const std::int32_t filen =
            static_cast<std::int32_t>(std::stoul(fs::path(it->second.locPath).filename().string(), nullptr, 16));
        const auto record = std::find_if(log.live.begin(), log.live.end(),
                                         [&](const squid::SwapLogRecord &r) { return r.filen == filen; });
        ASSERT_NE(record, log.live.end());
        EXPECT_EQ(info.times.at("timestamp"), record->timestamp);
        EXPECT_EQ(info.times.at("expires"), record->expires);
        EXPECT_EQ(info.times.at("lastmod"), record->lastmod);
        EXPECT_EQ(info.freshness.at("ProxyExpires"), std::to_string(record->expires));
    }
}

TEST_F(RealSquidTest, WithoutAPurgeAddressDeleteTouchesNothing)
{
    fill();
    useHome(scratch() / "home", config(cacheDir(), false));
    const auto byUrl = listing(m_files.size());
    const std::string url = originUrl() + "/picture.png";
    ASSERT_TRUE(byUrl.count(url));
    const Variant admin = connectAdmin();
    const std::string why = failureOf([&] { deleteObject(admin, std::stoi(byUrl.at(url).handle)); });
    // Checking the text makes sure that the delete failed for the missing address and not for some
    // other reason.
    EXPECT_NE(why.find("no purge address"), std::string::npos) << why;
    // The hit shows that the refused delete left the entry usable for Squid.
    EXPECT_EQ(httpRequest(squidPort, "GET " + url + " HTTP/1.1").headers["x-cache"].rfind("HIT", 0), 0u);
}

TEST_F(RealSquidTest, DamagedAndForeignFilesInACopyAreSkipped)
{
    fill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last swap-out
    // Squid must have ended before the copy, so that the log and the files in it belong to the
    // same moment.
    m_squid.stop();  // a copy of a cache at rest
    const fs::path copy = scratch() / "copy";
    fs::copy(cacheDir(), copy, fs::copy_options::recursive);
    useHome(scratch() / "home-copy", config(copy, false));
    auto byUrl = listing(m_files.size());
    // An assertion is needed here because the at() calls below would throw for a missing URL.
    ASSERT_EQ(byUrl.size(), m_files.size());
    // One file cut short, one overwritten by another program, and foreign files beside them.
    const std::string cut = byUrl.at(originUrl() + "/big.bin").locPath;
    ::truncate(cut.c_str(), 1000);
    // The log of the copy still lists both damaged files, so they can only be refused by looking
    // at the files themselves.
    writeBytes(byUrl.at(originUrl() + "/picture.png").locPath, "<html>not a swap file</html>");
    // No log record has this number. Its place is wrong as well: with 16 and 256 folders, 0xABCDEF
    // belongs in 0B/CD.
    writeBytes(copy / "00" / "00" / "00ABCDEF", "stray");
    writeBytes(copy / "README", "a foreign file");
    byUrl = listing(0);
    // Four of the six objects remain, so neither the damaged files nor the strays were counted.
    EXPECT_EQ(byUrl.size(), m_files.size() - 2);
    EXPECT_FALSE(byUrl.count(originUrl() + "/big.bin"));
    EXPECT_FALSE(byUrl.count(originUrl() + "/picture.png"));
    EXPECT_TRUE(byUrl.count(originUrl() + "/hello.txt"));
}

// aufs keeps the same files as ufs; Squid writes them from threads.
class RealSquidTypeTest : public RealSquidTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        // The order matters, because the base SetUp writes this type into the cache_dir line and
        // starts Squid with it.
        m_type = GetParam();
        RealSquidTest::SetUp();
    }
};

TEST_P(RealSquidTypeTest, ListsAndReadsWhatSquidCached)
{
    fill();
    useHome(scratch() / "home", config(cacheDir(), false));
    expectListingAndReads(listing(m_files.size()), originUrl(), true);
}

// The base fixture's default already runs the tests above with ufs, so only the other type is
// listed.
INSTANTIATE_TEST_SUITE_P(CacheDirTypes, RealSquidTypeTest, ::testing::Values("aufs"));

// --- Apache ---

class RealApacheTest : public RealProxyTest {
protected:
    void SetUp() override
    {
        if (!fs::exists(kApache) || !fs::exists(kNginx) ||
            !fs::exists(std::string(kApacheModules) + "/mod_cache_disk.so"))
            GTEST_SKIP() << kApache << " with mod_cache_disk, or " << kNginx
                         << ", is missing (scripts/install-deps.sh installs them)";
        RealProxyTest::SetUp();
        startOrigin();
        const fs::path d = scratch() / "apache";
        fs::create_directories(d / "cache");
        openUp(d, "www-data");
        openUp(d / "cache", "www-data");
        const std::string m = kApacheModules;
        for (int attempt = 0; attempt < 5; ++attempt) {
            apachePort = freePort();
            std::string conf = "ServerRoot " + d.string() + "\n";
            for (const char *mod : {"mpm_event", "authz_core", "proxy", "proxy_http", "cache", "cache_disk"})
                conf += std::string("LoadModule ") + mod + "_module " + m + "/mod_" + mod + ".so\n";
            if (::geteuid() == 0)
                conf += "User www-data\nGroup www-data\n";
            conf += "ServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(apachePort) + "\nPidFile " +
                    (d / "httpd.pid").string() + "\nErrorLog " + (d / "error.log").string() +
                    "\nLogLevel warn\nMutex file:" + d.string() + "\nDefaultRuntimeDir " + d.string() +
                    "\nProxyPass / " + originUrl() + "/\nCacheRoot " + cacheDir().string() +
                    "\nCacheDirLevels 2\nCacheDirLength 1\nCacheEnable disk /\nCacheHeader on\n"
                    "CacheStorePrivate On\nCacheMaxFileSize 64000000\nCacheQuickHandler off\n";
            writeBytes(d / "httpd.conf", conf);
            if (m_apache.start({kApache, "-D", "FOREGROUND", "-f", (d / "httpd.conf").string()}, d / "stderr.log",
                               apachePort))
                return;
        }
        FAIL() << "apache2 did not start:\n" << readFile(d / "error.log") << readFile(d / "stderr.log");
    }
    void TearDown() override
    {
        m_apache.stop();
        RealProxyTest::TearDown();
    }
    fs::path cacheDir() const { return scratch() / "apache" / "cache"; }
    std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(apachePort); }
    ServerConfig config(const fs::path &cache) const
    {
        ServerConfig c;
        c.store = StoreKind::Apache;
        c.apacheCacheRoot = cache;
        return c;
    }
    void fill()
    {
        for (const OriginFile &f : m_files)
            cacheThrough(apachePort, "GET " + f.target + " HTTP/1.1",
                         f.target == "/vary.html" ? std::vector<std::string>{"Accept-Encoding: gzip"}
                                                  : std::vector<std::string>{});
    }

    ServerProcess m_apache;
    int apachePort = 0;
};

TEST_F(RealApacheTest, ListsReadsAndDeletesWhatApacheCached)
{
    fill();
    useHome(scratch() / "home", config(cacheDir()));
    const auto byUrl = listing(m_files.size());
    expectListingAndReads(byUrl, proxyUrl(), true);

    // The delete removes the pair: Apache's next answer is a miss. The Vary entry goes too.
    const Variant admin = connectAdmin();
    for (const char *target : {"/hello.txt", "/vary.html"}) {
        const std::string url = proxyUrl() + target;
        ASSERT_TRUE(byUrl.count(url));
        deleteObject(admin, std::stoi(byUrl.at(url).handle));
        // The request names the same encoding as fill() did. With another one, a miss could simply
        // mean a variant that was never stored.
        auto again = httpRequest(apachePort, std::string("GET ") + target + " HTTP/1.1",
                                       {"Accept-Encoding: gzip"});
        EXPECT_EQ(again.headers["x-cache"].rfind("MISS", 0), 0u) << target << ": " << again.headers["x-cache"];
    }
}

// The info of each object: the response headers of its .header file as the origin sent them, the
// times mod_cache_disk recorded there, and for the copy of a Vary reply the request it is for.
TEST_F(RealApacheTest, TheInfoOfAnObjectIsWhatApacheStored)
{
    const std::int64_t before = std::time(nullptr);
    fill();
    const std::int64_t after = std::time(nullptr);
    useHome(scratch() / "home", config(cacheDir()));
    const auto byUrl = listing(m_files.size());
    const Variant admin = connectAdmin();
    for (const OriginFile &f : m_files) {
        SCOPED_TRACE(f.target);
        const auto it = byUrl.find(proxyUrl() + f.decoded);
        ASSERT_NE(it, byUrl.end());
        const bool vary = f.target == "/vary.html";
        const CacheInfo info = expectHeadersOfOrigin(admin, it->second, f,
                                                     vary ? std::vector<std::string>{"Accept-Encoding: gzip"}
                                                          : std::vector<std::string>{});
        EXPECT_EQ(info.attrs.at("Kind"), "apache");
        EXPECT_EQ(info.attrs.at("Vary"), vary ? "Accept-Encoding: gzip" : "");
        std::string header = it->second.locPath;
        ASSERT_EQ(header.substr(header.size() - 5), ".data");
        header.replace(header.size() - 5, 5, ".header");
        apache::HeaderInfo stored;
        ASSERT_EQ(apache::parseHeaderFile(readFile(header), stored), apache::HeaderFault::None);
        EXPECT_EQ(info.times.at("date"), stored.date);
        EXPECT_EQ(info.times.at("expire"), stored.expire);
        EXPECT_EQ(info.times.at("request_time"), stored.requestTime);
        EXPECT_EQ(info.times.at("response_time"), stored.responseTime);
        EXPECT_GE(stored.requestTime, before);
        EXPECT_LE(stored.responseTime, after + 1);
        EXPECT_LE(stored.requestTime, stored.responseTime);
        EXPECT_EQ(info.freshness.at("ProxyExpires"), std::to_string(stored.expire));
        EXPECT_EQ(info.freshness.at("RequestTime"), std::to_string(stored.requestTime));
    }
}

TEST_F(RealApacheTest, DamagedAndForeignFilesInACopyAreSkipped)
{
    fill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_apache.stop();
    // A copy of links: mod_cache_disk ties each header to its body's inode, which a copy of links keeps.
    const fs::path copy = scratch() / "copy";
    // Hard links need both folders on one file system, which holds because both are in the scratch
    // folder.
    fs::copy(cacheDir(), copy, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    useHome(scratch() / "home-copy", config(copy));
    auto byUrl = listing(m_files.size());
    ASSERT_EQ(byUrl.size(), m_files.size());
    // Files replaced in the copy only (written anew and renamed over the link): a header cut
    // short, a body that is not the header's, and foreign files beside them.
    auto replace = [&](const fs::path &file, const std::string &bytes) {
        // Writing straight into the linked file would change the original cache as well. The
        // rename only puts a new file under the name in the copy and leaves the shared one alone.
        writeBytes(scratch() / "new", bytes);
        fs::rename(scratch() / "new", file);
    };
    const fs::path bigData = byUrl.at(proxyUrl() + "/big.bin").locPath;
    // The listing gives the path of the body; its header has the same name with another extension.
    const fs::path bigHeader = fs::path(bigData).replace_extension(".header");
    // The old bytes are read in full before replace() runs, so the file can be the source of its
    // own shorter version.
    replace(bigHeader, readFile(bigHeader).substr(0, 150));
    const fs::path pngData = byUrl.at(proxyUrl() + "/picture.png").locPath;
    // The header still names the inode of the old body. The new file has another one, as the old
    // one is still in use in the original cache, so the pair no longer fits although the bytes are
    // equal.
    replace(pngData, readFile(pngData));  // the same bytes, another file
    // The name has 18 characters, what remains of 22 after two folder levels of two each. It looks
    // like a real header, so only its contents can rule it out.
    writeBytes(fs::path(bigData).parent_path() / "abcdefghijklmnopqr.header", "not a header");
    writeBytes(copy / "aptmpXyZ123", "a temporary file");
    byUrl = listing(0);
    // A broken header and a foreign body each cost one object, which leaves four of six.
    EXPECT_EQ(byUrl.size(), m_files.size() - 2);
    EXPECT_FALSE(byUrl.count(proxyUrl() + "/big.bin"));
    EXPECT_FALSE(byUrl.count(proxyUrl() + "/picture.png"));
    EXPECT_TRUE(byUrl.count(proxyUrl() + "/hello.txt"));
}

}  // namespace

namespace {

// qorvan-admin as an operator runs it: through a local server that serves the proxy's cache as
// the account that owns it (when the tests run as root), the password in a file.
class ToolThroughServer final {
public:
    ToolThroughServer(const ServerConfig &config, const char *account)
    {
        const fs::path home = m_serverScratch.path() / "home";
        makeNginxHome(home, config);
        m_server = std::make_unique<ostrelo::testing::ServerProcess>(m_serverScratch.path(), home,
                                                                      std::vector<std::string>{}, account);
        m_password = m_client.path() / "password";
        writeBytes(m_password, std::string(kPassword) + "\n");
    }
    bool started(std::string &why) const { return m_server->started(why); }

    // The object through the same server, logged on, as the viewer has it; nothing of the test's
    // own process writes into the data folder, which is the server account's.
    Variant admin() const
    {
        const Variant a(connectLocalServer(m_server->socket(), kAdminClsid));
        callMethod(a, "APILogon", {Arg::text(kPassword)});
        return a;
    }
    // Waits until the proxy has written the files of the objects it answered from its cache.
    void waitForObjects(std::size_t expected) const
    {
        for (int i = 0; i < 100 && listAll(admin(), 15).size() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::tuple<int, std::string, std::string> operator()(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--connect", "unix:" + m_server->socket(), "--password-file", m_password.string()});
        std::istringstream in;
        std::ostringstream out, err;
        const int status = runCli(args, in, out, err);
        return {status, out.str(), err.str()};
    }

private:
    TempFolder m_serverScratch, m_client;
    std::unique_ptr<ostrelo::testing::ServerProcess> m_server;
    fs::path m_password;
};

// The dry run of a pattern purge against what the viewer lists for the same mask: the same
// objects in the same order, handle and decoded URL.
void expectDryRunListsTheViewersListing(const ToolThroughServer &tool, const std::string &mask, std::size_t objects)
{
    const auto [status, out, err] = tool({"purge", "--mask", mask});
    ASSERT_EQ(status, 0) << err;
    std::vector<std::string> expected{"Handle\tPath\tSize\tContType\tContTypeTags"};
    for (const Listed &l : listAll(tool.admin(), 5, mask))
        expected.push_back(l.handle + "\t" + l.path + "\t" + l.size + "\t" + l.type + "\t" + l.tags);
    std::vector<std::string> got;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), objects + 1) << out;
    EXPECT_NE(err.find("Dry run: " + std::to_string(objects) + " objects"), std::string::npos) << err;
}

// After the tool purged the .txt and .png objects through the proxy on port (its request
// targets prefix + path): each of them is a miss there, the others still hits.
void expectPurgedAndKept(int port, const std::string &prefix)
{
    for (const char *purged : {"/hello.txt", "/picture.png", "/%D0%BA%D0%BE%D1%82.txt"}) {
        const std::string state = httpRequest(port, "GET " + prefix + purged + " HTTP/1.1").headers["x-cache"];
        EXPECT_EQ(state.rfind("MISS", 0), 0u) << purged << ": " << state;
    }
    for (const char *kept : {"/big.bin", "/private.txt"}) {
        const std::string state = httpRequest(port, "GET " + prefix + kept + " HTTP/1.1").headers["x-cache"];
        EXPECT_EQ(state.rfind("HIT", 0), 0u) << kept << ": " << state;
    }
}

TEST_F(RealSquidTest, TheToolPurgesByPatternThroughTheServer)
{
    fill();
    ToolThroughServer tool(config(cacheDir(), true), "proxy");
    std::string why;
    ASSERT_TRUE(tool.started(why)) << why;
    tool.waitForObjects(m_files.size());
    // hello.txt, picture.png and кот.txt; private.txt is not listed without --private.
    const std::string mask = "\\.(txt|png)$";
    expectDryRunListsTheViewersListing(tool, mask, 3);

    const auto [status, out, err] = tool({"purge", "--mask", mask, "--yes"});
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out, "deleted 3, failed 0\n");
    expectPurgedAndKept(squidPort, originUrl());
}

TEST_F(RealApacheTest, TheToolPurgesByPatternThroughTheServer)
{
    fill();
    ToolThroughServer tool(config(cacheDir()), "www-data");
    std::string why;
    ASSERT_TRUE(tool.started(why)) << why;
    tool.waitForObjects(m_files.size());
    const std::string mask = "\\.(txt|png)$";
    expectDryRunListsTheViewersListing(tool, mask, 3);

    const auto [status, out, err] = tool({"purge", "--mask", mask, "--yes"});
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out, "deleted 3, failed 0\n");
    expectPurgedAndKept(apachePort, "");
}

}  // namespace
