// Where a PCI function sits: the domain (PCI segment), bus, device and function that the bus
// scan found it at. Configuration reads take this whole, as the scan gave it, so that a card in
// a domain other than 0 is read where it was found.
#pragma once

#include "framework/api.h"

#include <cstdint>
#include <string>
#include <tuple>

struct PciAddress {
    std::uint16_t domain = 0;
    std::uint8_t bus = 0;
    std::uint8_t device = 0;
    std::uint8_t function = 0;
};

inline bool operator==(const PciAddress& a, const PciAddress& b) {
    return std::tie(a.domain, a.bus, a.device, a.function) ==
           std::tie(b.domain, b.bus, b.device, b.function);
}

inline bool operator!=(const PciAddress& a, const PciAddress& b) {
    return !(a == b);
}

// Bus order: domain, bus, device, function.
inline bool operator<(const PciAddress& a, const PciAddress& b) {
    return std::tie(a.domain, a.bus, a.device, a.function) <
           std::tie(b.domain, b.bus, b.device, b.function);
}

// "DDDD:BB:DD.F" in hex, as sysfs names the function (and `lspci -D` prints it).
ORV_API std::string FormatPciAddress(const PciAddress& address);
// The function's name in messages, as lspci prints it without -D: "BB:DD.F" in domain 0, the
// whole address in any other.
ORV_API std::string PciFunctionName(const PciAddress& address);
