#include "listing.h"

#include "text/utf.h"

#include <cstring>

namespace ostrelo::viewer::listing {

bool filtered(std::string_view filter)
{
    return !text::trimControls(filter).empty();
}

std::size_t encodedTailStart(std::string_view whole, std::string_view tail)
{
    if (tail.empty() || tail.size() > whole.size())
        return std::string_view::npos;
    const std::size_t at = whole.size() - tail.size();
    // An escape is three characters from a "%": one that began in the two before `at` would be
    // cut (and the first part would end in a short escape, decoded otherwise than in the whole).
    if ((at >= 1 && whole[at - 1] == '%') || (at >= 2 && whole[at - 2] == '%'))
        return std::string_view::npos;
    if (std::memcmp(whole.data() + at, tail.data(), tail.size()) != 0)
        return std::string_view::npos;
    return at;
}

int firstNewObject(const platform::XmlNodeList &nodes, int objects, PageOverlap &overlap)
{
    // On every page after the first, the object that ended the page before is not examined
    // again, so it is never listed twice.
    int first = 0;
    if (!overlap.firstPage && !overlap.lastPageHandle.empty()) {
        const platform::XmlNamedNodeMap attrs = nodes.item(0).attributes();
        if (attrs.isValid()) {
            const platform::XmlAttribute h = attrs.getNamedItem(protocol::kHandle);
            if (!h.isNull() && h.text() == overlap.lastPageHandle)
                first = 1;
        }
    }
    const platform::XmlNamedNodeMap last = nodes.item(objects - 1).attributes();
    const platform::XmlAttribute h = last.isValid() ? last.getNamedItem(protocol::kHandle) : platform::XmlAttribute();
    overlap.lastPageHandle = h.isNull() ? std::string() : std::string(h.text());
    return first;
}

}  // namespace ostrelo::viewer::listing
