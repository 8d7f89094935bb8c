// Against Debian's nginx itself: each test starts nginx on loopback (an origin server block and
// a caching proxy in front of it, every path in a scratch folder), fills its cache with
// requests, and looks at the cache through the administration object.
#include "adminfixture.h"
#include "nginxfixture.h"

#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/tools/cli.h"
#include "admin/base/clock.h"
#include "admin/stores/nginx/cachefile.h"
#include "automation/automation.h"
#include "serverprocess.h"
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace ostrelo::automation;
using namespace ostrelo::admin;
using namespace ostrelo::admin::nginx;
using namespace ostrelo::admin::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";
constexpr const char *kPurgeModule = "/usr/lib/nginx/modules/ngx_http_cache_purge_module.so";

HttpReply httpGet(int port, const std::string &target, const std::vector<std::string> &headers = {})
{
    return httpRequest(port, "GET " + target + " HTTP/1.0", headers);
}

// nginx as a non-daemon master in its own process group, stopped (and its workers with it) when
// the object goes, also when a test fails.
class NginxServer final {
public:
    // inactive: proxy_cache_path's inactive=, for tests that wait until nginx drops entries.
    explicit NginxServer(fs::path dir, std::string inactive = {}) : m_dir(std::move(dir)), m_inactive(std::move(inactive))
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            originPort = freePort();
            proxyPort = freePort();
            if (originPort == proxyPort)
                continue;
            writeConfig();
            if (start())
                return;
        }
        throw std::runtime_error("nginx did not start:\n" + readFile(m_dir / "error.log"));
    }
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    fs::path cacheDir() const { return m_dir / "cache"; }

    // A new cache manager: the first one, started with an empty zone, looks again only after
    // 10 s; the new one finds the entries and drops them once they are inactive.
    void restartCacheManager()
    {
        auto managers = [&] {
            const std::string log = errorLog();
            std::size_t n = 0;
            for (std::size_t at = log.find("start cache manager process"); at != std::string::npos;
                 at = log.find("start cache manager process", at + 1))
                ++n;
            return n;
        };
        const std::size_t before = managers();
        ::kill(m_pid, SIGHUP);
        for (int i = 0; i < 200 && managers() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (managers() == before)
            throw std::runtime_error("nginx did not reload:\n" + errorLog());
    }
    std::string errorLog() const { return readFile(m_dir / "error.log"); }

    int originPort = 0;
    int proxyPort = 0;

private:
    void writeConfig()
    {
        const std::string d = m_dir.string();
        const std::string origin = "127.0.0.1:" + std::to_string(originPort);
        std::string conf;
        if (fs::exists(kPurgeModule))
            conf += std::string("load_module ") + kPurgeModule + ";\n";
        conf += "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                "/error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n"
                "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
                "  scgi_temp_path " + d + "/tmp/scgi;\n"
                "  types { text/plain txt; text/html html; image/png png; application/octet-stream bin; }\n"
                "  proxy_cache_path " + d + "/cache levels=1:2 keys_zone=fx:1m" +
                (m_inactive.empty() ? std::string() : " inactive=" + m_inactive) + ";\n"
                "  map $request_uri $purge_uri { ~^/purge(?<u>/.*)$ $u; default \"\"; }\n"
                "  server {\n    listen " + origin + ";\n    root " + d + "/www;\n"
                "    location = /vary.html { add_header Vary Accept-Encoding; }\n"
                "    location = /private.txt { add_header Cache-Control private; }\n"
                "    location = /gz.txt { gzip on; gzip_http_version 1.0; gzip_types text/plain; gzip_min_length 1; gzip_vary on; }\n"
                "    location = /br.txt { add_header Content-Encoding br; }\n"
                "    location = /generated { default_type text/plain; return 200 \"made by the origin\\n\"; }\n"
                "  }\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(proxyPort) + ";\n";
        if (fs::exists(kPurgeModule))
            conf += "    location /purge/ { allow 127.0.0.1; deny all; proxy_cache_purge fx \"http://" + origin +
                    "$purge_uri\"; }\n";
        if (fs::exists(kPurgeModule))
            conf += "    location /otherkey/ { allow 127.0.0.1; deny all; proxy_cache_purge fx \"other$request_uri\"; }\n";
        conf += "    location /refused/ { deny all; }\n"
                "    location / {\n      proxy_pass http://" + origin + ";\n      proxy_cache fx;\n"
                "      proxy_cache_valid 200 10m;\n"
                // nginx does not cache a private response unless told to pass over Cache-Control.
                "      proxy_ignore_headers Cache-Control;\n"
                "      add_header X-Cache-Status $upstream_cache_status;\n    }\n  }\n}\n";
        writeBytes(m_dir / "nginx.conf", conf);
        fs::create_directories(m_dir / "tmp");
    }

    bool start()
    {
        std::vector<std::string> args = {kNginx, "-p", m_dir.string() + "/", "-c", (m_dir / "nginx.conf").string(),
                                         "-e", (m_dir / "error.log").string()};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (m_dir / "stderr.log").string();
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("cannot start nginx: " + std::string(std::strerror(errno)));
        if (m_pid == 0) {
            // Only async-signal-safe calls until exec. nginx goes with the test process, also
            // when that one is killed before it can stop nginx itself.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execve(kNginx, argv.data(), environ);
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);  // either of the two calls comes first
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;  // a port was taken after all; the caller tries others
                return false;
            }
            if (accepts(originPort) && accepts(proxyPort))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        return false;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);  // nginx's fast shutdown: the master ends its workers
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (!serverProcessEnded(m_pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Whatever of the group is left (a master that hung, a worker it left behind).
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    fs::path m_dir;
    std::string m_inactive;
    pid_t m_pid = -1;
};

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

class RealNginxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(kNginx))
            GTEST_SKIP() << kNginx << " is missing (scripts/install-deps.sh installs it)";
        // When the tests run as root nginx's workers run as nobody: the scratch folder must let
        // them in.
        fs::permissions(scratch(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        m_files = {{"/hello.txt", "hello from the origin\n"},
                   {"/picture.png", randomBytes(3000, 1)},
                   {"/big.bin", randomBytes(1'500'000, 2)},
                   {"/vary.html", "<p>varies by Accept-Encoding</p>\n"},
                   {"/private.txt", "for one user only\n"},
                   {"/a b.txt", "a name with a space\n"}};
        for (const auto &[path, body] : m_files) {
            writeBytes(www() / path.substr(1), body);
            fs::permissions(www() / path.substr(1), fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read | fs::perms::others_read);
        }
        writeBytes(www() / "файл.txt", "a file with a Cyrillic name\n");
        // Served compressed: by nginx's gzip filter, and as a file compressed beforehand.
        for (const auto &[name, coding] : std::vector<std::pair<std::string, std::optional<Coding>>>{
                 {"gz.txt", std::nullopt}, {"br.txt", Coding::Brotli}})
            writeBytes(www() / name, coding ? compressed(compressible(), *coding) : compressible());
        for (const fs::path &dir : {www().parent_path(), www()})
            fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        m_nginx = std::make_unique<NginxServer>(scratch() / "nginx", m_inactive);

        coInitialize();
        setenv("QORVAN_GATE_HOME", home().c_str(), 1);
        registerAdminClass();
        ostrelo::stream::registerStreamClass();
    }
    void TearDown() override
    {
        if (!m_nginx)
            return;
        // Whatever a case did, nginx must not have found its cache changed behind its back.
        const std::string log = m_nginx->errorLog();
        for (const char *level : {"[emerg]", "[alert]", "[crit]"})
            EXPECT_EQ(log.find(level), std::string::npos) << "nginx logged " << level << ":\n" << log;
        unsetenv("QORVAN_GATE_HOME");
        coUninitialize();
        m_nginx.reset();
    }

    fs::path scratch() const { return m_scratch.path(); }
    fs::path home() const { return scratch() / "home"; }
    // The origin's files, where the nginx configuration's root is.
    fs::path www() const { return scratch() / "nginx" / "www"; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_nginx->originPort); }
    int proxy() const { return m_nginx->proxyPort; }

    std::string cacheStatus(const std::string &target, const std::vector<std::string> &headers = {}) const
    {
        const HttpReply r = httpGet(proxy(), target, headers);
        const auto it = r.headers.find("x-cache-status");
        return it == r.headers.end() ? "" : it->second;
    }

    // Fills the cache; every response is asked for again until nginx answers it from the cache,
    // so that its file is in place.
    void fill()
    {
        auto cache = [&](const std::string &target, const std::vector<std::string> &headers = {}) {
            HttpReply last;
            for (int i = 0; i < 100; ++i) {
                last = httpGet(proxy(), target, headers);
                if (last.headers["x-cache-status"] == "HIT")
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            FAIL() << target << " never came from the cache; last status " << last.status << ", "
                   << last.headers["x-cache-status"] << "\n" << m_nginx->errorLog();
        };
        cache("/hello.txt");
        cache("/picture.png");
        cache("/big.bin");
        cache("/vary.html", {"Accept-Encoding: gzip"});
        cache("/vary.html", {"Accept-Encoding: identity"});
        cache("/private.txt");
        cache("/a%20b.txt?x=1");
        cache("/generated");
    }

    // The keys of the cache: nginx's default key is the upstream URL.
    std::set<std::string> keys(bool withPrivate) const
    {
        std::set<std::string> k;
        for (const char *p : {"/hello.txt", "/picture.png", "/big.bin", "/vary.html", "/a%20b.txt?x=1", "/generated"})
            k.insert(origin() + p);
        if (withPrivate)
            k.insert(origin() + "/private.txt");
        return k;
    }

    std::map<std::string, std::vector<Listed>> listing(const Variant &admin, std::int32_t flags) const
    {
        std::map<std::string, std::vector<Listed>> byKey;
        for (const Listed &l : listAll(admin, flags))
            byKey[l.path].push_back(l);
        return byKey;
    }

    // The Vary copies of /vary.html as listed: the one named by the key's MD5 (made by the first
    // request, "Accept-Encoding: gzip") and the other one.
    std::pair<Listed, Listed> varyCopies(const Variant &admin) const
    {
        const std::vector<Listed> copies = listing(admin, 15).at(origin() + "/vary.html");
        if (copies.size() != 2)
            throw std::runtime_error("/vary.html has " + std::to_string(copies.size()) + " copies");
        const bool firstIsPrimary = fs::path(copies[0].locPath).filename() == md5Hex(origin() + "/vary.html");
        return firstIsPrimary ? std::pair{copies[0], copies[1]} : std::pair{copies[1], copies[0]};
    }

    static std::string compressible()
    {
        std::string text;
        for (int i = 0; i < 3000; ++i)
            text += "строка " + std::to_string(i) + " of a text the origin sends compressed\n";
        return text;
    }

    TempFolder m_scratch;
    std::map<std::string, std::string> m_files;
    std::string m_inactive;
    std::unique_ptr<NginxServer> m_nginx;
};

// nginx drops entries unused for 3 s: a test waits that long to see that nginx finds nothing
// amiss when it drops what was deleted.
class ShortLivedNginxTest : public RealNginxTest {
protected:
    ShortLivedNginxTest() { m_inactive = "3s"; }
};

TEST_F(RealNginxTest, TheFilesNginxWritesHaveTheLayoutThatIsRead)
{
    fill();
    std::map<std::string, int> perKey;
    const std::int64_t now = std::time(nullptr);
    for (const auto &f : fs::recursive_directory_iterator(m_nginx->cacheDir())) {
        if (!f.is_regular_file())
            continue;
        SCOPED_TRACE(f.path().string());
        const std::string bytes = readFile(f.path());
        CacheFileInfo info;
        ASSERT_EQ(parseCacheFile(bytes, static_cast<std::int64_t>(bytes.size()), info), FileFault::None);
        std::uint64_t version;
        std::memcpy(&version, bytes.data(), sizeof version);
        EXPECT_EQ(version, 5u);
        EXPECT_EQ(info.headerStart, 336 + 7 + info.key.size());
        EXPECT_EQ(bytes.substr(336, 6 + info.key.size() + 1), "\nKEY: " + info.key + "\n");
        EXPECT_EQ(bytes.substr(info.headerStart, 9), "HTTP/1.1 ");
        EXPECT_EQ(info.validSec - info.date, 600) << "proxy_cache_valid 200 10m";
        EXPECT_LE(std::abs(info.date - now), 120);
        const std::string name = f.path().filename().string();
        EXPECT_EQ(f.path(), levelPath(m_nginx->cacheDir(), name)) << "levels=1:2";
        // A file is named by the MD5 of its key; the other variants of a Vary response by
        // their variant hash.
        if (name != md5Hex(info.key)) {
            EXPECT_EQ(info.key, origin() + "/vary.html");
            EXPECT_EQ(name, fileNameText(info.variant));
        }
        const std::string local(splitKey(info.key).local);
        const std::string origFile = local == "/a%20b.txt?x=1" ? "/a b.txt" : local;
        if (m_files.count(origFile)) {
            EXPECT_EQ(bytes.substr(info.bodyStart), m_files.at(origFile));
            EXPECT_TRUE(info.lastModified.has_value());
        } else {
            EXPECT_EQ(local, "/generated");
            EXPECT_FALSE(info.lastModified.has_value()) << "no Last-Modified: nginx stores -1";
        }
        EXPECT_EQ(info.isPrivate, local == "/private.txt");
        ++perKey[info.key];
    }
    EXPECT_EQ(perKey.size(), keys(true).size());
    EXPECT_EQ(perKey[origin() + "/vary.html"], 2);
}

TEST_F(RealNginxTest, TheAdministrationObjectListsReadsAndDeletes)
{
    fill();
    ServerConfig config = nginxConfig(m_nginx->cacheDir());
    config.nginxLevels = {1, 2};
    makeNginxHome(home(), config);
    const Variant admin = connectAdmin();

    // 4 all, 2 private, 8 detailed.
    for (const std::int32_t flags : {5, 7, 15}) {
        SCOPED_TRACE(flags);
        std::set<std::string> listed;
        for (const auto &[key, entries] : listing(admin, flags))
            listed.insert(key);
        EXPECT_EQ(listed, keys(flags & 2));
    }
    auto byKey = listing(admin, 15);
    EXPECT_EQ(byKey[origin() + "/vary.html"].size(), 2u) << "one entry per variant";
    struct Expect {
        const char *local, *file, *type, *tags;
    };
    for (const Expect &e : std::vector<Expect>{{"/hello.txt", "/hello.txt", "text/plain", "T"},
                                               {"/picture.png", "/picture.png", "image/png", "I"},
                                               {"/big.bin", "/big.bin", "application/octet-stream", "B"},
                                               {"/vary.html", "/vary.html", "text/html", "T"},
                                               {"/private.txt", "/private.txt", "text/plain", "T"},
                                               {"/a%20b.txt?x=1", "/a b.txt", "text/plain", "T"}}) {
        SCOPED_TRACE(e.local);
        for (const Listed &l : byKey.at(origin() + e.local)) {
            EXPECT_EQ(l.size, std::to_string(m_files.at(e.file).size()));
            EXPECT_EQ(l.type, e.type);
            EXPECT_EQ(l.tags, e.tags);
            EXPECT_EQ(l.host, "127.0.0.1:" + std::to_string(m_nginx->originPort));
            EXPECT_TRUE(fs::exists(l.locPath)) << l.locPath;
            EXPECT_EQ(fs::path(l.locPath).parent_path().parent_path().parent_path(),
                      fs::canonical(m_nginx->cacheDir()));
            EXPECT_EQ(l.user, "");
            EXPECT_FALSE(l.cacheTime.empty());
            EXPECT_FALSE(l.lastModif.empty());
            EXPECT_EQ(readObject(admin, std::stoi(l.handle)), m_files.at(e.file));
        }
    }
    EXPECT_EQ(byKey.at(origin() + "/generated").at(0).lastModif, "");
    EXPECT_EQ(byKey.at(origin() + "/generated").at(0).size, "19");
    // nginx records no client: the empty user has an empty display name, another user none.
    EXPECT_EQ(callMethod(admin, "APIGetAttr", {Arg::i4(3), Arg::text(""), Arg::i4(0)}).toText(), u"");
    EXPECT_EQ(failureOf([&] { callMethod(admin, "APIGetAttr", {Arg::i4(3), Arg::text("guest"), Arg::i4(0)}); }),
              "Unknown proxy user 'guest'");

    // Each copy of a Vary response alone, the file of the other staying.
    const auto [primary, secondary] = varyCopies(admin);
    deleteObject(admin, std::stoi(secondary.handle));
    EXPECT_FALSE(fs::exists(secondary.locPath));
    EXPECT_TRUE(fs::exists(primary.locPath));
    deleteObject(admin, std::stoi(primary.handle));
    EXPECT_FALSE(fs::exists(primary.locPath));

    // Deleted behind nginx's back: the next request is a miss, and nginx caches it anew.
    const Listed hello = byKey.at(origin() + "/hello.txt").at(0);
    deleteObject(admin, std::stoi(hello.handle));
    EXPECT_FALSE(fs::exists(hello.locPath));
    EXPECT_EQ(cacheStatus("/hello.txt"), "MISS");
}

// APIHTTPCacheInfo gives what nginx stored: the origin's status line and headers, the times of
// the file's own header, the key, the Vary copy and the body's size and coding.
TEST_F(RealNginxTest, TheInfoOfAnObjectIsWhatNginxStored)
{
    fill();
    for (const char *target : {"/gz.txt", "/br.txt"}) {
        std::string status;
        for (int i = 0; i < 100 && status != "HIT"; ++i)
            status = cacheStatus(target, {"Accept-Encoding: gzip, br"});
        ASSERT_EQ(status, "HIT") << target;
    }
    ServerConfig config = nginxConfig(m_nginx->cacheDir());
    config.nginxLevels = {1, 2};
    makeNginxHome(home(), config);
    const Variant admin = connectAdmin();
    const auto byKey = listing(admin, 15);
    for (const char *local : {"/hello.txt", "/picture.png", "/big.bin", "/vary.html", "/gz.txt", "/br.txt"}) {
        SCOPED_TRACE(local);
        const auto it = byKey.find(origin() + local);
        ASSERT_NE(it, byKey.end());
        for (const Listed &l : it->second) {
            const CacheInfo info = objectInfo(admin, std::stoi(l.handle));
            const std::string bytes = readFile(l.locPath);
            CacheFileInfo file;
            ASSERT_EQ(parseCacheFile(bytes, static_cast<std::int64_t>(bytes.size()), file), FileFault::None);
            EXPECT_EQ(info.attrs.at("Kind"), "nginx");
            EXPECT_EQ(info.attrs.at("Key"), origin() + local);
            EXPECT_EQ(info.attrs.at("Status"), "200");
            EXPECT_EQ(info.attrs.at("StatusLine"), "HTTP/1.1 200 OK");
            EXPECT_EQ(info.attrs.at("BodySize"), std::to_string(bytes.size() - file.bodyStart));
            EXPECT_EQ(info.attrs.at("ContentEncoding"), info.header("Content-Encoding").value_or(""));
            // The header lines, byte for byte as they lie in the file.
            std::string lines = info.attrs.at("StatusLine") + "\r\n";
            for (const auto &[name, value] : info.headers)
                lines += name + ": " + value + "\r\n";
            EXPECT_EQ(lines + "\r\n", bytes.substr(file.headerStart, file.bodyStart - file.headerStart));
            // What the origin sends for the same request.
            const std::string coding = info.header("Content-Encoding").value_or("");
            const HttpReply fromOrigin = httpGet(m_nginx->originPort, local,
                                                 coding.empty() ? std::vector<std::string>{}
                                                                : std::vector<std::string>{"Accept-Encoding: " + coding});
            for (const char *name : {"Content-Type", "Last-Modified", "ETag", "Vary", "Cache-Control"}) {
                std::string lower(name);
                for (char &c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto sent = fromOrigin.headers.find(lower);
                EXPECT_EQ(info.header(name), sent == fromOrigin.headers.end() ? std::nullopt
                                                                               : std::optional<std::string>(sent->second))
                    << name;
            }
            EXPECT_EQ(info.times.at("valid_sec"), file.validSec);
            EXPECT_EQ(info.times.at("date"), file.date);
            EXPECT_EQ(info.times.at("updating_sec"), file.updatingSec);
            EXPECT_EQ(info.times.at("error_sec"), file.errorSec);
            ASSERT_TRUE(file.lastModified.has_value());
            EXPECT_EQ(info.times.at("last_modified"), *file.lastModified);
            EXPECT_EQ(info.times.at("valid_sec") - info.times.at("date"), 600) << "proxy_cache_valid 200 10m";
            // nginx keeps the copy 10 minutes; the origin gave no lifetime (its Last-Modified is
            // seconds old), so the rules and nginx disagree and the pane says so.
            EXPECT_EQ(info.freshness.at("ProxyExpires"), std::to_string(file.validSec));
            EXPECT_EQ(info.freshness.at("Disagrees"), "1");
            EXPECT_EQ(info.freshness.at("ResponseTime"), std::to_string(file.date));
            if (std::string(local) == "/vary.html")
                EXPECT_EQ(info.attrs.at("Vary"), "Accept-Encoding; variant " + fileNameText(file.variant));
            else
                EXPECT_EQ(info.attrs.at("Vary").empty(), file.vary.empty());
        }
    }
    EXPECT_EQ(failureOf([&] { objectInfo(admin, 999999); }), "Unknown cache object handle 999999");
}

TEST_F(RealNginxTest, DeleteAsksThePurgeModuleOnLoopback)
{
    ASSERT_TRUE(fs::exists(kPurgeModule)) << "scripts/install-deps.sh installs libnginx-mod-http-cache-purge";
    fill();
    makeNginxHome(home(), nginxConfig(m_nginx->cacheDir(), "http://127.0.0.1:" + std::to_string(proxy()) + "/purge"));
    const Variant admin = connectAdmin();
    auto byKey = listing(admin, 15);

    for (const char *local : {"/hello.txt", "/a%20b.txt?x=1"}) {
        SCOPED_TRACE(local);
        const Listed l = byKey.at(origin() + local).at(0);
        deleteObject(admin, std::stoi(l.handle));
        EXPECT_FALSE(fs::exists(l.locPath));
        EXPECT_EQ(cacheStatus(local), "MISS");
    }
    // A purge location that refuses: a clear error, and the file stays.
    makeNginxHome(scratch() / "home2",
                  nginxConfig(m_nginx->cacheDir(), "http://127.0.0.1:" + std::to_string(proxy()) + "/refused"));
    setenv("QORVAN_GATE_HOME", (scratch() / "home2").c_str(), 1);
    const Variant refused = connectAdmin();
    const Listed picture = listing(refused, 15).at(origin() + "/picture.png").at(0);
    EXPECT_EQ(failureOf([&] { deleteObject(refused, std::stoi(picture.handle)); }),
              "The purge request to http://127.0.0.1:" + std::to_string(proxy()) +
                  "/refused/picture.png was refused: HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(fs::exists(picture.locPath));
    EXPECT_EQ(cacheStatus("/picture.png"), "HIT");
}

// Through the purge module each copy of a Vary response goes alone, whichever goes first, and
// when nginx later drops the entries of its zone it finds nothing deleted behind its back.
TEST_F(ShortLivedNginxTest, APurgeRemovesExactlyTheSelectedCopy)
{
    ASSERT_TRUE(fs::exists(kPurgeModule)) << "scripts/install-deps.sh installs libnginx-mod-http-cache-purge";
    fill();
    m_nginx->restartCacheManager();
    const std::string purge = "http://127.0.0.1:" + std::to_string(proxy()) + "/purge";
    makeNginxHome(home(), nginxConfig(m_nginx->cacheDir(), purge));
    const Variant admin = connectAdmin();
    auto [primary, secondary] = varyCopies(admin);
    deleteObject(admin, std::stoi(secondary.handle));
    EXPECT_FALSE(fs::exists(secondary.locPath));
    ASSERT_TRUE(fs::exists(primary.locPath));
    EXPECT_EQ(cacheStatus("/vary.html", {"Accept-Encoding: gzip"}), "HIT") << "the other copy still serves";
    deleteObject(admin, std::stoi(primary.handle));
    EXPECT_FALSE(fs::exists(primary.locPath));

    // The first copy first: the second is then out of nginx's reach, and Delete says so.
    cacheStatus("/vary.html", {"Accept-Encoding: gzip"});
    cacheStatus("/vary.html", {"Accept-Encoding: identity"});
    std::tie(primary, secondary) = varyCopies(admin);
    deleteObject(admin, std::stoi(primary.handle));
    EXPECT_FALSE(fs::exists(primary.locPath));
    EXPECT_TRUE(fs::exists(secondary.locPath));
    EXPECT_NE(failureOf([&] { deleteObject(admin, std::stoi(secondary.handle)); }).find("the key's first copy is gone"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(secondary.locPath)) << "a refused delete touches nothing";

    // A purge location whose key is not the cache's: its 404 is an error, and the file stays.
    makeNginxHome(scratch() / "home2", nginxConfig(m_nginx->cacheDir(),
                                                   "http://127.0.0.1:" + std::to_string(proxy()) + "/otherkey"));
    setenv("QORVAN_GATE_HOME", (scratch() / "home2").c_str(), 1);
    const Variant other = connectAdmin();
    const Listed hello = listing(other, 15).at(origin() + "/hello.txt").at(0);
    EXPECT_EQ(failureOf([&] { deleteObject(other, std::stoi(hello.handle)); }),
              "The purge request to http://127.0.0.1:" + std::to_string(proxy()) +
                  "/otherkey/hello.txt was answered 404 Not Found while the file '" + hello.locPath +
                  "' is still there: the purge location's key must be the proxy_cache_key that made the file; "
                  "nothing was deleted");
    EXPECT_TRUE(fs::exists(hello.locPath));

    // Past inactive= nginx drops every entry; an entry whose file went behind its back would
    // make it log "[crit] unlink() ... failed" (the error log is read as the test ends).
    // nginx's cache manager wakes about once a second past inactive=3s; on a loaded machine it
    // may be much later, so the wait is on the file going, for up to a generous 60 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::exists(secondary.locPath) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(secondary.locPath)) << "nginx dropped the unused copy itself";

}

// nginx keeps a compressed response as it came; reading it gives the file the URL names.
TEST_F(RealNginxTest, GzipAndBrotliCopiesOpenAsTheOriginsFiles)
{
    for (const char *target : {"/gz.txt", "/br.txt"}) {
        std::string status;
        for (int i = 0; i < 100 && status != "HIT"; ++i)
            status = cacheStatus(target, {"Accept-Encoding: gzip, br"});
        ASSERT_EQ(status, "HIT") << target;
    }
    makeNginxHome(home(), nginxConfig(m_nginx->cacheDir()));
    const Variant admin = connectAdmin();
    auto byKey = listing(admin, 15);
    for (const char *local : {"/gz.txt", "/br.txt"}) {
        SCOPED_TRACE(local);
        const Listed l = byKey.at(origin() + local).at(0);
        const std::string stored = readFile(l.locPath);
        EXPECT_NE(stored.find(std::string("Content-Encoding: ") + (local[1] == 'g' ? "gzip" : "br")), std::string::npos)
            << "nginx kept the compressed response";
        EXPECT_EQ(readObject(admin, std::stoi(l.handle)), compressible());
    }
}

// nginx keeps the URL as the client sent it, percent-encoded; it lists readable and is found by
// either form.
TEST_F(RealNginxTest, ACyrillicUrlListsReadableAndIsFoundByEitherForm)
{
    const std::string encoded = "/%D1%84%D0%B0%D0%B9%D0%BB.txt";
    std::string status;
    for (int i = 0; i < 100 && status != "HIT"; ++i)
        status = cacheStatus(encoded);
    ASSERT_EQ(status, "HIT");
    fill();
    makeNginxHome(home(), nginxConfig(m_nginx->cacheDir()));
    const Variant admin = connectAdmin();
    const std::string readable = origin() + "/файл.txt";
    for (const auto &[mask, flags] : std::vector<std::pair<std::string, std::int32_t>>{
             {"файл", 5}, {"%D1%84%D0%B0%D0%B9", 5}, {readable, 4}, {origin() + encoded, 4}}) {
        SCOPED_TRACE(mask);
        const std::vector<Listed> found = listAll(admin, flags | 8, mask);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].path, readable);
        EXPECT_EQ(readObject(admin, std::stoi(found[0].handle)), "a file with a Cyrillic name\n");
        EXPECT_EQ(readFile(found[0].locPath).find("KEY: " + origin() + encoded + "\n"), 337u) << "stored as sent";
    }
}

// config store nginx refuses levels the files do not have and a folder that is no cache.
TEST_F(RealNginxTest, WrongLevelsOrAFolderThatIsNoCacheAreRefused)
{
    fill();
    fs::create_directories(home());
    struct Case {
        fs::path dir;
        std::string levels;
        int rc;
        std::string says;
    };
    for (const Case &c : std::vector<Case>{
             {m_nginx->cacheDir(), "2", 1, "lie at levels 1:2, not 2: give --levels as proxy_cache_path's levels="},
             {m_nginx->cacheDir(), "1", 1, "lie at levels 1:2, not 1:"},
             {www(), "1:2", 1, "holds no nginx cache files"},
             {m_nginx->cacheDir(), "1:2", 0, "nginx_levels = 1:2"}}) {
        SCOPED_TRACE(c.dir.string() + " " + c.levels);
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(runCli({"--home", home().string(), "config", "store", "nginx", "--cache-dir", c.dir.string(),
                          "--levels", c.levels},
                         in, out, err),
                  c.rc);
        EXPECT_NE((out.str() + err.str()).find(c.says), std::string::npos) << out.str() << err.str();
    }
}

// nginx's workers make the cache folders their account's alone (mode 0700): a server under
// another account reads nothing, and says so instead of listing an empty cache.
TEST_F(RealNginxTest, ACacheThisAccountCannotReadIsAClearError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: nginx's workers run as nobody only when nginx starts as root";
    fill();
    struct stat st {};
    ASSERT_EQ(::stat(levelPath(m_nginx->cacheDir(), md5Hex(origin() + "/hello.txt")).parent_path().parent_path().c_str(),
                     &st),
              0);
    ASSERT_EQ(st.st_mode & 0777, 0700u);
    constexpr uid_t kDaemon = 1;
    const fs::path mine = scratch() / "daemon";
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), kDaemon, kDaemon), 0);
    const std::string owner = std::to_string(st.st_uid);
    const int failures = runAsUser(kDaemon, kDaemon, [&] {
        setenv("QORVAN_GATE_HOME", (mine / "home").c_str(), 1);
        makeNginxHome(mine / "home", nginxConfig(m_nginx->cacheDir()));
        const std::string message = failureOf([&] { listPage(connectAdmin(), ".*", 5, 0, 1); });
        int failed = 0;
        for (const std::string &part : {"nginx cache folder '" + fs::canonical(m_nginx->cacheDir()).string() + "'",
                                        std::string("be read by this server's account 'daemon' (uid 1)"),
                                        std::string("Permission denied; it belongs to"), "(uid " + owner + "), mode 0700"})
            if (message.find(part) == std::string::npos) {
                std::fprintf(stderr, "FAILED: '%s' lacks '%s'\n", message.c_str(), part.c_str());
                ++failed;
            }
        return failed;
    });
    EXPECT_EQ(failures, 0) << "see the messages above";
}

TEST_F(RealNginxTest, DamagedFilesInACopyOfTheCacheAreSkipped)
{
    fill();
    const fs::path copy = scratch() / "copy";
    fs::copy(m_nginx->cacheDir(), copy, fs::copy_options::recursive);
    auto fileOf = [&](const std::string &local) { return levelPath(copy, md5Hex(origin() + local)); };
    // A file cut short in its body, one of another header version, one whose body_start lies
    // past its end; a temporary file beside them.
    const std::string big = readFile(fileOf("/big.bin"));
    writeBytes(fileOf("/big.bin"), big.substr(0, big.size() / 2));
    std::string picture = readFile(fileOf("/picture.png"));
    picture[0] = 3;
    writeBytes(fileOf("/picture.png"), picture);
    std::string hello = readFile(fileOf("/hello.txt"));
    const auto past = static_cast<std::uint16_t>(hello.size() + 1);
    std::memcpy(hello.data() + layout::kBodyStart, &past, sizeof past);
    writeBytes(fileOf("/hello.txt"), hello);
    writeBytes(fileOf("/generated").string() + ".0000000042", readFile(fileOf("/generated")));

    makeNginxHome(home(), nginxConfig(copy));
    const Variant admin = connectAdmin();
    std::set<std::string> listed;
    for (const auto &[key, entries] : listing(admin, 7))
        listed.insert(key);
    std::set<std::string> expected = keys(true);
    for (const char *damaged : {"/big.bin", "/picture.png", "/hello.txt"})
        expected.erase(origin() + damaged);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(readObject(admin, std::stoi(listing(admin, 7).at(origin() + "/generated").at(0).handle)),
              "made by the origin\n");
}

}  // namespace

namespace {

// qorvan-admin through the local server, which serves nginx's cache: a pattern's dry run lists
// what the viewer lists, --yes takes exactly those out of nginx's cache (the next request is a
// miss for each and a hit for the rest), and --url --all-variants takes every Vary copy.
TEST_F(RealNginxTest, TheToolPurgesByPatternThroughTheServer)
{
    fill();
    makeNginxHome(home(), nginxConfig(m_nginx->cacheDir()));
    TempFolder serverScratch, client;
    ostrelo::testing::giveToServerAccount(home());
    ostrelo::testing::ServerProcess server(serverScratch.path(), home());
    std::string why;
    ASSERT_TRUE(server.started(why)) << why;
    const fs::path password = client.path() / "password";
    writeBytes(password, std::string(kPassword) + "\n");
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--connect", "unix:" + server.socket(), "--password-file", password.string()});
        std::istringstream in;
        std::ostringstream out, err;
        const int status = runCli(args, in, out, err);
        return std::tuple{status, out.str(), err.str()};
    };

    const std::string mask = "\\.(txt|png)";
    const auto [dryStatus, dry, dryErr] = tool({"purge", "--mask", mask});
    ASSERT_EQ(dryStatus, 0) << dryErr;
    std::vector<std::string> expected{"Handle\tPath\tSize\tContType\tContTypeTags"};
    const Variant admin = connectAdmin();
    for (const Listed &l : listAll(admin, 5, mask))
        expected.push_back(l.handle + "\t" + l.path + "\t" + l.size + "\t" + l.type + "\t" + l.tags);
    std::vector<std::string> got;
    std::istringstream lines(dry);
    for (std::string l; std::getline(lines, l);)
        got.push_back(l);
    EXPECT_EQ(got, expected);
    // The header, hello.txt, picture.png and "a b.txt?x=1"; private.txt is not listed without --private.
    EXPECT_EQ(got.size(), 4u) << dry;
    EXPECT_NE(dryErr.find("Dry run: 3 objects"), std::string::npos) << dryErr;

    const auto [yesStatus, yes, yesErr] = tool({"purge", "--mask", mask, "--yes"});
    EXPECT_EQ(yesStatus, 0) << yesErr;
    EXPECT_EQ(yes, "deleted 3, failed 0\n");
    for (const char *purged : {"/hello.txt", "/picture.png", "/a%20b.txt?x=1"})
        EXPECT_EQ(cacheStatus(purged), "MISS") << purged;
    for (const char *kept : {"/big.bin", "/generated", "/private.txt"})
        EXPECT_EQ(cacheStatus(kept), "HIT") << kept;
    EXPECT_EQ(cacheStatus("/vary.html", {"Accept-Encoding: gzip"}), "HIT");

    const auto [locStatus, located, locErr] = tool({"locate", origin() + "/vary.html"});
    ASSERT_EQ(locStatus, 0) << locErr;
    std::vector<fs::path> files;
    std::istringstream locLines(located);
    for (std::string l; std::getline(locLines, l);)
        files.push_back(l);
    ASSERT_EQ(files.size(), 2u) << located;
    for (const fs::path &f : files)
        EXPECT_TRUE(fs::exists(f)) << f;

    const auto [oneStatus, one, oneErr] = tool({"purge", "--url", origin() + "/vary.html", "--yes"});
    EXPECT_EQ(oneStatus, 1);
    EXPECT_NE(oneErr.find("is cached in 2 copies"), std::string::npos) << oneErr;
    const auto [allStatus, all, allErr] = tool({"purge", "--url", origin() + "/vary.html", "--all-variants", "--yes"});
    EXPECT_EQ(allStatus, 0) << allErr;
    EXPECT_EQ(all, "deleted 2, failed 0\n");
    for (const fs::path &f : files)
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(cacheStatus("/vary.html", {"Accept-Encoding: gzip"}), "MISS");
    EXPECT_EQ(cacheStatus("/vary.html", {"Accept-Encoding: identity"}), "MISS");
}

}  // namespace
