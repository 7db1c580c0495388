// The CRC-16 that guards the blocks of IEEE 1212 CSR space: the topology map, and the bus
// information block, directories and leaves of a configuration ROM; and the header quadlet
// that the topology map, directories and leaves share.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of IEEE 1212: the polynomial x^16 + x^12 + x^5 + 1 over the quadlets from the most
// significant end of each, starting from 0 (the same as CRC-16/XMODEM over the quadlets'
// big-endian bytes). IEEE 1212 gives it four bits at a time; it is computed here a byte at a
// time from a table of the CRC of each byte value, so that a 1 KiB ROM costs 1,024 steps.
namespace ieee1212_crc_detail {

struct Table {
    std::uint16_t entries[256];
};

inline constexpr Table MakeTable() {
    Table table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
        table.entries[byte] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

inline constexpr Table table = MakeTable();

} // namespace ieee1212_crc_detail

// The CRC over count quadlets.
inline constexpr std::uint16_t ieee1212_crc16(const std::uint32_t* quadlets, std::size_t count) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            const std::uint32_t byte = (quadlets[i] >> shift) & 0xFF;
            crc = ((crc << 8) ^ ieee1212_crc_detail::table.entries[((crc >> 8) ^ byte) & 0xFF]) &
                  0xFFFF;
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
