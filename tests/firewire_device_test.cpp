// The FireWire device: its identification record, its copies and its persisted form.
#include "firewire/adapter.h"
#include "firewire/bus_stability.h"
#include "firewire/config_rom_verify.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_xml.h"
#include "firewire/node_reachability.h"
#include "firewire/port_count.h"
#include "framework/pci_address.h"
#include "framework/persistence.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "tests/support/firewire_support.h"
#include "tests/support/state_bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using fwsupport::OhciController;
using fwsupport::ScopedComponent;

// The device as a state stream gives it back.
std::unique_ptr<Persistent> SavedAndRead(const FirewireDevice& device) {
    const std::string bytes = statebytes::Written(static_cast<const Persistent*>(&device));
    Persistent* read = nullptr;
    iptstream in(bytes.data(), bytes.size());
    in >> read;
    EXPECT_TRUE(in.AtEnd());
    return std::unique_ptr<Persistent>(read);
}

TEST(FirewireDeviceRecord, ReplacesTextsAddsCategoryAndEveryCatalogTest) {
    ScopedComponent component;
    auto device = fwsupport::MakeDevice(OhciController());
    device->caption = "Firewire Device 1";
    device->description = "`Linux OHCI-1394' ";
    device->nodes = 0;

    const XmlObject record(device->ID(false));
    EXPECT_EQ(record.name, xmldef::device);
    EXPECT_EQ(record.GetAttributeValue(xmldef::name, ""), "fwDevice0");
    EXPECT_EQ(record.GetAttributeValue(xmldef::class_x, ""), "firewireDevice");
    EXPECT_EQ(record.GetAttributeValue(xmldef::category, ""), "Communication|FireWire (IEEE 1394)");
    EXPECT_EQ(record.GetAttributeValue(xmldef::caption, ""), "FireWire (IEEE 1394)");
    EXPECT_EQ(record.GetAttributeValue(xmldef::description, ""), "FireWire (IEEE 1394)");
    EXPECT_EQ(record.GetAttributeValue(xmldef::diagnosable, ""), "1") << "its bus diagnosis";
    // No node count when 0; of what tells nodes apart, this device knows its adapter alone.
    EXPECT_EQ(fwsupport::RecordProperties(record),
              fwsupport::WithAdapterName({{"adapter", "0000:05:04.0"}}));
    EXPECT_TRUE(record.FindObjects(xmldef::error).empty());
    // The catalog's five, the configuration ROM test and the tests of the bus in motion too,
    // although this node has no sysfs entry to read a ROM from or reach the bus through.
    const auto tests = record.FindObjects(xmldef::test);
    ASSERT_EQ(tests.size(), 5u);
    EXPECT_EQ(tests[0]->GetAttributeValue(xmldef::name, ""), "AdapterTest");
    EXPECT_EQ(tests[1]->GetAttributeValue(xmldef::name, ""), "PortCountTest");
    EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::name, ""), "ConfigRomTest");
    EXPECT_EQ(tests[3]->GetAttributeValue(xmldef::name, ""), "BusStabilityTest");
    EXPECT_EQ(tests[4]->GetAttributeValue(xmldef::name, ""), "NodeReachabilityTest");
    // The members keep the texts found on the bus; the log line shows them.
    EXPECT_EQ(device->caption, "Firewire Device 1");
    bool logged = false;
    for (const std::string& event : ScopedComponent::Events())
        logged |= event.find("Firewire Device 1 - `Linux OHCI-1394' ") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A node that sysfs shows has a ROM to check and a character device to watch the bus and read
// the node through; the tests take the node's entry.
TEST(FirewireDeviceRecord, NodeInSysfsGivesItsTestsItsEntry) {
    ScopedComponent component;
    auto device = fwsupport::MakeDevice(OhciController());
    device->nodeEntryPath = "/sys/bus/firewire/devices/fw1";
    const XmlObject record(device->ID(false));
    const auto tests = record.FindObjects(xmldef::test);
    ASSERT_EQ(tests.size(), 5u);
    EXPECT_EQ(tests[3]->GetAttributeValue(xmldef::name, ""), "BusStabilityTest");
    EXPECT_EQ(tests[4]->GetAttributeValue(xmldef::name, ""), "NodeReachabilityTest");
    auto* reachability =
        dynamic_cast<NodeReachabilityTest*>(device->FindTest(firewirexml::NodeReachabilityTest));
    ASSERT_NE(reachability, nullptr);
    EXPECT_EQ(reachability->nodeEntryPath, "/sys/bus/firewire/devices/fw1");
    EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::name, ""), "ConfigRomTest");
    EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::quick, ""), "1");
    EXPECT_EQ(tests[2]->GetAttributeValue(xmldef::complete, ""), "1");
    auto* romTest = dynamic_cast<ConfigRomTest*>(device->FindTest(firewirexml::ConfigRomTest));
    ASSERT_NE(romTest, nullptr);
    EXPECT_EQ(romTest->nodeEntryPath, "/sys/bus/firewire/devices/fw1");
    EXPECT_EQ(romTest->device, device.get());

    std::unique_ptr<FirewireDevice> copy(dynamic_cast<FirewireDevice*>(device->CreateCopy()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nodeEntryPath, device->nodeEntryPath);
}

TEST(FirewireDeviceRecord, PositiveNodeCountIsAProperty) {
    ScopedComponent component;
    auto device = fwsupport::MakeDevice(OhciController());
    device->nodes = 3;
    const XmlObject record(device->ID(false));
    const auto properties = record.FindObjects(xmldef::property);
    ASSERT_EQ(properties.size(), fwsupport::WithAdapterName({{"adapter", ""}}).size() + 1);
    EXPECT_EQ(properties[0]->GetAttributeValue(xmldef::name, ""), "nodes");
    EXPECT_EQ(properties[0]->GetAttributeValue(xmldef::caption, ""), "Nodes");
    EXPECT_EQ(properties[0]->GetAttributeValue(xmldef::value, ""), "3");
}

TEST(FirewireDeviceRecord, EachIdentificationGivesFreshTests) {
    ScopedComponent component;
    auto device = fwsupport::MakeDevice(OhciController());
    device->ID(false);
    ASSERT_EQ(device->tests.size(), 5u);
    const ::Test* firstAdapterTest = device->FindTest(firewirexml::AdapterTest);
    device->FindTest(firewirexml::PortCountTest)->SetState(xmldef::passed);
    device->ID(false);
    ASSERT_EQ(device->tests.size(), 5u);
    EXPECT_NE(device->FindTest(firewirexml::AdapterTest), nullptr);
    EXPECT_NE(device->FindTest(firewirexml::AdapterTest), firstAdapterTest);
    EXPECT_EQ(device->FindTest(firewirexml::PortCountTest)->GetState(), "");
    for (const ::Test* test : device->tests)
        EXPECT_EQ(test->device, device.get());
}

TEST(FirewireDeviceObject, DefaultsAndRegistration) {
    const FirewireDevice blank;
    EXPECT_EQ(blank.name, "");
    EXPECT_EQ(blank.caption, "");
    EXPECT_EQ(blank.description, "");
    // -1 is a count that is not known, apart from 0. Neither of the two appears in the record.
    EXPECT_EQ(blank.nodes, -1);
    EXPECT_FALSE(blank.HasAdapter());
    EXPECT_EQ(blank.adapterTag, adapterTagNotFound);
    // Each word is marked as not found, because 0 is a valid domain, bus, device or function
    // number.
    for (std::uint64_t word : blank.adapterLocation)
        EXPECT_EQ(word, adapterLocationNotFound);
    // Two names for two uses: the first is the C++ class name under which the registry creates the
    // object, the second is the one that XML records carry as the class.
    EXPECT_STREQ(blank.GetRealClassName(), "FirewireDevice");
    EXPECT_STREQ(blank.GetClassName(), "firewireDevice");
    for (const char* name : {"FirewireDevice", "AdapterTest", "PortCountTest", "ConfigRomTest"}) {
        EXPECT_TRUE(PersistentClassRegistry::IsRegistered(name)) << name;
        // Reading a saved device depends on this: a class that can be written but not created by
        // name could not be read back.
        std::unique_ptr<Persistent> made(PersistentClassRegistry::Create(name));
        ASSERT_NE(made, nullptr);
        EXPECT_STREQ(made->GetRealClassName(), name);
    }
}

// The address the tests read is rebuilt from the location words, the domain included, as a
// restore rebuilds it.
TEST(FirewireDeviceObject, AdapterAddressComesFromTheLocationWords) {
    struct Case {
        AdapterLocation location;
        const char* address;
    };
    const Case cases[] = {
        {{1, 0, 5, 4, 1}, "0001:05:04.1"},
        {{0x2ffff, 0, 0x105, 0x204, 0x307}, "ffff:05:04.7"}, // the low bits of each word
        {{adapterLocationNotFound, 0, 5, 4, adapterLocationNotFound}, "0000:05:04.0"},
    };
    for (const Case& c : cases) {
        FirewireDevice device("fwDevice0");
        device.adapterLocation = c.location;
        device.RebuildAdapterAddress();
        EXPECT_EQ(FormatPciAddress(device.AdapterAddress()), c.address);
    }
}

TEST(FirewireDeviceObject, CopiesTakeOverTheAdapterAndPointTestsAtTheSameDevice) {
    OhciController controller;
    // A function other than 0 makes the location differ from that of a default controller, so an
    // address that was not copied would show.
    controller.address.function = 2;
    auto device = fwsupport::MakeDevice(controller);
    device->nodes = 4;
    device->AddTest(new AdapterTest(device.get(), firewirexml::AdapterTest));
    device->AddTest(new PortCountTest(device.get(), firewirexml::PortCountTest));

    std::unique_ptr<FirewireDevice> copy(dynamic_cast<FirewireDevice*>(device->CreateCopy()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nodes, 4);
    EXPECT_EQ(copy->adapterLocation, device->adapterLocation);
    EXPECT_EQ(copy->adapterTag, device->adapterTag);
    ASSERT_EQ(copy->tests.size(), 2u);
    // The copy has test objects of its own. If the two devices shared them, both would delete the
    // same tests.
    EXPECT_NE(copy->tests[0], device->tests[0]);
    auto* adapterTest = dynamic_cast<AdapterTest*>(copy->FindTest(firewirexml::AdapterTest));
    auto* portCountTest = dynamic_cast<PortCountTest*>(copy->FindTest(firewirexml::PortCountTest));
    ASSERT_NE(adapterTest, nullptr);
    ASSERT_NE(portCountTest, nullptr);
    // Although the tests were copied along with the device, their adapterDevice still names the
    // original and not the copy. Code that works on a copy has to reckon with this pointer leading
    // elsewhere.
    EXPECT_EQ(adapterTest->adapterDevice, device.get());
    EXPECT_EQ(portCountTest->adapterDevice, device.get());

    // Into an existing object: the object keeps its address and becomes the copy.
    FirewireDevice target("other");
    FirewireDevice* before = &target;
    // The target already has a name of its own, "other", so the copy has to overwrite state and
    // not just fill in blanks.
    target.CopyFromPointer(device.get());
    EXPECT_EQ(&target, before);
    EXPECT_EQ(target.name, device->name);
    EXPECT_EQ(target.nodes, 4);
    EXPECT_EQ(target.tests.size(), 2u);

    // Null, another class or the object itself change nothing.
    SearchDevice key("fwDevice9");
    target.CopyFromPointer(nullptr);
    target.CopyFromPointer(&key);
    // Copying an object onto itself must be noticed before the old tests are dropped, or the
    // source would be emptied along with the target.
    target.CopyFromPointer(&target);
    EXPECT_EQ(target.name, device->name);
    EXPECT_EQ(target.nodes, 4);

    AdapterTest adapterCopy;
    adapterCopy.CopyFromPointer(adapterTest);
    EXPECT_EQ(adapterCopy.adapterDevice, device.get());
    EXPECT_EQ(adapterCopy.name, "AdapterTest");
    // A PortCountTest is no AdapterTest, so this call is ignored and the object keeps what the
    // copy before it gave.
    adapterCopy.CopyFromPointer(portCountTest);
    EXPECT_EQ(adapterCopy.name, "AdapterTest");
}

TEST(FirewireDevicePersistence, RoundTripRestoresTheDeviceWithItsTests) {
    ScopedComponent component;
    OhciController controller;
    controller.address.domain = 2;
    controller.address.function = 3;
    auto device = fwsupport::MakeDevice(controller);
    device->adapterBar0 = 0xfd6ff000;
    device->localNodeEntryPath = "/sys/bus/firewire/devices/fw0";
    device->caption = "Firewire Device 1";
    device->description = "`Maxtor  ' ";
    device->nodes = 7;
    device->ID(false);
    device->FindTest(firewirexml::PortCountTest)->SetState(xmldef::failed);

    std::unique_ptr<Persistent> owned = SavedAndRead(*device);
    auto* restored = dynamic_cast<FirewireDevice*>(owned.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->name, "fwDevice0");
    EXPECT_EQ(restored->caption, "Firewire Device 1");
    EXPECT_EQ(restored->description, "`Maxtor  ' ");
    EXPECT_EQ(restored->nodes, 7);
    EXPECT_EQ(restored->adapterLocation, (AdapterLocation{2, 0, 5, 4, 3}));
    EXPECT_EQ(restored->adapterTag, 0x104c8023u);
    // What discovery found beyond the location words is not saved: the address is rebuilt from
    // them, the BAR0 mapping and the local node are found again when the device runs.
    EXPECT_EQ(FormatPciAddress(restored->AdapterAddress()), "0002:05:04.3");
    EXPECT_FALSE(restored->adapterBar0.has_value());
    EXPECT_EQ(restored->localNodeEntryPath, "");
    ASSERT_EQ(restored->tests.size(), 5u);
    EXPECT_NE(dynamic_cast<ConfigRomTest*>(restored->tests[2]), nullptr);
    auto* stabilityTest = dynamic_cast<BusStabilityTest*>(restored->tests[3]);
    ASSERT_NE(stabilityTest, nullptr);
    EXPECT_EQ(stabilityTest->adapterDevice, restored);
    EXPECT_NE(dynamic_cast<NodeReachabilityTest*>(restored->tests[4]), nullptr);
    auto* adapterTest = dynamic_cast<AdapterTest*>(restored->tests[0]);
    auto* portCountTest = dynamic_cast<PortCountTest*>(restored->tests[1]);
    ASSERT_NE(adapterTest, nullptr);
    ASSERT_NE(portCountTest, nullptr);
    EXPECT_EQ(adapterTest->adapterDevice, restored);
    EXPECT_EQ(portCountTest->adapterDevice, restored);
    EXPECT_EQ(adapterTest->device, restored);
    EXPECT_EQ(portCountTest->GetState(), xmldef::failed);
    EXPECT_EQ(adapterTest->caption, "Firewire Adapter Test");
    EXPECT_TRUE(adapterTest->fieldtest);
    // A restored device with a positive node count shows it.
    const XmlObject record(restored->ID(false));
    EXPECT_EQ(fwsupport::RecordProperties(record).count("nodes"), 1u);
}

// What identification learns of the node stays with the device and its copies, but is not
// saved: the phy ID, the local node and the speed describe the bus at its last reset, and
// identification learns them all again. The interfaces are saved; the adapter comes back from
// the location words.
TEST(FirewireDevicePersistence, RestoredDeviceKeepsItsInterfacesAndLearnsTheNodeAgain) {
    ScopedComponent component;
    auto device = fwsupport::MakeDevice(OhciController());
    device->vendorName = "Maxtor";
    device->guid = "0010b90101409990";
    device->localNode = 0;
    device->phyId = 1;
    device->speedCode = 3;
    device->pathSpeedCode = 2;
    device->units = "SBP-2";
    device->model = "1394 storage";
    device->AddInterface("fwDevice0", "Port 2", "port 0 of fwDevice0", childRole);
    device->AddInterface("phy 2", "Port 0", "port 1 of phy 2", parentRole);
    const XmlObject before(device->ID(false));
    const std::map<std::string, std::string> identified =
        fwsupport::WithAdapterName({{"vendor", "Maxtor"},
                                    {"guid", "0010b90101409990"},
                                    {"adapter", "0000:05:04.0"},
                                    {"local", "0"},
                                    {"node", "1"},
                                    {"speed", "S800"},
                                    {"pathSpeed", "S400"},
                                    {"units", "SBP-2"},
                                    {"model", "1394 storage"}});
    EXPECT_EQ(fwsupport::RecordProperties(before), identified);

    std::unique_ptr<Persistent> owned = SavedAndRead(*device);
    auto* restored = dynamic_cast<FirewireDevice*>(owned.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->vendorName, "");
    EXPECT_EQ(restored->guid, "");
    EXPECT_EQ(restored->localNode, -1);
    EXPECT_EQ(restored->phyId, -1);
    EXPECT_EQ(restored->speedCode, -1);
    EXPECT_EQ(restored->pathSpeedCode, -1);
    EXPECT_EQ(restored->units, "");
    EXPECT_EQ(restored->model, "");
    const XmlObject after(restored->ID(false));
    // The card is named again from its IDs, which the saved adapter keeps.
    EXPECT_EQ(fwsupport::RecordProperties(after),
              fwsupport::WithAdapterName({{"adapter", "0000:05:04.0"}}));
    const std::vector<std::string> interfaces = {"fwDevice0|Port 2|child", "phy 2|Port 0|parent"};
    EXPECT_EQ(fwsupport::RecordInterfaces(before), interfaces);
    EXPECT_EQ(fwsupport::RecordInterfaces(after), interfaces);

    // A copy keeps everything.
    std::unique_ptr<Persistent> copy(device->CreateCopy());
    const XmlObject copied(dynamic_cast<FirewireDevice&>(*copy).ID(false));
    EXPECT_EQ(fwsupport::RecordProperties(copied), identified);
    EXPECT_EQ(fwsupport::RecordInterfaces(copied), interfaces);
}

TEST(FirewireDeviceRecord, LeavesOutWhatIsNotKnown) {
    ScopedComponent component;
    FirewireDevice device("fwDevice0"); // no adapter
    device.vendorName = "Acme";
    device.speedCode = 2; // a speed without a phy ID belongs to no node
    // -1 stands for not known and leaves the property out, while 0 would be shown.
    device.localNode = -1;
    EXPECT_EQ(fwsupport::RecordProperties(XmlObject(device.ID(false))),
              (std::map<std::string, std::string>{{"vendor", "Acme"}}));
    // 0 is a valid phy ID. Once it is known the speed code counts as well, and 2 appears as S400.
    device.phyId = 0;
    EXPECT_EQ(
        fwsupport::RecordProperties(XmlObject(device.ID(false))),
        (std::map<std::string, std::string>{{"vendor", "Acme"}, {"node", "0"}, {"speed", "S400"}}));
}

} // namespace
