#include "framework/hardware.h"

#include "framework/errors.h"
#include "framework/pci_bus.h"
#include "framework/physical_memory.h"
#include "framework/strings.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The character device ABI we speak: version 4 still answers requests with the plain
// fw_cdev_event_response (later versions switch to the time-stamped response2 event).
constexpr __u32 firewireCdevVersion = 4;
// How long a response may take. The kernel ends every transaction itself (the split time-out
// is a fraction of a second), so this only guards against a device that never answers.
constexpr int firewireResponseTimeoutMs = 5000;
// Marks our request's response among the events of the device.
constexpr __u64 firewireRequestClosure = 0x13941394;
// The largest payload of one block read at the slowest speed (S100, 512 bytes) is below this;
// the kernel refuses longer requests anyway.
constexpr std::size_t firewireMaxBlockLength = 4096;

std::string ErrnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

[[noreturn]] void FailRequest(const std::string& devicePath, const std::string& reason) {
    throw OrvError(firewireRequestFailedKey, devicePath + ": " + reason, "");
}

// Only "/dev/fw" and a number: an ioctl of ours must never reach another kind of device.
bool IsFirewireDeviceName(const std::string& path) {
    const std::string prefix = "/dev/fw";
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 9 ||
        path.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9')
            return false;
    }
    return true;
}

const char* ResponseCodeText(__u32 rcode) {
    switch (rcode) {
    case RCODE_CONFLICT_ERROR:
        return "conflict error";
    case RCODE_DATA_ERROR:
        return "data error";
    case RCODE_TYPE_ERROR:
        return "type error";
    case RCODE_ADDRESS_ERROR:
        return "address error";
    case RCODE_SEND_ERROR:
        return "send error";
    case RCODE_CANCELLED:
        return "cancelled";
    case RCODE_BUSY:
        return "busy";
    case RCODE_GENERATION:
        return "bus reset during the request";
    case RCODE_NO_ACK:
        return "no acknowledgement";
    default:
        return "unknown response code";
    }
}

// A FireWire character device, open while in scope.
class FirewireCharacterDevice {
public:
    explicit FirewireCharacterDevice(const std::string& devicePath) : path(devicePath) {
        if (!IsFirewireDeviceName(path))
            FailRequest(path, "not a FireWire character device");
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            FailRequest(path, ErrnoText(errno));
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
            close(fd);
            FailRequest(path, "not a FireWire character device");
        }
    }
    ~FirewireCharacterDevice() { close(fd); }
    FirewireCharacterDevice(const FirewireCharacterDevice&) = delete;
    FirewireCharacterDevice& operator=(const FirewireCharacterDevice&) = delete;

    // The bus as it stands now: generation and node IDs.
    fw_cdev_event_bus_reset BusState() {
        fw_cdev_event_bus_reset state{};
        fw_cdev_get_info info{};
        info.version = firewireCdevVersion;
        info.bus_reset = reinterpret_cast<std::uintptr_t>(&state);
        if (ioctl(fd, FW_CDEV_IOC_GET_INFO, &info) != 0)
            FailRequest(path, std::string("FW_CDEV_IOC_GET_INFO: ") + ErrnoText(errno));
        return state;
    }

    std::vector<std::uint8_t> ReadBlock(std::uint64_t offset, std::size_t length) {
        if (length == 0 || length > firewireMaxBlockLength)
            FailRequest(path, strprintf("a block read of %zu bytes", length));
        const fw_cdev_event_bus_reset bus = BusState();
        fw_cdev_send_request request{};
        request.tcode = TCODE_READ_BLOCK_REQUEST;
        request.length = static_cast<__u32>(length);
        request.offset = offset;
        request.closure = firewireRequestClosure;
        request.data = 0; // a read carries no payload
        request.generation = bus.generation;
        if (ioctl(fd, FW_CDEV_IOC_SEND_REQUEST, &request) != 0)
            FailRequest(path, std::string("FW_CDEV_IOC_SEND_REQUEST: ") + ErrnoText(errno));
        return AwaitResponse(length);
    }

private:
    // Reads events until our response comes; bus reset events in between are passed over
    // (the response then carries the generation error).
    std::vector<std::uint8_t> AwaitResponse(std::size_t length) {
        std::vector<unsigned char> buffer(sizeof(fw_cdev_event_response) + length + 64);
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const int polled = poll(&ready, 1, firewireResponseTimeoutMs);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                FailRequest(path, "poll: " + ErrnoText(errno));
            if (polled == 0)
                FailRequest(path, "no response");
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                FailRequest(path, "read: " + ErrnoText(errno));
            const auto size = static_cast<std::size_t>(got);
            if (size < sizeof(fw_cdev_event_common))
                continue;
            fw_cdev_event_common common{};
            std::memcpy(&common, buffer.data(), sizeof common);
            if (common.type != FW_CDEV_EVENT_RESPONSE || common.closure != firewireRequestClosure)
                continue;
            if (size < sizeof(fw_cdev_event_response))
                FailRequest(path, "truncated response event");
            fw_cdev_event_response response{};
            std::memcpy(&response, buffer.data(), sizeof response);
            if (response.rcode != RCODE_COMPLETE)
                FailRequest(path, strprintf("%s (response code %u)",
                                            ResponseCodeText(response.rcode), response.rcode));
            std::size_t payload = response.length;
            const std::size_t held = size - sizeof(fw_cdev_event_response);
            if (payload > held)
                payload = held;
            if (payload > length)
                payload = length;
            const unsigned char* data = buffer.data() + sizeof(fw_cdev_event_response);
            return std::vector<std::uint8_t>(data, data + payload);
        }
    }

    std::string path;
    int fd = -1;
};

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
        FirewireCharacterDevice device(devicePath);
        return device.ReadBlock(offset, length);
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
    const PhysicalMemory memory{"/dev/mem"};
};

} // namespace

std::shared_ptr<HardwareBackend> CreateLiveBackend() {
    return std::make_shared<LiveBackend>();
}
