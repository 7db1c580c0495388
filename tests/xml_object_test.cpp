/*
 * Checks how XmlObject trees are parsed, built, searched, copied and written back as text. Many
 * tests go through a full circle: a tree is built in code, printed with GetXmlString, parsed again
 * and compared, so that writer and parser are held to the same rules. Malformed input goes through
 * ParseError, which turns the raised error into its detail text for the tests to search. Helpers
 * produce very wide and very deep documents, because duplicate attributes and nesting depth need
 * care at sizes no handwritten sample reaches.
 */
#include "framework/errors.h"
#include "framework/xml_object.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace {

// Parses text and returns the detail of the Invalid XML error it raises ("" when none).
std::string ParseError(const std::string& text) {
    // Text that parses yields "", in which no expected reason can be found, so a test expecting an
    // error fails when the parser accepts the input. Exceptions other than OrvError pass through
    // to the test framework.
    try {
        XmlObject parsed(text);
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Invalid XML");
        return error.GetDetail();
    }
    return "";
}

struct RoundTripCase {
    // Also becomes part of the test's name, so it must be unique and consist of letters, digits or
    // underscores.
    const char* label;
    std::string value;
};

// GoogleTest finds this overload by the argument's type and prints the label; without it a failure
// would show the struct's raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.label;
}

class XmlRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Sends one value through an attribute, the element's text and a child's attribute at once, since
// attributes and text need different escaping.
TEST_P(XmlRoundTrip, AttributeAndTextSurviveSerialisation) {
    const std::string& value = GetParam().value;
    XmlObject original;
    original.name = "item";
    original.SetAttribute("value", value);
    original.text = value;
    XmlObject child;
    child.name = "child";
    child.SetAttribute("other", value);
    original.AddObject(child);

    const std::string xml = original.GetXmlString();
    // Attribute values carry no raw whitespace other than blanks: parsers would normalise it.
    const std::string::size_type tagEnd = xml.find('>');
    EXPECT_EQ(xml.substr(0, tagEnd).find_first_of("\t\n\r"), std::string::npos) << xml;

    XmlObject parsed(xml);
    // The default "<absent>" keeps a lost attribute apart from one with an empty value, which
    // matters for the "empty" case.
    EXPECT_EQ(parsed.GetAttributeValue("value", "<absent>"), value);
    EXPECT_EQ(parsed.text, value);
    ASSERT_EQ(parsed.children.size(), 1u);
    EXPECT_EQ(parsed.children[0].GetAttributeValue("other", "<absent>"), value);
    // Printing the parsed tree must give the same text again, so one round trip reaches a stable
    // form.
    EXPECT_EQ(parsed.GetXmlString(), xml);
}

// The values are those a plain copy would damage: parsers turn a raw carriage return into a line
// feed and a raw tab in an attribute into a blank, and "]]>" may not stand raw in text. In "utf8"
// the letter e is written \x65, because a plain e after \x9F would be read as part of that escape.
INSTANTIATE_TEST_SUITE_P(
    Values, XmlRoundTrip,
    ::testing::Values(RoundTripCase{"quotes", "say \"hi\" and 'bye'"},
                      RoundTripCase{"markup", "a < b && c > d"},
                      RoundTripCase{"entities", "&amp; is not &lt;"},
                      RoundTripCase{"cdataEnd", "]]> after"}, RoundTripCase{"tab", "a\tb"},
                      RoundTripCase{"newline", "line1\nline2"},
                      RoundTripCase{"carriageReturn", "a\rb\r\nc"},
                      RoundTripCase{"edgeWhitespace", " \t padded \n"},
                      RoundTripCase{"utf8", "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x94\xA5"},
                      RoundTripCase{"empty", ""}),
    [](const ::testing::TestParamInfo<RoundTripCase>& paramInfo) { return paramInfo.param.label; });

TEST(XmlObjectTest, ForbiddenCharactersAreWrittenAsReplacementCharacter) {
    const std::string replacement = "\xEF\xBF\xBD";
    // Values are std::string because one holds a NUL; its length of 7 is given explicitly, or the
    // string would end after "nul". U+FFFE is well-formed UTF-8 and becomes one replacement for
    // its three bytes, while each byte of the encoded surrogate is replaced on its own.
    const struct {
        std::string value;
        std::string expected;
    } cases[] = {
        {std::string("a\x01z"), "a" + replacement + "z"},
        {std::string("nul\0end", 7), "nul" + replacement + "end"},
        {"\xEF\xBF\xBE", replacement},                             // U+FFFE
        {"bad\xFFutf8", "bad" + replacement + "utf8"},             // not UTF-8 at all
        {"\xED\xA0\x80", replacement + replacement + replacement}, // an encoded surrogate
    };
    for (const auto& c : cases) {
        XmlObject object;
        object.name = "e";
        object.SetAttribute("a", c.value);
        object.text = c.value;
        XmlObject parsed(object.GetXmlString());
        EXPECT_EQ(parsed.GetAttributeValue("a", ""), c.expected);
        EXPECT_EQ(parsed.text, c.expected);
    }
}

TEST(XmlObjectTest, MalformedTextNamesReasonAndOffset) {
    // Offsets count bytes from 0 and point at the offending item, which for a tag can be its name:
    // in "<a><b></a>" the closing tag starts at 6 and its name at 8, and in "<a/><b/>" the second
    // root's name is at 5. Rows with a bare "at offset" only require that some position is given.
    const struct {
        const char* text;
        const char* reason;
        const char* offset;
    } cases[] = {
        {"", "no root element", "at offset 0"},
        {"<a><b></a>", "mismatch", "at offset 8"},
        {"<a", "start element", "at offset"},
        {"text<a/>", "outside the root", "at offset 0"},
        {"<a/>text", "outside the root", "at offset 4"},
        {"<a/><b/>", "more than one root", "at offset 5"},
        {"<a>&bogus;</a>", "unknown entity", "at offset 3"},
        {"<a>AT&T</a>", "'&'", "at offset 5"},
        {"<a>&#1;</a>", "does not allow", "at offset 3"},
        {"<a>x\x02</a>", "forbidden character", "at offset 4"},
        {"<a x='1' x='2'/>", "duplicate attribute", "at offset"},
        {"<a x='<'/>", "'<'", "at offset"},
    };
    for (const auto& c : cases) {
        const std::string detail = ParseError(c.text);
        EXPECT_NE(detail.find(c.reason), std::string::npos) << c.text << ": " << detail;
        EXPECT_NE(detail.find(c.offset), std::string::npos) << c.text << ": " << detail;
    }
}

// An element with count attributes a0, a1, ...; when repeat is not negative, the last one is
// named a<repeat> again.
std::string WideElement(int count, int repeat) {
    // WideElement(2, 0) gives "<e a0='0' a0='1'/>". The values keep counting when the name
    // repeats, and with repeat -1 all names differ.
    std::string text = "<e";
    for (int i = 0; i < count; ++i)
        text += " a" + std::to_string(i == count - 1 && repeat >= 0 ? repeat : i) + "='" +
                std::to_string(i) + "'";
    return text + "/>";
}

TEST(XmlObjectTest, RepeatedAttributeIsFoundAmongFewAndAmongMany) {
    // Few attributes are compared with one another, many through a set of their names.
    for (int count : {2, 16, 17, 1000}) {
        // The repeated name is always on the last attribute; its first use is at the start, in the
        // middle or directly before it. For 17 attributes these are a0, a8 and a15, for 2
        // attributes a0 each time.
        for (int repeat : {0, (count - 1) / 2, count - 2}) {
            const std::string detail = ParseError(WideElement(count, repeat));
            EXPECT_NE(detail.find("duplicate attribute 'a" + std::to_string(repeat) + "'"),
                      std::string::npos)
                << count << " attributes, a" << repeat << " twice: " << detail;
        }
        // The counterpart: with distinct names the same widths must parse, with no attribute lost
        // or moved at the end.
        const XmlObject parsed(WideElement(count, -1));
        ASSERT_EQ(parsed.GetAttributes().size(), static_cast<std::size_t>(count));
        EXPECT_EQ(parsed.GetAttributes().back().name, "a" + std::to_string(count - 1));
        EXPECT_EQ(parsed.GetAttributes().back().value, std::to_string(count - 1));
    }
}

std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<n>";
    for (int i = 0; i < depth; ++i)
        text += "</n>";
    return text;
}

TEST(XmlObjectTest, NestingIsLimitedToMaxDepth) {
    // Exactly maxDepth levels are still accepted; the innermost element has no content and is
    // therefore printed as "<n/>".
    XmlObject deepest(Nested(XmlObject::maxDepth));
    EXPECT_NE(deepest.GetXmlString().find("<n/>"), std::string::npos);

    // The 257th element starts after 256 "<n>" tags.
    const std::string detail = ParseError(Nested(XmlObject::maxDepth + 1));
    // The 256 opening tags take 3 bytes each, so the next '<' is at 768, and the reported offset
    // is that of the name after it, 769.
    EXPECT_NE(detail.find("nested deeper than 256 at offset " +
                          std::to_string(3 * XmlObject::maxDepth + 1)),
              std::string::npos)
        << detail;

    // Far beyond the limit the same error must come back, rather than the nesting using up the
    // stack.
    EXPECT_NE(ParseError(Nested(200000)).find("nested deeper"), std::string::npos);
}

// A tree built in code is not bounded by parsing: copying, serialising and destroying it
// must not recurse once per level.
TEST(XmlObjectTest, VeryDeepBuiltTreeIsCopiedWrittenAndDestroyed) {
    const int depth = 200000;
    XmlObject root;
    root.name = "n";
    XmlObject* current = &root;
    for (int i = 1; i < depth; ++i) {
        // The pointer to the new child stays valid because its parent's vector gets no second
        // element. Adding a sibling later could move the children and leave current dangling.
        current->children.emplace_back();
        current = &current->children.back();
        current->name = "n";
    }
    current->text = "leaf";

    XmlObject copy(root);
    // Only the innermost element has the text "leaf", so the search too has to get through all
    // 200000 levels.
    const XmlObject* match = copy.FindFirstMatch("n", "leaf");
    ASSERT_NE(match, nullptr);
    EXPECT_TRUE(match->children.empty());

    const std::string xml = copy.GetXmlString();
    // Each level prints as "<n></n>", 7 characters, and "leaf" adds 4, which makes 1400004.
    EXPECT_EQ(xml.size(), std::string::size_type(depth) * 7 + 4);
    copy = root.children[0]; // assigning a part of a tree over a deep tree
    EXPECT_EQ(copy.name, "n");
}

TEST(XmlObjectTest, AttributesKeepOrderAndReplaceInPlace) {
    XmlObject object;
    object.name = "e";
    object.SetAttribute("first", "1");
    object.SetAttribute("second", std::string("2"));
    object.SetAttribute("third", "3");
    // Setting an existing name overwrites the value where it stands and returns the stored
    // attribute itself, not a copy.
    XmlAttribute& replaced = object.SetAttribute("second", "two");
    EXPECT_EQ(&replaced, object.FindAttribute("second"));
    EXPECT_EQ(object.GetXmlString(), "<e first=\"1\" second=\"two\" third=\"3\"/>");

    EXPECT_TRUE(object.RemoveAttribute("first"));
    EXPECT_FALSE(object.RemoveAttribute("first"));
    EXPECT_EQ(object.FindAttribute("first"), nullptr);
    EXPECT_EQ(object.GetAttributeValue("first", "default"), "default");
    // Removing gives up the place: set again, "first" goes to the end.
    object.SetAttribute("first", "again");
    EXPECT_EQ(object.GetXmlString(), "<e second=\"two\" third=\"3\" first=\"again\"/>");

    XmlObject parsed("<e z='1' a='2' m='3'/>");
    ASSERT_EQ(parsed.GetAttributes().size(), 3u);
    EXPECT_EQ(parsed.GetAttributes()[0].name, "z");
    EXPECT_EQ(parsed.GetAttributes()[2].name, "m");
}

TEST(XmlObjectTest, TextIsAllCharacterDataOfTheElement) {
    XmlObject mixed("<a>one<b>inner</b>two<![CDATA[<three>]]>&amp;</a>");
    // The runs before and after <b>, the CDATA section and the entity are joined in document
    // order; the text of <b> stays with the child.
    EXPECT_EQ(mixed.text, "onetwo<three>&");
    ASSERT_EQ(mixed.children.size(), 1u);
    EXPECT_EQ(mixed.children[0].text, "inner");

    // Whitespace counts only as an element's single child.
    EXPECT_EQ(XmlObject("<a>  </a>").text, "  ");
    // Both whitespace runs stand beside an element, so they are treated as indentation and
    // dropped.
    EXPECT_EQ(XmlObject("<a>\n  <b/>\n</a>").text, "");
}

TEST(XmlObjectTest, FindFirstMatchSearchesSelfThenDepthFirst) {
    XmlObject tree("<t><x>top</x><y><t>deep</t></y><t>second</t></t>");
    EXPECT_EQ(tree.FindFirstMatch("t", ""), &tree);
    // Depth-first: the <t> inside <y> comes before the later sibling <t>.
    const XmlObject* nested = tree.FindFirstMatch("t", "deep");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested, &tree.children[1].children[0]);
    // An empty second argument matches whatever the text is: the element found here has the text
    // "deep".
    EXPECT_EQ(tree.children[1].FindFirstMatch("t", "")->text, "deep");
    ASSERT_NE(tree.FindFirstMatch("t", "second"), nullptr);
    EXPECT_EQ(tree.FindFirstMatch("t", "second"), &tree.children[2]);
    EXPECT_EQ(tree.FindFirstMatch("t", "missing"), nullptr);
    EXPECT_EQ(tree.FindFirstMatch("z", ""), nullptr);
}

TEST(XmlObjectTest, FindObjectsListsDirectChildrenOnly) {
    XmlObject tree("<r><a i='1'/><b><a i='nested'/></b><a i='2'/></r>");
    std::vector<const XmlObject*> found = tree.FindObjects("a");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->GetAttributeValue("i", ""), "1");
    EXPECT_EQ(found[1]->GetAttributeValue("i", ""), "2");
    // The root is itself named "r", but it is not its own child, unlike in FindFirstMatch, which
    // starts with the object itself.
    EXPECT_TRUE(tree.FindObjects("r").empty());
}

TEST(XmlObjectTest, UnnamedElementIsWrittenAsItsContentOnly) {
    XmlObject holder;
    holder.text = "a<b";
    XmlObject child;
    child.name = "c";
    child.text = "x";
    holder.AddObject(child);
    holder.SetAttribute("ignored", "1");
    // Without a name there is no tag to carry attributes, so "ignored" vanishes, while text and
    // children are still written and escaped as usual.
    EXPECT_EQ(holder.GetXmlString(), "a&lt;b<c>x</c>");

    XmlObject outer;
    outer.name = "outer";
    outer.AddObject(holder);
    EXPECT_EQ(outer.GetXmlString(), "<outer>a&lt;b<c>x</c></outer>");
    EXPECT_EQ(XmlObject().GetXmlString(), "");
}

TEST(XmlObjectTest, CopiesAreDeep) {
    XmlObject original("<a k='v'><b>t</b></a>");
    XmlObject copy = original;
    copy.children[0].text = "changed";
    copy.SetAttribute("k", "w");
    XmlObject assigned;
    assigned = original;
    // Emptying the assigned tree must leave the children of the source alone, as must the changes
    // to the copy above.
    assigned.children.clear();
    EXPECT_EQ(original.GetXmlString(), "<a k=\"v\"><b>t</b></a>");
    EXPECT_EQ(copy.GetXmlString(), "<a k=\"w\"><b>changed</b></a>");

    XmlObject child("<c/>");
    original.AddObject(child);
    // AddObject has stored a copy, so renaming the local object afterwards does not reach the
    // tree.
    child.name = "renamed";
    EXPECT_EQ(original.children.back().name, "c");
}

TEST(XmlObjectTest, PropertiesAndFormattedIntegers) {
    XmlObject device;
    device.name = "device";
    device.AddProperty("nodes", "Nodes", 3, 0);
    device.AddProperty("vendor", "Vendor", std::string("A&B"), 0);
    EXPECT_EQ(device.GetXmlString(),
              "<device><property name=\"nodes\" caption=\"Nodes\" value=\"3\"/>"
              "<property name=\"vendor\" caption=\"Vendor\" value=\"A&amp;B\"/></device>");

    // Base 7 falls back to decimal: 42 stays "42" and does not become "60". Negative numbers get a
    // minus sign before their magnitude in hexadecimal too. LLONG_MIN is the edge case, as its
    // magnitude does not fit into a long long and simply negating it would overflow.
    const struct {
        long long value;
        int base;
        const char* expected;
    } cases[] = {
        {255, 16, "ff"},
        {8, 8, "10"},
        {-10, 16, "-a"},
        {42, 7, "42"},
        {0, 16, "0"},
        {-7, 10, "-7"},
        {LLONG_MIN, 10, "-9223372036854775808"},
        {LLONG_MIN, 16, "-8000000000000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatInteger(c.value, c.base), c.expected) << c.value << " base " << c.base;

    XmlObject object;
    object.name = "e";
    // 4660 is 0x1234, so the result shows that the base was used and that no "0x" is put in front.
    object.SetAttribute<int>("hex", 4660, 16);
    EXPECT_EQ(object.GetAttributeValue("hex", ""), "1234");
}

} // namespace
