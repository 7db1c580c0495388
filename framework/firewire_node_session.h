// A FireWire node's character device held open over time: the bus reset events the kernel
// sends to it as they happen, and quadlet read requests to the node, each answered with its
// response code and how long the answer took. The hardware backends make one each
// (HardwareAccess::OpenFirewireNode): the live machine on /dev/fwN, a captured machine from
// what the capture recorded, a test from a kernel of its own.
#pragma once

#include "framework/api.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// A bus reset as struct fw_cdev_event_bus_reset reports it, and when it came.
struct ORV_API FirewireResetEvent {
    std::uint64_t microseconds = 0; // since the session was opened
    std::uint32_t generation = 0;
    std::uint32_t nodeId = 0;
    std::uint32_t localNodeId = 0;
    std::uint32_t rootNodeId = 0;
};

// The number of nodes on the bus of a reset: the root is the node of the highest physical ID.
ORV_API unsigned FirewireResetNodeCount(const FirewireResetEvent& event);

// The answer to one quadlet read request.
struct ORV_API FirewireQuadletAnswer {
    std::uint32_t rcode = 0;        // RCODE_* of linux/firewire-constants.h
    std::uint32_t quadlet = 0;      // the value read (from the bus's big-endian), when complete
    std::uint64_t microseconds = 0; // from the request to its answer
    std::uint32_t generation = 0;   // the generation the request was sent in
    bool busReset = false;          // a bus reset event came before the answer
};

// The name of a response code ("RCODE_NO_ACK"); "RCODE_<n>" for one the kernel does not name.
ORV_API std::string FirewireResponseCodeName(std::uint32_t rcode);

class ORV_API FirewireNodeSession {
public:
    virtual ~FirewireNodeSession();

    // The bus as the session last learnt it: at opening, then from each bus reset event.
    virtual FirewireResetEvent BusState() = 0;
    // The next bus reset, waiting at most timeoutMs for it; none when the time passed first.
    // Raises OrvError when the machine cannot tell (a capture that holds no bus events).
    virtual std::optional<FirewireResetEvent> NextBusReset(int timeoutMs) = 0;
    // One quadlet read request at offset (a 48-bit CSR address) in the current generation.
    // Raises OrvError firewireRequestFailedKey when the request cannot be sent or no answer
    // comes; every answer the node or the kernel gives, whatever its code, is returned.
    virtual FirewireQuadletAnswer ReadQuadlet(std::uint64_t offset) = 0;
    // Time since the session was opened, on the clock its events are timed by.
    virtual std::uint64_t ElapsedMicroseconds() = 0;
};

// Whether the answer holds the quadlet as the bus has it now: complete, and no bus reset came
// before it.
ORV_API bool FirewireAnswerComplete(const FirewireQuadletAnswer& answer);

// One quadlet of the node, asked as a bus in motion asks for: again in the new generation when a
// bus reset overtook the request (RCODE_GENERATION, RCODE_CANCELLED, or a bus reset event before
// the answer), while resetsLeft, which the caller may share among several quadlets, allows; and
// again when the node was busy (RCODE_BUSY), busyRetries times at most. Each answer is handed to
// seen as it comes. Returns the last answer.
ORV_API FirewireQuadletAnswer ReadFirewireQuadletAskingAgain(
    FirewireNodeSession& session, std::uint64_t offset, int& resetsLeft, int busyRetries,
    const std::function<void(const FirewireQuadletAnswer&)>& seen = nullptr);
