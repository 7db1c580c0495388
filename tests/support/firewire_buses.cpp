/*
 * Builds a bus's self-ID packets from a list of nodes, numbering phy IDs from 0 by position, so a
 * tree is listed children first and root last.
 */
#include "tests/support/firewire_buses.h"

#include "tests/support/firewire_support.h"

namespace fwbuses {

std::vector<std::uint32_t> Bus(const std::vector<NodeSpec>& nodes) {
    std::vector<std::uint32_t> packets;
    unsigned phyId = 0;
    for (const NodeSpec& node : nodes) {
        const auto sequence =
            fwsupport::SelfIdSequencePackets(node.firstPacket, phyId++, node.ports);
        // The whole sequence is appended, since a node with many ports can need more than one
        // packet.
        packets.insert(packets.end(), sequence.begin(), sequence.end());
    }
    return packets;
}

std::vector<std::uint32_t> BranchedChain() {
    using S = SelfIdPortStatus;
    const std::uint32_t threePortsGap5 = 0x8145cc5e;
    return Bus({{tsb41ab1OnePort, {S::Parent}},
                {threePortsGap5, {S::Child, S::Parent, S::NotConnected}},
                {tsb41ab1OnePort, {S::Parent}},
                {threePortsGap5, {S::Child, S::NotConnected, S::Child}}});
}

} // namespace fwbuses
