// Where a machine keeps what the FireWire component reads: the kernel's paths on the live
// machine, and the names the same files have in a captured machine directory (README,
// "Captured machines"). Every file kind a machine directory holds is named here once, with the
// most bytes a reader takes of it: a file beyond its limit is no file of that kind, and is
// refused rather than read.
#pragma once

#include "fwformat/config_rom.h"
#include "fwformat/topology_map.h"

#include <cstddef>

namespace machinelayout {

// --- The live machine's paths --------------------------------------------------------------

// The old ieee1394 stack's device list (kernels before 2.6.37).
inline constexpr const char* liveDeviceList = "/proc/bus/ieee1394/devices";
// sysfs, the root that every node entry and attribute must resolve inside.
inline constexpr const char* liveSysfsRoot = "/sys/";
// The FireWire subsystem's node entries fwN (and their units fwN.M).
inline constexpr const char* liveNodeEntries = "/sys/bus/firewire/devices";
// A node's character device is this prefix and the N of its entry fwN.
inline constexpr const char* liveCharacterDevicePrefix = "/dev/fw";
// Physical memory.
inline constexpr const char* livePhysicalMemory = "/dev/mem";

// The attributes of a node entry that the component reads, and the file a capture adds.
inline constexpr const char* nodeVendorName = "vendor_name";
inline constexpr const char* nodeIsLocal = "is_local";
inline constexpr const char* nodeGuid = "guid";
inline constexpr const char* nodeConfigRom = "config_rom";
// A capture's own: the PCI function of the node's card, "DDDD:BB:DD.F".
inline constexpr const char* nodePciAddress = "pci-address";
// A live entry's link to the device it belongs to (its card's PCI function in the path).
inline constexpr const char* nodeDeviceLink = "device";

// --- A captured machine directory -----------------------------------------------------------

inline constexpr const char* capturedDeviceList = "ieee1394-devices";
inline constexpr const char* capturedPciDump = "pci.lspci";
// memory/<hex address>.bin: physical memory from that address.
inline constexpr const char* capturedMemory = "memory";
inline constexpr const char* capturedMemorySuffix = ".bin";
// sysfs/...: the live /sys/...; the node entries are sysfs/bus/firewire/devices/fwN.
inline constexpr const char* capturedSysfs = "sysfs";
inline constexpr const char* capturedNodeEntries = "sysfs/bus/firewire/devices";
// dev/fwN/bus-reset.bin: the bus reset event of the node's character device; and for each
// card's local node dev/fwN/topology-map.bin, its TOPOLOGY_MAP as the bus carries it.
inline constexpr const char* capturedDevices = "dev";
inline constexpr const char* capturedBusReset = "bus-reset.bin";
inline constexpr const char* capturedNodeTopologyMap = "topology-map.bin";
// Captures of one map only hold it at the top, for the local node whichever it is.
inline constexpr const char* capturedTopologyMap = "topology-map.bin";
// Present when the machine runs in factory mode, and from the diagnostics boot medium.
inline constexpr const char* capturedFactory = "factory";
inline constexpr const char* capturedDiagsCd = "diagscd";
// What a capture says of itself.
inline constexpr const char* capturedReadme = "README";
// Where every path the capture does not hold maps to; no capture may use the name.
inline constexpr const char* notCaptured = ".not-captured";

// --- Read limits, one per file kind -----------------------------------------------------------

// The device list takes some 400 bytes a node: 25 KiB for a full bus of 63 nodes, 1.6 MiB for
// the 4096 nodes a benchmark lists.
inline constexpr std::size_t deviceListReadLimit = std::size_t{4} * 1024 * 1024;
// `lspci -xxxx` of a large machine: 4 KiB of configuration space a function, as text.
inline constexpr std::size_t pciDumpReadLimit = std::size_t{4} * 1024 * 1024;
// A memory file holds a register window, a self-ID buffer or a page or two around them.
inline constexpr std::size_t memoryFileReadLimit = std::size_t{1024} * 1024;
// A sysfs text attribute: the kernel writes at most a page.
inline constexpr std::size_t attributeReadLimit = 4096;
// A node's configuration ROM: its CSR space.
inline constexpr std::size_t configRomReadLimit = CONFIG_ROM_MAX_QUADLETS * 4;
// The TOPOLOGY_MAP register: its CSR space.
inline constexpr std::size_t topologyMapReadLimit = std::size_t{TOPOLOGY_MAP_MAX_QUADLETS} * 4;
// What FW_CDEV_IOC_GET_INFO copies of struct fw_cdev_event_bus_reset: its fields, not its tail
// padding (x86-64: closure, type, node_id, local_node_id, bm_node_id, irm_node_id,
// root_node_id, generation). A bus reset file holds exactly these bytes.
inline constexpr std::size_t busResetEventBytes = 36;

} // namespace machinelayout
