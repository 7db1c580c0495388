// Self-ID packets as IEEE 1394 defines them, and the self-ID data that an OHCI controller
// collects at a bus reset: a header quadlet, then each self-ID packet followed by its inverted
// check quadlet. Every field of a packet has a named accessor; a node's packets are read
// together as one sequence in fwformat/self_id_sequence.h.
#pragma once

#include <cstdint>

// Status of one port in a self-ID packet.
enum class SelfIdPortStatus : std::uint8_t {
    NotPresent = 0,   // the PHY has no such port
    NotConnected = 1, // present but nothing is plugged in
    Parent = 2,       // connected to the node's parent
    Child = 3,        // connected to a child node
};

// ---- Fields that every self-ID packet carries ----

// Bits 31-30 say what kind of PHY packet a quadlet is; 0b10 is a self-ID packet.
inline constexpr std::uint32_t SELF_ID_PACKET_IDENTIFIER_MASK = 0xC0000000;
inline constexpr unsigned SELF_ID_PACKET_IDENTIFIER_SHIFT = 30;
inline constexpr unsigned SELF_ID_PACKET_IDENTIFIER_SELF_ID = 2;
inline constexpr std::uint32_t SELF_ID_PHY_ID_MASK = 0x3F000000;
inline constexpr unsigned SELF_ID_PHY_ID_SHIFT = 24;
inline constexpr std::uint32_t SELF_ID_EXTENDED = 0x00800000;
inline constexpr std::uint32_t SELF_ID_MORE_PACKETS = 0x00000001;

inline constexpr unsigned self_id_get_packet_identifier(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_PACKET_IDENTIFIER_MASK) >> SELF_ID_PACKET_IDENTIFIER_SHIFT;
}

// The physical ID of the node that sent the packet.
inline constexpr unsigned self_id_get_phy_id(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_PHY_ID_MASK) >> SELF_ID_PHY_ID_SHIFT;
}

// Clear in a node's first packet, set in each extended packet that follows it.
inline constexpr bool self_id_is_extended(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_EXTENDED) != 0;
}

// Another packet of the same node follows this one.
inline constexpr bool self_id_has_more_packets(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_MORE_PACKETS) != 0;
}

// ---- The first packet of a node (packet zero) ----

inline constexpr std::uint32_t SELF_ID_ZERO_LINK_ACTIVE = 0x00400000;
inline constexpr std::uint32_t SELF_ID_ZERO_GAP_COUNT_MASK = 0x003F0000;
inline constexpr unsigned SELF_ID_ZERO_GAP_COUNT_SHIFT = 16;
inline constexpr std::uint32_t SELF_ID_ZERO_SPEED_MASK = 0x0000C000;
inline constexpr unsigned SELF_ID_ZERO_SPEED_SHIFT = 14;
inline constexpr std::uint32_t SELF_ID_ZERO_CONTENDER = 0x00000800;
inline constexpr std::uint32_t SELF_ID_ZERO_POWER_CLASS_MASK = 0x00000700;
inline constexpr unsigned SELF_ID_ZERO_POWER_CLASS_SHIFT = 8;
inline constexpr std::uint32_t SELF_ID_ZERO_INITIATED_RESET = 0x00000002;

// The node's link layer is active: it can take part in transactions.
inline constexpr bool self_id_zero_is_link_active(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_ZERO_LINK_ACTIVE) != 0;
}

// The node's gap count; on a well-configured bus every node shows the same.
inline constexpr unsigned self_id_zero_get_gap_count(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_ZERO_GAP_COUNT_MASK) >> SELF_ID_ZERO_GAP_COUNT_SHIFT;
}

// The PHY's speed code: 0 S100, 1 S200, 2 S400, 3 S800 and faster (a 1394b PHY).
inline constexpr unsigned self_id_zero_get_speed(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_ZERO_SPEED_MASK) >> SELF_ID_ZERO_SPEED_SHIFT;
}

// The node competes to become isochronous resource manager.
inline constexpr bool self_id_zero_is_contender(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_ZERO_CONTENDER) != 0;
}

// The power class code (what the node draws from or gives to the cable).
inline constexpr unsigned self_id_zero_get_power_class(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_ZERO_POWER_CLASS_MASK) >> SELF_ID_ZERO_POWER_CLASS_SHIFT;
}

// This node's PHY started the bus reset.
inline constexpr bool self_id_zero_is_initiated_reset(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_ZERO_INITIATED_RESET) != 0;
}

// A first self-ID packet carries the status of ports 0, 1 and 2.
inline constexpr unsigned SELF_ID_PORTS_PER_PACKET = 3;

inline constexpr std::uint32_t SELF_ID_PORT_STATUS_MASK = 0x3;
inline constexpr unsigned SELF_ID_PORT0_STATUS_SHIFT = 6; // port p sits at 6 - 2p

// The status of port (0 to 2) in a first self-ID packet; any other port is not present.
inline constexpr SelfIdPortStatus self_id_get_port_status(std::uint32_t quadlet, unsigned port) {
    if (port >= SELF_ID_PORTS_PER_PACKET)
        return SelfIdPortStatus::NotPresent;
    unsigned shift = SELF_ID_PORT0_STATUS_SHIFT - 2 * port;
    return static_cast<SelfIdPortStatus>((quadlet >> shift) & SELF_ID_PORT_STATUS_MASK);
}

inline constexpr bool self_id_port_is_present(std::uint32_t quadlet, unsigned port) {
    return self_id_get_port_status(quadlet, port) != SelfIdPortStatus::NotPresent;
}

// ---- Extended packets ----

// A node with more than three ports sends up to three extended packets after its first,
// numbered 0, 1 and 2; extended packet n holds ports 3 + 8n to 10 + 8n.
inline constexpr std::uint32_t SELF_ID_EXTENDED_SEQUENCE_MASK = 0x00700000;
inline constexpr unsigned SELF_ID_EXTENDED_SEQUENCE_SHIFT = 20;
inline constexpr unsigned SELF_ID_EXTENDED_PACKETS_MAX = 3;
inline constexpr unsigned SELF_ID_PORTS_PER_EXTENDED_PACKET = 8;
inline constexpr unsigned SELF_ID_EXTENDED_PORT0_STATUS_SHIFT = 16; // slot s sits at 16 - 2s

// The sequence number n of an extended packet.
inline constexpr unsigned self_id_extended_get_sequence(std::uint32_t quadlet) {
    return (quadlet & SELF_ID_EXTENDED_SEQUENCE_MASK) >> SELF_ID_EXTENDED_SEQUENCE_SHIFT;
}

// The status of the port in slot (0 to 7) of an extended packet, port 3 + 8n + slot of the
// node; any other slot is not present.
inline constexpr SelfIdPortStatus self_id_extended_get_port_status(std::uint32_t quadlet,
                                                                   unsigned slot) {
    if (slot >= SELF_ID_PORTS_PER_EXTENDED_PACKET)
        return SelfIdPortStatus::NotPresent;
    unsigned shift = SELF_ID_EXTENDED_PORT0_STATUS_SHIFT - 2 * slot;
    return static_cast<SelfIdPortStatus>((quadlet >> shift) & SELF_ID_PORT_STATUS_MASK);
}

// ---- The OHCI self-ID buffer ----

// The self-ID table of one bus reset as the port count test keeps it: as many quadlets as
// SelfIDCount's selfIDSize can name (the controller's buffer is 2 KiB), so that a full bus of
// nodes with extended packets fits.
inline constexpr unsigned SELF_ID_TABLE_QUADLETS = 511;

// Packets in a buffer of size quadlets: each follows the header as a packet/check pair.
inline constexpr unsigned self_id_buffer_packet_count(unsigned size) {
    return size == 0 ? 0 : (size - 1) / 2;
}

// Index of packet i in the buffer, and of its check quadlet.
inline constexpr unsigned self_id_buffer_packet_index(unsigned packet) {
    return 1 + 2 * packet;
}

inline constexpr unsigned self_id_buffer_check_index(unsigned packet) {
    return self_id_buffer_packet_index(packet) + 1;
}

// A buffer of size quadlets ends in a packet without its check quadlet: the controller always
// writes both, so a quadlet went missing.
inline constexpr bool self_id_buffer_has_lone_packet(unsigned size) {
    return size > 1 && size % 2 == 0;
}

// The check quadlet a controller writes after each packet is the packet's bitwise inverse.
inline constexpr bool self_id_buffer_check_matches(std::uint32_t packet, std::uint32_t check) {
    return check == static_cast<std::uint32_t>(~packet);
}
