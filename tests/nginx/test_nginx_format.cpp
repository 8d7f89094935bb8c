// The pieces of the nginx store that need no cache folder: the cache file parser, names and
// keys, the purge URL and request, the server configuration.
#include "admin/base/datahome.h"
#include "admin/stores/nginx/cachefile.h"
#include "admin/stores/nginx/pathindex.h"
#include "admin/stores/nginx/purge.h"
#include "admin/stores/nginx/variant.h"
#include "admin/object/objectstore.h"
#include "admin/object/serverconfig.h"
#include "admin/stores/nginx/nginxkind.h"
#include "admin/stores/sqlite/store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrelo::admin;
using namespace ostrelo::admin::nginx;

namespace {

// The baseline entry that tests alter one part at a time. Its parts agree where the parser
// compares them: the body is 11 bytes long, as Content-Length says. The binary lastModified is
// deliberately unequal to the header text, whose date is 1'700'000'000, so a test can tell which
// of the two the parser read.
ComposedFile sample()
{
    ComposedFile f;
    f.key = "http://127.0.0.1:8081/docs/page.html?x=1";
    f.responseHead = "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: text/html\r\nContent-Length: 11\r\n"
                     "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n";
    f.body = "hello world";
    f.validSec = 1'700'000'600;
    f.date = 1'700'000'000;
    f.lastModified = 1'699'990'000;
    return f;
}

// Overwrites two bytes in the host's byte order without resizing. There is no bounds check, so
// offset + 2 must lie within the file. The memcpy avoids a misaligned write through a cast
// pointer.
void setU16(std::string &file, std::size_t offset, std::uint16_t v)
{
    std::memcpy(file.data() + offset, &v, sizeof v);
}

// Gives the parser the whole content together with its true size, so a fault found by a test comes
// from the bytes and not from a size that disagrees with the buffer.
FileFault parse(const std::string &file, CacheFileInfo &info)
{
    return parseCacheFile(file, static_cast<std::int64_t>(file.size()), info);
}

TEST(NginxCacheFile, ReadsTheFieldsOfAnEntry)
{
    // The file is built by composeCacheFile and read back by the parser, so this test holds the
    // two to the same layout.
    const std::string file = composeCacheFile(sample());
    CacheFileInfo info;
    ASSERT_EQ(parse(file, info), FileFault::None);
    EXPECT_EQ(info.key, "http://127.0.0.1:8081/docs/page.html?x=1");
    EXPECT_EQ(info.contentType, "text/html");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.validSec, 1'700'000'600);
    EXPECT_EQ(info.date, 1'700'000'000);
    // This is the value of the binary field, 10'000 seconds before the date in the Last-Modified
    // header line.
    EXPECT_EQ(info.lastModified, 1'699'990'000);
    // The 6 is the length of "\nKEY: " and the 1 is the line feed that ends the key. With this
    // 40-byte key the response head starts 47 bytes after the binary header.
    EXPECT_EQ(info.headerStart, layout::kHeaderSize + 6 + info.key.size() + 1);
    // The substring runs to the end of the file, so this checks both where the body starts and
    // that nothing follows it.
    EXPECT_EQ(file.substr(info.bodyStart), "hello world");
    EXPECT_FALSE(info.isPrivate);

    ComposedFile noDate = sample();
    // -1 stands for "no date" in the binary field and must come back as an empty optional. As info
    // still holds the date of the parse above, the check also shows that a parse clears what an
    // earlier one left.
    noDate.lastModified = -1;
    ASSERT_EQ(parse(composeCacheFile(noDate), info), FileFault::None);
    EXPECT_FALSE(info.lastModified.has_value());
}

TEST(NginxCacheFile, DamagedAndForeignFilesAreRefused)
{
    const std::string good = composeCacheFile(sample());
    CacheFileInfo info;
    ASSERT_EQ(parse(good, info), FileFault::None);
    // Copied out of info because the loop below parses into the same info again, while the damage
    // functions still need the offsets of the undamaged file.
    const std::uint32_t headerStart = info.headerStart, bodyStart = info.bodyStart;
    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
        FileFault expected;
    };
    // Which fault is reported depends on what is still readable. A cut in the key line leaves the
    // binary header whole, and its body_start now lies past the end, hence BodyPastEnd. A body of
    // 8 or 13 bytes against a Content-Length of 11 is Truncated in both directions. The casts to
    // 16 bits lose nothing, since the sample file is only some hundred bytes long.
    const std::vector<Case> cases = {
        {"empty", [](std::string &f) { f.clear(); }, FileFault::Truncated},
        {"cut inside the binary header", [](std::string &f) { f.resize(200); }, FileFault::Truncated},
        {"cut inside the key line", [&](std::string &f) { f.resize(headerStart - 4); }, FileFault::BodyPastEnd},
        {"cut inside the body", [](std::string &f) { f.resize(f.size() - 3); }, FileFault::Truncated},
        {"longer body than Content-Length", [](std::string &f) { f += "xx"; }, FileFault::Truncated},
        {"version 4", [](std::string &f) { f[layout::kVersion] = 4; }, FileFault::OtherVersion},
        {"version field of a 32-bit nginx", [](std::string &f) { f[layout::kVersion + 4] = 1; },
         FileFault::OtherVersion},
        {"body_start past the end",
         [](std::string &f) { setU16(f, layout::kBodyStart, static_cast<std::uint16_t>(f.size() + 10)); },
         FileFault::BodyPastEnd},
        {"header_start inside the binary header", [](std::string &f) { setU16(f, layout::kHeaderStart, 300); },
         FileFault::BadLayout},
        {"body_start before header_start",
         [&](std::string &f) { setU16(f, layout::kBodyStart, static_cast<std::uint16_t>(headerStart - 1)); },
         FileFault::BadLayout},
        {"no KEY line", [](std::string &f) { f[layout::kHeaderSize + 1] = 'k'; }, FileFault::BadLayout},
        {"header_start not after the key's line end",
         [&](std::string &f) { setU16(f, layout::kHeaderStart, static_cast<std::uint16_t>(headerStart + 1)); },
         FileFault::BadLayout},
        {"FastCGI records instead of a status line", [&](std::string &f) { f[headerStart] = '\x01'; },
         FileFault::NotHttp},
    };
    // The damage at headerStart must hit the response head. With an empty head it would change the
    // body instead and the last case would prove nothing.
    ASSERT_GT(bodyStart, headerStart);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one case's damage does not add to the next.
        std::string file = good;
        c.damage(file);
        // The second parse is there for the message alone: gtest evaluates what is streamed only
        // when the check fails.
        EXPECT_EQ(parse(file, info), c.expected) << describe(parse(file, info));
    }
}

TEST(NginxCacheFile, ContentTypeAndPrivateComeFromTheStoredHeaders)
{
    struct Case {
        const char *headers;
        const char *type;
        bool isPrivate;
    };
    // The rules shown here: header names match in any case and as a whole, so X-Cache-Control does
    // not count; blanks around a value are dropped; the first Content-Type wins; one private
    // directive in any of several Cache-Control lines is enough. A private inside a quoted
    // argument, as in no-cache="x, private", is text and not a directive, while
    // private="Set-Cookie" is one.
    const std::vector<Case> cases = {
        {"Content-Type: text/html; charset=utf-8\r\n", "text/html; charset=utf-8", false},
        {"content-type:   image/png  \r\n", "image/png", false},
        {"X-Other: 1\r\n", "", false},
        {"Content-Type: text/css\r\nContent-Type: text/plain\r\n", "text/css", false},
        {"Content-Type: a/b\r\nCache-Control: public, max-age=60\r\n", "a/b", false},
        {"Content-Type: a/b\r\nCache-Control: max-age=0, Private\r\n", "a/b", true},
        {"Content-Type: a/b\r\nCache-Control: private=\"Set-Cookie\"\r\n", "a/b", true},
        {"Content-Type: a/b\r\nCache-Control: no-cache=\"x, private\"\r\n", "a/b", false},
        {"Content-Type: a/b\r\nCache-Control: public\r\nCache-Control: private\r\n", "a/b", true},
        {"Content-Type: a/b\r\nX-Cache-Control: private\r\n", "a/b", false},
        // Upstreams that end lines with LF alone are stored as they sent them.
        {"Cache-Control: private\nContent-Type: text/plain\n", "text/plain", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        ComposedFile f = sample();
        // The new head has no Content-Length, so the parse below also shows that a missing one is
        // no fault. The last "\r\n" is the blank line that ends the head.
        f.responseHead = std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n";
        // Declared inside the loop so that a type or a private flag from the previous case cannot
        // pass for a result of this one.
        CacheFileInfo info;
        ASSERT_EQ(parse(composeCacheFile(f), info), FileFault::None);
        EXPECT_EQ(info.contentType, c.type);
        EXPECT_EQ(info.isPrivate, c.isPrivate);
    }
}

TEST(NginxCacheFile, TheKeyIsKeptByteForByte)
{
    ComposedFile f = sample();
    f.key = std::string("http://h/\x01<&>\"\xff\xfe", 16);
    CacheFileInfo info;
    ASSERT_EQ(parse(composeCacheFile(f), info), FileFault::None);
    EXPECT_EQ(info.key, f.key);
}

TEST(NginxCacheFile, NamesAreThirtyTwoLowerCaseHexDigits)
{
    const std::string md5 = "69e6c7e8a1b2c3d4e5f60718293a4ec9";
    FileName name;
    ASSERT_TRUE(parseFileName(md5, name));
    EXPECT_EQ(fileNameText(name), md5);
    // The refused names are one with a suffix, one of 31 digits, one in upper case, one with a
    // letter past f, and the empty one. Refusing upper case leaves one spelling per name, so
    // fileNameText gives back exactly the text that was parsed. The elements are spelled as
    // std::string because the loop needs one type for the whole braced list.
    for (const std::string &bad : {md5 + ".0000000001", md5.substr(1), std::string("69E6C7E8A1B2C3D4E5F60718293A4EC9"),
                                  std::string("g9e6c7e8a1b2c3d4e5f60718293a4ec9"), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseFileName(bad, name));
    }
}

TEST(NginxCacheFile, KeysSplitIntoHostAndLocalPart)
{
    struct Case {
        const char *key, *host, *local;
        bool isUrl;
    };
    // For a URL the host keeps its port but loses the user name and password, and the local part
    // keeps its query. A URL without a path gives an empty local part, with no slash added. A key
    // that is no URL goes whole into the local part and leaves the host empty.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8081/a/b?c=d", "127.0.0.1:8081", "/a/b?c=d", true},
        {"https://user:pw@example.com/x", "example.com", "/x", true},
        {"http://example.com", "example.com", "", true},
        // $scheme$host$request_uri, a common proxy_cache_key, is no URL.
        {"httpexample.com/x", "", "httpexample.com/x", false},
        {"/only/a/path", "", "/only/a/path", false},
        {"", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const KeyParts parts = splitKey(c.key);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.local, c.local);
        EXPECT_EQ(parts.isUrl, c.isUrl);
    }
}

TEST(NginxPurge, OnlyLoopbackURLsAreAccepted)
{
    struct Accepted {
        const char *url;
        int family;
        int port;
        const char *prefix;
    };
    // Without a port 80 is taken, localhost matches in any case and gives IPv4, and the other
    // 127.x.x.x addresses count as loopback too. The path is kept as written: no path stays empty
    // and "/" stays "/".
    for (const Accepted &c : std::vector<Accepted>{{"http://127.0.0.1/purge", AF_INET, 80, "/purge"},
                                                   {"http://localhost:8080/p", AF_INET, 8080, "/p"},
                                                   {"http://LOCALHOST", AF_INET, 80, ""},
                                                   {"http://127.9.8.7:9/", AF_INET, 9, "/"},
                                                   {"http://[::1]:81/x", AF_INET6, 81, "/x"}}) {
        SCOPED_TRACE(c.url);
        const PurgeEndpoint ep = parsePurgeUrl(c.url);
        EXPECT_EQ(ep.address.ss_family, c.family);
        // The port sits in a different struct for each family and is stored in network byte order,
        // so it is read according to the family and converted before the comparison.
        const int port = c.family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in &>(ep.address).sin_port)
                                             : ntohs(reinterpret_cast<const sockaddr_in6 &>(ep.address).sin6_port);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(ep.pathPrefix, c.prefix);
    }
    struct Refused {
        const char *url;
        const char *why;
    };
    for (const Refused &c : std::vector<Refused>{{"https://127.0.0.1/purge", "must begin with http://"},
                                                 {"http://10.0.0.1/purge", "loopback address only"},
                                                 {"http://192.168.1.1/", "loopback address only"},
                                                 {"http://[::2]/", "loopback address only"},
                                                 {"http://example.com/purge", "loopback address or as localhost"},
                                                 {"http://127.1/", "loopback address or as localhost"},
                                                 {"http://0x7f000001/", "loopback address or as localhost"},
                                                 {"http://127.0.0.1:0/", "no valid port"},
                                                 {"http://127.0.0.1:99999/", "no valid port"},
                                                 {"http://127.0.0.1:/", "no valid port"},
                                                 {"http://me:pw@127.0.0.1/", "user name or password"},
                                                 {"http://127.0.0.1/p?x=1", "query or a fragment"},
                                                 {"http://127.0.0.1/a b", "spaces"}}) {
        SCOPED_TRACE(c.url);
        // Caught by hand instead of with EXPECT_THROW because the text of the message is checked
        // as well. ADD_FAILURE reports a URL that was let through.
        try {
            parsePurgeUrl(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const AdminError &e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(NginxPurge, TheKeyCannotAddToTheRequest)
{
    const PurgeEndpoint ep = parsePurgeUrl("http://127.0.0.1:8080/purge");
    // The local part is appended to the URL's path, and "?", "=" and "&" stay as they are, so the
    // query of the cached page survives.
    EXPECT_EQ(purgeTarget(ep, "/a/b?c=d&e"), "/purge/a/b?c=d&e");
    // A raw space would end the target in the request line, a raw CR LF would start a header of
    // the key's choosing, and "#" would begin a fragment. They become %20, %0D%0A and %23, and the
    // byte 0xFF becomes %FF. The colon needs no escape.
    EXPECT_EQ(purgeTarget(ep, "/a b\r\nX-Injected: 1#f\xff"), "/purge/a%20b%0D%0AX-Injected:%201%23f%FF");
    EXPECT_EQ(purgeTarget(parsePurgeUrl("http://127.0.0.1"), "/x"), "/x");
}

// nginx resolves dot segments (also percent-encoded ones) before it picks a location: such a
// key would send the purge request elsewhere.
TEST(NginxPurge, KeysWithDotSegmentsAreNeverPurged)
{
    struct Case {
        const char *local;
        bool dots;
    };
    // "%2f" and a backslash separate segments just as "/" does. Escapes are undone once: "%252e"
    // becomes the text "%2e", which is no dot. A segment counts only if it is exactly "." or "..",
    // so "..b", "..." and "%2e%2ex" (read as "..x") pass. What follows "?" is not looked at.
    for (const Case &c : std::vector<Case>{{"/a/../../internal/x", true},
                                           {"/a/./b", true},
                                           {"/..", true},
                                           {"/a/%2e%2e/b", true},
                                           {"/a/%2E%2e/b", true},
                                           {"/a/.%2E/b", true},
                                           {"/a%2f..%2fb", true},
                                           {"/a/%2e/b", true},
                                           {"/a\\..\\b", true},
                                           {"/a/b?x=/../y", false},
                                           {"/a/..b/c.d/...", false},
                                           {"/a/%2e%2ex/b", false},
                                           {"/hello.txt", false},
                                           {"/%252e%252e/x", false}}) {
        SCOPED_TRACE(c.local);
        EXPECT_EQ(hasDotSegment(c.local), c.dots);
    }
}

// The name nginx gives the copies of a Vary response, and the request headers that select each.
TEST(NginxVariant, HeadersThatSelectACopyAreFound)
{
    const std::string key = "http://127.0.0.1:8081/vary.html";
    // Known MD5 results for three lengths: no data at all, 43 bytes that fit one 64-byte block
    // with their padding, and 1000 bytes, which take 15 full blocks and a padded sixteenth.
    EXPECT_EQ(fileNameText(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(fileNameText(md5("The quick brown fox jumps over the lazy dog")), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(fileNameText(md5(std::string(1000, 'a'))), "cabe45dcc9ae5b66ba86600cca6b8ba8");
    const Md5 keyMd5 = md5(key);
    // Accept-Encoding is normalised: spaces and commas between items do not count.
    EXPECT_EQ(variantHash(keyMd5, "Accept-Encoding", {{"Accept-Encoding", "gzip, deflate,br"}}),
              variantHash(keyMd5, "accept-encoding", {{"accept-encoding", "gzip,deflate, br"}}));
    // A header that was not sent hashes like one sent empty, so the hash cannot tell the two
    // requests apart.
    EXPECT_EQ(variantHash(keyMd5, "Accept-Encoding", {}), variantHash(keyMd5, "Accept-Encoding", {{"Accept-Encoding", ""}}));
    EXPECT_NE(variantHash(keyMd5, "Accept-Encoding", {{"Accept-Encoding", "gzip"}}),
              variantHash(keyMd5, "Accept-Encoding", {}));
    EXPECT_NE(variantHash(keyMd5, "User-Agent", {{"User-Agent", "a b"}}),
              variantHash(keyMd5, "User-Agent", {{"User-Agent", "a  b"}}))
        << "other headers are hashed as sent";
    struct Case {
        const char *vary;
        RequestHeaders request;
        const char *encoding;
        bool found;
    };
    // A copy is found when its hash belongs to a request that headersSelecting tries. An absent
    // header works for any Vary name, as with Cookie, but a value such as "ru" or "gzip;q=0.5"
    // cannot be recovered from the hash, and the answer is then empty.
    for (const Case &c : std::vector<Case>{{"Accept-Encoding", {{"Accept-Encoding", "gzip"}}, "gzip", true},
                                           {"Accept-Encoding", {{"Accept-Encoding", "gzip, deflate, br"}}, "", true},
                                           {"Accept-Encoding", {}, "", true},
                                           {"Accept-Encoding", {{"Accept-Encoding", "identity"}}, "", true},
                                           {"Accept-Encoding, Origin", {{"Accept-Encoding", "br"}}, "br", true},
                                           {"Accept-Encoding", {{"Accept-Encoding", "gzip;q=0.5"}}, "gzip", false},
                                           {"Accept-Language", {{"Accept-Language", "ru"}}, "", false},
                                           {"Cookie", {}, "", true}}) {
        SCOPED_TRACE(c.vary);
        // Made from the request of the case, which is not passed on: the search below gets just
        // the key, the Vary value, the encoding and this hash.
        const Md5 stored = variantHash(keyMd5, c.vary, c.request);
        const auto found = headersSelecting(key, c.vary, c.encoding, stored);
        ASSERT_EQ(found.has_value(), c.found);
        // The cases that expect no result also get here, and an empty optional must not be
        // dereferenced. Headers that were found need not equal the original ones; it is enough
        // that they give the same hash.
        if (found) {
            EXPECT_EQ(variantHash(keyMd5, c.vary, *found), stored);
        }
    }
}

// A port that nobody serves, and one whose listener never answers.
TEST(NginxPurge, NoAnswerIsAnErrorNotASuccess)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // The port stays 0 from the zero initialisation, so bind picks a free one, which getsockname
    // then writes into this struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // An in and out argument: it must hold the size of the buffer before getsockname is called.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/purge";
    const PurgeEndpoint ep = parsePurgeUrl(url);

    // Sends one purge with a limit of 300 ms and returns the error text. If nothing is thrown it
    // returns "no error", which contains neither of the texts looked for below, so a purge taken
    // for a success fails the test.
    auto failure = [&] {
        try {
            sendPurge(ep, "/purge/x", {}, 300);
        } catch (const AdminError &e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // The socket is bound but not yet listening, so a connection is refused. Holding the port
    // meanwhile keeps another program from taking it and answering.
    EXPECT_NE(failure().find("Connection refused"), std::string::npos) << failure();
    // From here on the kernel completes connections by itself although accept is never called. The
    // request can be sent, no reply comes, and the time limit has to end the wait. The order
    // matters: after listen the refused case could no longer be shown.
    ASSERT_EQ(::listen(s, 4), 0);
    EXPECT_NE(failure().find("no answer within 300 ms"), std::string::npos) << failure();
    ::close(s);
}

TEST(ServerConfigFile, ReadsTheSettingsAndNamesMistakes)
{
    // Comment and blank lines are skipped, and the spaces around a name and its value are dropped,
    // as in " store = nginx ".
    const ServerConfig c = parseServerConfig("# comment\n\n store = nginx \nnginx_cache = /var/cache/nginx/proxy\n"
                                             "nginx_levels = 1:2\nnginx_purge_url = http://127.0.0.1:8080/purge\n"
                                             "nginx_index = idx/nginx.db\n",
                                             "server.conf");
    EXPECT_EQ(c.store, StoreKind::Nginx);
    EXPECT_EQ(c.nginxCache, "/var/cache/nginx/proxy");
    EXPECT_EQ(c.nginxLevels, (std::vector<int>{1, 2}));
    EXPECT_EQ(c.nginxPurgeUrl, "http://127.0.0.1:8080/purge");
    // A relative index path is taken from the data folder, and without the setting the name is
    // nginx-index.db in that folder.
    EXPECT_EQ(nginxIndexFile(c, "/home/q"), "/home/q/idx/nginx.db");
    EXPECT_EQ(nginxIndexFile(ServerConfig(), "/home/q"), "/home/q/nginx-index.db");
    // An empty configuration is valid and chooses the SQLite store.
    EXPECT_EQ(parseServerConfig("", "server.conf").store, StoreKind::Sqlite);

    struct Bad {
        const char *text;
        const char *message;
    };
    for (const Bad &b : std::vector<Bad>{
             {"store = varnish\n", "server.conf line 1: store must be sqlite, nginx, squid or apache"},
             {"store = nginx\n", "needs nginx_cache"},
             {"store = nginx\nnginx_cache = relative/dir\n", "must be an absolute path"},
             {"\nstore nginx\n", "server.conf line 2: expected 'key = value'"},
             {"store = sqlite\nstore = nginx\n", "line 2: 'store' is set twice"},
             {"nginx_cahce = /x\n", "unknown setting 'nginx_cahce'"},
             {"nginx_levels = 3:1\n", "Invalid nginx cache levels '3:1'"},
             {"nginx_levels = 1:2:2:1\n", "Invalid nginx cache levels"},
             {"nginx_levels = 1:\n", "Invalid nginx cache levels"},
             {"store = nginx\nnginx_cache = /c\nnginx_purge_url = http://203.0.113.5/purge\n", "loopback"},
         }) {
        SCOPED_TRACE(b.text);
        try {
            parseServerConfig(b.text, "server.conf");
            ADD_FAILURE() << "accepted";
        } catch (const AdminError &e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST(ServerConfigFile, WhatIsSavedLoadsAgain)
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters. The path below must therefore be made after the call.
    char pattern[] = "/tmp/ostrelo-nginx-conf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    ServerConfig c;
    c.store = StoreKind::Nginx;
    c.nginxCache = "/srv/cache";
    c.nginxLevels = {2, 2, 1};
    c.nginxPurgeUrl = "http://[::1]:8080/purge";
    saveServerConfig(home, c);
    const ServerConfig back = loadServerConfig(home);
    EXPECT_EQ(back.store, c.store);
    EXPECT_EQ(back.nginxCache, c.nginxCache);
    EXPECT_EQ(back.nginxLevels, c.nginxLevels);
    EXPECT_EQ(back.nginxPurgeUrl, c.nginxPurgeUrl);
    // The saved file must have exactly mode 0600, readable and writable by its owner alone. The
    // mask drops bits other than the read, write and execute ones before the comparison.
    EXPECT_EQ(std::filesystem::status(home / kServerConfigName).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A path with a line break would come back as two lines: it is refused, not written.
    c.nginxCache = "/srv/cache\nstore = sqlite";
    EXPECT_THROW(saveServerConfig(home, c), AdminError);
    // The refused save must leave the earlier file as it was, so the old folder is still what
    // loads.
    EXPECT_EQ(loadServerConfig(home).nginxCache, "/srv/cache");
    std::filesystem::remove_all(home);
}

// The table of store kinds is what server.conf's "store" accepts and what it is written as.
TEST(StoreKinds, EachNameChoosesItsKindAndIsWrittenBack)
{
    // Collects the names seen so far. Two entries with one name would make the lookup by name
    // ambiguous.
    std::set<std::string> names;
    for (const StoreKindEntry &k : storeKinds()) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(names.insert(k.name).second) << "named twice";
        // Pointers are compared: both lookups must return the entry of the one lasting table, not
        // a copy of it.
        EXPECT_EQ(storeKindNamed(k.name), &k);
        EXPECT_EQ(&storeKindEntry(k.kind), &k);
        ServerConfig c;
        c.store = k.kind;
        // The folders of the other stores are filled in for each kind, because a configuration
        // that names a store without its folder can be refused on reading, as "store = nginx"
        // alone is.
        c.nginxCache = "/srv/cache";
        c.squidCache = "/srv/squid";
        c.apacheCacheRoot = "/srv/apache";
        const std::string text = formatServerConfig(c);
        // The line break in the searched text makes sure that the whole name was written and not
        // just a longer one that starts with it.
        EXPECT_NE(text.find(std::string("store = ") + k.name + "\n"), std::string::npos) << text;
        EXPECT_EQ(parseServerConfig(text, "server.conf").store, k.kind);
    }
    // Names match in their exact case, and the empty name gives null instead of a default entry.
    EXPECT_EQ(storeKindNamed("SQLite"), nullptr);
    EXPECT_EQ(storeKindNamed(""), nullptr);
}

// The store that openStore gives for the server's own kind is kept across a change of server.conf
// that still names it, and given up for one that names another kind.
TEST(StoreKinds, TheOwnStoreServesWhileTheConfigurationNamesIt)
{
    char pattern[] = "/tmp/ostrelo-store-kinds-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path home(pattern);
    // The data folder must hold a store before openStore is called on it.
    CacheStore::create(home);
    ServerConfig own;
    const std::unique_ptr<ObjectStore> store = openStore(home, own);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->serves(own));
    ServerConfig nginxConfig;
    nginxConfig.store = StoreKind::Nginx;
    nginxConfig.nginxCache = home / "cache";
    EXPECT_FALSE(store->serves(nginxConfig));
    // The new store holds no objects, so number 1 is unknown. That is reported as an empty
    // optional and as false, not by an exception.
    EXPECT_FALSE(store->openBody(1).has_value());
    EXPECT_FALSE(store->remove(1));
    std::ostringstream stats;
    store->writeStats(stats);
    // rfind with position 0 tests for a prefix, so lines may follow these two without breaking the
    // test.
    EXPECT_EQ(stats.str().rfind("Data folder:      " + home.string() + "\nObjects:          0 (0 bytes)\n", 0), 0u)
        << stats.str();
    std::filesystem::remove_all(home);
}

}  // namespace

namespace {

// Inserts, reassignments and erasures (the backward shift of linear probing is easy to get
// wrong) against a plain map; the keys share their first bytes in groups, so they collide.
TEST(NginxPathIndex, AgreesWithAMapThroughInsertsAndErasures)
{
    PathIndex index;
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> reference;
    // A fixed seed makes the sequence of operations the same in each run, so a failure can be
    // repeated.
    std::uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the upper 31 bits. In such a generator the low bits repeat after short periods,
        // the lowest one simply alternating, which would show in the remainders taken below.
        return static_cast<std::uint32_t>(seed >> 33);
    };
    // Gives the same key for the same n. Folder and first byte have just 21 combinations for 3000
    // numbers, while n itself in bytes 8 to 11 keeps the keys distinct. For n = 10 the folder is 1
    // and the first byte 3.
    auto keyOf = [](std::uint32_t n) {
        PathKey k;
        k.dir = n % 3;
        k.name[0] = static_cast<unsigned char>(n % 7);  // few distinct home cells
        std::memcpy(k.name.data() + 8, &n, sizeof n);
        return k;
    };
    for (int round = 0; round < 20000; ++round) {
        // 20000 rounds over 3000 numbers touch a key between six and seven times on average, so
        // values are replaced and erased keys come back.
        const std::uint32_t n = next() % 3000;
        const PathKey k = keyOf(n);
        // The length 16 is given because the name holds zero bytes, which would otherwise end the
        // string early.
        const auto ref = std::make_pair(k.dir, std::string(reinterpret_cast<const char *>(k.name.data()), 16));
        // About one round in three erases, whether or not the key is present; erasing an absent
        // key must change nothing.
        if (next() % 3 == 0) {
            index.erase(k);
            reference.erase(ref);
        } else {
            const std::uint32_t slot = next() % 100000;
            index.set(k, slot);
            reference[ref] = slot;
        }
    }
    // Equal sizes rule out a key stored twice, which the lookups below could miss.
    EXPECT_EQ(index.size(), reference.size());
    // Goes through the whole range of numbers, not just the keys still present: an erased key must
    // give kNone, and a key moved by an erasure must still be found with its last slot.
    for (std::uint32_t n = 0; n < 3000; ++n) {
        const PathKey k = keyOf(n);
        const auto it =
            reference.find(std::make_pair(k.dir, std::string(reinterpret_cast<const char *>(k.name.data()), 16)));
        EXPECT_EQ(index.find(k), it == reference.end() ? PathIndex::kNone : it->second) << n;
    }
}

}  // namespace
