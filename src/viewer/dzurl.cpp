#include "dzurl.h"

namespace ostrelo::viewer {

std::int64_t HexToInt(std::string_view text)
{
    if (!text.empty() && (text.back() == 'h' || text.back() == 'H'))
        text.remove_suffix(1);
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned worth;
        if (c >= '0' && c <= '9')
            worth = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            worth = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            worth = static_cast<unsigned>(c - 'a' + 10);
        else
            return 0;
        value = (value << 4) | worth;
    }
    return static_cast<std::int64_t>(value);
}

std::string DecodeURL(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (text.size() - i - 1 < 2) {
                // Fewer than two characters follow: the escape takes what is left.
                out.push_back('\0');
                break;
            }
            out.push_back(static_cast<char>(HexToInt(text.substr(i + 1, 2)) & 0xFF));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace ostrelo::viewer
