#pragma once

#include "admin/stores/nginx/cachefile.h"
#include "admin/object/serverconfig.h"
#include "automation/automation.h"

#include <pugixml.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrelo::admin::testing {

// A plain HTTP request to a server on loopback, answered whole (the connection is closed after it).
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

HttpReply httpRequest(int port, const std::string &requestLine, const std::vector<std::string> &headers = {});
// A free TCP port on loopback, and whether something accepts connections on one.
int freePort();
bool accepts(int port);

std::string md5Hex(std::string_view data);

// Where nginx with levels=L puts the file of a name: levels 1:2 put 69e6...ec98f into f/98.
std::filesystem::path levelPath(const std::filesystem::path &cache, const std::string &name,
                                const std::vector<int> &levels = {1, 2});

struct FakeEntry {
    std::string key;
    std::string contentType = "text/plain";
    std::string body = "body";
    std::string extraHeaders{};  // whole lines with CR LF
    std::int64_t validSec = 4'000'000'000;
    std::int64_t date = 1'700'000'000;
    std::int64_t lastModified = -1;
};

// Writes an entry as nginx would, named by the MD5 of its key; returns its path.
std::filesystem::path writeEntry(const std::filesystem::path &cache, const FakeEntry &entry,
                                 const std::vector<int> &levels = {1, 2});
void writeBytes(const std::filesystem::path &file, std::string_view bytes);

// A data folder with the test password whose configuration serves an nginx cache.
void makeNginxHome(const std::filesystem::path &home, const ServerConfig &config);
ServerConfig nginxConfig(const std::filesystem::path &cache, const std::string &purgeUrl = {});

// The administration object as the viewer makes it, logged on.
automation::Variant connectAdmin();

struct Listed {
    std::string handle, path, size, type, tags, host, locPath, user, cacheTime, lastModif;
};
// One page of the listing, parsed, with Path and LocPath decoded as the viewer does.
std::vector<Listed> listPage(const automation::Variant &admin, const std::string &mask, std::int32_t flags,
                             std::int32_t start, std::int32_t end, std::string *totalItems = nullptr);
// One page of the listing as its bytes (UTF-8), every occurrence of folder written as "@CACHE@".
std::string rawPage(const automation::Variant &admin, const std::string &mask, std::int32_t flags, std::int32_t start,
                    std::int32_t end, const std::string &folder);
// The same bytes with each object on a line of its own, sorted, and handles written as "#": a
// cache's walk need not meet its files in the same order on every file system.
std::string sortedObjects(const std::string &page);
// The plain page (flags 7) of a cache holding oddUrls() in turn with the types text/plain,
// text/html; charset=utf-8, Image/PNG and application/x-unknown and bodies of 1, 2, 3... bytes,
// as sortedObjects gives it: the same for every kind of cache.
extern const char *const kOddUrlsPlainPage;
// True once the server's first process has ended; it is left unreaped, so that its number
// still names the group and a signal to the group cannot reach another program's processes.
bool serverProcessEnded(pid_t pid);
// The whole listing, page by page as the viewer asks.
std::vector<Listed> listAll(const automation::Variant &admin, std::int32_t flags, const std::string &mask = ".*");

// APIHTTPCacheRead into a stream; returns the bytes.
std::string readObject(const automation::Variant &admin, std::int32_t handle, const char *method = "APIHTTPCacheRead");
void deleteObject(const automation::Variant &admin, std::int64_t handle);

// APIHTTPCacheInfo, parsed, every text decoded back into its bytes.
struct CacheInfo {
    std::map<std::string, std::string> attrs;  // of the document element
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::int64_t> times;
    std::map<std::string, std::string> freshness;
    // The first header of that name (any case), or no value.
    std::optional<std::string> header(std::string_view name) const;
};
CacheInfo objectInfo(const automation::Variant &admin, std::int32_t handle);

// Compressed bytes as a server sends them under a Content-Encoding.
enum class Coding { Gzip, Zlib, RawDeflate, Brotli };
std::string compressed(std::string_view data, Coding coding);

// Runs body in a child process under another account (root only: tests skip otherwise) and
// gives its exit status; body returns the number of failures it printed to standard error.
int runAsUser(uid_t uid, gid_t gid, const std::function<int()> &body);

// The message of the failure of call, or "" when it did not fail.
std::string failureOf(const std::function<void()> &call);

}  // namespace ostrelo::admin::testing
