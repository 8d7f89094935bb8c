// The server's URL encoding and the viewer's decoding are one pair: whatever bytes a URL holds,
// decoding what the server wrote gives them back exactly, and what it wrote needs no further
// escaping in an XML attribute. And whatever the text, decoding it gives what decoding one
// character at a time gives.

#include "admin/object/replytext.h"
#include "dzurl.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    using namespace ostrelo;
    const std::string_view url(reinterpret_cast<const char *>(data), size);
    std::vector<char16_t> buffer(admin::reply::urlEncodedMax(size));
    const char16_t *end = admin::reply::urlEncoded(buffer.data(), url);
    if (end < buffer.data() || end > buffer.data() + buffer.size())
        std::abort();
    std::string encoded;
    for (const char16_t *p = buffer.data(); p != end; ++p) {
        // Plain ASCII that stands for itself in an attribute value: no markup, no controls.
        if (*p < 0x20 || *p > 0x7e || *p == u'&' || *p == u'<' || *p == u'>' || *p == u'"')
            std::abort();
        encoded += static_cast<char>(*p);
    }
    if (viewer::DecodeURL(encoded) != url)
        std::abort();
    // Any text at all decodes as one character at a time would decode it, and DecodeURLTo
    // writes no more than the text's length.
    std::string slow;
    for (size_t i = 0; i < size; ++i) {
        if (url[i] == '+') {
            slow += ' ';
        } else if (url[i] != '%') {
            slow += url[i];
        } else if (size - i < 3) {
            slow += '\0';
            break;
        } else {
            slow += static_cast<char>(viewer::HexToInt(url.substr(i + 1, 2)) & 0xFF);
            i += 2;
        }
    }
    std::vector<char> room(size + 16, '#');
    const char *decodedEnd = viewer::DecodeURLTo(url, room.data());
    if (std::string_view(room.data(), static_cast<size_t>(decodedEnd - room.data())) != slow)
        std::abort();
    for (size_t i = size; i < room.size(); ++i)
        if (room[i] != '#')
            std::abort();
    return 0;
}
