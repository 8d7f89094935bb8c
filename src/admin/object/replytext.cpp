#include "admin/object/replytext.h"

#include "text/utf.h"

#include <bit>
#include <ctime>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace ostrelo::admin {
namespace reply {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr std::array<bool, 256> makeUrlSafe()
{
    std::array<bool, 256> safe{};
    for (int c = 0x21; c < 0x7f; ++c)
        safe[static_cast<size_t>(c)] = true;
    for (const char c : std::string_view("%+&<>\"'"))
        safe[static_cast<unsigned char>(c)] = false;
    return safe;
}
constexpr std::array<bool, 256> kUrlSafe = makeUrlSafe();

// Each byte's encoding as up to three UTF-16 units packed in 64 bits, and its length: written
// whole, without a branch, and the pointer moved on by the length.
struct ByteCode {
    std::uint64_t units;
    std::uint8_t length;
};

constexpr std::array<ByteCode, 256> makeByteCodes()
{
    std::array<ByteCode, 256> codes{};
    for (unsigned c = 0; c < 256; ++c) {
        if (kUrlSafe[c]) {
            codes[c] = {c, 1};
        } else {
            const std::uint64_t hi = static_cast<unsigned char>(kHex[c >> 4]);
            const std::uint64_t lo = static_cast<unsigned char>(kHex[c & 15]);
            codes[c] = {u'%' | (hi << 16) | (lo << 32), 3};
        }
    }
    return codes;
}
constexpr std::array<ByteCode, 256> kByteCodes = makeByteCodes();

inline char16_t *urlEncodedByte(char16_t *p, unsigned char c)
{
    const ByteCode &code = kByteCodes[c];
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &code.units, sizeof code.units);  // the fourth unit is slack, overwritten next
    } else {
        for (unsigned k = 0; k < code.length; ++k)
            p[k] = static_cast<char16_t>(code.units >> (16 * k));
    }
    return p + code.length;
}

// The escapes of a two-byte UTF-8 sequence led by D0 or D1 (all of Cyrillic), six units each
// and two of slack, so that a Cyrillic letter costs one store instead of two.
struct PairCode {
    char16_t units[8];
};

constexpr std::array<PairCode, 128> makeCyrillicCodes()
{
    std::array<PairCode, 128> codes{};
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned lead = 0xD0 | (i >> 6), next = 0x80 | (i & 0x3F);
        codes[i] = {{u'%', static_cast<char16_t>(kHex[lead >> 4]), static_cast<char16_t>(kHex[lead & 15]), u'%',
                     static_cast<char16_t>(kHex[next >> 4]), static_cast<char16_t>(kHex[next & 15]), 0, 0}};
    }
    return codes;
}
constexpr std::array<PairCode, 128> kCyrillicCodes = makeCyrillicCodes();

// Bytes from k on, until k reaches stop, one by one, a Cyrillic letter (two bytes) at a time; k
// may end one byte past stop when a letter straddles it.
inline char16_t *urlEncodedRun(char16_t *p, const unsigned char *s, size_t &k, size_t stop, size_t n)
{
    while (k < stop) {
        const unsigned char c = s[k];
        if ((c & 0xFE) == 0xD0 && k + 1 < n && (s[k + 1] & 0xC0) == 0x80) {
            std::memcpy(p, kCyrillicCodes[((c & 1u) << 6) | (s[k + 1] & 0x3Fu)].units, sizeof(PairCode));
            p += 6;
            k += 2;
        } else {
            p = urlEncodedByte(p, c);
            ++k;
        }
    }
    return p;
}

// Only the instructions every x86-64 processor has: sixteen bytes at a time while none needs an
// escape, else byte by byte (a Cyrillic letter at a time).
char16_t *urlEncodedBaseline(char16_t *p, const unsigned char *s, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f), zero = _mm_setzero_si128();
    const __m128i specials[] = {_mm_set1_epi8('%'), _mm_set1_epi8('+'), _mm_set1_epi8('&'), _mm_set1_epi8('<'),
                                _mm_set1_epi8('>'), _mm_set1_epi8('"'), _mm_set1_epi8('\'')};
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        // Signed comparison: bytes from 0x80 up are negative and so fail the first test.
        __m128i bad = _mm_andnot_si128(_mm_and_si128(_mm_cmpgt_epi8(v, space), _mm_cmplt_epi8(v, del)),
                                       _mm_set1_epi8(-1));
        for (const __m128i &c : specials)
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, c));
        // All sixteen are stored widened; where one needs an escape only the run before it is
        // kept, and the rest is overwritten by what follows.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpackhi_epi8(v, zero));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
        if (mask == 0) {
            p += 16;
            i += 16;
            continue;
        }
        // Keep the run, then the rest of these sixteen one by one: a URL's escapes come in
        // clusters (a Cyrillic word is all escapes), so going back to the vector at once rarely
        // pays.
        const auto run = static_cast<size_t>(std::countr_zero(mask));
        p += run;
        i += run;
        p = urlEncodedRun(p, s, i, std::min(i - run + 16, n), n);
    }
#endif
    return urlEncodedRun(p, s, i, n, n);
}

#if defined(__x86_64__) || defined(__i386__)
#define OSTRELO_WRITER_SSSE3 1

// The byte classes of the encoder as two tables of sixteen, indexed by a byte's high and low
// halves: a byte needs an escape when the two entries share a bit. Each distinct set of low
// halves that needs escapes under some high half gets a bit of its own.
struct NibbleClasses {
    std::uint8_t low[16];
    std::uint8_t high[16];
};

constexpr NibbleClasses makeNibbleClasses()
{
    NibbleClasses t{};
    unsigned patterns[8] = {};
    unsigned used = 0;
    for (unsigned hi = 0; hi < 16; ++hi) {
        unsigned pattern = 0;
        for (unsigned lo = 0; lo < 16; ++lo)
            if (!kUrlSafe[hi << 4 | lo])
                pattern |= 1u << lo;
        if (pattern == 0)
            continue;
        unsigned bit = 0;
        while (bit < used && patterns[bit] != pattern)
            ++bit;
        if (bit == used) {
            if (used == 8)
                throw "more than eight classes";  // not a constant expression: fails the build
            patterns[used++] = pattern;
        }
        t.high[hi] |= static_cast<std::uint8_t>(1u << bit);
        for (unsigned lo = 0; lo < 16; ++lo)
            if (pattern >> lo & 1)
                t.low[lo] |= static_cast<std::uint8_t>(1u << bit);
    }
    return t;
}
constexpr NibbleClasses kNibbleClasses = makeNibbleClasses();

// For four bytes laid out as [b0..b3, high hex digits of b0..b3, low hex digits, four "%"], the
// shuffle that writes them encoded, by which of the four need an escape, and its length.
struct GroupShuffles {
    std::uint8_t order[16][16];
    std::uint8_t length[16];
};

constexpr GroupShuffles makeGroupShuffles()
{
    GroupShuffles t{};
    for (unsigned m = 0; m < 16; ++m) {
        unsigned o = 0;
        for (unsigned j = 0; j < 4; ++j) {
            if (m >> j & 1) {
                t.order[m][o++] = 12;
                t.order[m][o++] = static_cast<std::uint8_t>(4 + j);
                t.order[m][o++] = static_cast<std::uint8_t>(8 + j);
            } else {
                t.order[m][o++] = static_cast<std::uint8_t>(j);
            }
        }
        t.length[m] = static_cast<std::uint8_t>(o);
        while (o < 16)
            t.order[m][o++] = 0x80;  // a zero
    }
    return t;
}
alignas(16) constexpr GroupShuffles kGroupShuffles = makeGroupShuffles();

struct Ssse3Encoder {
    __m128i lowHalf, hexDigits, classLow, classHigh, percent, zero;
};

__attribute__((target("ssse3,popcnt"))) inline Ssse3Encoder ssse3Encoder()
{
    Ssse3Encoder e;
    e.lowHalf = _mm_set1_epi8(0x0F);
    e.hexDigits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kHex));
    e.classLow = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleClasses.low));
    e.classHigh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kNibbleClasses.high));
    e.percent = _mm_set1_epi8('%');
    e.zero = _mm_setzero_si128();
    return e;
}

// Which of the sixteen bytes need an escape, a bit each; also their halves.
__attribute__((target("ssse3,popcnt"))) inline unsigned escapeMask(const Ssse3Encoder &e, __m128i v, __m128i &low,
                                                            __m128i &high)
{
    low = _mm_and_si128(v, e.lowHalf);
    high = _mm_and_si128(_mm_srli_epi16(v, 4), e.lowHalf);
    const __m128i classes = _mm_and_si128(_mm_shuffle_epi8(e.classLow, low), _mm_shuffle_epi8(e.classHigh, high));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(classes, e.zero))) & 0xFFFF;
}

// Writes the first 4 * groups of the sixteen bytes encoded, four at a time: each group is one
// shuffle of its bytes, their hex digits and "%", widened and stored whole (sixteen units, of
// which at least four are the group's own).
template <unsigned Groups>
__attribute__((target("ssse3,popcnt"))) inline char16_t *encodeGroups(const Ssse3Encoder &e, char16_t *p, __m128i v,
                                                               unsigned mask, __m128i low, __m128i high)
{
    const __m128i hexHigh = _mm_shuffle_epi8(e.hexDigits, high);
    const __m128i hexLow = _mm_shuffle_epi8(e.hexDigits, low);
    const __m128i a = _mm_unpacklo_epi32(v, hexHigh), b = _mm_unpacklo_epi32(hexLow, e.percent);
    const __m128i c = _mm_unpackhi_epi32(v, hexHigh), d = _mm_unpackhi_epi32(hexLow, e.percent);
    const __m128i laid[4] = {_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b), _mm_unpacklo_epi64(c, d),
                             _mm_unpackhi_epi64(c, d)};
#pragma GCC unroll 4
    for (unsigned g = 0; g < Groups; ++g) {
        const unsigned m = mask >> (4 * g) & 15;
        const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i *>(kGroupShuffles.order[m]));
        const __m128i out = _mm_shuffle_epi8(laid[g], order);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(out, e.zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpackhi_epi8(out, e.zero));
        p += kGroupShuffles.length[m];
    }
    return p;
}

// Sixteen bytes at a time, escapes and all, with a byte shuffle. What it writes past its end
// stays within the header's slack: a group's store reaches at most twelve units past the
// group's text, and never past 3 * n + 16.
__attribute__((target("ssse3,popcnt"))) char16_t *urlEncodedSsse3(char16_t *p, const unsigned char *s, size_t n)
{
    const Ssse3Encoder e = ssse3Encoder();
    __m128i low, high;
    if (n < 16) {
        if (n == 0)
            return p;
        // The bytes in a block of plain letters; only the groups that hold bytes of the text
        // are written.
        unsigned char block[16];
        std::memset(block, 'a', sizeof block);
        std::memcpy(block, s, n);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
        const unsigned mask = escapeMask(e, v, low, high);
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(v, e.zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpackhi_epi8(v, e.zero));
            return p + n;
        }
        // Letters written after the text are taken back.
        switch ((n + 3) / 4) {
        case 1:
            return encodeGroups<1>(e, p, v, mask, low, high) - (4 - n);
        case 2:
            return encodeGroups<2>(e, p, v, mask, low, high) - (8 - n);
        case 3:
            return encodeGroups<3>(e, p, v, mask, low, high) - (12 - n);
        default:
            return encodeGroups<4>(e, p, v, mask, low, high) - (16 - n);
        }
    }
    size_t i = 0;
    for (;;) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const unsigned mask = escapeMask(e, v, low, high);
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(v, e.zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpackhi_epi8(v, e.zero));
            p += 16;
        } else {
            p = encodeGroups<4>(e, p, v, mask, low, high);
        }
        i += 16;
        if (i == n)
            return p;
        if (i + 16 > n) {
            // The last sixteen bytes, which overlap what is written already: the encoding goes
            // byte by byte, so the overlap is taken back and written again the same.
            const size_t back = i + 16 - n;
            const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16));
            const unsigned lastMask = escapeMask(e, last, low, high) & ((1u << back) - 1);
            p -= back + 2 * static_cast<size_t>(std::popcount(lastMask));
            i = n - 16;
        }
    }
}
#endif

using UrlEncoder = char16_t *(*)(char16_t *, const unsigned char *, size_t);

UrlEncoder widestUrlEncoder()
{
#if defined(OSTRELO_WRITER_SSSE3)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"))
        return urlEncodedSsse3;
#endif
    return urlEncodedBaseline;
}

UrlEncoder &urlEncoder()
{
    static UrlEncoder encoder = widestUrlEncoder();
    return encoder;
}

}  // namespace

void useWriterPath(WriterPath path)
{
    urlEncoder() = path == WriterPath::Widest ? widestUrlEncoder() : urlEncodedBaseline;
}

char16_t *urlEncoded(char16_t *p, std::string_view bytes)
{
    return urlEncoder()(p, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

namespace {

// Bytes that an attribute value holds as they are: printable ASCII but for the four that XML
// gives a meaning.
constexpr std::array<bool, 256> makeXmlPlain()
{
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
        plain[static_cast<size_t>(c)] = true;
    for (const char c : std::string_view("&<>\""))
        plain[static_cast<unsigned char>(c)] = false;
    return plain;
}
constexpr std::array<bool, 256> kXmlPlain = makeXmlPlain();

// One character that is not plain ASCII, from s[i]: an escape, a UTF-8 sequence as UTF-16, or
// U+FFFD for what XML cannot carry. Returns where the next one starts.
inline size_t xmlSpecial(char16_t *&p, std::string_view s, size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
        // Two-byte sequences (all of Cyrillic) need none of the checks of the longer ones.
        if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            *p++ = static_cast<char16_t>((c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu));
            return i + 2;
        }
        char32_t cp = 0;
        const size_t len = text::utf8Sequence(s, i, cp);
        if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) {
            *p++ = u'\uFFFD';
            return i + (len ? len : 1);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *p++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *p++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *p++ = static_cast<char16_t>(cp);
        }
        return i + len;
    }
    switch (c) {
    case '&':
        p = ascii(p, "&amp;");
        break;
    case '<':
        p = ascii(p, "&lt;");
        break;
    case '>':
        p = ascii(p, "&gt;");
        break;
    case '"':
        p = ascii(p, "&quot;");
        break;
    // Written as references, they survive the normalisation of attribute values.
    case '\t':
        p = ascii(p, "&#9;");
        break;
    case '\n':
        p = ascii(p, "&#10;");
        break;
    case '\r':
        p = ascii(p, "&#13;");
        break;
    default:
        *p++ = c < 0x20 ? u'\uFFFD' : static_cast<char16_t>(c);
    }
    return i + 1;
}

// Byte by byte from i to the end.
inline char16_t *xmlTextRest(char16_t *p, std::string_view s, size_t i)
{
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (kXmlPlain[c]) {
            *p++ = c;
            ++i;
        } else {
            i = xmlSpecial(p, s, i);
        }
    }
    return p;
}

#if defined(__SSE2__)
// Which of sixteen bytes are not plain ASCII, a bit each.
inline unsigned xmlSpecialMask(__m128i v)
{
    // Signed: bytes from 0x80 up are negative and fail, as controls do.
    const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, marks)));
}

inline void storeWidened(char16_t *p, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpackhi_epi8(v, zero));
}
#endif

}  // namespace

char16_t *xmlText(char16_t *p, std::string_view s)
{
    const size_t n = s.size();
#if defined(__SSE2__)
    // Host names, user names and content types are mostly plain ASCII: sixteen at a time, and
    // only the characters that are not go one by one.
    const auto *bytes = reinterpret_cast<const unsigned char *>(s.data());
    if (n < 16) {
        if (n == 0)
            return p;
        unsigned char block[16] = {};
        std::memcpy(block, bytes, n);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
        const unsigned mask = xmlSpecialMask(v) & ((1u << n) - 1);
        storeWidened(p, v);  // sixteen units: within the slack of 6 * n + 16
        if (mask == 0)
            return p + n;
        const auto run = static_cast<size_t>(std::countr_zero(mask));
        return xmlTextRest(p + run, s, run);
    }
    size_t i = 0;
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const unsigned mask = xmlSpecialMask(v);
        storeWidened(p, v);
        if (mask == 0) {
            p += 16;
            i += 16;
            continue;
        }
        const auto run = static_cast<size_t>(std::countr_zero(mask));
        p += run;
        i += run;
        do
            i = xmlSpecial(p, s, i);
        while (i < n && !kXmlPlain[bytes[i]]);
    }
    if (i < n) {
        // The last sixteen bytes: when all are plain, those that overlap what is written already
        // were written one unit each, and are written again the same.
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + n - 16));
        if (xmlSpecialMask(last) == 0) {
            p -= i + 16 - n;
            storeWidened(p, last);
            return p + 16;
        }
    }
    return xmlTextRest(p, s, i);
#else
    return xmlTextRest(p, s, 0);
#endif
}

std::u16string xmlText(std::string_view utf8)
{
    std::u16string out(xmlTextMax(utf8.size()), u'\0');
    out.resize(static_cast<size_t>(xmlText(out.data(), utf8) - out.data()));
    return out;
}


}  // namespace reply

namespace {

constexpr std::int64_t kBucketSeconds = 900;

// a / b rounded down, for b > 0; times before 1970 are rare, so the division of a negative
// one may cost a branch.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-(a + 1)) / b) - 1;
}

std::int32_t offsetAt(std::int64_t t, bool &ok)
{
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ok = localtime_r(&tt, &tm) != nullptr;
    return ok ? static_cast<std::int32_t>(tm.tm_gmtoff) : 0;
}

// "YYYY-MM-DD" of a day counted from 1970-01-01, after H. Hinnant's days-to-civil algorithm.
void civilDate(char16_t *p, std::int64_t days)
{
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
    if (y < 0 || y > 9999) {
        // Outside what four digits hold; such a time is a damaged value, shown as the zero date.
        reply::ascii(p, "0000-00-00");
        return;
    }
    const auto year = static_cast<unsigned>(y);
    p = reply::twoDigits(p, year / 100);
    p = reply::twoDigits(p, year % 100);
    *p++ = u'-';
    p = reply::twoDigits(p, m);
    *p++ = u'-';
    reply::twoDigits(p, d);
}

}  // namespace

inline char16_t *LocalTimeFormat::civil(char16_t *p, std::int64_t local)
{
    const std::int64_t day = floorDiv(local, 86400);
    Date &date = m_dates[static_cast<size_t>(day) % kDates];
    if (date.day != day) {
        date.day = day;
        civilDate(date.text, day);
    }
    return text(p, date, static_cast<unsigned>(local - day * 86400));
}

void LocalTimeFormat::reset()
{
    tzset();
    for (Bucket &b : m_days)
        b = {std::numeric_limits<std::int64_t>::min(), 0, false};
    for (Bucket &b : m_quarters)
        b = {std::numeric_limits<std::int64_t>::min(), 0, false};
    for (Date &d : m_dates)
        d.day = std::numeric_limits<std::int64_t>::min();
}

namespace {

// The offset that holds throughout [from, from + length), when one does.
void learn(std::int64_t index, std::int64_t length, std::int64_t &outIndex, std::int32_t &offset, bool &uniform)
{
    bool okStart = false, okEnd = false;
    const std::int32_t start = offsetAt(index * length, okStart);
    const std::int32_t end = offsetAt(index * length + length - 1, okEnd);
    outIndex = index;
    offset = start;
    uniform = okStart && okEnd && start == end;
}

}  // namespace

char16_t *LocalTimeFormat::writeLearning(char16_t *p, std::int64_t t)
{
    const std::int64_t day = floorDiv(t, 86400);
    Bucket &d = m_days[static_cast<size_t>(day) % kDays];
    if (d.index != day)
        learn(day, 86400, d.index, d.offset, d.uniform);
    std::int32_t offset = d.offset;
    if (!d.uniform) {
        const std::int64_t quarter = floorDiv(t, kBucketSeconds);
        Bucket &q = m_quarters[static_cast<size_t>(quarter) % kQuarters];
        if (q.index != quarter)
            learn(quarter, kBucketSeconds, q.index, q.offset, q.uniform);
        if (q.uniform) {
            offset = q.offset;
        } else {
            // The offset changes within this quarter hour: ask the library for this very second.
            bool ok = false;
            offset = offsetAt(t, ok);
        }
    }
    return civil(p, t + offset);
}

}  // namespace ostrelo::admin
