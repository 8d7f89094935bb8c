// The administration object in-process and through the local server, side by side, in one run:
//   1. the detailed listing of a demo store of N objects (default 1,000,000), page by page as
//      the viewer asks (0-1, then pages of 1,000 overlapping by one): first run and best of R;
//   2. a read of a 64 MiB object into the stream object: first and best of R, in MB/s;
//   3. the server's memory while 4 clients list the whole store at once: its resident size
//      before, its peak during (sampled every 5 ms), and the growth per client.
//
//   bench_server [N] [--rounds R]        (default 1000000, R = 5)
// The scratch store goes under $TMPDIR (default /tmp) and is removed afterwards. Run as root, the
// store is handed to the account "nobody" and the server serves as it.

#include "../common/benchlisting.h"
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/tools/demo.h"
#include "admin/object/password.h"
#include "admin/stores/sqlite/store.h"
#include "automation/automation.h"
#include "stream/stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Builds a store holding the demo objects and one 64 MiB object, closes it, then starts the
// separate server program on the same folder. Two factories then hand out administration objects,
// one constructed in this process and one connected through the socket, and the same timing
// functions run over either, so a difference in the figures comes from the path taken. The store
// must be complete before the server starts, because the hand-over of ownership covers just the
// files that exist by then. Timings collect in Figures; errors in the measuring part still lead to
// stopping the server and removing the scratch folder.
extern char **environ;

using namespace ostrelo;
using bench::Clock;
using bench::seconds;
using bench::statusKb;

namespace {

constexpr const char *kPassword = "bench password";
// 67,108,864 bytes. The speeds divide by 1e6, so one read counts as about 67.1 MB.
constexpr size_t kBigObject = 64u << 20;

using Factory = std::function<automation::Variant()>;

// The viewer's refresh: a new object, logon, the calls of one detailed listing. Seconds.
double list(const Factory &make, size_t &listed)
{
    // Making the object and logging on happen before the clock starts, so the figure covers the
    // listing calls alone, without the cost of connecting.
    const automation::Variant admin = make();
    automation::callMethod(admin, "APILogon", {automation::Arg::text(kPassword)});
    const auto t0 = Clock::now();
    listed = bench::viewerListing(admin, 15);
    return seconds(t0, Clock::now());
}

// A read of one object into a new binary stream, as Open and Save do. Seconds.
double read(const automation::Variant &admin, std::int32_t handle, std::int64_t &size)
{
    // Each read gets a fresh stream, so no round writes into one already grown by the round
    // before. Creating and opening it stays outside the timed part.
    automation::Variant stream = automation::createOleObject("ADODB.Stream");
    automation::setProperty(stream, "Type", automation::Arg::i4(stream::TypeBinary));
    automation::callMethod(stream, "Open");
    const auto t0 = Clock::now();
    // The handle goes by reference, but it is this function's own copy, so the caller's handle
    // stays the same for the next round.
    automation::callMethod(admin, "APIHTTPCacheRead", {automation::Arg::i4Ref(handle), automation::Arg::ref(stream)});
    const double s = seconds(t0, Clock::now());
    size = automation::getProperty(stream, "Size").toInt64();
    return s;
}

// Keeps the first run apart from the best of all runs, the first included: times of 2.0, 1.5 and
// 1.7 s give first 2.0 and best 1.5. With a single round both are equal.
struct Figures {
    double first = 0, best = 1e99;
    void add(double s, bool isFirst)
    {
        if (isFirst)
            first = s;
        best = std::min(best, s);
    }
};

// Starts the server and waits until its socket path exists. Returns its process id, which the
// caller must signal and wait for, or -1 when the account is missing, the spawn fails or the
// socket does not appear in time.
pid_t startServer(const std::filesystem::path &scratch, const std::filesystem::path &home, const std::string &socket)
{
    // The server program is looked for beside this executable, whatever the current directory is.
    std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qorvan-gate-admind").string();
    std::vector<std::string> args{program, "--listen", socket, "--home", home.string()};
    if (geteuid() == 0) {
        const passwd *pw = getpwnam("nobody");
        if (!pw)
            return -1;
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        for (const auto &e : std::filesystem::recursive_directory_iterator(scratch))
            lchown(e.path().c_str(), uid, gid);
        // The recursive walk yields what is inside the folder but not the folder itself, so that
        // needs its own change of owner.
        chown(scratch.c_str(), uid, gid);
        args.insert(args.end(), {"--user", "nobody"});
    }
    std::vector<char *> argv;
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (scratch / "server.log").string();
    // Descriptor 2, the server's error output, goes to a log in the scratch folder, which is
    // deleted with the rest at the end.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up to 500 looks 10 ms apart, about 5 s in all. A failed spawn left pid at -1, which skips
    // the loop.
    for (int i = 0; i < 500 && pid > 0; ++i) {
        struct stat st {};
        if (stat(socket.c_str(), &st) == 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t n = 1000000;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            n = std::stoul(argv[i]);
    }
    const std::filesystem::path scratch = bench::makeScratchFolder("server");
    const auto home = scratch / "home";
    std::int32_t bigHandle = 0;
    {
        const auto t0 = Clock::now();
        admin::CacheStore::create(home);
        admin::storePassword(home, kPassword, admin::HashCost::Minimal);
        admin::CacheStore store(home);
        admin::generateDemo(store, n);
        admin::StoreWriter w(store);
        std::string body(kBigObject, '\0');
        // Fills the object with varying bytes: i = 0 gives 0, and i = 1 gives 2654435761 >> 13 =
        // 324027, whose low eight bits are 187.
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * 2654435761u) >> 13);
        admin::NewObject o;
        o.url = "http://bench.example/big.bin";
        o.contentType = "application/octet-stream";
        o.content = w.addContent(body.data(), body.size());
        o.cacheTime = 1700000000;
        bigHandle = w.addObject(o);
        w.commit();
        std::printf("# store of %zu objects and one of 64 MiB made in %.1f s\n", n, seconds(t0, Clock::now()));
    }

    automation::coInitialize();
    stream::registerStreamClass();
    const std::string socket = (scratch / "admin.sock").string();
    const pid_t server = startServer(scratch, home, socket);
    if (server < 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    // Every call makes a new object, so each listing round starts without anything an earlier
    // object kept.
    const Factory inProcess = [&] {
        return automation::Variant(automation::DispatchPtr(std::make_shared<admin::AdminObject>(home)));
    };
    const Factory local = [&] {
        return automation::Variant(automation::connectLocalServer(socket, admin::kAdminClsid));
    };

    int rc = 0;
    try {
        // 1. The listing, alternating so that both meet the same machine.
        Figures listIn, listOut;
        size_t listedIn = 0, listedOut = 0;
        for (int r = 0; r < rounds; ++r) {
            listIn.add(list(inProcess, listedIn), r == 0);
            listOut.add(list(local, listedOut), r == 0);
        }
        std::printf("\ndetailed listing of %zu objects (%zu / %zu listed)    first s    best s\n", n, listedIn,
                    listedOut);
        std::printf("  in-process                                       %8.3f  %8.3f\n", listIn.first, listIn.best);
        std::printf("  local server                                     %8.3f  %8.3f\n", listOut.first, listOut.best);
        // A ratio of times: 2 s in-process and 3 s through the server print 1.50x, so above 1 the
        // server is slower.
        std::printf("  local server / in-process                        %8.2fx %8.2fx\n", listOut.first / listIn.first,
                    listOut.best / listIn.best);

        // 2. The 64 MiB read.
        Figures readIn, readOut;
        const automation::Variant adminIn = inProcess();
        // Unlike the listing, the reads keep one logged-on object per path for all rounds.
        automation::callMethod(adminIn, "APILogon", {automation::Arg::text(kPassword)});
        const automation::Variant adminOut = local();
        automation::callMethod(adminOut, "APILogon", {automation::Arg::text(kPassword)});
        std::int64_t sizeIn = 0, sizeOut = 0;
        for (int r = 0; r < rounds; ++r) {
            readIn.add(read(adminIn, bigHandle, sizeIn), r == 0);
            readOut.add(read(adminOut, bigHandle, sizeOut), r == 0);
        }
        const double mb = static_cast<double>(kBigObject) / 1e6;
        std::printf("\nread of a 64 MiB object (%lld / %lld bytes)        first MB/s  best MB/s\n",
                    static_cast<long long>(sizeIn), static_cast<long long>(sizeOut));
        std::printf("  in-process                                       %8.0f  %8.0f\n", mb / readIn.first, mb / readIn.best);
        std::printf("  local server                                     %8.0f  %8.0f\n", mb / readOut.first, mb / readOut.best);
        // The times are divided the other way round here to give a ratio of speeds: 0.1 s
        // in-process against 0.2 s through the server prints 0.50, so below 1 the server is
        // slower.
        std::printf("  local server / in-process speed                  %8.2f  %8.2f\n", readIn.first / readOut.first,
                    readIn.best / readOut.best);

        // 3. Four clients at once.
        const long before = statusKb("VmRSS:", server);
        std::atomic<bool> done{false};
        // Starts at the resting size, so the growth cannot come out negative. That size already
        // includes whatever the server kept from the listings and reads above. The sampler alone
        // writes peak, and it is read again after the join.
        long peak = before;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, statusKb("VmRSS:", server));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::vector<std::thread> clients;
        // Both vectors have their full size before any thread starts, so each client writes its
        // own element and nothing moves.
        std::vector<size_t> listed(4);
        std::vector<double> took(4);
        const auto t0 = Clock::now();
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&, c] {
                // Each client thread initialises automation for itself, besides the call made in
                // main.
                automation::coInitialize();
                took[c] = list(local, listed[c]);
                automation::coUninitialize();
            });
        for (std::thread &t : clients)
            t.join();
        // The wall time includes starting the threads, connecting and logging on; the time of each
        // client covers its listing calls alone.
        const double wall = seconds(t0, Clock::now());
        done = true;
        sampler.join();
        std::printf("\n4 clients listing %zu objects each at once: %.2f s wall (each %.2f %.2f %.2f %.2f s)\n", n, wall,
                    took[0], took[1], took[2], took[3]);
        // The sizes are in kB: 51200 before and 92160 at the peak print as 50.0 and 90.0 MB, so
        // 10.0 MB for each of the four clients.
        std::printf("  server RSS before %.1f MB, peak %.1f MB: %.1f MB per client\n", before / 1024.0, peak / 1024.0,
                    (peak - before) / 1024.0 / 4);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        rc = 1;
    }
    kill(server, SIGTERM);
    // Waiting for the server to exit comes before the removal, so it is no longer using the store
    // when the files go.
    waitpid(server, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    automation::coUninitialize();
    return rc;
}
