/*
 * Builds the self-ID packets of whole buses from recorded first packets. Both fixtures list their
 * nodes for Bus, which numbers them and has fwsupport::SelfIdSequencePackets rewrite each one. The
 * list order therefore decides the phy IDs, and the root comes last.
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
        packets.insert(packets.end(), sequence.begin(), sequence.end());
    }
    return packets;
}

std::vector<std::uint32_t> BranchedChain() {
    using S = SelfIdPortStatus;
    const std::uint32_t threePortsGap5 = 0x8145cc5e;
    // The list index is the phy ID: moving an entry renumbers the nodes after it.
    return Bus({{tsb41ab1OnePort, {S::Parent}},
                {threePortsGap5, {S::Child, S::Parent, S::NotConnected}},
                {tsb41ab1OnePort, {S::Parent}},
                {threePortsGap5, {S::Child, S::NotConnected, S::Child}}});
}

std::vector<std::uint32_t> SlowHubBus() {
    using S = SelfIdPortStatus;
    const S n = S::NotConnected;
    return Bus({{xio2213ThreePorts, {S::Parent, n, n}},
                {xio2213ThreePorts, {S::Parent, n, n}},
                {tsb41lv06aSixPorts[0], {S::Child, S::Child, S::Parent, n, n, n}},
                {xio2213ThreePorts, {S::Parent, n, n}},
                {xio2213ThreePorts, {S::Child, S::Child, n}}});
}

} // namespace fwbuses
