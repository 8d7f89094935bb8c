// The XML document against pugixml as the oracle: for any reply text, the document must accept
// exactly what pugixml accepts (with one document element) and give the same tree: node types,
// names, attribute names and values in order, the same first attribute of each name, text.
// The first byte chooses how the rest becomes UTF-16: bit 4 as raw code units (odd surrogates
// and all), else as UTF-8.

#include "text/utf.h"
#include "xml/xmldocument.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace ostrelo::platform;

namespace {

constexpr unsigned kFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool isDomNode(pugi::xml_node_type type)
{
    return type == pugi::node_element || type == pugi::node_pcdata || type == pugi::node_cdata ||
           type == pugi::node_comment || type == pugi::node_pi;
}

XmlNodeType typeOf(pugi::xml_node_type type)
{
    switch (type) {
    case pugi::node_element:
        return XmlNodeType::Element;
    case pugi::node_pcdata:
        return XmlNodeType::Text;
    case pugi::node_cdata:
        return XmlNodeType::CData;
    case pugi::node_comment:
        return XmlNodeType::Comment;
    case pugi::node_pi:
        return XmlNodeType::ProcessingInstruction;
    default:
        return XmlNodeType::Null;
    }
}

void pugiText(pugi::xml_node node, std::string &out)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
        else if (child.type() == pugi::node_element)
            pugiText(child, out);
    }
}

// The names asked of the element before, in document order (elements of one page mostly have
// the same names, and the document may remember where it found them).
std::vector<std::string> askedBefore;

// Several names at once, as the listing asks them: the element's own names in their order and
// reversed, then those asked of the element before; each found as pugixml finds it (the first
// attribute of that name), or null.
void severalAtOnce(const XmlNamedNodeMap &attrs, pugi::xml_node theirs)
{
    // getNamedItems is for distinct names: each name once, where it first comes.
    std::vector<std::string> own;
    for (pugi::xml_attribute a = theirs.first_attribute(); a; a = a.next_attribute())
        if (std::find(own.begin(), own.end(), a.name()) == own.end())
            own.emplace_back(a.name());
    const auto ask = [&](const std::vector<std::string> &names) {
        const std::vector<std::string_view> views(names.begin(), names.end());
        std::vector<XmlAttribute> found(views.size() + 1, attrs.item(0));
        attrs.getNamedItems(views, std::span(found).first(views.size()));
        for (std::size_t k = 0; k < views.size(); ++k) {
            const pugi::xml_attribute a = theirs.attribute(names[k].c_str());
            check(found[k].isNull() == !a);
            if (!found[k].isNull())
                check(found[k].name() == names[k] && found[k].text() == a.value());
        }
        // Only as many as asked are written.
        check(found.back().name() == attrs.item(0).name());
    };
    ask(own);
    ask(std::vector<std::string>(own.rbegin(), own.rend()));
    ask(askedBefore);
    askedBefore = std::move(own);
}

void same(const XmlNode &ours, pugi::xml_node theirs)
{
    check(ours.nodeType() == typeOf(theirs.type()));
    if (theirs.type() == pugi::node_element || theirs.type() == pugi::node_pi)
        check(ours.nodeName() == theirs.name());
    std::string text;
    if (theirs.type() == pugi::node_element)
        pugiText(theirs, text);
    else
        text = theirs.value();
    check(ours.text() == text);
    const XmlNamedNodeMap attrs = ours.attributes();
    check(attrs.isValid() == (theirs.type() == pugi::node_element));
    int i = 0;
    for (pugi::xml_attribute a = theirs.first_attribute(); a; a = a.next_attribute(), ++i) {
        const XmlAttribute mine = attrs.item(i);
        check(mine.name() == a.name() && mine.text() == a.value());
        const XmlAttribute named = attrs.getNamedItem(a.name());
        check(named.text() == theirs.attribute(a.name()).value());
        const std::string_view names[2] = {a.name(), "\x01none"};
        XmlAttribute found[2];
        attrs.getNamedItems(names, found);
        check(found[0].text() == named.text() && found[1].isNull());
    }
    check(attrs.length() == i);
    if (attrs.isValid())
        severalAtOnce(attrs, theirs);
    const XmlNodeList children = ours.childNodes();
    int k = 0;
    for (pugi::xml_node child = theirs.first_child(); child; child = child.next_sibling()) {
        if (!isDomNode(child.type()))
            continue;
        same(children.item(k++), child);
    }
    check(children.length() == k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::u16string text;
    if (data[0] & 4) {
        text.resize((size - 1) / 2);
        std::memcpy(text.data(), data + 1, text.size() * 2);
    } else {
        text = ostrelo::text::toUtf16(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    }
    XmlDocument doc;
    const bool ok = doc.loadXML(text);

    pugi::xml_document oracle;
    const pugi::xml_parse_result result =
        oracle.load_buffer(text.data(), text.size() * sizeof(char16_t), kFlags, pugi::encoding_utf16_le);
    int elements = 0;
    for (pugi::xml_node child = oracle.first_child(); child; child = child.next_sibling())
        elements += child.type() == pugi::node_element;
    check(ok == (result && elements == 1));
    check(ok == doc.parseError().empty());
    if (!ok) {
        check(doc.documentElement().isNull());
        return 0;
    }
    askedBefore.clear();
    same(doc.documentElement(), oracle.document_element());
    // A second load into the same document replaces it all.
    check(doc.loadXML(std::u16string_view(u"<r/>")) && doc.documentElement().childNodes().length() == 0);
    return 0;
}
