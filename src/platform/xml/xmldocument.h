#pragma once

// The DOM document for cache view replies: the part of the DOM the listing walks.
//
// A UTF-16 reply made only of what the server writes (a declaration, elements, attributes,
// character and entity references, white space, comments) is read in one pass straight into a
// compact tree; anything else, and every text that is not well-formed, goes through pugixml, whose
// tree is then copied into the same form, so results and error texts are pugixml's either way.
//
// What counts as a node follows the DOM the viewer was written against: elements, text that is
// not white space only, CDATA sections, comments and processing instructions are child nodes;
// white space alone between elements is not, nor is the XML declaration.
//
// Handles (XmlNode, XmlNodeList, XmlNamedNodeMap, XmlAttribute) are small values that point into
// their document. They and every string_view they give stay valid until the next loadXML() or
// the end of the document, whichever comes first. Not for use from several threads at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::platform {

namespace xmldetail {
struct DocumentState;
struct Node;
struct Attr;
using NodeItems = std::vector<std::uint32_t>;
}  // namespace xmldetail

class XmlNodeList;
class XmlNamedNodeMap;

enum class XmlNodeType { Null, Element, Text, CData, Comment, ProcessingInstruction };

class XmlAttribute final {
public:
    XmlAttribute() = default;
    bool isNull() const { return m_attr == nullptr; }
    explicit operator bool() const { return m_attr != nullptr; }
    std::string_view name() const;
    // UTF-8, entities resolved; empty for a null attribute.
    std::string_view text() const;

private:
    friend class XmlNamedNodeMap;
    explicit XmlAttribute(const xmldetail::Attr *attr) : m_attr(attr) {}
    const xmldetail::Attr *m_attr = nullptr;
};

class XmlNode final {
public:
    XmlNode() = default;
    bool isNull() const { return m_node == nullptr; }
    explicit operator bool() const { return m_node != nullptr; }
    XmlNodeType nodeType() const;
    // The element name or processing instruction target; "#text", "#cdata-section", "#comment".
    std::string_view nodeName() const;
    // An element's text is that of all the text and CDATA below it; other nodes give their own.
    std::string text() const;

    // Repeated calls for the same node share one list, so walking it with item(i) stays linear.
    XmlNodeList childNodes() const;
    // Only an element has an attribute map; any other node gives one for which isValid() is false.
    XmlNamedNodeMap attributes() const;

private:
    friend class XmlDocument;
    friend class XmlNodeList;
    XmlNode(xmldetail::DocumentState *doc, const xmldetail::Node *node) : m_doc(doc), m_node(node) {}
    xmldetail::DocumentState *m_doc = nullptr;
    const xmldetail::Node *m_node = nullptr;
};

class XmlNodeList final {
public:
    XmlNodeList() = default;
    int length() const { return m_items ? static_cast<int>(m_items->size()) : 0; }
    // A null node outside 0 .. length() - 1.
    XmlNode item(int index) const;

private:
    friend class XmlNode;
    XmlNodeList(xmldetail::DocumentState *doc, const xmldetail::NodeItems *items) : m_doc(doc), m_items(items) {}
    xmldetail::DocumentState *m_doc = nullptr;
    const xmldetail::NodeItems *m_items = nullptr;  // owned by the document
};

class XmlNamedNodeMap final {
public:
    XmlNamedNodeMap() = default;
    bool isValid() const { return m_valid; }
    int length() const { return static_cast<int>(m_count); }
    XmlAttribute item(int index) const;
    // A null attribute when the element has none of that name (names compare exactly); of two
    // attributes of one name (which pugixml lets through), the first.
    XmlAttribute getNamedItem(std::string_view name) const;
    // What getNamedItem gives for each of several distinct names, found in one walk over the
    // attributes rather than one walk a name; out[k] is for names[k] (out is as long as names).
    void getNamedItems(std::span<const std::string_view> names, std::span<XmlAttribute> out) const;

private:
    friend class XmlNode;
    XmlNamedNodeMap(xmldetail::DocumentState *doc, const xmldetail::Attr *first, std::uint32_t count,
                    std::uint32_t shape)
        : m_doc(doc), m_first(first), m_count(count), m_shape(shape), m_valid(true)
    {
    }
    xmldetail::DocumentState *m_doc = nullptr;
    const xmldetail::Attr *m_first = nullptr;
    std::uint32_t m_count = 0;
    std::uint32_t m_shape = 0;  // see xmldetail::Node
    bool m_valid = false;
};

class XmlDocument final {
public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(XmlDocument &&) noexcept;
    XmlDocument &operator=(XmlDocument &&) noexcept;
    XmlDocument(const XmlDocument &) = delete;
    XmlDocument &operator=(const XmlDocument &) = delete;

    // Replaces the whole content. On failure the document is empty and parseError() says why,
    // e.g. "XML parse error at offset 12: unexpected end of data" (offset in UTF-16 units).
    bool loadXML(std::u16string_view text);
    // The same from UTF-8 text (offset in bytes).
    bool loadXML(std::string_view utf8);

    // A null node when the document has none.
    XmlNode documentElement() const;
    // Empty after a successful load.
    const std::string &parseError() const;
    // Whether the last load read its UTF-16 text directly, without pugixml (tests and the
    // benchmarks check that the server's replies take that way).
    bool readDirectly() const;

private:
    std::unique_ptr<xmldetail::DocumentState> m_state;
};

}  // namespace ostrelo::platform
