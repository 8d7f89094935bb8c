/*
 * Turns a cell's raw bytes into shown, CSV or JSON text appended to out, leaving separators to the
 * caller. Both field writers first decode into scratch through appendShown, then escape the
 * result, so scratch must be a different string from out and bytes must not point into it.
 */
#include "text/rowtext.h"

#include "text/utf.h"

namespace ostrelo::text {

void appendShown(std::string &out, std::string_view bytes)
{
    if (isValidUtf8(bytes)) {
        out.append(bytes);
        return;
    }
    // One invalid byte switches the whole cell to the code page, valid sequences included: C3 A9
    // FF becomes three characters, not two.
    std::u16string wide;
    wide.reserve(bytes.size());
    for (const char b : bytes)
        wide.push_back(cp1251ToUnicode(static_cast<unsigned char>(b)));
    out += toUtf8(wide);
}

void appendCsvField(std::string &out, std::string_view bytes, std::string &scratch)
{
    scratch.clear();
    appendShown(scratch, bytes);
    // A spreadsheet takes a cell that begins so for a formula and runs it; the origin server
    // chose the content type, the URL and more of what the list shows.
    if (!scratch.empty() && std::string_view("=+-@\t\r").find(scratch.front()) != std::string_view::npos)
        scratch.insert(scratch.begin(), '\'');
    // Tested after the apostrophe is added, so =a,b becomes "'=a,b" with the apostrophe inside the
    // quotes; an empty cell adds nothing.
    if (scratch.find_first_of(",\"\r\n") == std::string::npos) {
        out += scratch;
        return;
    }
    out.push_back('"');
    for (const char c : scratch) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void appendJsonString(std::string &out, std::string_view bytes, std::string &scratch)
{
    scratch.clear();
    appendShown(scratch, bytes);
    out.push_back('"');
    for (const char c : scratch) {
        // Where char is signed, UTF-8 bytes from 0x80 are negative and would pass for controls
        // below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[u >> 4]);
                out.push_back(hex[u & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

}  // namespace ostrelo::text
