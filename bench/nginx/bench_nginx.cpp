// Lists a generated nginx proxy cache through the administration object, page by page as the
// viewer asks (first 0-1, then pages of 1,000 overlapping by one): the first listing with an
// empty index (every file's header is read), the second with the same object (only lstat), and
// a third with a new object, as a viewer started anew sees it (the index is read back, no
// header). Prints the times and the ratio of the first to the second.
//
//   bench_nginx [N]          (default: 100000)
// The scratch cache goes under $TMPDIR (default /tmp) and is removed afterwards.

#include "../common/benchlisting.h"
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
constexpr auto &kTypes = bench::kCacheContentTypes;

// A cache as nginx leaves it with levels=1:2: one file per key, named by the key's MD5.
void generate(const fs::path &cache, std::size_t n)
{
    std::string body(4096, 'x');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + (i * 7) % 26);
    for (std::size_t i = 0; i < n; ++i) {
        admin::nginx::ComposedFile f;
        f.key = "http://origin" + std::to_string(i % 97) + ".example:8080/static/" + std::to_string(i) +
                "/asset.bin?v=" + std::to_string(i % 13);
        const std::size_t size = 200 + (i * 2654435761u) % 3800;
        f.responseHead = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
                         "Content-Type: " + std::string(kTypes[i % 8]) + "\r\nContent-Length: " +
                         std::to_string(size) + "\r\nLast-Modified: Mon, 13 Nov 2023 10:00:00 GMT\r\n" +
                         (i % 50 == 0 ? "Cache-Control: private\r\n" : "Cache-Control: max-age=600\r\n") +
                         "Connection: close\r\n\r\n";
        f.body = body.substr(0, size);
        f.date = 1'700'000'000 + static_cast<std::int64_t>(i);
        f.validSec = f.date + 600;
        f.lastModified = 1'699'869'600;
        const std::string name =
            QCryptographicHash::hash(QByteArray::fromStdString(f.key), QCryptographicHash::Md5).toHex().toStdString();
        const fs::path dir = cache / name.substr(31, 1) / name.substr(29, 2);
        fs::create_directories(dir);
        const std::string bytes = admin::nginx::composeCacheFile(f);
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0) {
            std::perror("write");
            std::exit(1);
        }
    }
}

// One listing as the viewer makes it; returns the number of objects.
}  // namespace

int main(int argc, char **argv)
{
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const fs::path scratch = bench::makeScratchFolder("nginx");
    const fs::path cache = scratch / "cache", home = scratch / "home";

    auto t0 = Clock::now();
    generate(cache, n);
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
