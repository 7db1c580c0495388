// XmlObject::MakeParsedForm against what printing and parsing again gives, and SetAttribute with
// arguments that refer to the object's own attributes.

#include "framework/xml_object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

XmlObject Element(const std::string& name, const std::string& text = "") {
    XmlObject element;
    element.name = name;
    element.text = text;
    return element;
}

XmlObject With(XmlObject parent, std::vector<XmlObject> children) {
    for (XmlObject& child : children)
        parent.AddObject(std::move(child));
    return parent;
}

std::string ReadBack(const XmlObject& tree) {
    return XmlObject(tree.GetXmlString()).GetXmlString();
}

struct FormCase {
    const char* label;
    XmlObject tree;
    std::string expected; // the text after MakeParsedForm, which reading back gives too
};

std::vector<FormCase> FormCases() {
    XmlObject parameter = Element("parameter");
    parameter.SetAttribute("name", "retries");
    return {
        {"EmptyUnnamedChildLeavesAnEmptyElement", With(Element("test"), {Element("")}), "<test/>"},
        {"UnnamedChildGivesWayToItsChildren",
         With(Element("test"), {Element("parameter"), With(Element(""), {parameter})}),
         "<test><parameter/><parameter name=\"retries\"/></test>"},
        {"TextAfterAChildMovesToTheFront", With(Element("a"), {Element("b"), Element("", "x")}),
         "<a>x<b/></a>"},
        {"NeighbouringTextsMerge",
         With(Element("a", " "), {Element("", "x"), Element("b"), Element("", " y ")}),
         "<a> x y <b/></a>"},
        {"WhitespaceBesideAnElementGoes",
         With(Element("a", " \t\n"), {Element("b"), Element("", "\n")}), "<a><b/></a>"},
        {"WhitespaceAloneStays", With(Element("a", " "), {Element("", "\n")}), "<a> \n</a>"},
        {"CarriageReturnIsNoWhitespace", With(Element("a", "\r"), {Element("b")}),
         "<a>&#13;<b/></a>"},
        {"NestedUnnamedInWrittenOrder",
         With(Element("a"),
              {With(Element("", "1"), {With(Element("", "2"), {Element("b")}), Element("", "3")}),
               Element("", "4")}),
         "<a>1234<b/></a>"},
        {"DeeperElementsToo",
         With(Element("a"), {With(Element("b", " "), {Element("c"), Element("")})}),
         "<a><b><c/></b></a>"},
    };
}

class ParsedForm : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ParsedForm, PrintsAsTheTreeReadBackFromItsText) {
    FormCase c = FormCases()[GetParam()];
    SCOPED_TRACE(c.label);
    const std::string readBack = ReadBack(c.tree);
    c.tree.MakeParsedForm();
    EXPECT_EQ(c.tree.GetXmlString(), c.expected);
    EXPECT_EQ(readBack, c.expected);
    // Already in form: a second call changes nothing.
    c.tree.MakeParsedForm();
    EXPECT_EQ(c.tree.GetXmlString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParsedForm, ::testing::Range<std::size_t>(0, FormCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& paramInfo) {
                             return std::string(FormCases()[paramInfo.param].label);
                         });

// Random small trees of named and unnamed elements with texts of whitespace, carriage returns
// and letters: the form must print as the text read back, whatever the mixture.
TEST(ParsedFormRandom, MatchesReadingBackForMixedTrees) {
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    const char* const texts[] = {"", "", " ", "\n", "\t ", "\r", "x", " y ", "&"};
    for (int round = 0; round < 3000; ++round) {
        XmlObject root = Element("r", texts[next(9)]);
        std::vector<XmlObject*> open{&root};
        const int nodes = 1 + static_cast<int>(next(10));
        for (int n = 0; n < nodes; ++n) {
            XmlObject* parent = open[next(static_cast<std::uint32_t>(open.size()))];
            parent->AddObject(Element(next(3) == 0 ? "" : "e", texts[next(9)]));
            // Pointers into children vectors are only kept while no sibling is added after.
            open.assign(1, &root);
            std::vector<XmlObject*> walk{&root};
            while (!walk.empty()) {
                XmlObject* object = walk.back();
                walk.pop_back();
                for (XmlObject& child : object->children) {
                    open.push_back(&child);
                    walk.push_back(&child);
                }
            }
        }
        const std::string printed = root.GetXmlString();
        const std::string readBack = ReadBack(root);
        root.MakeParsedForm();
        ASSERT_EQ(root.GetXmlString(), readBack) << "round " << round << ": " << printed;
    }
}

TEST(SetAttributeAliasing, ValuesAndNamesOfTheObjectItselfAreSafe) {
    XmlObject element = Element("e");
    element.SetAttribute("a", std::string(40, 'v'));
    // The vector grows while the new attribute is built from one of its own elements.
    for (int i = 0; i < 20; ++i)
        element.SetAttribute("k" + std::to_string(i), element.GetAttributes()[0].value);
    for (const XmlAttribute& attribute : element.GetAttributes())
        EXPECT_EQ(attribute.value, std::string(40, 'v'));
    // An existing attribute set from its own text.
    element.SetAttribute("a", element.FindAttribute("a")->value.c_str());
    element.SetAttribute(std::string("a"), element.FindAttribute("a")->value);
    EXPECT_EQ(element.GetAttributeValue("a", ""), std::string(40, 'v'));
    EXPECT_EQ(element.GetAttributes().size(), 21u);
    element.SetAttribute("n", static_cast<const char*>(nullptr));
    EXPECT_EQ(element.GetAttributeValue("n", "x"), "");
}

} // namespace
