// Hardware access. Every call dispatches to one backend object: the live machine, a captured
// machine replayed from a directory, or one that a test installs. Code above never asks which.
#pragma once

#include "framework/api.h"
#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/pci_address.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FirewireNodeSession;

// One PCI function as the bus lists it: where it sits, which reads of its configuration take
// whole, and what it is.
struct ORV_API PciFunctionInfo {
    PciAddress address;
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::uint8_t baseClass = 0;
    std::uint8_t subClass = 0;
    std::uint8_t progIf = 0;
    // Where the CPU reaches each of the six base address registers' regions, as the kernel
    // assigned them (libpci's base_addr: the kernel's resource file on the live machine, the
    // registers themselves in a dump), the register's flag bits in the low 4 bits; 0 where
    // nothing is known. A BAR holds a bus address, which is the CPU address only where the bus
    // maps one to one (as on x86).
    std::array<std::uint64_t, 6> baseAddresses{};
};

// The bus as a FireWire node's character device reports it: the bus reset event that
// FW_CDEV_IOC_GET_INFO answers, reduced to what callers ask of it.
struct ORV_API FirewireBusState {
    std::uint32_t generation = 0;
    std::uint32_t nodeId = 0;      // the node's own ID (bus number and physical ID)
    std::uint32_t localNodeId = 0; // the ID of the local node of the card it is reached through
};

// Raised by CopyPhysicalMemory and ReadPhysical32 when the system refuses physical memory
// altogether, not just one address: the memory device cannot be opened or mapped (EPERM,
// EACCES, ENOENT), or the kernel refuses a read of the page (EPERM, EACCES, EFAULT, EIO), as
// kernels with a restricted /dev/mem do for RAM and for driver-owned registers; a replayed
// machine captured without physical memory (no memory/ folder) refuses every read. A read that
// merely lies outside what a capture holds, or fails for any other reason, raises a plain
// OrvError "Physical memory cannot be read". Callers with another way to the data catch this.
class ORV_API PhysicalMemoryRefused : public OrvError {
public:
    explicit PhysicalMemoryRefused(const std::string& detail);
    PhysicalMemoryRefused(const PhysicalMemoryRefused&);
    PhysicalMemoryRefused& operator=(const PhysicalMemoryRefused&);
    ~PhysicalMemoryRefused() override;
};

// Raised by FirewireReadBlock when the bus was reset while the request was under way: the
// request went out in a generation that had ended, and the node answered RCODE_GENERATION.
// Its message is firewireRequestFailedKey, so that a caller that does not ask again reports it
// as any failed request. Resets come in bursts after a device is plugged in; callers that can
// ask again catch this.
class ORV_API FirewireBusReset : public OrvError {
public:
    explicit FirewireBusReset(const std::string& detail);
    FirewireBusReset(const FirewireBusReset&);
    FirewireBusReset& operator=(const FirewireBusReset&);
    ~FirewireBusReset() override;
};

// The machine's hardware: PCI configuration space, physical memory and FireWire requests.
class ORV_API HardwareAccess {
public:
    virtual ~HardwareAccess();

    // The 32-bit configuration word number reg (byte offset 4 * reg) of the function at
    // address, the address that ListPciFunctions gave it. Raises OrvError when no function
    // sits there or the word cannot be read.
    virtual std::uint32_t PciConfigRead32(const PciAddress& address, std::uint8_t reg) = 0;
    // Every PCI function of the machine, in bus order.
    virtual std::vector<PciFunctionInfo> ListPciFunctions() = 0;

    // Copies count bytes of physical memory at address; raises OrvError naming the address and
    // the reason when they cannot be read.
    virtual void CopyPhysicalMemory(void* destination, std::uint64_t address,
                                    std::size_t count) = 0;
    // One aligned 32-bit load from physical memory (a device register); an address that is
    // not a multiple of 4 raises OrvError, even where physical memory is refused.
    virtual std::uint32_t ReadPhysical32(std::uint64_t address) = 0;

    // One block read request of length bytes at offset (a 48-bit CSR address) to the FireWire
    // node whose character device is devicePath (the live name, "/dev/fw0"; not mapped), in
    // the bus generation current when it is sent. Answers the response's payload as it came
    // from the bus (quadlets big-endian), which may be shorter than asked. Raises OrvError
    // firewireRequestFailedKey when the device cannot be opened or is no FireWire device, the
    // request cannot be sent, or the node answers with an error code; FirewireBusReset when
    // that code says a bus reset overtook the request. The default answers as a machine
    // without FireWire character devices.
    virtual std::vector<std::uint8_t> FirewireReadBlock(const std::string& devicePath,
                                                        std::uint64_t offset, std::size_t length);
    // The bus as the node behind devicePath (the live name, not mapped) sees it now; the node
    // is the local one when its nodeId is localNodeId. Raises OrvError firewireRequestFailedKey
    // when the device cannot be opened or asked. The default answers as a machine without
    // FireWire character devices.
    virtual FirewireBusState GetFirewireBusState(const std::string& devicePath);
    // The node behind devicePath (the live name, not mapped), held open for bus reset events
    // and quadlet reads (framework/firewire_node_session.h). Raises OrvError
    // firewireRequestFailedKey when the device cannot be opened or asked. The default answers
    // as a machine without FireWire character devices.
    virtual std::unique_ptr<FirewireNodeSession> OpenFirewireNode(const std::string& devicePath);
};

// What the component asks of the machine that is no hardware access: where the calling thread
// runs and may run, the modes the machine was started in, and where its kernel files are.
class ORV_API MachineFacts {
public:
    virtual ~MachineFacts();

    virtual int GetCurrentCPU() = 0;
    virtual std::uint64_t GetCpuAvailMask() = 0;
    virtual void SetTaskAffinity(std::uint64_t mask) = 0;
    virtual int IsFactory() = 0;
    virtual int IsDiagsCD() = 0;

    // Where a kernel file of the live machine ("/proc/bus/ieee1394/devices", a sysfs path, a
    // device node) is found on this backend's machine; the live backend returns it unchanged.
    virtual std::string MapPath(const std::string& livePath) = 0;
};

// One machine, its hardware and its facts together: the unit that is installed.
class ORV_API HardwareBackend : public HardwareAccess, public MachineFacts {
public:
    ~HardwareBackend() override;

    // The bytes of a kernel file of the live machine (a sysfs attribute such as a FireWire
    // node's config_rom), at most maxBytes of them from its start, read where MapPath finds it:
    // it needs both halves, the machine's paths and the read. Only regular files are read, so
    // that nothing can make the call wait. Raises OrvError "Hardware read failed" naming the
    // file when it cannot be opened or read.
    virtual std::vector<std::uint8_t> ReadKernelFile(const std::string& livePath,
                                                     std::size_t maxBytes);
    // The names of the entries of a kernel directory of the live machine (a sysfs directory),
    // "." and ".." left out, in the order the directory gives them, read where MapPath finds
    // it. False, with names empty, when the directory cannot be opened.
    virtual bool ListKernelDirectory(const std::string& livePath, std::vector<std::string>& names);
    // Where livePath leads with every link followed, as a path of the live machine's /sys/ tree
    // ("/sys/devices/pci0000:00/0000:00:1c.0/0000:05:00.0/fw0" for a node entry
    // "/sys/bus/firewire/devices/fw0"); empty when it does not resolve, or leads out of the
    // /sys/ tree of this backend's machine.
    virtual std::string ResolveSysfsPath(const std::string& livePath);
    // ReadKernelFile's bytes of a file of the live machine's /sys/ tree, when the file lies
    // inside this backend's /sys/ tree with every link followed (as ResolveSysfsPath checks);
    // none when it is absent or lies outside. The file opened is the file checked: its own
    // descriptor says where it is.
    virtual std::optional<std::vector<std::uint8_t>> ReadSysfsFile(const std::string& livePath,
                                                                   std::size_t maxBytes);
    // The target of the link at livePath as the link gives it; empty when there is no link.
    virtual std::string ReadKernelLink(const std::string& livePath);
    // Up to maxBytes of the text attribute at livePath (a sysfs attribute): the file itself,
    // never a link to one, opened without waiting, so that a FIFO reads as empty. False, with
    // text empty, when it cannot be opened.
    virtual bool ReadKernelAttribute(const std::string& livePath, std::size_t maxBytes,
                                     std::string& text);

protected:
    // ReadKernelFile's read of path, where this machine keeps livePath's file: a backend that
    // checks the mapped path first reads the very path it checked. Errors name livePath.
    static std::vector<std::uint8_t> ReadMappedKernelFile(const std::string& livePath,
                                                          const std::string& path,
                                                          std::size_t maxBytes);
    // Told of each file ReadSysfsFile read from a descriptor it checked itself (a read that
    // goes through ReadKernelFile is not told again).
    virtual void KernelFileRead(std::size_t /*bytes*/) {}

private:
    // The /sys/ tree of this backend's machine as MapPath names it, with every link resolved,
    // and opened for its location alone (O_PATH), so that a file under it is opened by one walk
    // that the kernel keeps beneath it (null where it cannot be opened). Kept for as long as
    // MapPath maps /sys/ to the same place: every read and check of a sysfs path needs it. The
    // descriptor is shared, so that a read on another thread keeps the one it started with
    // when the mapping moves.
    struct SysfsRoot {
        std::string mapped;
        std::string resolved;
        std::shared_ptr<const int> directory;
    };
    SysfsRoot CurrentSysfsRoot();
    std::mutex sysfsRootMutex;
    SysfsRoot sysfsRoot;
};

// Installs the backend that every call uses from now on (null restores the live one) and
// returns the one that was installed before.
ORV_API std::shared_ptr<HardwareBackend>
SetHardwareBackend(std::shared_ptr<HardwareBackend> backend);
ORV_API std::shared_ptr<HardwareBackend> GetHardwareBackend();

// The live machine: libpci, /dev/mem, the FireWire character devices /dev/fw*, sched_getcpu
// and sched_setaffinity.
ORV_API std::shared_ptr<HardwareBackend> CreateLiveBackend();
// A captured machine read from a directory (see README, "Captured machines").
ORV_API std::shared_ptr<HardwareBackend> CreateReplayBackend(const std::string& directory);
// A machine that was asked for and cannot be used: every call, the path mapping included,
// raises reason. It stands in for a captured machine that cannot be read, so that nothing
// reaches the live hardware in its place.
ORV_API std::shared_ptr<HardwareBackend> CreateRefusingBackend(const OrvError& reason);

// The framework's hardware calls, on the installed backend.
// Configuration word reg of the function at address, as zulListPciFunctions gave it.
ORV_API std::uint32_t zulGetPciConfigDWORD(const PciAddress& address, std::uint8_t reg);
// The framework's call of old, which knows no domain: the function bus:device.function of PCI
// domain 0. Code that has a PciAddress passes it whole instead.
ORV_API std::uint32_t zulGetPciConfigDWORD(std::uint8_t bus, std::uint8_t device,
                                           std::uint8_t function, std::uint8_t reg);
ORV_API void CopyPhysicalMemory(void* destination, std::uint64_t address, std::size_t count);
ORV_API std::uint32_t zulReadPhysicalDWORD(std::uint64_t address);
ORV_API int zulGetCurrentCPU();
ORV_API std::uint64_t zulGetCpuAvailMask();
ORV_API void zulSetTaskAffinity(std::uint64_t mask);
ORV_API int zulIsFactory();
ORV_API int zulIsDiagsCD();
ORV_API std::vector<PciFunctionInfo> zulListPciFunctions();
ORV_API std::string zulMapPath(const std::string& livePath);
ORV_API std::vector<std::uint8_t> zulFirewireReadBlock(const std::string& devicePath,
                                                       std::uint64_t offset, std::size_t length);
ORV_API std::vector<std::uint8_t> zulReadKernelFile(const std::string& livePath,
                                                    std::size_t maxBytes);
ORV_API FirewireBusState zulGetFirewireBusState(const std::string& devicePath);
// The session keeps the backend it came from alive.
ORV_API std::unique_ptr<FirewireNodeSession> zulOpenFirewireNode(const std::string& devicePath);
ORV_API bool zulListKernelDirectory(const std::string& livePath, std::vector<std::string>& names);
ORV_API std::string zulResolveSysfsPath(const std::string& livePath);
ORV_API std::optional<std::vector<std::uint8_t>> zulReadSysfsFile(const std::string& livePath,
                                                                  std::size_t maxBytes);
ORV_API std::string zulReadKernelLink(const std::string& livePath);
ORV_API bool zulReadKernelAttribute(const std::string& livePath, std::size_t maxBytes,
                                    std::string& text);
