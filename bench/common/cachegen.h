/*
 * Turns an object number into a URL, a body size, a header block and a body through shared
 * helpers, so the same n describes the same objects in all three cache formats. Each generator
 * fills a store's composer struct per object, has the composer lay out the bytes and writes them
 * under the path that format expects. Nothing is random, and a failed file write ends the process,
 * so a generator that returns has written every object. The target folder is not emptied first.
 */
#pragma once

// Generated proxy caches as nginx, Squid and Apache leave them on disk, for the cache benches:
// n objects each, their URLs, headers and bodies made from the object's number.

#include "benchlisting.h"

#include "admin/stores/apache/headerfile.h"
#include "admin/stores/nginx/cachefile.h"
#include "admin/stores/squid/swapfile.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrelo::bench {

// The folder must exist already. A short write counts as failure like an error does, so no
// truncated file is left for a bench to measure.
inline void writeCacheFile(const std::filesystem::path &file, const std::string &bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0) {
        std::perror(file.c_str());
        std::exit(1);
    }
}

// The number in the path keeps URLs distinct, while hosts and versions repeat: 100 gives origin3
// and v=9.
inline std::string cacheUrl(std::size_t i)
{
    return "http://origin" + std::to_string(i % 97) + ".example:8080/static/" + std::to_string(i) +
           "/asset.bin?v=" + std::to_string(i % 13);
}

// Sizes run from 200 to 3999 bytes: object 0 gets 200, object 1 gets 2961.
inline std::size_t cacheBodySize(std::size_t i)
{
    return 200 + (i * 2654435761u) % 3800;
}

// Ends after the last header's line break without the blank line, so callers can append more
// headers or close the block. Every fiftieth object, from 0 on, is private.
inline std::string cacheHeaders(std::size_t i, std::size_t size)
{
    return "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\nContent-Type: " + std::string(kCacheContentTypes[i % 8]) +
           "\r\nContent-Length: " + std::to_string(size) + "\r\nLast-Modified: Mon, 13 Nov 2023 10:00:00 GMT\r\n" +
           (i % 50 == 0 ? "Cache-Control: private\r\n" : "Cache-Control: max-age=600\r\n");
}

// Each byte depends only on its position, so a shorter body is a prefix of a longer one.
inline std::string cacheBody(std::size_t size)
{
    std::string b(size, 'x');
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>('a' + (i * 7) % 26);
    return b;
}

// A cache as nginx leaves it with levels=1:2: one file per key, named by the key's MD5.
inline void generateNginxCache(const std::filesystem::path &cache, std::size_t n)
{
    // One body longer than the 3999-byte maximum is cut to size for each object.
    const std::string body = cacheBody(4096);
    for (std::size_t i = 0; i < n; ++i) {
        admin::nginx::ComposedFile f;
        f.key = cacheUrl(i);
        const std::size_t size = cacheBodySize(i);
        f.responseHead = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\n" + cacheHeaders(i, size) + "Connection: close\r\n\r\n";
        f.body = body.substr(0, size);
        f.date = 1'700'000'000 + static_cast<std::int64_t>(i);
        f.validSec = f.date + 600;
        // The same moment as the Last-Modified header's text.
        f.lastModified = 1'699'869'600;
        const std::string name =
            QCryptographicHash::hash(QByteArray::fromStdString(f.key), QCryptographicHash::Md5).toHex().toStdString();
        // The last hex digit names the outer folder and the two before it the inner one: a name
        // ending in 29c goes to c/29.
        const std::filesystem::path dir = cache / name.substr(31, 1) / name.substr(29, 2);
        std::filesystem::create_directories(dir);
        writeCacheFile(dir / name, admin::nginx::composeCacheFile(f));
    }
}

// A ufs cache_dir with L1 16, L2 256, as Squid leaves it: every level folder (squid -z makes
// them all, and the store checks the layout by them), the swap files and swap.state.
inline void generateSquidCache(const std::filesystem::path &cache, std::size_t n)
{
    char level[8];
    for (int a = 0; a < 16; ++a)
        for (int b = 0; b < 256; ++b) {
            std::snprintf(level, sizeof level, "%02X/%02X", a, b);
            std::filesystem::create_directories(cache / level);
        }
    std::string log = admin::squid::composeSwapLogHeader();
    for (std::size_t i = 0; i < n; ++i) {
        admin::squid::ComposedSwapFile f;
        f.url = cacheUrl(i);
        const std::size_t size = cacheBodySize(i);
        f.replyHead = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\n" + cacheHeaders(i, size) + "\r\n";
        f.body = cacheBody(size);
        f.timestamp = 1'700'000'000 + static_cast<std::int64_t>(i);
        f.expires = f.timestamp + 600;
        // The object number doubles as the swap file number, tying the file's path to its log
        // record.
        const auto filen = static_cast<std::int32_t>(i);
        const std::filesystem::path file = cache / admin::squid::swapFilePath(filen, 16, 256);
        std::filesystem::create_directories(file.parent_path());
        writeCacheFile(file, admin::squid::composeSwapFile(f));
        admin::squid::SwapLogRecord r = admin::squid::recordFor(f, filen);
        log += admin::squid::composeSwapLogRecord(admin::squid::swaplog::kOpAdd, r);
    }
    // Written once, after the loop has gathered the header and a record per file.
    writeCacheFile(cache / "swap.state", log);
}

// A CacheRoot with CacheDirLevels 2, CacheDirLength 2: a .data and a .header per object.
inline void generateApacheCache(const std::filesystem::path &cache, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        const std::string key = cacheUrl(i);
        const std::filesystem::path base = cache / admin::apache::hashedName(key, 2, 2);
        std::filesystem::create_directories(base.parent_path());
        const std::size_t size = cacheBodySize(i);
        const std::filesystem::path data = base.string() + ".data";
        writeCacheFile(data, cacheBody(size));
        // The header stores the data file's inode and device, so the data file must be written
        // first.
        struct stat st {};
        ::stat(data.c_str(), &st);
        admin::apache::ComposedHeader h;
        h.key = key;
        h.responseHeaders = cacheHeaders(i, size);
        h.date = 1'700'000'000 + static_cast<std::int64_t>(i);
        h.expire = h.date + 600;
        h.inode = st.st_ino;
        h.device = st.st_dev;
        writeCacheFile(base.string() + ".header", admin::apache::composeHeaderFile(h));
    }
}

}  // namespace ostrelo::bench
