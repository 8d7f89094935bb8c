// Makes the seeds of the server's frame target: real sessions of a client against the server's
// connection code, each recorded as the bytes the client sent (what the target replays).
//   record_server_frames FOLDER
// Sessions: a whole viewer's session (logon, listing, a read into a stream, a client name, a
// delete), a wrong password, the listing invoked by dispatch id alone, reads nested inside a
// stream's Write, a hello for another class.

#include "serverfixture.h"

#include "admin/object/adminclass.h"
#include "automation/automation.h"
#include "automation/rpc.h"
#include "text/utf.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrelo;
using namespace ostrelo::automation;

namespace {

// An object the server can call back. Write ignores its arguments and returns an empty Variant,
// but it runs onWrite first, so calls made by onWrite go out before this Write has returned.
class Stream final : public DispatchObject {
public:
    explicit Stream(std::function<void()> onWrite = {})
    {
        addMethod("Write", [onWrite](Args &) -> Variant {
            if (onWrite)
                onWrite();
            return {};
        });
    }
};

// Runs session on a channel to the server; returns what the client sent.
std::string record(const std::function<void(const std::shared_ptr<rpc::Channel> &)> &session)
{
    std::string sent;
    // The lambda is a relay between two socket pairs: the session talks through pair[0], the loop
    // passes its bytes from pair[1] on to the server, and replies travel the other way. Only the
    // client's direction is appended to sent.
    fuzzing::serveOnePair([&](int server) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        // The session's calls wait for replies that the loop below has to carry, so it needs a
        // thread of its own.
        std::thread client([&, fd = pair[0]] {
            coInitialize();
            try {
                session(std::make_shared<rpc::Channel>(fd, 5000));
            } catch (const std::exception &e) {
                // A failed session is only reported; what it sent up to then is still returned and
                // becomes a seed.
                std::fprintf(stderr, "session: %s\n", e.what());
            }
            coUninitialize();
        });
        const int tap = pair[1];
        bool clientOpen = true;
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{tap, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0)
                break;
            if (clientOpen && (p[0].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = ::recv(tap, buf, sizeof buf, 0);
                if (n <= 0) {
                    // The end of input is passed on as a half-close, so the server's remaining
                    // replies can still be read; the loop normally ends when the server closes its
                    // side.
                    clientOpen = false;
                    ::shutdown(server, SHUT_WR);
                } else {
                    sent.append(buf, static_cast<size_t>(n));
                    (void)::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                }
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                (void)::send(tap, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::shutdown(tap, SHUT_RDWR);
        // The shutdown just above gives a client still waiting for a reply an end of stream, so
        // that this join can finish.
        client.join();
        ::close(tap);
        ::close(server);
    });
    return sent;
}

// Greets the server with a class id and wraps the root object id it gets back in a proxy. A failed
// hello becomes an exception, which ends the session and is printed by record.
DispatchPtr open(const std::shared_ptr<rpc::Channel> &channel, const std::string &clsid = admin::kAdminClsid)
{
    std::uint32_t root = 0;
    std::string refusal;
    if (failed(channel->hello(clsid, root, refusal)))
        throw std::runtime_error("hello refused: " + refusal);
    return channel->proxy(root);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_server_frames FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::string password = fuzzing::kFuzzPassword;
    struct Session {
        const char *name;
        std::function<void(const std::shared_ptr<rpc::Channel> &)> run;
    };
    const Session sessions[] = {
        {"viewer-session",
         [&](const auto &channel) {
             const Variant admin(open(channel));
             callMethod(admin, "APILogon", {Arg::text(password)});
             std::int32_t flags = 13;
             callMethod(admin, "APIHTTPCacheView",
                        {Arg::text(".*"), Arg::i4Ref(flags), Arg::text(""), Arg::i4(0), Arg::i4(1)});
             callMethod(admin, "APIHTTPCacheView",
                        {Arg::text("пример"), Arg::i4Ref(flags), Arg::text(""), Arg::i4(0), Arg::i4(999)});
             Variant stream(DispatchPtr(std::make_shared<Stream>()));
             std::int32_t handle = 1;
             callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)});
             std::int64_t doomed = 3;
             callMethod(admin, "APIHTTPCacheDelete", {Arg::i8Ref(doomed)});
             callMethod(admin, "APIGetAttr", {Arg::i4(3), Arg::text(""), Arg::i4(0)});
             try {
                 callMethod(admin, "APIGetAttr", {Arg::i4(3), Arg::text("user1"), Arg::i4(0)});
             } catch (const std::exception &) {
             }
         }},
        {"wrong-password",
         [&](const auto &channel) {
             const Variant admin(open(channel));
             try {
                 callMethod(admin, "APILogon", {Arg::text("guess")});
             } catch (const std::exception &) {
             }
         }},
        {"listing-by-dispatch-id",
         [&](const auto &channel) {
             const DispatchPtr admin = open(channel);
             // Invoking by number needs the object's id, which RemoteDispatch gives; 1 and 2 are
             // sent in place of the method names the other sessions use.
             const auto *remote = dynamic_cast<rpc::RemoteDispatch *>(admin.get());
             std::vector<Variant> args{Variant(text::toUtf16(password))};
             Variant result;
             ExcepInfo excep;
             channel->invoke(remote->id(), 1, InvokeKind::Method, args, result, excep);
             // The last two arguments are 64-bit here, against 32-bit in the calls by name.
             args = {Variant(u".*"), Variant(std::int32_t{13}), Variant(u""), Variant(std::int64_t{0}),
                     Variant(std::int64_t{1000000})};
             channel->invoke(remote->id(), 2, InvokeKind::Method, args, result, excep);
         }},
        {"nested-reads",
         [&](const auto &channel) {
             const Variant admin(open(channel));
             callMethod(admin, "APILogon", {Arg::text(password)});
             int level = 0;
             // nest captures itself and level by reference, so both must outlive the streams that
             // hold copies of it. level is never lowered, so it bounds the nested reads in total,
             // not just their depth: Writes 1 to 19 each start a read, and the 20th and later ones
             // start none.
             std::function<void()> nest = [&] {
                 if (++level < 20) {
                     Variant inner(DispatchPtr(std::make_shared<Stream>(nest)));
                     std::int32_t h = 2;
                     // Caught here so that a failing inner read does not pass through the Write of
                     // the outer one.
                     try {
                         callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(h), Arg::ref(inner)});
                     } catch (const std::exception &) {
                     }
                 }
             };
             Variant stream(DispatchPtr(std::make_shared<Stream>(nest)));
             std::int32_t handle = 1;
             callMethod(admin, "APIHTTPCacheRead", {Arg::i4Ref(handle), Arg::ref(stream)});
         }},
        {"another-class", [&](const auto &channel) { open(channel, "{00000000-0000-0000-0000-000000000000}\n"); }},
    };
    // The sessions share one home within this process, so what one changes there, such as the
    // first one's delete, is what the next one meets.
    for (const Session &s : sessions) {
        const std::string bytes = record(s.run);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its size is printed.
        std::ofstream(folder / s.name, std::ios::binary) << bytes;
        std::printf("%s: %zu bytes\n", s.name, bytes.size());
    }
    return 0;
}
