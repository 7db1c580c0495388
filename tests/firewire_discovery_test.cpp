// Discovery: the kernel's device list becomes one FirewireDevice per node, named and captioned
// in list order, each behind the first OHCI adapter of the PCI bus.
#include "firewire/discovery.h"
#include "firewire/firewire_device.h"
#include "firewire/ohci.h"
#include "framework/errors.h"
#include "tests/support/firewire_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fwsupport::OhciController;
using fwsupport::ScopedBackend;
using fwsupport::ScopedComponent;

struct Found {
    std::string name;
    std::string caption;
    std::string description;
};

class FirewireDiscovery : public testing::Test {
protected:
    // Runs discovery on a device list file and returns what it found, in set order.
    std::vector<Found> Discover(const std::string& path) {
        backend->SetPath(firewireDeviceListPath, path);
        FindDevices(component->devices);
        std::vector<Found> found;
        for (Device* device : component->devices)
            found.push_back({device->name, device->caption, device->description});
        return found;
    }

    std::vector<Found> DiscoverText(const std::string& text) {
        return Discover(fwsupport::WriteTempFile("devices.txt", text));
    }

    FirewireDevice& DeviceAt(std::size_t index) {
        auto it = component->devices.begin();
        std::advance(it, index);
        return dynamic_cast<FirewireDevice&>(**it);
    }

    void TearDown() override { component->PurgeDevices(); }

    ScopedBackend<> backend;
    ScopedComponent component;
};

TEST_F(FirewireDiscovery, RealDeviceListGivesOneDevicePerNodeInListOrder) {
    OhciController controller;
    controller.InstallPci(*backend);
    const auto found = Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "fwDevice0");
    EXPECT_EQ(found[0].caption, "Firewire Device 1");
    EXPECT_EQ(found[0].description, "`Linux OHCI-1394' ");
    EXPECT_EQ(found[1].name, "fwDevice1");
    EXPECT_EQ(found[1].caption, "Firewire Device 2");
    EXPECT_EQ(found[1].description, "`Maxtor  ' ");
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(DeviceAt(i).nodes, 0);
}

TEST_F(FirewireDiscovery, AlignedVendorLabelIsNotAVendorLine) {
    // Later kernels write "Vendor ID   :", which the vendor rule does not match: the nodes are
    // found, their descriptions stay empty.
    const auto found = Discover(fwsupport::FixturePath("ieee1394/devices-aligned-labels.txt"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].description, "");
    EXPECT_EQ(found[1].description, "");
}

TEST_F(FirewireDiscovery, MissingOrEmptyListGivesNoDevices) {
    EXPECT_TRUE(Discover(::testing::TempDir() + "no-such-device-list").empty());
    EXPECT_TRUE(DiscoverText("").empty());
    EXPECT_TRUE(DiscoverText("Bus Options:\n  IRMC(1)\n").empty());
}

struct VendorCase {
    const char* what;
    const char* text;
    std::vector<std::string> descriptions; // one per device found, in order
};

void PrintTo(const VendorCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireVendorLines : public FirewireDiscovery,
                            public testing::WithParamInterface<VendorCase> {};

TEST_P(FirewireVendorLines, GiveTheVendorTexts) {
    const auto found = DiscoverText(GetParam().text);
    std::vector<std::string> descriptions;
    for (const Found& f : found)
        descriptions.push_back(f.description);
    EXPECT_EQ(descriptions, GetParam().descriptions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirewireVendorLines,
    testing::Values(
        VendorCase{"no bracket: the rest of the line",
                   "Node[00]\n  Vendor ID: Acme Disk\n  Capabilities: 0\n",
                   {"Acme Disk"}},
        VendorCase{"bracket before the text start: the rest of the line",
                   "Node[00]\n [Vendor ID: Acme Disk\n  Capabilities: 0\n",
                   {"Acme Disk"}},
        VendorCase{"bracket right at the start: empty text",
                   "Node[00]\n  Vendor ID: [0x1]\n  Capabilities: 0\n",
                   {""}},
        // The text starts at position 13 wherever the label stands.
        VendorCase{"vendor label at the line start",
                   "Node[00]\nVendor ID: Acme Disk [0x2]\n  Capabilities: 0\n",
                   {"me Disk "}},
        VendorCase{"line shorter than the text start: empty text",
                   "Node[00]\nVendor ID: \n  Capabilities: 0\nNode[01]\n  Vendor ID: B [1]\n",
                   {"", "B "}},
        VendorCase{"line of exactly the text start: empty text",
                   "Node[00]\n  Vendor ID: \n  Capabilities: 0\n",
                   {""}},
        // GetVendor consumed the line after "Node[" and GetCapabilities nothing, so the line
        // after that is looked at as a node line again.
        VendorCase{"missing vendor line: the next line may be a node",
                   "Node[00]\n  Capabilities: 0\nNode[01]\n  Vendor ID: Second [0]\n"
                   "  Capabilities: 0\n",
                   {"", "Second "}},
        VendorCase{"missing vendor line consumed a node line",
                   "Node[00]\nNode[01]\n  Vendor ID: Lost [0]\n  Capabilities: 0\n",
                   {""}},
        VendorCase{"a capabilities line is not required",
                   "Node[00]\n  Vendor ID: First [0]\nNode[01]\n  Vendor ID: Next [1]\n",
                   {"First "}},
        VendorCase{"last line without a newline", "Node[00]\n  Vendor ID: Tail [0]", {"Tail "}}),
    [](const testing::TestParamInfo<VendorCase>& info) {
        return "Case" + std::to_string(info.index);
    });

TEST_F(FirewireDiscovery, OverlongLinesAreCutAndTheirRestSkipped) {
    const std::string longVendor(3 * firewireMaxLineLength, 'v');
    const std::string text = "Node[00]\n  Vendor ID: " + longVendor + "[0]\n  Capabilities: 0\n" +
                             "Node[01]\n  Vendor ID: Short [1]\n  Capabilities: 0\n";
    const auto found = DiscoverText(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].description.size(), firewireMaxLineLength - 13);
    EXPECT_EQ(found[1].description, "Short ");
}

TEST_F(FirewireDiscovery, DebugLinesTraceEachNode) {
    fwsupport::DebugCapture debug;
    const std::string path = fwsupport::FixturePath("ieee1394/devices-maxtor.txt");
    Discover(path);
    const std::string expected[] = {
        "... opening " + path + "\n",
        "line[0]: Node[00:1023]  GUID[424fc0002de51021]:\n",
        "Node found\n",
        "line[1]:   Vendor ID: `Linux OHCI-1394' [0x000000]\n",
        "begin=13, end=18\n",
        "Vendor found\n",
        "line[2]:   Capabilities: 0x0083c0\n",
        "Capabilities found\n",
        "node name= `Linux OHCI-1394' \n",
        "node name= `Maxtor  ' \n",
    };
    for (const std::string& line : expected)
        EXPECT_TRUE(debug.Contains(line)) << line;
}

TEST_F(FirewireDiscovery, DevicesSitBehindTheFirstOhciController) {
    PciFunctionInfo bridge;
    bridge.bus = 0;
    bridge.device = 0x1c;
    bridge.baseClass = 0x06;
    backend->AddPciFunction(bridge);
    PciFunctionInfo usb; // a serial bus controller, but not FireWire
    usb.bus = 0;
    usb.device = 0x1d;
    usb.baseClass = PCI_CLASS_SERIAL_BUS;
    usb.subClass = 0x03;
    usb.progIf = 0x20;
    backend->AddPciFunction(usb);
    PciFunctionInfo plainFirewire; // FireWire without the OHCI interface
    plainFirewire.bus = 3;
    plainFirewire.baseClass = PCI_CLASS_SERIAL_BUS;
    plainFirewire.subClass = PCI_SUBCLASS_FIREWIRE;
    plainFirewire.progIf = 0x00;
    backend->AddPciFunction(plainFirewire);
    OhciController first;
    first.domain = 1;
    first.bus = 5;
    first.device = 4;
    first.function = 1;
    backend->AddPciFunction(first.Function());
    OhciController second;
    second.bus = 6;
    second.vendorId = 0x1106;
    backend->AddPciFunction(second.Function());

    Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(component->devices.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const FirewireDevice& device = DeviceAt(i);
        EXPECT_EQ(device.adapterLocation, (AdapterLocation{1, 0, 5, 4, 1}));
        EXPECT_EQ(device.adapterTag, 0x104c8023u);
        EXPECT_TRUE(device.HasAdapter());
        EXPECT_EQ(device.AdapterFunction(), 1);
    }
}

// A machine whose PCI bus cannot be listed.
class UnlistableBackend : public ProgrammableBackend {
public:
    std::vector<PciFunctionInfo> ListPciFunctions() override {
        throw OrvError("Hardware read failed", "the PCI bus cannot be listed", "");
    }
};

TEST_F(FirewireDiscovery, WithoutAnAdapterEveryLocationWordIsNotFound) {
    const AdapterLocation notFound = {adapterLocationNotFound, adapterLocationNotFound,
                                      adapterLocationNotFound, adapterLocationNotFound,
                                      adapterLocationNotFound};
    Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(component->devices.size(), 2u);
    EXPECT_EQ(DeviceAt(0).adapterLocation, notFound);
    EXPECT_EQ(DeviceAt(0).adapterTag, adapterTagNotFound);
    EXPECT_FALSE(DeviceAt(0).HasAdapter());

    ScopedBackend<UnlistableBackend> unlistable;
    const FirewireAdapter adapter = FindFirewireAdapter();
    EXPECT_EQ(adapter.location, notFound);
    EXPECT_EQ(adapter.tag, adapterTagNotFound);
}

TEST(FirewireDeviceListLines, ReaderReportsTheEndOnlyWhenNothingWasRead) {
    const std::string path = fwsupport::WriteTempFile("lines.txt", "one\n\ntwo");
    std::ifstream file(path);
    std::string line;
    EXPECT_TRUE(ReadDeviceListLine(file, line));
    EXPECT_EQ(line, "one");
    EXPECT_TRUE(ReadDeviceListLine(file, line));
    EXPECT_EQ(line, "");
    EXPECT_TRUE(ReadDeviceListLine(file, line));
    EXPECT_EQ(line, "two");
    EXPECT_TRUE(file.eof());
    EXPECT_FALSE(ReadDeviceListLine(file, line));
    EXPECT_EQ(line, "");
}

TEST(FirewireDeviceListLines, GetNodeReadsNodeVendorAndCapabilitiesLines) {
    const std::string path = fwsupport::WriteTempFile(
        "node.txt", "Node[00]\n  Vendor ID: V [0]\n  Capabilities: 0\nafter\n");
    std::ifstream file(path);
    std::string vendor = "stale";
    EXPECT_TRUE(GetNode(&file, &vendor));
    EXPECT_EQ(vendor, "V ");
    std::string next;
    ReadDeviceListLine(file, next);
    EXPECT_EQ(next, "after");
}

TEST(FirewireDeviceListLines, FailedMatchesConsumeOneLineEach) {
    const std::string path =
        fwsupport::WriteTempFile("nomatch.txt", "not a node\nnot a vendor\nnext\n");
    std::ifstream file(path);
    std::string vendor = "kept";
    EXPECT_FALSE(GetNode(&file, &vendor));
    EXPECT_EQ(vendor, "kept");
    EXPECT_FALSE(GetVendor(&file, &vendor));
    EXPECT_EQ(vendor, "");
    std::string text;
    EXPECT_FALSE(GetCapabilities(&file, &text));
    EXPECT_EQ(text, "next");
}

} // namespace
