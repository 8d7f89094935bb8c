#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrelo::admin {

// The UTF-16 text of a cache view reply, written through a raw pointer: a listing of a million
// objects writes a few hundred million characters, too many for push_back one by one.
// Callers reserve the most an object can need, write, then commit.
class ReplyBuffer final {
public:
    char16_t *reserve(size_t count)
    {
        if (m_length + count > m_text.size())
            m_text.resize(std::max(m_text.size() * 2, m_length + count + 4096));
        return m_text.data() + m_length;
    }
    void commit(const char16_t *end) { m_length = static_cast<size_t>(end - m_text.data()); }
    std::u16string take()
    {
        m_text.resize(m_length);
        m_length = 0;
        return std::move(m_text);
    }

private:
    std::u16string m_text;
    size_t m_length = 0;
};

namespace reply {

// The most characters that the writers below produce for an input of n bytes.
constexpr size_t urlEncodedMax(size_t n) { return 3 * n; }
constexpr size_t xmlTextMax(size_t n) { return 6 * n; }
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
    std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
    return p + s.size();
}

// Percent-encodes every byte that the viewer's decoding would not give back as itself ("%",
// "+"), and every byte that has a meaning in XML, so that the value needs no further escaping.
char16_t *urlEncoded(char16_t *p, std::string_view bytes);

// An attribute value: the UTF-8 text as UTF-16 with &, <, >, " and white-space controls
// escaped. Characters that XML 1.0 cannot carry at all (other controls, U+FFFE, U+FFFF, bytes
// that are not UTF-8) become U+FFFD, so the reply is always well-formed.
char16_t *xmlText(char16_t *p, std::string_view utf8);
std::u16string xmlText(std::string_view utf8);

char16_t *decimal(char16_t *p, std::int64_t value);

}  // namespace reply

// "YYYY-MM-DD hh:mm:ss" in local time, without a call into the C library per value: the offset
// from UTC is remembered for each quarter of an hour (no zone changes its offset more often),
// and the calendar date is computed from the shifted time.
class LocalTimeFormat final {
public:
    LocalTimeFormat() { reset(); }
    // Forgets what it has learnt of the zone (after a change of TZ).
    void reset();
    char16_t *write(char16_t *p, std::int64_t t);

private:
    struct Bucket {
        std::int64_t index;
        std::int32_t offset;
        bool uniform;
    };
    static constexpr size_t kBuckets = 1024;
    std::array<Bucket, kBuckets> m_buckets{};
};

}  // namespace ostrelo::admin
