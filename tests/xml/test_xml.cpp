/*
 * Each test loads text into an XmlDocument and reads it back through nodes, child lists and
 * attribute maps. Some compare with results written out in tables of cases; others give the same
 * text to pugixml and take its tree as the right answer. For whole trees, expectAsPugixml loads
 * both, checks which way the text was read, and lets expectSameTree go down the two trees
 * together. The later tests use it to check that block borders, special characters and repeated
 * attribute names change no result.
 */
#include "xml/xmldocument.h"

#include "text/utf.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <functional>
#include <random>

using namespace ostrelo::platform;
using ostrelo::text::toUtf16;

namespace {

std::string attr(const XmlNode &node, std::string_view name)
{
    // Returns a copy, so the value no longer depends on the document or on the node it was read
    // from.
    return std::string(node.attributes().getNamedItem(name).text());
}

TEST(XmlDocument, Documents)
{
    struct Case {
        const char *what;
        std::string xml;  // UTF-8 here, handed over as UTF-16
        std::string error;  // empty: the load succeeds
        // Does nothing unless given, so a case that expects an error can leave it out.
        std::function<void(const XmlNode &root)> check = [](const XmlNode &) {};
    };
    // Where there is no document element, the offset expected is the length of the text: 21 for
    // the case that is not XML, 0 for the empty one. Where an end tag is wrong, it is the place of
    // that tag's name: in the first such case the tag begins at 6, and after the less-than sign
    // and the slash its name is at 8.
    const std::vector<Case> cases = {
        {"empty text", "", "XML parse error at offset 0: no document element"},
        {"not XML", "Internal server error", "XML parse error at offset 21: no document element"},
        {"no document element", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n",
         "XML parse error at offset 39: no document element"},
        {"cut short", "<CacheView><O Handle=\"1\"/>", "XML parse error at offset 26: unexpected end of data"},
        {"mismatched end tag", "<a><b></a>", "XML parse error at offset 8: end tag does not match its start tag"},
        {"offset counts UTF-16 units", "<r a='жж'></x>",
         "XML parse error at offset 12: end tag does not match its start tag"},
        {"two document elements", "<a/><b/>", "XML parse error at offset 5: only one top level element is allowed"},
        {"white space between elements is no node",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<CacheView TotalItems=\"2\">\n  <O/>\n\t<O/>\r\n</CacheView>\n",
         "",
         [](const XmlNode &root) {
             EXPECT_EQ(root.nodeName(), "CacheView");
             EXPECT_EQ(attr(root, "TotalItems"), "2");
             const XmlNodeList list = root.childNodes();
             ASSERT_EQ(list.length(), 2);
             EXPECT_EQ(list.item(0).nodeType(), XmlNodeType::Element);
             EXPECT_EQ(list.item(1).nodeType(), XmlNodeType::Element);
             // An index outside the list, past the end or negative, gives a null node and is not
             // an error.
             EXPECT_TRUE(list.item(2).isNull());
             EXPECT_TRUE(list.item(-1).isNull());
         }},
        {"comments, instructions, CDATA and text are nodes",
         "<r><O/><!-- gap --><?note x?><![CDATA[<raw>]]> text <O/></r>", "",
         [](const XmlNode &root) {
             const XmlNodeList list = root.childNodes();
             // The white space around the word "text" does not split off: it belongs to the one
             // text node, so the count is six.
             ASSERT_EQ(list.length(), 6);
             const std::vector<XmlNodeType> types = {XmlNodeType::Element, XmlNodeType::Comment,
                                                     XmlNodeType::ProcessingInstruction, XmlNodeType::CData,
                                                     XmlNodeType::Text, XmlNodeType::Element};
             for (int i = 0; i < list.length(); ++i) {
                 SCOPED_TRACE(i);
                 EXPECT_EQ(list.item(i).nodeType(), types[static_cast<size_t>(i)]);
                 // Only elements have an attribute map.
                 EXPECT_EQ(list.item(i).attributes().isValid(), types[static_cast<size_t>(i)] == XmlNodeType::Element);
             }
             // The text of a comment or CDATA section leaves out its delimiters but keeps the
             // spaces inside them.
             EXPECT_EQ(list.item(1).text(), " gap ");
             EXPECT_EQ(list.item(3).text(), "<raw>");
             // Asking the invalid map of a comment for a name is allowed and finds nothing, so
             // callers need not test the node type first.
             EXPECT_TRUE(list.item(1).attributes().getNamedItem("Handle").isNull());
         }},
        {"missing attribute", "<r><O Handle=\"7\" Size=\"\"/></r>", "",
         [](const XmlNode &root) {
             const XmlNamedNodeMap map = root.childNodes().item(0).attributes();
             ASSERT_TRUE(map.isValid());
             EXPECT_EQ(map.length(), 2);
             EXPECT_TRUE(map.getNamedItem("ContTypeTags").isNull());
             EXPECT_TRUE(map.getNamedItem("handle").isNull()) << "names compare exactly";
             // A name that is only the beginning of "Handle" must not match it.
             EXPECT_TRUE(map.getNamedItem("Hand").isNull());
             // The view is six characters long with a NUL as its fifth. A comparison that stopped
             // at the NUL would take it for "Size" and find the attribute.
             EXPECT_TRUE(map.getNamedItem(std::string_view("Size\0x", 6)).isNull());
             EXPECT_FALSE(map.getNamedItem("Size").isNull()) << "an empty value is still there";
             EXPECT_EQ(map.getNamedItem("Size").text(), "");
             EXPECT_EQ(map.item(0).name(), "Handle");
             EXPECT_TRUE(map.item(2).isNull());
         }},
        {"attributes read in any order and from element to element",
         "<r><O a=\"1\" b=\"2\" c=\"3\"/><O c=\"6\" a=\"4\"/></r>", "",
         [](const XmlNode &root) {
             const XmlNode first = root.childNodes().item(0);
             const XmlNode second = root.childNodes().item(1);
             // The reads go backwards within an element and jump between the two, so a lookup that
             // only went on from where the last one ended would miss names. The second element
             // also lacks b, which must not be answered from the first.
             EXPECT_EQ(attr(first, "c"), "3");
             EXPECT_EQ(attr(first, "a"), "1");
             EXPECT_EQ(attr(second, "a"), "4");
             EXPECT_EQ(attr(first, "b"), "2");
             EXPECT_TRUE(second.attributes().getNamedItem("b").isNull());
             EXPECT_EQ(attr(second, "c"), "6");
             EXPECT_EQ(attr(first, "c"), "3");
         }},
        {"entities and escaping",
         "<r><O Path=\"a&amp;b &lt;&gt; &quot;&apos; &#x41;&#1078;\" Tab=\"x\ty\nz\"/></r>", "",
         [](const XmlNode &root) {
             const XmlNode o = root.childNodes().item(0);
             // Both numeric forms appear: hexadecimal 41 is the letter A, and decimal 1078 is
             // U+0436, the Cyrillic letter.
             EXPECT_EQ(attr(o, "Path"), "a&b <> \"' Aж");
             EXPECT_EQ(attr(o, "Tab"), "x y z") << "attribute white space is normalised";
         }},
        {"Cyrillic attribute text", "<r><O User=\"Иван Петров\" Path=\"/кэш/файл.html\"/></r>", "",
         [](const XmlNode &root) {
             const XmlNode o = root.childNodes().item(0);
             EXPECT_EQ(attr(o, "User"), "Иван Петров");
             EXPECT_EQ(attr(o, "Path"), "/кэш/файл.html");
         }},
        {"element text gathers its text and CDATA", "<r><O>a<b>c</b><![CDATA[d]]><!--x--></O></r>", "",
         [](const XmlNode &root) { EXPECT_EQ(root.childNodes().item(0).text(), "acd"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        XmlDocument doc;
        // The conversion picks the UTF-16 overload, which is why the offsets in the table count
        // UTF-16 units.
        const bool ok = doc.loadXML(toUtf16(c.xml));
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(doc.parseError(), c.error);
        const XmlNode root = doc.documentElement();
        // The root is null exactly when the load failed, so a caller can rely on either sign.
        EXPECT_EQ(root.isNull(), !ok);
        // The checks read children and attributes of the root, so they make sense only after a
        // successful load.
        if (ok)
            c.check(root);
    }
}

// UTF-16 replies are converted to UTF-8 sixteen units at a time where they are ASCII and unit by
// unit elsewhere; what is read back must not depend on where a character falls.
TEST(XmlDocument, Utf16TextWhereverItFalls)
{
    // Fifteen, sixteen and seventeen units put the character that follows last in a block of
    // sixteen, first in the next, or one past that, counted from the start of the value.
    const std::u16string a15(15, u'a'), a16(16, u'a'), a17(17, u'a');
    struct Case {
        const char *what;
        std::u16string value;  // of attribute v
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ASCII only", a16 + a17, std::string(33, 'a')},
        {"two-byte letter last of a block", a15 + u"ж" + a16, std::string(15, 'a') + "ж" + std::string(16, 'a')},
        {"three-byte sign first of a block", a16 + u"€" + a15, std::string(16, 'a') + "€" + std::string(15, 'a')},
        {"pair across two blocks", a15 + u"\U0001F600" + a16, std::string(15, 'a') + "\U0001F600" + std::string(16, 'a')},
        {"pair at the very end", a17 + u"\U0001F600", std::string(17, 'a') + "\U0001F600"},
        {"a run of non-ASCII longer than a block", std::u16string(40, u'ж') + u"x", [] {
             // The letter takes two bytes in UTF-8, so the string constructor that repeats one
             // char cannot build this.
             std::string s;
             for (int i = 0; i < 40; ++i)
                 s += "ж";
             return s + "x";
         }()},
        {"lone lead surrogate is dropped", a15 + u"\xD800" + u"b", std::string(15, 'a') + "b"},
        {"lone trail surrogate is dropped", u"b\xDC00" + a16, "b" + std::string(16, 'a')},
        {"two leads then a trail keep the pair", u"\xD83D\xD83D\xDE00", "\U0001F600"},
        {"characters up to U+FFFF", u"\x7F\x80\x7FF\x800\xD7FF\xE000\xFFFF", "\x7F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF"},
    };
    // One document serves all the cases, so each load also has to replace what the one before
    // left.
    XmlDocument doc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Before and after the value, ASCII of a length that moves the value across block bounds.
        for (size_t pad = 0; pad < 16; ++pad) {
            SCOPED_TRACE(pad);
            const std::u16string xml = u"<r" + std::u16string(pad, u' ') + u" v=\"" + c.value + u"\"/>";
            ASSERT_TRUE(doc.loadXML(xml)) << doc.parseError();
            EXPECT_EQ(doc.documentElement().attributes().getNamedItem("v").text(), c.expected);
        }
    }
    // A lone lead surrogate as the very last unit of the text has nothing to pair with.
    ASSERT_TRUE(doc.loadXML(u"<r v=\"" + a16 + u"\"/>\xD800")) << doc.parseError();
    // The load succeeds although the text ends in half a pair: the unit is dropped, as it is
    // inside a value.
    EXPECT_EQ(doc.documentElement().attributes().getNamedItem("v").text(), std::string(16, 'a'));
}

// The same result as pugixml's own conversion of the UTF-16 text, over texts of random units
// (surrogates, ASCII and markup mixed).
TEST(XmlDocument, Utf16TextAsPugixmlReadsIt)
{
    // The seed is fixed, so each run makes the same texts and the round number in a failure
    // message is enough to find the text again.
    std::mt19937 random(20240501);
    // The second piece is sixteen plain letters, long enough to fill a block. The two surrogate
    // halves are separate pieces, so they meet as a pair, stand alone or come in the wrong order
    // by chance.
    const std::u16string pieces[] = {u"a", u"bcdefghijklmnopq", u"ж", u"€", u"\xD83D", u"\xDE00", u"&amp;", u"\t", u"\r\n", u"<"};
    XmlDocument ours;
    pugi::xml_document theirs;
    for (int round = 0; round < 2000; ++round) {
        std::u16string value;
        // Between 0 and 23 pieces, so the empty value is tried as well.
        const int n = static_cast<int>(random() % 24);
        for (int k = 0; k < n; ++k)
            value += pieces[random() % std::size(pieces)];
        const std::u16string xml = u"<r x=\"1\" v=\"" + value + u"\"/>";
        SCOPED_TRACE(round);
        const bool ok = ours.loadXML(xml);
        // The size is given in bytes, two for each unit. Comments and processing instructions are
        // asked for because pugixml's default flags drop them.
        const pugi::xml_parse_result r =
            theirs.load_buffer(xml.data(), xml.size() * 2, pugi::parse_default | pugi::parse_comments | pugi::parse_pi,
                               pugi::encoding_utf16);
        // Both must accept or both refuse; there is a value to compare only when they accept.
        ASSERT_EQ(ok, bool(r));
        if (!ok)
            continue;
        // The value from pugixml ends at its first NUL, which is enough here because no piece
        // contains one.
        ASSERT_EQ(ours.documentElement().attributes().getNamedItem("v").text(),
                  std::string_view(theirs.document_element().attribute("v").value()));
    }
}

// One walk for several names gives, name by name, what getNamedItem gives.
TEST(XmlDocument, SeveralNamesAtOnce)
{
    using namespace std::string_view_literals;
    struct Case {
        const char *what;
        std::u16string element;
        std::vector<std::string_view> names;
    };
    const std::vector<Case> cases = {
        {"in the written order", u"<O a='1' b='2' c='3'/>", {"a", "b", "c"}},
        {"in another order", u"<O a='1' b='2' c='3'/>", {"c", "a", "b"}},
        {"some missing", u"<O a='1' c='3'/>", {"a", "b", "c", "d"}},
        {"the first of two of a name", u"<O a='1' b='2' a='3'/>", {"b", "a"}},
        {"names that begin alike", u"<O Path='p' PathX='x' Pat='t'/>", {"Pat", "Path", "PathX", "Pa"}},
        {"a name with a NUL", u"<O a='1'/>", {"a\0"sv, "a"}},
        {"an empty name", u"<O a='1'/>", {""sv, "a"}},
        {"an empty value", u"<O a='' b='2'/>", {"a", "b"}},
        {"no attributes", u"<O/>", {"a"}},
        {"no names", u"<O a='1'/>", {}},
    };
    XmlDocument doc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(doc.loadXML(u"<r>" + c.element + u"</r>")) << doc.parseError();
        const XmlNamedNodeMap map = doc.documentElement().childNodes().item(0).attributes();
        // One entry more than there are names, to catch a write past the end of the span handed
        // over. With an empty list of names that entry is the only one.
        std::vector<XmlAttribute> found(c.names.size() + 1);
        found.back() = map.item(0);  // beyond the names: left alone
        const XmlAttribute extra = found.back();
        // The result for names[k] goes to found[k], in the order of the names and not that of the
        // attributes.
        map.getNamedItems(c.names, std::span(found).first(c.names.size()));
        for (size_t k = 0; k < c.names.size(); ++k) {
            SCOPED_TRACE(std::string(c.names[k]));
            const XmlAttribute one = map.getNamedItem(c.names[k]);
            EXPECT_EQ(found[k].isNull(), one.isNull());
            EXPECT_EQ(found[k].name(), one.name());
            // Comparing the addresses of the texts, not the texts, tells two attributes apart even
            // when they hold the same value. For a name that occurs twice, both calls must
            // therefore settle on the same one.
            EXPECT_EQ(found[k].text().data(), one.text().data()) << "not the same attribute";
        }
        EXPECT_EQ(found.back().text().data(), extra.text().data());
    }
    // A node that is not an element has no map, and a map that is not valid finds nothing.
    ASSERT_TRUE(doc.loadXML(u"<r><!--c--></r>"));
    XmlAttribute found[1] = {XmlAttribute()};
    const std::string_view names[1] = {"a"};
    // The child is a comment, so its map is invalid; the call has to leave the entry null.
    doc.documentElement().childNodes().item(0).attributes().getNamedItems(names, found);
    EXPECT_TRUE(found[0].isNull());
}

TEST(XmlDocument, Utf8TextCountsBytes)
{
    XmlDocument doc;
    EXPECT_FALSE(doc.loadXML(std::string_view("<r a='жж'></x>")));
    // The same text gives offset 12 in UTF-16. Each of the two Cyrillic letters takes two bytes in
    // UTF-8, which adds two and makes 14.
    EXPECT_EQ(doc.parseError(), "XML parse error at offset 14: end tag does not match its start tag");
    ASSERT_TRUE(doc.loadXML(std::string_view("<r a='жж'/>")));
    EXPECT_EQ(attr(doc.documentElement(), "a"), "жж");
}

TEST(XmlDocument, AThousandChildrenWalkedByIndex)
{
    std::u16string xml = u"<CacheView TotalItems=\"1000\">\n";
    // Size is three times Handle, so element 7 holds 7 and 21; a value taken from the wrong
    // attribute or a neighbouring element shows up for nearly any index.
    for (int i = 0; i < 1000; ++i)
        xml += u"  <O Handle=\"" + toUtf16(std::to_string(i)) + u"\" Size=\"" + toUtf16(std::to_string(i * 3)) +
               u"\"/>\n";
    xml += u"</CacheView>";
    XmlDocument doc;
    ASSERT_TRUE(doc.loadXML(xml)) << doc.parseError();
    const XmlNode root = doc.documentElement();
    // The line breaks and indents between the elements are not counted, or there would be more
    // than 1000 children.
    ASSERT_EQ(root.childNodes().length(), 1000);
    // The walk the listing does: the list asked for anew for every attribute read.
    for (int i = 0; i < root.childNodes().length(); ++i) {
        ASSERT_EQ(attr(root.childNodes().item(i), "Handle"), std::to_string(i));
        ASSERT_EQ(attr(root.childNodes().item(i), "Size"), std::to_string(i * 3));
    }
}

TEST(XmlDocument, ALoadReplacesTheWholeContent)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.loadXML(u"<first><a/><b/><c/></first>"));
    ASSERT_EQ(doc.documentElement().childNodes().length(), 3);

    ASSERT_TRUE(doc.loadXML(u"<second><x only=\"1\"/></second>"));
    // The root is fetched again after the load, since a node taken from the document before it
    // belongs to content that has been replaced.
    const XmlNode root = doc.documentElement();
    EXPECT_EQ(root.nodeName(), "second");
    // One child, not four: the three of the first text are gone and nothing is appended to them.
    ASSERT_EQ(root.childNodes().length(), 1);
    EXPECT_EQ(attr(root.childNodes().item(0), "only"), "1");
    EXPECT_EQ(doc.parseError(), "");

    EXPECT_FALSE(doc.loadXML(u"<third>"));
    EXPECT_TRUE(doc.documentElement().isNull()) << "a failed load leaves nothing of the one before";
    // Calls can be chained on a null root: its child list is empty and its attribute map is
    // invalid.
    EXPECT_EQ(doc.documentElement().childNodes().length(), 0);
    EXPECT_FALSE(doc.documentElement().attributes().isValid());

    // A failure does not stick: the next good load clears the error text and gives a root again.
    ASSERT_TRUE(doc.loadXML(u"<fourth/>"));
    EXPECT_EQ(doc.parseError(), "");
    EXPECT_EQ(doc.documentElement().childNodes().length(), 0);
}

TEST(XmlDocument, ListsOfDifferentNodesDoNotMix)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.loadXML(u"<r><a><x/><y/></a><b><z/></b></r>"));
    // Three lists are held at once and their lengths are read only after all have been made. A
    // position or count shared between lists would give the answer of the one made last.
    const XmlNodeList top = doc.documentElement().childNodes();
    const XmlNodeList ofA = top.item(0).childNodes();
    const XmlNodeList ofB = top.item(1).childNodes();
    EXPECT_EQ(top.length(), 2);
    EXPECT_EQ(ofA.length(), 2);
    EXPECT_EQ(ofB.length(), 1);
    EXPECT_EQ(ofA.item(1).nodeName(), "y");
    // A list made anew from the root must still start at the root's children, after the others
    // have been read.
    EXPECT_EQ(doc.documentElement().childNodes().item(1).nodeName(), "b");
}

}  // namespace

namespace {

// The document's tree against pugixml's own load of the same UTF-16 text, node by node.
void expectSameTree(const XmlNode &ours, pugi::xml_node theirs)
{
    std::string theirText;
    // Rebuilds the text of an element from pugixml's nodes, which have no single call for it. It
    // is a std::function because it has to call itself for nested elements; comments and
    // instructions are passed over.
    std::function<void(pugi::xml_node)> gather = [&](pugi::xml_node node) {
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
                theirText += child.value();
            else if (child.type() == pugi::node_element)
                gather(child);
        }
    };
    if (theirs.type() == pugi::node_element) {
        gather(theirs);
        EXPECT_EQ(ours.nodeName(), theirs.name());
    } else {
        // A node that is not an element has no descendants to gather from; its own value is its
        // text.
        theirText = theirs.value();
    }
    EXPECT_EQ(ours.text(), theirText);
    const XmlNamedNodeMap attrs = ours.attributes();
    int i = 0;
    for (pugi::xml_attribute a = theirs.first_attribute(); a; a = a.next_attribute(), ++i) {
        EXPECT_EQ(attrs.item(i).name(), a.name());
        EXPECT_EQ(attrs.item(i).text(), a.value());
    }
    // By now i is the number of attributes pugixml has, so an extra one on our side fails here.
    // For a node that is not an element both counts are 0.
    EXPECT_EQ(attrs.length(), i);
    const XmlNodeList children = ours.childNodes();
    int k = 0;
    for (pugi::xml_node child = theirs.first_child(); child; child = child.next_sibling()) {
        // Only the kinds that XmlDocument also gives as nodes are counted. k moves on for these
        // alone, so it stays the index in our list even if pugixml holds a node of another kind
        // between them.
        if (child.type() == pugi::node_element || child.type() == pugi::node_pcdata ||
            child.type() == pugi::node_cdata || child.type() == pugi::node_comment || child.type() == pugi::node_pi)
            expectSameTree(children.item(k++), child);
    }
    // Catches children beyond those pugixml has, which the loop never asks for.
    EXPECT_EQ(children.length(), k);
}

// Loads the text both ways and compares. The second argument says whether the direct reader is
// expected to have dealt with it; it is false for texts that fail to load as well as for those
// left to pugixml.
void expectAsPugixml(const std::u16string &text, bool direct)
{
    XmlDocument doc;
    const bool ok = doc.loadXML(text);
    EXPECT_EQ(doc.readDirectly(), direct);
    pugi::xml_document oracle;
    const unsigned flags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;
    // The little-endian encoding is named outright, so the units in memory have to be in that
    // order.
    const bool theirs = oracle.load_buffer(text.data(), text.size() * 2, flags, pugi::encoding_utf16_le);
    // If pugixml refuses the text, so must the document, and with a message. The reverse is
    // allowed: the document may be stricter, as with two elements at the top, which it reports as
    // an error.
    if (!theirs || !ok) {
        EXPECT_FALSE(ok);
        EXPECT_FALSE(doc.parseError().empty());
        return;
    }
    expectSameTree(doc.documentElement(), oracle.document_element());
}

}  // namespace

// What the server writes is read straight from UTF-16; everything else goes through pugixml.
// Either way the tree is pugixml's.
TEST(XmlDocument, TheServersFormIsReadDirectlyAsPugixmlReadsIt)
{
    struct Case {
        const char *what;
        std::u16string xml;
        bool direct;
    };
    // The first group lists forms the direct reader must handle itself, so a change that sends
    // them the slow way fails even though the tree is right. In the second group it must step
    // aside, and the result is then still checked against pugixml, as a tree or as a refusal.
    const std::vector<Case> cases = {
        {"a page as the server writes it",
         u"<HTTPCache TotalItems=\"2\"><Object Handle=\"1\" Path=\"http://h/a?b=1&amp;c=&quot;d&quot;\" Size=\"5\"/>"
         u"<Object Handle=\"2\" Path=\"http://h/\u0436\" Size=\"6\"/></HTTPCache>",
         true},
        {"declaration, comments and white space at the top",
         u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<!-- a -->\n<r x='1' />\n<!-- b -->\n", true},
        {"white space characters in values and text",
         u"<r a=\"x\ty\nz\r\nw\rv\" b='&#9;&#10;&#13;'>t\r\nu\rv\n<c/> s </r>", true},
        {"references of every kind", u"<r a=\"&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xa9;&#x1F600;&#1114111;\">&#1078;</r>",
         true},
        {"comments and nesting inside", u"<r><!-- x\r\n\u0436 --><a><b>1</b>2</a >3<c\n/></r>", true},
        {"spaces around the equals sign and single quotes", u"<r a = 'x\"y' b\t=\n\"x'y\"/>", true},
        {"characters outside the BMP", u"<r a=\"\U0001F600\">\U0001F600</r>", true},
        {"two attributes of one name", u"<r a=\"1\" a=\"2\"/>", true},
        {"CDATA", u"<r><![CDATA[x]]></r>", false},
        {"a processing instruction", u"<r><?p x?></r>", false},
        {"a document type", u"<!DOCTYPE r><r/>", false},
        {"an unknown entity", u"<r a=\"&unknown;\"/>", false},
        {"a reference to NUL", u"<r a=\"x&#0;y\"/>", false},
        {"an upper case hexadecimal mark", u"<r a=\"&#X41;\"/>", false},
        {"a reference without its semicolon", u"<r a=\"&#65\"/>", false},
        {"a less-than sign in a value", u"<r a=\"<\"/>", false},
        {"text at the top", u"x<r/>", false},
        {"a name outside ASCII", u"<\u0436 a=\"1\"/>", false},
        {"an unpaired surrogate", std::u16string(u"<r a=\"") + char16_t(0xD800) + u"\"/>", false},
        {"NUL in text", std::u16string(u"<r>a") + char16_t(0) + u"b</r>", false},
        {"a value followed by a name", u"<r a=\"1\"b=\"2\"/>", false},
        {"cut short", u"<r><a/>", false},
        {"a mismatched end tag", u"<r></s>", false},
        {"two document elements", u"<r/><s/>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectAsPugixml(c.xml, c.direct);
    }
    // Each character that needs a look of its own, at each place of two sixteen-unit blocks; and
    // units whose low byte is a character that would (0x0126, 0x803C), or that stand at the edges of
    // what packs to one byte (0x7F, 0xFF, 0x100, 0x8000).
    const std::vector<std::u16string> specials = {
        u"&amp;", u"\t",     u"\r\n",   u"\r",     u"\n",     u"\u0436", u"\U0001F600", u"'",     u">",
        u"\x01",  u"&#x41;", u"\u0126", u"\u803c", u"\x7f",   u"\u00ff", u"\u0100",     u"\u8000"};
    // The low byte of 0x0126 is 0x26, the ampersand, and that of 0x803C is 0x3C, the less-than
    // sign. A scan that looked at low bytes only would stop at these ordinary letters.
    for (const std::u16string &special : specials) {
        for (std::size_t at = 0; at < 34; ++at) {
            // The number shown is the first unit of the special, so those that begin alike, such
            // as the two that start with an ampersand, show the same number.
            SCOPED_TRACE(testing::Message() << "special " << int(special[0]) << " at " << at);
            // The letters on both sides add up to 36 wherever the special stands, and at least
            // three follow it, as at goes no further than 33.
            const std::u16string value = std::u16string(at, u'a') + special + std::u16string(36 - at, u'b');
            // The value is used twice because attributes and text follow different rules: a line
            // break becomes a space in the attribute but stays a line break in the text.
            expectAsPugixml(u"<r v=\"" + value + u"\">" + value + u"</r>", true);
        }
    }
}

// Elements of a page mostly repeat the attribute names of the one before, and the reader and the
// name lookup take advantage of that; every way an element can differ from the one before must
// still read as pugixml reads it and find each name where getNamedItem finds it.
TEST(XmlDocument, ElementsLikeTheOneBefore)
{
    const std::u16string name13 = u"abcdefghijklm";   // ' ' + name + '="': sixteen units
    const std::u16string name14 = u"abcdefghijklmn";  // seventeen
    std::u16string many;
    // Gives a0 to a39, where a1 is also the beginning of a10 to a19, so a match on the first
    // letters alone would be wrong.
    for (int k = 0; k < 40; ++k)
        many += u" a" + toUtf16(std::to_string(k)) + u"=\"" + toUtf16(std::to_string(k)) + u"\"";
    struct Case {
        const char *what;
        std::u16string elements;
    };
    const std::vector<Case> cases = {
        {"the same names", u"<O a=\"1\" bb=\"2\"/><O a=\"3\" bb=\"4\"/><O a=\"5\" bb=\"6\"/>"},
        {"other white space and quotes", u"<O a=\"1\" bb=\"2\"/><O a=\"3\"  bb=\"4\"/><O a='5' bb='6'/><O\ta=\"7\" bb =\"8\"/>"},
        {"fewer, then more", u"<O a=\"1\" b=\"2\"/><O a=\"1\"/><O a=\"1\" b=\"2\" c=\"3\"/><O a=\"1\" b=\"2\"/>"},
        {"one name changed at its place", u"<O a=\"1\" b=\"2\"/><O a=\"1\" c=\"2\"/><O a=\"1\" b=\"2\"/>"},
        {"a name longer or shorter by one", u"<O ab=\"1\"/><O abc=\"2\"/><O ab=\"3\"/><O a=\"4\"/>"},
        {"names swapped", u"<O a=\"1\" b=\"2\"/><O b=\"1\" a=\"2\"/>"},
        {"a name twice", u"<O a=\"1\" b=\"2\"/><O a=\"1\" a=\"2\"/><O b=\"1\" b=\"2\"/>"},
        {"a name twice where the one before had it second", u"<O a=\"1\" b=\"2\"/><O b=\"3\" b=\"4\"/>"},
        {"a long lead-in at a place between two short ones",
         u"<O y=\"1\" z=\"2\"/><O " + name14 + u"=\"3\" y=\"4\"/><O y=\"5\" y=\"6\"/>"},
        {"lead-ins of sixteen and seventeen units",
         u"<O " + name13 + u"=\"1\" " + name14 + u"=\"2\"/><O " + name13 + u"=\"3\" " + name14 + u"=\"4\"/>"},
        {"an element with content between", u"<O a=\"1\"/><O a=\"2\"><P a=\"3\"/>t</O><O a=\"4\"/>"},
        {"more attributes than the reader keeps places for", u"<O" + many + u"/><O" + many + u"/>"},
        {"no attributes between", u"<O a=\"1\"/><O/><O a=\"2\"/>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // (The reader matches sixteen units at once, so the page goes on after the elements.)
        const std::u16string page = u"<r>" + c.elements + u"<!-- and sixteen units or more after them --></r>";
        // Checks the whole tree first, and that the direct reader was used; the rest of the loop
        // is about looking up names.
        expectAsPugixml(page, true);
        XmlDocument doc;
        ASSERT_TRUE(doc.loadXML(page));
        pugi::xml_document oracle;
        // Comments are left out of this load. The only one is the last child of the root, so the
        // places of the children before it are the same in both trees.
        ASSERT_TRUE(oracle.load_buffer(page.data(), page.size() * 2, pugi::parse_default, pugi::encoding_utf16_le));
        // Every element in document order, asked for its own names (first of each, in order),
        // for those asked of the element before, then for each of its names alone.
        std::vector<std::pair<XmlNode, pugi::xml_node>> elements;
        // Pairs up the elements of both trees, each parent before its children. The nodes refer to
        // the two documents, which therefore have to live as long as the list.
        std::function<void(XmlNode, pugi::xml_node)> collect = [&](XmlNode ours, pugi::xml_node theirs) {
            elements.emplace_back(ours, theirs);
            const XmlNodeList children = ours.childNodes();
            int k = 0;
            // k counts text nodes too, although only elements are followed: the index in our list
            // covers every kind of child.
            for (pugi::xml_node child = theirs.first_child(); child; child = child.next_sibling(), ++k)
                if (child.type() == pugi::node_element)
                    collect(children.item(k), child);
        };
        collect(doc.documentElement(), oracle.document_element());
        std::vector<std::string> before;
        for (const auto &[ours, theirs] : elements) {
            // A name that occurs twice is asked for once, at the place where it first occurs.
            std::vector<std::string> own;
            for (pugi::xml_attribute a = theirs.first_attribute(); a; a = a.next_attribute())
                if (std::find(own.begin(), own.end(), a.name()) == own.end())
                    own.emplace_back(a.name());
            // Asking for the names of the element before shows that a missing name is reported as
            // missing, even where the last lookup found it. For the root that list is empty.
            std::vector<std::vector<std::string>> asks = {own, before};
            for (const std::string &name : own)
                asks.push_back({name});
            for (const std::vector<std::string> *names = asks.data(); names != asks.data() + asks.size(); ++names) {
                // These views point into the strings held by asks, which must not change while
                // they are in use.
                const std::vector<std::string_view> views(names->begin(), names->end());
                std::vector<XmlAttribute> found(views.size());
                ours.attributes().getNamedItems(views, found);
                for (std::size_t k = 0; k < views.size(); ++k) {
                    SCOPED_TRACE(std::string(views[k]));
                    const XmlAttribute one = ours.attributes().getNamedItem(views[k]);
                    // Both lookups must give the very same attribute, hence the addresses; the
                    // next check lets pugixml decide whether there is one at all.
                    EXPECT_EQ(found[k].text().data(), one.text().data()) << "not the same attribute";
                    EXPECT_EQ(found[k].isNull(), !theirs.attribute((*names)[k].c_str()));
                }
            }
            // Moved only now, as the lists in asks were copied from own and before at the start of
            // the round.
            before = std::move(own);
        }
    }
    // The names asked for may change between two calls while their views stay where they were.
    XmlDocument doc;
    ASSERT_TRUE(doc.loadXML(u"<r><O ab=\"1\" cd=\"2\"/><O ab=\"3\" cd=\"4\"/></r>"));
    std::string first = "ab", second = "cd";
    // The views keep the address and length of each string. The texts assigned later are also two
    // characters long, so they go into the same storage and the views stay valid with new content.
    const std::string_view views[2] = {first, second};
    XmlAttribute found[2];
    doc.documentElement().childNodes().item(0).attributes().getNamedItems(views, found);
    EXPECT_EQ(found[0].text(), "1");
    EXPECT_EQ(found[1].text(), "2");
    first = "cd";
    second = "ab";
    doc.documentElement().childNodes().item(1).attributes().getNamedItems(views, found);
    // A lookup that recognised its names by address would take this for the earlier question and
    // answer 3 and 4. The names have been swapped, so the right answer is 4 and 3.
    EXPECT_EQ(found[0].text(), "4");
    EXPECT_EQ(found[1].text(), "3");
    first = "xy";
    doc.documentElement().childNodes().item(1).attributes().getNamedItems(views, found);
    // The entry still held an attribute from the call before. A name that is not found has to
    // overwrite it with null, while the unchanged second name is still found.
    EXPECT_TRUE(found[0].isNull());
    EXPECT_EQ(found[1].text(), "3");
}
