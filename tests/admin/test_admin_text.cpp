// The pieces of text the server reads and writes: categories, reply escaping, local times, JSON.
#include "admin/object/categories.h"
#include "admin/object/iri.h"
#include "admin/tools/jsonline.h"
#include "admin/object/replytext.h"
#include "admin/base/timetext.h"
#include "text/utf.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <ctime>

#include <stdlib.h>

using namespace ostrelo::admin;

namespace {

// RFC 3987 section 3.2: only escapes of UTF-8 characters an IRI may show are undone.
TEST(ReadableUrls, OnlyEscapesOfShowableCharactersAreUndone)
{
    // Each row gives an escaped address and the text it must turn into. Rows with two equal
    // strings say that the escapes must stay exactly as written, including the case of their hex
    // digits and malformed ones such as "%zz".
    struct Case {
        const char *uri, *iri;
    };
    // Decoding goes character by character, so one bad byte does not stop the rest. In
    // "/%84%D1%84" the first 84 is a continuation byte with no lead and stays escaped, while D1 84
    // after it becomes "ф". In "/%D1%2F" the lead byte has no continuation, so both escapes stay.
    for (const Case &c : std::vector<Case>{
             {"/%D1%84%D0%B0%D0%B9%D0%BB", "/файл"},
             {"/%d1%84", "/ф"},
             {"/%2F%25%3F%20%41%7E", "/%2F%25%3F%20%41%7E"},
             {"/%D1", "/%D1"},
             {"/%D1%2F", "/%D1%2F"},
             {"/%84%D1%84", "/%84ф"},
             {"/%C0%AF", "/%C0%AF"},              // overlong "/"
             {"/%E0%80%AF", "/%E0%80%AF"},        // overlong
             {"/%ED%A0%80", "/%ED%A0%80"},        // a surrogate
             {"/%F4%90%80%80", "/%F4%90%80%80"},  // past U+10FFFF
             {"/%E2%80%8F%E2%80%AE%E2%81%A6", "/%E2%80%8F%E2%80%AE%E2%81%A6"},  // bidi formatting
             {"/%C2%85", "/%C2%85"},              // a C1 control
             {"/%C2%A0", "/\u00A0"},
             {"/%EE%80%80", "/%EE%80%80"},        // private use
             {"/%EF%BF%BE", "/%EF%BF%BE"},        // a non-character
             {"/%F0%9F%98%80", "/\U0001F600"},
             {"/raw\xff%zz%", "/raw\xff%zz%"},
             {"%E4%B8%AD%E6%96%87?x=%E6%96%87", "中文?x=文"}}) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(uriToIri(c.uri), c.iri);
        // The quick test may answer yes too often but must not answer no when uriToIri would
        // change the text. "/%d1" below shows the permitted error: it passes the quick test
        // although uriToIri leaves a lone D1 alone.
        EXPECT_TRUE(uriToIri(c.uri) == c.uri || hasReadableForm(c.uri)) << "the quick test misses a readable form";
    }
    EXPECT_FALSE(hasReadableForm("/%2F%7e%20"));
    EXPECT_TRUE(hasReadableForm("/%d1"));
    // The order of the forms is part of the check: the text as given, then upper-case escapes,
    // then lower-case ones. The ASCII "x" stays as it is, and a text without such characters
    // yields just itself, with no duplicates.
    EXPECT_EQ(storedFormsOf("/фx"), (std::vector<std::string>{"/фx", "/%D1%84x", "/%d1%84x"}));
    EXPECT_EQ(storedFormsOf("/plain"), (std::vector<std::string>{"/plain"}));
}

TEST(Categories, EachContentTypeHasItsLetter)
{
    struct Case {
        const char *type;
        char letter;
    };
    // Matching ignores letter case and whatever follows the semicolon, so "TEXT/CSS;
    // charset=utf-8" is still text. An empty type, even with a parameter after it, falls to 'B',
    // as does the multipart type. The macro-enabled Office types need a letter of their own
    // although they share the "application/vnd." start with plain documents.
    const std::vector<Case> cases = {
        {"text/html", 'T'},
        {"TEXT/CSS; charset=utf-8", 'T'},
        {"text/plain", 'T'},
        {"application/pdf", 'D'},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 'D'},
        {"application/vnd.oasis.opendocument.text", 'D'},
        {"application/javascript", 'S'},
        {"text/javascript; charset=utf-8", 'S'},
        {"text/vbscript", 'S'},
        {"image/png", 'I'},
        {"image/svg+xml", 'I'},
        {"application/x-shockwave-flash", 'N'},
        {"application/json", 'A'},
        {"application/xml", 'A'},
        {"font/woff2", 'A'},
        {"application/vnd.ms-word.document.macroEnabled.12", 'M'},
        {"application/vnd.ms-excel.sheet.macroenabled.12", 'M'},
        {"application/zip", 'Z'},
        {"application/x-7z-compressed", 'Z'},
        {"application/gzip", 'Z'},
        {"application/octet-stream", 'B'},
        {"", 'B'},
        {" ; charset=x", 'B'},
        {"application/x-msdownload", 'E'},
        {"application/x-executable", 'E'},
        {"audio/mpeg", 'U'},
        {"video/mp4", 'V'},
        {"model/vrml", 'L'},
        {"x-world/x-vrml", 'L'},
        {"multipart/mixed", 'B'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(categoryOf(c.type), c.letter);
    }
}

TEST(ReplyText, AttributeValuesParseBackAsTheirText)
{
    struct Case {
        std::string in;
        std::string parsed;  // what an XML parser gives back
    };
    // The explicit length 6 covers "bell", the control byte and "!". The literal with "char" is
    // split in two because "c" is a hex digit and would otherwise be read as part of the \xBF
    // escape. Forbidden characters and broken UTF-8 come back as U+FFFD, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"a & b < c > d \"e\" 'f'", "a & b < c > d \"e\" 'f'"},
        {"tab\tnew\nline\rend", "tab\tnew\nline\rend"},
        {"Иванов Иван", "Иванов Иван"},
        {std::string("bell\x07!", 6), "bell\xEF\xBF\xBD!"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"non\xEF\xBF\xBF" "char", "non\xEF\xBF\xBD" "char"},
        {"\xF0\x9F\x98\x80 emoji", "\xF0\x9F\x98\x80 emoji"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The value sits in double quotes inside an attribute, where a parser turns a raw tab or
        // line break into a space. The row with "\t", "\n" and "\r" therefore passes only if these
        // are written as character references.
        const std::string xml = "<r v=\"" + ostrelo::text::toUtf8(reply::xmlText(c.in)) + "\"/>";
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
        EXPECT_EQ(std::string(doc.child("r").attribute("v").value()), c.parsed) << xml;
        // Characters that XML 1.0 forbids never reach the reply.
        for (const char ch : xml)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') << xml;
    }
}

TEST(ReplyText, UrlEncodingLeavesOnlyCharactersThatStandForThemselves)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    // The caller provides the room: urlEncodedMax gives an upper bound for the input length, and
    // urlEncoded returns the end of what it wrote. The resize below cuts off the unused tail,
    // which would otherwise be checked as NUL characters.
    std::u16string out(reply::urlEncodedMax(all.size()), u'\0');
    out.resize(static_cast<size_t>(reply::urlEncoded(out.data(), all) - out.data()));
    for (size_t i = 0; i < out.size(); ++i) {
        const char16_t c = out[i];
        EXPECT_TRUE(c > 0x20 && c < 0x7f) << "code " << int(c);
        EXPECT_EQ(std::u16string_view(u"+&<>\"'").find(c), std::u16string_view::npos) << "code " << int(c);
        if (c == u'%') {
            // This has to be an ASSERT, since the next line reads two characters past the percent
            // sign and must not run beyond the end of the string.
            ASSERT_LT(i + 2, out.size());
            EXPECT_TRUE(std::isxdigit(out[i + 1]) && std::isxdigit(out[i + 2]));
        }
    }
}

// Percent escapes back to bytes, "+" to a space, as the viewer decodes.
std::string viewerDecode(std::u16string_view s)
{
    // Understands digits and upper-case letters only, so the round trip also requires upper-case
    // escapes. For "%D0", D gives 13 and 0 gives 0, and 13 * 16 + 0 is 208, the byte 0xD0.
    auto hex = [](char16_t c) { return c <= u'9' ? c - u'0' : c - u'A' + 10; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the sign; a percent sign too close to the end is
        // copied as it stands.
        if (s[i] == u'%' && i + 2 < s.size()) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == u'+' ? ' ' : static_cast<char>(s[i]);
        }
    }
    return out;
}

TEST(ReplyText, UrlEncodingDecodesToTheSameBytes)
{
    // Texts made of pieces that take the encoder's different ways: runs of plain ASCII longer
    // than its blocks, Cyrillic letters (also across block ends), stray UTF-8 bytes, characters
    // that must be escaped.
    const std::vector<std::string> pieces = {"abcdefghijklmnopq", "/", "п", "я", "Ё", "%", "+", " ", "\xD0", "\xD1",
                                             "\xFF", "&", "\"", "x", "%41", "\t"};
    // The fixed seed makes every run build the same texts, so the round number in a failure
    // message is enough to reproduce it.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 39 pieces, so the empty text is tried too, and each length comes
        // up 50 times.
        const int count = round % 40;
        for (int k = 0; k < count; ++k) {
            // The unsigned product wraps modulo 2^32 by design. The choice below uses the bits
            // from 16 up because the lowest bits of such a generator repeat after very short
            // cycles.
            seed = seed * 1664525u + 1013904223u;
            text += pieces[(seed >> 16) % pieces.size()];
        }
        std::u16string out(reply::urlEncodedMax(text.size()), u'\0');
        out.resize(static_cast<size_t>(reply::urlEncoded(out.data(), text) - out.data()));
        // The piece "%41" must come back as three characters, not as "A". That works only if its
        // percent sign is escaped: "%2541" decodes to "%" followed by the plain "41".
        ASSERT_EQ(viewerDecode(out), text) << "round " << round;
        ASSERT_EQ(out.find_first_of(u" +&<>\"'"), std::u16string::npos) << "round " << round;
    }
}

// Switches the time zone for the lifetime of the object and then puts the former one back. TZ
// belongs to the whole process, so objects of this class must not overlap in time, and no other
// thread may depend on the zone meanwhile.
class TimeZone final {
public:
    explicit TimeZone(const char *tz)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char *old = getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ again by itself, so without this call the C library
        // could go on using the former zone.
        tzset();
    }
    ~TimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, which is not the same as set to an empty string; the
    // destructor then removes the variable again.
    std::optional<std::string> m_old;
};

// The reference that the formatter is measured against. It depends on the current TZ, so it must
// be called while the TimeZone object of the test is alive.
std::string libraryLocalTime(std::int64_t t)
{
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

TEST(LocalTime, AgreesWithTheCLibraryAcrossOffsetChanges)
{
    // Zones with daylight saving, offsets of half and three quarters of an hour, a zone whose
    // daylight saving moves the clock by half an hour, and one that in 1937 changed its offset
    // at a moment that is no quarter of an hour.
    for (const char *zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe",
                             "America/New_York", "Europe/Amsterdam"}) {
        SCOPED_TRACE(zone);
        TimeZone tz(zone);
        LocalTimeFormat format;
        // Around the 2023 changes in both hemispheres, every 7 minutes and at the changes.
        std::vector<std::int64_t> times;
        // The step is 421 seconds; the odd second makes the seconds field change from one sample
        // to the next as well.
        for (std::int64_t t = 1'679'500'000; t < 1'680'500'000; t += 7 * 60 + 1)
            times.push_back(t);
        for (std::int64_t t = 1'696'000'000; t < 1'699'500'000; t += 7 * 60 + 1)
            times.push_back(t);
        // Each moment is tried from two seconds before to two seconds after. The last one is
        // 1937-06-30 22:40:28 UTC, so a formatter that assumes changes only at full quarters of an
        // hour would fail there.
        for (const std::int64_t change : {1'679'792'400LL, 1'698'541'200LL, 1'680'361'200LL, -1'025'745'572LL})
            for (std::int64_t d = -2; d <= 2; ++d)
                times.push_back(change + d);
        times.push_back(0);
        // One second before a day boundary ahead of 1970. Division must round down here: -86401 is
        // day -2 at second 86399, whereas truncation would give day -1 with a negative remainder.
        times.push_back(-86'401);
        for (const std::int64_t t : times) {
            char16_t buf[reply::kTimeLength];
            ASSERT_EQ(format.write(buf, t) - buf, static_cast<std::ptrdiff_t>(reply::kTimeLength));
            // The formatter's output is taken by its length, as no terminating NUL is expected in
            // the buffer.
            const std::string got(buf, buf + reply::kTimeLength);
            ASSERT_EQ(got, libraryLocalTime(t)) << t;
        }
    }
}

TEST(LocalTime, AgreesWithTheCLibraryInAnyOrder)
{
    // Times from 1900 to 2100 in random order, days that share a place in the formatter's
    // tables (4096 days apart) one after the other, and seconds around midnight.
    std::vector<std::int64_t> times;
    std::uint64_t seed = 1;
    for (int k = 0; k < 3000; ++k) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        // The range is 73049 days of 86400 seconds, added to the first second of 1900, so many of
        // the times are negative.
        times.push_back(-2'208'988'800LL + static_cast<std::int64_t>((seed >> 11) % 6'311'433'600ULL));
    }
    // Days 19000, 23096 and 14904 all leave 2616 modulo 4096, and going back to 19000 in between
    // checks that a replaced entry is worked out again. Days -1, 4095 and -4097 likewise all fall
    // on 4095, which covers negative days.
    for (std::int64_t day : {19'000LL, 19'000LL + 4096, 19'000LL, 19'000LL - 4096, -1LL, 4095LL, -4097LL})
        for (const std::int64_t s : {0LL, 1LL, 43'200LL, 86'399LL})
            times.push_back(day * 86'400 + s);
    for (const char *zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu"}) {
        SCOPED_TRACE(zone);
        TimeZone tz(zone);
        // The formatter remembers what it learnt between calls, so each zone starts with a new
        // one, created after TZ is set. Both passes must share it, or the second would test
        // nothing new.
        LocalTimeFormat format;
        for (int pass = 0; pass < 2; ++pass) {  // the second pass finds everything learnt
            for (const std::int64_t t : times) {
                char16_t buf[reply::kTimeLength];
                ASSERT_EQ(format.write(buf, t) - buf, static_cast<std::ptrdiff_t>(reply::kTimeLength));
                ASSERT_EQ(std::string(buf, buf + reply::kTimeLength), libraryLocalTime(t)) << t;
            }
        }
    }
}

TEST(LocalTime, ParsesOnlyRealTimes)
{
    TimeZone tz("Europe/Berlin");
    struct Case {
        const char *text;
        bool valid;
    };
    // The rows separate the calendar from the layout: February 29 passes in 2024 but not in 2023,
    // and hour 24 is refused. Missing leading zeros, a "T" as separator and a trailing space are
    // refused too.
    const std::vector<Case> cases = {
        {"2024-05-01 12:30:45", true}, {"2024-02-29 00:00:00", true},  {"2023-02-29 00:00:00", false},
        {"2024-04-31 10:00:00", false}, {"2024-13-01 10:00:00", false}, {"2024-05-01 24:00:00", false},
        {"2024-05-01T12:30:45", false}, {"2024-5-1 12:30:45", false},   {"", false},
        {"2024-05-01 12:30:45 ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parseLocalTime(c.text);
        ASSERT_EQ(t.has_value(), c.valid);
        if (t) {
            // Formatting must give back the very same text, so a time parsed with the wrong offset
            // is noticed as well.
            EXPECT_EQ(formatLocalTime(*t), c.text);
        }
    }
}

TEST(JsonLine, ReadsFlatObjects)
{
    const JsonObject o = parseJsonObject(
        R"( {"url": "http://x/\u043f\ud83d\ude00\"q\"", "n": -12.5e3, "private": true, "f": false, "z": null} )");
    ASSERT_EQ(o.members().size(), 5u);
    EXPECT_EQ(o.find("url")->text, "http://x/\xD0\xBF\xF0\x9F\x98\x80\"q\"");
    EXPECT_EQ(o.find("n")->kind, JsonValue::Kind::Number);
    // A number keeps its spelling from the line; nothing is rounded or rewritten on the way.
    EXPECT_EQ(o.find("n")->text, "-12.5e3");
    EXPECT_TRUE(o.find("private")->boolean);
    EXPECT_EQ(o.find("f")->kind, JsonValue::Kind::Bool);
    EXPECT_FALSE(o.find("f")->boolean);
    EXPECT_EQ(o.find("z")->kind, JsonValue::Kind::Null);
    EXPECT_EQ(parseJsonObject("{}").members().size(), 0u);
}

TEST(JsonLine, RefusesWhatIsNotAFlatObject)
{
    struct Case {
        const char *line;
        const char *message;
    };
    // Columns count from 1 and name the place where reading stopped. In the row with "01" the
    // number ends after the zero at column 7, so the "1" at column 8 is the surprise. The repeated
    // field is reported at column 16, after its second value has been read.
    const std::vector<Case> cases = {
        {"", "a JSON object must start with '{' (column 1)"},
        {"[1]", "a JSON object must start with '{' (column 1)"},
        {R"({"a": 1,})", "a field name in double quotes was expected (column 9)"},
        {R"({"a" 1})", "':' was expected after a field name (column 6)"},
        {R"({"a": {"b": 1}})", "nested objects and arrays are not supported (column 7)"},
        {R"({"a": "x)", "the text has no closing double quote (column 9)"},
        {R"({"a": "\q"})", "unknown escape sequence (column 9)"},
        {R"({"a": "\ud800"})", "a high surrogate must be followed by a low one (column 14)"},
        {R"({"a": 1} x)", "there is more text after the object (column 10)"},
        {R"({"a": 1, "a": 2})", "the field \"a\" appears twice (column 16)"},
        {R"({"a": tru})", "a value was expected (column 7)"},
        {"{\"a\": \"tab\there\"}", "a control character must be escaped in a text (column 11)"},
        {R"({"a": 01})", "',' or '}' was expected (column 8)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        try {
            parseJsonObject(c.line);
            // Reached only when the parser did not throw. It records the failure without leaving
            // the loop, so the remaining lines are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const JsonError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
