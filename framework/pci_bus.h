// A PCI bus read through libpci: the live machine's (through the access method that libpci
// detects) or one recorded by `lspci -x` in a file (libpci's dump method), so that the same code
// reads a live and a replayed bus.
//
// libpci reports fatal errors through a hook that must not return; ours jumps back to the call
// that we made into libpci and turns the message into an OrvError, so libpci never prints to
// the host's terminal nor exits the host process.
#pragma once

#include "framework/api.h"
#include "framework/hardware.h"
#include "framework/pci_address.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct pci_access;

class ORV_API PciBus {
public:
    // The machine's own bus.
    PciBus();
    // The bus recorded in an `lspci -x` (or -xxx, -xxxx) dump file.
    explicit PciBus(const std::string& dumpPath);
    ~PciBus();
    PciBus(const PciBus&) = delete;
    PciBus& operator=(const PciBus&) = delete;

    // Configuration word reg (byte offset 4 * reg) of the function at address, in host byte
    // order. Raises OrvError when the bus cannot be opened, no function sits there in that
    // domain, or the word cannot be read (beyond what a dump holds, or beyond the first 64
    // bytes without root).
    std::uint32_t ReadConfig32(const PciAddress& address, std::uint8_t reg);
    // Every function of the bus, sorted by domain, bus, device and function. Raises OrvError
    // when the bus cannot be opened. The bus is scanned once, when it is first used.
    std::vector<PciFunctionInfo> ListFunctions();

private:
    // Opens and scans the bus on first use; raises OrvError when libpci cannot.
    pci_access* Open();

    std::mutex mutex;
    bool fromDump = false;
    std::string dumpPath;
    pci_access* access = nullptr;
};

// The live bus of this process, shared by every live backend and opened when first used.
ORV_API PciBus& LivePciBus();

// Where the PCI ID database is on Debian (package pci.ids), as lspci reads it.
inline constexpr const char* pciIdsDefaultPath = "/usr/share/misc/pci.ids";

// The vendor and device name of a PCI function as the PCI ID database at idsPath names them
// ("Texas Instruments TSB43AB22A IEEE-1394a-2000 Controller (PHY/Link) [iOHCI-Lynx]"), looked
// up through libpci in that file alone (neither udev's hwdb nor the network); empty where the
// database is absent, cannot be read or does not name both. Answers are kept per file and IDs.
ORV_API std::string PciDeviceName(std::uint16_t vendorId, std::uint16_t deviceId,
                                  const std::string& idsPath = pciIdsDefaultPath);
