#include "xml/xmldocument.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrelo::platform {

namespace xmldetail {

struct DocumentState {
    pugi::xml_document doc;
    std::string error;
    // Every child list handed out lives until the next load, so list handles need no count of
    // their own. The listing asks its document element for its children once per attribute it
    // reads; the last list asked for is kept at hand for that.
    std::unordered_map<pugi::xml_node_struct *, std::unique_ptr<NodeItems>> lists;
    pugi::xml_node_struct *lastParent = nullptr;
    const NodeItems *lastItems = nullptr;
    // The UTF-8 text of the last UTF-16 load, parsed in place: the document's strings point into
    // it. Kept from load to load, so a listing converts its pages without a fresh buffer (and
    // fresh pages to fault in) for each.
    std::unique_ptr<char[]> text;
    std::size_t textCapacity = 0;

    void forgetNodes()
    {
        lists.clear();
        lastParent = nullptr;
        lastItems = nullptr;
    }
};

}  // namespace xmldetail

namespace {

// White space alone between elements makes no node (no parse_ws_pcdata); the declaration and a
// DOCTYPE make none either.
constexpr unsigned ParseFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;

bool isDomNode(pugi::xml_node_type type)
{
    switch (type) {
    case pugi::node_element:
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
        return true;
    default:
        return false;
    }
}

const char *describe(pugi::xml_parse_status status)
{
    switch (status) {
    case pugi::status_out_of_memory:
        return "not enough memory";
    case pugi::status_unrecognized_tag:
        return "unrecognised markup";
    case pugi::status_bad_pi:
        return "malformed declaration or processing instruction";
    case pugi::status_bad_comment:
        return "malformed comment";
    case pugi::status_bad_cdata:
        return "malformed CDATA section";
    case pugi::status_bad_doctype:
        return "malformed document type declaration";
    case pugi::status_bad_pcdata:
        return "malformed text";
    case pugi::status_bad_start_element:
        return "malformed start tag";
    case pugi::status_bad_attribute:
        return "malformed attribute";
    case pugi::status_bad_end_element:
        return "malformed end tag";
    case pugi::status_end_element_mismatch:
        return "end tag does not match its start tag";
    case pugi::status_no_document_element:
        return "no document element";
    default:
        return "internal error";
    }
}

// UTF-16 to UTF-8 exactly as pugixml converts it (unpaired surrogates are dropped), so that its
// offsets and results are those of a load straight from the UTF-16 text. `out` has room for three
// bytes a unit; returns the end. Replies are nearly all ASCII, which goes sixteen units at a time.
char *toUtf8Like(std::u16string_view text, char *out)
{
    const char16_t *s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= n) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 8));
            const __m128i wide = _mm_and_si128(_mm_or_si128(a, b), high);
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(wide, zero)) != 0xFFFF)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(a, b));
            out += 16;
            i += 16;
        }
#endif
        // Unit by unit until the next sixteen may be ASCII again.
        const std::size_t stop = std::min(n, i + 16);
        while (i < stop) {
            const char32_t c = s[i];
            if (c < 0x80) {
                *out++ = static_cast<char>(c);
                ++i;
            } else if (c < 0x800) {
                *out++ = static_cast<char>(0xC0 | (c >> 6));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
                ++i;
            } else if (c < 0xD800 || c >= 0xE000) {
                *out++ = static_cast<char>(0xE0 | (c >> 12));
                *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (c & 0x3F));
                ++i;
            } else if (c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
                const char32_t cp = 0x10000 + ((c & 0x3FF) << 10) + (s[i + 1] & 0x3FF);
                *out++ = static_cast<char>(0xF0 | (cp >> 18));
                *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
                i += 2;
            } else {
                ++i;  // an unpaired surrogate
            }
        }
    }
    return out;
}

// pugixml counts offsets in the UTF-8 text it converted the input to; the caller gave UTF-16.
// It reports a text cut short at its last character, as it parses with that one set aside.
struct Position {
    std::size_t offset;
    bool atEnd;
};

Position positionIn(std::u16string_view text, std::ptrdiff_t utf8Offset)
{
    std::size_t units = 0;
    std::ptrdiff_t bytes = 0;
    while (units < text.size() && bytes < utf8Offset) {
        const char16_t c = text[units];
        if (c >= 0xD800 && c <= 0xDBFF && units + 1 < text.size() && text[units + 1] >= 0xDC00 &&
            text[units + 1] <= 0xDFFF) {
            bytes += 4;
            units += 2;
            continue;
        }
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        ++units;
    }
    return {units, units + 1 >= text.size()};
}

Position positionIn(std::string_view text, std::ptrdiff_t offset)
{
    const auto clamped = static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0));
    return {std::min(clamped, text.size()), clamped + 1 >= text.size()};
}

// pugixml takes a second document element without complaint; the DOM does not.
pugi::xml_node secondDocumentElement(const pugi::xml_document &doc)
{
    bool seen = false;
    for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        if (seen)
            return child;
        seen = true;
    }
    return {};
}

template <typename Text>
bool finishLoad(xmldetail::DocumentState &state, const pugi::xml_parse_result &result, Text text)
{
    std::ptrdiff_t offset = result.offset;
    const char *reason = nullptr;
    if (!result) {
        reason = describe(result.status);
    } else if (const pugi::xml_node extra = secondDocumentElement(state.doc)) {
        reason = "only one top level element is allowed";
        offset = extra.offset_debug();
    }
    if (!reason)
        return true;
    Position at = positionIn(text, offset);
    if (at.atEnd && !result && result.status != pugi::status_no_document_element) {
        reason = "unexpected end of data";
        at.offset = text.size();
    }
    state.doc.reset();
    state.error = "XML parse error at offset " + std::to_string(at.offset) + ": " + reason;
    return false;
}

void appendText(pugi::xml_node node, std::string &out)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
        else if (child.type() == pugi::node_element)
            appendText(child, out);
    }
}

}  // namespace

std::string_view XmlAttribute::name() const
{
    return m_attr ? pugi::xml_attribute(m_attr).name() : std::string_view();
}

std::string_view XmlAttribute::text() const
{
    return m_attr ? pugi::xml_attribute(m_attr).value() : std::string_view();
}

XmlNodeType XmlNode::nodeType() const
{
    switch (pugi::xml_node(m_node).type()) {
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

std::string_view XmlNode::nodeName() const
{
    switch (nodeType()) {
    case XmlNodeType::Element:
    case XmlNodeType::ProcessingInstruction:
        return pugi::xml_node(m_node).name();
    case XmlNodeType::Text:
        return "#text";
    case XmlNodeType::CData:
        return "#cdata-section";
    case XmlNodeType::Comment:
        return "#comment";
    case XmlNodeType::Null:
        break;
    }
    return {};
}

std::string XmlNode::text() const
{
    const pugi::xml_node node(m_node);
    if (!node)
        return {};
    if (node.type() != pugi::node_element)
        return node.value();
    std::string out;
    appendText(node, out);
    return out;
}

XmlNodeList XmlNode::childNodes() const
{
    if (!m_node)
        return {};
    if (m_doc->lastParent == m_node)
        return XmlNodeList(m_doc, m_doc->lastItems);
    std::unique_ptr<xmldetail::NodeItems> &slot = m_doc->lists[m_node];
    if (!slot) {
        slot = std::make_unique<xmldetail::NodeItems>();
        for (pugi::xml_node child = pugi::xml_node(m_node).first_child(); child; child = child.next_sibling())
            if (isDomNode(child.type()))
                slot->push_back(child.internal_object());
    }
    m_doc->lastParent = m_node;
    m_doc->lastItems = slot.get();
    return XmlNodeList(m_doc, slot.get());
}

XmlNamedNodeMap XmlNode::attributes() const
{
    if (nodeType() != XmlNodeType::Element)
        return {};
    return XmlNamedNodeMap(m_node);
}

XmlNode XmlNodeList::item(int index) const
{
    if (!m_items || index < 0 || static_cast<std::size_t>(index) >= m_items->size())
        return {};
    return XmlNode(m_doc, (*m_items)[static_cast<std::size_t>(index)]);
}

int XmlNamedNodeMap::length() const
{
    int n = 0;
    for (pugi::xml_attribute a = pugi::xml_node(m_element).first_attribute(); a; a = a.next_attribute())
        ++n;
    return n;
}

XmlAttribute XmlNamedNodeMap::item(int index) const
{
    if (index < 0)
        return {};
    pugi::xml_attribute a = pugi::xml_node(m_element).first_attribute();
    for (; a && index > 0; --index)
        a = a.next_attribute();
    return XmlAttribute(a.internal_object());
}

namespace {

// Whether the NUL-terminated name is `want`; a `want` with a NUL in it is no name.
bool sameName(const char *name, std::string_view want)
{
    for (const char c : want)
        if (c == '\0' || *name++ != c)
            return false;
    return *name == '\0';
}

}  // namespace

XmlAttribute XmlNamedNodeMap::getNamedItem(std::string_view name) const
{
    if (!m_element)
        return {};
    // Always from the first attribute: of two attributes of one name the first is the one.
    for (pugi::xml_attribute a = pugi::xml_node(m_element).first_attribute(); a; a = a.next_attribute())
        if (sameName(a.name(), name))
            return XmlAttribute(a.internal_object());
    return {};
}

void XmlNamedNodeMap::getNamedItems(std::span<const std::string_view> names, std::span<XmlAttribute> out) const
{
    const std::size_t count = std::min(names.size(), out.size());
    if (count > 64) {
        for (std::size_t k = 0; k < count; ++k)
            out[k] = getNamedItem(names[k]);
        return;
    }
    std::fill(out.begin(), out.end(), XmlAttribute());
    if (!m_element || count == 0)
        return;
    // The names still looked for.
    std::uint64_t wanted = count == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1;
    // The names usually come in the order the attributes are written, so the search for each
    // attribute starts at the name after the last one found.
    std::size_t next = 0;
    for (pugi::xml_attribute a = pugi::xml_node(m_element).first_attribute(); a && wanted; a = a.next_attribute()) {
        const char *name = a.name();
        for (std::size_t step = 0; step < count; ++step) {
            const std::size_t k = next + step < count ? next + step : next + step - count;
            if ((wanted >> k & 1) && sameName(name, names[k])) {
                out[k] = XmlAttribute(a.internal_object());
                wanted &= ~(std::uint64_t(1) << k);
                next = k + 1 < count ? k + 1 : 0;
                break;
            }
        }
    }
}

XmlDocument::XmlDocument() : m_state(std::make_unique<xmldetail::DocumentState>()) {}
XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument &&) noexcept = default;
XmlDocument &XmlDocument::operator=(XmlDocument &&) noexcept = default;

bool XmlDocument::loadXML(std::u16string_view text)
{
    if (!m_state)
        m_state = std::make_unique<xmldetail::DocumentState>();
    xmldetail::DocumentState &state = *m_state;
    state.forgetNodes();
    state.error.clear();
    // Nothing of the document may point into the buffer while it is rewritten or replaced.
    state.doc.reset();
    // pugixml's own conversion goes unit by unit, twice (once to count, once to write), and
    // costs more than the parse; ours goes sixteen units at a time into the kept buffer.
    const std::size_t room = 3 * text.size() + 1;
    if (room > state.textCapacity || (state.textCapacity > (std::size_t(64) << 20) && room < state.textCapacity / 8)) {
        state.text.reset();
        state.textCapacity = 0;
        state.text = std::make_unique_for_overwrite<char[]>(room);
        state.textCapacity = room;
    }
    char *end = toUtf8Like(text, state.text.get());
    // The terminator is part of what pugixml parses, as in the buffer its own conversion makes:
    // without it the last character is parsed differently and errors are found one byte early.
    *end++ = '\0';
    const pugi::xml_parse_result result = state.doc.load_buffer_inplace(
        state.text.get(), static_cast<std::size_t>(end - state.text.get()), ParseFlags, pugi::encoding_utf8);
    return finishLoad(state, result, text);
}

bool XmlDocument::loadXML(std::string_view utf8)
{
    if (!m_state)
        m_state = std::make_unique<xmldetail::DocumentState>();
    m_state->forgetNodes();
    m_state->error.clear();
    const pugi::xml_parse_result result = m_state->doc.load_buffer(utf8.data(), utf8.size(), ParseFlags,
                                                                   pugi::encoding_utf8);
    return finishLoad(*m_state, result, utf8);
}

XmlNode XmlDocument::documentElement() const
{
    if (!m_state)
        return {};
    const pugi::xml_node root = m_state->doc.document_element();
    return root ? XmlNode(m_state.get(), root.internal_object()) : XmlNode();
}

const std::string &XmlDocument::parseError() const
{
    static const std::string none;
    return m_state ? m_state->error : none;
}

}  // namespace ostrelo::platform
