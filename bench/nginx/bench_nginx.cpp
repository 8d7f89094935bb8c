// Lists a generated nginx proxy cache through the administration object, page by page as the
// viewer asks (first 0-1, then pages of 1,000 overlapping by one): the first listing with an
// empty index (every file's header is read), the second with the same object (only lstat), and
// a third with a new object, as a viewer started anew sees it (the index is read back, no
// header). Prints the times and the ratio of the first to the second.
//
//   bench_nginx [N]          (default: 100000)
// The scratch cache goes under $TMPDIR (default /tmp) and is removed afterwards.

#include "../common/benchlisting.h"
#include "../common/cachegen.h"
#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/stores/nginx/cachefile.h"
#include "admin/object/serverconfig.h"
#include "admin/object/password.h"
#include "automation/automation.h"

#include <QCryptographicHash>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace ostrelo;
using bench::Clock;
using bench::seconds;
namespace fs = std::filesystem;

namespace {

constexpr const char *kPassword = bench::kCachePassword;

// One listing as the viewer makes it; returns the number of objects.
}  // namespace

int main(int argc, char **argv)
{
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const fs::path scratch = bench::makeScratchFolder("nginx");
    const fs::path cache = scratch / "cache", home = scratch / "home";

    auto t0 = Clock::now();
    bench::generateNginxCache(cache, n);
    auto t1 = Clock::now();
    std::printf("generated %zu nginx cache files (levels 1:2) in %.2f s\n", n, seconds(t0, t1));

    fs::create_directories(home);
    admin::storePassword(home, kPassword, admin::HashCost::Minimal);
    admin::ServerConfig config;
    config.store = admin::StoreKind::Nginx;
    config.nginxCache = cache;
    config.nginxLevels = {1, 2};
    admin::saveServerConfig(home, config);
    ::setenv("QORVAN_GATE_HOME", home.c_str(), 1);
    automation::coInitialize();
    admin::registerAdminClass();

    const int status = bench::timeThreeListings(n, 1, kPassword, "",
                                                {"first listing  (empty index, every header read): ",
                                                 "second listing (same object, lstat only):        ",
                                                 "third listing  (new object, index read back):    "});
    automation::coUninitialize();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return status;
}
