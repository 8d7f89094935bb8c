/*
 * Writes the pieces of a reply as UTF-16: percent-encoded bytes, escaped XML text, decimal numbers
 * and local times. The writers that take a raw pointer return the position after their last
 * character, so calls can be chained; they check no bounds, and the caller must provide the room
 * beforehand. Times go through a table of UTC offsets, one entry per quarter of an hour, which a
 * call to write() fills when it meets a new quarter.
 */
#include "admin/replytext.h"

#include <charconv>
#include <ctime>
#include <limits>

namespace ostrelo::admin {
namespace reply {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Safe bytes are 0x21 to 0x7E without the characters listed below. Space, controls and bytes from
// 0x80 up stay false, so a space is written as %20.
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

// Length of the valid UTF-8 sequence at s[i] (0 when it is not valid) and its code point.
size_t utf8Sequence(std::string_view s, size_t i, char32_t &cp)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, which can then read the continuation bytes without passing the end
    // of the text.
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
    // Surrogates and values above U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

char16_t *urlEncoded(char16_t *p, std::string_view bytes)
{
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (kUrlSafe[c]) {
            *p++ = c;
        } else {
            p[0] = u'%';
            p[1] = static_cast<char16_t>(kHex[c >> 4]);
            p[2] = static_cast<char16_t>(kHex[c & 15]);
            p += 3;
        }
    }
    return p;
}

char16_t *xmlText(char16_t *p, std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp = 0;
            const size_t len = utf8Sequence(s, i, cp);
            if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) {
                *p++ = u'\uFFFD';
                // An invalid sequence advances by one byte, so a valid character right after it is
                // kept. A valid U+FFFE or U+FFFF is skipped whole and gives one U+FFFD.
                i += len ? len : 1;
                continue;
            }
            i += len;
            if (cp >= 0x10000) {
                // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, which gives
                // D83D and DE00.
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
    // Sized for the worst case first, since the pointer writer cannot grow the string, then cut to
    // the length really written.
    std::u16string out(xmlTextMax(utf8.size()), u'\0');
    out.resize(static_cast<size_t>(xmlText(out.data(), utf8) - out.data()));
    return out;
}

char16_t *decimal(char16_t *p, std::int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char digits[kDecimalMax + 1];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    return ascii(p, std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

}  // namespace reply

namespace {

constexpr std::int64_t kBucketSeconds = 900;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    // Plain division rounds towards zero; this rounds down, so -1 / 900 gives -1 and times before
    // 1970 fall into the right quarter or day.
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

char16_t *civil(char16_t *p, std::int64_t local)
{
    // Days to civil date, after H. Hinnant's algorithm.
    const std::int64_t days = floorDiv(local, 86400);
    const std::int64_t secs = local - days * 86400;
    // Counts days from 1 March of year 0, which puts the leap day at the end of the counted year.
    // An era is 400 years, or 146097 days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days so that dividing by 365 gives the year of the era. For
    // 1970-01-01, z is 719468, era 4, doe 135080 and yoe 369, hence year 1969 counted from March.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0. In the same example doy is 306 and mp 10, giving d 1 and m
    // 1; January and February belong to the next calendar year, so y becomes 1970.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
    if (y < 0 || y > 9999) {
        // Outside what four digits hold; such a time is a damaged value, shown as the zero time.
        return reply::ascii(p, "0000-00-00 00:00:00");
    }
    const auto year = static_cast<unsigned>(y);
    p = two(p, year / 100);
    p = two(p, year % 100);
    *p++ = u'-';
    p = two(p, m);
    *p++ = u'-';
    p = two(p, d);
    *p++ = u' ';
    const auto s = static_cast<unsigned>(secs);
    p = two(p, s / 3600);
    *p++ = u':';
    p = two(p, s / 60 % 60);
    *p++ = u':';
    return two(p, s % 60);
}

}  // namespace

void LocalTimeFormat::reset()
{
    // localtime_r need not read TZ again by itself, so the zone is loaded here before the offsets
    // are forgotten.
    tzset();
    for (Bucket &b : m_buckets)
        b = {std::numeric_limits<std::int64_t>::min(), 0, false};
}

char16_t *LocalTimeFormat::write(char16_t *p, std::int64_t t)
{
    const std::int64_t index = floorDiv(t, kBucketSeconds);
    // A negative index wraps to a large unsigned number but still lands inside the table. Quarters
    // may share a slot; comparing the full index detects that, and the newer one replaces the
    // older.
    Bucket &b = m_buckets[static_cast<size_t>(index) % kBuckets];
    if (b.index != index) {
        bool okStart = false, okEnd = false;
        // Only the first and last second of the quarter are looked up: for t = 1000 these are 900
        // and 1799. Equal offsets let later times in that quarter skip the library.
        const std::int32_t start = offsetAt(index * kBucketSeconds, okStart);
        const std::int32_t end = offsetAt(index * kBucketSeconds + kBucketSeconds - 1, okEnd);
        b = {index, start, okStart && okEnd && start == end};
    }
    if (b.uniform)
        return civil(p, t + b.offset);
    // The offset changes within this quarter hour: ask the library for this very second.
    bool ok = false;
    // A failed lookup yields offset 0, so the time is then written as UTC.
    const std::int32_t offset = offsetAt(t, ok);
    return civil(p, t + offset);
}

}  // namespace ostrelo::admin
