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
constexpr auto &kTypes = bench::kCacheContentTypes;

void writeFile(const fs::path &file, const std::string &bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0) {
        std::perror(file.c_str());
        std::exit(1);
    }
}

std::string url(std::size_t i)
{
    return "http://origin" + std::to_string(i % 97) + ".example:8080/static/" + std::to_string(i) +
           "/asset.bin?v=" + std::to_string(i % 13);
}

std::string headers(std::size_t i, std::size_t size)
{
    return "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\nContent-Type: " + std::string(kTypes[i % 8]) +
           "\r\nContent-Length: " + std::to_string(size) + "\r\nLast-Modified: Mon, 13 Nov 2023 10:00:00 GMT\r\n" +
           (i % 50 == 0 ? "Cache-Control: private\r\n" : "Cache-Control: max-age=600\r\n");
}

std::string body(std::size_t size)
{
    std::string b(size, 'x');
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>('a' + (i * 7) % 26);
    return b;
}

// A ufs cache_dir with L1 16, L2 256, as Squid leaves it: every level folder (squid -z makes
// them all, and the store checks the layout by them), the swap files and swap.state.
void generateSquid(const fs::path &cache, std::size_t n)
{
    char level[8];
    for (int a = 0; a < 16; ++a)
        for (int b = 0; b < 256; ++b) {
            std::snprintf(level, sizeof level, "%02X/%02X", a, b);
            fs::create_directories(cache / level);
        }
    std::string log = admin::squid::composeSwapLogHeader();
    for (std::size_t i = 0; i < n; ++i) {
        admin::squid::ComposedSwapFile f;
        f.url = url(i);
        const std::size_t size = 200 + (i * 2654435761u) % 3800;
        f.replyHead = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\n" + headers(i, size) + "\r\n";
        f.body = body(size);
        f.timestamp = 1'700'000'000 + static_cast<std::int64_t>(i);
        f.expires = f.timestamp + 600;
        const auto filen = static_cast<std::int32_t>(i);
        const fs::path file = cache / admin::squid::swapFilePath(filen, 16, 256);
        fs::create_directories(file.parent_path());
        const std::string bytes = admin::squid::composeSwapFile(f);
        writeFile(file, bytes);
        admin::squid::SwapLogRecord r = admin::squid::recordFor(f, filen);
        log += admin::squid::composeSwapLogRecord(admin::squid::swaplog::kOpAdd, r);
    }
    writeFile(cache / "swap.state", log);
}

// A CacheRoot with CacheDirLevels 2, CacheDirLength 2: a .data and a .header per object.
void generateApache(const fs::path &cache, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const std::string key = url(i);
        const fs::path base = cache / admin::apache::hashedName(key, 2, 2);
        fs::create_directories(base.parent_path());
        const std::size_t size = 200 + (i * 2654435761u) % 3800;
        const fs::path data = base.string() + ".data";
        writeFile(data, body(size));
        struct stat st {};
        ::stat(data.c_str(), &st);
        admin::apache::ComposedHeader h;
        h.key = key;
        h.responseHeaders = headers(i, size);
        h.date = 1'700'000'000 + static_cast<std::int64_t>(i);
        h.expire = h.date + 600;
        h.inode = st.st_ino;
        h.device = st.st_dev;
        writeFile(base.string() + ".header", admin::apache::composeHeaderFile(h));
    }
}

int run(const fs::path &scratch, std::size_t n, bool squid, int rounds)
{
    const fs::path cache = scratch / (squid ? "squid" : "apache"), home = scratch / (squid ? "home-squid" : "home-apache");
    fs::create_directories(cache);
    auto t0 = Clock::now();
    if (squid)
        generateSquid(cache, n);
    else
        generateApache(cache, n);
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
