/*
 * Checks how errors and warnings are written as XML and as plain text, which number each key is
 * given, and what a copy carries over. The XML tests build an object, take its GetXml() string and
 * parse that string back into an XmlObject, so they compare what a receiver reads after unescaping
 * and not the raw markup. The key test and the copy test work without parsing, on the numbers and
 * on whole strings. There is no fixture and no shared variable, so the tests can run in any order.
 */
#include "framework/errors.h"
#include "framework/xml_object.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Keeps the order in which the object holds its attributes, so comparing the result with a list
// checks the sequence and the absence of extra attributes as well as the names.
std::vector<std::string> AttributeNames(const XmlObject& object) {
    std::vector<std::string> names;
    for (const XmlAttribute& attribute : object.GetAttributes())
        names.push_back(attribute.name);
    return names;
}

TEST(ErrorsTest, ErrorXmlCarriesEveryPartInOrder) {
    OrvError error("Device not found", "fwDevice3", "run test");
    // Each call adds one type:name pair. The pairs end up in a single crossReference attribute,
    // joined by semicolons in the order of the calls, and not in one attribute per call.
    error.CrossReference("FirewireDevice", "fwDevice3");
    error.CrossReference("frontEnd", "frontEnd");

    XmlObject xml(error.GetXml());
    EXPECT_EQ(xml.name, "error");
    EXPECT_EQ(AttributeNames(xml), (std::vector<std::string>{"errorCode", "key", "detail",
                                                             "context", "crossReference"}));
    EXPECT_EQ(xml.GetAttributeValue("errorCode", ""), "3");
    EXPECT_EQ(xml.GetAttributeValue("key", ""), "Device not found");
    EXPECT_EQ(xml.GetAttributeValue("detail", ""), "fwDevice3");
    EXPECT_EQ(xml.GetAttributeValue("context", ""), "run test");
    EXPECT_EQ(xml.GetAttributeValue("crossReference", ""),
              "FirewireDevice:fwDevice3;frontEnd:frontEnd");
    EXPECT_EQ(xml.text, "Device not found: fwDevice3");
    EXPECT_STREQ(error.what(), "Device not found: fwDevice3");
    // The object form and the string form must not drift apart: serialising the first has to give
    // the second, character for character.
    EXPECT_EQ(error.MakeXmlObject().GetXmlString(), error.GetXml());
}

TEST(ErrorsTest, OptionalPartsAreLeftOutWhenEmpty) {
    // Only the context and the cross references disappear when they are empty. The detail
    // attribute stays even with an empty value, while the text drops the separator too, giving
    // "Invalid Command" without a trailing colon.
    OrvError bare("Invalid Command", "", "");
    XmlObject xml(bare.GetXml());
    EXPECT_EQ(AttributeNames(xml), (std::vector<std::string>{"errorCode", "key", "detail"}));
    EXPECT_EQ(xml.text, "Invalid Command");
    EXPECT_STREQ(bare.what(), "Invalid Command");
}

TEST(ErrorsTest, EachClassHasItsTag) {
    OrvWarning warning("Low disk space", "2 MB left");
    XmlObject warningXml(warning.GetXml());
    EXPECT_EQ(warningXml.name, "warning");
    EXPECT_EQ(AttributeNames(warningXml), (std::vector<std::string>{"errorCode", "key", "detail"}));
    EXPECT_EQ(warningXml.text, "Low disk space: 2 MB left");

    FrontendError frontend("Parameter outside acceptable range", "retries");
    EXPECT_STREQ(frontend.GetTagName(), "error");
    // Caught as its base, the error still writes itself as what it is.
    try {
        // The throw copies the object with its own type, and catching by reference avoids slicing
        // it to the base. The tag and the code 7 therefore still come from the derived error; a
        // catch by value would lose that.
        throw frontend;
    } catch (const OrvWarning& caught) {
        XmlObject xml(caught.GetXml());
        EXPECT_EQ(xml.name, "error");
        EXPECT_EQ(xml.GetAttributeValue("errorCode", ""), "7");
    }
}

TEST(ErrorsTest, TextsThatNeedEscapingSurviveTheXml) {
    // Quotes, angle brackets and an ampersand would each break an attribute if written raw. The
    // text '&x;' also looks like an entity, so it has to come back literally and not be resolved
    // by the parser.
    OrvError error("Invalid XML", "unknown entity '&x;' at offset 3", "<cmd a=\"1\">");
    XmlObject xml(error.GetXml());
    EXPECT_EQ(xml.GetAttributeValue("detail", ""), "unknown entity '&x;' at offset 3");
    EXPECT_EQ(xml.GetAttributeValue("context", ""), "<cmd a=\"1\">");
}

TEST(ErrorsTest, CodesAreStablePerKey) {
    const char* ownKeys[] = {"Uninitialized Test Component",
                             "Invalid Command",
                             "Device not found",
                             "Test not found",
                             "Event callback not registered!",
                             "Missing Error Description",
                             "Parameter outside acceptable range",
                             "Velquor Diagnostics internal error",
                             "Driver not loaded",
                             "Not Enough Ports",
                             "Invalid Prompt: test is not interactive",
                             "Invalid XML",
                             "No FireWire adapter found",
                             "Invalid state file",
                             "Self-ID packet check failed",
                             "Self-ID data has errors",
                             "Bus reset during self-ID read",
                             "Self-ID sequence is malformed",
                             "Configuration ROM not available",
                             "Configuration ROM CRC mismatch",
                             "Configuration ROM bus name is not 1394",
                             "Configuration ROM GUID mismatch",
                             "Configuration ROM entry out of bounds",
                             "Phy IDs are out of order",
                             "Bus does not have one root",
                             "Root is not the highest phy ID",
                             "Ports do not pair up",
                             "Node has more than one parent port",
                             "Gap counts differ",
                             "Link is off",
                             "Bus files not written"};
    // A set drops duplicates, so two keys sharing a code would make it smaller than the key list.
    // Together with the bounds this demands distinct codes from 1 to 999; the exact numbers are
    // not checked here, though other tests rely on 3 and 7.
    std::set<unsigned> codes;
    for (const char* key : ownKeys) {
        unsigned code = OrvWarning::ErrorCodeFor(key);
        EXPECT_GE(code, 1u) << key;
        EXPECT_LT(code, 1000u) << key;
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), std::size(ownKeys));

    // Other keys: 90000 + FNV-1a(key) % 10000. FNV-1a("a") is 0xe40c292c = 3826002220.
    EXPECT_EQ(OrvWarning::ErrorCodeFor("a"), 92220u);
    // With no bytes to hash, the result is the hash's starting value: 2166136261 % 10000 is 6261,
    // so the code is 96261.
    EXPECT_EQ(OrvWarning::ErrorCodeFor(""), 90000u + 2166136261u % 10000u);
    // The second key is assembled at run time and lives in another buffer, which shows that the
    // code depends on the characters and not on the address of a literal.
    EXPECT_EQ(OrvWarning::ErrorCodeFor("Something else"),
              OrvWarning::ErrorCodeFor(std::string("Something ") + "else"));
    // Keys are matched exactly: another letter case is another key.
    EXPECT_GE(OrvWarning::ErrorCodeFor("device not found"), 90000u);
}

TEST(ErrorsTest, CopiesKeepEverything) {
    OrvError original("Test not found", "PortCountTest", "ctx");
    original.CrossReference("a", "b");
    OrvError copy(original);
    // Starts with different parts in every position, including a context, so that anything the
    // assignment failed to overwrite would show up in the XML comparison.
    OrvError assigned("x", "y", "z");
    assigned = original;
    EXPECT_EQ(copy.GetXml(), original.GetXml());
    EXPECT_EQ(assigned.GetXml(), original.GetXml());
    EXPECT_EQ(assigned.GetCrossReferences().size(), 1u);
}

} // namespace
