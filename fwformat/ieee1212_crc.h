// The CRC-16 that guards the blocks of IEEE 1212 CSR space: the topology map, and the bus
// information block, directories and leaves of a configuration ROM; and the header quadlet
// that the topology map, directories and leaves share.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of IEEE 1212 over count quadlets: the polynomial x^16 + x^12 + x^5 + 1, computed
// four bits at a time from the most significant end of each quadlet, starting from 0. (The
// same as CRC-16/XMODEM over the quadlets' big-endian bytes.)
inline constexpr std::uint16_t ieee1212_crc16(const std::uint32_t* quadlets, std::size_t count) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            const std::uint32_t sum = ((crc >> 12) ^ (quadlets[i] >> shift)) & 0xF;
            crc = ((crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum) & 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// The header quadlet of the topology map, a directory or a leaf (the bus information block's
// has a layout of its own): the number of quadlets after it in bits 31-16, their CRC in bits
// 15-0.
inline constexpr std::uint32_t CSR_BLOCK_LENGTH_MASK = 0xFFFF0000;
inline constexpr unsigned CSR_BLOCK_LENGTH_SHIFT = 16;
inline constexpr std::uint32_t CSR_BLOCK_CRC_MASK = 0x0000FFFF;

// The quadlets of the block after its header.
inline constexpr unsigned csr_block_get_length(std::uint32_t header) {
    return (header & CSR_BLOCK_LENGTH_MASK) >> CSR_BLOCK_LENGTH_SHIFT;
}

// The CRC of the quadlets after the header.
inline constexpr std::uint16_t csr_block_get_crc(std::uint32_t header) {
    return static_cast<std::uint16_t>(header & CSR_BLOCK_CRC_MASK);
}

// The header with its CRC field replaced.
inline constexpr std::uint32_t csr_block_set_crc(std::uint32_t header, std::uint16_t crc) {
    return (header & ~CSR_BLOCK_CRC_MASK) | crc;
}
