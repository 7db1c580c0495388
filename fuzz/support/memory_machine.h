// A captured machine held in memory, for the fuzz targets that give the component a new machine
// for every input without writing one to files. Its PCI bus and its nodes' bus reset events are
// a replayed machine's (read once); its physical memory and its local node's topology map are
// buffers that the target sets for each input; its kernel files are found where the target
// says, as a replayed machine's are (the discovery reads them by path, and checks that sysfs
// entries resolve inside sysfs, so they stay files, on a memory file system).
#pragma once

#include "framework/hardware.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fuzzsupport {

class MemoryMachine : public HardwareBackend {
public:
    // pciSource answers the PCI calls; directories name what MapPath maps to.
    explicit MemoryMachine(std::shared_ptr<HardwareBackend> pciSource);

    // Physical memory from now on: these regions, or, when refused, none, as a restricted
    // /dev/mem refuses it (PhysicalMemoryRefused).
    void SetMemory(std::vector<std::pair<std::uint64_t, std::string>> memoryRegions);
    void RefuseMemory();
    // The TOPOLOGY_MAP that block reads through /dev/fw<localNode> answer.
    void SetTopologyMap(std::string map, unsigned localNode);
    // Where the device list and the root of sysfs are; an empty one is not there.
    void SetPaths(std::string deviceListPath, std::string sysfsRootPath);

    std::uint32_t PciConfigRead32(const PciAddress& address, std::uint8_t reg) override;
    std::vector<PciFunctionInfo> ListPciFunctions() override;
    void CopyPhysicalMemory(void* destination, std::uint64_t address, std::size_t count) override;
    std::uint32_t ReadPhysical32(std::uint64_t address) override;
    std::vector<std::uint8_t> FirewireReadBlock(const std::string& devicePath, std::uint64_t offset,
                                                std::size_t length) override;
    // What pciSource's machine answers for the node, asked once: no input changes the bus
    // reset events, which tie the nodes to their phy IDs.
    FirewireBusState GetFirewireBusState(const std::string& devicePath) override;

    int GetCurrentCPU() override { return 0; }
    std::uint64_t GetCpuAvailMask() override { return 1; }
    void SetTaskAffinity(std::uint64_t) override {}
    int IsFactory() override { return 0; }
    int IsDiagsCD() override { return 0; }
    std::string MapPath(const std::string& livePath) override;

private:
    std::shared_ptr<HardwareBackend> pci;
    // Read once: the discovery lists the bus for every identification.
    std::vector<PciFunctionInfo> functions;
    bool memoryRefused = true;
    std::vector<std::pair<std::uint64_t, std::string>> regions;
    std::map<std::string, FirewireBusState> busStates;
    std::string topologyMap;
    std::string localNodePath;
    std::string deviceList;
    std::string sysfsRoot;
    std::string absent;
};

} // namespace fuzzsupport
