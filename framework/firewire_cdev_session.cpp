// A FireWire node's character device held open (framework/firewire_node_session.h): bus reset
// events as read() hands them over, and quadlet read requests timed from the request to the
// response event, in the kernel's firewire-cdev ABI (linux/firewire-cdev.h).
#include "framework/errors.h"
#include "framework/firewire_cdev.h"
#include "framework/firewire_node_session.h"
#include "framework/hardware.h"
#include "framework/strings.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <vector>

#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>

namespace {

// The ABI version this session declares: that of 2.6.36, below the time-stamped response
// events of version 6, so that every kernel answers with fw_cdev_event_response.
constexpr __u32 sessionCdevVersion = 4;
// The kernel ends every transaction itself (a split time-out is a fraction of a second); this
// only guards against an answer that never comes.
constexpr int responseTimeoutMs = 5000;
// Marks our events among the device's: the bus reset events, and each request's response.
constexpr __u64 busResetClosure = 0x1394B005;
constexpr __u64 quadletReadClosure = 0x1394C0DE;
// Room for the largest event this session takes apart: a quadlet response and its copy.
constexpr std::size_t eventBufferBytes = 256;

std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

[[noreturn]] void Fail(const std::string& devicePath, const std::string& reason) {
    throw OrvError(firewireRequestFailedKey, devicePath + ": " + reason, "");
}

FirewireResetEvent FromKernel(const fw_cdev_event_bus_reset& event, std::uint64_t microseconds) {
    FirewireResetEvent reset;
    reset.microseconds = microseconds;
    reset.generation = event.generation;
    reset.nodeId = event.node_id;
    reset.localNodeId = event.local_node_id;
    reset.rootNodeId = event.root_node_id;
    return reset;
}

class CdevNodeSession : public FirewireNodeSession {
public:
    CdevNodeSession(FirewireCdevCalls& systemCalls, const std::string& devicePath)
        : calls(systemCalls), path(devicePath), start(calls.MonotonicMicroseconds()),
          fd(OpenFirewireCharacterDevice(calls, path)) {
        try {
            fw_cdev_event_bus_reset event{};
            fw_cdev_get_info info{};
            info.version = sessionCdevVersion;
            info.bus_reset = reinterpret_cast<std::uintptr_t>(&event);
            info.bus_reset_closure = busResetClosure;
            if (calls.Ioctl(fd, FW_CDEV_IOC_GET_INFO, &info) != 0) {
                const int error = errno;
                Fail(path, "FW_CDEV_IOC_GET_INFO: " + ErrnoText(error));
            }
            state = FromKernel(event, 0);
        } catch (...) {
            calls.Close(fd);
            throw;
        }
    }
    ~CdevNodeSession() override { calls.Close(fd); }
    CdevNodeSession(const CdevNodeSession&) = delete;
    CdevNodeSession& operator=(const CdevNodeSession&) = delete;

    FirewireResetEvent BusState() override { return state; }

    std::optional<FirewireResetEvent> NextBusReset(int timeoutMs) override {
        const std::uint64_t until = Elapsed() + static_cast<std::uint64_t>(timeoutMs) * 1000;
        for (;;) {
            const std::uint64_t now = Elapsed();
            const int left = now >= until ? 0 : static_cast<int>((until - now + 999) / 1000);
            std::vector<unsigned char> event;
            if (!NextEvent(left, event))
                return std::nullopt;
            if (const std::optional<FirewireResetEvent> reset = AsBusReset(event))
                return reset;
            if (left == 0)
                return std::nullopt;
        }
    }

    FirewireQuadletAnswer ReadQuadlet(std::uint64_t offset) override {
        FirewireQuadletAnswer answer;
        answer.generation = state.generation;
        fw_cdev_send_request request{};
        request.tcode = TCODE_READ_QUADLET_REQUEST;
        request.length = 4;
        request.offset = offset;
        // Each request its own closure, so that a late answer to one that a reset overtook is
        // never taken for the answer to the next.
        const __u64 closure = quadletReadClosure + (++requestsSent << 16);
        request.closure = closure;
        request.data = 0; // a read carries no payload
        request.generation = state.generation;
        const std::uint64_t sent = Elapsed();
        if (calls.Ioctl(fd, FW_CDEV_IOC_SEND_REQUEST, &request) != 0) {
            const int error = errno;
            Fail(path, "FW_CDEV_IOC_SEND_REQUEST: " + ErrnoText(error));
        }
        for (;;) {
            std::vector<unsigned char> event;
            if (!NextEvent(responseTimeoutMs, event))
                Fail(path, "no response");
            if (AsBusReset(event)) {
                answer.busReset = true; // the request's own response still follows
                continue;
            }
            fw_cdev_event_common common{};
            std::memcpy(&common, event.data(), sizeof common);
            if (common.type != FW_CDEV_EVENT_RESPONSE || common.closure != closure)
                continue;
            // The payload starts at data[], inside the struct's tail padding (offset 20 on
            // x86-64); a quadlet's is also copied once more after the struct for old clients.
            constexpr std::size_t dataOffset = offsetof(fw_cdev_event_response, data);
            if (event.size() < dataOffset)
                Fail(path, "truncated response event");
            fw_cdev_event_response response{};
            std::memcpy(&response, event.data(), dataOffset);
            answer.microseconds = Elapsed() - sent;
            answer.rcode = response.rcode;
            if (response.rcode == RCODE_COMPLETE) {
                if (response.length < 4 || event.size() < dataOffset + 4)
                    Fail(path, "a quadlet read answered without its quadlet");
                const unsigned char* data = event.data() + dataOffset;
                answer.quadlet = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                 (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
            }
            return answer;
        }
    }

    std::uint64_t ElapsedMicroseconds() override { return Elapsed(); }

private:
    std::uint64_t Elapsed() { return calls.MonotonicMicroseconds() - start; }

    // The next event of the device, waiting at most timeoutMs; false when none came.
    bool NextEvent(int timeoutMs, std::vector<unsigned char>& event) {
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const int polled = calls.Poll(&ready, 1, timeoutMs);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                Fail(path, "poll: " + ErrnoText(errno));
            if (polled == 0)
                return false;
            event.assign(eventBufferBytes, 0);
            const ssize_t got = calls.Read(fd, event.data(), event.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                Fail(path, "read: " + ErrnoText(errno));
            event.resize(static_cast<std::size_t>(got));
            if (event.size() >= sizeof(fw_cdev_event_common))
                return true;
        }
    }

    // A bus reset event of ours: the session's bus state becomes its.
    std::optional<FirewireResetEvent> AsBusReset(const std::vector<unsigned char>& event) {
        fw_cdev_event_common common{};
        std::memcpy(&common, event.data(), sizeof common);
        if (common.type != FW_CDEV_EVENT_BUS_RESET || common.closure != busResetClosure)
            return std::nullopt;
        // read() hands over the whole struct; its fields end 4 bytes before its size.
        constexpr std::size_t fieldBytes = offsetof(fw_cdev_event_bus_reset, generation) + 4;
        if (event.size() < fieldBytes)
            Fail(path, "truncated bus reset event");
        fw_cdev_event_bus_reset reset{};
        std::memcpy(&reset, event.data(), fieldBytes);
        state = FromKernel(reset, Elapsed());
        return state;
    }

    FirewireCdevCalls& calls;
    std::string path;
    std::uint64_t start;
    int fd;
    FirewireResetEvent state;
    __u64 requestsSent = 0;
};

} // namespace

std::unique_ptr<FirewireNodeSession> FirewireCdevOpenNode(FirewireCdevCalls& calls,
                                                          const std::string& devicePath) {
    return std::make_unique<CdevNodeSession>(calls, devicePath);
}
