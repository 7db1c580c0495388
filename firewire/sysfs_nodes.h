// The nodes of the FireWire bus as the Linux FireWire subsystem shows them in sysfs: one entry
// /sys/bus/firewire/devices/fwN per node (fwN.M are the nodes' units), with the attributes
// vendor_name and (since Linux 3.6) is_local, inside the sysfs device of the PCI function of the
// node's card (/sys/devices/pci0000:00/0000:00:1c.0/0000:05:00.0/fw0). The node's character
// device is /dev/fwN. Every path is reached through zulMapPath, so a captured machine answers as
// well.
#pragma once

#include "firewire/firewire_device.h"
#include "framework/pci_address.h"
#include "fwformat/machine_layout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* firewireSysfsDevicesPath = machinelayout::liveNodeEntries;
// The root that a node entry and its attributes must resolve inside.
inline constexpr const char* firewireSysfsRootPath = machinelayout::liveSysfsRoot;

// Parses exactly "DDDD:BB:DD.F" (4, 2 and 2 hex digits, device at most 0x1f, function 0 to 7),
// as sysfs names a PCI function (FormatPciAddress writes it).
bool ParsePciAddress(const std::string& text, PciAddress& address);
// The last component of path that is a PCI address.
bool FindPciAddressInPath(const std::string& path, PciAddress& address);

// The text of an attribute without the blanks and line ends (" \t\r\n") around it.
std::string TrimmedAttribute(const std::string& text);

// A GUID of 1 to 16 hex digits, either case; false for anything else.
bool ParseGuidDigits(const std::string& hexDigits, std::uint64_t& guid);
// A node's guid attribute as the kernel prints it, "0x" and the digits ("0x0010b90101409990"),
// blanks and the line end around it allowed; false for anything else.
bool ParseKernelGuid(const std::string& attribute, std::uint64_t& guid);
// The GUID as the node's "guid" property gives it: 16 lower-case hex digits.
std::string GuidText(std::uint64_t guid);

struct FirewireSysfsNode {
    unsigned number = 0;  // N of fwN
    std::string livePath; // "/sys/bus/firewire/devices/fwN"
    bool hasVendorName = false;
    std::string vendorName; // first line of vendor_name; empty when absent
    // What the entry's is_local says (kernels since 3.6): the node of a card of this machine,
    // or another node; none where the entry has no is_local.
    std::optional<bool> isLocal;
    std::string guid; // the guid attribute as GuidText writes it; empty when unreadable
    bool hasPciAddress = false;
    PciAddress pciAddress; // the PCI function the node's card sits on
};

// The node entries in increasing N. False, with nodes empty, when the directory cannot be
// opened; entries that resolve outside sysfs are left out.
bool ListFirewireSysfsNodes(std::vector<FirewireSysfsNode>& nodes);

// The first line of the attribute (vendor_name, guid) of the node entry at nodeLivePath, when
// it resolves inside sysfs; false when there is none.
bool ReadFirewireNodeAttribute(const std::string& nodeLivePath, const std::string& attribute,
                               std::string& line);
// Up to maxBytes of a binary attribute of the node entry (config_rom), read through the
// framework's hardware calls. Raises OrvError hardwareReadFailedKey when the attribute is
// absent, resolves outside sysfs or cannot be read.
std::vector<std::uint8_t> ReadFirewireNodeFile(const std::string& nodeLivePath,
                                               const std::string& attribute, std::size_t maxBytes);
// How much of a node's config_rom a reader of the whole ROM takes: the ROM's CSR space and one
// quadlet more, so that a file longer than any ROM is seen to be.
inline constexpr std::size_t firewireRomReadLimit = machinelayout::configRomReadLimit + 4;
// The bytes of a node's config_rom as the kernel's ABI gives them: host-endian quadlets. Bytes
// past the last whole quadlet are left out.
std::vector<std::uint32_t> FirewireRomQuadlets(const std::vector<std::uint8_t>& bytes);

// One unit of a node as sysfs shows it: the entry fwN.M beside the node's fwN, with the unit
// directory's keys 0x12 and 0x13 as specifier_id and version ("0x00609e") and, where the unit
// names its model, model_name.
struct FirewireSysfsUnit {
    unsigned number = 0; // M of fwN.M
    bool hasSpecifierId = false;
    std::uint32_t specifierId = 0;
    bool hasVersion = false;
    std::uint32_t version = 0;
    std::string modelName; // empty when absent
};

// The unit entries of the node in increasing M; entries that resolve outside sysfs are left
// out, and so are attributes that are no 24-bit hex number.
std::vector<FirewireSysfsUnit> ListFirewireSysfsUnits(const FirewireSysfsNode& node);

// An attribute as the kernel prints a key's value, "0x" and up to six hex digits.
bool ParseKernelKeyValue(const std::string& attribute, std::uint32_t& value);

// "/dev/fwN", the live name of the node's character device; of a node entry's path
// ("/sys/bus/firewire/devices/fwN"), empty for a path that names no node entry.
std::string FirewireCharacterDevicePath(const FirewireSysfsNode& node);
std::string FirewireCharacterDevicePath(const std::string& nodeEntryPath);

// The adapter of the node's card: the PCI function at its address, or, when sysfs names none,
// the first OHCI controller (as the kernel's old device list has it), among the functions of a
// listing of the PCI bus.
FirewireAdapter FirewireNodeAdapter(const FirewireSysfsNode& node,
                                    const std::vector<PciFunctionInfo>& functions);
