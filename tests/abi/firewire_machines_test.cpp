// The built plug-in on captured machines, through its C entry points as the front end drives
// it: identification, both FireWire tests and their errors, end to end over the replay backend.
#include "component/entry_points.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Plugin {
    void* library = nullptr;
    tcentry::InitializeFn Initialize = nullptr;
    tcentry::UninitializeFn Uninitialize = nullptr;
    tcentry::ExecuteXMLCommandFn ExecuteXMLCommand = nullptr;
    tcentry::FreeLastResultFn FreeLastExecuteXMLCommandResult = nullptr;
    tcentry::SetCallbackFn SetCallback = nullptr;
    tcentry::FreeLastResultFn FreeLastSetCallbackResult = nullptr;

    template <typename T> void Resolve(T& target, const char* name) {
        target = reinterpret_cast<T>(dlsym(library, name));
        ASSERT_NE(target, nullptr) << name << " is not exported";
    }
};

Plugin plugin;

std::mutex logMutex;
std::vector<std::string> discovered; // descriptions of the "Device Discovered" lines

char* RecordEvent(const char* eventXml) {
    const XmlObject event{std::string(eventXml)};
    if (event.GetAttributeValue(xmldef::caption, "") == "Device Discovered") {
        std::lock_guard<std::mutex> hold(logMutex);
        discovered.push_back(event.GetAttributeValue(xmldef::description, ""));
    }
    return nullptr;
}

std::string MachinePath(const std::string& machine) {
    if (machine == "two-node-bus")
        return std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
    return std::string(TC_SOURCE_DIR) + "/tests/fixtures/machines/" + machine;
}

class FirewireMachines : public testing::Test {
protected:
    static void SetUpTestSuite() {
        plugin.library = dlopen(TC_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin.library, nullptr) << dlerror();
        plugin.Resolve(plugin.Initialize, "Initialize");
        plugin.Resolve(plugin.Uninitialize, "Uninitialize");
        plugin.Resolve(plugin.ExecuteXMLCommand, "ExecuteXMLCommand");
        plugin.Resolve(plugin.FreeLastExecuteXMLCommandResult, "FreeLastExecuteXMLCommandResult");
        plugin.Resolve(plugin.SetCallback, "SetCallback");
        plugin.Resolve(plugin.FreeLastSetCallbackResult, "FreeLastSetCallbackResult");
    }

    static void TearDownTestSuite() {
        if (plugin.library != nullptr)
            dlclose(plugin.library);
        plugin = Plugin();
    }

    void TearDown() override {
        if (plugin.Uninitialize != nullptr)
            plugin.Uninitialize(nullptr);
    }

    // Loads the component on a captured machine, with a callback registered.
    void Load(const std::string& machine) {
        ASSERT_NE(plugin.Initialize, nullptr);
        const XmlObject init = [&] {
            XmlObject element;
            element.name = "init";
            element.SetAttribute("machine", MachinePath(machine));
            element.SetAttribute(xmldef::component, "libtcfirewire.so");
            return element;
        }();
        plugin.Initialize(init.GetXmlString().c_str());
        plugin.SetCallback(&RecordEvent);
        plugin.FreeLastSetCallbackResult();
        std::lock_guard<std::mutex> hold(logMutex);
        discovered.clear();
    }

    XmlObject Execute(const std::string& command) {
        const std::string answer = plugin.ExecuteXMLCommand(command.c_str());
        plugin.FreeLastExecuteXMLCommandResult();
        return XmlObject(answer);
    }

    XmlObject Run(const std::string& device, const std::string& test,
                  const std::string& attributes = "") {
        return Execute("<runTest component=\"libtcfirewire.so\" device=\"" + device + "\" test=\"" +
                       test + "\" " + attributes + "/>");
    }

    static std::string ErrorKey(const XmlObject& result) {
        const auto errors = result.FindObjects(xmldef::error);
        return errors.empty() ? "" : errors.front()->GetAttributeValue(xmldef::key, "");
    }
};

TEST_F(FirewireMachines, SampleMachineIdentifiesBothNodes) {
    Load("two-node-bus");
    const XmlObject answer = Execute("<id/>");
    EXPECT_EQ(answer.name, xmldef::idResult);
    ASSERT_EQ(answer.children.size(), 2u) << answer.GetXmlString();
    EXPECT_EQ(answer.children[0].GetAttributeValue(xmldef::name, ""), "fwDevice0");
    EXPECT_EQ(answer.children[1].GetAttributeValue(xmldef::name, ""), "fwDevice1");
    for (const XmlObject& record : answer.children) {
        EXPECT_EQ(record.GetAttributeValue(xmldef::class_x, ""), "firewireDevice");
        EXPECT_EQ(record.FindObjects(xmldef::test).size(), 2u);
    }
    std::lock_guard<std::mutex> hold(logMutex);
    const std::vector<std::string> expected = {"Firewire Device 1 - `Linux OHCI-1394' ",
                                               "Firewire Device 2 - `Maxtor  ' "};
    EXPECT_EQ(discovered, expected);
}

TEST_F(FirewireMachines, SampleMachinePassesBothTests) {
    Load("two-node-bus");
    Execute("<id/>");
    for (const char* device : {"fwDevice0", "fwDevice1"}) {
        for (const char* test : {"AdapterTest", "PortCountTest"}) {
            const XmlObject result = Run(device, test);
            EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed)
                << device << " " << test << ": " << result.GetXmlString();
        }
    }
    const XmlObject tooFew = Run("fwDevice0", "PortCountTest", "minports=\"10\"");
    EXPECT_EQ(tooFew.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
    EXPECT_EQ(ErrorKey(tooFew), "Not Enough Ports");
}

struct MachineCase {
    const char* machine;
    const char* test;
    const char* attributes;
    const char* state;
    const char* errorKey;
};

void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << c.machine << " " << c.test << " " << c.attributes;
}

class FirewireFixtureMachines : public FirewireMachines,
                                public testing::WithParamInterface<MachineCase> {};

TEST_P(FirewireFixtureMachines, RunAnswersAsTheMachineDictates) {
    const MachineCase& c = GetParam();
    Load(c.machine);
    const XmlObject identification = Execute("<id/>");
    ASSERT_FALSE(identification.children.empty()) << identification.GetXmlString();
    const XmlObject result = Run("fwDevice0", c.test, c.attributes);
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), c.state) << result.GetXmlString();
    EXPECT_EQ(ErrorKey(result), c.errorKey) << result.GetXmlString();
}

INSTANTIATE_TEST_SUITE_P(
    Machines, FirewireFixtureMachines,
    testing::Values(
        MachineCase{"one-port", "PortCountTest", "", "failed", "Not Enough Ports"},
        MachineCase{"one-port", "PortCountTest", "minports=\"1\"", "passed", ""},
        MachineCase{"bar64", "PortCountTest", "", "passed", ""},
        MachineCase{"bar64", "AdapterTest", "", "passed", ""},
        MachineCase{"oversized-count", "PortCountTest", "minports=\"189\"", "passed", ""},
        MachineCase{"oversized-count", "PortCountTest", "minports=\"190\"", "failed",
                    "Not Enough Ports"},
        MachineCase{"io-bar", "PortCountTest", "", "failed", "Driver not loaded"},
        MachineCase{"io-bar", "AdapterTest", "", "passed", ""},
        MachineCase{"no-adapter", "AdapterTest", "", "failed", "No FireWire adapter found"},
        MachineCase{"no-adapter", "PortCountTest", "", "failed", "No FireWire adapter found"}),
    [](const testing::TestParamInfo<MachineCase>& info) {
        std::string name = std::string(info.param.machine) + "_" + info.param.test + "_" +
                           std::to_string(info.index);
        for (char& c : name) {
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST_F(FirewireMachines, MachineWithoutADeviceListIdentifiesNothing) {
    Load("no-devices");
    const XmlObject answer = Execute("<id/>");
    EXPECT_EQ(answer.name, xmldef::idResult);
    EXPECT_TRUE(answer.children.empty()) << answer.GetXmlString();
}

} // namespace
