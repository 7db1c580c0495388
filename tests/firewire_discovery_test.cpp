// Discovery: the kernel's device list becomes one FirewireDevice per node, named and captioned
// in list order, each behind the first OHCI adapter of the PCI bus; without the list, the node
// entries of sysfs do, each behind its own card's adapter.
#include "firewire/discovery.h"
#include "firewire/firewire_device.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/xml_object.h"
#include "fwformat/ohci.h"
#include "tests/support/firewire_buses.h"
#include "tests/support/firewire_support.h"
#include "tests/support/firewire_sysfs_support.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using fwsupport::OhciController;
using fwsupport::ScopedBackend;
using fwsupport::ScopedComponent;

// Holds copies of the strings rather than pointers to devices, so a result stays usable after
// PurgeDevices has emptied the component.
struct Found {
    std::string name;
    std::string caption;
    std::string description;
};

// Shared fixture for the list and sysfs tests. A test sets up the bus through backend, runs one of
// the Discover helpers, then checks the returned strings or reaches into component->devices
// through DeviceAt for the other fields. Discovery takes the list path, the sysfs tree and the PCI
// functions from backend, so a test must finish that setup before it discovers.
class FirewireDiscovery : public testing::Test {
protected:
    // No sysfs unless a test builds one: the machine's own must not leak in.
    FirewireDiscovery() { backend->SetPathPrefix("/sys/", scratch::Path("no-sysfs/")); }

    // Runs discovery on a device list file and returns what it found, in set order.
    std::vector<Found> Discover(const std::string& path) {
        // Redirects the kernel's list path to the test's file. A path that cannot be opened is not
        // an error: discovery then turns to sysfs, which is how the sysfs tests below choose their
        // source.
        backend->SetPath(firewireDeviceListPath, path);
        FindDevices(component->devices);
        std::vector<Found> found;
        // Walks the whole device set, not just what this call added, which is why tests that
        // discover more than once with devices present purge in between.
        for (Device* device : component->devices)
            found.push_back({device->name, device->caption, device->description});
        return found;
    }

    std::vector<Found> DiscoverText(const std::string& text) {
        return Discover(fwsupport::WriteTempFile("devices.txt", text));
    }

    // There is no bounds check: an index at or past the set's size walks beyond the end. Tests
    // therefore assert the number of devices before they index. The cast is to a reference, so a
    // device of another type raises std::bad_cast instead of giving a null.
    FirewireDevice& DeviceAt(std::size_t index) {
        auto it = component->devices.begin();
        std::advance(it, index);
        return dynamic_cast<FirewireDevice&>(**it);
    }

    // gtest calls TearDown before the fixture's members are destroyed, so the devices go while
    // both the component and the backend still exist.
    void TearDown() override { component->PurgeDevices(); }

    // Declared before component, hence destroyed after it: the component's end still finds the
    // backend in place.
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
    // The description is the raw text between position 13 and the bracket, so the kernel's quoting
    // and the blank before the bracket stay in it. The cleaned form is kept apart, in vendorName.
    EXPECT_EQ(found[0].description, "`Linux OHCI-1394' ");
    EXPECT_EQ(found[1].name, "fwDevice1");
    EXPECT_EQ(found[1].caption, "Firewire Device 2");
    EXPECT_EQ(found[1].description, "`Maxtor  ' ");
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(DeviceAt(i).nodes, 0);
        EXPECT_EQ(DeviceAt(i).nodeEntryPath, "") << "the old list names no sysfs entry";
    }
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
    // The missing list sends discovery to sysfs, and the constructor has mapped that to a
    // directory that does not exist, so both sources come up empty without an exception.
    EXPECT_TRUE(Discover(scratch::Path("no-such-device-list")).empty());
    EXPECT_TRUE(DiscoverText("").empty());
    // A list with text but no node line: its lines are read and passed over.
    EXPECT_TRUE(DiscoverText("Bus Options:\n  IRMC(1)\n").empty());
}

// One device list and the descriptions it must give. The size of descriptions is also the expected
// number of devices, so a node that is swallowed shows up as a shorter vector.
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

// Position 13 is the length of two blanks plus "Vendor ID: ". With the label at the line start the
// text begins at 11, so "Ac" of "Acme" is lost and "me Disk " remains. A bracket counts only from
// position 13 on; the one at position 1 is ignored. Without a capabilities line, GetCapabilities
// still takes the next line, here "Node[01]", and the vendor line after it is no node line, so the
// second node is lost and only "First " comes out.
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
    [](const testing::TestParamInfo<VendorCase>& paramInfo) {
        // gtest allows only letters, digits and underscores in these names, and the case texts
        // hold blanks and colons, so the index is used. PrintTo supplies the readable text on
        // failure.
        return "Case" + std::to_string(paramInfo.index);
    });

TEST_F(FirewireDiscovery, OverlongLinesAreCutAndTheirRestSkipped) {
    // Three times the limit, so the cut falls inside the run of v's and the bracket behind it is
    // dropped with the rest of the line.
    const std::string longVendor(3 * firewireMaxLineLength, 'v');
    const std::string text = "Node[00]\n  Vendor ID: " + longVendor + "[0]\n  Capabilities: 0\n" +
                             "Node[01]\n  Vendor ID: Short [1]\n  Capabilities: 0\n";
    const auto found = DiscoverText(text);
    ASSERT_EQ(found.size(), 2u);
    // The limit covers the whole line, including its first 13 bytes before the text. With no
    // bracket left in the kept part, all that follows position 13 becomes the description.
    EXPECT_EQ(found[0].description.size(), firewireMaxLineLength - 13);
    // Shows that the tail of the long line was skipped. Had it come back as a line of its own,
    // GetCapabilities would have taken it, and the following lines would have been matched one
    // step late.
    EXPECT_EQ(found[1].description, "Short ");
}

TEST_F(FirewireDiscovery, DebugLinesTraceEachNode) {
    fwsupport::DebugCapture debug;
    const std::string path = fwsupport::FixturePath("ieee1394/devices-maxtor.txt");
    Discover(path);
    // Each entry is looked for on its own, so neither their order nor their number is checked. In
    // "begin=13, end=18" the second figure is a length, not a position: "`Linux OHCI-1394' " has
    // 18 characters, and the bracket stands at 13 + 18 = 31.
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

// Three decoys precede the real controllers, each failing at a later point of the match: the
// bridge by its base class, the USB controller by its subclass, the plain FireWire function by its
// programming interface. Of the two OHCI controllers that remain, the first must win for both
// devices.
TEST_F(FirewireDiscovery, DevicesSitBehindTheFirstOhciController) {
    PciFunctionInfo bridge;
    bridge.address = {0, 0, 0x1c, 0};
    bridge.baseClass = 0x06;
    backend->AddPciFunction(bridge);
    PciFunctionInfo usb; // a serial bus controller, but not FireWire
    usb.address = {0, 0, 0x1d, 0};
    usb.baseClass = PCI_CLASS_SERIAL_BUS;
    usb.subClass = 0x03;
    usb.progIf = 0x20;
    backend->AddPciFunction(usb);
    PciFunctionInfo plainFirewire; // FireWire without the OHCI interface
    plainFirewire.address.bus = 3;
    plainFirewire.baseClass = PCI_CLASS_SERIAL_BUS;
    plainFirewire.subClass = PCI_SUBCLASS_FIREWIRE;
    plainFirewire.progIf = 0x00;
    backend->AddPciFunction(plainFirewire);
    OhciController first;
    // The order is domain, bus, device, function, as the formatted address "0001:05:04.1" further
    // down confirms. The domain is not zero, so a location that dropped it would fail here.
    first.address = {1, 5, 4, 1};
    backend->AddPciFunction(first.Function());
    OhciController second;
    second.address.bus = 6;
    second.vendorId = 0x1106;
    backend->AddPciFunction(second.Function());

    Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(component->devices.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const FirewireDevice& device = DeviceAt(i);
        // The location has five words where the PCI address has four: the domain comes first, a
        // word that is 0 here follows, then bus, device and function.
        EXPECT_EQ(device.adapterLocation, (AdapterLocation{1, 0, 5, 4, 1}));
        // The tag packs the vendor ID into the upper 16 bits and the device ID into the lower:
        // 0x104c and 0x8023 give 0x104c8023.
        EXPECT_EQ(device.adapterTag, 0x104c8023u);
        EXPECT_TRUE(device.HasAdapter());
        EXPECT_EQ(FormatPciAddress(device.AdapterAddress()), "0001:05:04.1");
    }
}

// A machine whose PCI bus cannot be listed.
class UnlistableBackend : public ProgrammableBackend {
public:
    // Throws instead of returning an empty list, so the test below can tell a bus that fails from
    // a bus without a controller. Both must end in the same "not found" values.
    std::vector<PciFunctionInfo> ListPciFunctions() override {
        throw OrvError("Hardware read failed", "the PCI bus cannot be listed", "");
    }
};

// Covers two ways to have no adapter. The fixture's backend lists no OHCI controller, yet the
// nodes of the list still become devices, with the marker in every location word.
TEST_F(FirewireDiscovery, WithoutAnAdapterEveryLocationWordIsNotFound) {
    const AdapterLocation notFound = {adapterLocationNotFound, adapterLocationNotFound,
                                      adapterLocationNotFound, adapterLocationNotFound,
                                      adapterLocationNotFound};
    Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(component->devices.size(), 2u);
    EXPECT_EQ(DeviceAt(0).adapterLocation, notFound);
    EXPECT_EQ(DeviceAt(0).adapterTag, adapterTagNotFound);
    EXPECT_FALSE(DeviceAt(0).HasAdapter());

    // While this inner backend is in scope it is the one FindFirewireAdapter uses. The error of
    // the listing must be turned into the "not found" result and not reach the caller.
    ScopedBackend<UnlistableBackend> unlistable;
    const FirewireAdapter adapter = FindFirewireAdapter();
    EXPECT_EQ(adapter.location, notFound);
    EXPECT_EQ(adapter.tag, adapterTagNotFound);
}

// Tells an empty line from the end of the file: both leave line empty, so only the return value
// separates them. A caller that stopped at an empty string would lose "two".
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
    // The last line has no newline, so reading it already hits the end, and still the call
    // returned true. Testing eof() before using a line would drop such a last line.
    EXPECT_TRUE(file.eof());
    EXPECT_FALSE(ReadDeviceListLine(file, line));
    EXPECT_EQ(line, "");
}

// How a list's bytes fall into lines: a newline ends a line and is not kept, every other byte
// is kept, a line longer than the limit keeps its first firewireMaxLineLength bytes and loses
// the rest, and the last line needs no newline.
struct LinesCase {
    const char* label;
    // A std::string rather than a const char* like the label, because one case holds a zero byte,
    // at which a C string would end.
    std::string text;
    std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.label;
}

class FirewireListLines : public testing::TestWithParam<LinesCase> {};

TEST_P(FirewireListLines, FallAsTheKernelWroteThem) {
    const LinesCase& c = GetParam();
    // Opened in binary mode so that the bytes, the carriage return among them, arrive as they were
    // written.
    std::ifstream file(fwsupport::WriteTempFile("lines.txt", c.text), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (ReadDeviceListLine(file, line))
        lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    // The call that finds the end also clears line, so the last real line does not linger in the
    // caller's variable.
    EXPECT_EQ(line, "");
    EXPECT_TRUE(file.eof());
    // Once at the end, it stays there.
    EXPECT_FALSE(ReadDeviceListLine(file, line));
}

// The longest line that is kept whole. The cases add nothing, one byte or many to it, to reach
// both sides of the cut.
const std::string atLimit(firewireMaxLineLength, 'x');

// The explicit lengths 8 and 4 keep the zero byte, at which the plain constructor would stop.
// Exactly at the limit, the newline must still be consumed with its line, or an empty line would
// appear before "next". Past the limit, skipping must end at the first newline: in the last case
// the second newline still gives its own empty line.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirewireListLines,
    testing::Values(
        LinesCase{"empty", "", {}}, LinesCase{"one empty line", "\n", {""}},
        LinesCase{"empty lines", "\n\n", {"", ""}},
        LinesCase{"no newline at the end", "a\nb", {"a", "b"}},
        LinesCase{"other bytes are kept",
                  std::string("a\0b\r\n\tc\n", 8),
                  {std::string("a\0b\r", 4), "\tc"}},
        LinesCase{"exactly at the limit", atLimit + "\nnext\n", {atLimit, "next"}},
        LinesCase{"one over the limit", atLimit + "y\nnext\n", {atLimit, "next"}},
        LinesCase{"far over the limit", atLimit + atLimit + atLimit + "\nnext", {atLimit, "next"}},
        LinesCase{"at the limit at the end", atLimit, {atLimit}},
        LinesCase{"over the limit at the end", atLimit + "yyyy", {atLimit}},
        LinesCase{
            "over the limit, then an empty line", atLimit + "y\n\nlast\n", {atLimit, "", "last"}}),
    [](const testing::TestParamInfo<LinesCase>& paramInfo) {
        return "Case" + std::to_string(paramInfo.index);
    });

// One successful GetNode takes three lines: the node line, the vendor line and the capabilities
// line. The stream is then left at the line after them, which is where the search for the next
// node goes on.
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

// The three readers treat the caller's string differently when they do not match. GetNode leaves
// it as it was, GetVendor empties it, and GetCapabilities leaves the line it read in it. All three
// have used up their line by then, so a failed match cannot be retried on the same text.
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

// ---- what tells the nodes of the list apart ----

struct NodeLineCase {
    const char* what;
    const char* line;
    // -1 when the line carries no card number, as with the older form "Node[01:1023]".
    int host;
    // Says whether phyId means something. The test compares phyId only when this is set, since the
    // parser's value is of no interest otherwise.
    bool hasPhyId;
    unsigned phyId;
    // Sixteen lower-case hexadecimal digits, or empty when the line has no usable GUID.
    const char* guid;
};

void PrintTo(const NodeLineCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireDeviceListNodeLines : public testing::TestWithParam<NodeLineCase> {};

TEST_P(FirewireDeviceListNodeLines, GiveTheCardThePhyIdAndTheGuid) {
    const NodeLineCase& c = GetParam();
    const DeviceListNode node = ParseDeviceListNode(c.line);
    EXPECT_EQ(node.host, c.host);
    EXPECT_EQ(node.hasPhyId, c.hasPhyId);
    if (c.hasPhyId) {
        EXPECT_EQ(node.phyId, c.phyId);
    }
    EXPECT_EQ(node.guid, c.guid);
}

// The number behind the colon is the bus, where 1023 stands for the local one, so "02:0005" gives
// no phy ID. Neither does 63, which addresses all nodes. A short GUID is padded on the left and
// lower-cased: "0000ABCDEF" becomes "0000000000abcdef". Seventeen digits or a letter "g" empty the
// GUID but leave the phy ID standing, as the two parts are judged apart.
INSTANTIATE_TEST_SUITE_P(
    Lines, FirewireDeviceListNodeLines,
    testing::Values(
        NodeLineCase{"as a 2.4 kernel writes it", "Node[01:1023]  GUID[0010b90101409990]:", -1,
                     true, 1, "0010b90101409990"},
        NodeLineCase{"with the card number of 2.6 kernels", "Node[1-14:1023]  GUID[0000ABCDEF]:", 1,
                     true, 14, "0000000000abcdef"},
        NodeLineCase{"a node of another bus", "Node[02:0005]  GUID[0010b90101409990]:", -1, false,
                     0, "0010b90101409990"},
        NodeLineCase{"the broadcast number", "Node[63:1023]  GUID[1]:", -1, false, 0,
                     "0000000000000001"},
        NodeLineCase{"no bus number", "Node[00]", -1, false, 0, ""},
        NodeLineCase{"a GUID too long", "Node[00:1023]  GUID[10010b90101409990]:", -1, true, 0, ""},
        NodeLineCase{"a GUID that is no number", "Node[00:1023]  GUID[0010b9010140999g]:", -1, true,
                     0, ""}),
    [](const testing::TestParamInfo<NodeLineCase>& paramInfo) {
        return fwsupport::CaseName(paramInfo.param.what);
    });

// The quotes go only as a pair, and blanks are dropped inside them as well as behind: "`Maxtor  '
// " becomes "Maxtor". With the closing quote missing, the opening one is kept and just the
// trailing blank goes. Text without quotes passes unchanged.
TEST(FirewireDeviceListVendors, LoseTheQuotingAndTheBlanks) {
    EXPECT_EQ(DeviceListVendorName("`Linux OHCI-1394' "), "Linux OHCI-1394");
    EXPECT_EQ(DeviceListVendorName("`Maxtor  ' "), "Maxtor");
    EXPECT_EQ(DeviceListVendorName("Acme Disk"), "Acme Disk");
    EXPECT_EQ(DeviceListVendorName("`' "), "");
    EXPECT_EQ(DeviceListVendorName("   "), "");
    EXPECT_EQ(DeviceListVendorName("`Unterminated "), "`Unterminated");
}

TEST_F(FirewireDiscovery, TheListTellsTheCardsOwnNodeByItsStatus) {
    OhciController controller;
    controller.InstallPci(*backend);
    Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(component->devices.size(), 2u);
    // localNode has three values: 1 for the card's own node, 0 for another node, and -1, seen in
    // the next test, when the source does not say.
    EXPECT_EQ(DeviceAt(0).localNode, 1);
    EXPECT_EQ(DeviceAt(0).phyId, 0);
    EXPECT_EQ(DeviceAt(0).guid, "424fc0002de51021");
    EXPECT_EQ(DeviceAt(0).vendorName, "Linux OHCI-1394");
    EXPECT_EQ(DeviceAt(1).localNode, 0);
    EXPECT_EQ(DeviceAt(1).phyId, 1);
}

// The two facts fail independently. Without a status block the phy ID is still known but localNode
// is -1. With two cards the status still marks the local node, but phy ID 0 occurs on both buses,
// so it could be matched to the wrong one and is given up as -1. A single card keeps its phy ID
// even when its number is written out.
TEST_F(FirewireDiscovery, WhatTheListCannotTieToTheAdapterIsLeftUnknown) {
    const char* const node = "  Vendor ID: `A' [0x0]\n  Capabilities: 0x0\n";
    // Placed directly behind a node's lines, this block marks that node as the card's own.
    const char* const status = "  Host Node Status:\n";
    struct Case {
        const char* what;
        std::string list;
        int localNode0;
        int phyId0;
    };
    const Case cases[] = {
        {"no card shows its status: no node is known to be local",
         std::string("Node[00:1023]  GUID[1]:\n") + node + "Node[01:1023]  GUID[2]:\n" + node, -1,
         0},
        {"two cards: node numbers of two buses",
         std::string("Node[0-00:1023]  GUID[1]:\n") + node + status +
             "Node[1-00:1023]  GUID[2]:\n" + node + status,
         1, -1},
        {"one card, numbered", std::string("Node[0-00:1023]  GUID[1]:\n") + node + status, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the device of the previous case would remain in the set and DeviceAt(0)
        // could return that one.
        component->PurgeDevices();
        DiscoverText(c.list);
        ASSERT_FALSE(component->devices.empty());
        EXPECT_EQ(DeviceAt(0).localNode, c.localNode0);
        EXPECT_EQ(DeviceAt(0).phyId, c.phyId0);
    }
}

// ---- what the bus says of the listed nodes ----

struct BusIdentityCase {
    const char* what;
    // The self-ID packets of the bus, from which the speeds and the connections below must be
    // worked out.
    std::vector<std::uint32_t> packets;
    std::vector<std::string> speeds;                  // of fwDevice0, fwDevice1
    std::vector<std::vector<std::string>> interfaces; // name|caption|role, of each
};

void PrintTo(const BusIdentityCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireBusIdentity : public FirewireDiscovery,
                            public testing::WithParamInterface<BusIdentityCase> {};

TEST_P(FirewireBusIdentity, GivesEachListedNodeItsSpeedAndItsConnections) {
    const BusIdentityCase& c = GetParam();
    OhciController controller;
    controller.selfIds = fwsupport::SelfIdBuffer(c.packets);
    // Install and not InstallPci as in the tests above: this one needs the controller's self-ID
    // buffer, not just its place on the PCI bus.
    controller.Install(*backend);
    Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(component->devices.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const XmlObject record = DeviceAt(i).IDObject(false);
        EXPECT_EQ(fwsupport::RecordProperties(record)["speed"], c.speeds[i]);
        EXPECT_EQ(fwsupport::RecordInterfaces(record), c.interfaces[i]);
    }
}

// An interface entry reads from the device's own side. "fwDevice1|Port 0|parent" on fwDevice0
// means that its own port 0 leads to fwDevice1, which is its parent; fwDevice1 sees the same cable
// as its port 2, leading to a child. On the hub bus both disks reach the same peer, phy 2. In the
// last case the speeds survive although no connection can be paired.
INSTANTIATE_TEST_SUITE_P(
    Buses, FirewireBusIdentity,
    testing::Values(BusIdentityCase{"two nodes",
                                    fwbuses::twoNodeBus,
                                    {"S400", "S800"},
                                    {{"fwDevice1|Port 0|parent"}, {"fwDevice0|Port 2|child"}}},
                    // The hub has no configuration ROM, so no device: its phy ID names it.
                    BusIdentityCase{"both on a hub",
                                    fwbuses::hubBus,
                                    {"S800", "S800"},
                                    {{"phy 2|Port 0|parent"}, {"phy 2|Port 0|parent"}}},
                    // A tree that does not hold together gives no pairs, only what each node says
                    // of itself.
                    BusIdentityCase{
                        "samples packets", fwbuses::samplePackets, {"S800", "S800"}, {{}, {}}}),
    [](const testing::TestParamInfo<BusIdentityCase>& paramInfo) {
        return fwsupport::CaseName(paramInfo.param.what);
    });

TEST_F(FirewireDiscovery, InterfacesSayWhichPortOfThePeerTheyReach) {
    OhciController controller;
    controller.selfIds = fwsupport::SelfIdBuffer(fwbuses::twoNodeBus);
    controller.Install(*backend);
    Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(DeviceAt(1).interfaces.size(), 1u);
    // The description gives the far end's port while the caption gives the near one: this is port
    // 2 of fwDevice1, plugged into port 0 of fwDevice0.
    EXPECT_EQ(DeviceAt(1).interfaces[0].description, "Connected to port 0 of fwDevice0");
    EXPECT_EQ(DeviceAt(0).interfaces[0].description, "Connected to port 2 of fwDevice1");
}

// ---- sysfs, when the device list cannot be opened ----

using fwsysfs::Node;
using fwsysfs::PciForm;

// Adds a controller and a scratch sysfs tree to the base fixture. Tests fill the tree first and
// then call DiscoverSysfs, which hands over a list path that cannot be opened so that the tree is
// read.
class FirewireSysfsDiscovery : public FirewireDiscovery {
protected:
    FirewireSysfsDiscovery() { controller.InstallPci(*backend); }

    std::vector<Found> DiscoverSysfs() { return Discover(scratch::Path("no-such-device-list")); }

    OhciController controller; // the TI controller at 0000:05:04.0
    // Built after the base constructor has run, so its own mapping of /sys/ replaces the one to
    // the missing directory.
    fwsysfs::ScratchSysfs sysfs{*backend};
};

// The nodes are added out of order to show that the entry number decides, not the order of
// creation nor the spelling, which would put fw10 before fw2. Device names count positions and not
// entries: fw10 comes out as fwDevice4. Names such as fw1.0, fw01 and fwx are no nodes, even with
// a vendor_name inside.
TEST_F(FirewireSysfsDiscovery, NodesBecomeDevicesInNumericOrderAndUnitsAreLeftOut) {
    sysfs.AddNode({10, "Tenth", false});
    sysfs.AddNode({2, nullptr, false}); // no vendor_name
    sysfs.AddNode({0, "Linux OHCI-1394", true});
    sysfs.AddNode({1, "Maxtor  ", false});                                // the ROM's blanks stay
    sysfs.Write("bus/firewire/devices/fw1.0/specifier_id", "0x00609e\n"); // a unit
    sysfs.Write("bus/firewire/devices/fw01/vendor_name", "not a kernel name\n");
    sysfs.Write("bus/firewire/devices/fwx/vendor_name", "not a node\n");
    sysfs.Write("bus/firewire/devices/uevent", "");
    // Of an attribute with several lines, the first is taken.
    sysfs.Write("bus/firewire/devices/fw3/vendor_name", "First line\nsecond line\n");

    const auto found = DiscoverSysfs();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Firewire Device 1", "Linux OHCI-1394"},
        {"Firewire Device 2", "Maxtor  "},
        {"Firewire Device 3", ""},
        {"Firewire Device 4", "First line"},
        {"Firewire Device 5", "Tenth"},
    };
    // The entry path keeps the kernel's own number and the /sys prefix, not the scratch directory
    // that the backend maps it to. It is therefore resolved through the backend again when used.
    const unsigned entries[] = {0, 1, 2, 3, 10};
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].name, "fwDevice" + std::to_string(i));
        EXPECT_EQ(found[i].caption, expected[i].first);
        EXPECT_EQ(found[i].description, expected[i].second);
        EXPECT_EQ(DeviceAt(i).nodes, 0);
        // Where its configuration ROM test reads the node's ROM.
        EXPECT_EQ(DeviceAt(i).nodeEntryPath,
                  "/sys/bus/firewire/devices/fw" + std::to_string(entries[i]));
    }
}

// Covers the ways a node can name its card: an address file, a device link, a live link, or
// nothing. Node 2 names 06:00.0, so it gets that card's BAR0 and, as local node, fw1, the node on
// the same card with is_local set.
TEST_F(FirewireSysfsDiscovery, EachNodeSitsBehindTheAdapterOfItsOwnCard) {
    OhciController second; // a VIA controller on another bus
    second.address = {0, 6, 0, 0};
    second.vendorId = 0x1106;
    second.deviceId = 0x3044;
    second.baseAddress0 = 0xfe400000;
    second.InstallPci(*backend);
    sysfs.AddNode({0, "A", true, "0000:05:04.0", PciForm::AddressFile});
    sysfs.AddNode({1, "B", true, "0000:06:00.0", PciForm::DeviceLink});
    sysfs.AddNode({2, "C", false, "0000:06:00.0", PciForm::LiveLink});
    sysfs.AddNode({3, "D", false, "0000:05:04.0", PciForm::LiveLink});
    // A well-formed address is believed even when the PCI bus does not list it. The location is
    // kept and HasAdapter is true, but the tag stays "not found", BAR0 is 0 and there is no local
    // node to name.
    sysfs.AddNode({4, "E", false, "0001:0a:1f.7", PciForm::AddressFile}); // not on the bus
    sysfs.AddNode({5, "F", false, "", PciForm::None});

    ASSERT_EQ(DiscoverSysfs().size(), 6u);
    // Each device also keeps what its run needs of its card: where the kernel maps BAR0, and
    // the card's local node.
    struct Expected {
        AdapterLocation location;
        std::uint32_t tag;
        std::uint64_t bar0;
        const char* localNode;
    };
    const char* const fw0 = "/sys/bus/firewire/devices/fw0";
    const char* const fw1 = "/sys/bus/firewire/devices/fw1";
    const Expected expected[] = {
        {{0, 0, 5, 4, 0}, 0x104c8023, 0, fw0},
        {{0, 0, 6, 0, 0}, 0x11063044, 0xfe400000, fw1},
        {{0, 0, 6, 0, 0}, 0x11063044, 0xfe400000, fw1},
        {{0, 0, 5, 4, 0}, 0x104c8023, 0, fw0},
        {{1, 0, 0x0a, 0x1f, 7}, adapterTagNotFound, 0, ""},
        // naming none: the first OHCI controller, as the list has it
        {{0, 0, 5, 4, 0}, 0x104c8023, 0, fw0},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DeviceAt(i).adapterLocation, expected[i].location);
        EXPECT_EQ(DeviceAt(i).adapterTag, expected[i].tag);
        EXPECT_TRUE(DeviceAt(i).HasAdapter());
        // Compares with an optional that holds a value, so an unset adapterBar0 would fail even
        // where 0 is expected.
        EXPECT_EQ(DeviceAt(i).adapterBar0, std::optional<std::uint64_t>(expected[i].bar0));
        EXPECT_EQ(DeviceAt(i).localNodeEntryPath, expected[i].localNode);
    }
}

TEST_F(FirewireSysfsDiscovery, AddressesAreTakenInTheirOrderAndMustBeWellFormed) {
    // A pci-address file that names no address gives way to the device link, and a link
    // target's last address is the card's, not the bridge's above it.
    sysfs.AddNode({0, "A", false, "0000:06:00.0", PciForm::DeviceLink});
    // Replaces the address with one that lacks its domain. It no longer counts as an address, so
    // the device link created by AddNode decides and gives 06:00.0.
    sysfs.Write("bus/firewire/devices/fw0/pci-address", "05:04.0\n");
    sysfs.AddNode({1, "B", false, "0000:05:04.0", PciForm::AddressFile});
    // Names another card than the address file does. If the link were preferred, node 1 would land
    // on bus 6.
    sysfs.Link("../../../../devices/pci0000:00/0000:00:1c.0/0000:06:00.0",
               "bus/firewire/devices/fw1/device"); // the file comes first
    // Malformed addresses name nothing: the first OHCI controller is taken.
    const char* const malformed[] = {"0000:05:04.8",  "0000:05:20.0", "000:005:04.0",
                                     "0000:05:04.0x", "0000-05-04.0", "zzzz:05:04.0"};
    unsigned number = 2;
    // The address also serves as the vendor text, so a failing check can print which one it was
    // through the device's description.
    for (const char* address : malformed)
        sysfs.AddNode({number++, address, false, address, PciForm::AddressFile});

    ASSERT_EQ(DiscoverSysfs().size(), 2u + std::size(malformed));
    EXPECT_EQ(DeviceAt(0).adapterLocation, (AdapterLocation{0, 0, 6, 0, 0}));
    EXPECT_EQ(DeviceAt(1).adapterLocation, (AdapterLocation{0, 0, 5, 4, 0}));
    for (std::size_t i = 2; i < component->devices.size(); ++i)
        EXPECT_EQ(DeviceAt(i).adapterLocation, (AdapterLocation{0, 0, 5, 4, 0}))
            << DeviceAt(i).description;
}

TEST_F(FirewireSysfsDiscovery, NothingOutsideSysfsIsRead) {
    fwsysfs::ScratchSysfs outside(*backend); // a second tree, then mapped back to the first
    // Needed because constructing the second tree took over the /sys/ mapping. Without it,
    // discovery would read the outside tree as if it were sysfs.
    backend->SetPathPrefix("/sys/", sysfs.sysfs + "/");
    outside.Write("secret", "outside text\n");
    outside.AddNode({0, "Outside node", false});
    // An entry that leads out of sysfs is left out; an attribute that does counts as absent.
    sysfs.Link(outside.sysfs + "/bus/firewire/devices/fw0", "bus/firewire/devices/fw0");
    sysfs.AddNode({1, nullptr, false});
    sysfs.Link(outside.sysfs + "/secret", "bus/firewire/devices/fw1/vendor_name");
    sysfs.AddNode({2, "Inside", false});

    // Two devices remain of three entries: fw0 is dropped as a link to the outside, fw1 stays with
    // an empty description, fw2 is untouched.
    const auto found = DiscoverSysfs();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].description, "");
    EXPECT_EQ(found[1].description, "Inside");
}

// A node's attributes are the files in its own entry: a link, even to a file inside sysfs, is
// not one of them, and a FIFO reads as empty rather than waiting for a writer.
TEST_F(FirewireSysfsDiscovery, AttributesAreTheEntrysOwnFiles) {
    sysfs.AddNode({0, "Linux Firewire ", true});
    sysfs.Write("bus/firewire/devices/fw0/guid", "0x424FC0002DE51021\n");
    sysfs.AddNode({1, nullptr, false});
    sysfs.Link("../fw0/vendor_name", "bus/firewire/devices/fw1/vendor_name");
    sysfs.Link(sysfs.sysfs + "/bus/firewire/devices/fw0/guid", "bus/firewire/devices/fw1/guid");
    const std::string isLocal = sysfs.sysfs + "/bus/firewire/devices/fw1/is_local";
    // The regular file has to go first, as mkfifo fails when the name already exists.
    std::filesystem::remove(isLocal);
    ASSERT_EQ(mkfifo(isLocal.c_str(), 0600), 0);

    ASSERT_EQ(DiscoverSysfs().size(), 2u);
    EXPECT_EQ(DeviceAt(0).vendorName, "Linux Firewire");
    EXPECT_EQ(DeviceAt(1).vendorName, "");
    EXPECT_EQ(DeviceAt(1).guid, "");
    // The FIFO is present but reads as empty, which counts as "not local". A missing is_local
    // gives -1 instead, as a later test shows.
    EXPECT_EQ(DeviceAt(1).localNode, 0);
}

// The choice of source depends on whether the list opens, not on what it contains. Three sysfs
// nodes against two listed ones make a mix of the sources visible in the count.
TEST_F(FirewireSysfsDiscovery, ADeviceListThatOpensIsTheOnlySource) {
    sysfs.AddNode({0, "From sysfs", true});
    sysfs.AddNode({1, "From sysfs too", false});
    sysfs.AddNode({2, "And this", false});
    const auto found = Discover(fwsupport::FixturePath("ieee1394/devices-maxtor.txt"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].description, "`Linux OHCI-1394' ");
    EXPECT_EQ(found[1].description, "`Maxtor  ' ");
    // An empty list is still a list: no node on it, and sysfs is not asked.
    component->PurgeDevices();
    EXPECT_TRUE(DiscoverText("").empty());
}

TEST_F(FirewireSysfsDiscovery, DebugLinesTraceEachNode) {
    sysfs.AddNode({0, "Linux OHCI-1394", true});
    sysfs.AddNode({1, nullptr, false});
    fwsupport::DebugCapture debug;
    DiscoverSysfs();
    const std::string text = debug.Text();
    EXPECT_TRUE(debug.Contains("... opening " + sysfs.sysfs + "/bus/firewire/devices\n")) << text;
    EXPECT_TRUE(debug.Contains("Node found\nVendor found\n")) << text;
    EXPECT_TRUE(debug.Contains("node name= Linux OHCI-1394\n")) << text;
    // One string over several lines, so the order is checked too. No "Vendor found" stands between
    // the first two lines, because this node has no vendor_name, and its name is printed as empty.
    EXPECT_TRUE(debug.Contains("Node found\nDevice name changed from fwDevice2 to fwDevice1\n"
                               "node name= \n"))
        << text;
}

// The GUID loses its "0x" and is lower-cased, which gives the same form as the GUIDs of the device
// list. Text that is no number gives an empty GUID and does not cost the node its vendor or its
// locality.
TEST_F(FirewireSysfsDiscovery, NodeAttributesGiveTheGuidVendorAndLocality) {
    sysfs.AddNode({0, "Linux Firewire ", true});
    sysfs.Write("bus/firewire/devices/fw0/guid", "0x424FC0002DE51021\n");
    sysfs.AddNode({1, "Maxtor  ", false});
    sysfs.Write("bus/firewire/devices/fw1/guid", "not a guid\n");
    sysfs.AddNode({2, nullptr, false});
    // Without the file, and with no character device answering, nothing tells whether the node is
    // the card's own, hence -1 and not 0.
    std::filesystem::remove(sysfs.sysfs + "/bus/firewire/devices/fw2/is_local"); // before 3.6

    ASSERT_EQ(DiscoverSysfs().size(), 3u);
    EXPECT_EQ(DeviceAt(0).guid, "424fc0002de51021");
    EXPECT_EQ(DeviceAt(0).vendorName, "Linux Firewire");
    EXPECT_EQ(DeviceAt(0).localNode, 1);
    EXPECT_EQ(DeviceAt(1).guid, "");
    EXPECT_EQ(DeviceAt(1).vendorName, "Maxtor");
    EXPECT_EQ(DeviceAt(1).localNode, 0);
    EXPECT_EQ(DeviceAt(2).localNode, -1);
    EXPECT_EQ(DeviceAt(2).vendorName, "");
    // sysfs says nothing of phy IDs.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(DeviceAt(i).phyId, -1);
}

// sysfs names no phy IDs: each node's character device gives its node ID.
class FirewireSysfsBusIdentity : public FirewireSysfsDiscovery {
protected:
    FirewireSysfsBusIdentity() {
        sysfs.AddNode({0, "Linux OHCI-1394", true});
        sysfs.AddNode({1, "Maxtor", false});
        // The bus is read through the local node's topology map, as today's kernels allow.
        backend->onMemoryRead = [](std::uint64_t, std::size_t) {
            throw PhysicalMemoryRefused("/dev/mem: Operation not permitted");
        };
        // The address is the topology map's place in the node's register space: offset 0x1000 from
        // the base 0xFFFFF0000000. The quadlets are laid out big-endian, the byte order of the
        // bus.
        backend->SetFirewireBlock(
            "/dev/fw0", 0xFFFFF0001000ULL,
            fwsysfs::BigEndianBytes(fwsysfs::TopologyMapQuadlets(fwbuses::twoNodeBus)));
        // The lower six bits of a node ID are the phy ID and the upper ten the bus: 0xffc0 is phy
        // 0 and 0xffc1 phy 1, both on the local bus. Both states carry generation 3, so they
        // describe the same numbering of the bus.
        SetState(0, 0xffc0, 3);
        SetState(1, 0xffc1, 3);
    }

    // The local node ID is fixed at 0xffc0, so fw0 is the card's own node in every test here.
    // Calling this again for a number lets a test replace its state, as the bus reset tests do.
    void SetState(unsigned number, std::uint32_t nodeId, std::uint32_t generation) {
        FirewireBusState state;
        state.nodeId = nodeId;
        state.localNodeId = 0xffc0;
        state.generation = generation;
        backend->SetFirewireBusState("/dev/fw" + std::to_string(number), state);
    }

    // Each device's phy ID, speed property and interfaces, "phyId speed interface...".
    std::vector<std::string> Described() {
        std::vector<std::string> described;
        for (std::size_t i = 0; i < component->devices.size(); ++i) {
            const XmlObject record = DeviceAt(i).IDObject(false);
            // A device without a speed leaves the blank at the end of its text, so "-1 " stands
            // for an unknown phy ID, no speed and no interfaces.
            std::string text = std::to_string(DeviceAt(i).phyId) + " " +
                               fwsupport::RecordProperties(record)["speed"];
            for (const std::string& connection : fwsupport::RecordInterfaces(record))
                text += " " + connection;
            described.push_back(text);
        }
        return described;
    }
};

TEST_F(FirewireSysfsBusIdentity, CharacterDevicesTieTheNodesToTheBus) {
    ASSERT_EQ(DiscoverSysfs().size(), 2u);
    EXPECT_EQ(Described(), (std::vector<std::string>{"0 S400 fwDevice1|Port 0|parent",
                                                     "1 S800 fwDevice0|Port 2|child"}));
}

TEST_F(FirewireSysfsBusIdentity, ANodeThatCannotBeAskedIsNamedByItsPhyId) {
    // The disk is fw2 here, whose character device answers nothing.
    std::filesystem::remove_all(sysfs.sysfs + "/bus/firewire/devices/fw1");
    sysfs.AddNode({2, "Maxtor", false});
    ASSERT_EQ(DiscoverSysfs().size(), 2u);
    // The topology still shows a peer at phy 1, but no device could be tied to that number, so the
    // peer is named "phy 1". The disk itself is found and remains a device, without phy ID, speed
    // or interfaces.
    EXPECT_EQ(Described(), (std::vector<std::string>{"0 S400 phy 1|Port 0|parent", "-1 "}));
}

TEST_F(FirewireSysfsBusIdentity, AnswersOfTwoGenerationsTieNothing) {
    // Phy IDs may be handed out anew at a bus reset, so numbers from generations 3 and 4 cannot be
    // set against one another. Both nodes lose theirs, not just the one with the later answer.
    SetState(1, 0xffc1, 4); // a bus reset between the two answers
    ASSERT_EQ(DiscoverSysfs().size(), 2u);
    EXPECT_EQ(Described(), (std::vector<std::string>{"-1 ", "-1 "}));
    // Whether a node is the card's own does not depend on the generation.
    EXPECT_EQ(DeviceAt(0).localNode, 1);
}

TEST_F(FirewireSysfsBusIdentity, ABusResetWhileTheBusIsReadUndoesWhatItSaid) {
    // The reset happens during the read itself. Afterwards both nodes agree on generation 4, so
    // comparing them with each other would find nothing wrong; what gives the reset away is the
    // change from the generation 3 seen before the read.
    backend->onFirewireRead = [this](const std::string&, std::uint64_t, std::size_t) {
        SetState(0, 0xffc0, 4);
        SetState(1, 0xffc1, 4);
    };
    ASSERT_EQ(DiscoverSysfs().size(), 2u);
    EXPECT_EQ(Described(), (std::vector<std::string>{"-1 ", "-1 "}));
}

TEST_F(FirewireSysfsBusIdentity, WithoutIsLocalTheCharacterDeviceSaysWhichNodeIsLocal) {
    std::filesystem::remove(sysfs.sysfs + "/bus/firewire/devices/fw0/is_local");
    std::filesystem::remove(sysfs.sysfs + "/bus/firewire/devices/fw1/is_local");
    ASSERT_EQ(DiscoverSysfs().size(), 2u);
    // Decided by comparing the node's ID with the local node ID: for fw0 both are 0xffc0, while
    // fw1 has 0xffc1 and so gets 0.
    EXPECT_EQ(DeviceAt(0).localNode, 1);
    EXPECT_EQ(DeviceAt(1).localNode, 0);
}

// First a tree to which no node was added, then a mapping to a directory that does not exist. Both
// give an empty result and no exception.
TEST_F(FirewireSysfsDiscovery, NoSysfsEntriesGiveNoDevices) {
    EXPECT_TRUE(DiscoverSysfs().empty());
    backend->SetPathPrefix("/sys/", sysfs.root + "/absent/");
    EXPECT_TRUE(DiscoverSysfs().empty());
}

} // namespace
