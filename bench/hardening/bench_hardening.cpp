// The local server under attack, as the hardening of its connections is meant to hold it:
//   1. nesting: reads called again from inside the stream's lookup of Write, on one connection,
//      up to 5,000 deep: the depth the server serves, how the next one ends, whether it serves on;
//   2. slots: a member of the access group without the password holds 64 connections (a hello
//      and then nothing, each reconnected at once when closed or refused) while the owner (root)
//      logs on 40 times over 15 s: the owner's logons that succeed, the server's resident memory;
//   3. guessing: the member guesses the password on 60 connections at once for S seconds: the
//      guesses checked per minute (all, and after the first delay at the cap), the server's peak
//      memory (VmHWM) under it, the password store hashed at the interactive cost;
//   4. a response stored with 12,000 content codings read through the administration object of
//      an nginx store, in a fresh process: its peak memory's growth.
//
//   bench_hardening [--seconds S] [--skip-guessing]        (default S = 125)
// Needs root (it makes a group, a member and a service account, and removes them afterwards).
// The server is the one beside this program, or OSTRELO_ADMIND (an older build, for the figures
// before a change). Parts 1-3 go through the server's real command line with its defaults.

#include "../common/benchkit.h"
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/object/password.h"
#include "admin/object/serverconfig.h"
#include "admin/stores/nginx/cachefile.h"
#include "admin/stores/nginx/variant.h"
#include "admin/stores/sqlite/store.h"
#include "automation/automation.h"
#include "automation/rpc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace ostrelo;
using namespace ostrelo::automation;
using bench::Clock;
using bench::seconds;

namespace {

constexpr const char *kPassword = "bench password";

bool run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string serverProgram()
{
    if (const char *p = std::getenv("OSTRELO_ADMIND"); p && *p)
        return p;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return (std::filesystem::path(std::string(self, n > 0 ? static_cast<size_t>(n) : 0)).parent_path() /
            "qorvan-gate-admind")
        .string();
}

std::string readAll(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Accounts {
    std::string group, member, service;
    uid_t memberUid = 0;
    gid_t memberGid = 0;
    ~Accounts()
    {
        run("userdel " + service);
        run("userdel " + member);
        run("groupdel " + group);
    }
};

struct Server {
    pid_t pid = -1;
    std::string socket;
    std::filesystem::path log;
    Server(const std::filesystem::path &scratch, const std::filesystem::path &home, const Accounts &a)
    {
        static int serial = 0;
        socket = (scratch / ("admind-" + std::to_string(++serial) + ".sock")).string();
        log = scratch / ("admind-" + std::to_string(serial) + ".log");
        std::vector<std::string> args{serverProgram(), "--listen", socket, "--home", home.string(),
                                      "--user", a.service, "--group", a.group};
        std::vector<char *> argv;
        for (std::string &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500; ++i) {
            struct stat st {};
            if (::stat(socket.c_str(), &st) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::chmod(socket.c_str(), 0666);
    }
    ~Server()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool alive() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

int rawConnect(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string helloFrame()
{
    std::string hello(4, '\0');
    hello += char(rpc::FrameType::Hello);
    const std::uint32_t magic = rpc::kMagic;
    hello.append(reinterpret_cast<const char *>(&magic), 4);
    const std::string clsid = admin::kAdminClsid;
    const auto n = static_cast<std::uint32_t>(clsid.size());
    hello.append(reinterpret_cast<const char *>(&n), 4);
    hello += clsid;
    const auto total = static_cast<std::uint32_t>(hello.size() - 4);
    std::memcpy(hello.data(), &total, 4);
    return hello;
}

// Runs body as the member in a child until the returned stop function is called; body gets a
// flag that turns true then.
struct Attacker {
    pid_t pid = -1;
    int stopFd = -1;
    Attacker(const Accounts &a, const std::function<void(const std::atomic<bool> &stop)> &body)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            std::exit(1);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            if (::initgroups(a.member.c_str(), a.memberGid) != 0 || ::setgid(a.memberGid) != 0 ||
                ::setuid(a.memberUid) != 0)
                ::_exit(3);
            std::atomic<bool> stop{false};
            std::thread watcher([&, fd = fds[0]] {
                char c;
                (void)::read(fd, &c, 1);
                stop = true;
            });
            body(stop);
            watcher.join();
            ::_exit(0);
        }
        ::close(fds[0]);
        stopFd = fds[1];
    }
    void stop()
    {
        if (stopFd >= 0) {
            ::close(stopFd);
            stopFd = -1;
            ::waitpid(pid, nullptr, 0);
        }
    }
    ~Attacker() { stop(); }
};

class Stream final : public DispatchObject {
public:
    explicit Stream(std::function<void()> onWrite)
    {
        addMethod("Write", [onWrite](Args &) -> Variant {
            onWrite();
            return {};
        });
    }
};

// A stream whose lookup of Write, which the server makes before it writes, answers with a
// read of its own: each level waits in the server for an answer to a lookup, not to a Write.
class NestingStream final : public Dispatch {
public:
    explicit NestingStream(std::function<void()> onLookup) : m_onLookup(std::move(onLookup)) {}
    HResult getIdOfName(std::u16string_view, DispId &id) override
    {
        m_onLookup();
        id = 1;
        return S_Ok;
    }
    HResult invoke(DispId, InvokeKind, std::vector<Variant> &, Variant &, ExcepInfo &) override { return S_Ok; }

private:
    std::function<void()> m_onLookup;
};

void nesting(const Server &server)
{
    coInitialize();
    int level = 1, deepest = 1, attempted = 1;
    std::string failure = "(none)";
    try {
        const Variant admin(connectLocalServer(server.socket, admin::kAdminClsid));
        callMethod(admin, "APILogon", {Arg::text(kPassword)});
        std::function<void()> nest = [&] {
            if (level >= 5000 || failure != "(none)")
                return;
            attempted = std::max(attempted, ++level);
            try {
                Variant inner(DispatchPtr(std::make_shared<NestingStream>(nest)));
                std::int32_t h = 1;
                callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(h), Arg::ref(inner)});
                deepest = std::max(deepest, level);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            --level;
        };
        Variant stream(DispatchPtr(std::make_shared<NestingStream>(nest)));
        std::int32_t handle = 1;
        callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)});
    } catch (const std::exception &e) {
        if (failure == "(none)")
            failure = e.what();
    }
    std::string after;
    try {
        const Variant admin(connectLocalServer(server.socket, admin::kAdminClsid));
        callMethod(admin, "APILogon", {Arg::text(kPassword)});
        after = "serves";
    } catch (const std::exception &e) {
        after = std::string("does not serve: ") + e.what();
    }
    std::printf("nesting: reads served %d deep (%d asked for); the next: %s; the server %s%s\n", deepest, attempted,
                failure.c_str(), after.c_str(), server.alive() ? "" : " (it has ended)");
    coUninitialize();
}

void slots(const Server &server, const Accounts &accounts)
{
    std::atomic<long> *reconnects = static_cast<std::atomic<long> *>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (reconnects) std::atomic<long>(0);
    // Settled after its start: its libraries mapped, the first connection served.
    coInitialize();
    try {
        const Variant admin(connectLocalServer(server.socket, admin::kAdminClsid));
        callMethod(admin, "APILogon", {Arg::text(kPassword)});
    } catch (const std::exception &e) {
        std::printf("slots: the server does not serve: %s\n", e.what());
    }
    coUninitialize();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rssBefore = bench::statusKb("VmRSS:", server.pid);
    Attacker attacker(accounts, [&](const std::atomic<bool> &stop) {
        const std::string hello = helloFrame();
        std::vector<int> fds(64, -1);
        auto open = [&](int &fd) {
            fd = rawConnect(server.socket);
            if (fd >= 0)
                (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            ++*reconnects;
        };
        for (int &fd : fds)
            open(fd);
        char buf[4096];
        while (!stop) {
            std::vector<pollfd> p;
            for (int fd : fds)
                p.push_back({fd, POLLIN, 0});
            ::poll(p.data(), p.size(), 100);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0) {
                    open(fds[i]);
                    continue;
                }
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                    // The answer to the hello stays; an end or a refusal is reconnected at once.
                    if (n <= 0 || (n >= 9 && buf[4] == char(rpc::FrameType::HelloReply) &&
                                   std::memcmp(buf + 5, "\0\0\0\0", 4) != 0)) {
                        ::close(fds[i]);
                        open(fds[i]);
                    }
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rssHeld = bench::statusKb("VmRSS:", server.pid);
    coInitialize();
    int logons = 0;
    std::string firstFailure;
    for (int i = 0; i < 40; ++i) {
        try {
            const Variant admin(connectLocalServer(server.socket, admin::kAdminClsid));
            callMethod(admin, "APILogon", {Arg::text(kPassword)});
            ++logons;
        } catch (const std::exception &e) {
            if (firstFailure.empty())
                firstFailure = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(375));
    }
    coUninitialize();
    attacker.stop();
    std::printf("slots: the owner logged on %d of 40 times with 64 hostile connections held%s%s; the attacker "
                "connected %ld times in %.0f s; server RSS %ld KiB before, %ld KiB with them\n",
                logons, firstFailure.empty() ? "" : "; first failure: ", firstFailure.c_str(), reconnects->load(),
                16.0, rssBefore, rssHeld);
}

void guessing(const Server &server, const Accounts &accounts, int secs)
{
    const std::string before = readAll(server.log);
    // A check of a password ends so; a logon turned away while another of the uid is in line
    // checks none.
    const char *checked = ": logon failed: Wrong API password";
    const size_t failedBefore = count(before, checked);
    Attacker attacker(accounts, [&](const std::atomic<bool> &stop) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 60; ++t)
            threads.emplace_back([&] {
                coInitialize();
                while (!stop) {
                    try {
                        const Variant admin(connectLocalServer(server.socket, admin::kAdminClsid));
                        while (!stop)
                            try {
                                callMethod(admin, "APILogon", {Arg::text("guess")});
                            } catch (const OleError &) {
                                break;  // the connection is gone
                            } catch (const std::exception &) {
                            }
                    } catch (const std::exception &) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }
                coUninitialize();
            });
        for (std::thread &t : threads)
            t.join();
    });
    const auto t0 = Clock::now();
    std::vector<double> failures;  // when each failed logon showed in the log
    double firstAtCap = -1;
    long peakRss = 0;
    size_t seenFailed = failedBefore, seenCap = count(before, "waits 30000 ms");
    while (seconds(t0, Clock::now()) < secs) {
        peakRss = std::max(peakRss, bench::statusKb("VmRSS:", server.pid));
        const std::string log = readAll(server.log);
        const size_t failed = count(log, checked);
        const double now = seconds(t0, Clock::now());
        for (; seenFailed < failed; ++seenFailed)
            failures.push_back(now);
        const size_t atCap = count(log, "waits 30000 ms");
        if (atCap > seenCap && firstAtCap < 0)
            firstAtCap = now;
        seenCap = atCap;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double total = seconds(t0, Clock::now());
    const long hwm = bench::statusKb("VmHWM:", server.pid);
    attacker.stop();
    size_t afterCap = 0;
    for (double t : failures)
        if (firstAtCap >= 0 && t > firstAtCap)
            ++afterCap;
    const double capSpan = firstAtCap >= 0 ? total - firstAtCap : 0;
    std::printf("guessing: 60 parallel connections for %.0f s: %zu passwords checked (%.1f a minute); after the first "
                "delay at the cap (at %.1f s) %zu in %.1f s (%.1f a minute); server peak memory VmHWM %.1f MiB "
                "(sampled VmRSS peak %.1f MiB)\n",
                total, failures.size(), failures.size() * 60.0 / total, firstAtCap, afterCap, capSpan,
                capSpan > 0 ? afterCap * 60.0 / capSpan : 0.0, hwm / 1024.0, peakRss / 1024.0);
}

void codings(const std::filesystem::path &scratch)
{
    using namespace admin;
    const auto cache = scratch / "nginx-cache";
    const auto home = scratch / "nginx-home";
    std::string list = "gzip";
    for (int i = 1; i < 12000; ++i)
        list += ",gzip";
    nginx::ComposedFile f;
    f.key = "http://upstream/пример/много-кодировок.txt";
    const std::string body = "stored as it is";
    f.responseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Encoding: " + list + "\r\n\r\n";
    f.body = body;
    f.validSec = 4'000'000'000;
    f.date = 1'700'000'000;
    const nginx::Md5 sum = nginx::md5(f.key);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char c : sum) {
        name += kHex[c >> 4];
        name += kHex[c & 15];
    }
    const auto file = cache / name.substr(31, 1) / name.substr(29, 2) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << nginx::composeCacheFile(f);
    std::filesystem::create_directories(home);
    storePassword(home, kPassword, HashCost::Minimal);
    ServerConfig config;
    config.store = StoreKind::Nginx;
    config.nginxCache = cache;
    config.nginxLevels = {1, 2};
    saveServerConfig(home, config);

    int report[2];
    if (::pipe(report) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        coInitialize();
        std::string out;
        try {
            const Variant admin(DispatchPtr(std::make_shared<AdminObject>(home)));
            callMethod(admin, "APILogon", {Arg::text(kPassword)});
            std::int32_t flags = 13;
            callMethod(admin, "APIHTTPCacheView", {Arg::text(".*"), Arg::i4Ref(flags), Arg::text(""), Arg::i4(0), Arg::i4(10)});
            bench::resetPeak();
            const long base = bench::statusKb("VmHWM:");
            size_t got = 0;
            Variant stream(DispatchPtr(std::make_shared<Stream>([] {})));
            const auto t0 = Clock::now();
            std::int32_t handle = 1;
            callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)});
            const double took = seconds(t0, Clock::now());
            got = 1;
            out = "codings: a read of the response stored with 12,000 codings (" + std::to_string(list.size()) +
                  " bytes of header): peak memory grew by " +
                  std::to_string((bench::statusKb("VmHWM:") - base) / 1024.0).substr(0, 5) + " MiB, " +
                  std::to_string(took * 1000).substr(0, 5) + " ms" + (got ? "" : "");
        } catch (const std::exception &e) {
            out = std::string("codings: the read failed: ") + e.what();
        }
        (void)::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
    std::printf("%s\n", got.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    int secs = 125;
    bool skipGuessing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            secs = std::atoi(argv[++i]);
        else if (a == "--skip-guessing")
            skipGuessing = true;
        else {
            std::fprintf(stderr, "usage: bench_hardening [--seconds S] [--skip-guessing]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_hardening needs root: it makes accounts for the attacker and the service\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path scratch = bench::makeScratchFolder("hardening");
    ::chmod(scratch.c_str(), 0755);
    const std::string tag = std::to_string(::getpid() % 100000);
    Accounts accounts{"qgbg" + tag, "qgbm" + tag, "qgbs" + tag};
    if (!run("groupadd " + accounts.group) ||
        !run("useradd -M -N -g nogroup -G " + accounts.group + " " + accounts.service) ||
        !run("useradd -M -N -g nogroup -G " + accounts.group + " " + accounts.member)) {
        std::fprintf(stderr, "cannot make the accounts\n");
        return 1;
    }
    const passwd *m = ::getpwnam(accounts.member.c_str());
    accounts.memberUid = m->pw_uid;
    accounts.memberGid = m->pw_gid;
    const passwd *s = ::getpwnam(accounts.service.c_str());
    const uid_t serviceUid = s->pw_uid;

    const auto home = scratch / "home";
    {
        using namespace admin;
        CacheStore::create(home);
        // The cost a real installation hashes with: its memory is what parallel checks multiply.
        storePassword(home, kPassword, HashCost::Interactive);
        CacheStore store(home);
        StoreWriter w(store);
        const std::string content(200 * 1024, 'x');
        for (int i = 0; i < 50; ++i) {
            NewObject o;
            const std::string url = "http://пример.рф/страница-" + std::to_string(i) + "?вопрос=ответ";
            o.url = url;
            o.contentType = "text/html; charset=utf-8";
            o.content = w.addContent(content.data(), content.size());
            o.cacheTime = 1'700'000'000;
            w.addObject(o);
        }
        w.commit();
    }
    run("chown -R " + std::to_string(serviceUid) + " " + scratch.string());
    std::printf("server: %s\n", serverProgram().c_str());
    try {
        {
            Server server(scratch, home, accounts);
            nesting(server);
        }
        {
            Server server(scratch, home, accounts);
            slots(server, accounts);
        }
        if (!skipGuessing) {
            Server server(scratch, home, accounts);
            guessing(server, accounts, secs);
        }
        codings(scratch);
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", e.what());
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return 0;
}
