#pragma once

#include <string>
#include <string_view>

namespace ostrelo::text {

// The window's 8-bit text is UTF-8; automation strings are UTF-16. Invalid UTF-8 bytes map to
// the code point of the same value (a Latin-1 reading), so no byte is ever dropped on the way in.
std::u16string toUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

bool isValidUtf8(std::string_view bytes);

// The character that a byte stands for in the Cyrillic 8-bit code page (Windows-1251), the
// system's single-byte code page that text which is not UTF-8 is read in. 0x98, which the code
// page leaves unassigned, stands for U+0098 as the platform maps it.
char16_t cp1251ToUnicode(unsigned char byte);

// The length of the valid UTF-8 sequence that starts at s[i] and its code point; 0 when the
// bytes there are not one (overlong forms, surrogates and cut-short sequences included).
size_t utf8Sequence(std::string_view s, size_t i, char32_t &cp);

// Removes every character of code 32 or below from both ends.
std::string trimControls(std::string_view s);
std::u16string trimControls(std::u16string_view s);
// The same as a view into s.
std::string_view trimControlsView(std::string_view s);

// Removes spaces and tabs (HTTP's optional white space, the blanks of a settings file line):
// from the start, from the end, from both ends.
std::string_view trimBlanksLeft(std::string_view s);
std::string_view trimBlanksRight(std::string_view s);
std::string_view trimBlanks(std::string_view s);

// Equal, or a prefix, when ASCII letters are compared without their case; every other
// character as it is (names of headers, members, classes and value types).
bool equalNoCase(std::string_view a, std::string_view b);
bool equalNoCase(std::u16string_view a, std::u16string_view b);
bool startsWithNoCase(std::string_view s, std::string_view prefix);

// The value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte of the percent escape ("%4A") that starts at s[i], or -1 when there is none there.
constexpr int percentEscapeAt(std::string_view s, size_t i)
{
    if (i + 2 >= s.size() || s[i] != '%')
        return -1;
    const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// Appends a code point (at most U+10FFFF) in UTF-16: one unit, or a surrogate pair above U+FFFF.
inline void appendUtf16(std::u16string &out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

}  // namespace ostrelo::text
