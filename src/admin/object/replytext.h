#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace ostrelo::admin {

// The UTF-16 text of a cache view reply. A listing of a million objects writes a few hundred
// million characters: each object is written through a raw pointer into a small scratch buffer
// that stays in the processor's cache, then appended to the reply, whose room was reserved
// ahead. The reply is neither filled with zeros first nor copied at the end.
class ReplyBuffer final {
public:
    // Room for a whole reply of about this many characters.
    void start(size_t expected)
    {
        m_text.clear();
        m_text.reserve(expected);
    }
    // Room for one piece of at most count characters; finish() appends what was written.
    char16_t *piece(size_t count)
    {
        if (count > m_scratchSize) {
            m_scratchSize = std::max(count, size_t{4096});
            m_scratch.reset(new char16_t[m_scratchSize]);
        }
        return m_scratch.get();
    }
    void finish(const char16_t *end) { m_text.append(m_scratch.get(), static_cast<size_t>(end - m_scratch.get())); }
    size_t length() const { return m_text.size(); }
    std::u16string take() { return std::move(m_text); }

private:
    std::u16string m_text;
    std::unique_ptr<char16_t[]> m_scratch;
    size_t m_scratchSize = 0;
};

namespace reply {

// The most characters that the writers below produce for an input of n bytes (the URL encoder
// may write up to sixteen units of slack beyond what it produces).
constexpr size_t urlEncodedMax(size_t n) { return 3 * n + 16; }
constexpr size_t xmlTextMax(size_t n) { return 6 * n + 16; }
constexpr size_t kDecimalMax = 20;
constexpr size_t kTimeLength = 19;

inline char16_t *ascii(char16_t *p, std::string_view s)
{
    for (const char c : s)
        *p++ = static_cast<char16_t>(static_cast<unsigned char>(c));
    return p;
}

inline char16_t *copy(char16_t *p, std::u16string_view s)
{
    const size_t n = s.size();
    const char16_t *const from = s.data();
    // Most attribute values are short: two moves that may overlap, instead of a call.
    if (n >= 8 && n <= 16) {
        char16_t head[8], tail[8];
        std::memcpy(head, from, sizeof head);
        std::memcpy(tail, from + n - 8, sizeof tail);
        std::memcpy(p, head, sizeof head);
        std::memcpy(p + n - 8, tail, sizeof tail);
    } else if (n >= 4 && n < 8) {
        char16_t head[4], tail[4];
        std::memcpy(head, from, sizeof head);
        std::memcpy(tail, from + n - 4, sizeof tail);
        std::memcpy(p, head, sizeof head);
        std::memcpy(p + n - 4, tail, sizeof tail);
    } else if (n > 16) {
        std::memcpy(p, from, n * sizeof(char16_t));
    } else {
        for (size_t k = 0; k < n; ++k)  // an empty view may hold no pointer at all
            p[k] = from[k];
    }
    return p + n;
}

// Percent-encodes every byte that the viewer's decoding would not give back as itself ("%",
// "+"), and every byte that has a meaning in XML, so that the value needs no further escaping.
char16_t *urlEncoded(char16_t *p, std::string_view bytes);

// An attribute value: the UTF-8 text as UTF-16 with &, <, >, " and white-space controls
// escaped. Characters that XML 1.0 cannot carry at all (other controls, U+FFFE, U+FFFF, bytes
// that are not UTF-8) become U+FFFD, so the reply is always well-formed.
char16_t *xmlText(char16_t *p, std::string_view utf8);
std::u16string xmlText(std::string_view utf8);

// "00" to "99", two units a number, so that a decimal or a time is written two digits at a time.
inline constexpr std::array<char16_t, 200> kDigitPairs = [] {
    std::array<char16_t, 200> pairs{};
    for (unsigned k = 0; k < 100; ++k) {
        pairs[2 * k] = static_cast<char16_t>(u'0' + k / 10);
        pairs[2 * k + 1] = static_cast<char16_t>(u'0' + k % 10);
    }
    return pairs;
}();

inline char16_t *twoDigits(char16_t *p, unsigned v)
{
    std::memcpy(p, &kDigitPairs[2 * v], 2 * sizeof(char16_t));
    return p + 2;
}

inline char16_t *decimal(char16_t *p, std::int64_t value)
{
    std::uint64_t u = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *p++ = u'-';
        u = 0 - u;
    }
    // The number of digits from the bit length (1233 / 4096 is just below log10 2), then one
    // comparison; u | 1 has as many digits as u and is never 0.
    static constexpr std::uint64_t kPowers[20] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                                                  10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL,
                                                  100000000000ULL, 1000000000000ULL, 10000000000000ULL,
                                                  100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
                                                  100000000000000000ULL, 1000000000000000000ULL,
                                                  10000000000000000000ULL};
    const std::uint64_t v = u | 1;
    const auto t = static_cast<unsigned>((std::bit_width(v) * 1233) >> 12);
    char16_t *const end = p + t + (v >= kPowers[t] ? 1 : 0);
    char16_t *d = end;
    while (u >= 100) {
        const auto r = static_cast<unsigned>(u % 100);
        u /= 100;
        d -= 2;
        twoDigits(d, r);
    }
    if (u >= 10)
        twoDigits(d - 2, static_cast<unsigned>(u));
    else
        d[-1] = static_cast<char16_t>(u'0' + u);
    return end;
}

// Which instructions the writers use: the widest this processor has (the default), or only
// those every x86-64 processor has. For tests, which check both ways give the same text.
enum class WriterPath { Widest, Baseline };
void useWriterPath(WriterPath path);

}  // namespace reply

// "YYYY-MM-DD hh:mm:ss" in local time, without a call into the C library per value: the offset
// from UTC is remembered per day, and where it changes within a day per quarter of an hour (no
// zone changes its offset more often), and the calendar date is computed from the shifted time.
class LocalTimeFormat final {
public:
    LocalTimeFormat() { reset(); }
    // Forgets what it has learnt of the zone (after a change of TZ).
    void reset();
    // Inline for the common case, a day learnt already with one offset throughout and its
    // date written before; everything else goes the long way.
    char16_t *write(char16_t *p, std::int64_t t)
    {
        if (t >= 0) {
            const std::int64_t day = t / 86400;
            const Bucket &d = m_days[static_cast<size_t>(day) % kDays];
            const std::int64_t local = t + d.offset;
            if (d.index == day && d.uniform && local >= 0) {
                const std::int64_t localDay = local / 86400;
                const Date &date = m_dates[static_cast<size_t>(localDay) % kDates];
                if (date.day == localDay)
                    return text(p, date, static_cast<unsigned>(local - localDay * 86400));
            }
        }
        return writeLearning(p, t);
    }

private:
    struct Bucket {
        std::int64_t index;
        std::int32_t offset;
        bool uniform;
    };
    // The date text of a local day, which many times share.
    struct Date {
        std::int64_t day;
        char16_t text[10];
    };
    char16_t *writeLearning(char16_t *p, std::int64_t t);
    char16_t *civil(char16_t *p, std::int64_t local);
    // "YYYY-MM-DD hh:mm:ss", two digits at a time.
    static char16_t *text(char16_t *p, const Date &date, unsigned secondOfDay)
    {
        std::memcpy(p, date.text, sizeof date.text);
        const unsigned hours = secondOfDay / 3600, rest = secondOfDay - hours * 3600;
        const unsigned minutes = rest / 60, seconds = rest - minutes * 60;
        p[10] = u' ';
        reply::twoDigits(p + 11, hours);
        p[13] = u':';
        reply::twoDigits(p + 14, minutes);
        p[16] = u':';
        reply::twoDigits(p + 17, seconds);
        return p + reply::kTimeLength;
    }

    static constexpr size_t kDays = 4096;  // eleven years without a collision
    static constexpr size_t kQuarters = 256;
    static constexpr size_t kDates = 4096;
    std::array<Bucket, kDays> m_days{};
    std::array<Bucket, kQuarters> m_quarters{};
    std::array<Date, kDates> m_dates{};
};

}  // namespace ostrelo::admin
