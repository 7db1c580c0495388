#include "framework/firewire_cdev.h"

#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "fwformat/machine_layout.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The character device ABI version we declare (that of 2.6.36). Clients below version 6
// (FW_CDEV_VERSION_EVENT_ASYNC_TSTAMP in core-cdev.c) get their responses as the plain
// fw_cdev_event_response on every kernel; from 6 on, the kernel sends the time-stamped
// fw_cdev_event_response2 instead, which this code does not take apart.
constexpr __u32 firewireCdevVersion = 4;
// FW_CDEV_VERSION_EVENT_ASYNC_TSTAMP of core-cdev.c: the version from which a response comes as
// fw_cdev_event_response2. The reader below takes apart fw_cdev_event_response only, so the
// version asked for must stay below it; raising it means reading the new event first.
constexpr __u32 firewireCdevVersionTimeStampedResponses = 6;
static_assert(firewireCdevVersion < firewireCdevVersionTimeStampedResponses,
              "AwaitResponse reads fw_cdev_event_response, which ABI 6 replaces");
// How long a response may take. The kernel ends every transaction itself (the split time-out
// is a fraction of a second), so this only guards against a device that never answers.
constexpr int firewireResponseTimeoutMs = 5000;
// Marks our request's response among the events of the device.
constexpr __u64 firewireRequestClosure = 0x13941394;
// The kernel refuses with -EIO a request longer than 4096 bytes, or than 512 << max_speed
// bytes, max_speed being the speed of the path to the node that the kernel probed (S100 512,
// S200 1024, S400 2048, S800 4096): longer ones are not even sent. A longer read is sent in
// pieces of 512 bytes, which every path carries, in the one generation, so that a reset
// between them answers RCODE_GENERATION as it would for one request.
constexpr std::size_t firewireMaxBlockLength = 4096;
constexpr std::size_t firewireS100BlockLength = 512;

std::string ErrnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

[[noreturn]] void FailRequest(const std::string& devicePath, const std::string& reason) {
    throw OrvError(firewireRequestFailedKey, devicePath + ": " + reason, "");
}

} // namespace

bool IsFirewireDeviceName(const std::string& path) {
    const std::string prefix = machinelayout::liveCharacterDevicePrefix;
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 9 ||
        path.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9')
            return false;
    }
    return true;
}

namespace {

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
    FirewireCharacterDevice(FirewireCdevCalls& systemCalls, const std::string& devicePath)
        : calls(systemCalls), path(devicePath), fd(OpenFirewireCharacterDevice(calls, path)) {}
    ~FirewireCharacterDevice() { calls.Close(fd); }
    FirewireCharacterDevice(const FirewireCharacterDevice&) = delete;
    FirewireCharacterDevice& operator=(const FirewireCharacterDevice&) = delete;

    // The bus as it stands now: generation and node IDs.
    fw_cdev_event_bus_reset BusState() {
        fw_cdev_event_bus_reset state{};
        fw_cdev_get_info info{};
        info.version = firewireCdevVersion;
        info.bus_reset = reinterpret_cast<std::uintptr_t>(&state);
        if (calls.Ioctl(fd, FW_CDEV_IOC_GET_INFO, &info) != 0) {
            const int error = errno;
            FailRequest(path, "FW_CDEV_IOC_GET_INFO: " + ErrnoText(error));
        }
        return state;
    }

    std::vector<std::uint8_t> ReadBlock(std::uint64_t offset, std::size_t length) {
        if (length == 0 || length > firewireMaxBlockLength)
            FailRequest(path, strprintf("a block read of %zu bytes", length));
        const fw_cdev_event_bus_reset bus = BusState();
        std::vector<std::uint8_t> answer;
        for (std::size_t done = 0; done < length;) {
            const std::size_t piece = std::min(length - done, firewireS100BlockLength);
            std::vector<std::uint8_t> part = ReadPiece(offset + done, piece, bus.generation);
            answer.insert(answer.end(), part.begin(), part.end());
            if (part.size() < piece)
                break; // the node answered short: nothing more follows
            done += piece;
        }
        return answer;
    }

private:
    std::vector<std::uint8_t> ReadPiece(std::uint64_t offset, std::size_t length,
                                        std::uint32_t generation) {
        fw_cdev_send_request request{};
        request.tcode = TCODE_READ_BLOCK_REQUEST;
        request.length = static_cast<__u32>(length);
        request.offset = offset;
        request.closure = firewireRequestClosure;
        request.data = 0; // a read carries no payload
        request.generation = generation;
        if (calls.Ioctl(fd, FW_CDEV_IOC_SEND_REQUEST, &request) != 0) {
            const int error = errno;
            // init_request() answers -EIO for nothing but a payload beyond the limits above.
            if (error == EIO)
                FailRequest(path, "block read longer than the path to the node carries");
            FailRequest(path, "FW_CDEV_IOC_SEND_REQUEST: " + ErrnoText(error));
        }
        return AwaitResponse(length);
    }

    // Reads events until our response comes; bus reset events in between are passed over
    // (the response then carries the generation error).
    std::vector<std::uint8_t> AwaitResponse(std::size_t length) {
        std::vector<unsigned char> buffer(sizeof(fw_cdev_event_response) + length + 64);
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const int polled = calls.Poll(&ready, 1, firewireResponseTimeoutMs);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                FailRequest(path, "poll: " + ErrnoText(errno));
            if (polled == 0)
                FailRequest(path, "no response");
            const ssize_t got = calls.Read(fd, buffer.data(), buffer.size());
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
            // The payload starts at data[], inside the struct's tail padding (offset 20 of
            // 24 on x86-64), for every length: a long payload runs on past the struct, and a
            // payload of up to 4 bytes is also copied once more after it, for clients of
            // before 2.6.27. The struct's size is not where the data is.
            constexpr std::size_t dataOffset = offsetof(fw_cdev_event_response, data);
            if (size < dataOffset)
                FailRequest(path, "truncated response event");
            fw_cdev_event_response response{};
            std::memcpy(&response, buffer.data(), dataOffset);
            if (response.rcode != RCODE_COMPLETE) {
                const std::string reason = strprintf(
                    "%s (response code %u)", ResponseCodeText(response.rcode), response.rcode);
                if (response.rcode == RCODE_GENERATION)
                    throw FirewireBusReset(path + ": " + reason);
                FailRequest(path, reason);
            }
            std::size_t payload = response.length;
            const std::size_t held = size - dataOffset;
            if (payload > held)
                payload = held;
            if (payload > length)
                payload = length;
            const unsigned char* data = buffer.data() + dataOffset;
            return std::vector<std::uint8_t>(data, data + payload);
        }
    }

    FirewireCdevCalls& calls;
    std::string path;
    int fd;
};

class SystemCalls : public FirewireCdevCalls {
public:
    int Open(const char* path, int flags) override { return open(path, flags); }
    int Fstat(int fd, struct stat* status) override { return fstat(fd, status); }
    int Ioctl(int fd, unsigned long request, void* argument) override {
        return ioctl(fd, request, argument);
    }
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        return poll(fds, count, timeoutMs);
    }
    ssize_t Read(int fd, void* buffer, std::size_t size) override { return read(fd, buffer, size); }
    int Close(int fd) override { return close(fd); }
};

} // namespace

FirewireCdevCalls::~FirewireCdevCalls() = default;

std::uint64_t FirewireCdevCalls::MonotonicMicroseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

int OpenFirewireCharacterDevice(FirewireCdevCalls& calls, const std::string& path) {
    if (!IsFirewireDeviceName(path))
        FailRequest(path, "not a FireWire character device");
    // Reads need no write permission: the kernel asks none for ioctls either.
    const int fd = calls.Open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        FailRequest(path, ErrnoText(errno));
    struct stat status {};
    if (calls.Fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        calls.Close(fd);
        FailRequest(path, "not a FireWire character device");
    }
    return fd;
}

FirewireCdevCalls& SystemFirewireCdevCalls() {
    static SystemCalls calls;
    return calls;
}

FirewireBusState FirewireCdevBusState(FirewireCdevCalls& calls, const std::string& devicePath) {
    FirewireCharacterDevice device(calls, devicePath);
    const fw_cdev_event_bus_reset event = device.BusState();
    FirewireBusState state;
    state.generation = event.generation;
    state.nodeId = event.node_id;
    state.localNodeId = event.local_node_id;
    return state;
}

std::vector<std::uint8_t> FirewireCdevReadBlock(FirewireCdevCalls& calls,
                                                const std::string& devicePath, std::uint64_t offset,
                                                std::size_t length) {
    FirewireCharacterDevice device(calls, devicePath);
    return device.ReadBlock(offset, length);
}
