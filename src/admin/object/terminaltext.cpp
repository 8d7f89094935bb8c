/*
 * Prepares text for a terminal listing: it replaces control characters in stored bytes, and
 * supplies the tab-separated heading and the flag letters.
 */
#include "admin/object/terminaltext.h"

namespace ostrelo::admin {

std::string terminalSafe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte gives the expected length; a continuation byte standing alone counts as 1
        // and so is no sequence.
        const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        bool sequence = length > 1 && i + length <= text.size();
        for (size_t k = 1; sequence && k < length; ++k)
            sequence = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        // Only one byte is consumed here, so in C2 41 the 41 is then read on its own.
        if (!sequence) {
            out += c <= 0x9f ? '?' : static_cast<char>(c);
            ++i;
        } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C2 80 to C2 9F encode U+0080 to U+009F; both bytes become a single '?'.
            out += '?';
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

void writeListHeading(std::ostream &out, bool detailed, std::string_view kept, std::string_view last)
{
    out << "Handle\tSize\tContent type\tCategory\tFlags\t";
    if (detailed)
        out << "Cached\tLast modified\t" << kept << '\t';
    out << last << '\n';
}

std::string_view listFlags(bool isPrivate, bool stale)
{
    return isPrivate ? (stale ? "PS" : "P") : (stale ? "S" : "-");
}

}  // namespace ostrelo::admin
