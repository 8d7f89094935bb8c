/*
 * Parses one line into a flat JSON object, in a single pass from left to right. parseJsonObject
 * runs a Parser, whose object() reads names and values up to the closing brace and stores them
 * through JsonObject::add. The parsing methods share the position m_i: each starts at the first
 * character of its piece and leaves m_i just past the last. The first fault ends the parse with a
 * JsonError, so a caller never gets half an object.
 */
#include "admin/tools/jsonline.h"

#include "text/utf.h"

#include <algorithm>

namespace ostrelo::admin {

// Searches in input order. nullptr means the field is absent; a field that is null is found, with
// Kind::Null. The pointer holds only until the next add(), which may move the members.
const JsonValue *JsonObject::find(std::string_view key) const
{
    for (const auto &[k, v] : m_members)
        if (k == key)
            return &v;
    return nullptr;
}

void JsonObject::add(std::string key, JsonValue value)
{
    if (find(key))
        throw JsonError("the field \"" + key + "\" appears twice");
    m_members.emplace_back(std::move(key), std::move(value));
}

namespace {

// Keeps a view of the text, not a copy, so the text must outlive the parser. One parser serves one
// call of object().
class Parser final {
public:
    explicit Parser(std::string_view s) : m_s(s) {}

    JsonObject object()
    {
        JsonObject out;
        skipSpace();
        expect('{', "a JSON object must start with '{'");
        skipSpace();
        if (peek() == '}') {
            ++m_i;
        } else {
            for (;;) {
                skipSpace();
                if (peek() != '"')
                    fail("a field name in double quotes was expected");
                std::string key = string();
                skipSpace();
                expect(':', "':' was expected after a field name");
                skipSpace();
                JsonValue v = value();
                // add() knows no column, so its error is raised again through fail(), which
                // appends the place just after the value.
                try {
                    out.add(std::move(key), std::move(v));
                } catch (const JsonError &e) {
                    fail(e.what());
                }
                skipSpace();
                // A comma demands another name, so "{"a":1,}" fails at the brace.
                if (peek() == ',') {
                    ++m_i;
                    continue;
                }
                expect('}', "',' or '}' was expected");
                break;
            }
        }
        skipSpace();
        if (m_i != m_s.size())
            fail("there is more text after the object");
        return out;
    }

private:
    [[noreturn]] void fail(const std::string &what) const
    {
        // The column counts bytes, so a character of several UTF-8 bytes before the fault moves it
        // by more than one.
        throw JsonError(what + " (column " + std::to_string(m_i + 1) + ")");
    }
    // Gives '\0' at the end of the text, which lets callers compare without testing the length
    // first.
    char peek() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }
    void expect(char c, const char *what)
    {
        if (peek() != c || m_i >= m_s.size())
            fail(what);
        ++m_i;
    }
    void skipSpace()
    {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\r' || m_s[m_i] == '\n'))
            ++m_i;
    }
    // Moves on only when the word matches, so value() can try one word after another. What follows
    // is not looked at: in "truex" the 'x' fails later, where ',' or '}' is expected.
    bool literal(std::string_view word)
    {
        if (m_s.substr(m_i, word.size()) != word)
            return false;
        m_i += word.size();
        return true;
    }

    JsonValue value()
    {
        JsonValue v;
        const char c = peek();
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            v.text = string();
        } else if (literal("true")) {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = true;
        } else if (literal("false")) {
            v.kind = JsonValue::Kind::Bool;
        } else if (literal("null")) {
            v.kind = JsonValue::Kind::Null;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = JsonValue::Kind::Number;
            // Kept as written, so no digits are lost and no range applies.
            v.text = number();
        } else if (c == '{' || c == '[') {
            fail("nested objects and arrays are not supported");
        } else {
            fail("a value was expected");
        }
        return v;
    }

    std::string number()
    {
        const size_t start = m_i;
        if (peek() == '-')
            ++m_i;
        auto digits = [&] {
            const size_t from = m_i;
            while (peek() >= '0' && peek() <= '9')
                ++m_i;
            return m_i > from;
        };
        // A leading zero stands alone, as JSON demands: for "012" the number ends after "0", and
        // object() then fails at the "1".
        if (peek() == '0')
            ++m_i;
        else if (!digits())
            fail("a number was expected");
        if (peek() == '.') {
            ++m_i;
            if (!digits())
                fail("digits were expected after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_i;
            if (peek() == '+' || peek() == '-')
                ++m_i;
            if (!digits())
                fail("digits were expected in the exponent");
        }
        return std::string(m_s.substr(start, m_i - start));
    }

    // Reads exactly four digits, most significant first: "00e9" gives 0, 0, 14 and then 14 * 16 +
    // 9 = 233.
    unsigned hex4()
    {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = peek();
            const int d = text::hexDigitValue(c);
            if (d < 0)
                fail("four hexadecimal digits were expected after \\u");
            v = v * 16 + static_cast<unsigned>(d);
            ++m_i;
        }
        return v;
    }

    // Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures. U+00E9
    // takes two bytes: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    static void appendUtf8(std::string &out, char32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The caller must have seen the opening quote, which is skipped unchecked. Bytes that are
    // neither escapes nor control characters are copied as they are, so UTF-8 in the input passes
    // through unchanged.
    std::string string()
    {
        ++m_i;  // the opening quote
        std::string out;
        for (;;) {
            if (m_i >= m_s.size())
                fail("the text has no closing double quote");
            const char c = m_s[m_i++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20) {
                // Steps back so that the column names the offending character, not the one after
                // it.
                --m_i;
                fail("a control character must be escaped in a text");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = peek();
            // At the end of the text this goes one past it; the default case steps back before it
            // fails.
            ++m_i;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (!literal("\\u"))
                        fail("a high surrogate must be followed by a low one");
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail("a high surrogate must be followed by a low one");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("a low surrogate stands alone");
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                --m_i;
                fail("unknown escape sequence");
            }
        }
    }

    std::string_view m_s;
    size_t m_i = 0;
};

}  // namespace

JsonObject parseJsonObject(std::string_view line)
{
    return Parser(line).object();
}

}  // namespace ostrelo::admin
