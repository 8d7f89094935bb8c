#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

// Takes decoded bytes, a piece of at most ContentDecoder::kOutStep bytes at a time.
using DecodedSink = std::function<void(std::string_view)>;

// Undoes one content coding of HTTP, piece by piece: an object's content is handed out as the
// file its URL names, not as the compressed bytes a proxy kept. What the input decodes to goes
// to the sink in pieces of bounded size as it is made, so a small input that unpacks to a huge
// output never sits in memory.
class ContentDecoder {
public:
    static constexpr std::size_t kOutStep = 64 * 1024;
    virtual ~ContentDecoder() = default;
    // An AdminError when the bytes are not of this coding.
    virtual void decode(std::string_view in, const DecodedSink &sink) = 0;
    // After the last input: an AdminError when the coded stream ended early.
    virtual void finish(const DecodedSink &sink) = 0;
};

// Codings undone for one object at most: each holds buffers and a decoder's state, and a
// chain of thousands (a stored header may say "gzip" again and again) is no cached file.
inline constexpr std::size_t kMaxCodings = 8;

// The decoders that undo a Content-Encoding value ("gzip", "br", "deflate", "x-gzip", also a
// list such as "gzip, br"), in the order they are to be applied. Empty when there is nothing
// to undo, or when a coding of the list is not one of those, or when the list has more than
// kMaxCodings codings: then the content is handed out as it is stored, and for a list too
// long note (when given) says why.
std::vector<std::unique_ptr<ContentDecoder>> decodersFor(std::string_view contentEncoding,
                                                         std::string *note = nullptr);

// Runs bytes through a chain of decoders. No stage may make more than limit bytes in all: past
// that the content is a bomb, not a cached file, and decoding fails with an AdminError as soon
// as the limit is passed.
class DecodingChain final {
public:
    static constexpr std::int64_t kDefaultLimit = std::int64_t{4} << 30;

    explicit DecodingChain(std::vector<std::unique_ptr<ContentDecoder>> decoders,
                           std::int64_t limit = kDefaultLimit);
    bool empty() const { return m_decoders.empty(); }
    std::int64_t limit() const { return m_limit; }
    void decode(std::string_view in, const DecodedSink &sink);
    void finish(const DecodedSink &sink);

private:
    void run(std::size_t from, std::string_view in, const DecodedSink &sink, bool last);
    std::vector<std::unique_ptr<ContentDecoder>> m_decoders;
    std::vector<std::int64_t> m_made;  // bytes each stage has made so far
    std::int64_t m_limit;
};

}  // namespace ostrelo::admin
