// A captured machine replayed from a directory (README, "Captured machines"):
//   ieee1394-devices    the kernel's FireWire device list (/proc/bus/ieee1394/devices)
//   pci.lspci           PCI configuration space as `lspci -x` (or -xxx) prints it, read through
//                       libpci's dump method so that it is parsed like a live bus
//   memory/<hex>.bin    raw physical memory starting at the address the name gives in hex; a
//                       machine without memory/ refuses physical memory as a restricted
//                       /dev/mem does (PhysicalMemoryRefused)
//   sysfs/...           the live machine's /sys/... (the FireWire subsystem's node entries
//                       under sysfs/bus/firewire/devices/)
//   dev/fwN/topology-map.bin  the TOPOLOGY_MAP of each card's local node fwN as read from
//                       the bus (big-endian quadlets), answering block reads through /dev/fwN;
//                       topology-map.bin at the top answers for the local node of a capture
//                       that holds one map
//   factory, diagscd    present when the machine runs in factory mode or from the diagnostics
//                       boot medium
// CreateReplayBackend (framework/hardware.h) makes one; tests and benchmarks that want its
// counters take it as a ReplayBackend.
#pragma once

#include "framework/api.h"
#include "framework/hardware.h"
#include "framework/machine_directory.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PciBus;

class ORV_API ReplayBackend : public HardwareBackend {
public:
    // Raises OrvError "Captured machine cannot be read" when directory does not exist, is not a
    // directory or cannot be read, when a file the component reads must not be read
    // (framework/machine_directory.h), or when its memory files are misnamed, overlap or name
    // one address twice.
    explicit ReplayBackend(const std::string& directory);
    ~ReplayBackend() override;
    ReplayBackend(const ReplayBackend&) = delete;
    ReplayBackend& operator=(const ReplayBackend&) = delete;

    const std::string& Directory() const { return directory; }

    // What has been read so far: bytes of physical memory (copies and register reads), PCI
    // configuration words, and 32-bit register reads.
    std::uint64_t BytesRead() const { return bytesRead.load(); }
    std::uint64_t PciWordsRead() const { return pciWordsRead.load(); }
    std::uint64_t RegisterReads() const { return registerReads.load(); }
    std::uint64_t FirewireRequests() const { return firewireRequests.load(); }
    // Bytes of kernel files (sysfs attributes such as config_rom) read through ReadKernelFile.
    std::uint64_t KernelFileBytesRead() const { return kernelFileBytesRead.load(); }

    // Hardware access.
    std::uint32_t PciConfigRead32(const PciAddress& address, std::uint8_t reg) override;
    std::vector<PciFunctionInfo> ListPciFunctions() override;

    // Served from the memory files; a read that any of them does not cover, even in part,
    // raises OrvError naming the address. Without a memory/ folder every read raises
    // PhysicalMemoryRefused.
    void CopyPhysicalMemory(void* destination, std::uint64_t address, std::size_t count) override;
    // Raises OrvError for an address that is not a multiple of 4, as the live machine does.
    std::uint32_t ReadPhysical32(std::uint64_t address) override;

    // Answers block reads of the local node's TOPOLOGY_MAP from its dev/fwN/topology-map.bin,
    // else from topology-map.bin: devicePath
    // must be /dev/fwN of a captured node entry whose is_local is 1 (or, for a capture from a
    // kernel without is_local, whose dev/fwN/bus-reset.bin names it the local node), and the
    // read must lie in the map's CSR range (0xFFFFF0001000, 1 KiB), quadlet-aligned. The answer
    // holds what the file has of the range, so it is short where the file ends. Anything else
    // raises OrvError firewireRequestFailedKey as the bus answers it (no such device, address
    // error).
    std::vector<std::uint8_t> FirewireReadBlock(const std::string& devicePath, std::uint64_t offset,
                                                std::size_t length) override;
    // From dev/fwN/bus-reset.bin: the 36 bytes that FW_CDEV_IOC_GET_INFO wrote of its bus reset
    // event on the captured machine (struct fw_cdev_event_bus_reset, x86-64 byte order).
    // Raises OrvError firewireRequestFailedKey for a node entry or file that is not captured,
    // "Captured machine cannot be read" for a file of another size.
    FirewireBusState GetFirewireBusState(const std::string& devicePath) override;
    // A captured node with its bus-reset.bin, playing what dev/fwN/ recorded of the bus in
    // motion (framework/replay_events.h).
    std::unique_ptr<FirewireNodeSession> OpenFirewireNode(const std::string& devicePath) override;

    // Machine facts.
    // A replayed machine has no CPUs of its own: the caller runs on "CPU 0", the only one in
    // the mask, and placement changes nothing.
    int GetCurrentCPU() override { return 0; }
    std::uint64_t GetCpuAvailMask() override { return 1; }
    void SetTaskAffinity(std::uint64_t) override {}

    int IsFactory() override;
    int IsDiagsCD() override;

    // "/proc/bus/ieee1394/devices" is the directory's ieee1394-devices (also when that file is
    // absent, so that opening it fails as on a machine without the list); a path under /sys/
    // is the same path under the directory's sysfs/, one under /dev/fw the same path inside
    // the directory; any other path, and any path with a ".." component, is the directory's
    // ".not-captured", a name no capture uses.
    std::string MapPath(const std::string& livePath) override;

    // Reads the file MapPath gives, when it resolves inside the directory (links of a capture
    // that lead out of it are not followed out), by the resolved path it checked; otherwise
    // raises OrvError hardwareReadFailedKey.
    std::vector<std::uint8_t> ReadKernelFile(const std::string& livePath,
                                             std::size_t maxBytes) override;

protected:
    void KernelFileRead(std::size_t bytes) override { kernelFileBytesRead += bytes; }

private:
    struct MemoryFile {
        std::string relative; // inside the directory
        std::string path;
        std::uint64_t size = 0;
        bool loaded = false;
        std::vector<unsigned char> bytes;
    };

    void CheckCapturedFiles() const;
    void ForEachEntry(const std::string& relative,
                      const std::function<void(const std::string&)>& visit) const;
    void IndexMemoryFiles();
    std::string CapturedNodeNumber(const std::string& devicePath) const;
    bool ReadCapturedBusState(const std::string& number, FirewireBusState& state) const;
    bool IsCapturedLocalNode(const std::string& number) const;
    void Serve(void* destination, std::uint64_t address, std::size_t count);
    void CheckMemoryCaptured(std::uint64_t address, std::size_t count) const;
    const MemoryFile& Load(std::uint64_t address, MemoryFile& file);

    MachineDirectory machine;
    std::string directory;
    std::unique_ptr<PciBus> pci;

    std::mutex memoryMutex;
    std::map<std::uint64_t, MemoryFile> memoryFiles; // by start address
    bool memoryCaptured = true;                      // the directory has memory/

    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<std::uint64_t> pciWordsRead{0};
    std::atomic<std::uint64_t> registerReads{0};
    std::atomic<std::uint64_t> firewireRequests{0};
    std::atomic<std::uint64_t> kernelFileBytesRead{0};
};
