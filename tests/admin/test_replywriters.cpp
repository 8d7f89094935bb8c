// The reply writers against plain, one-character-at-a-time versions of the same rules: every
// byte value at every place of texts around the writers' block lengths, UTF-8 sequences valid,
// overlong, cut short, surrogates and non-characters, and random mixtures. A writer may use the
// slack its header grants and not one unit more.
#include "admin/object/iri.h"
#include "admin/object/replytext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace ostrelo::admin;

namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

std::u16string referenceUrlEncoded(std::string_view s)
{
    std::u16string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7f && std::string_view("%+&<>\"'").find(ch) == std::string_view::npos) {
            out += static_cast<char16_t>(c);
        } else {
            out += u'%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        }
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at s[i] (the Unicode standard's table of
// well-formed byte sequences), 0 when there is none.
size_t wellFormedLength(std::string_view s, size_t i)
{
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u; };
    auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    const unsigned b0 = at(0);
    if (b0 < 0x80)
        return 1;
    if (in(b0, 0xC2, 0xDF))
        return in(at(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
        const unsigned low = b0 == 0xE0 ? 0xA0 : 0x80, high = b0 == 0xED ? 0x9F : 0xBF;
        return in(at(1), low, high) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
        const unsigned low = b0 == 0xF0 ? 0x90 : 0x80, high = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(at(1), low, high) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

char32_t codePoint(std::string_view s, size_t i, size_t length)
{
    static constexpr unsigned kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[length];
    for (size_t k = 1; k < length; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

std::u16string referenceXmlText(std::string_view s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
            case '&': out += u"&amp;"; break;
            case '<': out += u"&lt;"; break;
            case '>': out += u"&gt;"; break;
            case '"': out += u"&quot;"; break;
            case '\t': out += u"&#9;"; break;
            case '\n': out += u"&#10;"; break;
            case '\r': out += u"&#13;"; break;
            default: out += c < 0x20 ? u'\uFFFD' : static_cast<char16_t>(c);
            }
            continue;
        }
        const size_t length = wellFormedLength(s, i);
        if (length == 0) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        const char32_t cp = codePoint(s, i, length);
        i += length;
        if (cp == 0xFFFE || cp == 0xFFFF) {
            out += u'\uFFFD';
        } else if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// The readable form by the same rules as uriToIri, one escape at a time.
std::string referenceUriToIri(std::string_view s)
{
    auto escapeAt = [&](size_t i) -> int {
        if (i + 2 >= s.size() || s[i] != '%' || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return -1;
        return std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16);
    };
    auto showable = [](char32_t cp) {
        const bool bidi = cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        const bool ucs = (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFEF) ||
                         (cp >= 0x10000 && cp <= 0xEFFFD && (cp & 0xFFFF) <= 0xFFFD);
        return ucs && !bidi;
    };
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // The bytes of up to four escapes in a row, then the well-formed sequence they start.
        std::string bytes;
        for (size_t k = 0; k < 4 && escapeAt(i + 3 * k) >= 0; ++k)
            bytes += static_cast<char>(escapeAt(i + 3 * k));
        const size_t length = bytes.empty() || static_cast<unsigned char>(bytes[0]) < 0x80 ? 0 : wellFormedLength(bytes, 0);
        if (length == 0 || !showable(codePoint(bytes, 0, length))) {
            out += s[i++];
            continue;
        }
        out += bytes.substr(0, length);
        i += 3 * length;
    }
    return out;
}

// Runs a writer into a buffer of exactly its bound plus a guard, and checks the guard.
template <typename Write>
std::u16string written(size_t bound, Write &&write)
{
    constexpr size_t kGuard = 64;
    std::vector<char16_t> buffer(bound + kGuard, u'\xBEEF');
    const char16_t *end = write(buffer.data());
    EXPECT_LE(end, buffer.data() + bound);
    const auto touched = std::find_if(buffer.begin() + static_cast<std::ptrdiff_t>(bound), buffer.end(),
                                      [](char16_t c) { return c != u'\xBEEF'; });
    EXPECT_TRUE(touched == buffer.end()) << "a unit written " << touched - buffer.begin() - static_cast<std::ptrdiff_t>(bound)
                                         << " past the bound of " << bound;
    return std::u16string(buffer.data(), static_cast<size_t>(end - buffer.data()));
}

std::u16string fastUrlEncoded(std::string_view s)
{
    return written(reply::urlEncodedMax(s.size()), [&](char16_t *p) { return reply::urlEncoded(p, s); });
}

std::u16string fastXmlText(std::string_view s)
{
    return written(reply::xmlTextMax(s.size()), [&](char16_t *p) { return reply::xmlText(p, s); });
}

// Each writer test runs the widest way this processor has and the baseline way.
class EachPath : public testing::TestWithParam<reply::WriterPath> {
protected:
    void SetUp() override { reply::useWriterPath(GetParam()); }
    void TearDown() override { reply::useWriterPath(reply::WriterPath::Widest); }
};

// Lengths around the writers' blocks of 16 and 32 bytes: below one block, one block and every
// tail after it, two blocks, and three blocks and one either side.
std::vector<size_t> lengthsAroundBlocks()
{
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 33; ++n)
        lengths.push_back(n);
    for (const size_t n : {47, 48, 49})
        lengths.push_back(n);
    return lengths;
}

// A plain background of length n that varies from place to place.
std::string background(size_t n)
{
    static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyz0123456789-./_~=?:ABCXYZ";
    std::string s;
    for (size_t k = 0; k < n; ++k)
        s += kPlain[(k * 7) % kPlain.size()];
    return s;
}

TEST_P(EachPath, EveryByteAtEveryPlaceEncodesAsByTheRules)
{
    for (const size_t n : lengthsAroundBlocks()) {
        const std::string plain = background(n);
        ASSERT_EQ(fastUrlEncoded(plain), referenceUrlEncoded(plain));
        ASSERT_EQ(fastXmlText(plain), referenceXmlText(plain));
        for (size_t at = 0; at < n; ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string s = plain;
                s[at] = static_cast<char>(b);
                ASSERT_EQ(fastUrlEncoded(s), referenceUrlEncoded(s)) << "byte " << b << " at " << at << " of " << n;
                ASSERT_EQ(fastXmlText(s), referenceXmlText(s)) << "byte " << b << " at " << at << " of " << n;
            }
        }
    }
    // Every byte that needs an escape, back to back, and every byte value in a row.
    std::string escapes, all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
        if (referenceUrlEncoded(std::string(1, static_cast<char>(b))).size() == 3)
            escapes += static_cast<char>(b);
    }
    for (size_t n = 0; n <= escapes.size(); ++n)
        ASSERT_EQ(fastUrlEncoded(escapes.substr(0, n)), referenceUrlEncoded(escapes.substr(0, n))) << n;
    for (size_t from = 0; from < 256; from += 5) {
        ASSERT_EQ(fastUrlEncoded(all.substr(from)), referenceUrlEncoded(all.substr(from))) << from;
        ASSERT_EQ(fastXmlText(all.substr(from)), referenceXmlText(all.substr(from))) << from;
    }
    EXPECT_EQ(fastUrlEncoded(""), u"");
    EXPECT_EQ(fastXmlText(""), u"");
}

TEST_P(EachPath, Utf8EdgeCasesAtEveryPlaceAsByTheRules)
{
    const std::vector<std::string> sequences = {
        "\xC2\x80", "\xDF\xBF", "\xD0\xBA", "\xD1\x91",       // two bytes, first and last
        "\xC0\xAF", "\xC1\xBF",                               // overlong two-byte forms
        "\xE0\xA0\x80", "\xE0\x9F\xBF",                       // the first three-byte form; overlong
        "\xED\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",       // last before the surrogates; surrogates
        "\xEE\x80\x80", "\xEF\xBF\xBD",                       // private use; U+FFFD itself
        "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xB7\x90",       // U+FFFE, U+FFFF; U+FDD0 stays
        "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF",               // the first four-byte form; overlong
        "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",  // U+10FFFF; past it
        "\xF0\x9F\x98\x80", "\xF3\xBF\xBF\xBE",               // an emoji; U+FFFFE of plane 15
        "\xC2", "\xE2\x82", "\xF0\x9F\x98", "\xE2", "\xF0",   // cut short
        "\x80", "\xBF", "\xFE", "\xFF",                       // no lead byte at all
        "\xE2\x82\xAC\x80", "\xD0\xBA\xD0", "\xF0\x9F\x98\x80\x80",  // a stray continuation after
    };
    for (const size_t n : lengthsAroundBlocks()) {
        const std::string plain = background(n);
        for (const std::string &seq : sequences) {
            for (size_t at = 0; at <= n; ++at) {
                // Placed inside the text and at its very end, where a cut-short one ends the input.
                const std::string s = plain.substr(0, at) + seq + plain.substr(at);
                ASSERT_EQ(fastXmlText(s), referenceXmlText(s)) << "sequence at " << at << " of " << n;
                ASSERT_EQ(fastUrlEncoded(s), referenceUrlEncoded(s)) << "sequence at " << at << " of " << n;
                const std::string cut = plain.substr(0, at) + seq;
                ASSERT_EQ(fastXmlText(cut), referenceXmlText(cut)) << "sequence ending " << at;
            }
        }
    }
}

TEST_P(EachPath, RandomMixturesAsByTheRules)
{
    const std::vector<std::string> pieces = {
        "abcdefghijklmnopq", "/", "п", "я", "Ё", "%", "+", " ", "&", "<", ">", "\"", "'", "\t", "\n", "\r", "\x01",
        "\x7f", "\xD0", "\xD1", "\xFF", "\xEF\xBF\xBE", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", "x", "%41", "%D0%BA", "ab"};
    std::uint32_t seed = 2024;
    for (int round = 0; round < 6000; ++round) {
        std::string s;
        const int count = round % 70;
        for (int k = 0; k < count; ++k) {
            seed = seed * 1664525u + 1013904223u;
            s += pieces[(seed >> 16) % pieces.size()];
        }
        ASSERT_EQ(fastUrlEncoded(s), referenceUrlEncoded(s)) << "round " << round;
        ASSERT_EQ(fastXmlText(s), referenceXmlText(s)) << "round " << round;
        ASSERT_EQ(reply::xmlText(s), referenceXmlText(s)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(ReplyWriters, EachPath, testing::Values(reply::WriterPath::Widest, reply::WriterPath::Baseline),
                         [](const testing::TestParamInfo<reply::WriterPath> &info) {
                             return info.param == reply::WriterPath::Widest ? "Widest" : "Baseline";
                         });

TEST(ReplyWriters, DecimalsAsTheLibraryWritesThem)
{
    std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    for (std::int64_t power = 1; power <= std::numeric_limits<std::int64_t>::max() / 10; power *= 10)
        for (const std::int64_t v : {power - 1, power, power + 1, 2 * power, 9 * power + 9})
            for (const std::int64_t sign : {1, -1})
                values.push_back(sign * v);
    std::uint64_t seed = 77;
    for (int k = 0; k < 2000; ++k) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        values.push_back(static_cast<std::int64_t>(seed >> (k % 64)));
    }
    for (const std::int64_t v : values) {
        const std::string expected = std::to_string(v);
        const std::u16string got =
            written(reply::kDecimalMax, [&](char16_t *p) { return reply::decimal(p, v); });
        ASSERT_EQ(got, std::u16string(expected.begin(), expected.end())) << v;
    }
}

TEST(ReplyWriters, TheReplyBufferKeepsEveryPieceInOrder)
{
    // Pieces small and large (one larger than the scratch buffer), some asked larger than they
    // turn out, over two replies: the text is every piece in order, its length known throughout.
    ReplyBuffer out;
    for (int reply = 0; reply < 2; ++reply) {
        out.start(reply == 0 ? 10 : 1000000);
        std::u16string expected;
        std::uint32_t seed = 5 + reply;
        for (int k = 0; k < 3000; ++k) {
            seed = seed * 1664525u + 1013904223u;
            const size_t length = k == 1500 ? 40000 : (seed >> 16) % 900;
            const size_t asked = length + (seed >> 8) % 64;
            char16_t *p = out.piece(asked);
            for (size_t i = 0; i < length; ++i)
                *p++ = static_cast<char16_t>(u'a' + (k + i) % 26);
            expected.append(p - length, length);
            out.finish(p);
            ASSERT_EQ(out.length(), expected.size()) << k;
        }
        ASSERT_EQ(out.take(), expected);
    }
}

TEST(ReadableUrls, AgreeWithTheRulesOneEscapeAtATime)
{
    const std::vector<std::string> pieces = {
        "a", "/", "-x.", "%", "%2", "%2F", "%25", "%41", "%zz", "%D0", "%d0", "%BA", "%ba", "%D0%BA", "%d1%91",
        "%C2%A0", "%C2%85", "%E2%80%8F", "%E2%80%8E", "%E2%81%A6", "%E6%96%87", "%EF%BF%BE", "%EF%BF%BD", "%EE%80%80",
        "%F0%9F%98%80", "%F4%8F%BF%BF", "%F0%9F%98", "%ED%A0%80", "%C0%AF", "\xD0\xBA", "\xFF", "?q=", "%E0%A0%80"};
    std::uint32_t seed = 99;
    for (int round = 0; round < 6000; ++round) {
        std::string s;
        const int count = round % 40;
        for (int k = 0; k < count; ++k) {
            seed = seed * 1664525u + 1013904223u;
            s += pieces[(seed >> 16) % pieces.size()];
        }
        const std::string expected = referenceUriToIri(s);
        ASSERT_EQ(uriToIri(s), expected) << s;
        // A readable form exists exactly where some escape stands for a byte above 0x7F.
        bool highEscape = false;
        for (size_t i = 0; i + 2 < s.size(); ++i)
            highEscape = highEscape || (s[i] == '%' && std::string_view("89abcdefABCDEF").find(s[i + 1]) != std::string_view::npos &&
                                        std::isxdigit(static_cast<unsigned char>(s[i + 2])));
        ASSERT_EQ(hasReadableForm(s), highEscape) << s;
        ASSERT_TRUE(expected == s || highEscape) << s;
    }
}

}  // namespace
