#include "admin/stores/nginx/purge.h"

#include "admin/base/datahome.h"
#include "files/fd.h"
#include "text/utf.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

namespace ostrelo::admin::nginx {
namespace {

using Clock = std::chrono::steady_clock;

bool asciiEqualNoCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

[[noreturn]] void refuse(std::string_view url, std::string_view why)
{
    throw AdminError("The purge URL '" + std::string(url) + "' " + std::string(why));
}

// Clamped at zero because poll takes a negative timeout as waiting without end. With the deadline
// past, or less than a full millisecond left, poll looks once and returns.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket; false on timeout.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    // A signal starts the wait again with the time that is left, since remainingMs is worked out
    // anew each round.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw AdminError("The purge request failed: " + errnoText(errno));
        // An error or hang-up on the socket also makes poll return above zero, so true means there
        // is something to find out, not that the next call succeeds.
        return n > 0;
    }
}

}  // namespace

PurgeEndpoint parsePurgeUrl(std::string_view url)
{
    PurgeEndpoint ep;
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme)
        refuse(url, "must begin with http:// (the purge location of nginx on this machine)");
    // The key's path is appended to this URL's path; a "?" before it would make it part of a
    // query.
    if (url.find_first_of("?#") != std::string_view::npos)
        refuse(url, "must not have a query or a fragment");
    // Host and path are later copied into the request text as they stand, so a CR, LF or space has
    // to be stopped here.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            refuse(url, "must not hold spaces, control characters or non-ASCII bytes");
    const std::string_view rest = url.substr(kScheme.size());
    // Without a slash, find gives npos: the whole rest is the authority and the prefix stays
    // empty, to which purgeTarget adds the slash.
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    ep.pathPrefix = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    if (authority.find('@') != std::string_view::npos)
        refuse(url, "must not carry a user name or password");

    std::string_view host = authority;
    std::optional<std::string_view> port;
    // An IPv6 address has colons of its own, so brackets are dealt with first: "[::1]:8080" gives
    // the host "::1" and the port "8080". Without brackets the first colon begins the port.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            refuse(url, "has an unclosed [ in its host");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                refuse(url, "has text after its host");
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    unsigned portNumber = 80;
    if (port) {
        const auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), portNumber);
        // The number must take up the whole text: "8080x" leaves p before the end, "70000" is out
        // of range, and a bare colon after the host gives an empty port.
        if (port->empty() || ec != std::errc() || p != port->data() + port->size() || portNumber == 0 ||
            portNumber > 65535)
            refuse(url, "has no valid port");
    }

    std::string lowered(host);
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // localhost is taken as 127.0.0.1 here rather than looked up: a resolver that were told
    // otherwise must not send the request to another machine.
    if (lowered == "localhost")
        lowered = "127.0.0.1";
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, lowered.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) != 127)
            refuse(url, "names another machine: purge requests go to a loopback address only (127.0.0.0/8, ::1, "
                        "localhost)");
        auto *sa = reinterpret_cast<sockaddr_in *>(&ep.address);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<std::uint16_t>(portNumber));
        sa->sin_addr = v4;
        ep.addressLength = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, lowered.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6))
            refuse(url, "names another machine: purge requests go to a loopback address only (127.0.0.0/8, ::1, "
                        "localhost)");
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&ep.address);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
        sa->sin6_addr = v6;
        ep.addressLength = sizeof(sockaddr_in6);
    } else {
        refuse(url, "must name its host by a loopback address or as localhost");
    }
    // Keeps the brackets and the port, as a Host header wants them, and "localhost" as written
    // although the address is 127.0.0.1.
    ep.hostHeader = std::string(authority);
    return ep;
}

std::string purgeTarget(const PurgeEndpoint &endpoint, std::string_view localPart)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string target = endpoint.pathPrefix;
    // Makes sure a slash stands between prefix and local part: "/purge" with "a" gives "/purge/a",
    // and two empty parts give "/".
    if (localPart.empty() || localPart.front() != '/') {
        if (target.empty() || target.back() != '/')
            target += '/';
    }
    for (const char ch : localPart) {
        const auto c = static_cast<unsigned char>(ch);
        // "%" and "?" pass unchanged, so escapes already in the key are not escaped twice and its
        // query stays a query. A space (0x20) becomes "%20"; a "#" would otherwise begin a
        // fragment.
        if (c <= 0x20 || c >= 0x7f || c == '#') {
            target += '%';
            target += kHex[c >> 4];
            target += kHex[c & 15];
        } else {
            target += ch;
        }
    }
    return target;
}

bool hasDotSegment(std::string_view localPart)
{
    // Cut before decoding, because an escaped "%3F" belongs to the path and must not end it.
    const std::string_view path = localPart.substr(0, localPart.find_first_of("?#"));
    // Escapes undone once, as nginx does when it normalises a request's path.
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The two hex digits are skipped here and the "%" by the loop. Decoded bytes are not
        // looked at again: "%252e" becomes "%2e", which is no dot.
        if (const int byte = text::percentEscapeAt(path, i); byte >= 0) {
            decoded += static_cast<char>(byte);
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    std::size_t start = 0;
    // "/a/%2e%2e" is by now "/a/.." and splits into "", "a" and "..". The last segment needs no
    // separator after it; start then passes the size and ends the loop.
    while (start <= decoded.size()) {
        std::size_t end = decoded.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = decoded.size();
        const std::string_view segment(decoded.data() + start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

PurgeOutcome sendPurge(const PurgeEndpoint &endpoint, const std::string &target,
                       const std::vector<std::pair<std::string, std::string>> &headers, int timeoutMs,
                       std::string_view method, const std::vector<std::string> &omitted)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string where = target.rfind('/', 0) == 0 ? "http://" + endpoint.hostHeader + target
                                                        : target + " through " + endpoint.hostHeader;
    Fd sock(::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock)
        throw AdminError("The purge request to " + where + " failed: " + errnoText(errno));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&endpoint.address), endpoint.addressLength) != 0) {
        if (errno != EINPROGRESS)
            throw AdminError("The purge request to " + where + " failed: " + errnoText(errno));
        if (!waitFor(sock.get(), POLLOUT, deadline))
            throw AdminError("The purge request to " + where + " failed: no connection within " +
                             std::to_string(timeoutMs) + " ms");
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            throw AdminError("The purge request to " + where + " failed: " + errnoText(err));
    }

    const auto named = [&](std::string_view name) {
        const auto same = [&](std::string_view other) { return asciiEqualNoCase(other, name); };
        return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return same(h.first); }) ||
               std::any_of(omitted.begin(), omitted.end(), same);
    };
    std::string request = std::string(method) + " " + target + " HTTP/1.1\r\n";
    if (!named("Host"))
        request += "Host: " + endpoint.hostHeader + "\r\n";
    if (!named("User-Agent"))
        request += "User-Agent: qorvan-admin\r\n";
    if (!named("Connection"))
        request += "Connection: close\r\n";
    for (const auto &[name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(sock.get(), POLLOUT, deadline))
                throw AdminError("The purge request to " + where + " failed: it could not be sent in time");
            continue;
        }
        if (n < 0)
            throw AdminError("The purge request to " + where + " failed: " + errnoText(errno));
        sent += static_cast<std::size_t>(n);
    }

    // Only the status line matters; the rest of the answer is not read.
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        if (answer.size() > 8192)
            throw AdminError("The purge request to " + where + " got no HTTP answer");
        char buf[1024];
        const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(sock.get(), POLLIN, deadline))
                throw AdminError("The purge request to " + where + " failed: no answer within " +
                                 std::to_string(timeoutMs) + " ms");
            continue;
        }
        if (n < 0)
            throw AdminError("The purge request to " + where + " failed: " + errnoText(errno));
        if (n == 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    std::string statusLine = answer.substr(0, answer.find('\n'));
    if (!statusLine.empty() && statusLine.back() == '\r')
        statusLine.pop_back();
    int status = 0;
    if (statusLine.rfind("HTTP/", 0) == 0) {
        if (const std::size_t sp = statusLine.find(' '); sp != std::string::npos && sp + 4 <= statusLine.size())
            std::from_chars(statusLine.data() + sp + 1, statusLine.data() + sp + 4, status);
    }
    if (status == 200)
        return PurgeOutcome::Purged;
    if (status == 404)
        return PurgeOutcome::NotCached;
    if (status == 0)
        throw AdminError("The purge request to " + where + " got no HTTP answer");
    std::string shown;
    for (const char c : statusLine)
        shown += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) ? '?' : c;
    throw AdminError("The purge request to " + where + " was refused: " + shown);
}

}  // namespace ostrelo::admin::nginx
