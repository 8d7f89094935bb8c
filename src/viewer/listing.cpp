#include "listing.h"

#include "text/utf.h"

namespace ostrelo::viewer::listing {

bool filtered(std::string_view filter)
{
    return !text::trimControls(filter).empty();
}

int firstNewObject(const platform::XmlNodeList &nodes, int objects, PageOverlap &overlap)
{
    // On every page after the first, the object that ended the page before is not examined
    // again, so it is never listed twice.
    int first = 0;
    if (!overlap.firstPage && !overlap.lastPageHandle.empty()) {
        const platform::XmlNamedNodeMap attrs = nodes.item(0).attributes();
        if (attrs.isValid()) {
            const platform::XmlAttribute h = attrs.getNamedItem("Handle");
            if (!h.isNull() && h.text() == overlap.lastPageHandle)
                first = 1;
        }
    }
    const platform::XmlNamedNodeMap last = nodes.item(objects - 1).attributes();
    const platform::XmlAttribute h = last.isValid() ? last.getNamedItem("Handle") : platform::XmlAttribute();
    overlap.lastPageHandle = h.isNull() ? std::string() : std::string(h.text());
    return first;
}

}  // namespace ostrelo::viewer::listing
