#include "xml/xmldocument.h"

#include "text/utf.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrelo::platform;
using ostrelo::text::toUtf16;

namespace {

std::string attr(const XmlNode &node, std::string_view name)
{
    return std::string(node.attributes().getNamedItem(name).text());
}

TEST(XmlDocument, Documents)
{
    struct Case {
        const char *what;
        std::string xml;  // UTF-8 here, handed over as UTF-16
        std::string error;  // empty: the load succeeds
        std::function<void(const XmlNode &root)> check = [](const XmlNode &) {};
    };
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
             EXPECT_TRUE(list.item(2).isNull());
             EXPECT_TRUE(list.item(-1).isNull());
         }},
        {"comments, instructions, CDATA and text are nodes",
         "<r><O/><!-- gap --><?note x?><![CDATA[<raw>]]> text <O/></r>", "",
         [](const XmlNode &root) {
             const XmlNodeList list = root.childNodes();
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
             EXPECT_EQ(list.item(1).text(), " gap ");
             EXPECT_EQ(list.item(3).text(), "<raw>");
             EXPECT_TRUE(list.item(1).attributes().getNamedItem("Handle").isNull());
         }},
        {"missing attribute", "<r><O Handle=\"7\" Size=\"\"/></r>", "",
         [](const XmlNode &root) {
             const XmlNamedNodeMap map = root.childNodes().item(0).attributes();
             ASSERT_TRUE(map.isValid());
             EXPECT_EQ(map.length(), 2);
             EXPECT_TRUE(map.getNamedItem("ContTypeTags").isNull());
             EXPECT_TRUE(map.getNamedItem("handle").isNull()) << "names compare exactly";
             EXPECT_TRUE(map.getNamedItem("Hand").isNull());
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
        const bool ok = doc.loadXML(toUtf16(c.xml));
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(doc.parseError(), c.error);
        const XmlNode root = doc.documentElement();
        EXPECT_EQ(root.isNull(), !ok);
        if (ok)
            c.check(root);
    }
}

TEST(XmlDocument, Utf8TextCountsBytes)
{
    XmlDocument doc;
    EXPECT_FALSE(doc.loadXML(std::string_view("<r a='жж'></x>")));
    EXPECT_EQ(doc.parseError(), "XML parse error at offset 14: end tag does not match its start tag");
    ASSERT_TRUE(doc.loadXML(std::string_view("<r a='жж'/>")));
    EXPECT_EQ(attr(doc.documentElement(), "a"), "жж");
}

TEST(XmlDocument, AThousandChildrenWalkedByIndex)
{
    std::u16string xml = u"<CacheView TotalItems=\"1000\">\n";
    for (int i = 0; i < 1000; ++i)
        xml += u"  <O Handle=\"" + toUtf16(std::to_string(i)) + u"\" Size=\"" + toUtf16(std::to_string(i * 3)) +
               u"\"/>\n";
    xml += u"</CacheView>";
    XmlDocument doc;
    ASSERT_TRUE(doc.loadXML(xml)) << doc.parseError();
    const XmlNode root = doc.documentElement();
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
    const XmlNode root = doc.documentElement();
    EXPECT_EQ(root.nodeName(), "second");
    ASSERT_EQ(root.childNodes().length(), 1);
    EXPECT_EQ(attr(root.childNodes().item(0), "only"), "1");
    EXPECT_EQ(doc.parseError(), "");

    EXPECT_FALSE(doc.loadXML(u"<third>"));
    EXPECT_TRUE(doc.documentElement().isNull()) << "a failed load leaves nothing of the one before";
    EXPECT_EQ(doc.documentElement().childNodes().length(), 0);
    EXPECT_FALSE(doc.documentElement().attributes().isValid());

    ASSERT_TRUE(doc.loadXML(u"<fourth/>"));
    EXPECT_EQ(doc.parseError(), "");
    EXPECT_EQ(doc.documentElement().childNodes().length(), 0);
}

TEST(XmlDocument, ListsOfDifferentNodesDoNotMix)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.loadXML(u"<r><a><x/><y/></a><b><z/></b></r>"));
    const XmlNodeList top = doc.documentElement().childNodes();
    const XmlNodeList ofA = top.item(0).childNodes();
    const XmlNodeList ofB = top.item(1).childNodes();
    EXPECT_EQ(top.length(), 2);
    EXPECT_EQ(ofA.length(), 2);
    EXPECT_EQ(ofB.length(), 1);
    EXPECT_EQ(ofA.item(1).nodeName(), "y");
    EXPECT_EQ(doc.documentElement().childNodes().item(1).nodeName(), "b");
}

}  // namespace
