#include "admin/daemon/server.h"

#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "admin/base/datahome.h"
#include "automation/errors.h"
#include "automation/rpc.h"
#include "text/utf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrelo::admin::daemon {
namespace {

using namespace std::chrono_literals;
using automation::DispatchPtr;
using automation::ExcepInfo;
using automation::HResult;
using automation::Variant;

constexpr const char *kProgram = "qorvan-gate-admind";
constexpr std::uint32_t kMaxRequest = 1u << 20;

std::string lower(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s)
        out += (c >= u'A' && c <= u'Z') ? static_cast<char>(c - u'A' + 'a') : static_cast<char>(c < 128 ? c : '?');
    return out;
}

std::string peerText(const Peer &p)
{
    return "connection " + std::to_string(p.connection) + " (uid " + std::to_string(p.uid) + ", pid " +
           std::to_string(p.pid) + ")";
}

// The viewer's stream as APIHTTPCacheRead sees it through the server: each Write goes out
// without waiting for the viewer to store the chunk before, up to a few chunks ahead, so that
// reading the file, the transfer and the storing overlap. A failed Write is reported by a later
// one or by finish(), with the viewer's own description.
class PipelinedStream final : public automation::Dispatch {
public:
    static constexpr size_t kAhead = 4;

    explicit PipelinedStream(std::shared_ptr<automation::rpc::RemoteDispatch> stream) : m_stream(std::move(stream)) {}

    HResult getIdOfName(std::u16string_view name, automation::DispId &id) override
    {
        const HResult hr = m_stream->getIdOfName(name, id);
        if (automation::succeeded(hr) && lower(name) == "write")
            m_write = id;
        return hr;
    }

    HResult invoke(automation::DispId id, automation::InvokeKind kind, std::vector<Variant> &args, Variant &result,
                   ExcepInfo &excep) override
    {
        automation::rpc::Channel &channel = m_stream->channelRef();
        const bool byValue = std::none_of(args.begin(), args.end(), [](const Variant &a) { return a.isByRef(); });
        if (id != m_write || kind != automation::InvokeKind::Method || !byValue) {
            const HResult earlier = channel.settle(0, excep);
            if (automation::failed(earlier))
                return earlier;
            return m_stream->invoke(id, kind, args, result, excep);
        }
        HResult hr = channel.settle(kAhead - 1, excep);
        if (automation::failed(hr))
            return hr;
        hr = channel.post(m_stream->id(), id, kind, args);
        return hr;
    }

    HResult finish(ExcepInfo &excep) { return m_stream->channelRef().settle(0, excep); }

private:
    std::shared_ptr<automation::rpc::RemoteDispatch> m_stream;
    automation::DispId m_write = -1;
};

class Gate final : public automation::Dispatch {
public:
    Gate(DispatchPtr inner, Peer peer, const ServerOptions &options, LogonThrottle &throttle)
        : m_inner(std::move(inner)), m_peer(peer), m_options(options), m_throttle(throttle)
    {
    }

    HResult getIdOfName(std::u16string_view name, automation::DispId &id) override
    {
        const HResult hr = m_inner->getIdOfName(name, id);
        if (automation::succeeded(hr))
            m_names[id] = lower(name);
        return hr;
    }

    HResult invoke(automation::DispId id, automation::InvokeKind kind, std::vector<Variant> &args, Variant &result,
                   ExcepInfo &excep) override
    {
        const auto it = m_names.find(id);
        const std::string name = it == m_names.end() ? std::string() : it->second;
        try {
            if (name == "apilogon")
                return logon(id, kind, args, result, excep);
            if (!m_loggedOn)
                throw automation::AutomationException("Not logged on: call APILogon first");
            if (name == "apihttpcacheview")
                checkView(args);
        } catch (const automation::AutomationException &e) {
            excep.code = e.code();
            excep.description = text::toUtf16(e.what());
            logFailure(name, excep, automation::DispE_Exception);
            return automation::DispE_Exception;
        }
        const HResult hr = name == "apihttpcacheread" || name == "apihttpcachereadstored"
                               ? read(id, kind, args, result, excep)
                               : m_inner->invoke(id, kind, args, result, excep);
        if (automation::failed(hr))
            logFailure(name, excep, hr);
        return hr;
    }

private:
    // APIHTTPCacheRead with the viewer's stream written ahead (PipelinedStream); the stream the
    // viewer passed is what its variable holds afterwards, as without the server.
    HResult read(automation::DispId id, automation::InvokeKind kind, std::vector<Variant> &args, Variant &result,
                 ExcepInfo &excep)
    {
        std::shared_ptr<automation::rpc::RemoteDispatch> remote;
        if (args.size() == 2 && args[1].deref().isObject())
            remote = std::dynamic_pointer_cast<automation::rpc::RemoteDispatch>(args[1].deref().object());
        if (!remote)
            return m_inner->invoke(id, kind, args, result, excep);
        const Variant original = args[1].deref();
        auto pipelined = std::make_shared<PipelinedStream>(remote);
        args[1].deref().assign(Variant(automation::DispatchPtr(pipelined)));
        HResult hr = m_inner->invoke(id, kind, args, result, excep);
        ExcepInfo late;
        const HResult lateHr = pipelined->finish(late);
        args[1].deref().assign(original);
        if (automation::succeeded(hr) && automation::failed(lateHr)) {
            // The words the object uses for a Write that failed.
            std::string handle;
            try {
                handle = std::to_string(args[0].deref().toInt64());
            } catch (const std::exception &) {
            }
            const std::string why =
                late.description ? text::toUtf8(*late.description) : automation::messageForCode(lateHr);
            excep = {};
            excep.code = automation::E_Fail;
            excep.description = text::toUtf16("Writing cache object " + handle + " into the stream failed: " + why);
            hr = automation::DispE_Exception;
        }
        return hr;
    }


    HResult logon(automation::DispId id, automation::InvokeKind kind, std::vector<Variant> &args, Variant &result,
                  ExcepInfo &excep)
    {
        m_loggedOn = false;
        const auto wait = m_throttle.waitFor(m_peer.uid);
        if (wait > 0ms)
            std::this_thread::sleep_for(wait);
        const HResult hr = m_inner->invoke(id, kind, args, result, excep);
        if (automation::succeeded(hr)) {
            m_loggedOn = true;
            m_throttle.succeeded(m_peer.uid);
            logLine(peerText(m_peer) + ": logon succeeded");
        } else {
            const auto next = m_throttle.failed(m_peer.uid);
            const std::string why =
                excep.description ? text::toUtf8(*excep.description) : automation::messageForCode(hr);
            logLine(peerText(m_peer) + ": logon failed: " + why + "; the next logon of uid " +
                    std::to_string(m_peer.uid) + " waits " + std::to_string(next.count()) + " ms");
        }
        return hr;
    }

    void checkView(const std::vector<Variant> &args) const
    {
        if (args.size() != 5)
            return;  // the object answers a wrong count itself
        if (const std::u16string *mask = args[0].deref().textIfText(); mask && mask->size() > m_options.maxMaskLength)
            throw automation::AutomationException("The query mask is " + std::to_string(mask->size()) +
                                                  " characters long; the server takes masks of up to " +
                                                  std::to_string(m_options.maxMaskLength) + " characters");
        std::int64_t start = 0, end = 0;
        try {
            start = args[3].deref().toInt64();
            end = args[4].deref().toInt64();
        } catch (const std::exception &) {
            return;  // the object words a bad index itself
        }
        if (end >= start && end - start >= m_options.maxPageObjects)
            throw automation::AutomationException(
                "A page of " + std::to_string(end - start + 1) + " objects was asked for; the server sends at most " +
                std::to_string(m_options.maxPageObjects) + " objects per call");
    }

    void logFailure(const std::string &name, const ExcepInfo &excep, HResult hr) const
    {
        const std::string why = excep.description ? text::toUtf8(*excep.description) : automation::messageForCode(hr);
        logLine(peerText(m_peer) + ": " + (name.empty() ? std::string("a call") : name) + " failed: " + why);
    }

    DispatchPtr m_inner;
    Peer m_peer;
    const ServerOptions &m_options;
    LogonThrottle &m_throttle;
    bool m_loggedOn = false;
    std::map<automation::DispId, std::string> m_names;
};

std::optional<gid_t> groupId(const std::string &name)
{
    std::vector<char> buf(16384);
    group gr{};
    group *out = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out) != 0 || !out)
        return std::nullopt;
    return out->gr_gid;
}

bool inGroup(uid_t uid, gid_t primary, gid_t wanted)
{
    if (primary == wanted)
        return true;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *out = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out)
        return false;
    if (out->pw_gid == wanted)
        return true;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(out->pw_name, out->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(out->pw_name, out->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(n));
    return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

// Answers a peer that may not connect and lets it read the answer before the socket closes.
void refuse(int fd)
{
    std::string text = "Access is denied";
    std::vector<std::uint8_t> frame(4 + 1 + 4 + 4 + 4 + text.size());
    const auto len = static_cast<std::uint32_t>(frame.size() - 4);
    const auto hr = automation::E_AccessDenied;
    const std::uint32_t zero = 0, n = static_cast<std::uint32_t>(text.size());
    std::memcpy(frame.data(), &len, 4);
    frame[4] = static_cast<std::uint8_t>(automation::rpc::FrameType::HelloReply);
    std::memcpy(frame.data() + 5, &hr, 4);
    std::memcpy(frame.data() + 9, &zero, 4);
    std::memcpy(frame.data() + 13, &n, 4);
    std::memcpy(frame.data() + 17, text.data(), text.size());
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Read what the peer still sends (its hello), a little and not for long, so that it sees
    // the answer rather than a reset.
    char sink[4096];
    size_t total = 0;
    for (int round = 0; round < 16 && total < (64u << 10); ++round) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            break;
        const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
        if (r <= 0)
            break;
        total += static_cast<size_t>(r);
    }
    ::close(fd);
}

void handleConnection(int fd, Peer peer, const ServerOptions &options, LogonThrottle &throttle)
{
    if (const auto why = refusePeer(peer, options)) {
        logLine(peerText(peer) + ": refused: " + *why);
        refuse(fd);
        return;
    }
    auto channel = std::make_shared<automation::rpc::Channel>(fd, automation::rpc::defaultTimeoutMs());
    // A call's arguments are a mask, a password, numbers: a megabyte is ample.
    channel->setMaxIncoming(kMaxRequest);
    std::string why;
    const bool ok = channel->acceptHello(
        [&](const std::string &clsid, DispatchPtr &out, std::string &refusal) -> HResult {
            if (clsid != kAdminClsid) {
                refusal = "This server serves " + std::string(kAdminProgId) + " only, not the class " + clsid;
                return automation::RegDbE_ClassNotReg;
            }
            out = makeGate(std::make_shared<AdminObject>(options.home), peer, options, throttle);
            return automation::S_Ok;
        },
        why);
    if (!ok) {
        logLine(peerText(peer) + ": no object: " + why);
        return;
    }
    logLine(peerText(peer) + ": accepted");
    why = channel->serve();
    if (!why.empty())
        logLine(peerText(peer) + ": ended: " + why);
}

}  // namespace

std::chrono::milliseconds LogonThrottle::waitFor(uid_t uid) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_records.find(uid);
    if (it == m_records.end())
        return 0ms;
    const auto now = Clock::now();
    return it->second.until > now ? std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now) : 0ms;
}

std::chrono::milliseconds LogonThrottle::failed(uid_t uid)
{
    std::lock_guard lock(m_mutex);
    Record &r = m_records[uid];
    ++r.failures;
    auto delay = m_base;
    for (unsigned i = 1; i < r.failures && delay < m_cap; ++i)
        delay *= 2;
    delay = std::min(delay, m_cap);
    r.until = Clock::now() + delay;
    return delay;
}

void LogonThrottle::succeeded(uid_t uid)
{
    std::lock_guard lock(m_mutex);
    m_records.erase(uid);
}

void logLine(const std::string &line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    std::fflush(stderr);
}

DispatchPtr makeGate(DispatchPtr inner, Peer peer, const ServerOptions &options, LogonThrottle &throttle)
{
    return std::make_shared<Gate>(std::move(inner), peer, options, throttle);
}

std::optional<std::string> refusePeer(const Peer &peer, const ServerOptions &options)
{
    if (peer.uid == ::geteuid() || peer.uid == 0)
        return std::nullopt;
    if (options.group.empty())
        return "uid " + std::to_string(peer.uid) + " is not the server's account";
    const auto gid = groupId(options.group);
    if (!gid)
        return "the group " + options.group + " does not exist";
    if (inGroup(peer.uid, peer.gid, *gid))
        return std::nullopt;
    return "uid " + std::to_string(peer.uid) + " is not a member of the group " + options.group;
}

int activatedSocket()
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(fds, nullptr, 10) < 1)
        return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int kFirst = 3;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return -1;
    return kFirst;
}

int listenOn(const std::filesystem::path &path, const std::string &group)
{
    auto addressOf = [](const std::string &p) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (p.empty() || p.size() >= sizeof addr.sun_path)
            throw AdminError("The socket path '" + p + "' is too long for a Unix domain socket");
        std::memcpy(addr.sun_path, p.data(), p.size());
        return addr;
    };
    const std::string p = path.string();
    const sockaddr_un addr = addressOf(p);
    // Bound under a name of its own and renamed into place once it listens: a client never
    // finds the socket before it can connect.
    const std::string temporary = p + ".new" + std::to_string(::getpid());
    const sockaddr_un tempAddr = addressOf(temporary);
    std::optional<gid_t> gid;
    if (!group.empty()) {
        gid = groupId(group);
        if (!gid)
            throw AdminError("The group " + group + " does not exist");
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw AdminError("Cannot make a socket: " + errnoText(errno));
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ::close(fd);
            throw AdminError("'" + p + "' exists and is not a socket; not replacing it");
        }
        // A socket file that nobody listens on is left over; one that answers is another server's.
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 || errno != ECONNREFUSED) {
            ::close(fd);
            throw AdminError("Another server listens on '" + p + "' already");
        }
        ::close(fd);
        ::unlink(p.c_str());
        return listenOn(path, group);
    }
    auto failWith = [&](const std::string &what) -> int {
        const int err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw AdminError(what + ": " + errnoText(err));
    };
    ::unlink(temporary.c_str());
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&tempAddr), sizeof tempAddr);
    ::umask(old);
    if (rc != 0)
        return failWith("Cannot listen on '" + p + "'");
    if (gid && (::chown(temporary.c_str(), static_cast<uid_t>(-1), *gid) != 0 || ::chmod(temporary.c_str(), 0660) != 0))
        return failWith("Cannot give '" + p + "' to the group " + group);
    if (::listen(fd, 64) != 0)
        return failWith("Cannot listen on '" + p + "'");
    if (::rename(temporary.c_str(), p.c_str()) != 0)
        return failWith("Cannot put the socket in place at '" + p + "'");
    return fd;
}

void serve(int listenFd, const ServerOptions &options)
{
    static LogonThrottle throttle(options.logonDelayBase, options.logonDelayCap);
    static std::atomic<size_t> active{0};
    static std::atomic<std::int64_t> lastSeen{0};
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    lastSeen = now();
    std::uint64_t next = 1;
    for (;;) {
        if (options.idleExit.count() > 0) {
            pollfd p{listenFd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 1000);
            if (ready <= 0) {
                if (active.load() == 0 && now() - lastSeen.load() >= options.idleExit.count()) {
                    logLine("no client for " + std::to_string(options.idleExit.count()) + " s: ending");
                    return;
                }
                continue;
            }
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                logLine(std::string("cannot accept a connection: ") + errnoText(errno));
                std::this_thread::sleep_for(100ms);
                continue;
            }
            throw AdminError(std::string("Cannot accept connections: ") + errnoText(errno));
        }
        Peer peer;
        peer.connection = next++;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            logLine("connection " + std::to_string(peer.connection) + ": no peer credentials: " + errnoText(errno));
            ::close(fd);
            continue;
        }
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        peer.pid = cred.pid;
        if (active.load() >= options.maxClients) {
            logLine(peerText(peer) + ": refused: already serving " + std::to_string(options.maxClients) + " clients");
            ::close(fd);
            continue;
        }
        ++active;
        lastSeen = now();
        std::thread([fd, peer, &options, now] {
            try {
                handleConnection(fd, peer, options, throttle);
            } catch (const std::exception &e) {
                logLine(peerText(peer) + ": ended: " + e.what());
            }
            lastSeen = now();
            --active;
        }).detach();
    }
}

}  // namespace ostrelo::admin::daemon
