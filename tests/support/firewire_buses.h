// Buses of the FireWire suites, each the self-ID packets of one bus reset (without check
// quadlets), made from first packets that real PHYs sent: the kernel's OHCI deserialisation
// test (the samples' two packets) and its packet serialisation test (a TSB41AB1 with one port,
// an XIO2213 with three, a TSB41LV06A with six). Where a bus needs other phy IDs or port
// statuses, only those fields are changed (fwsupport::SelfIdSequencePackets).
#pragma once

#include "fwformat/self_id.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fwbuses {

// The first packets as recorded.
inline constexpr std::uint32_t tsb41ab1OnePort = 0x80458c80;   // phy 0, parent on port 0, gap 5
inline constexpr std::uint32_t xio2213ThreePorts = 0x817fcc5e; // phy 1, child on port 2, gap 63
inline const std::vector<std::uint32_t> tsb41lv06aSixPorts = {0x803f8459, 0x80815000}; // no link
// The samples' two packets: phy 0 with no port connected (gap 63), phy 1 with a child on port 2
// (gap 5): no bus can be both.
inline const std::vector<std::uint32_t> samplePackets = {0x807fcc56, 0x8145cc5e};

// The TSB41AB1 under the samples' phy 1, unchanged: a consistent bus of two nodes, gap 5.
inline const std::vector<std::uint32_t> twoNodeBus = {tsb41ab1OnePort, 0x8145cc5e};

// The hub-bus fixture's packets: the adapter (phy 0) and a disk (phy 1) on a six-port hub
// without a link (phy 2, the root; its ports 0 and 1 are the children).
inline const std::vector<std::uint32_t> hubBus = {0x807fcc94, 0x817fcc96, 0x823f84f5, 0x82815000};

// The slow-hub fixtures' bus: two S800 nodes (phy 0, phy 1) behind the S400 six-port hub
// without a link (phy 2), and an S800 node (phy 3) beside it on the S800 local node, the root
// (phy 4: the hub on its port 0, phy 3 on its port 1). The S800 nodes are XIO2213 packets, the
// hub the TSB41LV06A sequence, with only phy IDs and port statuses put in; gap count 63.
std::vector<std::uint32_t> SlowHubBus();

// A chain of three levels and a second branch: phy 0 under phy 1 (port 0), phy 1 under the
// root phy 3 (port 0), phy 2 under the root (port 2). Gap 5 throughout.
std::vector<std::uint32_t> BranchedChain();

// The packets of nodes made one after another, each from a first packet with its phy ID and
// port statuses put in.
struct NodeSpec {
    std::uint32_t firstPacket;
    std::vector<SelfIdPortStatus> ports;
};
std::vector<std::uint32_t> Bus(const std::vector<NodeSpec>& nodes);

} // namespace fwbuses
