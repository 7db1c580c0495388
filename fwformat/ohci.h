// The 1394 Open Host Controller Interface as the FireWire tests see it: how a controller shows
// itself on the PCI bus, how its first base address register locates the register window, and
// the self-ID registers with their fields. Every field has a named accessor, so the code that
// uses them reads like the standard.
#pragma once

#include <cstdint>

// PCI identity of an OHCI controller: class "serial bus controller", subclass "FireWire",
// programming interface "OHCI".
inline constexpr std::uint8_t PCI_CLASS_SERIAL_BUS = 0x0C;
inline constexpr std::uint8_t PCI_SUBCLASS_FIREWIRE = 0x00;
inline constexpr std::uint8_t PCI_PROG_IF_FIREWIRE_OHCI = 0x10;

// PCI configuration words (counted in 32-bit words, as zulGetPciConfigDWORD takes them).
inline constexpr std::uint8_t PCI_CONFIG_WORD_ID = 0;   // vendor ID (low half), device ID
inline constexpr std::uint8_t PCI_CONFIG_WORD_BAR0 = 4; // first base address register
inline constexpr std::uint8_t PCI_CONFIG_WORD_BAR1 = 5; // upper half of a 64-bit BAR0

// Base address register fields.
inline constexpr std::uint32_t PCI_BAR_SPACE_IO = 0x1;
inline constexpr std::uint32_t PCI_BAR_MEM_TYPE_MASK = 0x6;
inline constexpr std::uint32_t PCI_BAR_MEM_TYPE_64 = 0x4;
inline constexpr std::uint32_t PCI_BAR_MEM_FLAGS_MASK = 0xF;

// A BAR that decodes I/O ports rather than memory.
inline constexpr bool pci_bar_is_io(std::uint32_t low) {
    return (low & PCI_BAR_SPACE_IO) != 0;
}

// A memory BAR of type 64-bit, whose upper address half is the next register.
inline constexpr bool pci_bar_is_64bit(std::uint32_t low) {
    return !pci_bar_is_io(low) && (low & PCI_BAR_MEM_TYPE_MASK) == PCI_BAR_MEM_TYPE_64;
}

// The memory address that a BAR decodes: its flag bits masked, and for a 64-bit BAR the upper
// half taken from high (which is ignored otherwise).
inline constexpr std::uint64_t pci_bar_memory_address(std::uint32_t low, std::uint32_t high) {
    std::uint64_t address = low & ~PCI_BAR_MEM_FLAGS_MASK;
    if (pci_bar_is_64bit(low))
        address |= static_cast<std::uint64_t>(high) << 32;
    return address;
}

// The memory address of a region as libpci's base_addr gives it (the kernel's resource
// start, the register's flag bits in the low 4 bits).
inline constexpr std::uint64_t pci_base_address_memory(std::uint64_t baseAddress) {
    return baseAddress & ~static_cast<std::uint64_t>(PCI_BAR_MEM_FLAGS_MASK);
}

// OHCI register offsets in the register window.
inline constexpr std::uint32_t OHCI1394_SelfIDBuffer = 0x64;
inline constexpr std::uint32_t OHCI1394_SelfIDCount = 0x68;

// SelfIDCount fields.
inline constexpr std::uint32_t OHCI1394_SelfIDCount_selfIDError = 0x80000000;
inline constexpr std::uint32_t OHCI1394_SelfIDCount_selfIDGeneration_MASK = 0x00FF0000;
inline constexpr unsigned OHCI1394_SelfIDCount_selfIDGeneration_SHIFT = 16;
inline constexpr std::uint32_t OHCI1394_SelfIDCount_selfIDSize_MASK = 0x000007FC;
inline constexpr unsigned OHCI1394_SelfIDCount_selfIDSize_SHIFT = 2;

// The controller found an error in the self-ID packets of the last bus reset (or is still
// receiving them).
inline constexpr bool self_id_count_is_error(std::uint32_t reg) {
    return (reg & OHCI1394_SelfIDCount_selfIDError) != 0;
}

// The bus reset generation of the self-ID data.
inline constexpr unsigned self_id_count_get_generation(std::uint32_t reg) {
    return (reg & OHCI1394_SelfIDCount_selfIDGeneration_MASK) >>
           OHCI1394_SelfIDCount_selfIDGeneration_SHIFT;
}

// The number of quadlets written into the self-ID buffer, header included (0 to 511).
inline constexpr unsigned self_id_count_get_size(std::uint32_t reg) {
    return (reg & OHCI1394_SelfIDCount_selfIDSize_MASK) >> OHCI1394_SelfIDCount_selfIDSize_SHIFT;
}
