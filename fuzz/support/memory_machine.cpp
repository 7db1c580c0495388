/*
 * Answers hardware calls from memory: PCI calls go to the wrapped backend, physical reads to a
 * list of regions and block reads to a single topology map. The setters replace the memory, map
 * and paths between inputs, while the PCI function list and the bus states are kept for the
 * object's life. Reads of memory or map addresses that are not covered throw, so the caller meets
 * an error instead of made-up data.
 */
#include "fuzz/support/memory_machine.h"

#include "framework/errors.h"
#include "framework/strings.h"
#include "fuzz/support/fuzz_support.h"
#include "fwformat/machine_layout.h"
#include "fwformat/topology_map.h"

#include <algorithm>
#include <cstring>

namespace fuzzsupport {

namespace {

std::string Hex(std::uint64_t address) {
    return strprintf("0x%llx", static_cast<unsigned long long>(address));
}

// As a replayed machine answers a read that nothing captured covers.
[[noreturn]] void FailMemory(std::uint64_t address, std::size_t count) {
    throw OrvError(physicalMemoryUnreadableKey,
                   Hex(address) + strprintf(" (%zu bytes): nothing captured there", count), "");
}

constexpr std::uint64_t topologyMapStart = CSR_REGISTER_BASE + CSR_TOPOLOGY_MAP;
constexpr std::uint64_t topologyMapSize = CSR_TOPOLOGY_MAP_END - CSR_TOPOLOGY_MAP;

} // namespace

// pci is declared before functions and so is set first; the list must be read through pci, because
// pciSource has been moved from by then. pciSource must not be null.
MemoryMachine::MemoryMachine(std::shared_ptr<HardwareBackend> pciSource)
    : pci(std::move(pciSource)), functions(pci->ListPciFunctions()),
      absent(ScratchDirectory() + "/.absent") {}

void MemoryMachine::SetMemory(std::vector<std::pair<std::uint64_t, std::string>> memoryRegions) {
    regions = std::move(memoryRegions);
    // Also ends a refusal when the list is empty: reads then fail as not captured instead of as
    // refused.
    memoryRefused = false;
}

void MemoryMachine::RefuseMemory() {
    regions.clear();
    memoryRefused = true;
}

void MemoryMachine::SetTopologyMap(std::string map, unsigned localNode) {
    topologyMap = std::move(map);
    // Block reads are answered for this path alone. Until the first call it is empty and the map
    // is too.
    localNodePath = machinelayout::liveCharacterDevicePrefix + std::to_string(localNode);
}

void MemoryMachine::SetPaths(std::string deviceListPath, std::string sysfsRootPath) {
    deviceList = std::move(deviceListPath);
    sysfsRoot = std::move(sysfsRootPath);
}

std::uint32_t MemoryMachine::PciConfigRead32(const PciAddress& address, std::uint8_t reg) {
    return pci->PciConfigRead32(address, reg);
}

std::vector<PciFunctionInfo> MemoryMachine::ListPciFunctions() {
    return functions;
}

void MemoryMachine::CopyPhysicalMemory(void* destination, std::uint64_t address,
                                       std::size_t count) {
    // Zero bytes succeed at any address, even while memory is refused.
    if (count == 0)
        return;
    if (memoryRefused)
        throw PhysicalMemoryRefused(Hex(address) + strprintf(" (%zu bytes): ", count) +
                                    "the machine holds no physical memory");
    for (const auto& [start, bytes] : regions) {
        // Compares differences, so that a large address or count cannot wrap around. One region
        // must hold the whole range: 16 bytes at 0x1000 serve 8 bytes at 0x1008 but not at 0x100c.
        // Adjacent regions are not joined, and the first that fits wins.
        if (address >= start && address - start <= bytes.size() &&
            count <= bytes.size() - (address - start)) {
            std::memcpy(destination, bytes.data() + (address - start), count);
            return;
        }
    }
    FailMemory(address, count);
}

std::uint32_t MemoryMachine::ReadPhysical32(std::uint64_t address) {
    if (address % 4 != 0)
        throw OrvError(physicalMemoryUnreadableKey, Hex(address) + ": not aligned to 4 bytes", "");
    // The bytes are copied as they lie in the region, so the value is in the host's byte order.
    std::uint32_t value = 0;
    CopyPhysicalMemory(&value, address, sizeof value);
    return value;
}

std::vector<std::uint8_t> MemoryMachine::FirewireReadBlock(const std::string& devicePath,
                                                           std::uint64_t offset,
                                                           std::size_t length) {
    if (devicePath != localNodePath)
        throw OrvError(firewireRequestFailedKey,
                       devicePath + ": address error (only the local node's map is held)", "");
    // The order of the tests matters: the subtractions are reached only once offset is known to be
    // at or above the start and, for the last one, inside the window.
    if (offset < topologyMapStart || offset - topologyMapStart >= topologyMapSize ||
        offset % 4 != 0 || length % 4 != 0 ||
        length > topologyMapSize - (offset - topologyMapStart))
        throw OrvError(firewireRequestFailedKey,
                       devicePath + ": address error (" + Hex(offset) +
                           strprintf(", %zu bytes", length) + " is not in the topology map)",
                       "");
    // What the map holds of the range: short where it ends.
    const std::size_t from = static_cast<std::size_t>(offset - topologyMapStart);
    // Inside the window but past the held map is an empty answer, not an error. With a 20-byte
    // map, 16 bytes asked at offset 16 into it return 4, and at offset 20 none.
    if (from >= topologyMap.size())
        return {};
    const std::size_t answered = std::min(length, topologyMap.size() - from);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(topologyMap.data()) + from;
    return std::vector<std::uint8_t>(begin, begin + answered);
}

FirewireBusState MemoryMachine::GetFirewireBusState(const std::string& devicePath) {
    const auto known = busStates.find(devicePath);
    if (known != busStates.end())
        return known->second;
    // A node that does not answer raises, and is asked again next time.
    const FirewireBusState state = pci->GetFirewireBusState(devicePath);
    busStates.emplace(devicePath, state);
    return state;
}

std::string MemoryMachine::MapPath(const std::string& livePath) {
    // A parent step could lead out of the directories that the target set, so such a path is
    // answered as absent.
    if (livePath.find("/..") != std::string::npos)
        return absent;
    if (livePath == machinelayout::liveDeviceList)
        return deviceList.empty() ? absent : deviceList;
    const std::string sysfs = machinelayout::liveSysfsRoot;
    // The substring starts one character before the end of the prefix, so the live root's last
    // character is kept and joins sysfsRoot to the rest.
    if (livePath.compare(0, sysfs.size(), sysfs) == 0 && !sysfsRoot.empty())
        return sysfsRoot + livePath.substr(sysfs.size() - 1);
    return absent;
}

} // namespace fuzzsupport
