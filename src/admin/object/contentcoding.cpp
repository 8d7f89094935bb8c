/*
 * Turns a Content-Encoding value into a chain of streaming zlib and brotli decoders and pushes an
 * object's content through it. decodersFor orders the decoders from the coding applied last to the
 * one applied first; DecodingChain nests their sinks, so a piece travels through the later stages
 * to the caller before its stage makes the next one. Decoders keep their state between calls, so
 * input has to come in order, with one finish after the last decode: that is where data cut short
 * is noticed. Failures are AdminErrors and may come after earlier pieces have already reached the
 * sink.
 */
#include "admin/object/contentcoding.h"

#include "admin/base/datahome.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

namespace ostrelo::admin {
namespace {

constexpr std::size_t kOutStep = ContentDecoder::kOutStep;

// A larger unit is used only when it divides the size exactly, so the text never rounds:
// 4294967296 gives "4 GiB", 1610612736 gives "1536 MiB" and 1500 gives "1500 bytes".
std::string sizeText(std::int64_t bytes)
{
    if (bytes >= (std::int64_t{1} << 30) && bytes % (std::int64_t{1} << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (std::int64_t{1} << 20) && bytes % (std::int64_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string lowerTrimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// gzip (members one after another, as RFC 1952 allows) and deflate: HTTP's deflate is the zlib
// format, but servers have long sent raw deflate data under that name too; the first bytes tell.
class ZlibDecoder final : public ContentDecoder {
public:
    explicit ZlibDecoder(bool gzip) : m_gzip(gzip) {}
    ~ZlibDecoder() override
    {
        if (m_started)
            inflateEnd(&m_z);
    }

    // Deflate input is held back until two bytes are there, because start() tells the zlib format
    // from raw data by them. They may arrive in separate calls, so m_pending collects them.
    void decode(std::string_view in, const DecodedSink &sink) override
    {
        if (!m_started) {
            m_pending.append(in);
            if (!m_gzip && m_pending.size() < 2)
                return;
            start();
            // The bytes move to a local that outlives feed(), as zlib reads them in place through
            // next_in. A moved-from string has no defined content, hence the clear().
            const std::string first = std::move(m_pending);
            m_pending.clear();
            feed(first, sink);
            return;
        }
        feed(in, sink);
    }

    // Content without a single byte passes as empty. A lone deflate byte is still tried:
    // m_pending[1] is then the string's terminating zero, and no first byte passes the header test
    // with that, so it is read as raw data.
    void finish(const DecodedSink &sink) override
    {
        if (!m_started) {
            if (m_pending.empty())
                return;
            start();
            const std::string first = std::move(m_pending);
            m_pending.clear();
            feed(first, sink);
        }
        if (!m_ended)
            throw AdminError(std::string("The ") + (m_gzip ? "gzip" : "deflate") +
                             " data of the content ends before its end mark");
    }

private:
    void start()
    {
        int windowBits = 15 + 32;  // zlib or gzip, by the header
        if (!m_gzip) {
            const auto b0 = static_cast<unsigned char>(m_pending[0]), b1 = static_cast<unsigned char>(m_pending[1]);
            // A zlib header has method 8 in the low four bits, a window size of at most 7 in the
            // high four, and a 16-bit value divisible by 31: 0x78 0x9C is 30876 = 996 * 31. The
            // negative window bits tell zlib to expect raw data with neither header nor checksum.
            const bool zlibHeader = (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
            windowBits = zlibHeader ? 15 : -15;
        }
        m_z = z_stream{};
        if (inflateInit2(&m_z, windowBits) != Z_OK)
            throw AdminError("The content cannot be decoded: zlib could not start");
        // Set only once inflateInit2 has succeeded, so the destructor never ends a stream that was
        // not set up.
        m_started = true;
    }

    // One call of inflate into the step buffer; what it made goes to the sink.
    int step(const DecodedSink &sink)
    {
        m_z.next_out = reinterpret_cast<Bytef *>(m_out);
        m_z.avail_out = static_cast<uInt>(kOutStep);
        const int rc = inflate(&m_z, Z_NO_FLUSH);
        const std::size_t made = kOutStep - m_z.avail_out;
        if (made > 0)
            sink(std::string_view(m_out, made));
        return rc;
    }

    void feed(std::string_view in, const DecodedSink &sink)
    {
        m_z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        m_z.avail_in = static_cast<uInt>(in.size());
        while (m_z.avail_in > 0) {
            // The end mark may have been read in an earlier call, so this also catches a member
            // that begins exactly at a piece boundary. inflateReset leaves next_in and avail_in
            // alone, and decoding goes on at the byte after the previous member.
            if (m_ended) {
                // Another gzip member may follow; anything else after the end is not ours to guess.
                if (!m_gzip)
                    throw AdminError("The deflate data of the content goes on after its end mark");
                if (inflateReset(&m_z) != Z_OK)
                    throw AdminError("The gzip data of the content cannot be decoded");
                m_ended = false;
            }
            const int rc = step(sink);
            if (rc == Z_STREAM_END) {
                m_ended = true;
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw AdminError(std::string("The ") + (m_gzip ? "gzip" : "deflate") +
                                 " data of the content cannot be decoded: " + (m_z.msg ? m_z.msg : "damaged data"));
            // Z_BUF_ERROR only says that no progress was possible. With room left in the buffer
            // another call would fare the same, and the loop would spin.
            if (rc == Z_BUF_ERROR && m_z.avail_out != 0)
                break;
        }
        // Output still held back by zlib.
        while (!m_ended) {
            const int rc = step(sink);
            if (rc == Z_STREAM_END)
                m_ended = true;
            else if (rc != Z_OK || m_z.avail_out != 0)
                break;
        }
    }

    bool m_gzip;
    bool m_started = false;
    // True from a stream's end mark until another gzip member begins; finish() accepts the data
    // only in that state.
    bool m_ended = false;
    z_stream m_z{};
    std::string m_pending;
    // Overwritten by the next step, so a sink has to use or copy its piece before it returns.
    char m_out[kOutStep];
};

class BrotliDecoder final : public ContentDecoder {
public:
    BrotliDecoder() : m_state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))
    {
        if (!m_state)
            throw AdminError("The content cannot be decoded: brotli could not start");
    }
    ~BrotliDecoder() override { BrotliDecoderDestroyInstance(m_state); }

    // Runs until brotli asks for more input or reports the end. When it needs more output room,
    // none of the branches below applies and the loop simply comes round with an emptied buffer.
    // After the end it comes round once more, so that bytes left over are noticed.
    void decode(std::string_view in, const DecodedSink &sink) override
    {
        auto next = reinterpret_cast<const uint8_t *>(in.data());
        std::size_t left = in.size();
        for (;;) {
            if (m_done) {
                if (left > 0)
                    throw AdminError("The brotli data of the content goes on after its end");
                return;
            }
            auto outNext = reinterpret_cast<uint8_t *>(m_out);
            std::size_t outLeft = kOutStep;
            const BrotliDecoderResult r =
                BrotliDecoderDecompressStream(m_state, &left, &next, &outLeft, &outNext, nullptr);
            if (outLeft < kOutStep)
                sink(std::string_view(m_out, kOutStep - outLeft));
            if (r == BROTLI_DECODER_RESULT_SUCCESS)
                m_done = true;
            else if (r == BROTLI_DECODER_RESULT_ERROR)
                throw AdminError(std::string("The brotli data of the content cannot be decoded: ") +
                                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(m_state)));
            else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
                return;
        }
    }

    // A stream that never got a byte fails here too, since brotli has not reported its end;
    // ZlibDecoder lets that case pass.
    void finish(const DecodedSink &sink) override
    {
        decode({}, sink);
        if (!m_done)
            throw AdminError("The brotli data of the content ends before its end");
    }

private:
    BrotliDecoderState *m_state;
    bool m_done = false;
    char m_out[kOutStep];
};

}  // namespace

// For "gzip, br" the result is a brotli decoder followed by a gzip one. Empty list items and
// "identity" are skipped and do not count towards the limit.
std::vector<std::unique_ptr<ContentDecoder>> decodersFor(std::string_view contentEncoding, std::string *note)
{
    // The codings as they were applied, first to last; undone last to first.
    std::vector<std::string> codings;
    std::size_t total = 0;
    std::size_t pos = 0;
    while (pos <= contentEncoding.size()) {
        std::size_t comma = contentEncoding.find(',', pos);
        if (comma == std::string_view::npos)
            comma = contentEncoding.size();
        const std::string c = lowerTrimmed(contentEncoding.substr(pos, comma - pos));
        // Counting goes on past the limit but storing stops: ten times "gzip" gives a total of 10
        // for the note and only 8 stored strings.
        if (!c.empty() && c != "identity" && ++total <= kMaxCodings)
            codings.push_back(c);
        pos = comma + 1;
    }
    if (total > kMaxCodings) {
        if (note)
            *note = "the content has " + std::to_string(total) + " content codings, more than the " +
                    std::to_string(kMaxCodings) + " that are undone; it is handed out as stored";
        return {};
    }
    std::vector<std::unique_ptr<ContentDecoder>> out;
    // One unknown coding drops the decoders already built as well: undoing only some of the
    // codings would give bytes that are neither the stored form nor the file. The note stays
    // untouched in this case.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        if (*it == "gzip" || *it == "x-gzip")
            out.push_back(std::make_unique<ZlibDecoder>(true));
        else if (*it == "deflate")
            out.push_back(std::make_unique<ZlibDecoder>(false));
        else if (*it == "br")
            out.push_back(std::make_unique<BrotliDecoder>());
        else
            return {};
    }
    return out;
}

// m_made can take its size from m_decoders because members are initialised in the order of their
// declaration; the parameter has been moved from by then.
DecodingChain::DecodingChain(std::vector<std::unique_ptr<ContentDecoder>> decoders, std::int64_t limit)
    : m_decoders(std::move(decoders)), m_made(m_decoders.size(), 0), m_limit(limit)
{
}

// Stage from decodes in; each piece it makes goes on to the next stage at once, the last
// stage's to the sink.
void DecodingChain::run(std::size_t from, std::string_view in, const DecodedSink &sink, bool last)
{
    // Past the last stage a piece belongs to the caller. With an empty chain this is reached at
    // once, and the input passes through unchanged.
    if (from == m_decoders.size()) {
        if (!in.empty())
            sink(in);
        return;
    }
    const DecodedSink next = [&](std::string_view piece) {
        // Counted before the piece is passed on, so the one that crosses the limit is not
        // delivered. Each stage has its own count, which also stops a middle stage whose huge
        // output the next one would shrink.
        m_made[from] += static_cast<std::int64_t>(piece.size());
        if (m_made[from] > m_limit)
            throw AdminError("the content decodes to more than " + sizeText(m_limit) +
                             "; it is not handed out");
        run(from + 1, piece, sink, false);
    };
    if (!in.empty())
        m_decoders[from]->decode(in, next);
    // The stage's finish() may still make pieces, and the next stage must decode them before it is
    // told of the end itself. That is why the sink above passes false for last and the end is
    // handed down once, here.
    if (last) {
        m_decoders[from]->finish(next);
        run(from + 1, {}, sink, true);
    }
}

void DecodingChain::decode(std::string_view in, const DecodedSink &sink)
{
    run(0, in, sink, false);
}

void DecodingChain::finish(const DecodedSink &sink)
{
    run(0, {}, sink, true);
}

}  // namespace ostrelo::admin
