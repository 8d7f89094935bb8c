#include "automation/rpc.h"

#include "automation/errors.h"
#include "text/utf.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <climits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostrelo::automation {
namespace rpc {
namespace {

// The numbers go over the wire, so both ends must agree on them and a new tag belongs at the end.
// Sender and receiver are meant from the side that writes the frame: SenderObject is exported by
// the writer, ReceiverObject is one the reader exported earlier.
enum class Tag : std::uint8_t {
    Empty = 0, Null, Bool, I4, I8, Str, Bytes, NullObject, SenderObject, ReceiverObject,
    // A text whose every unit is below 256, one byte a unit: a page of the listing is ASCII but
    // for a few names, and half the bytes to carry is most of what the transport costs.
    Str8,
};
// Texts shorter than this go as they are: narrowing pays only for long ones.
constexpr size_t kNarrowFrom = 1024;

// The loops below run over every unit of a page, so they go sixteen units at a time.
bool fitsInBytes(std::u16string_view s)
{
    size_t i = 0;
#ifdef __SSE2__
    // Collects the OR of the units, so a single test after the loop answers for all of them.
    __m128i all = _mm_setzero_si128();
    for (; i + 8 <= s.size(); i += 8)
        all = _mm_or_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + i)));
    // Any unit with a bit set in its high byte?
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(all, _mm_set1_epi16(static_cast<short>(0xFF00))),
                                         _mm_setzero_si128())) != 0xFFFF)
        return false;
#endif
    // Takes the units the vector loop left over, or all of them without SSE2. With 1030 units the
    // vector loop stops at 1024 and six remain.
    char16_t rest = 0;
    for (; i < s.size(); ++i)
        rest |= s[i];
    return rest < 256;
}

// Needs units below 256, as fitsInBytes establishes: the vector pack saturates (0x0100 would
// become 0xFF) while the plain loop cuts off the high byte, so larger units would come out wrong
// and differently.
void narrow(const char16_t *in, size_t n, std::uint8_t *out)
{
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(in[i]);
}

// The inverse of narrow. Interleaving with zero bytes puts a zero in the high half of each unit,
// so 0xE9 becomes 0x00E9; out must have room for n units.
void widen(const std::uint8_t *in, size_t n, char16_t *out)
{
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    for (; i < n; ++i)
        out[i] = in[i];
}

// A bit in the flag byte that precedes each argument of an Invoke frame.
constexpr std::uint8_t kByRef = 1;
// Blobs at least this long are sent from where they lie rather than copied into the frame.
constexpr size_t kGatherFrom = 4096;

std::string errnoText(int err)
{
    return std::strerror(err);
}

}  // namespace

int defaultTimeoutMs()
{
    // The whole value must be a decimal number above 0 and below 86,400,000, one day. "1500" is
    // taken, while "1500ms", "0" or an empty value falls back to the default. The upper bound also
    // keeps the cast to int in range.
    if (const char *v = std::getenv("OSTRELO_RPC_TIMEOUT_MS")) {
        char *end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        if (end != v && *end == 0 && ms > 0 && ms < 24L * 3600 * 1000)
            return static_cast<int>(ms);
    }
    return kDefaultTimeoutMs;
}

// Builds one outgoing frame. Small data is copied into m_buf; a large blob is recorded by address
// and by the offset in m_buf where it belongs, and pieces() weaves the two together. The data
// behind such a blob must stay alive and unchanged until the frame has been sent.
class Channel::Writer {
public:
    // The first five bytes are four for the length, filled in by pieces(), and one for the frame
    // type.
    explicit Writer(FrameType type) : m_buf(5, 0) { m_buf[4] = static_cast<std::uint8_t>(type); }

    void raw(const void *p, size_t n)
    {
        const auto *b = static_cast<const std::uint8_t *>(p);
        m_buf.insert(m_buf.end(), b, b + n);
    }
    void u8(std::uint8_t v) { m_buf.push_back(v); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void i32(std::int32_t v) { raw(&v, sizeof v); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void i64(std::int64_t v) { raw(&v, sizeof v); }
    void blob(const void *p, size_t n)
    {
        if (n < kGatherFrom) {
            raw(p, n);
            return;
        }
        // The current size of m_buf marks the place: fields written later go after the blob in the
        // frame.
        m_external.push_back({m_buf.size(), p, n});
        m_externalBytes += n;
    }
    void text(std::u16string_view s)
    {
        // The count is in UTF-16 units, not bytes; Reader::text multiplies it in the same way.
        u32(static_cast<std::uint32_t>(s.size()));
        blob(s.data(), s.size() * sizeof(char16_t));
    }
    // The text one byte a unit; the caller checked that it fits.
    void narrowText(std::u16string_view s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        m_owned.emplace_back();
        std::vector<std::uint8_t> &bytes = m_owned.back();
        // Taking over an earlier buffer avoids a fresh allocation when its capacity is enough.
        if (m_pool && !m_pool->empty()) {
            bytes = std::move(m_pool->back());
            m_pool->pop_back();
        }
        bytes.resize(s.size());
        narrow(s.data(), s.size(), bytes.data());
        // The bytes may be sent from where they lie, which is why m_owned holds them for the life
        // of the Writer.
        blob(bytes.data(), bytes.size());
    }
    // Buffers of earlier frames to narrow texts into, and where this frame's go back.
    void usePool(std::vector<std::vector<std::uint8_t>> *pool) { m_pool = pool; }
    ~Writer()
    {
        // Buffers go back to the pool when the Writer dies, so it must live until the send is
        // over. The pool stops taking them at four, which bounds how many it keeps.
        if (m_pool)
            for (auto &b : m_owned)
                if (m_pool->size() < 4)
                    m_pool->push_back(std::move(b));
    }
    void utf8(std::string_view s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        blob(s.data(), s.size());
    }

    // Counts the four length bytes as well, so callers subtract 4 to compare with the frame limit.
    size_t size() const { return m_buf.size() + m_externalBytes; }

    // The frame as pieces for one gathered write, its length filled in.
    std::vector<iovec> pieces()
    {
        // The length leaves out its own four bytes. A Release frame has 4 + 1 + 4 + 8 = 17 bytes
        // and announces 13.
        const auto len = static_cast<std::uint32_t>(size() - 4);
        std::memcpy(m_buf.data(), &len, 4);
        std::vector<iovec> v;
        // With 40 bytes in m_buf and a 5000-byte blob recorded at 30, the pieces are bytes 0 to
        // 30, the blob, then bytes 30 to 40. They point into m_buf, so nothing may be written to
        // the frame afterwards.
        size_t from = 0;
        for (const External &e : m_external) {
            // Two blobs at the same offset have nothing between them, and no empty piece is made.
            if (e.at > from)
                v.push_back({m_buf.data() + from, e.at - from});
            v.push_back({const_cast<void *>(e.data), e.size});
            from = e.at;
        }
        if (m_buf.size() > from)
            v.push_back({m_buf.data() + from, m_buf.size() - from});
        return v;
    }

private:
    struct External {
        size_t at;
        const void *data;
        size_t size;
    };
    std::vector<std::uint8_t> m_buf;
    std::vector<External> m_external;
    size_t m_externalBytes = 0;
    // deque-like stability is not needed: a moved vector keeps its heap block.
    std::vector<std::vector<std::uint8_t>> m_owned;
    std::vector<std::vector<std::uint8_t>> *m_pool = nullptr;
};

// Reads the fields of a received frame in order. It keeps pointers into the frame's buffer, so it
// must be finished with before the next receive into that frame. The reads go through take, which
// checks the bounds.
class Channel::Reader {
public:
    explicit Reader(const Frame &f) : m_p(f.buffer.data()), m_end(f.buffer.data() + f.length) {}

    const std::uint8_t *take(size_t n)
    {
        // Compares with what is left instead of advancing first, so a huge n cannot carry the
        // pointer past the end.
        if (static_cast<size_t>(m_end - m_p) < n)
            throw ProtocolError("the message ends early");
        const std::uint8_t *at = m_p;
        m_p += n;
        return at;
    }
    template <typename T> T get()
    {
        T v;
        // Fields follow each other without padding, so they may be unaligned; memcpy reads them
        // regardless.
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }
    std::uint8_t u8() { return get<std::uint8_t>(); }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::int32_t i32() { return get<std::int32_t>(); }
    std::uint64_t u64() { return get<std::uint64_t>(); }
    std::int64_t i64() { return get<std::int64_t>(); }
    std::u16string narrowText()
    {
        const std::uint32_t n = u32();
        // take comes before the string is made, so a false count throws before memory is allocated
        // for it.
        const std::uint8_t *p = take(n);
        std::u16string s(n, u'\0');
        widen(p, n, s.data());
        return s;
    }
    std::u16string text()
    {
        const std::uint32_t n = u32();
        // Dividing what is left avoids overflow in n * 2 and an allocation for a false count. With
        // 10 bytes left, 5 units pass and 6 throw.
        if (n > (m_end - m_p) / sizeof(char16_t))
            throw ProtocolError("a text is longer than its message");
        std::u16string s(n, u'\0');
        std::memcpy(s.data(), take(n * sizeof(char16_t)), n * sizeof(char16_t));
        return s;
    }
    std::string utf8()
    {
        const std::uint32_t n = u32();
        const auto *p = take(n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }
    void expectEnd() const
    {
        // Extra bytes mean that the two ends disagree about the layout, so they are an error
        // rather than ignored.
        if (m_p != m_end)
            throw ProtocolError("the message has bytes after its end");
    }

private:
    const std::uint8_t *m_p;
    const std::uint8_t *m_end;
};

Channel::Channel(int fd, int timeoutMs) : m_fd(fd), m_timeoutMs(timeoutMs)
{
    // A peer that stops reading must not hold a writer for ever.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A page or a chunk in one go where the system allows it, rather than in 200 KB turns.
    const int buffer = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

Channel::~Channel()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The first reason is kept; later calls change neither it nor the state. The socket is shut down
// here but closed in the destructor, so the descriptor's number is not reused while the channel
// exists.
void Channel::markBroken(std::string why)
{
    if (!m_broken) {
        m_broken = true;
        m_brokenReason = std::move(why);
        ::shutdown(m_fd, SHUT_RDWR);
    }
    // What the channel still holds for the other end can never be called again.
    m_exports.clear();
    m_exportIds.clear();
}

bool Channel::send(Writer &w, bool whileOpen)
{
    if (m_broken)
        return false;
    if (w.size() - 4 > kMaxFrame) {
        markBroken("a message of " + std::to_string(w.size()) + " bytes is too large to send");
        return false;
    }
    std::vector<iovec> iov = w.pieces();
    size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
        const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (whileOpen && (errno == EPIPE || errno == ECONNRESET))
                return false;
            markBroken(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("the other end stopped reading")
                                                               : "sending failed: " + errnoText(errno));
            return false;
        }
        size_t left = static_cast<size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len)
            left -= iov[first++].iov_len;
        if (left > 0) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

bool Channel::receive(Frame &f, int timeoutMs, bool whole)
{
    if (m_broken)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    if (timeoutMs != m_receiveTimeoutMs) {
        timeval tv{};
        if (timeoutMs >= 0) {
            tv.tv_sec = timeoutMs / 1000;
            tv.tv_usec = (timeoutMs % 1000) * 1000;
        }
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_receiveTimeoutMs = timeoutMs;
    }
    auto readAll = [&](void *into, size_t n, bool atStart) -> bool {
        auto *p = static_cast<std::uint8_t *>(into);
        size_t got = 0;
        while (got < n) {
            // The thread sleeps in the system until the bytes are there (or the time is up).
            const ssize_t r = ::recv(m_fd, p + got, n - got, MSG_WAITALL);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0) {
                markBroken(atStart && got == 0 ? std::string() : std::string("the connection ended inside a message"));
                return false;
            }
            if (r < 0) {
                m_timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
                markBroken(m_timedOut ? "no answer within " + std::to_string(timeoutMs) + " ms"
                                      : "receiving failed: " + errnoText(errno));
                return false;
            }
            got += static_cast<size_t>(r);
            if (whole && timeoutMs >= 0 && got < n && std::chrono::steady_clock::now() >= deadline) {
                m_timedOut = true;
                markBroken("no whole message within " + std::to_string(timeoutMs) + " ms");
                return false;
            }
        }
        return true;
    };
    std::uint8_t head[5];
    if (!readAll(head, 4, true))
        return false;
    std::uint32_t len = 0;
    std::memcpy(&len, head, 4);
    if (len < 1 || len > m_maxIncoming) {
        fail("a message announces " + std::to_string(len) + " bytes");
        return false;
    }
    if (!readAll(head + 4, 1, false))
        return false;
    f.type = static_cast<FrameType>(head[4]);
    f.length = len - 1;
    if (f.buffer.size() < f.length)
        f.buffer.resize(f.length);
    return readAll(f.buffer.data(), f.length, false);
}

void Channel::fail(const std::string &why)
{
    // Tells the other end the reason before the socket is shut down. If that send fails it breaks
    // the channel with its own reason, and the markBroken below leaves that one standing.
    if (!m_broken) {
        Writer w(FrameType::Error);
        w.utf8(why);
        send(w);
    }
    markBroken(why);
}

// An object keeps one id while it is exported, and sent counts how often that id went out.
// m_exports holds the object alive; m_exportIds finds the id by address, which is sound because an
// exported object cannot be freed and its address reused.
std::uint32_t Channel::exportObject(const DispatchPtr &obj)
{
    auto it = m_exportIds.find(obj.get());
    std::uint32_t id;
    if (it != m_exportIds.end()) {
        id = it->second;
    } else {
        id = m_nextExport++;
        m_exports[id].object = obj;
        m_exportIds[obj.get()] = id;
    }
    ++m_exports[id].sent;
    return id;
}

DispatchPtr Channel::proxy(std::uint32_t remoteId)
{
    // Entered on first sight of the id. The table holds the proxy weakly, so it is the users of
    // the proxy who keep it alive.
    Import &imp = m_imports[remoteId];
    ++imp.received;
    if (auto p = imp.proxy.lock()) {
        // The proxy carries the running count, because its destructor reports how many references
        // it gives back.
        p->m_received = imp.received;
        return p;
    }
    // The proxy gets a shared pointer to the channel, so the connection lasts as long as one of
    // its proxies. This also means that the channel itself must be owned by a shared_ptr.
    auto p = std::make_shared<RemoteDispatch>(shared_from_this(), remoteId);
    p->m_received = imp.received;
    imp.proxy = p;
    return p;
}

void Channel::releaseRemote(std::uint32_t object, std::uint64_t count)
{
    auto it = m_imports.find(object);
    // The entry goes only if no newer proxy has taken it over; the next reference to this id then
    // starts counting from 1.
    if (it != m_imports.end() && it->second.proxy.expired())
        m_imports.erase(it);
    if (m_broken)
        return;
    Writer w(FrameType::Release);
    w.u32(object);
    w.u64(count);
    send(w);
}

// Writes a tag and then the value. Large texts and byte arrays may be sent from the variant's own
// memory, so value must outlive the send of w.
void Channel::encode(Writer &w, const Variant &value)
{
    // References are followed first, so what travels is the current value; whether the argument
    // was by reference is told by the flag in writeInvoke.
    const Variant &v = value.deref();
    switch (v.type()) {
    case VarType::Empty:
        w.u8(static_cast<std::uint8_t>(Tag::Empty));
        break;
    case VarType::Null:
        w.u8(static_cast<std::uint8_t>(Tag::Null));
        break;
    case VarType::Bool:
        w.u8(static_cast<std::uint8_t>(Tag::Bool));
        w.u8(v.toBool() ? 1 : 0);
        break;
    case VarType::I4:
        w.u8(static_cast<std::uint8_t>(Tag::I4));
        w.i32(v.toInt32());
        break;
    case VarType::I8:
        w.u8(static_cast<std::uint8_t>(Tag::I8));
        w.i64(v.toInt64());
        break;
    case VarType::Str:
        // Both conditions must hold. 1024 ASCII units then take 1024 bytes instead of 2048, and
        // one unit of 256 or above sends the whole text as Str.
        if (const std::u16string &t = *v.textIfText(); t.size() >= kNarrowFrom && fitsInBytes(t)) {
            w.u8(static_cast<std::uint8_t>(Tag::Str8));
            w.usePool(&m_narrowPool);
            w.narrowText(t);
        } else {
            w.u8(static_cast<std::uint8_t>(Tag::Str));
            w.text(t);
        }
        break;
    case VarType::Bytes: {
        const Bytes &b = v.bytes();
        w.u8(static_cast<std::uint8_t>(Tag::Bytes));
        w.u64(b.size());
        w.blob(b.data(), b.size());
        break;
    }
    case VarType::Dispatch: {
        const DispatchPtr obj = v.object();
        if (!obj) {
            w.u8(static_cast<std::uint8_t>(Tag::NullObject));
        } else if (auto *remote = dynamic_cast<RemoteDispatch *>(obj.get()); remote && remote->channel() == this) {
            // One of the other end's own objects goes back as its own id.
            w.u8(static_cast<std::uint8_t>(Tag::ReceiverObject));
            w.u32(remote->id());
        } else {
            w.u8(static_cast<std::uint8_t>(Tag::SenderObject));
            // Counts one more reference sent, so the call belongs to frames that are meant to go
            // out.
            w.u32(exportObject(obj));
        }
        break;
    }
    }
}

Variant Channel::decode(Reader &r)
{
    switch (static_cast<Tag>(r.u8())) {
    case Tag::Empty:
        return {};
    case Tag::Null:
        return Variant::null();
    case Tag::Bool:
        return Variant(r.u8() != 0);
    case Tag::I4:
        return Variant(r.i32());
    case Tag::I8:
        return Variant(r.i64());
    case Tag::Str:
        return Variant(r.text());
    case Tag::Str8:
        return Variant(r.narrowText());
    case Tag::Bytes: {
        const std::uint64_t n = r.u64();
        // Tested as 64 bits, before the cast to size_t; take then checks the length against what
        // the frame really holds.
        if (n > kMaxFrame)
            throw ProtocolError("a byte array is longer than its message");
        const std::uint8_t *p = r.take(static_cast<size_t>(n));
        return Variant(Bytes(p, p + n));
    }
    case Tag::NullObject:
        return Variant(DispatchPtr());
    case Tag::SenderObject:
        // Also counts the reference as received, so a decoded object has to be kept or dropped as
        // a Variant for the count to be given back.
        return Variant(proxy(r.u32()));
    case Tag::ReceiverObject: {
        const std::uint32_t id = r.u32();
        auto it = m_exports.find(id);
        // The id may be made up or already released, so it is looked up without creating an entry.
        if (it == m_exports.end())
            throw ProtocolError("an object reference names no object of this end");
        return Variant(it->second.object);
    }
    }
    throw ProtocolError("a value of an unknown kind");
}

bool Channel::waitReply(std::uint32_t callId, FrameType replyType, Frame &reply)
{
    for (;;) {
        // A wait inside this one (a request of the other end served meanwhile) may have read
        // the answer and kept it.
        if (const auto kept = m_begun.find(callId); callId != 0 && kept != m_begun.end() && kept->second.answered) {
            std::swap(reply, kept->second.reply);
            m_begun.erase(kept);
            return true;
        }
        if (!receive(reply, m_timeoutMs))
            return false;
        if (reply.type == replyType ||
            (reply.type == FrameType::InvokeReply && (!m_posted.empty() || !m_begun.empty()))) {
            std::uint32_t id = 0;
            if (reply.length >= 4)
                std::memcpy(&id, reply.buffer.data(), 4);
            if (const auto posted = findPosted(id); reply.type == FrameType::InvokeReply && posted != m_posted.end()) {
                try {
                    takePostedReply(reply, posted);
                } catch (const ProtocolError &e) {
                    fail(std::string("malformed reply: ") + e.what());
                    return false;
                }
                if (callId == 0)
                    return true;
                continue;
            }
            if (const auto begun = m_begun.find(id); reply.type == FrameType::InvokeReply && begun != m_begun.end()) {
                if (id == callId) {
                    m_begun.erase(begun);
                    return true;
                }
                if (begun->second.abandoned) {
                    m_begun.erase(begun);
                } else {
                    std::swap(begun->second.reply, reply);
                    begun->second.answered = true;
                }
                continue;
            }
            if (id != callId) {
                fail("a reply to call " + std::to_string(id) + " came while call " + std::to_string(callId) +
                     " waited");
                return false;
            }
            return true;
        }
        if (reply.type == FrameType::Error) {
            try {
                Reader r(reply);
                markBroken("the other end reported: " + r.utf8());
            } catch (const ProtocolError &) {
                markBroken("the other end reported an error");
            }
            return false;
        }
        try {
            if (!handleIncoming(reply)) {
                fail("an unexpected message of type " + std::to_string(static_cast<int>(reply.type)));
                return false;
            }
        } catch (const ProtocolError &e) {
            fail(std::string("malformed message: ") + e.what());
            return false;
        }
        if (m_broken)
            return false;
    }
}

std::deque<Channel::Posted>::iterator Channel::findPosted(std::uint32_t call)
{
    return std::find_if(m_posted.begin(), m_posted.end(), [&](const Posted &p) { return p.call == call; });
}

size_t Channel::postedAtThisLevel() const
{
    return static_cast<size_t>(
        std::count_if(m_posted.begin(), m_posted.end(), [&](const Posted &p) { return p.level == m_depth; }));
}

void Channel::takePostedReply(Frame &f, std::deque<Posted>::iterator which)
{
    Reader r(f);
    r.u32();
    const HResult hr = r.i32();
    decode(r);
    const std::uint32_t refs = r.u32();
    for (std::uint32_t i = 0; i < refs; ++i) {
        r.u32();
        decode(r);
    }
    ExcepInfo excep;
    const bool hasDescription = r.u8() != 0;
    excep.code = r.i32();
    if (hasDescription)
        excep.description = r.text();
    r.expectEnd();
    PostedFailure &first = m_postedFailures[which->level];
    m_posted.erase(which);
    if (failed(hr) && succeeded(first.code)) {
        first.code = hr;
        first.excep = std::move(excep);
    }
}

// An Invoke frame's body. A posted call gets nothing back, so its arguments never go by reference.
void Channel::writeInvoke(Writer &w, std::uint32_t call, std::uint32_t object, DispId id, InvokeKind kind,
                          const std::vector<Variant> &args, bool byRef)
{
    w.u32(call);
    w.u32(object);
    w.i32(id);
    w.u8(static_cast<std::uint8_t>(kind));
    w.u32(static_cast<std::uint32_t>(args.size()));
    for (const Variant &a : args) {
        // The flag asks for the value to be sent back. With byRef false the same argument goes as
        // a plain value.
        w.u8(byRef && a.isByRef() ? kByRef : 0);
        encode(w, a);
    }
}

HResult Channel::post(std::uint32_t object, DispId id, InvokeKind kind, std::vector<Variant> &args)
{
    if (m_broken)
        return RpcE_Disconnected;
    const std::uint32_t call = m_nextCall++;
    Writer w(FrameType::Invoke);
    writeInvoke(w, call, object, id, kind, args, false);
    if (!send(w))
        return RpcE_Disconnected;
    m_posted.push_back({call, m_depth});
    return S_Ok;
}

HResult Channel::settle(size_t left, ExcepInfo &excep)
{
    while (postedAtThisLevel() > left) {
        if (!waitReply(0, FrameType::InvokeReply, m_in)) {
            m_posted.clear();
            PostedFailure &first = m_postedFailures[m_depth];
            if (succeeded(first.code))
                first.code = RpcE_Disconnected;
            break;
        }
    }
    const auto it = m_postedFailures.find(m_depth);
    if (it == m_postedFailures.end())
        return S_Ok;
    const HResult hr = it->second.code;
    if (failed(hr))
        excep = std::move(it->second.excep);
    m_postedFailures.erase(it);
    return hr;
}

// Handles the requests that may arrive at either end. False means a frame type that has no place
// here; a malformed body throws ProtocolError, which the caller turns into fail.
bool Channel::handleIncoming(Frame &f)
{
    Reader r(f);
    switch (f.type) {
    case FrameType::GetIds:
        handleGetIds(r);
        return true;
    case FrameType::Invoke:
        handleInvoke(r);
        return true;
    case FrameType::Release:
        handleRelease(r);
        return true;
    default:
        return false;
    }
}

void Channel::handleGetIds(Reader &r)
{
    const std::uint32_t call = r.u32();
    const std::uint32_t object = r.u32();
    const std::u16string name = r.text();
    r.expectEnd();
    DispId id = -1;
    // Stands when the id names no exported object: the caller is told that the object is gone, and
    // the channel goes on.
    HResult hr = RpcE_Disconnected;
    if (auto it = m_exports.find(object); it != m_exports.end()) {
        // The copy keeps the object alive even if the call leads to its release.
        const DispatchPtr target = it->second.object;
        hr = target->getIdOfName(name, id);
    }
    Writer w(FrameType::GetIdsReply);
    w.u32(call);
    w.i32(hr);
    w.i32(id);
    send(w);
}

namespace {

// Counts a request being served for as long as it is.
class Nesting {
public:
    explicit Nesting(int &depth) : m_depth(depth) { ++m_depth; }
    ~Nesting() { --m_depth; }
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;

private:
    int &m_depth;
};

}  // namespace

void Channel::handleInvoke(Reader &r)
{
    const std::uint32_t call = r.u32();
    const std::uint32_t object = r.u32();
    const DispId id = r.i32();
    const std::uint8_t kind = r.u8();
    if (kind > static_cast<std::uint8_t>(InvokeKind::PropertyPut))
        throw ProtocolError("an unknown kind of call");
    const std::uint32_t argc = r.u32();
    if (argc > 64)
        throw ProtocolError("a call with " + std::to_string(argc) + " arguments");
    std::vector<Variant> storage;
    std::vector<std::uint8_t> flags;
    storage.reserve(argc);
    for (std::uint32_t i = 0; i < argc; ++i) {
        flags.push_back(r.u8());
        storage.push_back(decode(r));
    }
    r.expectEnd();
    std::vector<Variant> args;
    args.reserve(argc);
    for (std::uint32_t i = 0; i < argc; ++i)
        args.push_back(flags[i] & kByRef ? Variant::byRef(storage[i]) : storage[i]);

    Variant result;
    ExcepInfo excep;
    HResult hr = RpcE_Disconnected;
    if (m_depth >= kMaxNesting) {
        // Each level stays on this thread's stack until the calls below it return.
        hr = DispE_Exception;
        excep.code = E_Fail;
        excep.description = text::toUtf16("The call was made inside " + std::to_string(m_depth) +
                                          " calls still waiting for their answers; at most " +
                                          std::to_string(kMaxNesting) + " calls may nest");
    } else if (auto it = m_exports.find(object); it != m_exports.end()) {
        const Nesting nesting(m_depth);
        const DispatchPtr target = it->second.object;
        hr = target->invoke(id, static_cast<InvokeKind>(kind), args, result, excep);
    }
    if (m_broken)
        return;

    auto replyWith = [&](HResult code, const Variant &res, const ExcepInfo &ex, bool withRefs) {
        auto w = std::make_unique<Writer>(FrameType::InvokeReply);
        w->u32(call);
        w->i32(code);
        encode(*w, res);
        std::uint32_t refs = 0;
        if (withRefs)
            for (std::uint8_t fl : flags)
                refs += (fl & kByRef) ? 1 : 0;
        w->u32(refs);
        if (withRefs)
            for (std::uint32_t i = 0; i < argc; ++i)
                if (flags[i] & kByRef) {
                    w->u32(i);
                    encode(*w, storage[i]);
                }
        w->u8(ex.description ? 1 : 0);
        w->i32(ex.code);
        if (ex.description)
            w->text(*ex.description);
        return w;
    };
    auto w = replyWith(hr, result, excep, true);
    if (w->size() - 4 > kMaxFrame) {
        ExcepInfo tooLarge;
        tooLarge.code = E_OutOfMemory;
        tooLarge.description = text::toUtf16("The reply is " + std::to_string(w->size()) +
                                             " bytes long, more than the " + std::to_string(kMaxFrame >> 20) +
                                             " MiB that one reply may carry");
        w = replyWith(DispE_Exception, Variant(), tooLarge, false);
    }
    send(*w);
}

// Gives back count references. If 3 were sent and 2 come back, one is still on its way to the
// other end and the object must stay; the export ends once the count covers all that were sent. An
// id already gone is ignored.
void Channel::handleRelease(Reader &r)
{
    const std::uint32_t object = r.u32();
    const std::uint64_t count = r.u64();
    r.expectEnd();
    auto it = m_exports.find(object);
    if (it == m_exports.end())
        return;
    if (count >= it->second.sent) {
        // The address entry is removed first, because it is found through the object that the
        // second erase lets go.
        m_exportIds.erase(it->second.object.get());
        m_exports.erase(it);
    } else {
        it->second.sent -= count;
    }
}

HResult Channel::hello(std::string_view clsid, std::uint32_t &root, std::string &refusal)
{
    Writer w(FrameType::Hello);
    w.u32(kMagic);
    w.utf8(clsid);
    Frame &f = m_in;
    // A server that turns a client away answers before it reads anything and closes at once,
    // so the hello may find the socket closed; the answer is still there to read.
    if (!send(w, true) && m_broken)
        return RpcS_ServerUnavailable;
    if (!receive(f, m_timeoutMs))
        return RpcS_ServerUnavailable;
    try {
        Reader r(f);
        if (f.type == FrameType::Error) {
            refusal = r.utf8();
            markBroken(refusal);
            return RpcS_ServerUnavailable;
        }
        if (f.type != FrameType::HelloReply)
            throw ProtocolError("the server answered the hello with something else");
        const HResult hr = r.i32();
        root = r.u32();
        refusal = r.utf8();
        r.expectEnd();
        if (failed(hr))
            markBroken(refusal);
        return hr;
    } catch (const ProtocolError &e) {
        fail(std::string("malformed answer to the hello: ") + e.what());
        return RpcS_ServerUnavailable;
    }
}

bool Channel::acceptHello(const Creator &create, std::string &why, int timeoutMs)
{
    Frame &f = m_in;
    if (!receive(f, timeoutMs < 0 ? m_timeoutMs : timeoutMs, true)) {
        why = m_brokenReason.empty() ? "the client closed before its hello" : m_brokenReason;
        return false;
    }
    std::string clsid;
    try {
        Reader r(f);
        if (f.type != FrameType::Hello || r.u32() != kMagic)
            throw ProtocolError("the first message is not a hello");
        clsid = r.utf8();
        r.expectEnd();
    } catch (const ProtocolError &e) {
        why = std::string("malformed hello: ") + e.what();
        fail(why);
        return false;
    }
    DispatchPtr obj;
    std::string refusal;
    const HResult hr = create(clsid, obj, refusal);
    Writer w(FrameType::HelloReply);
    w.i32(failed(hr) ? hr : (obj ? S_Ok : E_NoInterface));
    w.u32(succeeded(hr) && obj ? exportObject(obj) : 0);
    w.utf8(refusal);
    send(w);
    if (failed(hr) || !obj) {
        why = refusal.empty() ? messageForCode(failed(hr) ? hr : E_NoInterface) : refusal;
        markBroken(why);
        return false;
    }
    return true;
}

std::string Channel::serve(const std::function<int()> &waitMs)
{
    Frame &f = m_in;
    for (;;) {
        const int ms = waitMs ? waitMs() : -1;
        if (ms == 0) {
            // Requests that follow each other closely must not keep a time limit from ending.
            m_timedOut = true;
            markBroken("the time for the next request is up");
            break;
        }
        if (!receive(f, ms, true))
            break;
        if (f.type == FrameType::Error)
            return "the client reported an error";
        try {
            if (!handleIncoming(f))
                fail("an unexpected message of type " + std::to_string(static_cast<int>(f.type)));
        } catch (const ProtocolError &e) {
            fail(std::string("malformed message: ") + e.what());
        }
    }
    return m_brokenReason;
}

HResult Channel::getIdOfName(std::uint32_t object, std::u16string_view name, DispId &id)
{
    if (m_broken)
        return RpcE_Disconnected;
    const std::uint32_t call = m_nextCall++;
    Writer w(FrameType::GetIds);
    w.u32(call);
    w.u32(object);
    w.text(name);
    Frame &f = m_in;
    if (!send(w) || !waitReply(call, FrameType::GetIdsReply, f))
        return RpcE_Disconnected;
    try {
        Reader r(f);
        // The call id was already compared by waitReply.
        r.u32();
        const HResult hr = r.i32();
        id = r.i32();
        r.expectEnd();
        return hr;
    } catch (const ProtocolError &e) {
        fail(std::string("malformed reply: ") + e.what());
        return RpcE_Disconnected;
    }
}

HResult Channel::invoke(std::uint32_t object, DispId id, InvokeKind kind, std::vector<Variant> &args,
                        Variant &result, ExcepInfo &excep)
{
    if (m_broken)
        return RpcE_Disconnected;
    const std::uint32_t call = m_nextCall++;
    Writer w(FrameType::Invoke);
    writeInvoke(w, call, object, id, kind, args, true);
    Frame &f = m_in;
    if (!send(w) || !waitReply(call, FrameType::InvokeReply, f))
        return RpcE_Disconnected;
    HResult hr = RpcE_Disconnected;
    readInvokeReply(f, args, result, excep, hr);
    return hr;
}

std::uint32_t Channel::begin(std::uint32_t object, DispId id, InvokeKind kind, const std::vector<Variant> &args)
{
    if (m_broken)
        return 0;
    const std::uint32_t call = m_nextCall++;
    Writer w(FrameType::Invoke);
    writeInvoke(w, call, object, id, kind, args, true);
    if (!send(w))
        return 0;
    m_begun[call];
    return call;
}

HResult Channel::finish(std::uint32_t call, std::vector<Variant> &args, Variant &result, ExcepInfo &excep)
{
    const auto it = m_begun.find(call);
    if (call == 0 || it == m_begun.end())
        return RpcE_Disconnected;
    Frame &f = m_in;
    if (!waitReply(call, FrameType::InvokeReply, f)) {
        m_begun.erase(call);
        return RpcE_Disconnected;
    }
    HResult hr = RpcE_Disconnected;
    readInvokeReply(f, args, result, excep, hr);
    return hr;
}

void Channel::abandon(std::uint32_t call)
{
    const auto it = m_begun.find(call);
    if (it == m_begun.end())
        return;
    if (it->second.answered || m_broken)
        m_begun.erase(it);
    else
        it->second.abandoned = true;
}

bool Channel::readInvokeReply(Frame &f, std::vector<Variant> &args, Variant &result, ExcepInfo &excep, HResult &out)
{
    try {
        Reader r(f);
        r.u32();
        const HResult hr = r.i32();
        Variant res = decode(r);
        const std::uint32_t refs = r.u32();
        for (std::uint32_t i = 0; i < refs; ++i) {
            const std::uint32_t at = r.u32();
            Variant v = decode(r);
            if (at >= args.size() || !args[at].isByRef())
                throw ProtocolError("a by-reference value for an argument passed by value");
            args[at].assign(std::move(v));
        }
        const bool hasDescription = r.u8() != 0;
        excep.code = r.i32();
        if (hasDescription)
            excep.description = r.text();
        r.expectEnd();
        result.assign(std::move(res));
        out = hr;
        return true;
    } catch (const ProtocolError &e) {
        fail(std::string("malformed reply: ") + e.what());
        out = RpcE_Disconnected;
        return false;
    }
}

RemoteDispatch::~RemoteDispatch()
{
    // The count lets the other end tell references already received from those still on their way.
    m_channel->releaseRemote(m_id, m_received);
}

HResult RemoteDispatch::getIdOfName(std::u16string_view name, DispId &id)
{
    // The key is the name with its ASCII letters in upper case, so "Open" and "OPEN" share an
    // entry. Other letters are kept as they are; a different case of those just costs one more
    // request.
    std::u16string key(name);
    for (char16_t &c : key)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    if (const auto it = m_ids.find(key); it != m_ids.end()) {
        id = it->second;
        // A lost connection is reported by the lookup as it would be without the memory.
        return m_channel->broken() ? RpcE_Disconnected : S_Ok;
    }
    const HResult hr = m_channel->getIdOfName(m_id, name, id);
    // Only successes are remembered, so a name that was not found is asked for again next time.
    if (hr == S_Ok)
        m_ids.emplace(std::move(key), id);
    return hr;
}

HResult RemoteDispatch::invoke(DispId id, InvokeKind kind, std::vector<Variant> &args, Variant &result,
                               ExcepInfo &excep)
{
    return m_channel->invoke(m_id, id, kind, args, result, excep);
}

}  // namespace rpc

DispatchPtr connectLocalServer(const std::string &socketPath, const std::string &clsid)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
        throw OleError(RpcS_ServerUnavailable);
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw OleError(E_OutOfMemory);
    auto channel = std::make_shared<rpc::Channel>(fd, rpc::defaultTimeoutMs());
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        throw OleError(errno == EACCES || errno == EPERM ? E_AccessDenied : RpcS_ServerUnavailable);
    std::uint32_t root = 0;
    std::string refusal;
    const HResult hr = channel->hello(clsid, root, refusal);
    if (failed(hr))
        throw OleError(hr);
    return channel->proxy(root);
}

}  // namespace ostrelo::automation
