// The port count test on a machine of today's kind (physical memory refused, the nodes in
// sysfs), its topology map read through the live request code from a kernel of the tests' own
// that answers /dev/fwN as drivers/firewire/core-cdev.c does: bus resets under the reads.
#include "firewire/firewire_device.h"
#include "firewire/port_count.h"
#include "framework/hardware.h"
#include "framework/xmldef.h"
#include "tests/support/firewire_cdev_support.h"
#include "tests/support/firewire_support.h"
#include "tests/support/firewire_sysfs_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

using S = SelfIdPortStatus;

// Phy IDs 0 and 1 with three present ports each, so a map rebuilt from these two packets still
// gives Nodes = 2 and Ports = 6.
const std::vector<std::uint32_t> samplePackets = {0x807fcc56, 0x8145cc5e};

// The two-node sample's topology map, as captured.
std::vector<std::uint8_t> SampleMap() {
    // A file that cannot be opened raises nothing here: the stream just yields no bytes and the
    // map comes back empty, so a missing sample shows up later as a failed read of the map.
    std::ifstream file(std::string(TC_SOURCE_DIR) +
                           "/samples/machines/two-node-bus-sysfs/topology-map.bin",
                       std::ios::binary);
    // Stream buffer iterators hand over raw bytes without skipping whitespace. The braces pick the
    // vector's range constructor, since an iterator does not convert to a byte.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The map a card keeps after a reset: the map's generation counts every update.
std::vector<std::uint8_t> MapAfterReset(const std::vector<std::uint32_t>& packets,
                                        std::uint32_t generation) {
    // The map is built as host-order quadlets and then turned into the big-endian bytes that a
    // node answers with on the bus.
    return fwsysfs::BigEndianBytes(fwsysfs::TopologyMapQuadlets(packets, generation));
}

// The same bus come back after one more reset, at each reset from the kernel's generation on.
void SameBusAgain(fwcdev::FakeKernel& kernel) {
    // The argument is worked out before BusReset runs, so it starts from the generation still in
    // force: with the sample at generation 6, the first reset leaves a map that says 7, the next
    // one 8.
    kernel.BusReset(MapAfterReset(samplePackets, kernel.generation + 1));
}

// Open to the table cases that arrange the machine.
class PortCountThroughTheKernel : public testing::Test {
public:
    // Sets up a machine on which the test should pass with 6 ports. Table cases then change single
    // parts of it before Run, so whatever a case leaves alone is as arranged here.
    PortCountThroughTheKernel() {
        // The last field becomes the entry's is_local: fw0 is the adapter's own node, fw1 the
        // disk.
        sysfs.AddNode({0, "Linux OHCI-1394", true});
        sysfs.AddNode({1, "Maxtor  ", false});
        // The exception's type matters: PhysicalMemoryRefused is what sends the test on to the
        // topology map. Another failure of a memory read would end the try with its own error and
        // no request would reach the kernel.
        backend->onMemoryRead = [](std::uint64_t, std::size_t) {
            throw PhysicalMemoryRefused("/dev/mem: Operation not permitted");
        };
        // The node IDs decide which node is local once is_local is gone: a node is the local one
        // when its own ID equals the local_node_id in its bus reset event, here 0xFFC0.
        kernel().AddNode("/dev/fw0", {0xFFC0});
        kernel().AddNode("/dev/fw1", {0xFFC1});
        kernel().SetTopologyMap(SampleMap());
        controller.Install(*backend);
        device = fwsupport::MakeDevice(controller);
        // AddTest hands the test to the device, so the fixture keeps a plain pointer that lives as
        // long as the device does.
        test = new PortCountTest(device.get(), "PortCountTest");
        device->AddTest(test);
    }

    fwcdev::FakeKernel& kernel() { return backend->kernel; }

    // With retries at 0 the run loop makes one try. The attempts the cases count are therefore the
    // map reader's own three inside that try, and the request lists do not double.
    fwsupport::RunOutcome Run() {
        return fwsupport::RunTest(
            *test, "<runTest device=\"fwDevice0\" test=\"PortCountTest\" retries=\"0\"/>");
    }

    // Declared first because sysfs is built on it; members are destroyed in reverse order, so the
    // backend also outlives the scratch tree and the device.
    fwsupport::ScopedBackend<fwcdev::SeamBackend> backend;
    fwsysfs::ScratchSysfs sysfs{*backend};
    fwsupport::OhciController controller;
    std::unique_ptr<FirewireDevice> device;
    PortCountTest* test = nullptr; // owned by device
};

// One pattern of bus resets, with the outcome of the try and the exact requests it should cost.
struct ResetCase {
    const char* name;
    // Hooks the resets into the fake kernel before the run; null leaves the bus quiet.
    std::function<void(fwcdev::FakeKernel&)> arrange;
    const char* errorKey; // "" when the try passes
    const char* detail;
    // Pieces looked for in the debug text one by one; their order is not checked.
    std::vector<const char*> debugLines;
    std::vector<std::uint32_t> lengths; // of the requests, in the order sent
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages in place of the object's bytes.
void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class PortCountBusResets : public PortCountThroughTheKernel,
                           public testing::WithParamInterface<ResetCase> {};

// Arranges the resets, runs one try and compares the verdict, the debug text and the list of
// requests. The list shows how many attempts were made and where each one stopped.
TEST_P(PortCountBusResets, AreReadAgainUpToThreeAttempts) {
    const ResetCase& c = GetParam();
    // Calling an empty std::function throws, and the quiet case has none.
    if (c.arrange)
        c.arrange(kernel());
    // Has to exist before Run, as the lines are written during the run.
    fwsupport::DebugCapture debug;
    const fwsupport::RunOutcome outcome = Run();
    const bool passes = std::string(c.errorKey).empty();
    EXPECT_EQ(outcome.state, passes ? xmldef::passed : xmldef::failed) << outcome.xml;
    EXPECT_EQ(outcome.errorKey, c.errorKey);
    EXPECT_THAT(outcome.errorDetail, HasSubstr(c.detail));
    for (const char* line : c.debugLines)
        EXPECT_THAT(debug.Text(), HasSubstr(line));
    // Each attempt asks for the header and generation (8 bytes) first, then for the whole map.
    std::vector<std::uint32_t> lengths;
    // Requests that failed in a reset are recorded too, so an attempt cut short still shows in the
    // lengths.
    for (const fwcdev::SentRequest& sent : kernel().requests) {
        EXPECT_EQ(sent.devicePath, "/dev/fw0");
        EXPECT_EQ(sent.offset, 0xFFFFF0001000ULL);
        lengths.push_back(sent.length);
    }
    // Compares the whole sequence, so one attempt too many fails as surely as one too few.
    EXPECT_EQ(lengths, c.lengths);
}

// The second length follows from the header: the sample's length field is 4, and the header
// quadlet comes on top, so (1 + 4) * 4 = 20 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sample, PortCountBusResets,
    testing::Values(
        ResetCase{"NoReset",
                  nullptr,
                  "",
                  "",
                  {"Topology map: generation 6, node_count 2, self_id_count 2\n",
                   "Topology map read on attempt 1 of 3\n", "Nodes = 2\n",
                   "Ports = 6, MinPorts = 2\n"},
                  {8, 20}},
        ResetCase{"ResetBetweenTheReads",
                  [](fwcdev::FakeKernel& k) {
                      // The index counts requests from 0, so the reset falls after the header's
                      // answer and before the whole map is asked for. The second read then meets a
                      // map of generation 7 whose CRC is not the one in the header. Attempt 2
                      // sends requests 1 + 1 = 2 and 3, which the hook leaves alone.
                      k.afterRequest = [](fwcdev::FakeKernel& again, std::size_t sent) {
                          if (sent == 0)
                              SameBusAgain(again);
                      };
                  },
                  "",
                  "",
                  {"Topology map attempt 1 of 3: Topology map CRC mismatch: /dev/fw0: changed "
                   "between the reads, from length 4, CRC 0xC201, generation 6 to length 4, CRC ",
                   "Topology map read on attempt 2 of 3\n",
                   "Topology map: generation 7, node_count 2, self_id_count 2\n", "Nodes = 2\n",
                   "Ports = 6, MinPorts = 2\n"},
                  {8, 20, 8, 20}},
        ResetCase{"ResetUnderTheWholeMapRead",
                  [](fwcdev::FakeKernel& k) {
                      // Here the reset strikes while request 1, the whole map, is under way, so
                      // the kernel fails the request itself and there is no second header to
                      // compare.
                      k.beforeRequest = [](fwcdev::FakeKernel& again, std::size_t sent) {
                          if (sent == 1)
                              SameBusAgain(again);
                      };
                  },
                  "",
                  "",
                  {"Topology map attempt 1 of 3: FireWire request failed: /dev/fw0: bus reset "
                   "during the request (response code 19)\n",
                   "Topology map read on attempt 2 of 3\n", "Nodes = 2\n",
                   "Ports = 6, MinPorts = 2\n"},
                  {8, 20, 8, 20}},
        // A node plugged in: the map grows, and the next attempt counts the new bus.
        ResetCase{
            "NodeAddedBetweenTheReads",
            [](fwcdev::FakeKernel& k) {
                // The third packet has one present port, which makes 6 + 1 = 7 ports, and
                // lengthens the map from 4 to 5 quadlets. Attempt 1 still asks for 20 bytes, as
                // its header said 4; attempt 2 asks for (1 + 5) * 4 = 24.
                k.afterRequest = [](fwcdev::FakeKernel& again, std::size_t sent) {
                    if (sent == 0)
                        again.BusReset(MapAfterReset(
                            {samplePackets[0], samplePackets[1],
                             fwsupport::SelfIdPacket(2, S::Parent, S::NotPresent, S::NotPresent)},
                            7));
                };
            },
            "",
            "",
            {"Topology map attempt 1 of 3: Topology map length is invalid: /dev/fw0: "
             "changed between the reads, from length 4",
             "Topology map read on attempt 2 of 3\n", "Nodes = 3\n", "Ports = 7, MinPorts = 2\n"},
            {8, 20, 8, 24}},
        ResetCase{"ThreeResetsBetweenTheReads",
                  [](fwcdev::FakeKernel& k) {
                      // With two requests an attempt, the even indexes 0, 2 and 4 are the three
                      // header reads, so no attempt gets a matching pair. The error of the last
                      // attempt becomes the try's error.
                      k.afterRequest = [](fwcdev::FakeKernel& again, std::size_t sent) {
                          if (sent % 2 == 0)
                              SameBusAgain(again);
                      };
                  },
                  "Topology map CRC mismatch",
                  "/dev/fw0: changed between the reads, from length 4, CRC ",
                  {"Topology map attempt 3 of 3: Topology map CRC mismatch",
                   "Topology map not read in 3 attempts\n"},
                  {8, 20, 8, 20, 8, 20}},
        ResetCase{"ThreeResetsUnderTheRequests",
                  [](fwcdev::FakeKernel& k) {
                      // A reset before the header request fails that request, and the attempt ends
                      // without asking for the whole map: three requests of 8 bytes and none of
                      // 20.
                      k.beforeRequest = [](fwcdev::FakeKernel& again, std::size_t) {
                          SameBusAgain(again);
                      };
                  },
                  "FireWire request failed",
                  "/dev/fw0: bus reset during the request (response code 19)",
                  {"Topology map attempt 1 of 3: FireWire request failed",
                   "Topology map attempt 3 of 3: FireWire request failed",
                   "Topology map not read in 3 attempts\n"},
                  {8, 8, 8}}),
    [](const testing::TestParamInfo<ResetCase>& paramInfo) {
        // GoogleTest allows only letters, digits and underscores in these names, so a new case
        // needs a name that fits as it stands.
        return std::string(paramInfo.param.name);
    });

// ---- the local node on kernels without is_local (2.6.37 to 3.5) ----

// The sample's bus with the disk as fw0 and the adapter's own node as fw1.
void DiskFirst(PortCountThroughTheKernel& fixture) {
    // Replaces the node IDs the fixture gave, not the sysfs entries: is_local still reads 1 for
    // fw0. A case that uses this has to remove or rewrite is_local as well.
    fixture.kernel().AddNode("/dev/fw0", {0xFFC1});
    fixture.kernel().AddNode("/dev/fw1", {0xFFC0});
}

void WithoutIsLocal(PortCountThroughTheKernel& fixture) {
    // Without these files the local node can be found only by asking the device nodes themselves.
    fixture.sysfs.Remove("bus/firewire/devices/fw0/is_local");
    fixture.sysfs.Remove("bus/firewire/devices/fw1/is_local");
}

// One way for the kernel to tell, or not tell, which node is local, and how many questions it
// takes to find out.
struct LocalNodeCase {
    const char* name;
    std::function<void(PortCountThroughTheKernel&)> arrange;
    const char* errorKey;   // "" when the try passes
    const char* mapDevice;  // whose map is read; "" when none is
    std::size_t busQueries; // GET_INFO calls that asked for the bus, the map's reads apart
    const char* debugLine;
};

void PrintTo(const LocalNodeCase& c, std::ostream* os) {
    *os << c.name;
}

class PortCountLocalNode : public PortCountThroughTheKernel,
                           public testing::WithParamInterface<LocalNodeCase> {};

// Checks whose map was read and by how many queries the node was found.
TEST_P(PortCountLocalNode, IsTheOneTheKernelNamesLocal) {
    const LocalNodeCase& c = GetParam();
    c.arrange(*this);
    fwsupport::DebugCapture debug;
    const fwsupport::RunOutcome outcome = Run();
    EXPECT_EQ(outcome.errorKey, c.errorKey) << outcome.xml;
    // A set, because the header and the whole map are two requests to one device; a second path in
    // it would mean that another node's map was read too.
    std::set<std::string> mapDevices;
    for (const fwcdev::SentRequest& sent : kernel().requests)
        mapDevices.insert(sent.devicePath);
    EXPECT_EQ(mapDevices, std::string(c.mapDevice).empty() ? std::set<std::string>{}
                                                           : std::set<std::string>{c.mapDevice});
    // A map request opens its device and asks GET_INFO as well, so those are added to the search's
    // own queries: 2 + 2 = 4 when both nodes are asked and the map is then read, 2 + 0 = 2 when no
    // local node is found.
    EXPECT_EQ(kernel().clientVersions.size(), c.busQueries + kernel().requests.size());
    EXPECT_THAT(debug.Text(), HasSubstr(c.debugLine));
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, PortCountLocalNode,
    testing::Values(
        LocalNodeCase{"FoundByItsBusResetEvent",
                      [](PortCountThroughTheKernel& fixture) {
                          // fw0 now answers 0xFFC1 against a local_node_id of 0xFFC0 and is passed
                          // over; fw1 answers 0xFFC0 and is taken, after two queries.
                          DiskFirst(fixture);
                          WithoutIsLocal(fixture);
                      },
                      "", "/dev/fw1", 2,
                      "firewire: /sys/bus/firewire/devices/fw1 has no is_local; its bus reset "
                      "event: node_id 0xFFC0, local_node_id 0xFFC0\n"},
        LocalNodeCase{"NodeThatCannotBeAskedIsPassedOver",
                      [](PortCountThroughTheKernel& fixture) {
                          WithoutIsLocal(fixture);
                          // The open of fw0 fails with EACCES before GET_INFO can be sent, so the
                          // one query counted is fw1's.
                          fixture.kernel().AddNode("/dev/fw0", {0xFFC1, 2, true, EACCES});
                          fixture.kernel().AddNode("/dev/fw1", {0xFFC0});
                      },
                      "", "/dev/fw1", 1,
                      "firewire: /sys/bus/firewire/devices/fw0 has no is_local and cannot be "
                      "asked: /dev/fw0: Permission denied\n"},
        LocalNodeCase{"NoNodeAnswersAsLocal",
                      [](PortCountThroughTheKernel& fixture) {
                          WithoutIsLocal(fixture);
                          // Matches neither 0xFFC0 nor 0xFFC1: both nodes are asked, neither is
                          // taken, and no map request goes out.
                          fixture.kernel().localNodeId = 0xFFC2; // a card whose node has no entry
                      },
                      "No local FireWire node", "", 2, "local_node_id 0xFFC2\n"},
        // Where is_local is there it is taken as it reads; the nodes are not asked.
        LocalNodeCase{"IsLocalWherePresent",
                      [](PortCountThroughTheKernel& fixture) {
                          // Swaps the node IDs first, so that the is_local values written below
                          // agree with them.
                          DiskFirst(fixture);
                          fixture.sysfs.Write("bus/firewire/devices/fw0/is_local", "0\n");
                          fixture.sysfs.Write("bus/firewire/devices/fw1/is_local", "1\n");
                      },
                      "", "/dev/fw1", 0, "Reading the topology map of /dev/fw1\n"}),
    [](const testing::TestParamInfo<LocalNodeCase>& paramInfo) {
        return std::string(paramInfo.param.name);
    });

} // namespace
