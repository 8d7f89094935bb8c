/*
 * Drives the late-bound call layer and the text helpers from outside and compares what comes back.
 * The call tests wrap a FailingObject in a Variant and go through callMethod, which finds the
 * member by name and runs the lambda registered for it; whatever the lambda throws must come out
 * as an exception whose what() follows fixed wording. Creation by ProgID depends on an
 * initialisation count that outlives a single test, so a test that raises it must lower it again.
 * The remaining tests cover object lifetime, text conversion and the ASCII and UTF helpers.
 */
#include "automation/automation.h"
#include "text/utf.h"

#include <gtest/gtest.h>

using namespace ostrelo::automation;

namespace {

// An object whose members fail in the ways a real server can.
class FailingObject final : public DispatchObject {
public:
    // "Gone" fails to be looked up as a disconnected server's names do.
    HResult getIdOfName(std::u16string_view name, DispId &id) override
    {
        // The match is exact, so "gone" would go on to the base lookup. This failure differs from
        // an unknown name: the message must be the text of the code, not "Method ... not
        // supported".
        if (name == u"Gone")
            return RpcE_Disconnected;
        return DispatchObject::getIdOfName(name, id);
    }

    FailingObject()
    {
        // Carries a description and no code. When the description trims to nothing, the cases
        // below expect "Unspecified error", the text that E_Fail gives as well.
        addMethod("Describe", [](Args &args) -> Variant {
            throw AutomationException(ostrelo::text::toUtf8(args.at(0).toText()));
        });
        addMethod("Code", [](Args &args) -> Variant { throw AutomationFailure(args.at(0).toInt32()); });
        // The code counts only when the description is blank: "  " with E_AccessDenied must read
        // "Access is denied".
        addMethod("DescribeWithCode", [](Args &args) -> Variant {
            throw AutomationException(ostrelo::text::toUtf8(args.at(0).toText()), args.at(1).toInt32());
        });
        addMethod("Echo", [](Args &args) -> Variant {
            // Writes through every by-reference argument, as an object may.
            std::u16string joined;
            for (Variant &a : args) {
                // The old value is joined before the argument is overwritten, so the result shows
                // what the caller passed in.
                joined += a.toText();
                if (a.isByRef() && a.type() == VarType::Str)
                    a.assign(Variant(a.toText() + u"!"));
                else if (a.isByRef() && a.type() == VarType::I4)
                    a.assign(Variant(a.toInt32() + 1));
            }
            return Variant(joined);
        });
    }
};

// The returned Variant is the only holder of a new object. Converting to DispatchPtr first makes
// the Variant from the base pointer type.
Variant makeObject()
{
    return Variant(DispatchPtr(std::make_shared<FailingObject>()));
}

}  // namespace

TEST(LateBoundErrors, MessagesFollowThePlatformRules)
{
    struct Case {
        const char *what;
        std::function<void()> call;
        std::string message;
    };
    // The lambdas in the table capture this by reference, so it has to be declared before them and
    // live until the loop ends.
    const Variant obj = makeObject();
    const std::vector<Case> cases = {
        {"description with trailing dots and blanks",
         [&] { callMethod(obj, "Describe", {Arg::text("Wrong password. \r\n..")}); }, "Wrong password"},
        {"description keeps inner full stops", [&] { callMethod(obj, "Describe", {Arg::text("a.b.c")}); }, "a.b.c"},
        {"code with a system text", [&] { callMethod(obj, "Code", {Arg::i4(E_Fail)}); }, "Unspecified error"},
        {"type mismatch", [&] { callMethod(obj, "Code", {Arg::i4(DispE_TypeMismatch)}); }, "Type mismatch"},
        {"parameter count", [&] { callMethod(obj, "Code", {Arg::i4(DispE_BadParamCount)}); },
         "Invalid number of parameters"},
        {"code without a system text", [&] { callMethod(obj, "Code", {Arg::i4(static_cast<HResult>(0x8ABC0001))}); },
         "OLE error 8ABC0001"},
        {"empty description", [&] { callMethod(obj, "Describe", {Arg::text("")}); }, "Unspecified error"},
        {"blank description", [&] { callMethod(obj, "Describe", {Arg::text(" \t.. ")}); }, "Unspecified error"},
        {"blank description with its code",
         [&] { callMethod(obj, "DescribeWithCode", {Arg::text("  "), Arg::i4(E_AccessDenied)}); },
         "Access is denied"},
        {"unknown name", [&] { callMethod(obj, "APILogoff"); },
         "Method 'APILogoff' not supported by automation object"},
        {"name lookup that fails otherwise", [&] { callMethod(obj, "Gone"); },
         "The object invoked has disconnected from its clients"},
        {"empty variable", [&] { callMethod(Variant(), "APILogon", {Arg::text("x")}); }, "Invalid variant operation"},
        {"unknown ProgID", [&] { createOleObject("No.SuchClass"); },
         "Invalid class string, ProgID: \"No.SuchClass\""},
    };
    // Needed for the last case: without initialisation createOleObject fails before it can report
    // an unknown ProgID.
    coInitialize();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            // Does not leave the function, unlike FAIL, so the other cases still run and
            // coUninitialize is reached.
            ADD_FAILURE() << "no failure";
        } catch (const std::exception &e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Brings the count back down; the class registry test asserts that it starts at 0.
    coUninitialize();
}

TEST(LateBoundCalls, ByReferenceArgumentsAreCopiedBack)
{
    const Variant obj = makeObject();
    std::string text = "Привет";
    std::int32_t n = 41;
    // The member is registered as "Echo", so this also shows that names are found whatever their
    // case. The third argument is by value and is only joined.
    Variant result = callMethod(obj, "echo", {Arg::textRef(text), Arg::i4Ref(n), Arg::text(" x")});
    EXPECT_EQ(ostrelo::text::toUtf8(result.toText()), "Привет41 x");
    EXPECT_EQ(text, "Привет!");
    EXPECT_EQ(n, 42);
}

TEST(ClassRegistry, CreationNeedsInitialisationAndAFactoryThatWorks)
{
    ScopedClassRegistration good("Test.Good", [] { return std::make_shared<FailingObject>(); });
    // The return type must be spelled out, because a lambda that only throws would be deduced to
    // return void.
    ScopedClassRegistration bad("Test.Bad", []() -> DispatchPtr { throw std::runtime_error("cannot start"); });

    ASSERT_EQ(coInitCount(), 0);
    EXPECT_THROW(createOleObject("Test.Good"), OleError);  // not initialised
    // Two calls show that initialisation is counted: each needs its own coUninitialize before the
    // count is 0 again.
    coInitialize();
    coInitialize();
    EXPECT_EQ(coInitCount(), 2);
    EXPECT_TRUE(createOleObject("test.good").isObject());
    // The factory's own text, "cannot start", does not reach the caller; an OleError naming the
    // ProgID takes its place.
    try {
        createOleObject("Test.Bad");
        ADD_FAILURE();
    } catch (const OleError &e) {
        EXPECT_STREQ(e.what(), "Server execution failed, ProgID: \"Test.Bad\"");
    }
    coUninitialize();
    coUninitialize();
    EXPECT_EQ(coInitCount(), 0);
}

TEST(Variant, ObjectIsReleasedWithItsLastHolder)
{
    // Sets the caller's flag on destruction. The flag is held by reference, so it is declared
    // before the variants that own the object.
    struct Probe final : DispatchObject {
        explicit Probe(bool &gone) : m_gone(gone) {}
        ~Probe() override { m_gone = true; }
        bool &m_gone;
    };
    bool gone = false;
    Variant a(DispatchPtr(std::make_shared<Probe>(gone)));
    Variant b = a;
    a.clear();
    EXPECT_FALSE(gone);
    // Overwriting the last holder with a number must release the object just as clear() would.
    b.assign(Variant(std::int32_t(3)));
    EXPECT_TRUE(gone);
}

TEST(Variant, TextConversion)
{
    EXPECT_EQ(Variant().toText(), u"");
    EXPECT_THROW(Variant::null().toText(), OleError);
    EXPECT_EQ(Variant(std::int64_t(-7)).toText(), u"-7");
    Variant target(u"old");
    Variant ref = Variant::byRef(target);
    ref.assign(Variant(u"new"));
    EXPECT_EQ(target.toText(), u"new");
}

TEST(Utf, InvalidBytesSurviveTheRoundTripAsLatin1)
{
    // D0 9F is a valid pair and decodes to U+041F; only the stray FF falls back to the character
    // of the same value, U+00FF.
    const std::string bad = "a\xD0\x9F\xFF";
    const std::u16string u = ostrelo::text::toUtf16(bad);
    EXPECT_EQ(u, std::u16string(u"a\u041F\u00FF"));
    EXPECT_FALSE(ostrelo::text::isValidUtf8(bad));
    EXPECT_EQ(ostrelo::text::trimControls(std::string(" \t\x01x y\r\n")), "x y");
}

// Blanks are spaces and tabs only: a line break or a control stays, and so does every inner blank.
TEST(Utf, TrimBlanksTakesSpacesAndTabsFromTheEndsOnly)
{
    using namespace ostrelo::text;
    const struct {
        std::string_view in, both, left, right;
    } cases[] = {
        {"", "", "", ""},
        {" \t ", "", "", ""},
        {"\t a b \t", "a b", "a b \t", "\t a b"},
        {"\r\nx\n", "\r\nx\n", "\r\nx\n", "\r\nx\n"},
        {" \x01x\x7f ", "\x01x\x7f", "\x01x\x7f ", " \x01x\x7f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(trimBlanks(c.in), c.both);
        EXPECT_EQ(trimBlanksLeft(c.in), c.left);
        EXPECT_EQ(trimBlanksRight(c.in), c.right);
    }
}

// Only ASCII letters lose their case: other bytes and characters compare as they are.
TEST(Utf, NoCaseComparisonFoldsAsciiLettersOnly)
{
    using namespace ostrelo::text;
    EXPECT_TRUE(equalNoCase(std::string_view("Content-Type"), std::string_view("content-TYPE")));
    EXPECT_FALSE(equalNoCase(std::string_view("Content-Type"), std::string_view("Content-Typ")));
    EXPECT_FALSE(equalNoCase(std::string_view("a@"), std::string_view("A`")));  // '@'+32 is '`'
    // These are the UTF-8 forms of U+00C9 and U+00E9. Their last bytes differ by 32, so a fold
    // that did not check for letters would match them.
    EXPECT_FALSE(equalNoCase(std::string_view("\xC3\x89"), std::string_view("\xC3\xA9")));
    EXPECT_TRUE(equalNoCase(std::u16string_view(u"APILogon"), std::u16string_view(u"apilogon")));
    EXPECT_FALSE(equalNoCase(std::u16string_view(u"\u00C9"), std::u16string_view(u"\u00E9")));
    EXPECT_FALSE(equalNoCase(std::u16string_view(u"\u0130"), std::u16string_view(u"i")));
    EXPECT_TRUE(startsWithNoCase("DWORD:0000", "dword:"));
    EXPECT_TRUE(startsWithNoCase("hex(2):", "HEX"));
    // The text ends inside the prefix, which must count as no match.
    EXPECT_FALSE(startsWithNoCase("he", "hex"));
    EXPECT_FALSE(startsWithNoCase("dwore:", "dword:"));
}

TEST(Utf, PercentEscapesNeedTwoHexDigitsInsideTheText)
{
    using namespace ostrelo::text;
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // Neighbours of the accepted ranges: '/' and ':' around the digits, '@' and '`' just before
    // the letters, 'G' and 'g' just after 'F' and 'f'. '\xC3' is negative where char is signed.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xC3'})
        EXPECT_EQ(hexDigitValue(c), -1) << int(c);
    // No escape is -1 rather than 0, because "%00" is a valid escape with the value 0. The
    // position may equal the length, as in "%41" at 3.
    struct Case {
        std::string_view text;
        std::size_t at;
        int byte;
    } const cases[] = {
        {"%41", 0, 0x41}, {"a%e9b", 1, 0xE9}, {"%Ff", 0, 0xFF}, {"%00", 0, 0},
        {"%4", 0, -1},     // cut short at the end
        {"%41", 1, -1},    // not at a percent sign
        {"%4g", 0, -1}, {"%g4", 0, -1}, {"%%41", 0, -1}, {"x%41", 1, 0x41}, {"%41", 3, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(percentEscapeAt(c.text, c.at), c.byte) << c.text << " at " << c.at;
}

TEST(Utf, AppendUtf16PairsCodePointsAboveTheBasicPlane)
{
    std::u16string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\uFFFF', U'\U00010000', U'\U0001F600', U'\U0010FFFF'})
        ostrelo::text::appendUtf16(out, cp);
    EXPECT_EQ(out, std::u16string(u"A\u00E9\uFFFF\U00010000\U0001F600\U0010FFFF"));
    // Three code points up to U+FFFF take one unit each and three from U+10000 on take two: 3 + 6
    // = 9.
    EXPECT_EQ(out.size(), 9u);
}
