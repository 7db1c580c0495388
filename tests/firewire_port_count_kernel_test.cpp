// The port count test on a machine of today's kind (physical memory refused, the nodes in
// sysfs), its topology map read through the live request code from a kernel of the tests' own
// that answers /dev/fwN as drivers/firewire/core-cdev.c does: bus resets under the reads.
#include "firewire/firewire_device.h"
#include "firewire/port_count_test.h"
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
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

using S = SelfIdPortStatus;

const std::vector<std::uint32_t> samplePackets = {0x807fcc56, 0x8145cc5e};

// The two-node sample's topology map, as captured.
std::vector<std::uint8_t> SampleMap() {
    std::ifstream file(std::string(TC_SOURCE_DIR) +
                           "/samples/machines/two-node-bus-sysfs/topology-map.bin",
                       std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The map a card keeps after a reset: the map's generation counts every update.
std::vector<std::uint8_t> MapAfterReset(const std::vector<std::uint32_t>& packets,
                                        std::uint32_t generation) {
    return fwsysfs::BigEndianBytes(fwsysfs::TopologyMapQuadlets(packets, generation));
}

// The same bus come back after one more reset, at each reset from the kernel's generation on.
void SameBusAgain(fwcdev::FakeKernel& kernel) {
    kernel.BusReset(MapAfterReset(samplePackets, kernel.generation + 1));
}

class PortCountThroughTheKernel : public testing::Test {
protected:
    PortCountThroughTheKernel() {
        sysfs.AddNode({0, "Linux OHCI-1394", true});
        sysfs.AddNode({1, "Maxtor  ", false});
        backend->onMemoryRead = [](std::uint64_t, std::size_t) {
            throw PhysicalMemoryRefused("/dev/mem: Operation not permitted");
        };
        kernel().AddNode("/dev/fw0", {0xFFC0});
        kernel().AddNode("/dev/fw1", {0xFFC1});
        kernel().SetTopologyMap(SampleMap());
        controller.Install(*backend);
        device = fwsupport::MakeDevice(controller);
        test = new PortCountTest(device.get(), "PortCountTest");
        device->AddTest(test);
    }

    fwcdev::FakeKernel& kernel() { return backend->kernel; }

    fwsupport::RunOutcome Run() {
        return fwsupport::RunTest(
            *test, "<runTest device=\"fwDevice0\" test=\"PortCountTest\" retries=\"0\"/>");
    }

    fwsupport::ScopedBackend<fwcdev::SeamBackend> backend;
    fwsysfs::ScratchSysfs sysfs{*backend};
    fwsupport::OhciController controller;
    std::unique_ptr<FirewireDevice> device;
    PortCountTest* test = nullptr; // owned by device
};

struct ResetCase {
    const char* name;
    std::function<void(fwcdev::FakeKernel&)> arrange;
    const char* errorKey; // "" when the try passes
    const char* detail;
    std::vector<const char*> debugLines;
    std::vector<std::uint32_t> lengths; // of the requests, in the order sent
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class PortCountBusResets : public PortCountThroughTheKernel,
                           public testing::WithParamInterface<ResetCase> {};

TEST_P(PortCountBusResets, AreReadAgainUpToThreeAttempts) {
    const ResetCase& c = GetParam();
    if (c.arrange)
        c.arrange(kernel());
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
    for (const fwcdev::SentRequest& sent : kernel().requests) {
        EXPECT_EQ(sent.devicePath, "/dev/fw0");
        EXPECT_EQ(sent.offset, 0xFFFFF0001000ULL);
        lengths.push_back(sent.length);
    }
    EXPECT_EQ(lengths, c.lengths);
}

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
        return std::string(paramInfo.param.name);
    });

} // namespace
