#include "admin/object/iri.h"

#include "text/utf.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ostrelo::admin {
namespace {

// The characters an IRI may show unescaped (ucschar of RFC 3987), less the bidirectional
// formatting characters that section 4.1 keeps out.
bool showable(std::uint32_t cp)
{
    if (cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
        return false;
    if (cp >= 0xA0 && cp <= 0xD7FF)
        return true;
    if ((cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFEF))
        return true;
    // Planes 1 to 14 less their last two code points; 15 and 16 are private use.
    return cp >= 0x10000 && cp <= 0xEFFFD && (cp & 0xFFFF) <= 0xFFFD;
}

}  // namespace

bool hasReadableForm(std::string_view uri)
{
    // Every listed object asks this: the search for "%" goes by memchr.
    const char *const begin = uri.data();
    const char *const end = begin + uri.size();
    for (const char *p = begin; p < end;) {
        p = static_cast<const char *>(std::memchr(p, '%', static_cast<std::size_t>(end - p)));
        if (!p)
            return false;
        if (text::percentEscapeAt(uri, static_cast<std::size_t>(p - begin)) >= 0x80)
            return true;
        ++p;
    }
    return false;
}

namespace {

// Each byte's value as a hex digit, 0x10 for any other byte.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        const int v = text::hexDigitValue(static_cast<char>(c));
        t[c] = v < 0 ? 0x10 : static_cast<std::uint8_t>(v);
    }
    return t;
}();

// The byte of the escape at s[i] (which is "%" or past the end), or -1; as text::percentEscapeAt,
// by table.
inline int escapeAt(const unsigned char *s, std::size_t n, std::size_t i)
{
    if (i + 2 >= n || s[i] != '%')
        return -1;
    const unsigned hi = kHexValue[s[i + 1]], lo = kHexValue[s[i + 2]];
    return (hi | lo) & 0x10 ? -1 : static_cast<int>(hi << 4 | lo);
}

}  // namespace

std::string uriToIri(std::string_view uri)
{
    // Never longer than the URI: written through a pointer, the runs between escapes copied
    // whole, each escape read once.
    std::string out(uri.size(), '\0');
    char *o = out.data();
    const auto *const s = reinterpret_cast<const unsigned char *>(uri.data());
    const std::size_t n = uri.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] != '%') {
            const void *found = std::memchr(s + i, '%', n - i);
            const std::size_t at = found ? static_cast<std::size_t>(static_cast<const unsigned char *>(found) - s) : n;
            std::memcpy(o, s + i, at - i);
            o += at - i;
            i = at;
            if (i == n)
                break;
        }
        // Only a lead byte of a sequence of two to four can start a character: ASCII escapes,
        // continuation bytes and invalid leads stay as they are.
        const int lead = escapeAt(s, n, i);
        if (lead < 0xC2 || lead > 0xF4) {
            *o++ = '%';
            ++i;
            continue;
        }
        const int length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        unsigned char bytes[4] = {static_cast<unsigned char>(lead)};
        std::uint32_t cp = static_cast<std::uint32_t>(lead) & (0x7F >> length);
        bool valid = true;
        for (int k = 1; k < length && valid; ++k) {
            const int b = escapeAt(s, n, i + 3 * static_cast<std::size_t>(k));
            // The second byte's range also rules out overlong forms, surrogates and code
            // points past U+10FFFF.
            int low = 0x80, high = 0xBF;
            if (k == 1) {
                if (lead == 0xE0)
                    low = 0xA0;
                else if (lead == 0xED)
                    high = 0x9F;
                else if (lead == 0xF0)
                    low = 0x90;
                else if (lead == 0xF4)
                    high = 0x8F;
            }
            if (b < low || b > high) {
                valid = false;
            } else {
                bytes[k] = static_cast<unsigned char>(b);
                cp = cp << 6 | (static_cast<std::uint32_t>(b) & 0x3F);
            }
        }
        if (!valid || !showable(cp)) {
            *o++ = '%';
            ++i;
            continue;
        }
        std::memcpy(o, bytes, static_cast<std::size_t>(length));
        o += length;
        i += 3 * static_cast<std::size_t>(length);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::vector<std::string> storedFormsOf(std::string_view iri)
{
    std::vector<std::string> forms{std::string(iri)};
    bool nonAscii = false;
    for (const char c : iri)
        nonAscii = nonAscii || static_cast<unsigned char>(c) >= 0x80;
    if (!nonAscii)
        return forms;
    for (const char *digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
        std::string encoded;
        for (const char c : iri) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x80) {
                encoded += c;
            } else {
                encoded += '%';
                encoded += digits[b >> 4];
                encoded += digits[b & 15];
            }
        }
        forms.push_back(std::move(encoded));
    }
    return forms;
}

}  // namespace ostrelo::admin
