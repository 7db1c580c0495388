// The TOPOLOGY_MAP register of a FireWire node (IEEE 1394, in the CSR layout of IEEE 1212):
// the self-ID packets of the last bus reset as the node keeps them. Quadlet 0 holds the
// length (the number of quadlets after it) and their CRC, quadlet 1 a generation that counts
// the map's updates, quadlet 2 the node count and the self-ID count, and the self-ID packets
// follow, without the inverted check quadlets that an OHCI self-ID buffer carries. On the bus
// the quadlets are big-endian.
#pragma once

#include "fwformat/ieee1212_crc.h"

#include <cstddef>
#include <cstdint>

// Where the map sits in the node's CSR space: the register space starts at 0xFFFFF0000000,
// the map at 0x1000 into it, and it spans 256 quadlets.
inline constexpr std::uint64_t CSR_REGISTER_BASE = 0xFFFFF0000000ULL;
inline constexpr std::uint64_t CSR_TOPOLOGY_MAP = 0x1000;
inline constexpr std::uint64_t CSR_TOPOLOGY_MAP_END = 0x1400;
inline constexpr std::uint32_t TOPOLOGY_MAP_MAX_QUADLETS =
    static_cast<std::uint32_t>((CSR_TOPOLOGY_MAP_END - CSR_TOPOLOGY_MAP) / 4);

// How often a reader asks for the map before a bus reset under its reads counts as a failure:
// resets come in bursts after a device is plugged in.
inline constexpr unsigned TOPOLOGY_MAP_READ_ATTEMPTS = 3;

// Quadlet indices.
inline constexpr unsigned TOPOLOGY_MAP_HEADER = 0;
inline constexpr unsigned TOPOLOGY_MAP_GENERATION = 1;
inline constexpr unsigned TOPOLOGY_MAP_COUNTS = 2;
inline constexpr unsigned TOPOLOGY_MAP_FIRST_SELF_ID = 3;
// The quadlets after the header that precede the self-IDs: generation and counts.
inline constexpr unsigned TOPOLOGY_MAP_FIXED_QUADLETS = 2;

inline constexpr std::uint32_t TOPOLOGY_MAP_NODE_COUNT_MASK = 0xFFFF0000;
inline constexpr unsigned TOPOLOGY_MAP_NODE_COUNT_SHIFT = 16;
inline constexpr std::uint32_t TOPOLOGY_MAP_SELF_ID_COUNT_MASK = 0x0000FFFF;

// The number of quadlets that follow the header, a CSR block header.
inline constexpr unsigned topology_map_get_length(std::uint32_t header) {
    return csr_block_get_length(header);
}

// The CRC of the quadlets that follow the header.
inline constexpr std::uint16_t topology_map_get_crc(std::uint32_t header) {
    return csr_block_get_crc(header);
}

inline constexpr unsigned topology_map_get_node_count(std::uint32_t counts) {
    return (counts & TOPOLOGY_MAP_NODE_COUNT_MASK) >> TOPOLOGY_MAP_NODE_COUNT_SHIFT;
}

inline constexpr unsigned topology_map_get_self_id_count(std::uint32_t counts) {
    return counts & TOPOLOGY_MAP_SELF_ID_COUNT_MASK;
}

// A quadlet as it comes from the bus, most significant byte first.
inline constexpr std::uint32_t be32_to_host(const std::uint8_t* bytes) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) |
           (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

// Stores a quadlet as the bus carries it, most significant byte first.
inline constexpr void host_to_be32(std::uint32_t quadlet, std::uint8_t* bytes) {
    bytes[0] = static_cast<std::uint8_t>(quadlet >> 24);
    bytes[1] = static_cast<std::uint8_t>(quadlet >> 16);
    bytes[2] = static_cast<std::uint8_t>(quadlet >> 8);
    bytes[3] = static_cast<std::uint8_t>(quadlet);
}
