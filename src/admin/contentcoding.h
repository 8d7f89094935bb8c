#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::admin {

// Undoes one content coding of HTTP, piece by piece: an object's content is handed out as the
// file its URL names, not as the compressed bytes a proxy kept.
class ContentDecoder {
public:
    virtual ~ContentDecoder() = default;
    // Appends what in decodes to; an AdminError when the bytes are not of this coding.
    virtual void decode(std::string_view in, std::string &out) = 0;
    // After the last input: an AdminError when the coded stream ended early.
    virtual void finish(std::string &out) = 0;
};

// The decoders that undo a Content-Encoding value ("gzip", "br", "deflate", "x-gzip", also a
// list such as "gzip, br"), in the order they are to be applied. Empty when there is nothing
// to undo, or when a coding of the list is not one of those: then the content is handed out
// as it is stored.
std::vector<std::unique_ptr<ContentDecoder>> decodersFor(std::string_view contentEncoding);

// Runs bytes through a chain of decoders.
class DecodingChain final {
public:
    explicit DecodingChain(std::vector<std::unique_ptr<ContentDecoder>> decoders) : m_decoders(std::move(decoders)) {}
    bool empty() const { return m_decoders.empty(); }
    void decode(std::string_view in, std::string &out);
    void finish(std::string &out);

private:
    void run(std::size_t from, std::string_view in, std::string &out, bool last);
    std::vector<std::unique_ptr<ContentDecoder>> m_decoders;
};

}  // namespace ostrelo::admin
