// A kernel of the tests' own behind the FireWire character devices: FirewireCdevCalls answered
// as the Linux FireWire core answers them, so that the live backend's request code runs
// unchanged against it. It follows drivers/firewire/core-cdev.c (GET_INFO, SEND_REQUEST, the
// event queue and read()), core-transaction.c (the TOPOLOGY_MAP handler, and what the acks of a
// remote node's answer become) and firewire-ohci's handle_at_packet() (a missing ack), and lays
// every event out byte for byte as the kernel does on x86-64, padding and compatibility copies
// included. Bus resets may be scheduled over time, on a clock of the fake's own.
#pragma once

#include "framework/firewire_cdev.h"
#include "framework/firewire_node_session.h"
#include "framework/programmable_backend.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <linux/firewire-cdev.h>

namespace fwcdev {

// Bytes the kernel hands out without writing them first (kmalloc'ed, not zeroed). Whatever a
// reader takes from them is a fault, so they carry a value that no map of a test holds.
inline constexpr std::uint8_t unwrittenByte = 0xA5;

// How a node answers one request: the ack its link layer gives (ACK_* of
// linux/firewire-constants.h, or ackMissing for none), then, after an ACK_PENDING, the
// response's code; the answer comes delay microseconds after the request.
inline constexpr std::uint32_t ackMissing = 0xFFFF;
struct Answer {
    std::uint32_t ack = 0x2;    // ACK_PENDING
    std::uint32_t rcode = 0x0;  // RCODE_COMPLETE
    std::uint64_t delayUs = 80; // a quadlet read's round trip on a quiet bus
};

// A node behind a character device /dev/fwN.
struct Node {
    std::uint32_t nodeId = 0xFFC0;        // bus 0x3FF, physical ID 0
    unsigned maxSpeed = 2;                // max_speed, of the path the kernel probed: S400
    bool characterDevice = true;          // fstat answers S_IFCHR
    int openError = 0;                    // when not 0, open fails with this errno
    std::uint32_t configRomQuadlets = 17; // what GET_INFO answers in rom_length / 4
};

// What one SEND_REQUEST asked.
struct SentRequest {
    std::string devicePath;
    std::uint32_t tcode = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t generation = 0;
};

class FakeKernel : public FirewireCdevCalls {
public:
    FakeKernel();
    ~FakeKernel() override;

    // The card: its local node's ID, the bus generation and its TOPOLOGY_MAP (big-endian bytes
    // as the card keeps them; the rest of the map's 1 KiB reads as zeros).
    std::uint32_t localNodeId = 0xFFC0;
    std::uint32_t generation = 6;
    std::uint32_t kernelAbiVersion = 6; // what GET_INFO answers in version
    void SetTopologyMap(const std::vector<std::uint8_t>& bytes);
    void AddNode(const std::string& devicePath, const Node& node);
    // The node's configuration ROM as quadlet values, answering quadlet reads at
    // CSR_CONFIG_ROM (0xFFFFF0000400); a node without one answers none.
    void SetConfigRom(const std::string& devicePath, const std::vector<std::uint32_t>& quadlets);
    // How the node answers its next ROM reads, one each, in order; once they are used up, the
    // default Answer.
    void QueueAnswers(const std::string& devicePath, const std::vector<Answer>& answers);
    // The root node's ID that bus reset events report; the local node's when not set.
    std::optional<std::uint32_t> rootNodeId;

    // The kernel's monotonic clock. By default it is the fake's own and stands still until a
    // poll waits, which moves it on at once to the end of the wait or to the next event due, so
    // that seconds of a bus pass in no time; with realClock, polls wait as the kernel does.
    bool realClock = false;
    std::uint64_t MonotonicMicroseconds() override;
    // A bus reset at atUs on the clock (the bus's map kept), with the root node's ID then.
    void ScheduleBusReset(std::uint64_t atUs, std::optional<std::uint32_t> root = std::nullopt);

    // A bus reset: the generation counts on, the card's map becomes map, and every client that
    // asked GET_INFO gets a bus reset event queued.
    void BusReset(const std::vector<std::uint8_t>& map);

    // Runs at SEND_REQUEST before the kernel looks at the request, with the number of requests
    // sent before it: a bus reset here is one between GET_INFO and the request.
    std::function<void(FakeKernel&, std::size_t)> beforeRequest;
    // Runs after the request's response is queued, with the number of requests sent before it.
    std::function<void(FakeKernel&, std::size_t)> afterRequest;

    // What the clients did.
    std::vector<SentRequest> requests;
    std::vector<std::uint32_t> clientVersions; // the version each GET_INFO declared
    int opens = 0;
    // The access mode of every open: the kernel asks no write permission, so none is asked.
    std::vector<int> openAccessModes;
    int closes = 0;
    int pollTimeoutMs = -1; // the time-out of the last poll

    int Open(const char* path, int flags) override;
    int Fstat(int fd, struct stat* status) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;
    ssize_t Read(int fd, void* buffer, std::size_t size) override;
    int Close(int fd) override;

private:
    // An event as queue_event() takes it: two pieces that read() copies one after the other.
    struct Event {
        std::vector<std::uint8_t> first;
        std::vector<std::uint8_t> second;
    };
    struct Client {
        std::string devicePath;
        std::uint32_t version = 0;
        bool listening = false; // GET_INFO was called: bus reset events are queued
        std::uint64_t busResetClosure = 0;
        std::deque<Event> events;
    };

    Client* Find(int fd);
    int GetInfo(Client& client, void* argument);
    int SendRequest(int fd, Client& client, void* argument);
    std::vector<std::uint8_t> BusResetEvent(const Client& client) const;
    // Runs every scheduled action that is due.
    void RunDue();
    // The response to a read of a node's configuration ROM, as the node's next Answer says.
    struct Rom {
        std::vector<std::uint32_t> quadlets;
        std::deque<Answer> answers;
    };
    void AnswerRomRead(int fd, Rom& rom, const fw_cdev_send_request& request);
    void QueueResponse(Client& client, std::uint64_t closure, std::uint32_t rcode,
                       std::uint32_t requestLength, const std::vector<std::uint8_t>& payload);

    std::map<std::string, Node> nodes;
    std::map<std::string, Rom> roms;
    std::map<int, Client> clients;
    int nextFd = 1000;
    std::vector<std::uint8_t> topologyMap;
    std::uint64_t fakeNowUs = 0;
    std::uint64_t realStartUs = 0;
    std::multimap<std::uint64_t, std::function<void()>> scheduled;
};

// A programmable machine whose FireWire character devices are asked through the live request
// code, of kernel.
class SeamBackend : public ProgrammableBackend {
public:
    FakeKernel kernel;

    std::vector<std::uint8_t> FirewireReadBlock(const std::string& devicePath, std::uint64_t offset,
                                                std::size_t length) override;
    FirewireBusState GetFirewireBusState(const std::string& devicePath) override;
    std::unique_ptr<FirewireNodeSession> OpenFirewireNode(const std::string& devicePath) override;

private:
    std::mutex mutex; // the kernel plays one request at a time
};

} // namespace fwcdev
