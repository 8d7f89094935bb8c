#include "registry/hive.h"

#include "files/fields.h"
#include "text/utf.h"
#include "registry/registry.h"

#include <QString>

#include <cctype>
#include <cstdio>

namespace ostrelo::platform::hive {
namespace {

constexpr std::string_view Header = "Windows Registry Editor Version 5.00";
constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

// Text that can stand between quotes on one line of the file and read back the same.
bool fitsInQuotes(const std::vector<std::uint8_t> &bytes)
{
    // A line break inside quotes would end the value's line early, so text with control characters
    // other than a tab is refused, as is text that is not valid UTF-8. serialize then writes the
    // same bytes as hex(1), which keeps both the kind and the data.
    for (std::uint8_t b : bytes)
        if (b < 0x20 && b != '\t')
            return false;
    return text::isValidUtf8(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// Escapes just the two characters that Parser::quoted accepts after a backslash, so the two must
// change together: the text C:\x goes out as "C:\\x".
void appendQuoted(std::string &out, std::string_view text)
{
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// The export tool keeps lines within 80 columns, going on after a backslash.
void appendHex(std::string &out, size_t lineStart, const std::vector<std::uint8_t> &data)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Counted from the start of the value's line, so a long name leaves less room for the first
    // bytes. With "a"=hex: the count starts at 8, and 23 bytes at three columns each bring it to
    // 77; the next byte moves to a new line, which has room for 25 bytes after its two blanks.
    size_t column = out.size() - lineStart;
    for (size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        if (column + (last ? 2 : 3) > 77) {
            out += "\\\n  ";
            column = 2;
        }
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
        if (!last)
            out += ',';
        column += last ? 2 : 3;
    }
}

class Parser {
public:
    Parser(std::string_view text, const std::string &fileName) : m_text(text), m_fileName(fileName) {}

    bool nextLine(std::string_view &line)
    {
        if (m_pos >= m_text.size())
            return false;
        size_t end = m_text.find('\n', m_pos);
        if (end == std::string_view::npos)
            end = m_text.size();
        line = m_text.substr(m_pos, end - m_pos);
        // Lines ending in CR LF read the same as lines ending in LF alone.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // When the last line has no line break this lands one past the end of the text, which the
        // >= test at the top takes as finished.
        m_pos = end + 1;
        // The first line read is 1. Continuation lines count too, so fail() names the line read
        // last, not the one where a long binary value began.
        ++m_line;
        return true;
    }

    [[noreturn]] void fail(std::string_view reason) const { throw HiveFormatError(m_fileName, m_line, reason); }

    // s starts just after an opening quote; on return it starts just after the closing one.
    std::string quoted(std::string_view &s) const
    {
        // The text is unescaped into a string of its own and s is moved on past it: given a\"b"=1,
        // the result is a"b and s is left at =1.
        std::string out;
        size_t i = 0;
        for (;;) {
            if (i >= s.size())
                fail("text without its closing quote");
            const char c = s[i++];
            if (c == '"')
                break;
            if (c == '\\') {
                if (i >= s.size() || (s[i] != '\\' && s[i] != '"'))
                    fail("a backslash in quotes must be followed by \\ or \"");
                out += s[i++];
                continue;
            }
            out += c;
        }
        s.remove_prefix(i);
        return out;
    }

    // s follows "hex:" or "hex(N):"; continuation lines are consumed here.
    std::vector<std::uint8_t> hexBytes(std::string_view s)
    {
        std::string joined;
        std::string_view segment = text::trimBlanksRight(s);
        while (!segment.empty() && segment.back() == '\\') {
            segment.remove_suffix(1);
            joined += segment;
            std::string_view next;
            if (!nextLine(next))
                fail("binary data goes on past the end of the file");
            segment = text::trimBlanksRight(text::trimBlanksLeft(next));
        }
        joined += segment;

        std::vector<std::uint8_t> bytes;
        std::string_view rest = joined;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view token = text::trimBlanksRight(text::trimBlanksLeft(rest.substr(0, comma)));
            const bool lastToken = comma == std::string_view::npos;
            if (token.empty()) {
                // Only blanks are left after the last comma here. An empty place between two
                // commas, as in 01,,02, is an error instead.
                if (lastToken)
                    break;  // a trailing comma
                fail("an empty byte in binary data");
            }
            // A single digit stands for the whole byte: f gives 15, while 1f gives 1 * 16 + 15 =
            // 31.
            int hi = text::hexDigitValue(token[0]);
            int lo = token.size() == 2 ? text::hexDigitValue(token[1]) : 0;
            if (token.size() > 2 || hi < 0 || lo < 0)
                fail("binary data must be hexadecimal bytes separated by commas");
            bytes.push_back(static_cast<std::uint8_t>(token.size() == 2 ? hi * 16 + lo : hi));
            if (lastToken)
                break;
            rest.remove_prefix(comma + 1);
        }
        return bytes;
    }

    // Blanks may follow a quoted text or a dword, but a comment may not: Hive::parse takes ; only
    // at the start of a line.
    void expectEnd(std::string_view rest) const
    {
        if (!text::trimBlanksLeft(rest).empty())
            fail("unexpected text after the value");
    }

    Value value(std::string_view line)
    {
        Value v;
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else if (line.front() == '"') {
            line.remove_prefix(1);
            v.name = quoted(line);
        } else {
            fail("expected a key in brackets, or a value name in quotes or @");
        }
        line = text::trimBlanksLeft(line);
        if (line.empty() || line.front() != '=')
            fail("expected = after the value name");
        line = text::trimBlanksLeft(line.substr(1));

        if (!line.empty() && line.front() == '"') {
            line.remove_prefix(1);
            const std::string text = quoted(line);
            expectEnd(line);
            v.type = RegSz;
            v.data.assign(text.begin(), text.end());
        } else if (!line.empty() && line.front() == '-') {
            fail("removing a value is not supported in a settings file");
        } else if (text::startsWithNoCase(line, "dword:")) {
            line.remove_prefix(6);
            std::uint32_t number = 0;
            size_t n = 0;
            while (n < line.size() && text::hexDigitValue(line[n]) >= 0) {
                number = number * 16 + static_cast<std::uint32_t>(text::hexDigitValue(line[n]));
                ++n;
            }
            if (n == 0 || n > 8)
                fail("a dword must be 1 to 8 hexadecimal digits");
            expectEnd(line.substr(n));
            v.type = RegDword;
            v.data.resize(sizeof number);
            fields::store<std::uint32_t, std::endian::little>(v.data.data(), number);
        } else if (text::startsWithNoCase(line, "hex")) {
            line.remove_prefix(3);
            v.type = RegBinary;
            if (!line.empty() && line.front() == '(') {
                const size_t close = line.find(')');
                if (close == std::string_view::npos || close == 1 || close > 9)
                    fail("expected hex(N) with a hexadecimal kind number");
                std::uint32_t type = 0;
                for (size_t i = 1; i < close; ++i) {
                    const int d = text::hexDigitValue(line[i]);
                    if (d < 0)
                        fail("expected hex(N) with a hexadecimal kind number");
                    type = type * 16 + static_cast<std::uint32_t>(d);
                }
                v.type = type;
                line.remove_prefix(close + 1);
            }
            if (line.empty() || line.front() != ':')
                fail("expected : after hex");
            v.data = hexBytes(line.substr(1));
        } else {
            fail("unknown kind of data");
        }
        return v;
    }

private:
    std::string_view m_text;
    const std::string &m_fileName;
    size_t m_pos = 0;
    int m_line = 0;
};

}  // namespace

std::string foldCase(std::string_view name)
{
    std::string out(name);
    // Pure ASCII names are folded byte by byte, without a conversion to QString and back.
    bool ascii = true;
    for (char &c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii)
        return out;
    // The loop may have folded the start of out before it met a byte outside ASCII, so the work
    // starts again from the untouched name.
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded().toStdString();
}

bool isValidName(std::string_view name)
{
    // The length is given because a view made from the literal alone would end at its leading NUL
    // and search for nothing. An empty name passes, as the unnamed value needs.
    return name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The components are views into path and last no longer than its buffer. The empty path is the
// root and gives none; a\b gives two; a leading, doubled or trailing separator leaves an empty
// part and fails.
bool splitPath(std::string_view path, std::vector<std::string_view> &components)
{
    components.clear();
    if (path.empty())
        return true;
    for (;;) {
        const size_t sep = path.find('\\');
        const std::string_view part = path.substr(0, sep);
        if (part.empty() || !isValidName(part))
            return false;
        components.push_back(part);
        if (sep == std::string_view::npos)
            return true;
        path.remove_prefix(sep + 1);
    }
}

Hive Hive::parse(std::string_view text, const std::string &fileName)
{
    Hive hive;
    // A byte order mark is dropped before the header is compared, which would not match otherwise.
    if (text.starts_with(Utf8Bom))
        text.remove_prefix(Utf8Bom.size());
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return hive;  // an empty file holds nothing that overwriting it could lose

    Parser parser(text, fileName);
    std::string_view line;
    bool headerSeen = false;
    std::string currentKey;
    bool inKey = false;
    std::vector<std::string_view> components;
    while (parser.nextLine(line)) {
        line = text::trimBlanksLeft(line);
        if (line.empty() || line.front() == ';')
            continue;
        if (!headerSeen) {
            // Blank lines and comments may come before the header, but it must match to the
            // letter, case included.
            if (text::trimBlanksRight(line) != Header)
                parser.fail("expected the first line to be \"Windows Registry Editor Version 5.00\"");
            headerSeen = true;
            continue;
        }
        if (line.front() == '[') {
            line = text::trimBlanksRight(line);
            if (line.size() < 2 || line.back() != ']')
                parser.fail("a key name must end with ]");
            std::string_view path = line.substr(1, line.size() - 2);
            if (path.starts_with('-'))
                parser.fail("removing a key is not supported in a settings file");
            const size_t sep = path.find('\\');
            // When there is no separator, substr takes the whole path, so the root on its own
            // passes this test too.
            if (foldCase(path.substr(0, sep)) != foldCase(RootName))
                parser.fail("a key must lie under HKEY_CURRENT_USER");
            path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
            // Tested here because the rest after the separator would be empty, and splitPath
            // accepts an empty path as the root.
            if (sep != std::string_view::npos && path.empty())
                parser.fail("a key name must not end with \\");
            if (!splitPath(path, components))
                parser.fail("a key name has an empty part");
            // A copy of the path is kept rather than a reference to the Key, since adding later
            // keys may move the whole vector. A section that appears twice adds to the key it
            // named first.
            currentKey = hive.ensureKey(path).path;
            inKey = true;
            continue;
        }
        if (!inKey)
            parser.fail("a value must follow a key in brackets");
        Value v = parser.value(line);
        // The key already exists, so this only looks it up. When a name is repeated, the later
        // line wins but the value keeps its first place.
        setValue(hive.ensureKey(currentKey), std::move(v));
    }
    return hive;
}

std::string Hive::serialize() const
{
    std::string out;
    out += Header;
    out += "\n\n";
    for (const Key &key : m_keys) {
        if (key.path.empty() && key.values.empty())
            continue;
        out += '[';
        out += RootName;
        if (!key.path.empty()) {
            out += '\\';
            out += key.path;
        }
        out += "]\n";
        for (const Value &v : key.values) {
            const size_t lineStart = out.size();
            if (v.name.empty())
                out += '@';
            else
                appendQuoted(out, v.name);
            out += '=';
            if (v.type == RegSz && fitsInQuotes(v.data)) {
                appendQuoted(out, std::string_view(reinterpret_cast<const char *>(v.data.data()), v.data.size()));
            } else if (v.type == RegDword && v.data.size() == 4) {
                char buf[16];
                const auto n = fields::load<std::uint32_t, std::endian::little>(v.data.data());
                std::snprintf(buf, sizeof buf, "dword:%08x", n);
                out += buf;
            } else {
                if (v.type == RegBinary) {
                    out += "hex:";
                } else {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
                    out += buf;
                }
                appendHex(out, lineStart, v.data);
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

// The pointer leads into m_keys and holds only until a key is added.
const Key *Hive::findKey(std::string_view path) const
{
    const auto it = m_index.find(foldCase(path));
    return it == m_index.end() ? nullptr : &m_keys[it->second];
}

// Walks the path one prefix at a time: for a\b it looks up the root, then a, then a\b, adding what
// is missing. Each new key keeps the spelling it was first asked for with. The reference returned
// is good until another key is added, as the vector may then move.
Key &Hive::ensureKey(std::string_view path)
{
    // Parents first, so that the file lists every key of the tree as the export tool does.
    size_t end = 0;
    for (;;) {
        const std::string_view prefix = path.substr(0, end);
        const std::string folded = foldCase(prefix);
        if (m_index.find(folded) == m_index.end()) {
            // The size before the push is the new key's position, so this line must come first.
            // Keys are not removed from the vector, which keeps the stored positions right.
            m_index.emplace(folded, m_keys.size());
            m_keys.push_back(Key{std::string(prefix), {}});
        }
        if (end >= path.size())
            break;
        end = path.find('\\', end + 1);
        if (end == std::string_view::npos)
            end = path.size();
    }
    return m_keys[m_index.at(foldCase(path))];
}

namespace {

// Returns the number of values when the name is absent, which the three callers test for.
size_t valueIndex(const Key &key, std::string_view name)
{
    const std::string folded = foldCase(name);
    for (size_t i = 0; i < key.values.size(); ++i)
        if (foldCase(key.values[i].name) == folded)
            return i;
    return key.values.size();
}

}  // namespace

const Value *Hive::findValue(const Key &key, std::string_view name)
{
    const size_t i = valueIndex(key, name);
    return i < key.values.size() ? &key.values[i] : nullptr;
}

void Hive::setValue(Key &key, Value value)
{
    const size_t i = valueIndex(key, value.name);
    if (i == key.values.size()) {
        key.values.push_back(std::move(value));
        return;
    }
    // The name is left alone, so writing "SIZE" over a stored "Size" keeps "Size" in the file.
    key.values[i].type = value.type;
    key.values[i].data = std::move(value.data);
}

bool Hive::removeValue(Key &key, std::string_view name)
{
    const size_t i = valueIndex(key, name);
    if (i == key.values.size())
        return false;
    key.values.erase(key.values.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

}  // namespace ostrelo::platform::hive
