/*
 * Helpers for tests that drive an administration object over an nginx cache folder: they forge
 * cache files, call the object's methods by name through automation, parse its XML replies and
 * speak plain HTTP over loopback sockets. makeNginxHome stores the same password that connectAdmin
 * logs on with, and the object connectAdmin returns is what the listing, reading, info and
 * deletion helpers work on. Cache files are built from a FakeEntry, named by the MD5 of its key
 * and placed by levelPath. No state is kept here between calls; it lives in the folders, the
 * object and the processes a test passes in.
 */
#include "nginxfixture.h"

#include "adminfixture.h"

#include "admin/object/adminclass.h"
#include "admin/object/password.h"
#include "text/utf.h"

#include <QCryptographicHash>

#include <brotli/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrelo::admin::testing {

using namespace automation;

// Gives 32 lower-case hex digits, the form from which levelPath cuts its folder names.
std::string md5Hex(std::string_view data)
{
    return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                    QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

// Folder names are cut from the end of the name backwards. With levels 1 and 2 and a 32-digit
// name, end goes 32, 31, 29, so the folders are the digit at 31 and the two digits at 29 and 30.
// The levels together must not be longer than the name, or substr throws.
std::filesystem::path levelPath(const std::filesystem::path &cache, const std::string &name,
                                const std::vector<int> &levels)
{
    std::filesystem::path p = cache;
    std::size_t end = name.size();
    for (const int l : levels) {
        end -= static_cast<std::size_t>(l);
        p /= name.substr(end, static_cast<std::size_t>(l));
    }
    return p / name;
}

void writeBytes(const std::filesystem::path &file, std::string_view bytes)
{
    // An ofstream does not create missing folders, so the level folders must exist before the file
    // is opened; folders already present are no error.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::filesystem::path writeEntry(const std::filesystem::path &cache, const FakeEntry &entry,
                                 const std::vector<int> &levels)
{
    nginx::ComposedFile f;
    f.key = entry.key;
    f.responseHead = "HTTP/1.1 200 OK\r\nServer: nginx\r\n";
    if (!entry.contentType.empty())
        f.responseHead += "Content-Type: " + entry.contentType + "\r\n";
    // extraHeaders brings its own line ends, so the last CR LF is the blank line that closes the
    // head. If extraHeaders lacked its final CR LF, this one would merely end that header and the
    // head would stay open. The default body "body" gives Content-Length 4.
    f.responseHead += "Content-Length: " + std::to_string(entry.body.size()) + "\r\n" + entry.extraHeaders + "\r\n";
    f.body = entry.body;
    f.validSec = entry.validSec;
    f.date = entry.date;
    f.lastModified = entry.lastModified;
    // The path depends only on the key and the levels, so writing a second entry with the same key
    // replaces the first.
    const std::filesystem::path file = levelPath(cache, md5Hex(entry.key), levels);
    writeBytes(file, nginx::composeCacheFile(f));
    return file;
}

ServerConfig nginxConfig(const std::filesystem::path &cache, const std::string &purgeUrl)
{
    ServerConfig c;
    c.store = StoreKind::Nginx;
    c.nginxCache = cache;
    c.nginxPurgeUrl = purgeUrl;
    return c;
}

void makeNginxHome(const std::filesystem::path &home, const ServerConfig &config)
{
    std::filesystem::create_directories(home);
    storePassword(home, kPassword, HashCost::Minimal);
    saveServerConfig(home, config);
}

Variant connectAdmin()
{
    Variant obj = createOleObject(kAdminProgId);
    callMethod(obj, "APILogon", {Arg::text(kPassword)});
    return obj;
}

// flags and start are this function's own copies, so nothing a call might write back through the
// references reaches the caller.
std::vector<Listed> listPage(const Variant &admin, const std::string &mask, std::int32_t flags, std::int32_t start,
                             std::int32_t end, std::string *totalItems)
{
    const Variant reply = callMethod(
        admin, "APIHTTPCacheView", {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
    const std::string xml = text::toUtf8(reply.toText());
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(xml.c_str());
    // A parse failure is recorded without stopping the test, and the function still returns
    // whatever rows the parser built. objectInfo throws instead.
    EXPECT_TRUE(parsed) << parsed.description() << " in " << xml.substr(0, 300);
    if (totalItems)
        *totalItems = doc.document_element().attribute("TotalItems").value();
    std::vector<Listed> out;
    for (const pugi::xml_node n : doc.document_element().children()) {
        // A missing attribute reads as an empty string, so an absent column shows up as an empty
        // field and not as an error.
        auto a = [&](const char *name) { return std::string(n.attribute(name).value()); };
        // The values follow the order in which Listed declares its members. All are strings, so a
        // swapped pair would still compile.
        out.push_back({a("Handle"), viewerDecode(a("Path")), a("Size"), a("ContType"), a("ContTypeTags"), a("Host"),
                       viewerDecode(a("LocPath")), a("User"), a("CacheTime"), a("LastModif")});
    }
    return out;
}

std::string rawPage(const Variant &admin, const std::string &mask, std::int32_t flags, std::int32_t start,
                    std::int32_t end, const std::string &folder)
{
    const Variant reply = callMethod(
        admin, "APIHTTPCacheView", {Arg::text(mask), Arg::i4Ref(flags), Arg::text(""), Arg::i4Ref(start), Arg::i4(end)});
    std::string xml = text::toUtf8(reply.toText());
    // The check for an empty folder is needed because find matches an empty string at every
    // position, and the loop would insert the mark without end.
    for (std::size_t at = xml.find(folder); !folder.empty() && at != std::string::npos; at = xml.find(folder, at))
        xml.replace(at, folder.size(), "@CACHE@");
    return xml;
}

// Rows stand in byte order of Path, since the handles are masked: "%", "/", "1", "H", then the
// lower-case schemes. Size still tells an entry's place in the original sequence: the four types
// repeat, so sizes 1, 5, 9 and 13 are the text/plain ones. Line breaks must match what
// sortedObjects emits, one before each object and one before the closing tag.
const char *const kOddUrlsPlainPage = "<HTTPCache TotalItems=\"14\">\n"
              "<Object Handle=\"#\" Path=\"%2Bx://plus.example/y\" Size=\"4\" ContType=\"application/x-unknown\" ContTypeTags=\"A\"/>\n"
              "<Object Handle=\"#\" Path=\"/only/a/path\" Size=\"11\" ContType=\"Image/PNG\" ContTypeTags=\"I\"/>\n"
              "<Object Handle=\"#\" Path=\"1http://digit.example/x\" Size=\"3\" ContType=\"Image/PNG\" ContTypeTags=\"I\"/>\n"
              "<Object Handle=\"#\" Path=\"HTTP://UPPER.EXAMPLE/%D0%BA%D0%BE%D1%82.png\" Size=\"12\" ContType=\"application/x-unknown\" ContTypeTags=\"A\"/>\n"
              "<Object Handle=\"#\" Path=\"ftp://files.example/%25zz%2541%2Bb\" Size=\"14\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>\n"
              "<Object Handle=\"#\" Path=\"http:///no-host\" Size=\"9\" ContType=\"text/plain\" ContTypeTags=\"T\"/>\n"
              "<Object Handle=\"#\" Path=\"http://[::1]:3128/v6\" Size=\"5\" ContType=\"text/plain\" ContTypeTags=\"T\"/>\n"
              "<Object Handle=\"#\" Path=\"http://a@b@c.example/%22q%22%27\" Size=\"13\" ContType=\"text/plain\" ContTypeTags=\"T\"/>\n"
              "<Object Handle=\"#\" Path=\"http://f.example#frag\" Size=\"7\" ContType=\"Image/PNG\" ContTypeTags=\"I\"/>\n"
              "<Object Handle=\"#\" Path=\"http://h.example\" Size=\"8\" ContType=\"application/x-unknown\" ContTypeTags=\"A\"/>\n"
              "<Object Handle=\"#\" Path=\"http://q.example?x=1\" Size=\"6\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>\n"
              "<Object Handle=\"#\" Path=\"http://user:pw@origin.example:8080/a?b=1%26c=%3C2%3E\" Size=\"1\" ContType=\"text/plain\" ContTypeTags=\"T\"/>\n"
              "<Object Handle=\"#\" Path=\"https://@at.example/x\" Size=\"2\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>\n"
              "<Object Handle=\"#\" Path=\"no-scheme/path\" Size=\"10\" ContType=\"text/html; charset=utf-8\" ContTypeTags=\"T\"/>\n"
              "</HTTPCache>";

bool serverProcessEnded(pid_t pid)
{
    // With WNOHANG the call also returns 0 when the child is still running, so success alone
    // proves nothing; the zeroed si_pid is set only when an ended child is reported. For a pid
    // that is not a child of this process waitid fails, and the answer is false.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::string sortedObjects(const std::string &reply)
{
    const std::string tail = "</HTTPCache>";
    // The closing tag is taken off before the split; otherwise it would belong to the last object
    // and move with it in the sort.
    const bool ends = reply.size() >= tail.size() && reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
    const std::string page = ends ? reply.substr(0, reply.size() - tail.size()) : reply;
    const std::string mark = "<Object Handle=\"";
    std::vector<std::string> objects;
    std::size_t at = page.find(mark);
    // Without any object at is npos, so head is the whole page and the loop is skipped.
    const std::string head = page.substr(0, at);
    while (at != std::string::npos) {
        const std::size_t next = page.find(mark, at + 1);
        std::string object = page.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const std::size_t digits = mark.size();
        const std::size_t quote = object.find('"', digits);
        // The handle is masked before the sort so that it cannot influence the order. The digits
        // start at offset 16, the length of the mark: for handle 123 the quote is at 19 and three
        // characters become "#".
        object.replace(digits, quote - digits, "#");
        objects.push_back(std::move(object));
        at = next;
    }
    std::sort(objects.begin(), objects.end());
    std::string out = head;
    for (const std::string &o : objects)
        out += "\n" + o;
    return ends ? out + "\n" + tail : out;
}

// Each further page starts at the last row already held, and that row is dropped before the new
// page is appended. With 1500 entries and a first page of 999 rows, the next start is 998 and
// brings 502 rows: 998 + 502 = 1500. A page shorter than 999 ends the loop. If a further page
// comes back empty, the held row is kept.
std::vector<Listed> listAll(const Variant &admin, std::int32_t flags, const std::string &mask)
{
    listPage(admin, mask, flags, 0, 1);
    std::vector<Listed> all;
    std::int32_t start = 0;
    for (;;) {
        std::vector<Listed> page = listPage(admin, mask, flags, start, start + 999);
        const auto n = static_cast<std::int32_t>(page.size());
        // Pages overlap by one, as in the viewer's grid.
        if (!all.empty() && !page.empty())
            all.pop_back();
        all.insert(all.end(), page.begin(), page.end());
        if (n < 999)
            break;
        start += n - 1;
    }
    return all;
}

std::string readObject(const Variant &admin, std::int32_t handle, const char *method)
{
    Variant stream = createOleObject("ADODB.Stream");
    callMethod(stream, "Open");
    // Type 1 is ADO's binary mode; in text mode the stream would treat the bytes as characters of
    // some charset.
    setProperty(stream, "Type", Arg::i4(1));
    callMethod(admin, method, {Arg::i4Ref(handle), Arg::ref(stream)});
    TempFolder out;
    std::string file = (out.path() / "object").string();
    // Option 2 lets SaveToFile overwrite an existing file.
    callMethod(stream, "SaveToFile", {Arg::textRef(file), Arg::i4(2)});
    callMethod(stream, "Close");
    return readFile(file);
}

std::optional<std::string> CacheInfo::header(std::string_view name) const
{
    // The sizes must be compared first: std::equal takes its length from n alone and would read
    // past the end of a shorter name.
    for (const auto &[n, v] : headers)
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                // tolower is undefined for negative values, which a plain char can hold for bytes
                // above 127, hence the casts.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return std::nullopt;
}

CacheInfo objectInfo(const Variant &admin, std::int32_t handle)
{
    const Variant reply = callMethod(admin, "APIHTTPCacheInfo", {Arg::i4(handle)});
    const std::string xml = text::toUtf8(reply.toText());
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str()))
        throw std::runtime_error("APIHTTPCacheInfo gave no XML: " + xml);
    const pugi::xml_node root = doc.child("HTTPCacheInfo");
    if (!root)
        throw std::runtime_error("APIHTTPCacheInfo gave another document: " + xml);
    CacheInfo info;
    for (const pugi::xml_attribute a : root.attributes())
        info.attrs[a.name()] = viewerDecode(a.value());
    // Headers go into a list, so repeated names and their order survive; the maps for attributes,
    // times and freshness hold one value per name.
    for (const pugi::xml_node h : root.children("Header"))
        info.headers.emplace_back(viewerDecode(h.attribute("Name").value()), viewerDecode(h.attribute("Value").value()));
    // A missing or non-numeric Value makes stoll throw, so a malformed time fails the call and is
    // not read as 0.
    for (const pugi::xml_node t : root.children("Time"))
        info.times[viewerDecode(t.attribute("Name").value())] = std::stoll(t.attribute("Value").value());
    // Without a Freshness element, child gives a null node with no attributes, and the map stays
    // empty.
    for (const pugi::xml_attribute a : root.child("Freshness").attributes())
        info.freshness[a.name()] = viewerDecode(a.value());
    return info;
}

void deleteObject(const Variant &admin, std::int64_t handle)
{
    callMethod(admin, "APIHTTPCacheDelete", {Arg::i8Ref(handle)});
}

// An exception whose message is empty cannot be told from success, and one not derived from
// std::exception passes through to the caller.
std::string failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

std::string compressed(std::string_view data, Coding coding)
{
    if (coding == Coding::Brotli) {
        std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
        // size goes in as the room available and comes back as the number of bytes written, to
        // which out is then cut.
        std::size_t size = out.size();
        if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                   reinterpret_cast<const uint8_t *>(data.data()), &size,
                                   reinterpret_cast<uint8_t *>(out.data())))
            throw std::runtime_error("brotli compression failed");
        out.resize(size);
        return out;
    }
    z_stream z{};
    // zlib picks the wrapper from the window bits: 31 gives a gzip header and trailer, 15 the zlib
    // format, and -15 bare deflate data with no wrapper.
    const int bits = coding == Coding::Gzip ? 15 + 16 : coding == Coding::Zlib ? 15 : -15;
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound needs the initialised stream, as the bound depends on its settings. A buffer of
    // that size lets a single deflate call with Z_FINISH complete.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // avail_out is the room left over: a buffer of 100 bytes with 40 unused is cut to 60.
    out.resize(out.size() - z.avail_out);
    // The stream is released before rc is checked, so that the throw does not leak it.
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

// The result is body's count of failures, 98 if body threw, 99 if the account could not be
// changed, and -1 if the fork failed or the child did not exit normally. Counts are unambiguous
// only below 98. Changes body makes to variables stay in the child; only the exit status comes
// back.
int runAsUser(uid_t uid, gid_t gid, const std::function<int()> &body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(99);
        int failures = 0;
        try {
            failures = body();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "FAILED: %s\n", e.what());
            failures = 98;
        }
        // _exit runs no exit handlers and flushes no streams, which keeps the child from repeating
        // the parent's cleanup, so standard error is flushed by hand.
        std::fflush(stderr);
        ::_exit(failures);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

HttpReply httpRequest(int port, const std::string &requestLine, const std::vector<std::string> &headers)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // After 20 seconds of silence recv fails and the read loop ends just as on a closed
    // connection; whatever has arrived by then is parsed.
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    // The read loop takes the end of the connection as the end of the answer, so the server is
    // asked to close it; a connection kept open would hold the loop until the timeout. requestLine
    // and the headers are given without line ends.
    std::string req = requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    for (const std::string &h : headers)
        req += h + "\r\n";
    req += "\r\n";
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    HttpReply r;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long, and the status is read from offset 9, so anything
    // shorter has no status.
    if (headEnd == std::string::npos || raw.size() < 12)
        throw std::runtime_error("no HTTP answer from port " + std::to_string(port));
    // The body is kept as it came over the wire; no transfer or content coding is undone.
    r.body = raw.substr(headEnd + 4);
    r.status = std::stoi(raw.substr(9, 3));
    // pos stands on the CR LF before the line to read, first the one ending the status line. The
    // CR LF at headEnd ends the last header, so next is found each time and the loop stops there.
    // An answer without headers skips the loop.
    for (std::size_t pos = raw.find("\r\n"); pos < headEnd;) {
        const std::size_t next = raw.find("\r\n", pos + 2);
        const std::string line = raw.substr(pos + 2, next - pos - 2);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // For an empty value such as "Age:" find_first_not_of gives npos, and min turns it
            // into the line's length, so substr yields "" and does not throw. A repeated header
            // keeps its last value.
            r.headers[name] = line.substr(std::min(line.size(), line.find_first_not_of(' ', colon + 1)));
        }
        pos = next;
    }
    return r;
}

int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // sin_port stays 0, which makes the kernel choose a free port at bind; getsockname then reads
    // back its number. The socket is closed before returning, so the port is not reserved for the
    // caller.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool accepts(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that is listening sees a connection that closes without sending a byte.
    const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace ostrelo::admin::testing
