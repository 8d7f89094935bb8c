// Lists demo stores of 100,000 and 1,000,000 objects through the administration object, page by
// page as the viewer asks (first 0-1, then pages of 1,000 overlapping by one), with and without
// the detail attributes. Prints per run the time per listed object and the peak memory, then the
// 1M/100k ratio of the time per object; "search" is the share of the first call (0, 1), which
// searches the index. Each configuration runs at least three times (a small store more often),
// each time with a new object (so the search is paid every time); the fastest run counts, as
// the others measure the machine's other work more than ours.
//
//   bench_admin [N ...]          (default: 100000 1000000)
//   bench_admin --mask M [N ...] the same with the mask M (a pattern; default ".*", the query of
//                                every object, whose pages read the index's listing blocks; "."
//                                matches every URL too but is matched, so its list is kept)
//   bench_admin --deleting K N   the same while another connection deletes K objects not yet
//                                listed and K listed already between every two pages; the time is that of the
//                                listing's calls alone, and "listed" says whether any object
//                                that stayed was left out
//   --stores DIR                 the demo stores are kept in DIR (DIR/N for N objects) and
//                                one made there before is listed as it is, so that two builds
//                                list the same store and callgrind need not run the making
//   --repeats R                  R listings of each kind instead of the default
//   --only plain|detailed        one kind of listing only
// The scratch stores go under $TMPDIR (default /tmp) and are removed afterwards.

#include "../common/benchkit.h"
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/tools/demo.h"
#include "admin/object/password.h"
#include "admin/stores/sqlite/store.h"
#include "automation/automation.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrelo;
using bench::Clock;
using bench::objectsInPage;
using bench::resetPeak;
using bench::seconds;
using bench::statusKb;

namespace {

constexpr const char *kPassword = "bench password";
std::string g_mask = ".*";

struct Result {
    size_t listed = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    double firstCallSeconds = 0;  // the first call (0, 1), which searches the index
    long peakKb = 0;
    long baseKb = 0;
};

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Deletes between pages: another connection to the store, and how many objects a time.
struct Deleter {
    std::unique_ptr<admin::CacheStore> store;
    int perPage = 0;
    size_t deleted = 0;  // ahead of the listing
    size_t behind = 0;   // listed already
    int offset = 0;  // so that each listing deletes other objects
};

// The viewer's refresh, server side: a new object, logon, then the calls of one listing.
Result list(std::int32_t flags, Deleter *deleter = nullptr)
{
    Result r;
    const automation::Variant admin = automation::createOleObject(admin::kAdminProgId);
    automation::callMethod(admin, "APILogon", {automation::Arg::text(kPassword)});
    r.baseKb = statusKb("VmRSS:");
    resetPeak();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::int32_t f = flags, start = 0;
    automation::callMethod(admin, "APIHTTPCacheView",
                           {automation::Arg::text(g_mask), automation::Arg::i4Ref(f), automation::Arg::text(""),
                            automation::Arg::i4(0), automation::Arg::i4(1)});
    r.firstCallSeconds = seconds(t0, Clock::now());
    double deleting = 0, deletingCpu = 0;
    for (;;) {
        if (deleter && start > 0) {
            const auto d0 = Clock::now();
            const double c0 = cpuSeconds();
            // Objects some way ahead of the listing and some already listed (demo handles run
            // from 1 without gaps).
            for (int k = 0; k < deleter->perPage; ++k) {
                deleter->deleted += deleter->store->remove(start + 500 + k * 7 + deleter->offset);
                deleter->behind += start > 600 && deleter->store->remove(start - 500 + k * 7 + deleter->offset);
            }
            deleting += seconds(d0, Clock::now());
            deletingCpu += cpuSeconds() - c0;
        }
        const std::int32_t end = start + 999;
        const automation::Variant reply = automation::callMethod(
            admin, "APIHTTPCacheView",
            {automation::Arg::text(g_mask), automation::Arg::i4Ref(f), automation::Arg::text(""),
             automation::Arg::i4Ref(start), automation::Arg::i4(end)});
        // The reply's own text: a copy of each page would be the bench's cost, not the server's.
        const std::u16string *text = reply.textIfText();
        size_t n = text ? objectsInPage(*text, start, end) : 0;
        if (deleter && text) {
            // With objects going meanwhile the count is the reply's own; counting is not the
            // listing's time.
            const auto c0 = Clock::now();
            const double cc0 = cpuSeconds();
            n = 0;
            for (size_t at = text->find(u"<Object "); at != std::u16string::npos; at = text->find(u"<Object ", at + 8))
                ++n;
            deleting += seconds(c0, Clock::now());
            deletingCpu += cpuSeconds() - cc0;
        }
        r.listed += start == 0 ? n : n - 1;
        start += static_cast<std::int32_t>(n) - 1;
        if (n < 999)
            break;
    }
    r.seconds = seconds(t0, Clock::now()) - deleting;
    r.cpuSeconds = cpuSeconds() - cpu0 - deletingCpu;
    r.peakKb = statusKb("VmHWM:");
    return r;
}

// --stores, --repeats and --only, taken out of the arguments before the others are read.
struct RunOptions {
    std::filesystem::path stores;
    size_t repeats = 0;  // 0: as many as the size calls for
    std::vector<bool> kinds{false, true};  // detailed or not
};

RunOptions takeRunOptions(int &argc, char **argv)
{
    RunOptions options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stores" && i + 1 < argc)
            options.stores = argv[++i];
        else if (arg == "--repeats" && i + 1 < argc)
            options.repeats = std::stoul(argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            options.kinds = {std::string_view(argv[++i]) == "detailed"};
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return options;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<size_t> sizes;
    int deletesPerPage = 0;
    const RunOptions options = takeRunOptions(argc, argv);
    const std::filesystem::path &kept = options.stores;
    const std::vector<bool> &kinds = options.kinds;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--deleting" && i + 1 < argc)
            deletesPerPage = std::stoi(argv[++i]);
        else if (std::string_view(argv[i]) == "--mask" && i + 1 < argc)
            g_mask = argv[++i];
        else
            sizes.push_back(std::stoul(argv[i]));
    }
    if (sizes.empty())
        sizes = {100000, 1000000};

    automation::coInitialize();
    admin::registerAdminClass();
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrelo-bench-admin-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path scratch(pattern);

    std::map<std::pair<size_t, bool>, double> perObject;
    std::printf("%-10s %-9s %10s %12s %12s %12s %14s %12s\n", "objects", "detailed", "seconds", "us/object",
                "cpu us/obj", "search us/o", "peak RSS MB", "growth MB");
    for (size_t run = 0; run < sizes.size(); ++run) {
        const size_t n = sizes[run];
        const auto home = kept.empty() ? scratch / (std::to_string(run) + "-" + std::to_string(n))
                                       : kept / std::to_string(n);
        // A kept store is listed again as it is; deletes would change it.
        const bool reuse = !kept.empty() && !deletesPerPage && std::filesystem::exists(home / admin::CacheStore::kIndexName);
        // The store is made in a child process, so that the memory it took is not counted as
        // the listing's.
        std::fflush(stdout);
        const pid_t child = reuse ? 0 : fork();
        if (reuse) {
            std::printf("# demo store of %zu objects kept in %s\n", n, home.c_str());
        } else if (child == 0) {
            admin::CacheStore::create(home);
            admin::storePassword(home, kPassword, admin::HashCost::Minimal);
            const auto t0 = Clock::now();
            {
                // Closed before the listings, as the command-line tool leaves a store.
                admin::CacheStore store(home);
                admin::generateDemo(store, n);
            }
            std::printf("# demo store of %zu objects made in %.2f s\n", n, seconds(t0, Clock::now()));
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        if (!reuse &&
            (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            std::fprintf(stderr, "could not make a demo store of %zu objects\n", n);
            return 1;
        }
        setenv("QORVAN_GATE_HOME", home.c_str(), 1);
        for (const bool detailed : kinds) {
            Result best;
            long peakKb = 0, growthKb = 0;
            // Short listings are repeated more, so that each size gets about as many objects'
            // worth of chances to run undisturbed.
            const size_t repeats = options.repeats ? options.repeats
                                   : deletesPerPage ? 3
                                                    : std::max<size_t>(3, 2000000 / std::max<size_t>(n, 1));
            for (size_t repeat = 0; repeat < repeats; ++repeat) {
                Deleter deleter;
                size_t present = n;
                if (deletesPerPage) {
                    deleter.store = std::make_unique<admin::CacheStore>(home);
                    deleter.perPage = deletesPerPage;
                    deleter.offset = static_cast<int>(repeat * 2 + (detailed ? 1 : 0));
                    admin::Statement q(deleter.store->db(), "SELECT count(*) FROM objects");
                    present = q.step() ? static_cast<size_t>(q.int64At(0)) : 0;
                }
                Result r = list(detailed ? 15 : 7, deletesPerPage ? &deleter : nullptr);  // every object, the private ones too
                if (deletesPerPage)
                    std::printf("# %zu deleted ahead of the listing and %zu behind it, %zu listed, %zu left out\n",
                                deleter.deleted, deleter.behind,
                                r.listed, present - deleter.deleted - std::min(r.listed, present - deleter.deleted));
                peakKb = std::max(peakKb, r.peakKb);
                growthKb = std::max(growthKb, r.peakKb - r.baseKb);
                if (repeat == 0 || r.seconds < best.seconds)
                    best = r;
            }
            if (best.listed != n && !deletesPerPage)
                std::printf("# listed %zu objects of %zu\n", best.listed, n);
            const double us = best.seconds * 1e6 / static_cast<double>(best.listed);
            perObject[{n, detailed}] = us;
            std::printf("%-10zu %-9s %10.3f %12.3f %12.3f %12.3f %14.1f %12.1f\n", n, detailed ? "yes" : "no",
                        best.seconds, us, best.cpuSeconds * 1e6 / static_cast<double>(best.listed),
                        best.firstCallSeconds * 1e6 / static_cast<double>(best.listed), peakKb / 1024.0,
                        growthKb / 1024.0);
            std::fflush(stdout);
        }
    }
    if (sizes.size() >= 2) {
        const size_t small = sizes.front(), large = sizes.back();
        for (const bool detailed : kinds)
            std::printf("ratio %zu/%zu, detailed %s: time per object x%.2f, total time x%.2f\n", large, small,
                        detailed ? "yes" : "no", perObject[{large, detailed}] / perObject[{small, detailed}],
                        perObject[{large, detailed}] * static_cast<double>(large) /
                            (perObject[{small, detailed}] * static_cast<double>(small)));
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    automation::coUninitialize();
    return 0;
}
