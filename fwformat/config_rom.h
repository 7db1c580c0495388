// The configuration ROM of a FireWire node (IEEE 1212 CSR architecture, in the form IEEE 1394
// gives it): a bus information block, then a root directory from which further directories and
// leaves are reached by offsets. Every block after the bus information block starts with a
// header quadlet that holds its length (the quadlets after the header) and the CRC-16 of those
// quadlets; the bus information block's header holds its own length, the number of quadlets its
// CRC covers, and that CRC. The kernel shows a node's ROM at /sys/bus/firewire/devices/fwN/
// config_rom as an array of host-endian quadlets (not big-endian as the bus carries them).
#pragma once

#include "fwformat/ieee1212_crc.h"

#include <cstddef>
#include <cstdint>

// Where the ROM sits in the node's CSR space (from CSR_REGISTER_BASE): 1 KiB, 256 quadlets.
inline constexpr std::uint64_t CSR_CONFIG_ROM = 0x400;
inline constexpr std::uint64_t CSR_CONFIG_ROM_END = 0x800;
inline constexpr std::size_t CONFIG_ROM_MAX_QUADLETS =
    static_cast<std::size_t>((CSR_CONFIG_ROM_END - CSR_CONFIG_ROM) / 4);

// --- The bus information block ----------------------------------------------------------------

// Quadlet indices.
inline constexpr unsigned BUS_INFO_HEADER = 0;
inline constexpr unsigned BUS_INFO_BUS_NAME = 1;
inline constexpr unsigned BUS_INFO_OPTIONS = 2;
inline constexpr unsigned BUS_INFO_GUID_HI = 3;
inline constexpr unsigned BUS_INFO_GUID_LO = 4;
// A 1394 bus information block holds these quadlets after its header: bus name, bus options
// and the two halves of the GUID.
inline constexpr unsigned BUS_INFO_1394_LENGTH = 4;
// Where the kernel reads the root directory, whatever the info length says: right after a
// 1394 bus information block (drivers/firewire/core-device.c reads every attribute from there).
inline constexpr unsigned CONFIG_ROM_ROOT_DIRECTORY = 1 + BUS_INFO_1394_LENGTH;
// "1394" in ASCII, the bus name of every IEEE 1394 node.
inline constexpr std::uint32_t BUS_INFO_BUS_NAME_1394 = 0x31333934;

inline constexpr std::uint32_t BUS_INFO_INFO_LENGTH_MASK = 0xFF000000;
inline constexpr unsigned BUS_INFO_INFO_LENGTH_SHIFT = 24;
inline constexpr std::uint32_t BUS_INFO_CRC_LENGTH_MASK = 0x00FF0000;
inline constexpr unsigned BUS_INFO_CRC_LENGTH_SHIFT = 16;
inline constexpr std::uint32_t BUS_INFO_CRC_MASK = 0x0000FFFF;

// The quadlets of the bus information block after its header.
inline constexpr unsigned bus_info_get_info_length(std::uint32_t header) {
    return (header & BUS_INFO_INFO_LENGTH_MASK) >> BUS_INFO_INFO_LENGTH_SHIFT;
}

// The quadlets after the header that the block's CRC covers; may be fewer or more than the
// info length (a vendor may cover the whole ROM).
inline constexpr unsigned bus_info_get_crc_length(std::uint32_t header) {
    return (header & BUS_INFO_CRC_LENGTH_MASK) >> BUS_INFO_CRC_LENGTH_SHIFT;
}

inline constexpr std::uint16_t bus_info_get_crc(std::uint32_t header) {
    return static_cast<std::uint16_t>(header & BUS_INFO_CRC_MASK);
}

inline constexpr std::uint64_t bus_info_get_guid(std::uint32_t guidHi, std::uint32_t guidLo) {
    return static_cast<std::uint64_t>(guidHi) << 32 | guidLo;
}

inline constexpr std::uint32_t bus_info_guid_hi(std::uint64_t guid) {
    return static_cast<std::uint32_t>(guid >> 32);
}

inline constexpr std::uint32_t bus_info_guid_lo(std::uint64_t guid) {
    return static_cast<std::uint32_t>(guid);
}

// The header with its CRC field replaced.
inline constexpr std::uint32_t bus_info_set_crc(std::uint32_t header, std::uint16_t crc) {
    return (header & ~BUS_INFO_CRC_MASK) | crc;
}

// Bus options (quadlet 2), IEEE 1394-2008 clause 8.3.2.5.4.
inline constexpr std::uint32_t BUS_OPTIONS_IRMC = 1u << 31;
inline constexpr std::uint32_t BUS_OPTIONS_CMC = 1u << 30;
inline constexpr std::uint32_t BUS_OPTIONS_ISC = 1u << 29;
inline constexpr std::uint32_t BUS_OPTIONS_BMC = 1u << 28;
inline constexpr std::uint32_t BUS_OPTIONS_PMC = 1u << 27;
inline constexpr std::uint32_t BUS_OPTIONS_CYC_CLK_ACC_MASK = 0x00FF0000;
inline constexpr unsigned BUS_OPTIONS_CYC_CLK_ACC_SHIFT = 16;
inline constexpr std::uint32_t BUS_OPTIONS_MAX_REC_MASK = 0x0000F000;
inline constexpr unsigned BUS_OPTIONS_MAX_REC_SHIFT = 12;
inline constexpr std::uint32_t BUS_OPTIONS_MAX_ROM_MASK = 0x00000300;
inline constexpr unsigned BUS_OPTIONS_MAX_ROM_SHIFT = 8;
inline constexpr std::uint32_t BUS_OPTIONS_GENERATION_MASK = 0x000000F0;
inline constexpr unsigned BUS_OPTIONS_GENERATION_SHIFT = 4;
inline constexpr std::uint32_t BUS_OPTIONS_LINK_SPD_MASK = 0x00000007;

// The fastest speed of the node's link: 0 S100, 1 S200, 2 S400, 3 S800, 4 S1600, 5 S3200 (6
// and 7 reserved); nodes of IEEE 1394-1995 leave it 0.
inline constexpr unsigned bus_options_get_link_spd(std::uint32_t options) {
    return options & BUS_OPTIONS_LINK_SPD_MASK;
}

// The largest block read of the ROM the node answers: 0 quadlet reads only, 1 up to 64 bytes,
// 2 up to 1024 bytes, 3 reserved.
inline constexpr unsigned bus_options_get_max_rom(std::uint32_t options) {
    return (options & BUS_OPTIONS_MAX_ROM_MASK) >> BUS_OPTIONS_MAX_ROM_SHIFT;
}

// The largest asynchronous payload the node receives: 2^(max_rec + 1) bytes.
inline constexpr unsigned bus_options_get_max_rec(std::uint32_t options) {
    return (options & BUS_OPTIONS_MAX_REC_MASK) >> BUS_OPTIONS_MAX_REC_SHIFT;
}

inline constexpr unsigned bus_options_get_cyc_clk_acc(std::uint32_t options) {
    return (options & BUS_OPTIONS_CYC_CLK_ACC_MASK) >> BUS_OPTIONS_CYC_CLK_ACC_SHIFT;
}

// Counts the ROM's changes, 2 to 15; 0 for a node that does not count them.
inline constexpr unsigned bus_options_get_generation(std::uint32_t options) {
    return (options & BUS_OPTIONS_GENERATION_MASK) >> BUS_OPTIONS_GENERATION_SHIFT;
}

inline constexpr bool bus_options_is_irm_capable(std::uint32_t options) {
    return (options & BUS_OPTIONS_IRMC) != 0;
}

inline constexpr bool bus_options_is_cycle_master_capable(std::uint32_t options) {
    return (options & BUS_OPTIONS_CMC) != 0;
}

inline constexpr bool bus_options_is_isochronous_capable(std::uint32_t options) {
    return (options & BUS_OPTIONS_ISC) != 0;
}

inline constexpr bool bus_options_is_bus_manager_capable(std::uint32_t options) {
    return (options & BUS_OPTIONS_BMC) != 0;
}

inline constexpr bool bus_options_is_power_manager_capable(std::uint32_t options) {
    return (options & BUS_OPTIONS_PMC) != 0;
}

// --- Directories and leaves -------------------------------------------------------------------

// A directory or leaf starts with a block header: csr_block_get_length and csr_block_get_crc
// (fwformat/ieee1212_crc.h) read it.

// A directory entry: key type in bits 31-30, key ID in bits 29-24 (together the key, bits
// 31-24), value in bits 23-0.
enum CsrKeyType : unsigned {
    CSR_TYPE_IMMEDIATE = 0, // the value is the datum
    CSR_TYPE_OFFSET = 1,    // the value is a quadlet offset into CSR register space
    CSR_TYPE_LEAF = 2,      // the value is the quadlet offset of a leaf from this entry
    CSR_TYPE_DIRECTORY = 3, // the value is the quadlet offset of a directory from this entry
};

// Key IDs (IEEE 1212-2001 clause 7.7), the ones this component reads.
inline constexpr unsigned CSR_KEY_DESCRIPTOR = 0x01;
inline constexpr unsigned CSR_KEY_VENDOR = 0x03;
inline constexpr unsigned CSR_KEY_NODE_CAPABILITIES = 0x0C;
inline constexpr unsigned CSR_KEY_EUI_64 = 0x0D;
inline constexpr unsigned CSR_KEY_UNIT = 0x11;
inline constexpr unsigned CSR_KEY_SPECIFIER_ID = 0x12;
inline constexpr unsigned CSR_KEY_VERSION = 0x13;
inline constexpr unsigned CSR_KEY_DEPENDENT_INFO = 0x14;
inline constexpr unsigned CSR_KEY_MODEL = 0x17;

inline constexpr std::uint32_t CSR_ENTRY_TYPE_MASK = 0xC0000000;
inline constexpr unsigned CSR_ENTRY_TYPE_SHIFT = 30;
inline constexpr std::uint32_t CSR_ENTRY_KEY_ID_MASK = 0x3F000000;
inline constexpr std::uint32_t CSR_ENTRY_KEY_MASK = 0xFF000000;
inline constexpr unsigned CSR_ENTRY_KEY_SHIFT = 24;
inline constexpr std::uint32_t CSR_ENTRY_VALUE_MASK = 0x00FFFFFF;

inline constexpr CsrKeyType csr_entry_get_type(std::uint32_t entry) {
    return static_cast<CsrKeyType>((entry & CSR_ENTRY_TYPE_MASK) >> CSR_ENTRY_TYPE_SHIFT);
}

inline constexpr unsigned csr_entry_get_key_id(std::uint32_t entry) {
    return (entry & CSR_ENTRY_KEY_ID_MASK) >> CSR_ENTRY_KEY_SHIFT;
}

// Type and key ID together, as a key is written: 0x81 a textual descriptor leaf, 0xD1 a unit
// directory.
inline constexpr unsigned csr_entry_get_key(std::uint32_t entry) {
    return (entry & CSR_ENTRY_KEY_MASK) >> CSR_ENTRY_KEY_SHIFT;
}

inline constexpr unsigned csr_key(CsrKeyType type, unsigned keyId) {
    return static_cast<unsigned>(type) << (CSR_ENTRY_TYPE_SHIFT - CSR_ENTRY_KEY_SHIFT) | keyId;
}

inline constexpr std::uint32_t csr_entry_get_value(std::uint32_t entry) {
    return entry & CSR_ENTRY_VALUE_MASK;
}

// Whether the entry points at a block of the ROM (a leaf or a directory).
inline constexpr bool csr_entry_points_to_block(std::uint32_t entry) {
    return csr_entry_get_type(entry) == CSR_TYPE_LEAF ||
           csr_entry_get_type(entry) == CSR_TYPE_DIRECTORY;
}

// The quadlet index of the block that the leaf or directory entry at quadlet index points to:
// offsets are unsigned and count forward from the entry itself.
inline constexpr std::uint64_t csr_entry_get_target(std::size_t index, std::uint32_t entry) {
    return static_cast<std::uint64_t>(index) + csr_entry_get_value(entry);
}

// --- Textual descriptor leaves ----------------------------------------------------------------

// Quadlet indices from the leaf's header: descriptor type and specifier ID, then width,
// character set and language, then the text.
inline constexpr unsigned TEXTUAL_DESCRIPTOR_TYPE = 1;
inline constexpr unsigned TEXTUAL_DESCRIPTOR_CHARACTER_SET = 2;
inline constexpr unsigned TEXTUAL_DESCRIPTOR_TEXT = 3;
// The quadlets of the leaf after its header that precede the text.
inline constexpr unsigned TEXTUAL_DESCRIPTOR_FIXED_QUADLETS = 2;

// A minimal ASCII leaf (IEEE 1212 clause 7.5.4.1): descriptor type 0, specifier ID 0, width 0,
// character set 0 and language 0; its text is ASCII, four characters a quadlet from the most
// significant byte, padded with zero bytes.
inline constexpr bool textual_descriptor_is_minimal_ascii(std::uint32_t type,
                                                          std::uint32_t characterSet) {
    return type == 0 && characterSet == 0;
}

// Character i (from 0) of the text quadlets of a leaf.
inline constexpr char textual_descriptor_get_char(const std::uint32_t* text, std::size_t i) {
    return static_cast<char>((text[i / 4] >> (24 - 8 * (i % 4))) & 0xFF);
}
