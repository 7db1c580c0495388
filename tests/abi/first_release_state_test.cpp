// State files that the component's first release wrote (tests/fixtures/state/, made as its
// README says), through the built plug-in's entry points as a front end that upgrades meets
// them: every device and test comes back, with its loop and record numbers, nothing is set
// aside, and the next save keeps every field while saying that it is of today's format.
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_interface.h"

#include "tests/abi/plugin.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

Plugin plugin;

// Where the header's 32-bit format version stands, after the 8 bytes "ORVSTATE".
constexpr std::size_t versionOffset = 8;
constexpr std::size_t headerSize = versionOffset + 4;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t FormatVersion(const std::string& bytes) {
    std::uint32_t version = 0;
    if (bytes.size() >= headerSize)
        std::memcpy(&version, bytes.data() + versionOffset, sizeof version);
    return version;
}

// One test as the first release left it.
struct SavedTest {
    const char* device;
    const char* test;
    int loop;
    int record;
};

struct FirstReleaseFile {
    const char* file;    // in tests/fixtures/state/
    const char* machine; // the sample machine it was written on
    std::vector<SavedTest> tests;
};

void PrintTo(const FirstReleaseFile& c, std::ostream* os) {
    *os << c.file;
}

class FirstReleaseState : public PluginSuite<plugin>,
                          public testing::WithParamInterface<FirstReleaseFile> {
protected:
    void SetUp() override {
        state = scratch::Path(std::string("first-release-") + GetParam().file);
        fs::copy_file(std::string(TC_SOURCE_DIR) + "/tests/fixtures/state/" + GetParam().file,
                      state, fs::copy_options::overwrite_existing);
    }

    void TearDown() override {
        plugin.Uninitialize(nullptr);
        for (const std::string& path : {state, state + ".damaged"})
            fs::remove(path);
    }

    std::string StateElement(const char* name) const {
        XmlObject element;
        element.name = name;
        element.SetAttribute("persistentFilename", state);
        element.SetAttribute("machine", std::string(TC_SOURCE_DIR) + "/samples/machines/" +
                                            GetParam().machine);
        element.SetAttribute(xmldef::component, "libtcfirewire.so");
        return element.GetXmlString();
    }

    void Restore() const { plugin.Initialize(StateElement("init").c_str()); }
    void Save() const { plugin.Uninitialize(StateElement("uninit").c_str()); }

    static XmlObject Command(const std::string& text) {
        char* answer = plugin.ExecuteXMLCommand(text.c_str());
        const std::string copy = answer != nullptr ? answer : "";
        plugin.FreeLastExecuteXMLCommandResult();
        return XmlObject(copy);
    }

    std::string state;
};

// The cancel command answers with the test's loop and record numbers: it reaches every test
// the file holds, as the front end would after loading the component.
TEST_P(FirstReleaseState, RestoresEveryDeviceAndTest) {
    Restore();
    EXPECT_FALSE(fs::exists(state + ".damaged")) << "the first release's file was set aside";
    for (const SavedTest& saved : GetParam().tests) {
        const XmlObject answer = Command(std::string("<cancelTest device=\"") + saved.device +
                                         "\" test=\"" + saved.test + "\"/>");
        EXPECT_EQ(answer.name, xmldef::diagOutput) << answer.GetXmlString();
        EXPECT_EQ(answer.GetAttributeValue(xmldef::loop, ""), std::to_string(saved.loop))
            << saved.device << " " << saved.test << ": " << answer.GetXmlString();
        EXPECT_EQ(answer.GetAttributeValue(xmldef::recordNum, ""), std::to_string(saved.record))
            << saved.device << " " << saved.test;
    }
}

// The first release's layout is today's with an older version: a save gives the same fields
// byte for byte under today's version, and that file restores and saves to itself again.
TEST_P(FirstReleaseState, SaveKeepsEveryFieldUnderTodaysVersion) {
    const std::string firstRelease = ReadFile(state);
    ASSERT_GT(firstRelease.size(), headerSize);
    ASSERT_EQ(FormatVersion(firstRelease), 1u);

    Restore();
    Save();
    const std::string saved = ReadFile(state);
    EXPECT_FALSE(fs::exists(state + ".damaged"));
    EXPECT_EQ(saved.compare(0, versionOffset, "ORVSTATE"), 0);
    EXPECT_EQ(FormatVersion(saved), 2u) << "a version the first release refuses";
    EXPECT_TRUE(saved.substr(headerSize) == firstRelease.substr(headerSize))
        << "the fields after the header differ";

    Restore();
    EXPECT_FALSE(fs::exists(state + ".damaged"));
    Save();
    EXPECT_TRUE(ReadFile(state) == saved);
}

const SavedTest deviceListTests[] = {
    {"fwDevice0", "AdapterTest", 4, 17},
    {"fwDevice0", "PortCountTest", 4, 17},
    {"fwDevice1", "AdapterTest", 4, 17},
    {"fwDevice1", "PortCountTest", 4, 17},
};

const SavedTest sysfsTests[] = {
    {"fwDevice0", "AdapterTest", 0, 0},
    {"fwDevice0", "PortCountTest", 0, 0},
    {"fwDevice1", "AdapterTest", 0, 0},
    {"fwDevice1", "PortCountTest", 2, 9},
};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FirstReleaseState,
    testing::Values(FirstReleaseFile{"first-release-device-list.state", "two-node-bus",
                                     std::vector<SavedTest>(std::begin(deviceListTests),
                                                            std::end(deviceListTests))},
                    FirstReleaseFile{
                        "first-release-sysfs.state", "two-node-bus-sysfs",
                        std::vector<SavedTest>(std::begin(sysfsTests), std::end(sysfsTests))}),
    [](const testing::TestParamInfo<FirstReleaseFile>& paramInfo) {
        return paramInfo.index == 0 ? std::string("DeviceList") : std::string("Sysfs");
    });

} // namespace
