#include "dzurl.h"

#include <array>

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

namespace {

// The worth of each byte as a hexadecimal digit, -1 for the others.
constexpr auto kHexWorth = [] {
    std::array<signed char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= '0' && c <= '9')   ? static_cast<signed char>(c - '0')
               : (c >= 'A' && c <= 'F') ? static_cast<signed char>(c - 'A' + 10)
               : (c >= 'a' && c <= 'f') ? static_cast<signed char>(c - 'a' + 10)
                                        : -1;
    return t;
}();

int hexWorth(char c)
{
    return kHexWorth[static_cast<unsigned char>(c)];
}

// HexToInt of the two characters of an escape, low 8 bits: a trailing "h" is a radix mark.
char escapeByte(char a, char b)
{
    const int hi = hexWorth(a);
    if (b == 'h' || b == 'H')
        return static_cast<char>(hi < 0 ? 0 : hi);
    const int lo = hexWorth(b);
    return (hi < 0 || lo < 0) ? '\0' : static_cast<char>(hi * 16 + lo);
}

}  // namespace

void DecodeURLInto(std::string_view text, std::string &out)
{
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        // Runs without escapes go over whole.
        size_t special = i;
        while (special < text.size() && text[special] != '%' && text[special] != '+')
            ++special;
        out.append(text.data() + i, special - i);
        if (special == text.size())
            return;
        i = special;
        if (text[i] == '+') {
            out.push_back(' ');
            ++i;
            continue;
        }
        if (text.size() - i - 1 < 2) {
            // Fewer than two characters follow: the escape takes what is left.
            out.push_back('\0');
            return;
        }
        out.push_back(escapeByte(text[i + 1], text[i + 2]));
        i += 3;
    }
}

std::string DecodeURL(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    DecodeURLInto(text, out);
    return out;
}

}  // namespace ostrelo::viewer
