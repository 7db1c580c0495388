// The test's catalog description: attribute order, optional attributes, the retries parameter
// and the parameter list.

#include "tests/support/engine_support.h"

#include "framework/translate.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

using namespace engine;

namespace {

// These tests build EngineTest objects, ask each for its description with GetXmlString, and parse
// the text back into an XmlObject to check it. Names are compared as whole vectors, so a missing,
// extra or misplaced attribute fails. The shared flag list supplies the expected names through
// BaseAttributes, and the tests add whatever optional names or child elements their set-up calls
// for. No test here starts a run: the description is read from the object's fields and parameters
// alone.
const std::vector<std::string> flagAttributes = {
    xmldef::interactive, xmldef::requiresMedia,  xmldef::requiresEquipment, xmldef::quick,
    xmldef::complete,    xmldef::requiresWindow, xmldef::localOnly,         xmldef::singleThread,
    xmldef::destructive, xmldef::romTest,        xmldef::fieldtest};

// Gives three text attributes followed by the eleven flags, the fourteen names every description
// here is expected to start with. The order of flagAttributes is part of the expectation, so
// sorting that list would break the comparisons.
std::vector<std::string> BaseAttributes() {
    std::vector<std::string> names = {xmldef::name, xmldef::caption, xmldef::description};
    names.insert(names.end(), flagAttributes.begin(), flagAttributes.end());
    return names;
}

TEST(TestCatalog, AllFlagsClearGivesFourteenAttributesAndTheRetriesParameter) {
    EngineTest test("T", nullptr);
    test.caption = "Cap";
    test.description = "Desc";
    const XmlObject element(test.GetXmlString());

    EXPECT_EQ(element.name, xmldef::test);
    EXPECT_EQ(AttributeNames(element), BaseAttributes());
    EXPECT_EQ(element.GetAttributeValue(xmldef::name, ""), "T");
    EXPECT_EQ(element.GetAttributeValue(xmldef::caption, ""), "Cap");
    EXPECT_EQ(element.GetAttributeValue(xmldef::description, ""), "Desc");
    // The fallback passed here is an empty string, so a flag that is left out fails as well; a
    // clear flag has to be written as "0".
    for (const std::string& flag : flagAttributes)
        EXPECT_EQ(element.GetAttributeValue(flag, ""), "0") << flag;

    // Stops the test on a wrong count, because the next line takes a reference to the first child.
    ASSERT_EQ(element.children.size(), 1u);
    const XmlObject& retries = element.children[0];
    EXPECT_EQ(retries.name, xmldef::parameter);
    EXPECT_EQ(
        AttributeNames(retries),
        (std::vector<std::string>{xmldef::name, xmldef::caption, xmldef::description, xmldef::type,
                                  xmldef::min, xmldef::max, xmldef::defaultValue}));
    EXPECT_EQ(retries.GetAttributeValue(xmldef::name, ""), xmldef::retries);
    EXPECT_EQ(retries.GetAttributeValue(xmldef::caption, ""), Translate("Retries"));
    EXPECT_EQ(retries.GetAttributeValue(xmldef::description, ""),
              Translate("Number of retries if test fails"));
    EXPECT_EQ(retries.GetAttributeValue(xmldef::type, ""), xmldef::int_x);
    // These limits match the run loop: a command without the attribute gets one retry, so two
    // tries, and "6" is refused as out of range.
    EXPECT_EQ(retries.GetAttributeValue(xmldef::min, ""), "0");
    EXPECT_EQ(retries.GetAttributeValue(xmldef::max, ""), "5");
    EXPECT_EQ(retries.GetAttributeValue(xmldef::defaultValue, ""), "1");
}

TEST(TestCatalog, EachFlagShowsAtItsOwnAttribute) {
    struct Flag {
        // The leading colons are needed. The body of a TEST is a member of a class derived from
        // testing::Test, so a plain Test would name that class instead of the engine's.
        bool ::Test::*member;
        const char* attribute;
    };
    const Flag flags[] = {
        {&::Test::interactive, xmldef::interactive},
        {&::Test::requiresMedia, xmldef::requiresMedia},
        {&::Test::requiresEquipment, xmldef::requiresEquipment},
        {&::Test::requiresWindow, xmldef::requiresWindow},
        {&::Test::quick, xmldef::quick},
        {&::Test::complete, xmldef::complete},
        {&::Test::localOnly, xmldef::localOnly},
        {&::Test::singleThread, xmldef::singleThread},
        {&::Test::fieldtest, xmldef::fieldtest},
        {&::Test::destructive, xmldef::destructive},
        {&::Test::romTest, xmldef::romTest},
    };
    for (const Flag& flag : flags) {
        // A new object for each row keeps the flag set by the previous row from showing up in this
        // one.
        EngineTest test("T", nullptr);
        test.*flag.member = true;
        const XmlObject element(test.GetXmlString());
        EXPECT_EQ(AttributeNames(element), BaseAttributes()) << flag.attribute;
        // Reads all eleven flags for each one set, so two flags swapped in the description are
        // caught, not just a missing one. The row order of the table above does not matter, as
        // values are looked up by name.
        for (const std::string& name : flagAttributes)
            EXPECT_EQ(element.GetAttributeValue(name, ""), name == flag.attribute ? "1" : "0")
                << "set " << flag.attribute << ", read " << name;
    }
}

TEST(TestCatalog, OptionalAttributesFollowInTheirOrder) {
    struct Case {
        bool runMeNow;
        int disableUITime;
        const char* unavailable;
        // Names expected after the fourteen base attributes, in this order.
        std::vector<std::string> extra;
        // Expected disableUITime text; empty means the attribute is absent, since the lookup below
        // falls back to an empty string.
        const char* disableText;
    };
    // Zero and negative times both leave the attribute out. The angle brackets check that markup
    // characters survive writing and parsing, and the last row sets all three to fix their
    // relative order.
    const Case cases[] = {
        {false, 0, "", {}, ""},
        {false, -5, "", {}, ""},
        {false, 30, "", {xmldef::disableUITime}, "30"},
        {true, 0, "", {xmldef::runMeNow}, ""},
        {false, 0, "No adapter <here>", {xmldef::unavailable}, ""},
        {true, 1, "why", {xmldef::runMeNow, xmldef::disableUITime, xmldef::unavailable}, "1"},
    };
    for (const Case& c : cases) {
        EngineTest test("T", nullptr);
        test.runMeNow = c.runMeNow;
        test.disableUITime = c.disableUITime;
        test.unavailable = c.unavailable;
        const XmlObject element(test.GetXmlString());
        std::vector<std::string> expected = BaseAttributes();
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(AttributeNames(element), expected);
        // Needs no else branch: when the flag is clear, the comparison of names has already shown
        // that the attribute is absent.
        if (c.runMeNow) {
            EXPECT_EQ(element.GetAttributeValue(xmldef::runMeNow, ""), "1");
        }
        EXPECT_EQ(element.GetAttributeValue(xmldef::disableUITime, ""), c.disableText);
        EXPECT_EQ(element.GetAttributeValue(xmldef::unavailable, ""), c.unavailable);
    }
}

TEST(TestCatalog, ARomTestHasNoRetriesParameter) {
    EngineTest test("T", nullptr);
    test.romTest = true;
    EXPECT_TRUE(XmlObject(test.GetXmlString()).children.empty());

    // The retries element stays away even when the test has a parameter of its own, so "p" is the
    // sole child.
    EngineParameter parameter("p", "P", "Param");
    test.AddParameter(&parameter);
    const XmlObject element(test.GetXmlString());
    ASSERT_EQ(element.children.size(), 1u);
    EXPECT_EQ(element.children[0].GetAttributeValue(xmldef::name, ""), "p");
}

TEST(TestCatalog, TheParameterListFollowsTheRetriesParameter) {
    EngineTest test("T", nullptr);
    EngineParameter first("first", "First", "One");
    EngineParameter second("second", "Second", "Two");
    test.AddParameter(&first);
    test.AddParameter(&second);
    const XmlObject element(test.GetXmlString());
    // Collected in document order, so the comparison checks that retries comes first and that the
    // others keep the order in which they were added.
    std::vector<std::string> names;
    for (const XmlObject& child : element.children)
        names.push_back(child.GetAttributeValue(xmldef::name, ""));
    EXPECT_EQ(names, (std::vector<std::string>{xmldef::retries, "first", "second"}));
}

TEST(TestCatalog, DescribingChangesNothing) {
    ScopedComponent scope;
    EngineTest test("T", nullptr);
    test.quick = true;
    // Describing twice must give the same text, leave the state empty as before any run, and
    // record no event.
    const std::string first = test.GetXmlString();
    EXPECT_EQ(test.GetXmlString(), first);
    EXPECT_EQ(test.GetState(), "");
    EXPECT_TRUE(EventRecorder::Instance().Events().empty());
}

} // namespace
