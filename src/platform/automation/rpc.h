#pragma once

#include "automation/dispatch.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::automation {

// Late-bound calls between two processes over a connected stream socket. Each end may hand the
// other references to its own objects; the other end calls them back through proxies, while the
// call that passed them is still waiting (the stream that a server writes into stays with the
// client and receives Write calls, one message per chunk).
//
// One channel belongs to one thread. A wait for a reply also serves the requests that the other
// end makes meanwhile, so calls may nest in both directions.
//
// Messages are frames: a 32-bit length, a type byte, the body. Values are in the machine's own
// byte order: both ends run on the one machine.
namespace rpc {

inline constexpr std::uint32_t kMagic = 0x31414751;  // "QGA1"
// No frame is larger, either way: a page of the listing is well under a megabyte, a chunk of
// an object's content one megabyte.
inline constexpr std::uint32_t kMaxFrame = 64u << 20;
// How long one end waits for the other's answer by default, unless OSTRELO_RPC_TIMEOUT_MS says.
inline constexpr int kDefaultTimeoutMs = 60000;
int defaultTimeoutMs();
// How deep calls may nest across one channel (a call served while this end waits for the other,
// which serves one of ours meanwhile, ...). Each level holds a few frames of the serving
// thread's stack; deeper calls are answered with an error and the channel goes on.
inline constexpr int kMaxNesting = 16;

enum class FrameType : std::uint8_t {
    Hello = 1,       // client: magic, class id
    HelloReply = 2,  // server: result code, the object's id, a description of a refusal
    GetIds = 3,      // call id, object id, name
    GetIdsReply = 4, // call id, result code, dispatch id
    Invoke = 5,      // call id, object id, dispatch id, kind, arguments
    InvokeReply = 6, // call id, result code, result, by-reference arguments, exception
    Release = 7,     // object id, how many references the sender got
    Error = 8,       // a text: the last frame before the sender closes on a malformed message
};

// A malformed frame; the message says what was wrong.
class ProtocolError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RemoteDispatch;

class Channel final : public std::enable_shared_from_this<Channel> {
public:
    // Takes the connected socket. Every wait sleeps in the system until the other end's bytes
    // come: an idle connection, and a caller whose answer is being built, cost no processor
    // time. A caller that has work of its own meanwhile begins its call and finishes it later.
    Channel(int fd, int timeoutMs);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    int fd() const { return m_fd; }
    bool broken() const { return m_broken; }
    // Why the channel broke: empty while it works.
    const std::string &brokenReason() const { return m_brokenReason; }

    // Client side: asks the server for an object of the class; root is its id there. Fails with
    // the server's code (access denied, class not registered) or RPC server unavailable.
    HResult hello(std::string_view clsid, std::uint32_t &root, std::string &refusal);
    // A proxy for an object of the other end.
    DispatchPtr proxy(std::uint32_t remoteId);

    // Server side: reads the client's hello and answers it with create's object, or with its
    // failure. False (with why) when the client sent no valid hello within timeoutMs (the
    // channel's timeout when negative).
    using Creator = std::function<HResult(const std::string &clsid, DispatchPtr &out, std::string &refusal)>;
    bool acceptHello(const Creator &create, std::string &why, int timeoutMs = -1);
    // Serves the other end's requests until it closes; returns why it stopped when that was not
    // a plain close (a malformed message, a lost connection). With waitMs, the next request
    // must arrive whole within the milliseconds it answers before each wait (negative: no
    // limit; 0: the time is up already); when none did, serve returns and timedOut() is true.
    std::string serve(const std::function<int()> &waitMs = {});
    bool timedOut() const { return m_timedOut; }
    // The largest frame this end accepts (kMaxFrame unless told less): a server takes only small
    // requests from a client, whoever it is, so a peer cannot make it hold large buffers.
    void setMaxIncoming(std::uint32_t bytes) { m_maxIncoming = bytes; }
    // Sends an Error frame (best effort) and marks the channel broken.
    void fail(const std::string &why);
    // How long a wait for the other end's answer lasts from now on.
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }
    // Whatever carries the bytes beyond the descriptor (a process at its other end): kept as
    // long as the channel, and let go only after the descriptor is closed, so that it sees the
    // end of the stream first.
    void setTransport(std::shared_ptr<void> transport) { m_transport = std::move(transport); }

    // The calls a proxy makes.
    HResult getIdOfName(std::uint32_t object, std::u16string_view name, DispId &id);
    HResult invoke(std::uint32_t object, DispId id, InvokeKind kind, std::vector<Variant> &args, Variant &result,
                   ExcepInfo &excep);
    void releaseRemote(std::uint32_t object, std::uint64_t count);

    // A call whose answer is not waited for now (arguments by value only): a stream's Write
    // chunks go out while the other end is still storing the previous ones. The first failure
    // among posted calls is kept; settle waits until at most `left` are unanswered and returns
    // that failure (S_Ok when none), which it then forgets.
    HResult post(std::uint32_t object, DispId id, InvokeKind kind, std::vector<Variant> &args);
    HResult settle(size_t left, ExcepInfo &excep);
    size_t posted() const { return m_posted.size(); }
    // Calls begun whose answers have not been read yet, dropped ones included.
    size_t begun() const { return m_begun.size(); }

    // A call sent now whose answer is taken later, by-reference arguments included: the other
    // end works on it while this one does something else. The answers of begun calls may be
    // taken in any order; one that comes while this end waits for another answer is kept until
    // it is taken. Returns the call's number, 0 when nothing could be sent (finish then says
    // why). The arguments are encoded at once: the caller may change its variables meanwhile.
    std::uint32_t begin(std::uint32_t object, DispId id, InvokeKind kind, const std::vector<Variant> &args);
    // Waits for a begun call's answer (serving the other end's requests meanwhile) and gives it
    // as invoke would: the result, the by-reference values into args, the exception.
    HResult finish(std::uint32_t call, std::vector<Variant> &args, Variant &result, ExcepInfo &excep);
    // A begun call whose answer nobody will take: it is read and dropped when it comes, so that
    // the channel goes on with the calls after it.
    void abandon(std::uint32_t call);

private:
    // A received frame. Its buffer only grows, so that a frame never pays for zeroed or
    // freshly mapped memory again; what it holds is length bytes.
    struct Frame {
        FrameType type{};
        std::vector<std::uint8_t> buffer;
        size_t length = 0;
    };
    class Writer;
    class Reader;
    struct Posted {
        std::uint32_t call;
        int level;
    };
    struct PostedFailure {
        HResult code = S_Ok;
        ExcepInfo excep;
    };

    // A peer that closed makes the channel broken, unless whileOpen: then the frame only did
    // not go, and what the peer sent before it closed can still be read.
    bool send(Writer &w, bool whileOpen = false);
    // Waits for the next frame; timeoutMs < 0 waits as long as it takes. Whole: the frame must
    // arrive within timeoutMs in all, not only each of its pieces (a peer that trickles a byte
    // at a time does not hold the wait open).
    bool receive(Frame &f, int timeoutMs, bool whole = false);
    void markBroken(std::string why);
    // Waits for the reply to callId, serving requests meanwhile.
    bool waitReply(std::uint32_t callId, FrameType replyType, Frame &reply);
    // Handles a request or a release; false when the frame was none of those.
    bool handleIncoming(Frame &f);
    void handleGetIds(Reader &r);
    void handleInvoke(Reader &r);
    void handleRelease(Reader &r);
    // Takes the answer of a posted call out of a reply frame.
    void takePostedReply(Frame &f, std::deque<Posted>::iterator which);
    std::deque<Posted>::iterator findPosted(std::uint32_t call);
    size_t postedAtThisLevel() const;
    // Fills what invoke gives from an InvokeReply frame; false (the channel failed) when the
    // frame is malformed.
    bool readInvokeReply(Frame &f, std::vector<Variant> &args, Variant &result, ExcepInfo &excep, HResult &hr);

    void encode(Writer &w, const Variant &v);
    void writeInvoke(Writer &w, std::uint32_t call, std::uint32_t object, DispId id, InvokeKind kind,
                     const std::vector<Variant> &args, bool byRef);
    Variant decode(Reader &r);
    std::uint32_t exportObject(const DispatchPtr &obj);

    std::shared_ptr<void> m_transport;
    int m_fd;
    int m_timeoutMs;
    std::uint32_t m_maxIncoming = kMaxFrame;
    // What SO_RCVTIMEO is set to; -1 waits for ever, -2 not set yet.
    int m_receiveTimeoutMs = -2;
    // Every frame is read into this one: each is decoded whole before the next is read, also
    // when calls nest.
    Frame m_in;
    // Posted calls not answered yet, each with the nesting level that posted it. The other end
    // answers them in order unless it nests calls of its own inside one, so an answer may
    // come for any of them; each level settles its own.
    std::deque<Posted> m_posted;
    std::map<int, PostedFailure> m_postedFailures;
    // Begun calls not taken yet; a kept answer is the reply frame that came for the call.
    struct Begun {
        bool answered = false;
        bool abandoned = false;
        Frame reply;
    };
    std::map<std::uint32_t, Begun> m_begun;
    // The buffers that long texts were narrowed into for frames already sent, for the next ones.
    std::vector<std::vector<std::uint8_t>> m_narrowPool;
    bool m_broken = false;
    bool m_timedOut = false;
    // Requests of the other end being served, one inside another.
    int m_depth = 0;
    std::string m_brokenReason;
    std::uint32_t m_nextCall = 1;
    std::uint32_t m_nextExport = 1;
    struct Export {
        DispatchPtr object;
        std::uint64_t sent = 0;
    };
    std::map<std::uint32_t, Export> m_exports;
    std::map<const Dispatch *, std::uint32_t> m_exportIds;
    struct Import {
        std::weak_ptr<RemoteDispatch> proxy;
        std::uint64_t received = 0;
    };
    std::map<std::uint32_t, Import> m_imports;
};

// An object of the other end: every call travels there.
class RemoteDispatch final : public Dispatch {
public:
    RemoteDispatch(std::shared_ptr<Channel> channel, std::uint32_t id) : m_channel(std::move(channel)), m_id(id) {}
    ~RemoteDispatch() override;
    HResult getIdOfName(std::u16string_view name, DispId &id) override;
    HResult invoke(DispId id, InvokeKind kind, std::vector<Variant> &args, Variant &result, ExcepInfo &excep) override;

    const Channel *channel() const { return m_channel.get(); }
    Channel &channelRef() { return *m_channel; }
    std::uint32_t id() const { return m_id; }

private:
    friend class Channel;
    std::shared_ptr<Channel> m_channel;
    std::uint32_t m_id;
    std::uint64_t m_received = 0;
    // The ids of names the object knew, as it answered them (automation names ignore case).
    // An object's ids do not change, so asking again would only cost a round trip per call.
    std::map<std::u16string, DispId> m_ids;
};

}  // namespace rpc

// Connects to a local server listening on a Unix domain socket and asks it for an object of the
// class. Failures are OleErrors: RPC server unavailable when nothing listens there, access
// denied when the socket or the server turns this user away.
DispatchPtr connectLocalServer(const std::string &socketPath, const std::string &clsid);

}  // namespace ostrelo::automation
