/*
 * Turns a PciAddress into text; both public forms share one bus:device.function tail and differ
 * only in the domain prefix.
 */
#include "framework/pci_address.h"

#include "framework/strings.h"

namespace {
std::string BusDeviceFunction(const PciAddress& address) {
    // The casts give %x the unsigned int it expects; bus 0, device 31, function 7 becomes 00:1f.7.
    return strprintf("%02x:%02x.%x", static_cast<unsigned>(address.bus),
                     static_cast<unsigned>(address.device),
                     static_cast<unsigned>(address.function));
}
} // namespace

std::string FormatPciAddress(const PciAddress& address) {
    return strprintf("%04x:", static_cast<unsigned>(address.domain)) + BusDeviceFunction(address);
}

std::string PciFunctionName(const PciAddress& address) {
    return address.domain == 0 ? BusDeviceFunction(address) : FormatPciAddress(address);
}
