/*
 * Serves administration objects over a Unix domain socket, one object and one detached thread per
 * connection. serve() accepts a client, reads its uid from the socket, turns it away or counts it
 * in, and starts serveConnection, which puts a Gate between the client's channel and the object.
 * The Gate holds back calls until a logon succeeded, limits page requests and speeds up cache
 * reads through PipelinedStream. A single LogonThrottle is shared by the connections, so that
 * delays follow the uid and not the connection. The socket itself comes from activatedSocket or
 * listenOn, and log output goes through logLine.
 */
#include "admin/daemon/server.h"

#include "admin/object/adminclass.h"
#include "admin/object/adminobject.h"
#include "adminprotocol.h"
#include "admin/base/datahome.h"
#include "automation/errors.h"
#include "automation/rpc.h"
#include "text/utf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <grp.h>
#include <poll.h>
#include <pthread.h>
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

// Folds ASCII letters alone and turns any character from 128 up into '?', which is enough to
// compare against method names in ASCII.
std::string lower(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s)
        out += (c >= u'A' && c <= u'Z') ? static_cast<char>(c - u'A' + 'a') : static_cast<char>(c < 128 ? c : '?');
    return out;
}

// A method's name as the gate keeps it: lower case, as a client may spell it in any case.
template <std::size_t N>
std::string lowered(const protocol::Name<N> &method)
{
    return lower(method.u16());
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
        // The id of Write belongs to the viewer's object, so it is picked up as the lookup passes
        // through, whatever case the caller used.
        const HResult hr = m_stream->getIdOfName(name, id);
        if (automation::succeeded(hr) && lower(name) == "write")
            m_write = id;
        return hr;
    }

    HResult invoke(automation::DispId id, automation::InvokeKind kind, std::vector<Variant> &args, Variant &result,
                   ExcepInfo &excep) override
    {
        automation::rpc::Channel &channel = m_stream->channelRef();
        // A posted call has nobody waiting for its answer, so an argument passed by reference
        // could not be written back; such calls take the waiting path.
        const bool byValue = std::none_of(args.begin(), args.end(), [](const Variant &a) { return a.isByRef(); });
        if (id != m_write || kind != automation::InvokeKind::Method || !byValue) {
            // Any other call first waits for the posted Writes, which keeps the order the caller
            // intended, and gives way to the error of an earlier Write.
            const HResult earlier = channel.settle(0, excep);
            if (automation::failed(earlier))
                return earlier;
            return m_stream->invoke(id, kind, args, result, excep);
        }
        // Waits until at most three Writes are unanswered, so that the one posted next makes four.
        // An error found here belongs to an earlier chunk, and the current chunk is then not sent.
        HResult hr = channel.settle(kAhead - 1, excep);
        if (automation::failed(hr))
            return hr;
        // Success means the chunk was posted, not that the viewer stored it; result stays as the
        // caller passed it.
        hr = channel.post(m_stream->id(), id, kind, args);
        return hr;
    }

    // Waits for the Writes still unanswered. Without this call after the last Write, a failure
    // among the final chunks would go unreported.
    HResult finish(ExcepInfo &excep) { return m_stream->channelRef().settle(0, excep); }

private:
    std::shared_ptr<automation::rpc::RemoteDispatch> m_stream;
    // Holds -1, the id Automation uses for an unknown name, until Write has been looked up; calls
    // made before that are not posted.
    automation::DispId m_write = -1;
};

// Stands in front of one connection's object and decides which calls reach it. Before a successful
// logon the logon method alone gets through; afterwards page requests are checked against the
// server's limits, cache reads are run with a pipelined stream, and other calls pass unchanged. It
// keeps references to the options and the throttle, so both must outlive it.
class Gate final : public automation::Dispatch {
public:
    Gate(DispatchPtr inner, Peer peer, const ServerOptions &options, LogonThrottle &throttle,
         std::shared_ptr<std::atomic<bool>> loggedOn)
        : m_inner(std::move(inner)), m_peer(peer), m_options(options), m_throttle(throttle),
          m_loggedOnFlag(std::move(loggedOn))
    {
        // A client may invoke a method by its dispatch id without asking for it first: the
        // gate knows every id of the methods it guards from the start, so no check depends on
        // how the client found the method.
        for (const std::u16string_view known : protocol::kMethods) {
            automation::DispId id = 0;
            if (automation::succeeded(m_inner->getIdOfName(known, id)))
                m_names[id] = lower(known);
        }
    }

    HResult getIdOfName(std::u16string_view name, automation::DispId &id) override
    {
        // Looking up a name needs no logon, since a client has to find the id of APILogon first.
        return m_inner->getIdOfName(name, id);
    }

    HResult invoke(automation::DispId id, automation::InvokeKind kind, std::vector<Variant> &args, Variant &result,
                   ExcepInfo &excep) override
    {
        const auto it = m_names.find(id);
        // An id outside the known methods gets an empty name: it still needs a logon, and the
        // object then answers it.
        const std::string name = it == m_names.end() ? std::string() : it->second;
        try {
            if (name == lowered(protocol::APILogon))
                return logon(id, kind, args, result, excep);
            if (!m_loggedOn)
                throw automation::AutomationException("Not logged on: call APILogon first");
            if (name == lowered(protocol::APIHTTPCacheView))
                checkView(args);
        } catch (const automation::AutomationException &e) {
            // Turns the gate's own refusals into the form a failing object uses, so that the
            // client receives code and description as a normal exception result.
            excep.code = e.code();
            excep.description = text::toUtf16(e.what());
            logFailure(name, excep, automation::DispE_Exception);
            return automation::DispE_Exception;
        }
        // These calls run outside the try block above; it covers the logon and the gate's own
        // checks.
        const HResult hr = name == lowered(protocol::APIHTTPCacheRead) || name == lowered(protocol::APIHTTPCacheReadStored)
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
        // Just a stream that lives at the far end of a channel gains from writing ahead; a
        // missing, local or different object goes to the inner object as it is.
        if (args.size() == 2 && args[1].deref().isObject())
            remote = std::dynamic_pointer_cast<automation::rpc::RemoteDispatch>(args[1].deref().object());
        if (!remote)
            return m_inner->invoke(id, kind, args, result, excep);
        // Kept to be put back after the call, because args[1] may refer to the caller's variable,
        // which would otherwise be left holding the wrapper.
        const Variant original = args[1].deref();
        auto pipelined = std::make_shared<PipelinedStream>(remote);
        args[1].deref().assign(Variant(automation::DispatchPtr(pipelined)));
        HResult hr = m_inner->invoke(id, kind, args, result, excep);
        ExcepInfo late;
        // Runs even when the read failed, so that answers to posted Writes are collected before
        // the connection goes on to its next call.
        const HResult lateHr = pipelined->finish(late);
        args[1].deref().assign(original);
        // The object believed its last Writes had succeeded, so the late error replaces its
        // success. If the object failed by itself, its own error stands.
        if (automation::succeeded(hr) && automation::failed(lateHr)) {
            // The words the object uses for a Write that failed.
            std::string handle;
            // The handle serves the message alone; if it is not a number, the text goes without it
            // rather than hiding the real error.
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


    // Lets one logon per uid run at a time and makes it sit out the delay earned by earlier
    // failures. The steps are: take the uid's turn, wait, take a password check slot, ask the
    // object, then record the outcome. Turns and delays go by uid, so opening more connections
    // gains a client no extra attempts.
    HResult logon(automation::DispId id, automation::InvokeKind kind, std::vector<Variant> &args, Variant &result,
                  ExcepInfo &excep)
    {
        // Comes before anything that can fail: a repeated logon that is refused or wrong leaves
        // the connection logged off.
        setLoggedOn(false);
        // Long enough for the logon before in line to pass its delay at the cap, short enough
        // for the client to hear the refusal before its own wait for the answer ends.
        const auto patience = std::min<std::chrono::milliseconds>(m_options.logonDelayCap + 5s, 20s);
        // With a delay cap of 8 s the wait is at most 13 s; with a cap of 30 s it would be 35 s
        // and is cut to 20 s.
        if (!m_throttle.enter(m_peer.uid, patience))
            throw automation::AutomationException("Another logon of this account is in progress; try again later");
        // Gives the turn back on each way out, exceptions included; otherwise later logons of this
        // uid would run out of patience.
        struct Turn {
            LogonThrottle &throttle;
            uid_t uid;
            ~Turn() { throttle.leave(uid); }
        } turn{m_throttle, m_peer.uid};
        // Read after the turn was taken, so that a failure of the logon before in line is already
        // counted.
        const auto wait = m_throttle.waitFor(m_peer.uid);
        if (wait > 0ms)
            std::this_thread::sleep_for(wait);
        // Taken after the sleep, so that a delayed logon does not hold a check slot while it
        // merely waits.
        m_throttle.startCheck();
        const HResult hr = m_inner->invoke(id, kind, args, result, excep);
        m_throttle.endCheck();
        if (automation::succeeded(hr)) {
            setLoggedOn(true);
            m_throttle.succeeded(m_peer.uid);
            logLine(peerText(m_peer) + ": logon succeeded");
        } else {
            // Whatever made the call fail counts as a failed logon, not just a wrong password.
            const auto next = m_throttle.failed(m_peer.uid);
            const std::string why =
                excep.description ? text::toUtf8(*excep.description) : automation::messageForCode(hr);
            logLine(peerText(m_peer) + ": logon failed: " + logText(why) + "; the next logon of uid " +
                    std::to_string(m_peer.uid) + " waits " + std::to_string(next.count()) + " ms");
        }
        return hr;
    }

    // Keeps the gate's own flag and the one shared with serveConnection in step; the latter
    // chooses between the logon deadline and the idle timeout.
    void setLoggedOn(bool on)
    {
        m_loggedOn = on;
        if (m_loggedOnFlag)
            *m_loggedOnFlag = on;
    }

    // Refuses an overlong query mask or too large a page before the object does any work. The
    // range includes both ends: with a limit of 500, 0 to 499 passes, as the distance is 499, and
    // 0 to 500 is refused as 501 objects. An end before the start is left to the object.
    void checkView(const std::vector<Variant> &args) const
    {
        if (args.size() != 5)
            return;  // the object answers a wrong count itself
        // A mask that is not text is skipped here and judged by the object.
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
        // In unsigned arithmetic: the distance between the ends of the whole 64-bit range fits.
        if (end >= start && static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start) >=
                                static_cast<std::uint64_t>(m_options.maxPageObjects))
            throw automation::AutomationException(
                "A page of " + std::to_string(static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start) + 1) +
                " objects was asked for; the server sends at most " +
                std::to_string(m_options.maxPageObjects) + " objects per call");
    }

    // A description given by the failing call is preferred to the general message for its code;
    // both pass through logText, as they may quote what the client sent.
    void logFailure(const std::string &name, const ExcepInfo &excep, HResult hr) const
    {
        const std::string why = excep.description ? text::toUtf8(*excep.description) : automation::messageForCode(hr);
        logLine(peerText(m_peer) + ": " + (name.empty() ? std::string("a call") : name) + " failed: " + logText(why));
    }

    DispatchPtr m_inner;
    Peer m_peer;
    // A reference, not a copy: the options must live as long as the connection.
    const ServerOptions &m_options;
    LogonThrottle &m_throttle;
    bool m_loggedOn = false;
    // May be null, as it is for gates from makeGate; m_loggedOn is what the checks rely on.
    std::shared_ptr<std::atomic<bool>> m_loggedOnFlag;
    // Filled in the constructor and not changed later: dispatch id to lower-case name, for those
    // known methods the object has.
    std::map<automation::DispId, std::string> m_names;
};

// A missing group and a failed lookup both give nullopt, and both callers take that as a refusal
// or an error, not as access.
std::optional<gid_t> groupId(const std::string &name)
{
    std::vector<char> buf(16384);
    group gr{};
    group *out = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out) != 0 || !out)
        return std::nullopt;
    return out->gr_gid;
}

// Checks from cheap to costly: the peer's group from its socket, its primary group in the account
// database, then its full group list there. As the list comes from the database and not from the
// peer's process, a new member need not log in again. An unknown uid is not a member.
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
    // When the array is too small, getgrouplist fails and puts the needed count in n, so a second
    // try with that size follows.
    if (::getgrouplist(out->pw_name, out->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(out->pw_name, out->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(n));
    return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}

// Answers a hello that has not been read yet with a refusal and closes: a peer that is turned
// away costs the server nothing more. The client reads the answer from its side of the socket
// even after the close.
void refuse(int fd, HResult hr, const std::string &text)
{
    // The frame is its length, a type byte, the code, a zero field, the text's length and the
    // text. The length leaves out its own four bytes: "Access is denied" has 16, so the frame
    // takes 33 bytes and the length says 29. Numbers are in the machine's byte order, which both
    // ends of a Unix socket share.
    std::vector<std::uint8_t> frame(4 + 1 + 4 + 4 + 4 + text.size());
    const auto len = static_cast<std::uint32_t>(frame.size() - 4);
    const std::uint32_t zero = 0, n = static_cast<std::uint32_t>(text.size());
    std::memcpy(frame.data(), &len, 4);
    frame[4] = static_cast<std::uint8_t>(automation::rpc::FrameType::HelloReply);
    std::memcpy(frame.data() + 5, &hr, 4);
    std::memcpy(frame.data() + 9, &zero, 4);
    std::memcpy(frame.data() + 13, &n, 4);
    std::memcpy(frame.data() + 17, text.data(), text.size());
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

// Serving threads nest one call per level (kMaxNesting), each a few kilobytes of frames, plus
// what the store and the password check need below them; the default of 8 MiB was a limit
// never reached, this one is sized for the bound.
constexpr size_t kConnectionStack = 2u << 20;

// 0, or the error that kept the thread from starting.
int startThread(std::function<void()> body)
{
    // pthread_create passes a single pointer, so the body moves to the heap. The new thread owns
    // it from its first line; if no thread starts, it is deleted here.
    auto *owned = new std::function<void()>(std::move(body));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    // Nobody joins these threads; serve() follows them through its counters instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, &attr,
        [](void *arg) -> void * {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(arg));
            (*f)();
            return nullptr;
        },
        owned);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        delete owned;
    // This is an error number returned by pthread_create itself; errno is not involved.
    return rc;
}

}  // namespace

// Runs one connection from hello to end on the calling thread. The hello names a class, and a
// match creates the object and the gate around it; then calls are served until the client leaves
// or a time limit passes. Failures are logged here, and the caller gets no result.
void serveConnection(int fd, Peer peer, const ServerOptions &options, LogonThrottle &throttle)
{
    const auto started = std::chrono::steady_clock::now();
    // One deadline covers the hello and the logon together: of 10000 ms, a hello that took 3000
    // leaves 7000 for logging on.
    const auto logonBy = started + options.logonTimeout;
    auto untilLogonEnds = [&] {
        // Rounded up, so that the last part of a millisecond does not become a zero wait before
        // the deadline; after it the result is 0, not negative.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(logonBy - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    };
    auto channel = std::make_shared<automation::rpc::Channel>(fd, automation::rpc::defaultTimeoutMs());
    // A call's arguments are a mask, a password, numbers: a megabyte is ample.
    channel->setMaxIncoming(kMaxRequest);
    // Shared because the gate sets it during a logon while the callback given to serve() below
    // reads it.
    auto loggedOn = std::make_shared<std::atomic<bool>>(false);
    std::string why;
    const bool ok = channel->acceptHello(
        [&](const std::string &clsid, DispatchPtr &out, std::string &refusal) -> HResult {
            if (clsid != kAdminClsid) {
                refusal = "This server serves " + std::string(kAdminProgId) + " only, not the class " + clsid;
                return automation::RegDbE_ClassNotReg;
            }
            // Each connection gets an object of its own on the same store folder, so the logon
            // state is not shared between clients.
            auto object = std::make_shared<AdminObject>(options.home);
            object->setNoteSink([peer](const std::string &note) { logLine(peerText(peer) + ": " + logText(note)); });
            out = std::make_shared<Gate>(std::move(object), peer, options, throttle, loggedOn);
            return automation::S_Ok;
        },
        why, std::max(untilLogonEnds(), 1));
    if (!ok) {
        logLine(peerText(peer) + ": no object: " + logText(why));
        return;
    }
    logLine(peerText(peer) + ": accepted");
    // A callback instead of a fixed number, as the limit changes with the logon: before it, what
    // is left until the deadline; after it, the full idle timeout, with -1 for no limit. Seconds
    // become milliseconds, capped at INT_MAX.
    why = channel->serve([&] {
        if (*loggedOn)
            return options.idleTimeout.count() > 0
                       ? static_cast<int>(std::min<std::int64_t>(options.idleTimeout.count() * 1000, INT_MAX))
                       : -1;
        return untilLogonEnds();
    });
    if (channel->timedOut()) {
        if (*loggedOn)
            logLine(peerText(peer) + ": closed: no call for " + std::to_string(options.idleTimeout.count()) + " s");
        else
            logLine(peerText(peer) + ": closed: not logged on within " +
                    std::to_string(options.logonTimeout.count()) + " ms");
    } else if (!why.empty()) {
        logLine(peerText(peer) + ": ended: " + logText(why));
    }
}

// With maxChecks at 0, there is one password check slot per hardware thread, and at least one,
// since hardware_concurrency may answer 0.
LogonThrottle::LogonThrottle(std::chrono::milliseconds base, std::chrono::milliseconds cap, size_t maxChecks)
    : m_base(base), m_cap(cap),
      m_freeChecks(maxChecks > 0 ? maxChecks : std::max(1u, std::thread::hardware_concurrency()))
{
}

// Waits up to patience for the uid's turn; false means it was not obtained, and then leave() must
// not be called, as it would end the turn of somebody else.
bool LogonThrottle::enter(uid_t uid, std::chrono::milliseconds patience)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, patience, [&] { return !m_inProgress.count(uid); }))
        return false;
    m_inProgress.insert(uid);
    return true;
}

void LogonThrottle::leave(uid_t uid)
{
    {
        std::lock_guard lock(m_mutex);
        m_inProgress.erase(uid);
    }
    // One condition variable serves the waiters for a turn, for whichever uid, and those for a
    // check slot. Waking a single thread could pick one whose condition is still false.
    m_changed.notify_all();
}

// Limits how many password checks run at once over all accounts. It waits without a time limit and
// is paired with endCheck().
void LogonThrottle::startCheck()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_freeChecks > 0; });
    --m_freeChecks;
}

void LogonThrottle::endCheck()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_freeChecks;
    }
    m_changed.notify_all();
}

// Tells how long the uid still has to wait and leaves the sleeping to the caller, so the mutex is
// not held meanwhile. Rounding up keeps the caller from starting early.
std::chrono::milliseconds LogonThrottle::waitFor(uid_t uid) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_records.find(uid);
    if (it == m_records.end())
        return 0ms;
    const auto now = Clock::now();
    return it->second.until > now ? std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now) : 0ms;
}

// Doubles the delay with each failure in a row, up to the cap. With a base of 500 ms and a cap of
// 3000, the failures give 500, 1000, 2000 and then 3000, cut from 4000. The loop stops at the cap,
// so a long row of failures does not overflow the delay.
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
    // Forgets the whole record, so the next failure starts again from the base delay.
    m_records.erase(uid);
}

// Makes text fit for one log line: well-formed UTF-8 stays, while control characters and stray
// bytes become codes such as \x0A for a line feed. That way text from a client cannot begin a log
// line of its own. A backslash passes unchanged, so applying this twice gives the same as once.
std::string logText(std::string_view s, size_t limit)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The length of a well-formed UTF-8 sequence at i, 0 when there is none.
        size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // Takes the payload bits of the lead byte; each following byte adds six. For C3 A9 that is
        // 3, then 3 * 64 + 41 = 233, or U+00E9.
        std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1Fu : len == 3 ? c & 0x0Fu : c & 0x07u;
        for (size_t k = 1; k < len; ++k) {
            // Past the end of the text b is 0, which is no continuation byte, so a sequence cut
            // short counts as malformed.
            const auto b = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
            if ((b & 0xC0) != 0x80) {
                len = 0;
                break;
            }
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // Drops what has the right shape but is not valid: overlong forms, surrogates and values
        // above U+10FFFF.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            len = 0;
        std::string piece;
        if (len == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            // A C1 control as its code, a stray byte as itself.
            const unsigned v = len == 0 ? c : cp;
            piece = {'\\', 'x', kHex[v >> 4], kHex[v & 15]};
            // After a malformed start just one byte is skipped, so a good sequence right behind it
            // is still recognised.
            len = len == 0 ? 1 : len;
        } else {
            piece.assign(s.substr(i, len));
        }
        // Tested per piece, so neither a character nor an escape is cut in half. The dots come on
        // top of the limit.
        if (out.size() + piece.size() > limit) {
            out += "...";
            break;
        }
        out += piece;
        i += len;
    }
    return out;
}

// Escapes the whole line once more, which covers callers that pass their text raw. The mutex keeps
// lines from different connection threads apart.
void logLine(const std::string &line)
{
    const std::string shown = logText(line, SIZE_MAX);
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%s: %s\n", kProgram, shown.c_str());
    std::fflush(stderr);
}

// Builds a gate without a connection behind it: no shared flag is passed, and the checks work the
// same.
DispatchPtr makeGate(DispatchPtr inner, Peer peer, const ServerOptions &options, LogonThrottle &throttle)
{
    return std::make_shared<Gate>(std::move(inner), peer, options, throttle, nullptr);
}

// Gives the reason for turning a peer away, or nullopt to let it in. The server's own account and
// root pass without a group. The group is looked up on each call, so changed memberships count
// without a restart. The reason is meant for the log; serve() tells the peer merely that access is
// denied.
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

// Follows the service manager's socket activation protocol: LISTEN_PID names the process the
// sockets are for, LISTEN_FDS how many there are, and they begin at descriptor 3. Only the first
// is used. Variables inherited from another process fail the pid test, and -1 makes the caller
// open its own socket.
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
    // The variables alone are not enough: descriptor 3 has to be a socket that is already
    // listening, as serve() goes straight to accepting.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return -1;
    return kFirst;
}

// Makes the listening socket at path and returns its descriptor. First it clears the path,
// removing a socket that refuses connections and throwing for anything else found there; then it
// binds under a temporary name, sets the group and mode, listens, and renames. Clients hence meet
// a socket with its final rights.
int listenOn(const std::filesystem::path &path, const std::string &group)
{
    auto addressOf = [](const std::string &p) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for a closing zero byte, which the zeroed structure supplies.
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
    // The temporary name is the longer one and so sets the real limit: ".new1234" takes 8 more
    // characters. It is checked before anything on disk changes.
    const sockaddr_un tempAddr = addressOf(temporary);
    std::optional<gid_t> gid;
    if (!group.empty()) {
        gid = groupId(group);
        if (!gid)
            throw AdminError("The group " + group + " does not exist");
    }
    // What is at the path already: nothing, a socket that nobody listens on (left over, removed),
    // or something that is not to be replaced. A server that starts there meanwhile may bring
    // a socket back after its removal, a few times at most.
    for (int round = 0;; ++round) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link at the path is seen as itself and
        // refused below as not a socket.
        if (::lstat(p.c_str(), &st) != 0)
            break;
        if (!S_ISSOCK(st.st_mode))
            throw AdminError("'" + p + "' exists and is not a socket; not replacing it");
        const std::string owner = st.st_uid == ::geteuid() ? std::string() : " of uid " + std::to_string(st.st_uid);
        // Reached after three removals, in rounds 0 to 2; it keeps two starting servers from
        // deleting each other's sockets without end.
        if (round >= 3)
            throw AdminError("The socket" + owner + " at '" + p + "' came back after each removal: another server " +
                             "is starting there");
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            throw AdminError("Cannot make a socket: " + errnoText(errno));
        int rc;
        do
            rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        while (rc != 0 && errno == EINTR);
        // Saved before close(), which may change errno.
        const int err = rc == 0 ? 0 : errno;
        ::close(probe);
        // A full queue of waiting clients is a listening server too.
        if (err == 0 || err == EAGAIN)
            throw AdminError("Another server listens on '" + p + "' already");
        if (err == EACCES || err == EPERM)
            throw AdminError("'" + p + "' is a socket" + owner + " that this account may not connect to, so " +
                             "whether a server listens on it cannot be told; not replacing it");
        if (err != ECONNREFUSED)
            throw AdminError("Cannot tell whether a server listens on '" + p + "': " + errnoText(err));
        // ENOENT means somebody else removed it first, which is just as good; the loop then looks
        // at the path again.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            throw AdminError("'" + p + "' is a socket" + owner + " that nobody listens on, and this account " +
                             "cannot remove it: " + errnoText(errno));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw AdminError("Cannot make a socket: " + errnoText(errno));
    // Keeps errno before the cleanup can change it, then throws. The int result is there so that
    // callers can write it as a return; the remedy is added for permission errors alone.
    auto failWith = [&](const std::string &what, const std::string &remedy = {}) -> int {
        const int err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw AdminError(what + ": " + errnoText(err) + (err == EPERM || err == EACCES ? remedy : std::string()));
    };
    const std::string account = "uid " + std::to_string(::geteuid());
    ::unlink(temporary.c_str());
    // Masks 0777 down to 0600, so that from the moment bind creates the socket nobody but its
    // owner can connect. The mask belongs to the whole process and is put back right after.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&tempAddr), sizeof tempAddr);
    ::umask(old);
    if (rc != 0)
        return failWith("Cannot listen on '" + p + "'",
                        ". The server's account (" + account + ") must be able to write into the socket's folder: "
                        "make the folder that account's (install -d -o ACCOUNT), or let the service manager "
                        "make the socket (the socket unit, or systemd-socket-activate -l PATH)");
    // The group is set first and the mode second, so that read and write are not opened to the
    // group the file was created with. The uid -1 leaves the owner as it is.
    if (gid && (::chown(temporary.c_str(), static_cast<uid_t>(-1), *gid) != 0 || ::chmod(temporary.c_str(), 0660) != 0))
        return failWith("Cannot give '" + p + "' to the group " + group,
                        ". The server's account (" + account + ") must be a member of the group " + group +
                            " to give it the socket (usermod -aG " + group + " ACCOUNT), or the service manager "
                            "makes the socket with that group (the socket unit's SocketGroup=, or "
                            "systemd-socket-activate -l PATH and chgrp)");
    if (::listen(fd, 64) != 0)
        return failWith("Cannot listen on '" + p + "'");
    // Replaces the name in one step, and the bound socket keeps working under its new one.
    if (::rename(temporary.c_str(), p.c_str()) != 0)
        return failWith("Cannot put the socket in place at '" + p + "'");
    return fd;
}

// Slots that other accounts cannot take, so that the owner and root still get in when they fill
// theirs: 256 clients keep 16, 64 keep 4. Small servers keep less, to leave others one slot: 3
// clients keep 2, and 1 keeps none.
size_t keptSlots(size_t maxClients)
{
    return std::min(std::max<size_t>(4, maxClients / 16), maxClients > 0 ? maxClients - 1 : 0);
}

// Accepts clients on the calling thread and hands each to a thread of its own. It returns when an
// idle exit is set and no client was served for that long; accept errors that waiting does not
// cure are thrown. The options are passed on by reference and must stay alive while connections
// run.
void serve(int listenFd, const ServerOptions &options)
{
    // Static, as are the counters, because the detached threads use them without owning them; the
    // delays are fixed by the first call's options.
    static LogonThrottle throttle(options.logonDelayBase, options.logonDelayCap, options.maxPasswordChecks);
    static std::atomic<size_t> active{0};
    // Of those, connections of other accounts than the server's own and root.
    static std::atomic<size_t> others{0};
    static std::atomic<std::int64_t> lastSeen{0};
    const size_t forOthers = options.maxClients - keptSlots(options.maxClients);
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Starts the idle time at the beginning of service, so a server that nobody contacts ends too.
    lastSeen = now();
    std::uint64_t next = 1;
    for (;;) {
        if (options.idleExit.count() > 0) {
            pollfd p{listenFd, POLLIN, 0};
            // Wakes once a second to test the idle time; without an idle exit the loop simply
            // blocks in accept4.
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
            // Descriptors or memory have run out, and the client may still be in the queue. Trying
            // again at once would spin and flood the log, so it pauses for connections to end.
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
        // The kernel supplies these credentials, not the client's messages, so uid checks can rest
        // on them. A connection without them is closed.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            logLine("connection " + std::to_string(peer.connection) + ": no peer credentials: " + errnoText(errno));
            ::close(fd);
            continue;
        }
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        peer.pid = cred.pid;
        const bool owner = peer.uid == ::geteuid() || peer.uid == 0;
        if (!owner) {
            if (const auto why = refusePeer(peer, options)) {
                logLine(peerText(peer) + ": refused: " + *why);
                refuse(fd, automation::E_AccessDenied, "Access is denied");
                continue;
            }
        }
        // Two limits apply: the total for everybody, and a lower one for other accounts. With 64
        // clients, 4 slots are kept, so the 61st connection of other accounts is refused while
        // root still gets in.
        if (active.load() >= options.maxClients || (!owner && others.load() >= forOthers)) {
            const size_t limit = owner ? options.maxClients : forOthers;
            logLine(peerText(peer) + ": refused: busy, already serving " + std::to_string(owner ? active.load() : others.load()) +
                    " clients" + (owner ? "" : " of other accounts"));
            refuse(fd, automation::RpcS_ServerTooBusy,
                   "The server is busy: all " + std::to_string(limit) + " connections it takes" +
                       (owner ? "" : " from other accounts than its own") + " are in use; try again later");
            continue;
        }
        // Counted before the thread starts. As this loop alone raises the counters, a burst of
        // clients cannot slip past the limit between test and count.
        ++active;
        if (!owner)
            ++others;
        lastSeen = now();
        const int failure = startThread([fd, peer, owner, &options, now] {
            // An exception that left the thread's function would end the whole process, so it ends
            // just this connection.
            try {
                serveConnection(fd, peer, options, throttle);
            } catch (const std::exception &e) {
                logLine(peerText(peer) + ": ended: " + logText(e.what()));
            }
            // Set before active drops: once the idle test sees zero clients, it also sees the time
            // the last one left. Lowering active comes last, as it tells serve() that this thread
            // no longer needs the options.
            lastSeen = now();
            if (!owner)
                --others;
            --active;
        });
        // The thread's body did not run, so its part is done here: the descriptor is closed and
        // the counters are taken back.
        if (failure != 0) {
            logLine(peerText(peer) + ": refused: no thread to serve it: " + errnoText(failure));
            ::close(fd);
            if (!owner)
                --others;
            --active;
        }
    }
}

}  // namespace ostrelo::admin::daemon
