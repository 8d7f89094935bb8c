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

}  // namespace ostrelo::text
