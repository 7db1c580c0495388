// Which node is the local one: the node of the card that the bus is reached through, as
// opposed to the other nodes on its bus. The Linux FireWire subsystem says so in two places,
// and the one rule below reads them in this order:
//   - the node entry's is_local attribute (Linux 3.6 and later, drivers/firewire/core-device.c):
//     "1" for the local node, "0" for any other, blanks and the line end around it allowed;
//   - on kernels without is_local, the bus reset event that FW_CDEV_IOC_GET_INFO answers on the
//     node's character device: the local node is the one whose node_id is the event's
//     local_node_id.
// Discovery, the bus reading and the replayed machine all decide with firewire_node_is_local.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What the node's bus reset event says of the node and of its card's local node.
struct FirewireNodeIds {
    std::uint32_t nodeId;
    std::uint32_t localNodeId;
};

// Whether an is_local attribute's text says "local".
inline bool firewire_is_local_text(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return false;
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1) == "1";
}

// The rule: isLocal is what the node's is_local attribute says (firewire_is_local_text), none
// where the entry has no such attribute; busReset what its bus reset event says, none where it
// could not be asked. Answers none where neither says.
inline std::optional<bool> firewire_node_is_local(std::optional<bool> isLocal,
                                                  std::optional<FirewireNodeIds> busReset) {
    if (isLocal)
        return isLocal;
    if (busReset)
        return busReset->nodeId == busReset->localNodeId;
    return std::nullopt;
}
