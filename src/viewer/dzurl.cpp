#include "dzurl.h"

#include "text/utf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
#endif

namespace ostrelo::viewer {

std::int64_t HexToInt(std::string_view text)
{
    if (!text.empty() && (text.back() == 'h' || text.back() == 'H'))
        text.remove_suffix(1);
    std::uint64_t value = 0;
    for (char c : text) {
        const int worth = text::hexDigitValue(c);
        if (worth < 0)
            return 0;
        value = (value << 4) | static_cast<unsigned>(worth);
    }
    return static_cast<std::int64_t>(value);
}

namespace {

// The byte an escape makes, HexToInt of its two characters (low 8 bits, 0 when not valid; a
// trailing "h" or "H" is a radix mark), for every pair of characters, indexed by the two as
// they lie in memory read as one 16-bit unit. One load an escape and no branch: a word of
// Cyrillic letters is nothing but escapes. Built when the program starts: as a constant
// expression it is beyond what some compilers evaluate.
const auto kEscapes = [] {
    std::array<unsigned char, 65536> t{};
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const int hi = text::hexDigitValue(static_cast<char>(a));
            const int lo = text::hexDigitValue(static_cast<char>(b));
            int value = 0;
            if (b == 'h' || b == 'H')
                value = hi < 0 ? 0 : hi;
            else if (hi >= 0 && lo >= 0)
                value = hi * 16 + lo;
            const int index = std::endian::native == std::endian::little ? a | b << 8 : a << 8 | b;
            t[static_cast<std::size_t>(index)] = static_cast<unsigned char>(value);
        }
    }
    return t;
}();

char escapeByte(const char *pair)
{
    std::uint16_t index;
    std::memcpy(&index, pair, sizeof index);
    return static_cast<char>(kEscapes[index]);
}

// The run of escapes and pluses from s[i] on (none when s[i] is neither), i < n; an escape takes
// the two characters after its '%', whatever they are. Returns false when it met an escape cut
// short at the end, which takes all that is left ('\0' and the end).
inline bool escapeRun(const char *s, std::size_t n, std::size_t &i, char *&out)
{
    for (;;) {
        if (s[i] == '%') {
            if (n - i < 3) {
                *out++ = '\0';
                i = n;
                return false;
            }
            *out++ = escapeByte(s + i + 1);
            i += 3;
        } else if (s[i] == '+') {
            *out++ = ' ';
            ++i;
        } else {
            return true;
        }
        if (i == n)
            return true;
    }
}

// From s[i] to the end: eight bytes at a time while none of them is '%' or '+', then one
// character at a time.
inline char *decodeRest(const char *s, std::size_t n, std::size_t i, char *out)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto hasByte = [](std::uint64_t word, char c) {
        const std::uint64_t x = word ^ (ones * static_cast<unsigned char>(c));
        return ((x - ones) & ~x & highs) != 0;
    };
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, sizeof word);
        if (hasByte(word, '%') || hasByte(word, '+'))
            break;
        std::memcpy(out, &word, sizeof word);
        out += 8;
        i += 8;
    }
    while (i < n) {
        const char c = s[i];
        if (c == '%') {
            if (!escapeRun(s, n, i, out))
                return out;
            continue;
        }
        *out++ = c == '+' ? ' ' : c;
        ++i;
    }
    return out;
}

#if defined(__SSE2__)
// Sixteen bytes from s, pluses made spaces.
inline __m128i plainBlock(const char *s, unsigned &escapes)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const __m128i plus = _mm_cmpeq_epi8(v, _mm_set1_epi8('+'));
    escapes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('%'))));
    // '+' ^ ('+' ^ ' ') is ' '.
    return _mm_xor_si128(v, _mm_and_si128(plus, _mm_set1_epi8('+' ^ ' ')));
}

// Sixteen bytes at a time up to the next "%", pluses and all; a run of escapes goes to batch,
// which may decode some of it at once, and what it leaves goes one at a time. The output never
// runs ahead of the input, so all sixteen fit in the room even when only some of them are kept.
// Always inlined: each decoder below gets the loop built for its own instructions.
template <typename Batch>
[[gnu::always_inline]] inline char *decodeBlocksWith(std::string_view text, char *out, Batch batch)
{
    const char *s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (n - i >= 16) {
        unsigned escapes;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), plainBlock(s + i, escapes));
        if (escapes == 0) {
            out += 16;
            i += 16;
            continue;
        }
        const auto run = static_cast<std::size_t>(std::countr_zero(escapes));
        out += run;
        i += run;
        // Escapes come in runs: a word of Cyrillic letters is all escapes.
        batch(s, n, i, out);
        if (i < n && !escapeRun(s, n, i, out))
            return out;
    }
    return decodeRest(s, n, i, out);
}

char *decodeBlocks(std::string_view text, char *out)
{
    return decodeBlocksWith(text, out, [](const char *, std::size_t, std::size_t &, char *&) {});
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSTRELO_DZURL_SSSE3 1

// Up to five whole escapes in a row at s ('%' there, sixteen bytes readable) made bytes at once:
// how many. An escape is whole when two hexadecimal digits follow its '%'; any other (the radix
// mark, a cut-short one) is left to the table.
[[gnu::target("ssse3")]] inline unsigned escapeBlock(const char *s, char *out)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const unsigned percent = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('%'))));
    const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    const unsigned hex = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)));
    // Bit 3j: the escape at 3j is whole. The first of bits 0, 3, 6, 9, 12 that is clear ends the
    // run (the others are set to look past them).
    const unsigned whole = (percent & hex >> 1 & hex >> 2) | ~0x1249u;
    const unsigned count = static_cast<unsigned>(std::min(std::countr_one(whole), 15)) / 3;
    const __m128i value = _mm_or_si128(_mm_and_si128(isDigit, digit),
                                       _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    const __m128i high = _mm_shuffle_epi8(value, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i low = _mm_shuffle_epi8(value, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    // Values below 16: shifting sixteen-bit lanes moves nothing into the next byte.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_or_si128(_mm_slli_epi16(high, 4), low));
    return count;
}

// Whole escapes five at a time while they last, from the '%' at s[i].
struct EscapeBlocks {
    [[gnu::target("ssse3")]] void operator()(const char *s, std::size_t n, std::size_t &i, char *&out) const
    {
        // A lone escape (a space, a plus sign) costs less on its own.
        for (unsigned count = 5; count == 5 && n - i >= 16 && s[i] == '%' && s[i + 3] == '%';) {
            count = escapeBlock(s + i, out);
            out += count;
            i += 3 * count;
        }
    }
};

[[gnu::target("ssse3")]] char *decodeBlocksSsse3(std::string_view text, char *out)
{
    return decodeBlocksWith(text, out, EscapeBlocks());
}
#endif
#endif

using Decoder = char *(*)(std::string_view, char *);

Decoder baselineDecoder()
{
#if defined(__SSE2__)
    return decodeBlocks;
#else
    return [](std::string_view text, char *out) { return decodeRest(text.data(), text.size(), 0, out); };
#endif
}

Decoder widestDecoder()
{
#if defined(OSTRELO_DZURL_SSSE3)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3"))
        return decodeBlocksSsse3;
#endif
    return baselineDecoder();
}

Decoder &decoder()
{
    static Decoder decode = widestDecoder();
    return decode;
}

}  // namespace

void useDecoderPath(DecoderPath path)
{
    decoder() = path == DecoderPath::Widest ? widestDecoder() : baselineDecoder();
}

char *DecodeURLTo(std::string_view text, char *out)
{
    return decoder()(text, out);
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
