// The FireWire component's catalog and identification answers, through its dispatcher.
#include "firewire/discovery.h"
#include "firewire/firewire_device.h"
#include "framework/persistence.h"
#include "framework/translate.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/firewire_test_component.h"
#include "tests/support/firewire_buses.h"
#include "tests/support/firewire_support.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/state_bytes.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using fwsupport::OhciController;
using fwsupport::ScopedBackend;

// RecordEvent is handed over as a bare function pointer and so carries no object with it. That is
// why the log and its lock live at namespace scope rather than in the fixture. Every access to
// eventLog below holds this mutex.
std::mutex logMutex;
std::vector<std::string>
    eventLog; // descriptions of "Device Discovered" lines, in English or German

// Keeps an event only if its caption matches one of the two spellings, so other events the
// component raises don't disturb the line counts. The German caption is spelt as UTF-8 bytes; the
// second escape ends at the "t", which is not a hex digit. A caption in a third language would be
// dropped silently.
char* RecordEvent(const char* eventXml) {
    const XmlObject event{std::string(eventXml)};
    const std::string caption = event.GetAttributeValue(xmldef::caption, "");
    if (caption == "Device Discovered" || caption == "Ger\xC3\xA4t gefunden") {
        std::lock_guard<std::mutex> hold(logMutex);
        eventLog.push_back(event.GetAttributeValue(xmldef::description, ""));
    }
    return nullptr;
}

// Gives each test a fresh component, made current through the global pTestComponent, and an empty
// log. Tests send XML commands and then look at the answer, at component->devices or at the logged
// lines.
class FirewireComponent : public testing::Test {
protected:
    FirewireComponent() : component(std::make_unique<FirewireTestComponent>("")) {
        // The global is borrowed for one test: the old value is kept here and put back by the
        // destructor, so a component from outside the fixture survives it.
        previous = pTestComponent;
        pTestComponent = component.get();
        component->SetEventCallback(&RecordEvent);
        // No sysfs: the machine's own must not leak in when a test has no device list.
        backend->SetPathPrefix("/sys/", scratch::Path("no-sysfs/"));
        // The log outlives each test, so lines left by an earlier one, and any logged while this
        // component was being set up, are dropped here. The lock is held to the end of the
        // constructor.
        std::lock_guard<std::mutex> hold(logMutex);
        eventLog.clear();
    }
    ~FirewireComponent() override {
        // The component goes first, while pTestComponent still holds its address, and only then
        // does the global get its old value back. In the other order the component's destructor
        // would run with a different component current.
        component.reset();
        pTestComponent = previous;
    }

    void UseDeviceList(const std::string& path) { backend->SetPath(firewireDeviceListPath, path); }

    // Parses the answer for tests that look at elements and attributes. Tests that compare answers
    // character by character call ExecuteXMLCommand themselves and keep the string.
    XmlObject Execute(const std::string& command) {
        return XmlObject(component->ExecuteXMLCommand(command));
    }

    // Returns a copy made under the lock, so the caller can compare it at leisure without holding
    // the mutex.
    std::vector<std::string> DiscoveredLines() {
        std::lock_guard<std::mutex> hold(logMutex);
        return eventLog;
    }

    // Declared before component, so the backend is in place when the constructor's initialiser
    // list makes the component.
    ScopedBackend<> backend;
    std::unique_ptr<FirewireTestComponent> component;
    TestComponent* previous;
};

TEST_F(FirewireComponent, CatalogListsOneTemplateDeviceWithEachTest) {
    UseDeviceList(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    Execute("<id/>"); // devices on the bus do not show in the catalog
    // Kept as raw text because the end of the test asks for the catalog again and expects the
    // identical string, not just an equal structure.
    const std::string first = component->ExecuteXMLCommand("<catalog/>");
    const XmlObject catalog(first);
    EXPECT_EQ(catalog.name, xmldef::catResult);
    ASSERT_EQ(catalog.children.size(), 1u);
    const XmlObject& device = catalog.children[0];
    EXPECT_EQ(device.name, xmldef::device);
    EXPECT_EQ(device.GetAttributeValue(xmldef::name, ""), "firewireDevice");
    EXPECT_EQ(device.GetAttributeValue(xmldef::class_x, ""), "firewireDevice");
    EXPECT_EQ(device.GetAttributeValue(xmldef::caption, ""), "FireWire (IEEE 1394)");
    EXPECT_EQ(device.GetAttributeValue(xmldef::category, ""), "Communication|FireWire (IEEE 1394)");
    EXPECT_EQ(device.GetAttributeValue(xmldef::diagnosable, ""), "1");
    EXPECT_TRUE(device.FindObjects(xmldef::error).empty());

    const auto tests = device.FindObjects(xmldef::test);
    // An assertion rather than an expectation: tests[0] to tests[4] are indexed below, and a
    // shorter list would be read past its end.
    ASSERT_EQ(tests.size(), 5u);
    EXPECT_EQ(tests[0]->GetAttributeValue(xmldef::name, ""), "AdapterTest");
    EXPECT_EQ(tests[0]->GetAttributeValue(xmldef::fieldtest, ""), "1");
    EXPECT_EQ(tests[0]->FindObjects(xmldef::parameter).size(), 1u);
    EXPECT_EQ(tests[1]->GetAttributeValue(xmldef::name, ""), "PortCountTest");
    EXPECT_EQ(tests[1]->GetAttributeValue(xmldef::fieldtest, ""), "0");
    const auto parameters = tests[1]->FindObjects(xmldef::parameter);
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters[1]->GetAttributeValue(xmldef::name, ""), "minports");
    // The template device has no node in sysfs, and lists the ROM test all the same.
    EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::name, ""), "ConfigRomTest");
    EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::caption, ""), "Configuration ROM Test");
    EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::description, ""),
              "Checks the node's configuration ROM");
    EXPECT_EQ(tests[2]->FindObjects(xmldef::parameter).size(), 1u);
    // The tests of the bus in motion, with their parameters and ranges.
    const std::vector<std::vector<std::string>> motion = {
        {"BusStabilityTest", "Bus Stability Test", "0", "1", "seconds|1|3600|10",
         "maxresets|0|1000|0"},
        {"NodeReachabilityTest", "Node Reachability Test", "1", "1", "reads|1|1000|10"}};
    // Each row holds name, caption, quick and complete, then one string per parameter from index 4
    // on. The rows continue the catalog's order, so row 0 is checked against tests[3] and row 1
    // against tests[4].
    for (std::size_t i = 0; i < motion.size(); ++i) {
        const XmlObject& test = *tests[3 + i];
        const std::vector<std::string>& expected = motion[i];
        EXPECT_EQ(test.GetAttributeValue(xmldef::name, ""), expected[0]);
        EXPECT_EQ(test.GetAttributeValue(xmldef::caption, ""), expected[1]);
        EXPECT_EQ(test.GetAttributeValue(xmldef::quick, ""), expected[2]);
        EXPECT_EQ(test.GetAttributeValue(xmldef::complete, ""), expected[3]);
        std::vector<std::string> declared;
        for (const XmlObject* parameter : test.FindObjects(xmldef::parameter)) {
            const std::string name = parameter->GetAttributeValue(xmldef::name, "");
            // Left out of the comparison, so the rows above need to name only the parameters
            // particular to each test.
            if (name == "retries")
                continue;
            // Joined as name, minimum, maximum and default: "seconds|1|3600|10" stands for a range
            // of 1 to 3600 with 10 as the default.
            declared.push_back(name + "|" + parameter->GetAttributeValue(xmldef::min, "") + "|" +
                               parameter->GetAttributeValue(xmldef::max, "") + "|" +
                               parameter->GetAttributeValue(xmldef::defaultValue, ""));
        }
        // Comparing whole vectors checks the number and order of the parameters too: two for
        // BusStabilityTest, one for NodeReachabilityTest.
        EXPECT_EQ(declared, std::vector<std::string>(expected.begin() + 4, expected.end()));
    }

    EXPECT_EQ(component->ExecuteXMLCommand("<catalog/>"), first);
    EXPECT_EQ(component->devices.size(), 2u) << "the catalog leaves the devices alone";
}

// The catalog's record is kept per language: each catalog is in the language of its command,
// however often the language changes between commands, and logs its template device.
TEST_F(FirewireComponent, CatalogFollowsTheLanguageFromOneCommandToTheNext) {
    // The text is copied at once because setenv and unsetenv below may invalidate the pointer
    // getenv returned. Afterwards the pointer itself serves only to tell whether the variable was
    // set at all.
    const char* language = std::getenv("LANGUAGE");
    const std::string savedLanguage = language != nullptr ? language : "";
    // setlocale returns null if the system lacks the locale; the test then ends before the
    // translator or LANGUAGE has been touched.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    TranslatorReset();
    TranslatorInitialize(TC_BINARY_DIR "/locale", false);
    TranslatorAddCatalog("tcfirewire");
    std::map<std::string, std::string> answers;
    // The order covers a language asked for twice running, changes in both directions, and a
    // return to each language after the other has been used.
    for (const char* wanted : {"", "de", "de", "", "de"}) {
        if (*wanted != '\0')
            setenv("LANGUAGE", wanted, 1);
        else
            unsetenv("LANGUAGE");
        const std::string answer = component->ExecuteXMLCommand("<catalog/>");
        const XmlObject catalog(answer);
        ASSERT_EQ(catalog.children.size(), 1u) << answer;
        EXPECT_EQ(catalog.children[0].GetAttributeValue(xmldef::category, ""),
                  *wanted != '\0' ? "Kommunikation|FireWire (IEEE 1394)"
                                  : "Communication|FireWire (IEEE 1394)");
        // emplace inserts only when the language is new, so earlier always points at that
        // language's first answer. The first round compares an answer with itself; the third
        // command's answer is compared with the second's, and the fourth's with the first's.
        auto [earlier, first] = answers.emplace(wanted, answer);
        EXPECT_EQ(earlier->second, answer) << "language '" << wanted << "'";
    }
    // Five commands give five lines, so a repeated catalog still logs its template device. The
    // description is the same in both languages; only the caption that RecordEvent filters on
    // differs.
    EXPECT_EQ(DiscoveredLines(), std::vector<std::string>(5, "FireWire (IEEE 1394) - Device"));
    // Translator, environment and locale belong to the whole process, so they are put back for the
    // tests that follow. A LANGUAGE that was unset is unset again, not left as an empty variable.
    TranslatorReset();
    TranslatorInitialize(TC_BINARY_DIR "/locale", false);
    if (language != nullptr)
        setenv("LANGUAGE", savedLanguage.c_str(), 1);
    else
        unsetenv("LANGUAGE");
    std::setlocale(LC_ALL, "C");
}

TEST_F(FirewireComponent, IdentificationListsTheNodesOfTheBusInNameOrder) {
    OhciController controller;
    controller.InstallPci(*backend);
    UseDeviceList(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    Execute("<catalog/>");
    {
        // The inner block releases the mutex before the identification starts. Held any longer, it
        // would block RecordEvent, which takes the same mutex for each discovered device.
        std::lock_guard<std::mutex> hold(logMutex);
        eventLog.clear(); // the template device logged itself
    }
    const XmlObject answer = Execute("<id/>");
    EXPECT_EQ(answer.name, xmldef::idResult);
    ASSERT_EQ(answer.children.size(), 2u);
    EXPECT_EQ(answer.children[0].GetAttributeValue(xmldef::name, ""), "fwDevice0");
    EXPECT_EQ(answer.children[1].GetAttributeValue(xmldef::name, ""), "fwDevice1");
    for (const XmlObject& record : answer.children) {
        EXPECT_EQ(record.FindObjects(xmldef::test).size(), 5u);
        EXPECT_TRUE(record.FindObjects(xmldef::error).empty());
    }
    // What tells the nodes apart, from the list and the adapter; the bus itself could not be
    // read (the controller answers no memory), so there is no speed and no interface.
    using Properties = std::map<std::string, std::string>;
    EXPECT_EQ(fwsupport::RecordProperties(answer.children[0]),
              fwsupport::WithAdapterName(Properties{{"vendor", "Linux OHCI-1394"},
                                                    {"guid", "424fc0002de51021"},
                                                    {"adapter", "0000:05:04.0"},
                                                    {"local", "1"},
                                                    {"node", "0"}}));
    EXPECT_EQ(fwsupport::RecordProperties(answer.children[1]),
              fwsupport::WithAdapterName(Properties{{"vendor", "Maxtor"},
                                                    {"guid", "0010b90101409990"},
                                                    {"adapter", "0000:05:04.0"},
                                                    {"local", "0"},
                                                    {"node", "1"},
                                                    {"units", "SBP-2"},
                                                    {"model", "1394 storage"}}));
    for (const XmlObject& record : answer.children)
        EXPECT_TRUE(record.FindObjects(xmldef::interface_x).empty());
    // The log numbers devices from 1 while their names count from 0, so fwDevice0 is "Firewire
    // Device 1". The vendor also keeps its trailing blanks here, "Maxtor  ", where the record's
    // property has "Maxtor".
    const std::vector<std::string> expectedLines = {"Firewire Device 1 - `Linux OHCI-1394' ",
                                                    "Firewire Device 2 - `Maxtor  ' "};
    EXPECT_EQ(DiscoveredLines(), expectedLines);
    // The cast is to a reference, so a device of another class throws std::bad_cast and fails the
    // test. The remote node must have an adapter as well as the local one.
    for (Device* device : component->devices)
        EXPECT_TRUE(dynamic_cast<FirewireDevice&>(*device).HasAdapter());
}

TEST_F(FirewireComponent, SecondIdentificationReplacesTheDevices) {
    OhciController controller;
    // After the leading quadlet, each packet is followed by its bitwise complement: 0x807fcc56 by
    // 0x7f8033a9, and 0x8145cc5e by 0x7eba33a1. Change a packet and its complement must change
    // with it.
    controller.selfIds = {0x0006f38b, 0x807fcc56, 0x7f8033a9, 0x8145cc5e, 0x7eba33a1};
    controller.Install(*backend);
    UseDeviceList(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    Execute("<id/>");
    // Demanding ten ports makes the test fail on purpose, which leaves a state on the old device
    // that a replacement cannot have.
    const XmlObject failed = Execute(
        "<runTest device=\"fwDevice0\" test=\"PortCountTest\" minports=\"10\" retries=\"0\"/>");
    EXPECT_EQ(failed.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
    // The old device's test failed; a new device's test has not run. (Comparing the two
    // devices' addresses would not do: the new one may be made where the old one was.)
    ASSERT_NE(component->FindDevice("fwDevice0"), nullptr);
    EXPECT_EQ(component->FindDevice("fwDevice0")->FindTest("PortCountTest")->GetState(),
              xmldef::failed);

    const XmlObject again = Execute("<id/>");
    ASSERT_EQ(again.children.size(), 2u);
    EXPECT_EQ(again.children[1].GetAttributeValue(xmldef::name, ""), "fwDevice1");
    const Device* after = component->FindDevice("fwDevice0");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->FindTest("PortCountTest")->GetState(), "");

    // Without minports the test falls back on its default and passes, which shows that the
    // replaced devices can be found by name and run.
    const XmlObject passed = Execute("<runTest device=\"fwDevice1\" test=\"PortCountTest\"/>");
    EXPECT_EQ(passed.GetAttributeValue(xmldef::currentState, ""), xmldef::passed)
        << passed.GetXmlString();
}

// The interfaces are saved; what tells the nodes apart is learnt again by the next
// identification, and until then a restored record shows the adapter alone.
TEST_F(FirewireComponent, ARestoredComponentKeepsTheInterfaces) {
    OhciController controller;
    controller.selfIds = fwsupport::SelfIdBuffer(fwbuses::twoNodeBus);
    controller.Install(*backend);
    UseDeviceList(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    const XmlObject identified = Execute("<id/>");
    ASSERT_EQ(identified.children.size(), 2u);

    const std::string bytes = statebytes::Written(static_cast<const Persistent*>(component.get()));
    Persistent* read = nullptr;
    {
        // The stream reads from the buffer owned by bytes, which must outlive it; the block ends
        // the stream as soon as the object has been read.
        iptstream in(bytes.data(), bytes.size());
        in >> read;
    }
    // Ownership is taken before the cast and the assertions, so an early return from a failed one
    // still frees the object.
    std::unique_ptr<Persistent> owned(read);
    auto* restored = dynamic_cast<FirewireTestComponent*>(read);
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(restored->devices.size(), 2u);
    std::size_t index = 0;
    // Restored devices are paired with the identified records by position, so this also relies on
    // the order surviving the save. Both lists were asserted to hold two entries.
    for (Device* device : restored->devices) {
        const XmlObject record = device->IDObject(false);
        const XmlObject& before = identified.children[index++];
        EXPECT_EQ(fwsupport::RecordInterfaces(record), fwsupport::RecordInterfaces(before));
        // Two empty lists would compare equal, so the interfaces must also be shown to exist.
        EXPECT_FALSE(fwsupport::RecordInterfaces(record).empty());
        // The speed was present before saving, so its absence afterwards is a real difference and
        // not something this bus never had.
        EXPECT_EQ(fwsupport::RecordProperties(before).count("speed"), 1u);
        const auto properties = fwsupport::RecordProperties(record);
        EXPECT_EQ(properties.count("speed"), 0u);
        EXPECT_EQ(properties.at("adapter"), fwsupport::RecordProperties(before).at("adapter"));
    }
}

TEST_F(FirewireComponent, IdentificationWithoutADeviceListOrSysfsFindsNothing) {
    // The fixture already points /sys/ at a directory that does not exist, so with this path
    // neither source has anything to offer. The answer is still a regular identification result,
    // only without children.
    UseDeviceList(scratch::Path("no-such-device-list"));
    const XmlObject answer = Execute("<id/>");
    EXPECT_EQ(answer.name, xmldef::idResult);
    EXPECT_TRUE(answer.children.empty());
    EXPECT_TRUE(component->devices.empty());
}

} // namespace
