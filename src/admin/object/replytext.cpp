#include "admin/object/replytext.h"

#include "text/utf.h"

#include <bit>
#include <ctime>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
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


}  // namespace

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

char16_t *urlEncoded(char16_t *p, std::string_view bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
#if defined(__SSE2__)
    // Most of a URL is plain ASCII: sixteen bytes at a time, widened as they are when none of
    // them needs an escape.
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

char16_t *xmlText(char16_t *p, std::string_view s)
{
    size_t i = 0;
#if defined(__SSE2__)
    // Host names, user names and content types are mostly plain ASCII: sixteen at a time.
    const __m128i below = _mm_set1_epi8(0x20), zero = _mm_setzero_si128();
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                  quot = _mm_set1_epi8('"');
    const auto *bytes = reinterpret_cast<const unsigned char *>(s.data());
    while (i + 16 <= s.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        // Signed: bytes from 0x80 up are negative and fail, as controls do.
        __m128i bad = _mm_andnot_si128(_mm_cmpgt_epi8(v, _mm_sub_epi8(below, _mm_set1_epi8(1))), _mm_set1_epi8(-1));
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot))));
        if (_mm_movemask_epi8(bad) != 0)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 8), _mm_unpackhi_epi8(v, zero));
        p += 16;
        i += 16;
    }
#endif
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp = 0;
            const size_t len = text::utf8Sequence(s, i, cp);
            if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) {
                *p++ = u'\uFFFD';
                i += len ? len : 1;
                continue;
            }
            i += len;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                *p++ = static_cast<char16_t>(0xD800 + (cp >> 10));
                *p++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                *p++ = static_cast<char16_t>(cp);
            }
            continue;
        }
        ++i;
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
    }
    return p;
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

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::int32_t offsetAt(std::int64_t t, bool &ok)
{
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ok = localtime_r(&tt, &tm) != nullptr;
    return ok ? static_cast<std::int32_t>(tm.tm_gmtoff) : 0;
}

char16_t *two(char16_t *p, unsigned v)
{
    p[0] = static_cast<char16_t>(u'0' + v / 10);
    p[1] = static_cast<char16_t>(u'0' + v % 10);
    return p + 2;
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
    p = two(p, year / 100);
    p = two(p, year % 100);
    *p++ = u'-';
    p = two(p, m);
    *p++ = u'-';
    two(p, d);
}

}  // namespace

char16_t *LocalTimeFormat::civil(char16_t *p, std::int64_t local)
{
    const std::int64_t day = floorDiv(local, 86400);
    Date &date = m_dates[static_cast<size_t>(day) % kDates];
    if (date.day != day) {
        date.day = day;
        civilDate(date.text, day);
    }
    std::memcpy(p, date.text, sizeof date.text);
    p += 10;
    *p++ = u' ';
    const auto s = static_cast<unsigned>(local - day * 86400);
    p = two(p, s / 3600);
    *p++ = u':';
    p = two(p, s / 60 % 60);
    *p++ = u':';
    return two(p, s % 60);
}

namespace {

}  // namespace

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

char16_t *LocalTimeFormat::write(char16_t *p, std::int64_t t)
{
    const std::int64_t day = floorDiv(t, 86400);
    Bucket &d = m_days[static_cast<size_t>(day) % kDays];
    if (d.index != day)
        learn(day, 86400, d.index, d.offset, d.uniform);
    if (d.uniform)
        return civil(p, t + d.offset);
    const std::int64_t quarter = floorDiv(t, kBucketSeconds);
    Bucket &q = m_quarters[static_cast<size_t>(quarter) % kQuarters];
    if (q.index != quarter)
        learn(quarter, kBucketSeconds, q.index, q.offset, q.uniform);
    if (q.uniform)
        return civil(p, t + q.offset);
    // The offset changes within this quarter hour: ask the library for this very second.
    bool ok = false;
    const std::int32_t offset = offsetAt(t, ok);
    return civil(p, t + offset);
}

}  // namespace ostrelo::admin
