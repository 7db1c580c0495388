#include "firewire/bus_self_ids.h"

#include "firewire/firewire_device.h"
#include "firewire/firewire_errors.h"
#include "firewire/sysfs_nodes.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "fwformat/local_node.h"
#include "fwformat/ohci.h"
#include "fwformat/self_id.h"
#include "fwformat/topology_map.h"

#include <array>
#include <cxxabi.h>
#include <optional>
#include <string>
#include <vector>

namespace {
// Reads a configuration word of the adapter; any failure means no driver answers for it.
std::uint32_t ReadAdapterConfig(const FirewireDevice& device, std::uint8_t word) {
    try {
        return zulGetPciConfigDWORD(device.AdapterAddress(), word);
    } catch (abi::__forced_unwind&) {
        throw; // a cancelled thread must unwind, or the process ends
    } catch (...) {
        throw OrvError(driverNotLoadedKey, "", "");
    }
}

// Where the kernel maps the adapter's first BAR for the CPU (libpci's base_addr[0], from the
// kernel's resource file); 0 when the bus listing does not say. Discovery found it; only a
// device restored from a state file, which does not save it, lists the PCI bus again: the
// machine may have changed since the file was written, a card plugged in or out among others.
std::uint64_t KernelBar0Address(const FirewireDevice& device) {
    if (device.adapterBar0)
        return *device.adapterBar0;
    const PciAddress adapter = device.AdapterAddress();
    for (const PciFunctionInfo& function : ListPciFunctionsForAdapters()) {
        if (function.address == adapter)
            return function.baseAddresses[0];
    }
    return 0;
}

// The physical address of the OHCI register window. BAR0 must map memory; its value is an
// address on the PCI bus, which is where the CPU reaches it only where the bus maps one to one
// (x86), so the kernel's own mapping of it is taken where it is known.
std::uint64_t ReadRegisterWindowAddress(const FirewireDevice& device) {
    const std::uint32_t bar0 = ReadAdapterConfig(device, PCI_CONFIG_WORD_BAR0);
    if (pci_bar_is_io(bar0)) {
        dbgprintf("BAR0 = 0x%.8X maps I/O space\n", bar0);
        throw OrvError(driverNotLoadedKey,
                       "the adapter's first base address register maps I/O space, not the "
                       "OHCI registers",
                       "");
    }
    const std::uint32_t bar1 =
        pci_bar_is_64bit(bar0) ? ReadAdapterConfig(device, PCI_CONFIG_WORD_BAR1) : 0;
    const std::uint64_t busAddress = pci_bar_memory_address(bar0, bar1);
    // A region the kernel lists as I/O is no register window; the BAR's decoding stands.
    const std::uint64_t kernelBase = KernelBar0Address(device);
    const std::uint64_t kernelAddress =
        (kernelBase & PCI_BAR_SPACE_IO) != 0 ? 0 : pci_base_address_memory(kernelBase);
    std::uint64_t address = busAddress;
    if (kernelAddress == 0)
        dbgprintf("the kernel names no address for BAR0; taking the BAR's own\n");
    else
        address = kernelAddress;
    if (address != busAddress)
        dbgprintf("BAR0 holds bus address 0x%llX; the kernel maps it at 0x%llX\n",
                  static_cast<unsigned long long>(busAddress),
                  static_cast<unsigned long long>(address));
    dbgprintf("OHCI Address = 0x%.8X\n", static_cast<unsigned>(address & 0xFFFFFFFF));
    if (pci_bar_is_64bit(bar0) || address > 0xFFFFFFFF)
        dbgprintf("OHCI Address (64-bit) = 0x%.16llX\n", static_cast<unsigned long long>(address));
    return address;
}

// Waits for the controller to finish its self-ID phase: a fresh register read per poll. An
// error bit that never clears means the packets of this bus reset are not to be trusted.
std::uint32_t ReadSelfIdCount(std::uint64_t registers) {
    std::uint32_t selfIdCount = 0;
    for (int poll = 0; poll < selfIdCountPolls; ++poll) {
        selfIdCount = zulReadPhysicalDWORD(registers + OHCI1394_SelfIDCount);
        if (!self_id_count_is_error(selfIdCount))
            return selfIdCount;
    }
    throw OrvError(selfIdDataErrorsKey,
                   strprintf("selfIDError still set after %d reads of SelfIDCount (0x%.8X)",
                             selfIdCountPolls, selfIdCount),
                   "");
}

// The packets that the controller saw at the last bus reset, read from its self-ID buffer in
// physical memory: exactly the quadlets SelfIDCount names, each packet checked against its
// inverse, and the generation read again after the copy so that a bus reset meanwhile is seen.
std::vector<std::uint32_t> ReadControllerSelfIds(std::uint64_t registers) {
    const std::uint32_t selfIdCount = ReadSelfIdCount(registers);
    const unsigned size = self_id_count_get_size(selfIdCount);
    dbgprintf("Self ID packet count = %d\n", static_cast<int>(size));

    static_assert(self_id_count_get_size(OHCI1394_SelfIDCount_selfIDSize_MASK) ==
                      SELF_ID_TABLE_QUADLETS,
                  "the table holds every size SelfIDCount can name");
    std::array<std::uint32_t, SELF_ID_TABLE_QUADLETS> table{};
    const std::uint32_t selfIdBuffer = zulReadPhysicalDWORD(registers + OHCI1394_SelfIDBuffer);
    if (size > 0)
        CopyPhysicalMemory(table.data(), selfIdBuffer, size * sizeof(std::uint32_t));
    dbgprintf("First packet = %.8X\n", table[0]);

    const std::uint32_t selfIdCountAfter = zulReadPhysicalDWORD(registers + OHCI1394_SelfIDCount);
    const unsigned generation = self_id_count_get_generation(selfIdCount);
    const unsigned generationAfter = self_id_count_get_generation(selfIdCountAfter);
    if (generationAfter != generation)
        throw OrvError(
            selfIdBusResetKey,
            strprintf("generation %u before the copy, %u after", generation, generationAfter), "");

    std::vector<std::uint32_t> packets;
    const unsigned count = self_id_buffer_packet_count(size);
    for (unsigned packet = 0; packet < count; ++packet) {
        const std::uint32_t quadlet = table[self_id_buffer_packet_index(packet)];
        const std::uint32_t check = table[self_id_buffer_check_index(packet)];
        if (!self_id_buffer_check_matches(quadlet, check))
            throw OrvError(selfIdPacketCheckFailedKey,
                           strprintf("packet %u (quadlet %u): 0x%.8X with check 0x%.8X, not its "
                                     "inverse",
                                     packet, self_id_buffer_packet_index(packet), quadlet, check),
                           "");
        packets.push_back(quadlet);
    }
    if (self_id_buffer_has_lone_packet(size))
        throw OrvError(selfIdPacketCheckFailedKey,
                       strprintf("packet %u (quadlet %u): 0x%.8X without its check quadlet, as "
                                 "selfIDSize %u is even",
                                 count, size - 1, table[size - 1], size),
                       "");
    return packets;
}

// Whether the node is its card's local node, by the one rule of fwformat/local_node.h: its
// is_local, or on kernels 2.6.37 to 3.5, which have none, what its bus reset event says as
// FW_CDEV_IOC_GET_INFO answers it on the node's character device. A node that cannot be asked
// is not taken.
bool IsLocalNode(const FirewireSysfsNode& node) {
    std::optional<FirewireNodeIds> busReset;
    if (!node.isLocal) {
        const std::string devicePath = FirewireCharacterDevicePath(node);
        try {
            const FirewireBusState bus = zulGetFirewireBusState(devicePath);
            dbgprintf("firewire: %s has no is_local; its bus reset event: node_id 0x%04X, "
                      "local_node_id 0x%04X\n",
                      node.livePath.c_str(), bus.nodeId, bus.localNodeId);
            busReset = FirewireNodeIds{bus.nodeId, bus.localNodeId};
        } catch (const OrvError& error) {
            dbgprintf("firewire: %s has no is_local and cannot be asked: %s\n",
                      node.livePath.c_str(), error.GetDetail().c_str());
        }
    }
    return firewire_node_is_local(node.isLocal, busReset).value_or(false);
}

// The checks of self-ID data read through physical memory that say the bytes may not be the
// controller's: a check quadlet that is not its packet's inverse, or a generation that moved.
bool IsSelfIdDataCheck(const OrvError& error) {
    return error.Is(selfIdPacketCheckFailedKey) || error.Is(selfIdBusResetKey);
}

// The character device of the local node of the device's card ("/dev/fwN"); none when no entry
// is the card's local node. A try that has another way to its data asks this and keeps its own
// error where there is none.
std::optional<std::string> LocalNodeOf(const FirewireDevice& device) {
    // Discovery found the card's local node. Its entry lives as long as the card does: nodes
    // plugged into the bus or out of it after discovery come and go as entries of their own.
    const std::string kept = FirewireCharacterDevicePath(device.localNodeEntryPath);
    if (!kept.empty())
        return kept;
    // A device restored from a state file (which does not save the entry), or found in the old
    // device list (which names none), looks for it in sysfs as the machine is now.
    std::vector<FirewireSysfsNode> nodes;
    ListFirewireSysfsNodes(nodes);
    std::optional<std::vector<PciFunctionInfo>> functions;
    for (const FirewireSysfsNode& node : nodes) {
        if (node.isLocal && !*node.isLocal)
            continue;
        if (!functions)
            functions = ListPciFunctionsForAdapters();
        if (FirewireNodeAdapter(node, *functions).location != device.adapterLocation)
            continue;
        if (IsLocalNode(node))
            return FirewireCharacterDevicePath(node);
    }
    return std::nullopt;
}

// As LocalNodeOf, the try failing where there is none.
std::string FindLocalNode(const FirewireDevice& device) {
    if (std::optional<std::string> local = LocalNodeOf(device))
        return *local;
    const AdapterLocation& location = device.adapterLocation;
    throw OrvError(noLocalNodeKey,
                   strprintf("no entry of %s with is_local 1, nor one without is_local whose bus "
                             "reset event names it the local node, sits on the adapter at "
                             "%04llx:%02llx:%02llx.%llx",
                             firewireSysfsDevicesPath,
                             static_cast<unsigned long long>(location[adapterDomainWord]),
                             static_cast<unsigned long long>(location[adapterBusWord]),
                             static_cast<unsigned long long>(location[adapterDeviceWord]),
                             static_cast<unsigned long long>(location[adapterFunctionWord])),
                   "");
}

// The first quadlets of the map, as many as asked; a shorter answer fails the try.
std::vector<std::uint32_t> ReadTopologyMapQuadlets(const std::string& devicePath,
                                                   std::size_t quadlets) {
    const std::size_t length = quadlets * sizeof(std::uint32_t);
    const std::vector<std::uint8_t> bytes =
        zulFirewireReadBlock(devicePath, CSR_REGISTER_BASE + CSR_TOPOLOGY_MAP, length);
    if (bytes.size() < length)
        throw OrvError(topologyMapShortKey,
                       devicePath + strprintf(": %zu of %zu bytes answered", bytes.size(), length),
                       "");
    std::vector<std::uint32_t> map(quadlets);
    for (std::size_t i = 0; i < quadlets; ++i)
        map[i] = be32_to_host(bytes.data() + i * sizeof(std::uint32_t));
    return map;
}

// How often the map is read before a bus reset under the reads counts as the try's failure.
constexpr int topologyMapAttempts = static_cast<int>(TOPOLOGY_MAP_READ_ATTEMPTS);

// The map changed between the two reads of one attempt: a bus reset came between them.
class TopologyMapChanged : public OrvError {
public:
    using OrvError::OrvError;
};

// One attempt at the map: its header and generation, for the length, then the whole map, whose
// header and generation must be the ones read first and whose length, counts and CRC must
// agree. Raises FirewireBusReset or TopologyMapChanged when a bus reset came under the reads.
std::vector<std::uint32_t> ReadCheckedTopologyMap(const std::string& devicePath) {
    const std::vector<std::uint32_t> head =
        ReadTopologyMapQuadlets(devicePath, TOPOLOGY_MAP_GENERATION + 1);
    const unsigned length = topology_map_get_length(head[TOPOLOGY_MAP_HEADER]);
    if (length < TOPOLOGY_MAP_FIXED_QUADLETS || length >= TOPOLOGY_MAP_MAX_QUADLETS)
        throw OrvError(topologyMapLengthKey,
                       devicePath + strprintf(": %u quadlets after the header, not %u to %u",
                                              length, TOPOLOGY_MAP_FIXED_QUADLETS,
                                              TOPOLOGY_MAP_MAX_QUADLETS - 1),
                       "");

    std::vector<std::uint32_t> map = ReadTopologyMapQuadlets(devicePath, 1 + length);
    const std::uint32_t header = map[TOPOLOGY_MAP_HEADER];
    if (header != head[TOPOLOGY_MAP_HEADER] ||
        map[TOPOLOGY_MAP_GENERATION] != head[TOPOLOGY_MAP_GENERATION]) {
        const bool lengthChanged = topology_map_get_length(header) != length;
        throw TopologyMapChanged(
            lengthChanged ? "Topology map length is invalid" : "Topology map CRC mismatch",
            devicePath +
                strprintf(": changed between the reads, from length %u, CRC 0x%04X, generation "
                          "%u to length %u, CRC 0x%04X, generation %u",
                          length,
                          static_cast<unsigned>(topology_map_get_crc(head[TOPOLOGY_MAP_HEADER])),
                          head[TOPOLOGY_MAP_GENERATION], topology_map_get_length(header),
                          static_cast<unsigned>(topology_map_get_crc(header)),
                          map[TOPOLOGY_MAP_GENERATION]),
            "");
    }
    // The counts must fill the length exactly.
    const unsigned selfIdCount = topology_map_get_self_id_count(map[TOPOLOGY_MAP_COUNTS]);
    if (selfIdCount != length - TOPOLOGY_MAP_FIXED_QUADLETS)
        throw OrvError(topologyMapLengthKey,
                       devicePath + strprintf(": length %u with %u self-IDs", length, selfIdCount),
                       "");
    const std::uint16_t crc = ieee1212_crc16(map.data() + 1, length);
    if (crc != topology_map_get_crc(header))
        throw OrvError(topologyMapCrcKey,
                       devicePath + strprintf(": CRC 0x%04X, computed 0x%04X",
                                              static_cast<unsigned>(topology_map_get_crc(header)),
                                              static_cast<unsigned>(crc)),
                       "");
    return map;
}

// Reads the map until an attempt finds no bus reset under its reads, at most
// topologyMapAttempts times; the last attempt's error is the try's.
std::vector<std::uint32_t> ReadSettledTopologyMap(const std::string& devicePath) {
    for (int attempt = 1;; ++attempt) {
        const auto again = [&](const OrvError& reset) {
            dbgprintf("Topology map attempt %d of %d: %s: %s\n", attempt, topologyMapAttempts,
                      reset.GetMessage().c_str(), reset.GetDetail().c_str());
            if (attempt == topologyMapAttempts) {
                dbgprintf("Topology map not read in %d attempts\n", topologyMapAttempts);
                return false;
            }
            return true;
        };
        try {
            std::vector<std::uint32_t> map = ReadCheckedTopologyMap(devicePath);
            dbgprintf("Topology map read on attempt %d of %d\n", attempt, topologyMapAttempts);
            return map;
        } catch (const FirewireBusReset& reset) {
            if (!again(reset))
                throw;
        } catch (const TopologyMapChanged& changed) {
            if (!again(changed))
                throw;
        }
    }
}

// The packets of the last bus reset from the TOPOLOGY_MAP of the adapter's local node, read
// through the node's FireWire character device devicePath.
BusSelfIds ReadTopologyMapSelfIds(const std::string& devicePath) {
    dbgprintf("Reading the topology map of %s\n", devicePath.c_str());
    const std::vector<std::uint32_t> map = ReadSettledTopologyMap(devicePath);
    const unsigned selfIdCount = topology_map_get_self_id_count(map[TOPOLOGY_MAP_COUNTS]);
    dbgprintf("Topology map: generation %u, node_count %u, self_id_count %u\n",
              map[TOPOLOGY_MAP_GENERATION], topology_map_get_node_count(map[TOPOLOGY_MAP_COUNTS]),
              selfIdCount);

    const auto first = map.begin() + TOPOLOGY_MAP_FIRST_SELF_ID;
    return {std::vector<std::uint32_t>(first, first + selfIdCount), devicePath + ": "};
}
} // namespace

std::optional<std::string> CardLocalNode(const FirewireDevice& device) {
    return LocalNodeOf(device);
}

BusSelfIds ReadBusSelfIds(const FirewireDevice& device) {
    // Without a located adapter any address would be a guess.
    if (!device.HasAdapter())
        throw OrvError(noFirewireAdapterKey, "", "");

    const PciAddress adapter = device.AdapterAddress();
    dbgprintf("firewire: bus=%d dev=%d func=%d\n ", adapter.bus, adapter.device, adapter.function);
    const std::uint64_t registers = ReadRegisterWindowAddress(device);

    // Kernels that refuse physical memory still answer block reads of the local node's
    // topology map, which holds the same self-ID packets; any other failure is the caller's.
    try {
        return {ReadControllerSelfIds(registers), ""};
    } catch (const PhysicalMemoryRefused& refused) {
        dbgprintf("%s: %s\n", refused.GetMessage().c_str(), refused.GetDetail().c_str());
        return ReadTopologyMapSelfIds(FindLocalNode(device));
    } catch (const OrvError& failed) {
        // SelfIDBuffer holds a DMA address, which is the physical address only without an
        // IOMMU: data that fails its own checks may be another page's bytes. Where the card's
        // local node can answer, its topology map holds the same packets; elsewhere the
        // check's error stands.
        if (!IsSelfIdDataCheck(failed))
            throw;
        const std::optional<std::string> local = LocalNodeOf(device);
        if (!local)
            throw;
        dbgprintf("%s: %s; counting from the local node's topology map instead\n",
                  failed.GetMessage().c_str(), failed.GetDetail().c_str());
        return ReadTopologyMapSelfIds(*local);
    }
}
