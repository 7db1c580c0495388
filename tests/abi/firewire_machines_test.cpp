// The built plug-in on captured machines, through its C entry points as the front end drives
// it: identification, both FireWire tests and their errors, end to end over the replay backend.
#include "framework/debug.h"
#include "framework/pci_bus.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_interface.h"

#include "tests/abi/plugin.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs the loaded plug-in against directories that hold captured machines, and checks what it
// reports about them. Load names the machine in the init element and registers a callback; Execute
// and Run then send commands and hand back the parsed answers. Two side channels are collected
// under locks: descriptions of discovered devices, through the event callback, and debug text,
// through a sink in the framework library. Load clears both, so a test that compares two machines
// has to save the first one's lines before loading the second. The parameterised suites apply one
// sequence of commands to tables of machines and expected results.
Plugin plugin;

std::mutex logMutex;
std::vector<std::string> discovered; // descriptions of the "Device Discovered" lines

// Keeps the descriptions of one kind of event and drops the rest, so a test can compare the whole
// list. Parsing is done before the lock is taken, which keeps the locked part short.
char* RecordEvent(const char* eventXml) {
    const XmlObject event{std::string(eventXml)};
    if (event.GetAttributeValue(xmldef::caption, "") == "Device Discovered") {
        std::lock_guard<std::mutex> hold(logMutex);
        discovered.push_back(event.GetAttributeValue(xmldef::description, ""));
    }
    return nullptr;
}

// Debug lines of the component, which shares the framework library with this program.
std::mutex debugMutex;
std::string debugText;

// The second parameter is the context pointer given to SetDebugSink. Load passes null for it, as
// the text goes to the global above.
void CollectDebug(const char* text, void*) {
    std::lock_guard<std::mutex> hold(debugMutex);
    debugText += text;
}

std::string MachinePath(const std::string& machine) {
    if (!machine.empty() && machine.front() == '/')
        return machine;
    if (machine == "two-node-bus" || machine == "two-node-bus-sysfs" ||
        machine == "consistent-bus" || machine == "consistent-bus-sysfs" ||
        machine == "slow-hub-bus")
        return std::string(TC_SOURCE_DIR) + "/samples/machines/" + machine;
    return std::string(TC_SOURCE_DIR) + "/tests/fixtures/machines/" + machine;
}

class FirewireMachines : public PluginSuite<plugin> {
protected:
    void TearDown() override {
        // The component goes first, while the sink is still in place, so debug lines it writes
        // while shutting down still have a receiver. The switch and the sink belong to the whole
        // program and would otherwise stay set for the next test.
        if (plugin.Uninitialize != nullptr)
            plugin.Uninitialize(nullptr);
        EnableDebugOutput(false);
        SetDebugSink(nullptr, nullptr);
    }

    // Loads the component on a captured machine, with a callback registered, and with its
    // debug lines collected when debug is set.
    void Load(const std::string& machine, bool debug = false, const std::string& stateFile = "") {
        ASSERT_NE(plugin.Initialize, nullptr);
        const XmlObject init = [&] {
            XmlObject element;
            element.name = "init";
            element.SetAttribute("machine", MachinePath(machine));
            element.SetAttribute(xmldef::component, "libtcfirewire.so");
            if (!stateFile.empty())
                element.SetAttribute("persistentFilename", stateFile);
            if (debug)
                element.SetAttribute("debugEnabled", "1");
            return element;
        }();
        {
            std::lock_guard<std::mutex> hold(debugMutex);
            debugText.clear();
        }
        if (debug)
            SetDebugSink(&CollectDebug, nullptr);
        plugin.Initialize(init.GetXmlString().c_str());
        plugin.SetCallback(&RecordEvent);
        plugin.FreeLastSetCallbackResult();
        std::lock_guard<std::mutex> hold(logMutex);
        discovered.clear();
    }

    // The text is copied before its buffer is released and parsed afterwards, so the returned
    // object does not depend on the plug-in's result stack.
    XmlObject Execute(const std::string& command) {
        const std::string answer = plugin.ExecuteXMLCommand(command.c_str());
        plugin.FreeLastExecuteXMLCommandResult();
        return XmlObject(answer);
    }

    // The attributes are pasted into the element as they stand, so they must be well-formed XML,
    // such as minports="10", with their own quotes.
    XmlObject Run(const std::string& device, const std::string& test,
                  const std::string& attributes = "") {
        return Execute("<runTest component=\"libtcfirewire.so\" device=\"" + device + "\" test=\"" +
                       test + "\" " + attributes + "/>");
    }

    // Returns a copy taken under the lock, so a caller can search it while more debug text
    // arrives.
    static std::string DebugText() {
        std::lock_guard<std::mutex> hold(debugMutex);
        return debugText;
    }

    static std::vector<std::string> DiscoveredLines() {
        std::lock_guard<std::mutex> hold(logMutex);
        return discovered;
    }

    // Gives one entry per child in the order of the answer. A child without a name gives an empty
    // entry instead of being skipped, so the length always matches the number of children.
    static std::vector<std::string> DeviceNames(const XmlObject& answer) {
        std::vector<std::string> names;
        for (const XmlObject& record : answer.children)
            names.push_back(record.GetAttributeValue(xmldef::name, ""));
        return names;
    }

    // Looks at the first error element alone. A result without one gives the empty string, so the
    // tables can write "" for a run that must not report an error.
    static std::string ErrorKey(const XmlObject& result) {
        const auto errors = result.FindObjects(xmldef::error);
        return errors.empty() ? "" : errors.front()->GetAttributeValue(xmldef::key, "");
    }

    // The text of the result's output element.
    static std::string Output(const XmlObject& result) {
        const auto outputs = result.FindObjects(xmldef::output);
        return outputs.empty() ? "" : outputs.front()->text;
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
        EXPECT_EQ(record.FindObjects(xmldef::test).size(), 5u);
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
    // The bus has six ports in all, so a minimum of ten, the highest value accepted, must fail for
    // want of ports and not as a bad parameter.
    const XmlObject tooFew = Run("fwDevice0", "PortCountTest", "minports=\"10\"");
    EXPECT_EQ(tooFew.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
    EXPECT_EQ(ErrorKey(tooFew), "Not Enough Ports");
}

// Today's sample through the entry points: the catalog lists the three tests, each node gets all
// three, and both nodes' ROMs pass, with what each ROM says in the result's output.
TEST_F(FirewireMachines, TodaysSampleChecksEachNodesConfigurationRom) {
    Load("two-node-bus-sysfs");
    const XmlObject catalog = Execute("<catalog/>");
    ASSERT_EQ(catalog.children.size(), 1u) << catalog.GetXmlString();
    std::vector<std::string> catalogTests;
    for (const XmlObject* test : catalog.children[0].FindObjects(xmldef::test))
        catalogTests.push_back(test->GetAttributeValue(xmldef::name, ""));
    EXPECT_EQ(catalogTests,
              (std::vector<std::string>{"AdapterTest", "PortCountTest", "ConfigRomTest",
                                        "BusStabilityTest", "NodeReachabilityTest"}));

    Execute("<id/>");
    const std::pair<const char*, const char*> nodes[] = {
        {"fwDevice0", "GUID: 0x424fc0002de51021\nVendor ID: 0x001f11\nVendor name: Linux "
                      "Firewire\nModel ID: 0x023901\nModel name: Juju\nMax speed: S400\nMax ROM: "
                      "2 (block reads up to 1024 bytes)\n"},
        {"fwDevice1", "GUID: 0x0010b90101409990\nVendor ID: 0x0010b9\nVendor name: Maxtor\nUnit "
                      "0: specifier ID 0x00609e, version 0x010483, model ID 0x000001, model name "
                      "1394 storage\nMax speed: S100\nMax ROM: 0 (quadlet reads only)\n"},
    };
    for (const auto& [device, output] : nodes) {
        const XmlObject result = Run(device, "ConfigRomTest");
        EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed)
            << device << ": " << result.GetXmlString();
        const auto outputs = result.FindObjects(xmldef::output);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0]->text, output) << device;
    }
}

// The old kernel's list names no sysfs entries, so its nodes have no ROM to read: their ROM
// test fails and says why.
TEST_F(FirewireMachines, OldSampleRunsTheRomTestToItsReason) {
    Load("two-node-bus");
    Execute("<id/>");
    const XmlObject result = Run("fwDevice1", "ConfigRomTest", "retries=\"0\"");
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::failed);
    EXPECT_EQ(ErrorKey(result), "Configuration ROM not available") << result.GetXmlString();
    const auto errors = result.FindObjects(xmldef::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0]->GetAttributeValue(xmldef::detail, "").find("kernel's device list"),
              std::string::npos)
        << result.GetXmlString();
}

// Every machine the suites know: the samples and the fixtures.
const char* const allMachines[] = {
    "two-node-bus",
    "two-node-bus-sysfs",
    "consistent-bus",
    "consistent-bus-sysfs",
    "bar64",
    "both-interfaces",
    "hub-bus",
    "hub-bus-sysfs",
    "io-bar",
    "no-adapter",
    "no-devices",
    "one-port",
    "oversized-count",
    "pci-domain-1",
    "pci-domain-1-sysfs",
    "sysfs-bad-crc",
    "sysfs-bad-length",
    "sysfs-live-layout",
    "sysfs-short-map",
    "sysfs-without-is-local",
};

class FirewireEveryMachine : public FirewireMachines,
                             public testing::WithParamInterface<const char*> {};

// What the catalog lists for the device class every device has: each test it names runs on
// each device to a result of its own, never to "Test not found".
TEST_P(FirewireEveryMachine, EveryDeviceRunsEveryCatalogTest) {
    Load(GetParam());
    const XmlObject catalog = Execute("<catalog/>");
    ASSERT_EQ(catalog.children.size(), 1u) << catalog.GetXmlString();
    std::vector<std::string> catalogTests;
    for (const XmlObject* test : catalog.children[0].FindObjects(xmldef::test))
        catalogTests.push_back(test->GetAttributeValue(xmldef::name, ""));
    ASSERT_FALSE(catalogTests.empty());
    const XmlObject identification = Execute("<id/>");
    for (const std::string& device : DeviceNames(identification)) {
        for (const std::string& test : catalogTests) {
            const XmlObject result = Run(device, test, "retries=\"0\"");
            const std::string state = result.GetAttributeValue(xmldef::currentState, "");
            EXPECT_TRUE(state == xmldef::passed || state == xmldef::failed)
                << device << " " << test << ": " << result.GetXmlString();
            EXPECT_NE(ErrorKey(result), "Test not found") << device << " " << test;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, FirewireEveryMachine, testing::ValuesIn(allMachines),
                         [](const testing::TestParamInfo<const char*>& paramInfo) {
                             std::string name = paramInfo.param;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// One row is one run on fwDevice0. An empty errorKey means that no error may be reported, and an
// empty or omitted output means that the result must carry no figures.
struct MachineCase {
    const char* machine;
    const char* test;
    const char* attributes;
    const char* state;
    const char* errorKey;
    const char* output = ""; // the figures the result carries
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing row;
// without it the struct would be shown as raw bytes.
void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << c.machine << " " << c.test << " " << c.attributes;
}

// Joins the plug-in helpers of FirewireMachines with the parameter interface, so that TEST_P
// bodies can use Load, Execute and Run along with GetParam.
class FirewireFixtureMachines : public FirewireMachines,
                                public testing::WithParamInterface<MachineCase> {};

TEST_P(FirewireFixtureMachines, RunAnswersAsTheMachineDictates) {
    const MachineCase& c = GetParam();
    Load(c.machine);
    const XmlObject identification = Execute("<id/>");
    // Identification must find a node on each machine of the table, even those listed with no
    // usable adapter. A failure after this point therefore comes from the test that was run and
    // not from an empty device list.
    ASSERT_FALSE(identification.children.empty()) << identification.GetXmlString();
    const XmlObject result = Run("fwDevice0", c.test, c.attributes);
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), c.state) << result.GetXmlString();
    EXPECT_EQ(ErrorKey(result), c.errorKey) << result.GetXmlString();
    EXPECT_EQ(Output(result), c.output);
}

// The minimum is inclusive and is 2 when not given: one-port has a single port, so it fails by
// default and passes with minports="1". In the oversized-count row the node count is 255 and the
// ports come to 255 * 3 = 765. On the hub buses the hub's 6 ports and the other two nodes' 6 make
// 12, enough for a minimum of 10. Rows that fail before anything is counted, such as those for a
// missing driver or a bad checksum, have no output text.
INSTANTIATE_TEST_SUITE_P(
    Machines, FirewireFixtureMachines,
    testing::Values(
        MachineCase{"one-port", "PortCountTest", "", "failed", "Not Enough Ports",
                    "Nodes = 1, Ports = 1, MinPorts = 2\n"},
        MachineCase{"one-port", "PortCountTest", "minports=\"1\"", "passed", "",
                    "Nodes = 1, Ports = 1, MinPorts = 1\n"},
        MachineCase{"bar64", "PortCountTest", "", "passed", "",
                    "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        MachineCase{"bar64", "AdapterTest", "", "passed", ""},
        MachineCase{"oversized-count", "PortCountTest", "minports=\"10\"", "passed", "",
                    "Nodes = 255, Ports = 765, MinPorts = 10\n"},
        // The hub's six ports count, and it is one node.
        MachineCase{"hub-bus", "PortCountTest", "minports=\"10\"", "passed", "",
                    "Nodes = 3, Ports = 12, MinPorts = 10\n"},
        MachineCase{"hub-bus-sysfs", "PortCountTest", "minports=\"10\"", "passed", "",
                    "Nodes = 3, Ports = 12, MinPorts = 10\n"},
        MachineCase{"io-bar", "PortCountTest", "", "failed", "Driver not loaded"},
        MachineCase{"io-bar", "AdapterTest", "", "passed", ""},
        MachineCase{"no-adapter", "AdapterTest", "", "failed", "No FireWire adapter found"},
        MachineCase{"no-adapter", "PortCountTest", "", "failed", "No FireWire adapter found"},
        MachineCase{"both-interfaces", "PortCountTest", "", "passed", "",
                    "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        MachineCase{"both-interfaces", "PortCountTest", "minports=\"7\"", "failed",
                    "Not Enough Ports", "Nodes = 2, Ports = 6, MinPorts = 7\n"},
        MachineCase{"sysfs-live-layout", "PortCountTest", "", "passed", "",
                    "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        MachineCase{"sysfs-live-layout", "AdapterTest", "", "passed", ""},
        MachineCase{"sysfs-live-layout", "ConfigRomTest", "", "passed", "",
                    "GUID: 0x424fc0002de51021\nVendor ID: 0x001f11\nVendor name: Linux Firewire\n"
                    "Model ID: 0x023901\nModel name: Juju\nMax speed: S400\nMax ROM: 2 (block "
                    "reads up to 1024 bytes)\n"},
        MachineCase{"sysfs-bad-crc", "ConfigRomTest", "", "failed",
                    "Configuration ROM not available"},
        MachineCase{"sysfs-bad-crc", "PortCountTest", "", "failed", "Topology map CRC mismatch"},
        MachineCase{"sysfs-bad-crc", "AdapterTest", "", "passed", ""},
        MachineCase{"sysfs-short-map", "PortCountTest", "", "failed", "Topology map read short"},
        MachineCase{"sysfs-bad-length", "PortCountTest", "", "failed",
                    "Topology map length is invalid"},
        MachineCase{"pci-domain-1", "AdapterTest", "", "passed", ""},
        MachineCase{"pci-domain-1", "PortCountTest", "", "passed", "",
                    "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        MachineCase{"pci-domain-1-sysfs", "AdapterTest", "", "passed", ""},
        MachineCase{"pci-domain-1-sysfs", "PortCountTest", "", "passed", "",
                    "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        MachineCase{"sysfs-without-is-local", "PortCountTest", "", "passed", "",
                    "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        MachineCase{"sysfs-without-is-local", "PortCountTest", "minports=\"7\"", "failed",
                    "Not Enough Ports", "Nodes = 2, Ports = 6, MinPorts = 7\n"}),
    [](const testing::TestParamInfo<MachineCase>& paramInfo) {
        // GoogleTest needs a unique name for each row, and several rows share a machine and a
        // test, so the row's index is added. The first two rows become one_port_PortCountTest_0
        // and one_port_PortCountTest_1.
        std::string name = std::string(paramInfo.param.machine) + "_" + paramInfo.param.test + "_" +
                           std::to_string(paramInfo.index);
        // Test names may hold only letters, digits and underscores, so the hyphens of the machine
        // names are replaced.
        for (char& c : name) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

// The same bus captured from an old kernel and from one of today: the same devices, described
// by the vendor texts each kernel gives.
TEST_F(FirewireMachines, TodaysSampleIdentifiesTheSameDevices) {
    Load("two-node-bus");
    const XmlObject old = Execute("<id/>");
    const std::vector<std::string> oldLines = DiscoveredLines();
    plugin.Uninitialize(nullptr);
    Load("two-node-bus-sysfs");
    const XmlObject today = Execute("<id/>");
    EXPECT_EQ(DeviceNames(today), DeviceNames(old));
    EXPECT_EQ(DeviceNames(today), (std::vector<std::string>{"fwDevice0", "fwDevice1"}));
    EXPECT_EQ(oldLines, (std::vector<std::string>{"Firewire Device 1 - `Linux OHCI-1394' ",
                                                  "Firewire Device 2 - `Maxtor  ' "}));
    EXPECT_EQ(DiscoveredLines(), (std::vector<std::string>{"Firewire Device 1 - Linux OHCI-1394",
                                                           "Firewire Device 2 - Maxtor  "}));
    // Both list the catalog's five tests for every node; only today's kernel shows the ROMs and
    // the character devices.
    for (const XmlObject& record : old.children)
        EXPECT_EQ(record.FindObjects(xmldef::test).size(), 5u);
    for (const XmlObject& record : today.children) {
        const auto tests = record.FindObjects(xmldef::test);
        ASSERT_EQ(tests.size(), 5u);
        EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::name, ""), "ConfigRomTest");
        EXPECT_EQ(tests[3]->GetAttributeValue(xmldef::name, ""), "BusStabilityTest");
        EXPECT_EQ(tests[4]->GetAttributeValue(xmldef::name, ""), "NodeReachabilityTest");
    }
}

// Both samples through the entry points: the same figures and verdicts for the same bus, the
// figures in the result on a pass and on a fail, and "minports" taken only within the range the
// catalog gives (1 to 10), anything else refused before any try.
TEST_F(FirewireMachines, BothSamplesCountTheSamePortsAgainstTheSameMinimums) {
    struct Minimum {
        const char* attributes;
        const char* state;
        const char* errorKey;
        const char* output; // empty: nothing counted
    };
    const char* const refused = "Parameter outside acceptable range";
    // The rows sit on both sides of two limits. With 6 ports on the bus, a minimum of 6 passes and
    // 7 fails. For the parameter itself, 1 and 10 are accepted, while 0 and 11 are refused, as are
    // a negative number and a text that is no number.
    const Minimum minimums[] = {
        {"", "passed", "", "Nodes = 2, Ports = 6, MinPorts = 2\n"},
        {"minports=\"1\"", "passed", "", "Nodes = 2, Ports = 6, MinPorts = 1\n"},
        {"minports=\"6\"", "passed", "", "Nodes = 2, Ports = 6, MinPorts = 6\n"},
        {"minports=\"7\" retries=\"0\"", "failed", "Not Enough Ports",
         "Nodes = 2, Ports = 6, MinPorts = 7\n"},
        {"minports=\"10\" retries=\"0\"", "failed", "Not Enough Ports",
         "Nodes = 2, Ports = 6, MinPorts = 10\n"},
        {"minports=\"abc\"", "failed", refused, ""},
        {"minports=\"0\"", "failed", refused, ""},
        {"minports=\"-5\"", "failed", refused, ""},
        {"minports=\"11\"", "failed", refused, ""},
    };
    for (const char* machine : {"two-node-bus", "two-node-bus-sysfs"}) {
        Load(machine, true);
        Execute("<id/>");
        for (const char* device : {"fwDevice0", "fwDevice1"}) {
            for (const Minimum& minimum : minimums) {
                // Names the machine, device and attributes in each failure message, as the checks
                // below are shared by all combinations.
                SCOPED_TRACE(testing::Message()
                             << machine << " " << device << " " << minimum.attributes);
                {
                    // Cleared before each run. Lines from an earlier run would satisfy the
                    // searches below, or break the one that expects no try to have been made.
                    std::lock_guard<std::mutex> hold(debugMutex);
                    debugText.clear();
                }
                const XmlObject result = Run(device, "PortCountTest", minimum.attributes);
                EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), minimum.state);
                EXPECT_EQ(ErrorKey(result), minimum.errorKey) << result.GetXmlString();
                EXPECT_EQ(Output(result), minimum.output);
                const std::string text = DebugText();
                if (*minimum.output == '\0') {
                    EXPECT_EQ(text.find("OHCI Address"), std::string::npos) << text; // no try
                    continue;
                }
                // The debug lines carry the same figures.
                const std::string figures = minimum.output;
                EXPECT_NE(text.find("Nodes = 2\n"), std::string::npos) << text;
                // The debug text has the node count on a line of its own, so the expected output
                // is cut at "Ports = ". From "Nodes = 2, Ports = 6, MinPorts = 2" this leaves
                // "Ports = 6, MinPorts = 2". The search stops at the first match, which comes
                // before the one inside "MinPorts".
                EXPECT_NE(text.find(figures.substr(figures.find("Ports = "))), std::string::npos)
                    << text;
                // Each machine is read its own way: no map where memory answers.
                const bool throughMap = text.find("Topology map: ") != std::string::npos;
                // Checks both directions at once: the sysfs sample must have used the topology
                // map, and the other sample must not have.
                EXPECT_EQ(throughMap, std::string(machine) == "two-node-bus-sysfs") << text;
            }
        }
        // TearDown runs once, after both machines, so the component, the switch and the sink are
        // reset here before the next Load.
        plugin.Uninitialize(nullptr);
        EnableDebugOutput(false);
        SetDebugSink(nullptr, nullptr);
    }
}

// Each sample's bus through the entry points: what tells its nodes apart and how they connect
// in the identification, and the bus diagnosis's verdict with exactly what is wrong.
struct SampleBus {
    const char* machine;
    std::vector<std::string> properties0; // of fwDevice0: name=value, in order
    std::vector<std::string> interfaces0; // name|caption|role
    std::vector<std::string> interfaces1;
    const char* state;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::size_t infos; // a line per node, and one per node whose units or model are known (the
                       // disk's, from the device list's unit lines or its unit entry)
};

void PrintTo(const SampleBus& bus, std::ostream* os) {
    *os << bus.machine;
}

class FirewireSampleBuses : public FirewireMachines, public testing::WithParamInterface<SampleBus> {
protected:
    // Gives one text per matching child, its attribute values joined by bars: name fwDevice1,
    // caption Port 0 and role parent become "fwDevice1|Port 0|parent". With one attribute the text
    // is the bare value, which is how the error and warning keys are read.
    static std::vector<std::string> Named(const XmlObject& record, const char* element,
                                          std::vector<const char*> attributes) {
        std::vector<std::string> texts;
        for (const XmlObject* child : record.FindObjects(element)) {
            std::string text;
            for (const char* attribute : attributes)
                text += (text.empty() ? "" : "|") + child->GetAttributeValue(attribute, "");
            texts.push_back(text);
        }
        return texts;
    }
};

TEST_P(FirewireSampleBuses, IdentifyAndDiagnoseTheBus) {
    const SampleBus& bus = GetParam();
    Load(bus.machine);
    const XmlObject answer = Execute("<id/>");
    ASSERT_EQ(answer.children.size(), 2u) << answer.GetXmlString();
    std::vector<std::string> properties;
    for (const XmlObject* property : answer.children[0].FindObjects(xmldef::property))
        properties.push_back(property->GetAttributeValue(xmldef::name, "") + "=" +
                             property->GetAttributeValue(xmldef::value, ""));
    // The card's name comes from this machine's PCI ID database, where it is installed.
    std::vector<std::string> expected = bus.properties0;
    const std::string adapterName = PciDeviceName(0x104c, 0x8023);
    if (!adapterName.empty())
        expected.push_back("adapterName=" + adapterName);
    EXPECT_EQ(properties, expected);
    const std::vector<const char*> interfaceAttributes = {xmldef::name, xmldef::caption,
                                                          xmldef::role};
    EXPECT_EQ(Named(answer.children[0], xmldef::interface_x, interfaceAttributes), bus.interfaces0);
    EXPECT_EQ(Named(answer.children[1], xmldef::interface_x, interfaceAttributes), bus.interfaces1);
    for (const XmlObject& record : answer.children)
        EXPECT_EQ(record.GetAttributeValue(xmldef::diagnosable, ""), "1");

    const XmlObject result =
        Execute("<runDiagnosis component=\"libtcfirewire.so\" device=\"fwDevice0\"/>");
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), bus.state)
        << result.GetXmlString();
    EXPECT_EQ(Named(result, xmldef::error, {xmldef::key}), bus.errors);
    EXPECT_EQ(Named(result, xmldef::warning, {xmldef::key}), bus.warnings);
    EXPECT_EQ(result.FindObjects(xmldef::info).size(), bus.infos);
    EXPECT_EQ(result.FindObjects(xmldef::formattedTextFile).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, FirewireSampleBuses,
    testing::Values(
        SampleBus{"two-node-bus",
                  {"vendor=Linux OHCI-1394", "guid=424fc0002de51021", "adapter=0000:05:04.0",
                   "local=1", "node=0", "speed=S800"},
                  {},
                  {},
                  "failed",
                  {"Bus does not have one root", "Ports do not pair up"},
                  {"Gap counts differ"},
                  3},
        // Today's kernel: the same bus, the phy IDs from the nodes' character devices,
        // the local node's model from its ROM and the disk's SBP-2 unit from fw1.0.
        SampleBus{"two-node-bus-sysfs",
                  {"vendor=Linux OHCI-1394", "guid=424fc0002de51021", "adapter=0000:05:04.0",
                   "local=1", "node=0", "speed=S800", "model=Juju"},
                  {},
                  {},
                  "failed",
                  {"Bus does not have one root", "Ports do not pair up"},
                  {"Gap counts differ"},
                  4},
        // The S400 local node reaches the S800 disk at S400.
        SampleBus{"consistent-bus",
                  {"vendor=Linux OHCI-1394", "guid=424fc0002de51021", "adapter=0000:05:04.0",
                   "local=1", "node=0", "speed=S400", "pathSpeed=S400"},
                  {"fwDevice1|Port 0|parent"},
                  {"fwDevice0|Port 2|child"},
                  "passed",
                  {},
                  {"Path slower than the node"},
                  3},
        // The same bus through today's kernel interfaces.
        SampleBus{"consistent-bus-sysfs",
                  {"vendor=Linux OHCI-1394", "guid=424fc0002de51021", "adapter=0000:05:04.0",
                   "local=1", "node=0", "speed=S400", "pathSpeed=S400", "model=Juju"},
                  {"fwDevice1|Port 0|parent"},
                  {"fwDevice0|Port 2|child"},
                  "passed",
                  {},
                  {"Path slower than the node"},
                  4}),
    [](const testing::TestParamInfo<SampleBus>& paramInfo) {
        std::string name;
        for (const char* c = paramInfo.param.machine; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        }
        return name;
    });

// The slow hub's bus (S800 nodes behind an S400 hub, one beside it, all on the S800 local
// node) read both ways: from the self-ID buffer and from the topology map. Only the nodes
// behind the hub are reached slower than they run, whichever device is diagnosed; on today's
// kernel each node also says what it is, from its unit entries.
TEST_F(FirewireMachines, SlowHubWarnsOfExactlyTheNodesBehindIt) {
    struct Expected {
        const char* machine;
        std::vector<std::string> units; // of fwDevice0 to fwDevice3
        std::vector<std::string> models;
    };
    const Expected machines[] = {
        {"slow-hub", {"", "", "", ""}, {"", "", "", ""}},
        {"slow-hub-bus",
         {"IPv4, IPv6", "IIDC", "SBP-2", "AV/C"},
         {"Juju", "", "1394 storage", "DCR-TRV120"}},
    };
    for (const Expected& expected : machines) {
        SCOPED_TRACE(expected.machine);
        Load(expected.machine, true);
        const XmlObject answer = Execute("<id/>");
        ASSERT_EQ(answer.children.size(), 4u) << answer.GetXmlString();
        std::vector<std::string> pathSpeeds;
        std::vector<std::string> units;
        std::vector<std::string> models;
        for (const XmlObject& record : answer.children) {
            std::map<std::string, std::string> properties;
            for (const XmlObject* property : record.FindObjects(xmldef::property))
                properties[property->GetAttributeValue(xmldef::name, "")] =
                    property->GetAttributeValue(xmldef::value, "");
            pathSpeeds.push_back(properties["node"] + ":" + properties["pathSpeed"]);
            units.push_back(properties["units"]);
            models.push_back(properties["model"]);
        }
        EXPECT_EQ(pathSpeeds, (std::vector<std::string>{"4:S800", "0:S400", "1:S400", "3:S800"}));
        EXPECT_EQ(units, expected.units);
        EXPECT_EQ(models, expected.models);

        const XmlObject result =
            Execute("<runDiagnosis component=\"libtcfirewire.so\" device=\"fwDevice3\"/>");
        EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed);
        std::vector<std::string> slower;
        std::vector<std::string> warnings;
        for (const XmlObject* warning : result.FindObjects(xmldef::warning)) {
            const std::string key = warning->GetAttributeValue(xmldef::key, "");
            warnings.push_back(key);
            if (key == "Path slower than the node")
                slower.push_back(warning->GetAttributeValue(xmldef::detail, ""));
        }
        // 1394b PHYs repeat at the root, so a bus manager keeps gap count 63: no gap warning.
        EXPECT_EQ(warnings, (std::vector<std::string>{"Link is off", "Path slower than the node",
                                                      "Path slower than the node"}));
        EXPECT_EQ(slower, (std::vector<std::string>{
                              "phy 0 (fwDevice1) is S800, but its path from the local node phy 4 "
                              "(fwDevice0) runs at S400: the slowest phy on it is phy 2",
                              "phy 1 (fwDevice2) is S800, but its path from the local node phy 4 "
                              "(fwDevice0) runs at S400: the slowest phy on it is phy 2"}));
        // A line per node, and one per node that names its units or model.
        const std::size_t kinds = expected.units[0].empty() ? 0 : 4;
        EXPECT_EQ(result.FindObjects(xmldef::info).size(), 5 + kinds);
        const bool throughMap = DebugText().find("Topology map: ") != std::string::npos;
        EXPECT_EQ(throughMap, std::string(expected.machine) == "slow-hub-bus");
        plugin.Uninitialize(nullptr);
        EnableDebugOutput(false);
        SetDebugSink(nullptr, nullptr);
    }
}

// With the old interfaces and the new ones both present, the old ones are taken: the device
// list's nodes, and the self-ID buffer's count (the captured map holds another bus).
TEST_F(FirewireMachines, MachineWithBothInterfacesTakesTheOldOnes) {
    Load("both-interfaces", true);
    const XmlObject answer = Execute("<id/>");
    EXPECT_EQ(DeviceNames(answer), (std::vector<std::string>{"fwDevice0", "fwDevice1"}));
    EXPECT_EQ(DiscoveredLines(), (std::vector<std::string>{"Firewire Device 1 - `Linux OHCI-1394' ",
                                                           "Firewire Device 2 - `Maxtor  ' "}));
    const XmlObject result = Run("fwDevice1", "PortCountTest");
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed);
    const std::string text = DebugText();
    // The count of 5 is of self-ID packets, not of nodes: the same run reports 2 nodes.
    EXPECT_NE(text.find("Self ID packet count = 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Nodes = 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Ports = 6, MinPorts = 2\n"), std::string::npos) << text;
    // Getting the right figures is not enough; the debug text must also show that the sysfs tree
    // was not opened and no topology map was read.
    EXPECT_EQ(text.find("opening " + MachinePath("both-interfaces") + "/sysfs"), std::string::npos);
    EXPECT_EQ(text.find("Topology map"), std::string::npos) << text;
}

namespace fs = std::filesystem;

// Self-ID data read through physical memory that fails its checks may be another page's
// bytes: where the card's local node answers, the topology map is counted instead; where there
// is none, the check's error stands.
TEST_F(FirewireMachines, FailedSelfIdChecksFallBackToTheTopologyMapOnlyWhereALocalNodeAnswers) {
    scratch::ScratchDirectory scratchDirectory;
    for (const bool withLocalNode : {true, false}) {
        SCOPED_TRACE(withLocalNode ? "with a local node" : "without a local node");
        const std::string machine =
            scratchDirectory.File(withLocalNode ? "with-local-node" : "without-local-node");
        // Works on a copy, because the fixture is shared by other tests and the buffer is about to
        // be altered. The copy's path has to be absolute for MachinePath to leave it unchanged
        // when Load is called.
        fs::copy(MachinePath("both-interfaces"), machine, fs::copy_options::recursive);
        if (!withLocalNode)
            fs::remove_all(machine + "/sysfs");
        // Flip the first packet's check quadlet, so that it is no longer the packet's inverse.
        const std::string buffer = machine + "/memory/1f7fe000.bin";
        // Opened for both reading and writing because opening for writing alone would truncate the
        // file and lose the packets.
        std::fstream file(buffer, std::ios::in | std::ios::out | std::ios::binary);
        // Quadlets are four bytes long. Bytes 0 to 3 are the buffer's header, 4 to 7 the first
        // packet and 8 to 11 its inverse, so the write replaces exactly the check value. Zero
        // would be right only for a packet of all ones, which a self-ID packet cannot be, as it
        // starts with the bits 10.
        file.seekp(8);
        const char flipped[4] = {0, 0, 0, 0};
        file.write(flipped, sizeof flipped);
        // Closed before Load, so that the changed bytes are in the file when the component reads
        // it.
        file.close();

        Load(machine, true);
        Execute("<id/>");
        const XmlObject result = Run("fwDevice1", "PortCountTest");
        const std::string text = DebugText();
        if (withLocalNode) {
            EXPECT_NE(text.find("Self-ID packet check failed: packet 0"), std::string::npos)
                << text;
            EXPECT_NE(text.find("counting from the local node's topology map instead"),
                      std::string::npos)
                << text;
            // The captured map describes another bus, with one node where the self-ID buffer has
            // two. A count of 1 therefore proves that the figures came from the map.
            EXPECT_NE(result.GetXmlString().find("<output>Nodes = 1,"), std::string::npos)
                << result.GetXmlString();
        } else {
            // With the sysfs tree removed there is no local node to ask, so the run must fail with
            // the check's own error and must not mention a fallback.
            EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), "failed");
            EXPECT_NE(result.GetXmlString().find("Self-ID packet check failed"), std::string::npos)
                << result.GetXmlString();
            EXPECT_EQ(text.find("topology map instead"), std::string::npos) << text;
        }
        plugin.Uninitialize(nullptr);
    }
}

// Kernels 2.6.37 to 3.5 list the nodes without is_local: the local node is the one whose bus
// reset event, from its character device, names it so. Identification tells it, and each
// device keeps its card's local node, so that a run reads the map there without asking again.
TEST_F(FirewireMachines, MachineWithoutIsLocalFindsItsLocalNodeThroughTheBusResetEvent) {
    Load("sysfs-without-is-local", true);
    const XmlObject answer = Execute("<id/>");
    EXPECT_EQ(DeviceNames(answer), (std::vector<std::string>{"fwDevice0", "fwDevice1"}));
    std::vector<std::string> local;
    for (const XmlObject& device : answer.children) {
        for (const XmlObject& property : device.children) {
            if (property.name == "property" && property.GetAttributeValue("name", "") == "local")
                local.push_back(property.GetAttributeValue("value", ""));
        }
    }
    EXPECT_EQ(local, (std::vector<std::string>{"1", "0"}));
    for (const char* device : {"fwDevice0", "fwDevice1"}) {
        SCOPED_TRACE(device);
        {
            std::lock_guard<std::mutex> hold(debugMutex);
            debugText.clear();
        }
        const XmlObject result = Run(device, "PortCountTest");
        EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed);
        const std::string text = DebugText();
        EXPECT_EQ(text.find("has no is_local"), std::string::npos) << text;
        EXPECT_NE(text.find("Reading the topology map of /dev/fw0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Nodes = 2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Ports = 6, MinPorts = 2\n"), std::string::npos) << text;
    }
}

// A device restored from a state file has not kept its card's local node (the file does not
// hold it): its run finds it in sysfs again, as the machine is now, by the same rule.
TEST_F(FirewireMachines, RestoredDeviceFindsItsLocalNodeAgainWhenItRuns) {
    scratch::ScratchDirectory directory;
    const std::string state = directory.File("component.state");
    Load("sysfs-without-is-local", true);
    Execute("<id/>");
    XmlObject uninit;
    uninit.name = "uninit";
    uninit.SetAttribute("persistentFilename", state);
    plugin.Uninitialize(uninit.GetXmlString().c_str());

    Load("sysfs-without-is-local", true, state);
    const XmlObject result = Run("fwDevice1", "PortCountTest");
    EXPECT_EQ(result.GetAttributeValue(xmldef::currentState, ""), xmldef::passed)
        << result.GetXmlString();
    const std::string text = DebugText();
    EXPECT_NE(text.find("firewire: /sys/bus/firewire/devices/fw0 has no is_local; its bus "
                        "reset event: node_id 0xFFC0, local_node_id 0xFFC0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Reading the topology map of /dev/fw0\n"), std::string::npos) << text;
}

// A machine without a device list is not an error: the answer is still an identification result,
// just with no children.
TEST_F(FirewireMachines, MachineWithoutADeviceListIdentifiesNothing) {
    Load("no-devices");
    const XmlObject answer = Execute("<id/>");
    EXPECT_EQ(answer.name, xmldef::idResult);
    EXPECT_TRUE(answer.children.empty()) << answer.GetXmlString();
}

} // namespace
