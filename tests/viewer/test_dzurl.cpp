/*
 * Checks the URL decoder and its hex parser with fixed tables, with placement at many offsets,
 * with random texts against a simple decoder, and with all two-character escapes. DecodeURL
 * returns a string, while DecodeURLTo writes into the caller's buffer and returns the end of the
 * text. The parameterised tests run once for each listed decoder path and hold both to the same
 * results. HexToInt is the common rule for escapes: whatever it gives for the two characters, cut
 * to a byte, is the decoded value.
 */
#include "dzurl.h"

#include <gtest/gtest.h>

#include <random>

using ostrelo::viewer::DecodeURL;
using ostrelo::viewer::DecodeURLTo;
using ostrelo::viewer::HexToInt;
using ostrelo::viewer::DecoderPath;
using ostrelo::viewer::useDecoderPath;

TEST(DzURL, DecodeURL)
{
    using namespace std::string_literals;
    // The expected texts hold zero bytes, so they need the s suffix: a plain literal would end at
    // the first one.
    struct Case {
        std::string in, out;
    };
    // A malformed escape still uses up its three characters and gives a zero byte: in "%%41" the
    // escape is "%%4", and the "1" stays as text. With fewer than two characters after the percent
    // sign, one zero byte ends the output, so the "4" of "ab%4" is lost. A trailing h is a radix
    // mark, hence "%4h" gives 4.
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

// Long texts go sixteen bytes at a time between escapes: every case decodes the same wherever it
// starts, also across the end of such a block, and nothing is written beyond the text's length.
class DzURLPaths : public ::testing::TestWithParam<DecoderPath> {
protected:
    void SetUp() override { useDecoderPath(GetParam()); }
    // The chosen path outlasts the test object, so it is put back for the tests that follow.
    void TearDown() override { useDecoderPath(DecoderPath::Widest); }
};

TEST_P(DzURLPaths, DecodeURLToAtEveryPosition)
{
    using namespace std::string_literals;
    struct Case {
        std::string in, out;
        bool last;  // an escape cut short: nothing may follow it
    };
    const std::vector<Case> cases = {
        {"%41+", "A ", false},
        {"%D0%BA%D0%BE%D1%82+%D0%BF", "\xD0\xBA\xD0\xBE\xD1\x82 \xD0\xBF", false},
        {"%zz%4h%%41", "\0\x04\0" "1"s, false},
        {"++%2B", "  +", false},
        {"ab%", "ab\0"s, true},
        {"ab%4", "ab\0"s, true},
    };
    for (const Case &c : cases) {
        // Offsets 0 to 33 move the escape through two whole sixteen-byte blocks and into a third,
        // so it also lies across each block end.
        for (size_t before = 0; before < 34; ++before) {
            for (const size_t after : {0, 1, 15, 17}) {
                if (c.last && after > 0)
                    continue;
                SCOPED_TRACE(c.in + " after " + std::to_string(before) + ", then " + std::to_string(after));
                const std::string in = std::string(before, 'a') + c.in + std::string(after, 'z');
                // Decoding never lengthens a text, so the input's size is enough room. The 32
                // marks behind it show any write past that.
                std::string room(in.size() + 32, '#');
                char *end = DecodeURLTo(in, room.data());
                EXPECT_EQ(std::string(room.data(), end), std::string(before, 'a') + c.out + std::string(after, 'z'));
                // Only the bytes from the input's length on must be untouched. With "aa%41+z"
                // seven bytes are room and the result "aaA z" takes five, so the two after it may
                // hold anything.
                EXPECT_EQ(room.substr(in.size()), std::string(32, '#')) << "written beyond the room";
            }
        }
    }
}

// Random texts of the characters that matter (escapes whole, cut short and malformed, pluses,
// the radix mark, bytes above 0x7F) against a decoder that takes one character at a time.
TEST_P(DzURLPaths, DecodeURLAsOneCharacterAtATime)
{
    // The reference decoder: it shares only HexToInt with the code under test and has no blocks,
    // so a difference points at the block handling.
    const auto slow = [](const std::string &in) {
        std::string out;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '+') {
                out += ' ';
            } else if (in[i] != '%') {
                out += in[i];
            } else if (in.size() - i < 3) {
                // Fewer than three characters are left, counting the percent sign: one zero byte,
                // and the rest is dropped.
                out += '\0';
                break;
            } else {
                out += static_cast<char>(HexToInt(in.substr(i + 1, 2)) & 0xFF);
                i += 2;
            }
        }
        return out;
    };
    const std::string alphabet = "%%%%++0aF9fhHgz/.\x80\xD0\xFF";
    const std::string hex = "0123456789abcdefABCDEF";
    // The fixed seed gives the same texts in every run, so a failure can be repeated.
    std::mt19937 random(16);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t length = random() % 90;
        std::string in;
        // Random characters, or mostly whole escapes in runs (words of Cyrillic letters) among
        // pluses and plain text.
        const bool characters = round % 3 == 0;
        // An escape adds three characters at once, so a text can end up to two characters longer
        // than the drawn length.
        while (in.size() < length) {
            // In the rounds that are not purely random characters, six picks in ten make an
            // escape, one a plus, two a plain letter and one a random character.
            const unsigned pick = random() % 10;
            if (characters || pick == 0) {
                in += alphabet[random() % alphabet.size()];
            } else if (pick < 7) {
                in += '%';
                in += hex[random() % hex.size()];
                in += hex[random() % hex.size()];
            } else if (pick == 7) {
                in += '+';
            } else {
                in += 'a';
            }
        }
        std::string room(in.size() + 16, '#');
        char *end = DecodeURLTo(in, room.data());
        ASSERT_EQ(std::string(room.data(), end), slow(in)) << in;
        ASSERT_EQ(room.substr(in.size()), std::string(16, '#')) << "written beyond the room: " << in;
    }
}

INSTANTIATE_TEST_SUITE_P(DzURL, DzURLPaths, ::testing::Values(DecoderPath::Widest, DecoderPath::Baseline),
                         [](const ::testing::TestParamInfo<DecoderPath> &info) {
                             // The name ends up in the test's full name, so a failure tells which
                             // path it came from.
                             return info.param == DecoderPath::Widest ? "Widest" : "Baseline";
                         });

TEST(DzURL, HexToInt)
{
    struct Case {
        std::string in;
        std::int64_t out;
    };
    // Anything that is not purely hex digits with at most one trailing h gives 0, signs and
    // prefixes included. Sixteen digits fill the 64 bits, so sixteen F read as -1, and a
    // seventeenth digit gives 0 instead of wrapping.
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
            // The "x" behind the escape shows that exactly three characters were used up: one too
            // many would swallow it, one too few would leave an extra character.
            const std::string decoded = DecodeURL("%" + pair + "x");
            ASSERT_EQ(decoded.size(), 2u) << a << "," << b;
            ASSERT_EQ(static_cast<unsigned char>(decoded[0]), static_cast<unsigned char>(HexToInt(pair) & 0xFF))
                << a << "," << b;
            ASSERT_EQ(decoded[1], 'x');
        }
    }
}
