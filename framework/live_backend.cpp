#include "framework/hardware.h"

#include "framework/errors.h"
#include "framework/strings.h"

#include <sched.h>

namespace {

// The machine this process runs on. CPU placement is real; PCI and physical memory access
// are not wired up yet and say so.
class LiveBackend : public HardwareBackend {
public:
    std::uint32_t PciConfigRead32(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                  std::uint8_t reg) override {
        throw OrvError("Driver not loaded",
                       strprintf("PCI configuration access is not available yet "
                                 "(%02x:%02x.%u word %u)",
                                 bus, device, function, reg),
                       "");
    }

    std::vector<PciFunctionInfo> ListPciFunctions() override {
        throw OrvError("Driver not loaded", "PCI bus listing is not available yet", "");
    }

    void CopyPhysicalMemory(void* /*destination*/, std::uint64_t address,
                            std::size_t /*count*/) override {
        throw OrvError("Driver not loaded",
                       strprintf("physical memory at 0x%llx: access is not available yet",
                                 static_cast<unsigned long long>(address)),
                       "");
    }

    std::uint32_t ReadPhysical32(std::uint64_t address) override {
        throw OrvError("Driver not loaded",
                       strprintf("physical memory at 0x%llx: access is not available yet",
                                 static_cast<unsigned long long>(address)),
                       "");
    }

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
};

} // namespace

std::shared_ptr<HardwareBackend> CreateLiveBackend() { return std::make_shared<LiveBackend>(); }
