/*
 * Converts text between UTF-8, UTF-16 and Windows-1251 and offers trimming and comparison that
 * ignores ASCII case. The decoding of UTF-8 rests on one strict decoder, which both the conversion
 * to UTF-16 and the validity check step through the input with, so the two agree on what is
 * malformed. The functions share no mutable state. Those that return a view point into the
 * caller's text, which must outlive the result.
 */
#include "text/utf.h"

namespace ostrelo::text {

// The caller must ensure i < s.size(), since the first byte is read unchecked. Test the returned
// length before using cp: on failure it may be untouched or hold a partly assembled value.
size_t utf8Sequence(std::string_view s, size_t i, char32_t &cp)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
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
    // Checked before the loop so that no continuation byte is read past the end.
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum for the length catches overlong forms: C1 81 assembles to 0x41, below 0x80, and
    // is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

std::u16string toUtf16(std::string_view s)
{
    std::u16string out;
    // Enough for any input: one to three bytes give one unit, four bytes give two, and an invalid
    // byte gives one.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t len = utf8Sequence(s, i, cp);
        if (len == 0) {
            // Going through unsigned char prevents sign extension where char is signed: byte 0xE9
            // must become U+00E9, not U+FFE9. Only one byte is consumed, so decoding can resume at
            // the next.
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
            ++i;
            continue;
        }
        i += len;
        appendUtf16(out, cp);
    }
    return out;
}

std::string toUtf8(std::u16string_view s)
{
    std::string out;
    // Only a lower bound; text outside ASCII makes the string grow.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // increment skips the low half, which would otherwise be read again as unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool isValidUtf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        // ASCII skips the decoder purely as a shortcut; the result would be the same.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t len = utf8Sequence(s, i, cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

template <typename S, typename V>
static S trimImpl(V s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned>(s[b]) <= 32)
        ++b;
    // Stopping at b leaves an empty range when every character was trimmed.
    while (e > b && static_cast<unsigned>(s[e - 1]) <= 32)
        --e;
    return S(s.substr(b, e - b));
}

std::string_view trimControlsView(std::string_view s)
{
    // unsigned char: bytes above 127 (UTF-8 continuation bytes) are not controls
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

std::string trimControls(std::string_view s)
{
    return std::string(trimControlsView(s));
}

std::u16string trimControls(std::u16string_view s)
{
    return trimImpl<std::u16string>(s);
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

template <typename Char>
Char foldAscii(Char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename View>
bool equalNoCaseImpl(View a, View b)
{
    // Folding never changes a length, so unequal sizes settle the answer and keep b[i] in range
    // below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    return true;
}

}  // namespace

std::string_view trimBlanksLeft(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view trimBlanksRight(std::string_view s)
{
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view trimBlanks(std::string_view s)
{
    return trimBlanksRight(trimBlanksLeft(s));
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    return equalNoCaseImpl(a, b);
}

bool equalNoCase(std::u16string_view a, std::u16string_view b)
{
    return equalNoCaseImpl(a, b);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    // An empty prefix matches any text.
    return s.size() >= prefix.size() && equalNoCase(s.substr(0, prefix.size()), prefix);
}

namespace {

// Bytes 0x80 to 0xBF of the code page; 0xC0 to 0xFF are U+0410 to U+044F in order.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

}  // namespace

char16_t cp1251ToUnicode(unsigned char byte)
{
    if (byte < 0x80)
        return byte;
    if (byte >= 0xC0)
        return static_cast<char16_t>(0x0410 + (byte - 0xC0));
    // Only 0x80 to 0xBF get here, so the index stays within 0 to 63: 0xB9 reads entry 57, U+2116.
    return kCp1251High[byte - 0x80];
}

}  // namespace ostrelo::text
