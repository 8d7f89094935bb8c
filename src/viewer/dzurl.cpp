#include "dzurl.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The worth of the first character of an escape as a hexadecimal digit, times 16, and of the
// second; kBad (far below zero, whatever is added to it) for any other character, kRadix for a
// second character that HexToInt takes as a radix mark ("h", "H").
constexpr int kBad = -4096;
constexpr int kRadix = 4096;

constexpr int hexDigit(int c)
{
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

constexpr auto kHigh = [] {
    std::array<std::int16_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<std::int16_t>(hexDigit(c) < 0 ? kBad : hexDigit(c) * 16);
    return t;
}();

constexpr auto kLow = [] {
    std::array<std::int16_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<std::int16_t>(c == 'h' || c == 'H' ? kRadix : hexDigit(c) < 0 ? kBad : hexDigit(c));
    return t;
}();

// HexToInt of the two characters of an escape, low 8 bits, without a branch to mispredict: a
// word of Cyrillic letters is nothing but escapes.
char escapeByte(char a, char b)
{
    const int hi = kHigh[static_cast<unsigned char>(a)];
    const int lo = kLow[static_cast<unsigned char>(b)];
    const int value = lo == kRadix ? hi / 16 : hi + lo;
    return value < 0 ? '\0' : static_cast<char>(value);
}

}  // namespace

char *DecodeURLTo(std::string_view text, char *out)
{
    const char *s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        if (n - i >= 16) {
            // Sixteen bytes at a time up to the next "%" or "+". The output never runs ahead of
            // the input, so all sixteen fit in the room even when only some of them are kept.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
            const auto specials = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('%')), _mm_cmpeq_epi8(v, _mm_set1_epi8('+')))));
            if (specials == 0) {
                out += 16;
                i += 16;
                continue;
            }
            const auto run = static_cast<std::size_t>(std::countr_zero(specials));
            out += run;
            i += run;
        } else
#endif
        if (s[i] != '%' && s[i] != '+') {
            *out++ = s[i++];
            continue;
        }
        // Escapes and pluses come in runs: a word of Cyrillic letters is all escapes.
        do {
            if (s[i] == '+') {
                *out++ = ' ';
                ++i;
                continue;
            }
            if (n - i < 3) {
                // Fewer than two characters follow: the escape takes what is left.
                *out++ = '\0';
                return out;
            }
            *out++ = escapeByte(s[i + 1], s[i + 2]);
            i += 3;
        } while (i < n && (s[i] == '%' || s[i] == '+'));
    }
    return out;
}

void DecodeURLInto(std::string_view text, std::string &out)
{
    out.resize(text.size());
    out.resize(static_cast<std::size_t>(DecodeURLTo(text, out.data()) - out.data()));
}

std::string DecodeURL(std::string_view text)
{
    std::string out;
    DecodeURLInto(text, out);
    return out;
}

}  // namespace ostrelo::viewer
