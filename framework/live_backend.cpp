#include "framework/hardware.h"

#include "framework/firewire_cdev.h"
#include "framework/firewire_node_session.h"
#include "framework/pci_bus.h"
#include "framework/physical_memory.h"
#include "fwformat/machine_layout.h"

#include <sched.h>

namespace {

// The machine this process runs on: its PCI bus through libpci (one access for the whole
// process, shared by every live backend), physical memory through /dev/mem, and CPU placement
// through the scheduler, FireWire nodes through their character devices /dev/fw*.
// Configuration space beyond the first 64 bytes and /dev/mem need root; /dev/fw* needs the
// rights its owner gives (usually root, or a group such as the video or firewire group).
class LiveBackend : public HardwareBackend {
public:
    // Hardware access.
    std::uint32_t PciConfigRead32(const PciAddress& address, std::uint8_t reg) override {
        return LivePciBus().ReadConfig32(address, reg);
    }

    std::vector<PciFunctionInfo> ListPciFunctions() override {
        return LivePciBus().ListFunctions();
    }

    void CopyPhysicalMemory(void* destination, std::uint64_t address, std::size_t count) override {
        memory.Copy(destination, address, count);
    }

    std::uint32_t ReadPhysical32(std::uint64_t address) override { return memory.Read32(address); }

    std::vector<std::uint8_t> FirewireReadBlock(const std::string& devicePath, std::uint64_t offset,
                                                std::size_t length) override {
        return FirewireCdevReadBlock(SystemFirewireCdevCalls(), devicePath, offset, length);
    }

    FirewireBusState GetFirewireBusState(const std::string& devicePath) override {
        return FirewireCdevBusState(SystemFirewireCdevCalls(), devicePath);
    }

    std::unique_ptr<FirewireNodeSession> OpenFirewireNode(const std::string& devicePath) override {
        return FirewireCdevOpenNode(SystemFirewireCdevCalls(), devicePath);
    }

    // Machine facts.
    int GetCurrentCPU() override {
        int cpu = sched_getcpu();
        return cpu < 0 ? 0 : cpu;
    }

    // The CPUs this process may run on, limited to the 64 that a mask can name.
    std::uint64_t GetCpuAvailMask() override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            return 1;
        std::uint64_t mask = 0;
        for (int cpu = 0; cpu < 64; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                mask |= std::uint64_t{1} << cpu;
        }
        return mask;
    }

    // Places the calling thread; a mask naming no usable CPU is refused by the kernel and
    // leaves the placement as it was.
    void SetTaskAffinity(std::uint64_t mask) override {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < 64; ++cpu) {
            if (mask & (std::uint64_t{1} << cpu))
                CPU_SET(cpu, &set);
        }
        sched_setaffinity(0, sizeof set, &set);
    }

    int IsFactory() override { return 0; }
    int IsDiagsCD() override { return 0; }
    std::string MapPath(const std::string& livePath) override { return livePath; }

private:
    const PhysicalMemory memory{machinelayout::livePhysicalMemory};
};

} // namespace

std::shared_ptr<HardwareBackend> CreateLiveBackend() {
    return std::make_shared<LiveBackend>();
}
