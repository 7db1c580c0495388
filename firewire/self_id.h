// The self-ID data that an OHCI controller collects at a bus reset: a header quadlet, then each
// self-ID packet followed by its inverted check quadlet. Port fields are read in the layout of
// a node's first self-ID packet.
#pragma once

#include <cstdint>
#include <vector>

// Status of one port in a self-ID packet.
enum class SelfIdPortStatus : std::uint8_t {
    NotPresent = 0,   // the PHY has no such port
    NotConnected = 1, // present but nothing is plugged in
    Parent = 2,       // connected to the node's parent
    Child = 3,        // connected to a child node
};

// A first self-ID packet carries the status of ports 0, 1 and 2.
inline constexpr unsigned SELF_ID_PORTS_PER_PACKET = 3;

inline constexpr std::uint32_t SELF_ID_PORT_STATUS_MASK = 0x3;
inline constexpr unsigned SELF_ID_PORT0_STATUS_SHIFT = 6; // port p sits at 6 - 2p

// The status of port (0 to 2) in a self-ID packet; any other port is not present.
inline constexpr SelfIdPortStatus self_id_get_port_status(std::uint32_t quadlet, unsigned port) {
    if (port >= SELF_ID_PORTS_PER_PACKET)
        return SelfIdPortStatus::NotPresent;
    unsigned shift = SELF_ID_PORT0_STATUS_SHIFT - 2 * port;
    return static_cast<SelfIdPortStatus>((quadlet >> shift) & SELF_ID_PORT_STATUS_MASK);
}

inline constexpr bool self_id_port_is_present(std::uint32_t quadlet, unsigned port) {
    return self_id_get_port_status(quadlet, port) != SelfIdPortStatus::NotPresent;
}

// The self-ID table of one bus reset as the port count test keeps it: the header and 63
// packet/check pairs.
inline constexpr unsigned SELF_ID_TABLE_QUADLETS = 128;

// Packets in a buffer of size quadlets: each follows the header as a packet/check pair.
inline constexpr unsigned self_id_buffer_packet_count(unsigned size) {
    return size == 0 ? 0 : (size - 1) / 2;
}

// Index of packet i in the buffer.
inline constexpr unsigned self_id_buffer_packet_index(unsigned packet) {
    return 1 + 2 * packet;
}

// The most packets the port count test looks at, whichever way it reads them.
inline constexpr unsigned SELF_ID_TABLE_PACKETS =
    self_id_buffer_packet_count(SELF_ID_TABLE_QUADLETS);

// The nodes and present ports of a bus, as the port count test has always counted them.
struct SelfIdTally {
    int nodes = 0; // every packet counts as a node, extended packets too
    int ports = 0; // the present ports among the three fields of each packet's lowest byte
};

inline constexpr int self_id_ports_present(std::uint32_t packet) {
    int ports = 0;
    for (unsigned port = 0; port < SELF_ID_PORTS_PER_PACKET; ++port) {
        if (self_id_port_is_present(packet, port))
            ++ports;
    }
    return ports;
}

// The one counting rule for self-ID packets however they were read (an OHCI self-ID buffer or a
// node's topology map): each packet one node, its port fields read in the layout of a first
// packet.
inline SelfIdTally self_id_count_ports(const std::vector<std::uint32_t>& packets) {
    SelfIdTally tally;
    for (std::uint32_t packet : packets) {
        ++tally.nodes;
        tally.ports += self_id_ports_present(packet);
    }
    return tally;
}
