// Lists a generated Squid cache_dir and a generated mod_cache_disk CacheRoot through the
// administration object, page by page as the viewer asks (first 0-1, then pages of 1,000
// overlapping by one): the first listing with an empty index (every swap file or header read),
// the second with the same object (swap.state replayed or the folders walked, files only
// stat'ed), and a third with a new object, as a viewer started anew sees it (the index read
// back). Prints the times and the ratio of the first to the second.
//
//   bench_stores [N] [squid|apache] [--rounds R]   (default: 100000 of each, R = 1)
// With R > 1 the second listing is made R times and the first and the best are printed.
// The scratch caches go under $TMPDIR (default /tmp) and are removed afterwards.

#include "../common/benchlisting.h"
#include "../common/cachegen.h"
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/object/serverconfig.h"
#include "admin/object/password.h"
#include "admin/stores/apache/headerfile.h"
#include "admin/stores/squid/swapfile.h"
#include "automation/automation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrelo;
using bench::Clock;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

constexpr const char *kPassword = bench::kCachePassword;

int run(const fs::path &scratch, std::size_t n, bool squid, int rounds)
{
    const fs::path cache = scratch / (squid ? "squid" : "apache"), home = scratch / (squid ? "home-squid" : "home-apache");
    fs::create_directories(cache);
    auto t0 = Clock::now();
    if (squid)
        bench::generateSquidCache(cache, n);
    else
        bench::generateApacheCache(cache, n);
    auto t1 = Clock::now();
    std::printf("generated %zu %s in %.2f s\n", n,
                squid ? "Squid swap files (ufs, 16 256) and swap.state" : "mod_cache_disk entries (levels 2, length 2)",
                seconds(t0, t1));

    fs::create_directories(home);
    admin::storePassword(home, kPassword, admin::HashCost::Minimal);
    admin::ServerConfig config;
    if (squid) {
        config.store = admin::StoreKind::Squid;
        config.squidCache = cache;
    } else {
        config.store = admin::StoreKind::Apache;
        config.apacheCacheRoot = cache;
        config.apacheDirLevels = 2;  // as generateApache lays the files out
        config.apacheDirLength = 2;
    }
    admin::saveServerConfig(home, config);
    ::setenv("QORVAN_GATE_HOME", home.c_str(), 1);

    return bench::timeThreeListings(n, rounds, kPassword, "  ",
                                    {"first listing  (empty index, every file read): ",
                                     "second listing (same object, stat only):       ",
                                     "third listing  (new object, index read back):  "});
}

}  // namespace

int main(int argc, char **argv)
{
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::string only;
    int rounds = 1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            only = argv[i];
    }
    const fs::path scratch = bench::makeScratchFolder("stores");
    automation::coInitialize();
    admin::registerAdminClass();
    int status = 0;
    if (only.empty() || only == "squid")
        status |= run(scratch, n, true, rounds);
    if (only.empty() || only == "apache")
        status |= run(scratch, n, false, rounds);
    automation::coUninitialize();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return status;
}
