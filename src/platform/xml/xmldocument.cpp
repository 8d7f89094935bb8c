#include "xml/xmldocument.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrelo::platform {

namespace xmldetail {

constexpr std::uint32_t None = 0xFFFFFFFFu;

// Names and values are UTF-8 spans: into the document's own buffer when the reply was read
// directly, into pugixml's tree when it went through pugixml.
struct Attr {
    const char *name;
    const char *value;
    std::uint32_t nameLen;
    std::uint32_t valueLen;
};

struct Node {
    XmlNodeType type;
    std::uint32_t nameLen;
    std::uint32_t valueLen;
    // Elements of one shape have the same attribute names in the same order; 0: not known.
    std::uint32_t shape;
    const char *name;
    const char *value;
    // An element's attributes are attrs[firstAttr .. firstAttr + attrCount - 1].
    std::uint32_t firstAttr;
    std::uint32_t attrCount;
    std::uint32_t firstChild;
    std::uint32_t nextSibling;
};

// A name read once on a page, by the hash of its UTF-16 units.
struct InternedName {
    const char *text;
    std::uint32_t length;
    std::uint32_t hash;
};

struct DocumentState {
    pugi::xml_document doc;
    std::string error;
    // The tree: nodes[0] is the document element (none after a failed load).
    std::vector<Node> nodes;
    std::vector<Attr> attrs;
    // Every child list handed out lives until the next load, so list handles need no count of
    // their own. The listing asks its document element for its children once per page.
    std::unordered_map<std::uint32_t, std::unique_ptr<NodeItems>> lists;
    const Node *lastParent = nullptr;
    const NodeItems *lastItems = nullptr;
    // The UTF-8 text of the last UTF-16 load: the tree's strings (read directly) or pugixml's
    // input (parsed in place). Kept from load to load, so a listing converts its pages without
    // a fresh buffer (and fresh pages to fault in) for each.
    std::unique_ptr<char[]> text;
    std::size_t textCapacity = 0;
    static constexpr std::size_t NameSlots = 256;
    InternedName names[NameSlots];
    std::size_t nameCount = 0;
    bool direct = false;
    // Shapes handed out by the last load (see Node::shape).
    std::uint32_t shapes = 0;
    // Where getNamedItems found each of its names in the last element it was asked about that
    // had a shape and all of them: the same names asked of an element of that shape are at the
    // same places.
    struct Lookup {
        std::uint32_t shape = 0;
        std::uint32_t count = 0;
        std::uint8_t at[64];
    } lookup;

    void forgetNodes()
    {
        shapes = 0;
        lookup.shape = 0;
        lists.clear();
        lastParent = nullptr;
        lastItems = nullptr;
        nodes.clear();
        attrs.clear();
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

using xmldetail::Attr;
using xmldetail::DocumentState;
using xmldetail::Node;
using xmldetail::None;

// pugixml's white space and name characters, of ASCII only: a name with any other character is
// left to pugixml.
inline bool isSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// 1: may start a name, 2: may be in a name.
constexpr auto kNameClass = [] {
    std::array<std::uint8_t, 128> table{};
    for (int c = 0; c < 128; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        const bool inside = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((start ? 1 : 0) | (inside ? 2 : 0));
    }
    return table;
}();

inline bool isNameStart(char16_t c)
{
    return c < 0x80 && (kNameClass[c] & 1);
}

inline bool isNameChar(char16_t c)
{
    return c < 0x80 && (kNameClass[c] & 2);
}

inline char *putUtf8(char *out, char32_t c)
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Reads a UTF-16 reply straight into the document's tree, as pugixml would have built it, for
// the part of XML the server writes. Whatever else it meets (CDATA, a DOCTYPE, processing
// instructions, names outside ASCII, NUL, unpaired surrogates, references pugixml would keep as
// they stand, top level text, any error) it gives up on, and the caller hands the whole text to
// pugixml instead; so it is never asked to agree with pugixml on more than that part.
class DirectReader {
public:
    DirectReader(DocumentState &state, std::u16string_view text)
        : m_state(state), m_p(text.data()), m_end(text.data() + text.size()), m_out(state.text.get())
    {
    }

    bool read()
    {
        m_state.nameCount = 0;
        std::fill(std::begin(m_state.names), std::end(m_state.names), xmldetail::InternedName{nullptr, 0, 0});
        if (startsWith(u"<?xml") && m_end - m_p > 5 && (isSpace(m_p[5]) || m_p[5] == u'?')) {
            m_p += 5;
            for (;; ++m_p) {
                if (m_p + 1 >= m_end)
                    return false;
                if (m_p[0] == u'?' && m_p[1] == u'>')
                    break;
                if ((m_p[0] < 0x20 || m_p[0] > 0x7E) && !isSpace(m_p[0]))
                    return false;
            }
            m_p += 2;
        }
        bool root = false;
        for (;;) {
            skipSpace();
            if (m_p == m_end)
                return root;
            if (*m_p != u'<' || m_end - m_p < 2)
                return false;
            if (m_p[1] == u'!') {
                if (!comment(false))
                    return false;
            } else if (!root && isNameStart(m_p[1])) {
                if (!element())
                    return false;
                root = true;
            } else {
                return false;
            }
        }
    }

private:
    DocumentState &m_state;
    const char16_t *m_p;
    const char16_t *m_end;
    char *m_out;
    struct Open {
        std::uint32_t node;
        std::uint32_t lastChild;
    };
    std::vector<Open> m_open;
    struct Predicted {
        const char *text = nullptr;
        std::uint32_t length = 0;
        char16_t units[16] = {};
    };
    static constexpr std::size_t kPredicted = 32;
    Predicted m_predicted[kPredicted];
    // What lay between the end of the k-th attribute's predecessor (the element name or a value)
    // and the k-th value's opening quote, when it was sixteen units or fewer.
    struct AttrPattern {
        const char *name = nullptr;
        std::uint32_t nameLen = 0;
        std::uint32_t length = 0;  // 0: none
        std::uint32_t mask = 0;    // two bits a unit, as _mm_movemask_epi8 gives them
        char16_t units[16] = {};
    };
    static constexpr std::size_t kPatterns = 32;
    AttrPattern m_patterns[kPatterns];
    std::uint32_t m_lastShape = 0;
    std::uint32_t m_lastAttrCount = 0;

    bool startsWith(std::u16string_view s) const
    {
        return static_cast<std::size_t>(m_end - m_p) >= s.size() && std::u16string_view(m_p, s.size()) == s;
    }

    void skipSpace()
    {
        while (m_p < m_end && isSpace(*m_p))
            ++m_p;
    }

    std::uint32_t addNode(XmlNodeType type)
    {
        const auto index = static_cast<std::uint32_t>(m_state.nodes.size());
        m_state.nodes.push_back(Node{type, 0, 0, 0, nullptr, nullptr, 0, 0, None, None});
        if (!m_open.empty()) {
            Open &parent = m_open.back();
            if (parent.lastChild == None)
                m_state.nodes[parent.node].firstChild = index;
            else
                m_state.nodes[parent.lastChild].nextSibling = index;
            parent.lastChild = index;
        }
        return index;
    }

    // A name of ASCII name characters at m_p (its first already checked), kept once a page.
    // Elements of one page mostly have the same names in the same order: the name read at the
    // same place (`position`: 0 the element's, k the k-th attribute's) of the last element is
    // tried first, without hashing.
    bool name(const char *&text, std::uint32_t &length, std::size_t position)
    {
        if (position < kPredicted) {
            const Predicted &guess = m_predicted[position];
            if (guess.text && static_cast<std::size_t>(m_end - m_p) > guess.length) {
                std::uint32_t i = 0;
#if defined(__SSE2__)
                // A name of up to 15 units against its units kept, sixteen at once.
                if (guess.length < 16 && m_end - m_p >= 16) {
                    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_p));
                    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_p + 8));
                    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(guess.units));
                    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(guess.units + 8));
                    const std::uint32_t same =
                        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(a0, b0))) |
                        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(a1, b1))) << 16;
                    const std::uint32_t want = (std::uint32_t(1) << (2 * guess.length)) - 1;
                    i = (same & want) == want ? guess.length : 0;
                } else
#endif
                {
                    while (i < guess.length && m_p[i] == static_cast<unsigned char>(guess.text[i]))
                        ++i;
                }
                if (i == guess.length && !isNameChar(m_p[i])) {
                    if (m_p[i] >= 0x80)
                        return false;
                    m_p += i;
                    text = guess.text;
                    length = guess.length;
                    return true;
                }
            }
            if (!hashedName(text, length))
                return false;
            Predicted &kept = m_predicted[position];
            kept.text = text;
            kept.length = length;
            for (std::uint32_t k = 0; k < 16; ++k)
                kept.units[k] = k < length ? static_cast<unsigned char>(text[k]) : 0;
            return true;
        }
        return hashedName(text, length);
    }

    bool hashedName(const char *&text, std::uint32_t &length)
    {
        const char16_t *start = m_p;
        std::uint32_t hash = 2166136261u;
        while (m_p < m_end && isNameChar(*m_p)) {
            hash = (hash ^ *m_p) * 16777619u;
            ++m_p;
        }
        if (m_p == m_end || *m_p >= 0x80)
            return false;
        length = static_cast<std::uint32_t>(m_p - start);
        auto same = [&](const xmldetail::InternedName &n) {
            if (n.length != length || n.hash != hash)
                return false;
            for (std::uint32_t i = 0; i < length; ++i)
                if (n.text[i] != static_cast<char>(start[i]))
                    return false;
            return true;
        };
        constexpr std::size_t mask = DocumentState::NameSlots - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            xmldetail::InternedName &n = m_state.names[slot];
            if (!n.text) {
                text = m_out;
                for (std::uint32_t i = 0; i < length; ++i)
                    *m_out++ = static_cast<char>(start[i]);
                // A page of many names keeps its later ones without the table.
                if (m_state.nameCount < DocumentState::NameSlots / 2) {
                    n = {text, length, hash};
                    ++m_state.nameCount;
                }
                return true;
            }
            if (same(n)) {
                text = n.text;
                return true;
            }
        }
    }

    // A reference after '&' at m_p, as pugixml decodes it; false for one it would keep as text.
    bool reference()
    {
        const char16_t *q = m_p + 1;
        if (q < m_end && *q == u'#') {
            ++q;
            const bool hex = q < m_end && *q == u'x';
            if (hex)
                ++q;
            char32_t value = 0;
            int digits = 0;
            for (; q < m_end; ++q, ++digits) {
                const char16_t c = *q;
                unsigned digit;
                if (c >= u'0' && c <= u'9')
                    digit = c - u'0';
                else if (hex && (c | 0x20) >= u'a' && (c | 0x20) <= u'f')
                    digit = (c | 0x20) - u'a' + 10;
                else
                    break;
                value = value * (hex ? 16 : 10) + digit;
                if (digits >= 7)
                    return false;
            }
            if (digits == 0 || q == m_end || *q != u';' || value == 0 || value > 0x10FFFF ||
                (value >= 0xD800 && value < 0xE000))
                return false;
            m_out = putUtf8(m_out, value);
            m_p = q + 1;
            return true;
        }
        static constexpr struct {
            std::u16string_view name;
            char c;
        } kNamed[] = {{u"lt;", '<'}, {u"gt;", '>'}, {u"amp;", '&'}, {u"apos;", '\''}, {u"quot;", '"'}};
        for (const auto &named : kNamed) {
            if (static_cast<std::size_t>(m_end - q) >= named.name.size() &&
                std::u16string_view(q, named.name.size()) == named.name) {
                *m_out++ = named.c;
                m_p = q + named.name.size();
                return true;
            }
        }
        return false;
    }

    // One unit of text outside ASCII at m_p, or a surrogate pair.
    bool wide()
    {
        const char16_t c = *m_p;
        if (c < 0xD800 || c >= 0xE000) {
            m_out = putUtf8(m_out, c);
            ++m_p;
            return true;
        }
        if (c < 0xDC00 && m_end - m_p >= 2 && m_p[1] >= 0xDC00 && m_p[1] < 0xE000) {
            m_out = putUtf8(m_out, 0x10000 + ((char32_t(c) & 0x3FF) << 10) + (m_p[1] & 0x3FF));
            m_p += 2;
            return true;
        }
        return false;
    }

    // Copies the run of plain ASCII at m_p (printable, none of '&', '<' and `quote`) sixteen
    // units at a time, then eight; stops at the first unit that needs a look of its own.
    void plainRun(char16_t quote)
    {
#if defined(__SSE2__)
        {
            // Packed to bytes with unsigned saturation, a unit above 0xFF becomes 0xFF and one of
            // 0x8000 or more becomes 0: both, and every unit from 0x80, are below 0x20 as signed
            // bytes, so one compare finds them with the controls.
            const __m128i space = _mm_set1_epi8(0x20);
            const __m128i amp = _mm_set1_epi8('&');
            const __m128i lt = _mm_set1_epi8('<');
            // Nearly always a double quote: a constant is one load, a broadcast several steps.
            const __m128i q = quote == u'"' ? _mm_set1_epi8('"') : _mm_set1_epi8(static_cast<char>(quote));
            while (m_end - m_p >= 16) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_p));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_p + 8));
                const __m128i v = _mm_packus_epi16(a, b);
                __m128i special = _mm_cmplt_epi8(v, space);
                special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
                special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, q)));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
                // All sixteen go out; only those before the first special one count.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(m_out), v);
                if (mask == 0) {
                    m_p += 16;
                    m_out += 16;
                    continue;
                }
                const int plain = __builtin_ctz(mask);
                m_p += plain;
                m_out += plain;
                return;
            }
        }
        // 0x20 .. 0x7F moved to the bottom of the signed range, so one compare finds the rest.
        const __m128i shift = _mm_set1_epi16(0x7FE0);
        const __m128i lastPrintable = _mm_set1_epi16(static_cast<short>(0x805F));
        const __m128i amp = _mm_set1_epi16(u'&');
        const __m128i lt = _mm_set1_epi16(u'<');
        const __m128i q = _mm_set1_epi16(static_cast<short>(quote));
        while (m_end - m_p >= 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_p));
            __m128i special = _mm_cmpgt_epi16(_mm_add_epi16(v, shift), lastPrintable);
            special = _mm_or_si128(special, _mm_cmpeq_epi16(v, amp));
            special = _mm_or_si128(special, _mm_cmpeq_epi16(v, lt));
            special = _mm_or_si128(special, _mm_cmpeq_epi16(v, q));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            // All eight go out; only those before the first special one count.
            _mm_storel_epi64(reinterpret_cast<__m128i *>(m_out), _mm_packus_epi16(v, v));
            if (mask == 0) {
                m_p += 8;
                m_out += 8;
                continue;
            }
            const int plain = __builtin_ctz(mask) / 2;
            m_p += plain;
            m_out += plain;
            return;
        }
#else
        (void)quote;
#endif
    }

    // An attribute value up to its closing quote (m_p after the opening one), or text up to the
    // next '<'; references decoded. As pugixml's default: in a value every white space character
    // becomes a space (CR LF one space), in text CR LF and a lone CR become LF.
    template <bool Attribute>
    bool characters(char16_t stop, std::uint32_t &length)
    {
        constexpr char lineEnd = Attribute ? ' ' : '\n';
        char *start = m_out;
        for (;;) {
            plainRun(stop);
            if (m_p == m_end)
                return false;
            const char16_t c = *m_p;
            if (c == stop)
                break;
            if (c >= 0x80) {
                if (!wide())
                    return false;
                continue;
            }
            switch (c) {
            case u'&':
                if (!reference())
                    return false;
                continue;
            case u'<':
            case u'\0':
                return false;
            case u'\r':
                *m_out++ = lineEnd;
                ++m_p;
                if (m_p < m_end && *m_p == u'\n')
                    ++m_p;
                continue;
            case u'\n':
            case u'\t':
                *m_out++ = Attribute ? ' ' : static_cast<char>(c);
                ++m_p;
                continue;
            default:
                *m_out++ = static_cast<char>(c);
                ++m_p;
            }
        }
        if (Attribute)
            ++m_p;  // the closing quote
        length = static_cast<std::uint32_t>(m_out - start);
        return true;
    }

    // A comment at m_p ("<!" seen); a node of the tree inside the document element.
    bool comment(bool keep)
    {
        if (!startsWith(u"<!--"))
            return false;
        m_p += 4;
        char *start = m_out;
        for (;;) {
            if (m_end - m_p < 3)
                return false;
            const char16_t c = *m_p;
            if (c == u'-' && m_p[1] == u'-' && m_p[2] == u'>')
                break;
            if (c >= 0x80) {
                if (!wide())
                    return false;
            } else if (c == u'\0') {
                return false;
            } else if (c == u'\r') {
                *m_out++ = '\n';
                ++m_p;
                if (m_p < m_end && *m_p == u'\n')
                    ++m_p;
            } else {
                *m_out++ = static_cast<char>(c);
                ++m_p;
            }
        }
        m_p += 3;
        if (keep) {
            Node &node = m_state.nodes[addNode(XmlNodeType::Comment)];
            node.value = start;
            node.valueLen = static_cast<std::uint32_t>(m_out - start);
        } else {
            m_out = start;
        }
        return true;
    }

    // Whether the units at m_p are those of `pattern`, all of them.
    bool matches(const AttrPattern &pattern) const
    {
        if (pattern.length == 0 || m_end - m_p < 16)
            return false;
#if defined(__SSE2__)
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_p));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_p + 8));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pattern.units));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pattern.units + 8));
        const std::uint32_t same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(a0, b0))) |
                                   static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(a1, b1))) << 16;
        return (same & pattern.mask) == pattern.mask;
#else
        return std::equal(pattern.units, pattern.units + pattern.length, m_p);
#endif
    }

    // A start tag at m_p ('<' and a name start seen); true with `open` when it has content.
    bool startTag(bool &open)
    {
        ++m_p;
        const std::uint32_t index = addNode(XmlNodeType::Element);
        const char *elementName;
        std::uint32_t elementNameLen;
        if (!name(elementName, elementNameLen, 0))
            return false;
        const auto firstAttr = static_cast<std::uint32_t>(m_state.attrs.size());
        // Whether every attribute so far was read by the pattern of its place.
        bool samePlaces = true;
        for (std::size_t k = 0;; ++k) {
            if (m_p == m_end)
                return false;
            Attr a;
            char16_t quote;
            if (k < kPatterns && matches(m_patterns[k])) {
                // The white space, name, '=' and quote of the attribute at this place in the
                // last element that had one, unit for unit: read as they were read there.
                const AttrPattern &pattern = m_patterns[k];
                a.name = pattern.name;
                a.nameLen = pattern.nameLen;
                quote = pattern.units[pattern.length - 1];
                m_p += pattern.length;
            } else {
                const char16_t *from = m_p;
                char16_t c = *m_p;
                const bool spaced = isSpace(c);
                if (spaced) {
                    skipSpace();
                    if (m_p == m_end)
                        return false;
                    c = *m_p;
                }
                if (!spaced || !isNameStart(c)) {
                    if (c == u'>') {
                        ++m_p;
                        open = true;
                        break;
                    }
                    if (c == u'/' && m_end - m_p >= 2 && m_p[1] == u'>') {
                        m_p += 2;
                        open = false;
                        break;
                    }
                    return false;
                }
                samePlaces = false;
                if (!name(a.name, a.nameLen, 1 + k))
                    return false;
                skipSpace();
                if (m_p == m_end || *m_p != u'=')
                    return false;
                ++m_p;
                skipSpace();
                if (m_p == m_end || (*m_p != u'"' && *m_p != u'\''))
                    return false;
                quote = *m_p++;
                if (k < kPatterns) {
                    AttrPattern &pattern = m_patterns[k];
                    const auto length = static_cast<std::size_t>(m_p - from);
                    pattern.length = length <= 16 ? static_cast<std::uint32_t>(length) : 0;
                    if (pattern.length) {
                        pattern.mask =
                            length == 16 ? ~std::uint32_t(0) : (std::uint32_t(1) << (2 * length)) - 1;
                        std::copy(from, m_p, pattern.units);
                        pattern.name = a.name;
                        pattern.nameLen = a.nameLen;
                    }
                }
            }
            a.value = m_out;
            if (!characters<true>(quote, a.valueLen))
                return false;
            m_state.attrs.push_back(a);
            // pugixml wants white space, '/' or '>' after a value.
            if (m_p == m_end || !(isSpace(*m_p) || *m_p == u'/' || *m_p == u'>'))
                return false;
        }
        Node &node = m_state.nodes[index];
        node.name = elementName;
        node.nameLen = elementNameLen;
        node.firstAttr = firstAttr;
        node.attrCount = static_cast<std::uint32_t>(m_state.attrs.size()) - firstAttr;
        // Read by the patterns at every place, with as many attributes as the element before:
        // the same names in the same order (a place read otherwise has its pattern replaced or
        // cleared, so after an element the patterns of its places are its names).
        if (samePlaces && node.attrCount == m_lastAttrCount && m_lastShape != 0) {
            node.shape = m_lastShape;
        } else {
            node.shape = ++m_state.shapes;
            m_lastShape = node.shape;
            m_lastAttrCount = node.attrCount;
        }
        return true;
    }

    // The document element and all it holds, m_p at its '<'.
    bool element()
    {
        bool open = false;
        if (!startTag(open))
            return false;
        if (!open)
            return true;
        m_open.push_back({static_cast<std::uint32_t>(m_state.nodes.size() - 1), None});
        while (!m_open.empty()) {
            if (m_p == m_end)
                return false;
            if (*m_p != u'<') {
                const char16_t *start = m_p;
                skipSpace();
                if (m_p == m_end)
                    return false;
                if (*m_p == u'<')
                    continue;  // white space alone is no node
                m_p = start;
                const std::uint32_t index = addNode(XmlNodeType::Text);
                char *value = m_out;
                std::uint32_t length;
                if (!characters<false>(u'<', length))
                    return false;
                m_state.nodes[index].value = value;
                m_state.nodes[index].valueLen = length;
                continue;
            }
            if (m_end - m_p < 2)
                return false;
            const char16_t next = m_p[1];
            if (next == u'/') {
                m_p += 2;
                const Node &node = m_state.nodes[m_open.back().node];
                const char16_t *start = m_p;
                while (m_p < m_end && isNameChar(*m_p))
                    ++m_p;
                if (static_cast<std::uint32_t>(m_p - start) != node.nameLen)
                    return false;
                for (std::uint32_t i = 0; i < node.nameLen; ++i)
                    if (node.name[i] != static_cast<char>(start[i]))
                        return false;
                skipSpace();
                if (m_p == m_end || *m_p != u'>')
                    return false;
                ++m_p;
                m_open.pop_back();
            } else if (next == u'!') {
                if (!comment(true))
                    return false;
            } else if (isNameStart(next)) {
                if (!startTag(open))
                    return false;
                if (open)
                    m_open.push_back({static_cast<std::uint32_t>(m_state.nodes.size() - 1), None});
            } else {
                return false;
            }
        }
        return true;
    }
};

// pugixml's tree of the document element, copied into the document's form (names and values
// stay pugixml's, as long as their NUL-terminated text).
void copyTree(DocumentState &state)
{
    const pugi::xml_node root = state.doc.document_element();
    if (!root)
        return;
    auto add = [&](pugi::xml_node from) {
        Node node{XmlNodeType::Null, 0, 0, 0, "", "", 0, 0, None, None};
        switch (from.type()) {
        case pugi::node_element:
            node.type = XmlNodeType::Element;
            break;
        case pugi::node_pcdata:
            node.type = XmlNodeType::Text;
            break;
        case pugi::node_cdata:
            node.type = XmlNodeType::CData;
            break;
        case pugi::node_comment:
            node.type = XmlNodeType::Comment;
            break;
        default:
            node.type = XmlNodeType::ProcessingInstruction;
        }
        node.name = from.name();
        node.nameLen = static_cast<std::uint32_t>(std::strlen(node.name));
        node.value = from.value();
        node.valueLen = static_cast<std::uint32_t>(std::strlen(node.value));
        node.firstAttr = static_cast<std::uint32_t>(state.attrs.size());
        for (pugi::xml_attribute a = from.first_attribute(); a; a = a.next_attribute())
            state.attrs.push_back(Attr{a.name(), a.value(), static_cast<std::uint32_t>(std::strlen(a.name())),
                                       static_cast<std::uint32_t>(std::strlen(a.value()))});
        node.attrCount = static_cast<std::uint32_t>(state.attrs.size()) - node.firstAttr;
        state.nodes.push_back(node);
        return static_cast<std::uint32_t>(state.nodes.size() - 1);
    };
    // Depth first without recursion: a reply may nest deeply.
    struct Pending {
        pugi::xml_node from;
        std::uint32_t index;
    };
    std::vector<Pending> stack{{root, add(root)}};
    while (!stack.empty()) {
        const Pending at = stack.back();
        stack.pop_back();
        std::uint32_t last = None;
        for (pugi::xml_node child = at.from.first_child(); child; child = child.next_sibling()) {
            if (!isDomNode(child.type()))
                continue;
            const std::uint32_t index = add(child);
            if (last == None)
                state.nodes[at.index].firstChild = index;
            else
                state.nodes[last].nextSibling = index;
            last = index;
            if (child.type() == pugi::node_element && child.first_child())
                stack.push_back({child, index});
        }
    }
}

}  // namespace

std::string_view XmlAttribute::name() const
{
    return m_attr ? std::string_view(m_attr->name, m_attr->nameLen) : std::string_view();
}

std::string_view XmlAttribute::text() const
{
    return m_attr ? std::string_view(m_attr->value, m_attr->valueLen) : std::string_view();
}

XmlNodeType XmlNode::nodeType() const
{
    return m_node ? m_node->type : XmlNodeType::Null;
}

std::string_view XmlNode::nodeName() const
{
    switch (nodeType()) {
    case XmlNodeType::Element:
    case XmlNodeType::ProcessingInstruction:
        return std::string_view(m_node->name, m_node->nameLen);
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
    if (!m_node)
        return {};
    if (m_node->type != XmlNodeType::Element)
        return std::string(m_node->value, m_node->valueLen);
    // All the text and CDATA below, in document order, without recursion.
    std::string out;
    const std::vector<Node> &nodes = m_doc->nodes;
    std::vector<std::uint32_t> stack;
    std::uint32_t at = m_node->firstChild;
    for (;;) {
        if (at == None) {
            if (stack.empty())
                break;
            at = nodes[stack.back()].nextSibling;
            stack.pop_back();
            continue;
        }
        const Node &node = nodes[at];
        if (node.type == XmlNodeType::Text || node.type == XmlNodeType::CData) {
            out.append(node.value, node.valueLen);
        } else if (node.type == XmlNodeType::Element && node.firstChild != None) {
            stack.push_back(at);
            at = node.firstChild;
            continue;
        }
        at = node.nextSibling;
    }
    return out;
}

XmlNodeList XmlNode::childNodes() const
{
    if (!m_node)
        return {};
    if (m_doc->lastParent == m_node)
        return XmlNodeList(m_doc, m_doc->lastItems);
    const auto self = static_cast<std::uint32_t>(m_node - m_doc->nodes.data());
    std::unique_ptr<xmldetail::NodeItems> &slot = m_doc->lists[self];
    if (!slot) {
        slot = std::make_unique<xmldetail::NodeItems>();
        for (std::uint32_t child = m_node->firstChild; child != None; child = m_doc->nodes[child].nextSibling)
            slot->push_back(child);
    }
    m_doc->lastParent = m_node;
    m_doc->lastItems = slot.get();
    return XmlNodeList(m_doc, slot.get());
}

XmlNamedNodeMap XmlNode::attributes() const
{
    if (nodeType() != XmlNodeType::Element)
        return {};
    return XmlNamedNodeMap(m_doc, m_doc->attrs.data() + m_node->firstAttr, m_node->attrCount, m_node->shape);
}

XmlNode XmlNodeList::item(int index) const
{
    if (!m_items || index < 0 || static_cast<std::size_t>(index) >= m_items->size())
        return {};
    return XmlNode(m_doc, &m_doc->nodes[(*m_items)[static_cast<std::size_t>(index)]]);
}

XmlAttribute XmlNamedNodeMap::item(int index) const
{
    if (index < 0 || static_cast<std::uint32_t>(index) >= m_count)
        return {};
    return XmlAttribute(m_first + index);
}

namespace {

inline bool sameBytes(const char *a, const char *b, std::size_t n)
{
    // Names are short: two loads that may overlap, each within both texts, beat a call.
    const auto load8 = [](const char *p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto load4 = [](const char *p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8) {
        if (n > 16)
            return std::memcmp(a, b, n) == 0;
        return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4)
        return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Names compare exactly; a stored name never holds a NUL, so a `want` with one is no name.
inline bool sameName(const Attr &a, std::string_view want)
{
    return a.nameLen == want.size() && sameBytes(a.name, want.data(), want.size());
}

}  // namespace

XmlAttribute XmlNamedNodeMap::getNamedItem(std::string_view name) const
{
    // Always from the first attribute: of two attributes of one name the first is the one.
    for (std::uint32_t i = 0; i < m_count; ++i)
        if (sameName(m_first[i], name))
            return XmlAttribute(m_first + i);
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
    if (!m_valid || count == 0) {
        std::fill(out.begin(), out.end(), XmlAttribute());
        return;
    }
    // An element of the shape of the last one asked about, with all the names found there: the
    // names are where they were, once each is seen to be the name at its place.
    xmldetail::DocumentState::Lookup *lookup =
        m_doc && m_shape != 0 && m_count <= 256 ? &m_doc->lookup : nullptr;
    if (lookup && lookup->shape == m_shape && lookup->count == count) {
        std::size_t k = 0;
        while (k < count && sameName(m_first[lookup->at[k]], names[k]))
            ++k;
        if (k == count) {
            for (k = 0; k < count; ++k)
                out[k] = XmlAttribute(m_first + lookup->at[k]);
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), XmlAttribute());
            return;
        }
    }
    std::fill(out.begin(), out.end(), XmlAttribute());
    // The names still looked for.
    std::uint64_t wanted = count == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1;
    // The names usually come in the order the attributes are written, so the search for each
    // attribute starts at the name after the last one found.
    std::size_t next = 0;
    for (std::uint32_t i = 0; i < m_count && wanted; ++i) {
        const Attr &a = m_first[i];
        for (std::size_t step = 0; step < count; ++step) {
            const std::size_t k = next + step < count ? next + step : next + step - count;
            if ((wanted >> k & 1) && sameName(a, names[k])) {
                out[k] = XmlAttribute(&a);
                wanted &= ~(std::uint64_t(1) << k);
                next = k + 1 < count ? k + 1 : 0;
                break;
            }
        }
    }
    if (lookup && wanted == 0) {
        lookup->shape = m_shape;
        lookup->count = static_cast<std::uint32_t>(count);
        for (std::size_t k = 0; k < count; ++k)
            lookup->at[k] = static_cast<std::uint8_t>(out[k].m_attr - m_first);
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
    state.direct = false;
    // Nothing of the document may point into the buffer while it is rewritten or replaced.
    state.doc.reset();
    const std::size_t room = 3 * text.size() + 1;
    if (room > state.textCapacity || (state.textCapacity > (std::size_t(64) << 20) && room < state.textCapacity / 8)) {
        state.text.reset();
        state.textCapacity = 0;
        state.text = std::make_unique_for_overwrite<char[]>(room);
        state.textCapacity = room;
    }
    state.direct = DirectReader(state, text).read();
    if (state.direct)
        return true;
    state.forgetNodes();
    // pugixml's own conversion goes unit by unit, twice (once to count, once to write), and
    // costs more than the parse; ours goes sixteen units at a time into the kept buffer.
    char *end = toUtf8Like(text, state.text.get());
    // The terminator is part of what pugixml parses, as in the buffer its own conversion makes:
    // without it the last character is parsed differently and errors are found one byte early.
    *end++ = '\0';
    const pugi::xml_parse_result result = state.doc.load_buffer_inplace(
        state.text.get(), static_cast<std::size_t>(end - state.text.get()), ParseFlags, pugi::encoding_utf8);
    if (!finishLoad(state, result, text))
        return false;
    copyTree(state);
    return true;
}

bool XmlDocument::loadXML(std::string_view utf8)
{
    if (!m_state)
        m_state = std::make_unique<xmldetail::DocumentState>();
    m_state->forgetNodes();
    m_state->error.clear();
    m_state->direct = false;
    const pugi::xml_parse_result result = m_state->doc.load_buffer(utf8.data(), utf8.size(), ParseFlags,
                                                                   pugi::encoding_utf8);
    if (!finishLoad(*m_state, result, utf8))
        return false;
    copyTree(*m_state);
    return true;
}

XmlNode XmlDocument::documentElement() const
{
    if (!m_state || m_state->nodes.empty())
        return {};
    return XmlNode(m_state.get(), m_state->nodes.data());
}

bool XmlDocument::readDirectly() const
{
    return m_state && m_state->direct;
}

const std::string &XmlDocument::parseError() const
{
    static const std::string none;
    return m_state ? m_state->error : none;
}

}  // namespace ostrelo::platform
