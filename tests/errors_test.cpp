/*
 * Checks how errors and warnings are written as XML and how their key texts turn into numeric
 * codes. The XML cases build an error, write it with GetXml, parse that text back into an
 * XmlObject and compare the parts, so writer and parser are exercised together. Codes come from a
 * registry shared by the whole process: registrars put keys in and take them back when destroyed,
 * and a text that is not registered gets a code from 90000 up, computed from its characters. One
 * test counts everything registered, so a test that adds keys of its own has to take them back
 * before it ends.
 */
#include "component/component_errors.h"
#include "engine/engine_errors.h"
#include "firewire/firewire_errors.h"
#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/xml_object.h"
#include "plugin/plugin_errors.h"
#include "runtime/runtime_errors.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Returns the names in the order the object holds them. Comparing the result with a full list
// therefore checks the order as well, and an attribute that should have been left out shows up as
// an extra name.
std::vector<std::string> AttributeNames(const XmlObject& object) {
    std::vector<std::string> names;
    for (const XmlAttribute& attribute : object.GetAttributes())
        names.push_back(attribute.name);
    return names;
}

// The constructor takes key, detail and context. Cross references are added afterwards and end up
// in one attribute, as type:name pairs in the order of the calls, with a semicolon between them.
TEST(ErrorsTest, ErrorXmlCarriesEveryPartInOrder) {
    OrvError error("Device not found", "fwDevice3", "run test");
    error.CrossReference("FirewireDevice", "fwDevice3");
    error.CrossReference("frontEnd", "frontEnd");

    XmlObject xml(error.GetXml());
    EXPECT_EQ(xml.name, "error");
    EXPECT_EQ(AttributeNames(xml), (std::vector<std::string>{"errorCode", "key", "detail",
                                                             "context", "crossReference"}));
    // The number follows from the key text alone: "Device not found" is registered with code 3.
    EXPECT_EQ(xml.GetAttributeValue("errorCode", ""), "3");
    EXPECT_EQ(xml.GetAttributeValue("key", ""), "Device not found");
    EXPECT_EQ(xml.GetAttributeValue("detail", ""), "fwDevice3");
    EXPECT_EQ(xml.GetAttributeValue("context", ""), "run test");
    EXPECT_EQ(xml.GetAttributeValue("crossReference", ""),
              "FirewireDevice:fwDevice3;frontEnd:frontEnd");
    // The readable text joins key and detail with a colon. The context is kept out of it and
    // appears only as an attribute.
    EXPECT_EQ(xml.text, "Device not found: fwDevice3");
    EXPECT_STREQ(error.what(), "Device not found: fwDevice3");
    // Both ways to the XML must agree: the object built directly and the string written by GetXml.
    EXPECT_EQ(error.MakeXmlObject().GetXmlString(), error.GetXml());
}

// Only context and crossReference are optional. An empty detail still gets its attribute, but the
// readable text then ends after the key, without a dangling colon.
TEST(ErrorsTest, OptionalPartsAreLeftOutWhenEmpty) {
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
    // FrontendError differs from OrvError in type, yet it shares the tag "error".
    EXPECT_STREQ(frontend.GetTagName(), "error");
    // Caught as its base, the error still writes itself as what it is.
    try {
        // The handler takes the exception by reference, so the thrown object keeps its dynamic
        // type and the tag stays "error" instead of turning into "warning". Code 7 is the one
        // registered for this key.
        throw frontend;
    } catch (const OrvWarning& caught) {
        XmlObject xml(caught.GetXml());
        EXPECT_EQ(xml.name, "error");
        EXPECT_EQ(xml.GetAttributeValue("errorCode", ""), "7");
    }
}

// The detail holds text that looks like an entity, and the context holds angle brackets and double
// quotes. If the writer left the ampersand as it is, the parser would meet an entity reference
// here instead of plain text.
TEST(ErrorsTest, TextsThatNeedEscapingSurviveTheXml) {
    OrvError error("Invalid XML", "unknown entity '&x;' at offset 3", "<cmd a=\"1\">");
    XmlObject xml(error.GetXml());
    EXPECT_EQ(xml.GetAttributeValue("detail", ""), "unknown entity '&x;' at offset 3");
    EXPECT_EQ(xml.GetAttributeValue("context", ""), "<cmd a=\"1\">");
}

TEST(ErrorsTest, CodesAreStablePerKey) {
    // These keys must all have registered codes. The full table with the exact numbers stands in
    // LayersRegisterEveryKeyWithItsFixedCode below; this list checks only range and uniqueness.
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
    std::set<unsigned> codes;
    for (const char* key : ownKeys) {
        unsigned code = OrvWarning::ErrorCodeFor(key);
        // The range 1 to 999 tells a registered code from a derived one: a key that lost its
        // registration would come back with 90000 or more and fail the upper bound.
        EXPECT_GE(code, 1u) << key;
        EXPECT_LT(code, 1000u) << key;
        codes.insert(code);
    }
    // The set drops duplicates, so equal sizes mean that no two of the keys share a code.
    EXPECT_EQ(codes.size(), std::size(ownKeys));

    // Other keys: 90000 + FNV-1a(key) % 10000. FNV-1a("a") is 0xe40c292c = 3826002220.
    EXPECT_EQ(OrvWarning::ErrorCodeFor("a"), 92220u);
    // The hash of an empty text is the FNV-1a start value itself. 2166136261 % 10000 is 6261, so
    // the code is 96261.
    EXPECT_EQ(OrvWarning::ErrorCodeFor(""), 90000u + 2166136261u % 10000u);
    // The two arguments hold the same characters in different storage, so the code has to depend
    // on the text and not on its address.
    EXPECT_EQ(OrvWarning::ErrorCodeFor("Something else"),
              OrvWarning::ErrorCodeFor(std::string("Something ") + "else"));
    // Keys are matched exactly: another letter case is another key.
    EXPECT_GE(OrvWarning::ErrorCodeFor("device not found"), 90000u);
}

// The codes the front end has always seen. Each layer registers its own keys now; together
// they must give every key its old code, and no two keys one code.
TEST(ErrorsTest, LayersRegisterEveryKeyWithItsFixedCode) {
    // The numbers run from 1 to 55 without a gap. A layer that registers a new key needs a row
    // here too, or the size comparison at the end of the test fails.
    const std::vector<ErrorKey> expected = {
        {"Uninitialized Test Component", 1},
        {"Invalid Command", 2},
        {"Device not found", 3},
        {"Test not found", 4},
        {"Event callback not registered!", 5},
        {"Missing Error Description", 6},
        {"Parameter outside acceptable range", 7},
        {"Velquor Diagnostics internal error", 8},
        {"Driver not loaded", 9},
        {"Not Enough Ports", 10},
        {"Invalid Prompt: test is not interactive", 11},
        {"Invalid XML", 12},
        {"No FireWire adapter found", 13},
        {"Invalid state file", 14},
        {"State file not written", 15},
        {"Invalid Prompt: test has no prompt", 16},
        {"Invalid Prompt: no test", 17},
        {"Hardware read failed", 18},
        {"Physical memory cannot be read", 19},
        {"Physical memory access refused", 20},
        {"Captured machine cannot be read", 21},
        {"No local FireWire node", 22},
        {"FireWire request failed", 23},
        {"Topology map read short", 24},
        {"Topology map length is invalid", 25},
        {"Topology map CRC mismatch", 26},
        {"Cannot create file", 27},
        {"Cannot rename file", 28},
        {"Cannot open directory", 29},
        {"Cannot write directory", 30},
        {"Self-ID sequence is malformed", 31},
        {"Self-ID packet check failed", 32},
        {"Self-ID data has errors", 33},
        {"Bus reset during self-ID read", 34},
        {"Not a regular file", 35},
        {"Cannot write file", 36},
        {"State file left as it was", 37},
        {"Configuration ROM not available", 38},
        {"Configuration ROM CRC mismatch", 39},
        {"Configuration ROM bus name is not 1394", 40},
        {"Configuration ROM GUID mismatch", 41},
        {"Configuration ROM entry out of bounds", 42},
        {"Phy IDs are out of order", 43},
        {"Bus does not have one root", 44},
        {"Root is not the highest phy ID", 45},
        {"Ports do not pair up", 46},
        {"Node has more than one parent port", 47},
        {"Gap counts differ", 48},
        {"Link is off", 49},
        {"Bus files not written", 50},
        {"Bus events not available", 51},
        {"Too many bus resets", 52},
        {"Node not reachable through the kernel", 53},
        {"Node did not answer", 54},
        {"Bus information block differs", 55},
    };
    for (const ErrorKey& key : expected) {
        // Asked in two ways, by looking up the text and through an error built from it, since both
        // have to lead to the same registration.
        EXPECT_EQ(OrvWarning::ErrorCodeFor(key.text), key.code) << key.text;
        EXPECT_EQ(OrvError(key.text, "", "").GetCode(), key.code) << key.text;
    }
    // Texts and codes are checked separately: insert reports false in second when the value is
    // already there, which names the exact key or code registered twice.
    std::set<unsigned> codes;
    std::set<std::string> texts;
    const std::vector<ErrorKey> registered = ErrorCodeRegistry::RegisteredKeys();
    for (const ErrorKey& key : registered) {
        EXPECT_TRUE(codes.insert(key.code).second) << "code " << key.code << " twice";
        EXPECT_TRUE(texts.insert(key.text).second) << key.text << " twice";
    }
    // The loop above proved that every expected key is registered, so equal sizes leave no room
    // for a registered key that the table does not list.
    EXPECT_EQ(registered.size(), expected.size());
}

// An error is known by its key constant, whether it was raised with the constant or its text,
// and a copy stays what it was.
TEST(ErrorsTest, ErrorIsKnownByItsKey) {
    // The same error raised in two ways, once with the key constant and once with the words it
    // stands for. Both must answer Is alike and write identical XML.
    const OrvError byKey(capturedMachineUnreadableKey, "machine: gone", "");
    const OrvError byText("Captured machine cannot be read", "machine: gone", "");
    const FrontendError frontEnd(parameterOutOfRangeKey, "minports");
    // An OrvError made from a FrontendError must keep the key, so that code which stores the error
    // under another type can still ask what it was.
    const OrvError copy(frontEnd);
    EXPECT_TRUE(byKey.Is(capturedMachineUnreadableKey));
    EXPECT_TRUE(byText.Is(capturedMachineUnreadableKey));
    EXPECT_FALSE(byKey.Is(hardwareReadFailedKey));
    EXPECT_TRUE(copy.Is(parameterOutOfRangeKey));
    EXPECT_EQ(XmlObject(byKey.GetXml()).GetAttributeValue("errorCode", ""), "21");
    EXPECT_EQ(byKey.GetXml(), byText.GetXml());
    // Another letter case is another key.
    EXPECT_FALSE(
        OrvError("captured machine cannot be read", "", "").Is(capturedMachineUnreadableKey));
}

// A layer that unloads takes its keys back: their texts fall back to derived codes.
TEST(ErrorsTest, RegistrarTakesItsKeysBackWhenItGoes) {
    // Code 900 and this text are outside the layers' table, so registering them collides with
    // nothing there.
    static const ErrorKey keys[] = {{"Key of a layer that comes and goes", 900}};
    {
        // The key is registered for the lifetime of this object, which ends with the inner block.
        const ErrorCodeRegistrar registrar(keys);
        EXPECT_EQ(OrvWarning::ErrorCodeFor(keys[0].text), 900u);
    }
    // The same lookup now finds no registration and computes the code from the text, which puts it
    // at 90000 or above.
    EXPECT_GE(OrvWarning::ErrorCodeFor(keys[0].text), 90000u);
}

TEST(ErrorsTest, CopiesKeepEverything) {
    OrvError original("Test not found", "PortCountTest", "ctx");
    original.CrossReference("a", "b");
    OrvError copy(original);
    // Starts with a different key, detail and context, so any part that the assignment left behind
    // would show in the XML comparison below.
    OrvError assigned("x", "y", "z");
    assigned = original;
    EXPECT_EQ(copy.GetXml(), original.GetXml());
    EXPECT_EQ(assigned.GetXml(), original.GetXml());
    EXPECT_EQ(assigned.GetCrossReferences().size(), 1u);
}

} // namespace
