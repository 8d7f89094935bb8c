#include "dzurl.h"

#include <gtest/gtest.h>

using ostrelo::viewer::DecodeURL;
using ostrelo::viewer::HexToInt;

TEST(DzURL, DecodeURL)
{
    using namespace std::string_literals;
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"a%20b+c", "a b c"},
        {"%2f", "/"},
        {"%2F", "/"},
        {"%41%42", "AB"},
        {"100%25", "100%"},
        {"%zz", "\0"s},
        {"%4g", "\0"s},
        {"%+1", "\0"s},
        {"%zzA", "\0A"s},
        {"%4h", "\x04"},
        {"%4H", "\x04"},
        {"%%41", "\0" "1"s},
        {"ab%", "ab\0"s},
        {"ab%4", "ab\0"s},
        {"%D0%9F", "\xD0\x9F"},
        {"", ""},
        {"%2B+%2b", "+ +"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(DecodeURL(c.in), c.out);
    }
}

TEST(DzURL, HexToInt)
{
    struct Case {
        std::string in;
        std::int64_t out;
    };
    const std::vector<Case> cases = {
        {"FF", 255}, {"ff", 255}, {"ffh", 255}, {"FFH", 255}, {"H", 0}, {"h", 0}, {"", 0},
        {"1G", 0},   {"-1", 0},   {"0x1F", 0},  {"$1F", 0},   {" 1", 0}, {"FFFFFFFFFFFFFFFF", -1},
        {"10000000000000000", 0}, {"7fffffffffffffff", INT64_MAX}, {"Hh", 0}, {"1hh", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(HexToInt(c.in), c.out);
    }
}

// Every two-character escape decodes to the low byte of HexToInt of its two characters.
TEST(DzURL, EveryEscapeAgreesWithHexToInt)
{
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string pair{static_cast<char>(a), static_cast<char>(b)};
            const std::string decoded = DecodeURL("%" + pair + "x");
            ASSERT_EQ(decoded.size(), 2u) << a << "," << b;
            ASSERT_EQ(static_cast<unsigned char>(decoded[0]), static_cast<unsigned char>(HexToInt(pair) & 0xFF))
                << a << "," << b;
            ASSERT_EQ(decoded[1], 'x');
        }
    }
}
