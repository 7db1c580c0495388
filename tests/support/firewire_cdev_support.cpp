#include "tests/support/firewire_cdev_support.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>
#include <sys/ioctl.h>

namespace fwcdev {

namespace {

// The layouts the events below are built on, as the kernel's structs have them on x86-64.
static_assert(sizeof(fw_cdev_event_response) == 24, "closure, type, rcode, length, padding");
static_assert(offsetof(fw_cdev_event_response, data) == 20, "data[] begins inside the padding");
static_assert(sizeof(fw_cdev_event_bus_reset) == 40, "36 bytes of fields, 4 of padding");

// CSR_REGISTER_BASE | CSR_CONFIG_ROM and ..._END: the configuration ROM's 1 KiB.
constexpr std::uint64_t configRomStart = 0xFFFFF0000400ULL;
constexpr std::uint64_t configRomEnd = 0xFFFFF0000800ULL;
// The TOPOLOGY_MAP register range, CSR_REGISTER_BASE | CSR_TOPOLOGY_MAP to ..._END.
constexpr std::uint64_t topologyMapStart = 0xFFFFF0001000ULL;
constexpr std::uint64_t topologyMapEnd = 0xFFFFF0001400ULL;
// ioctl_get_info() copies only the fields of the bus reset event, not its tail padding.
constexpr std::size_t getInfoBusResetBytes = 36;
// FW_CDEV_VERSION_EVENT_ASYNC_TSTAMP: clients of this version and later get the time-stamped
// response event instead.
constexpr std::uint32_t timestampedResponseVersion = 6;

int Fail(int error) {
    errno = error;
    return -1;
}

bool IsReadRequest(std::uint32_t tcode) {
    return tcode == TCODE_READ_QUADLET_REQUEST || tcode == TCODE_READ_BLOCK_REQUEST;
}

bool IsRequestTcode(std::uint32_t tcode) {
    switch (tcode) {
    case TCODE_WRITE_QUADLET_REQUEST:
    case TCODE_WRITE_BLOCK_REQUEST:
    case TCODE_READ_QUADLET_REQUEST:
    case TCODE_READ_BLOCK_REQUEST:
    case TCODE_LOCK_MASK_SWAP:
    case TCODE_LOCK_COMPARE_SWAP:
    case TCODE_LOCK_FETCH_ADD:
    case TCODE_LOCK_LITTLE_ADD:
    case TCODE_LOCK_BOUNDED_ADD:
    case TCODE_LOCK_WRAP_ADD:
    case TCODE_LOCK_VENDOR_DEPENDENT:
        return true;
    default:
        return false;
    }
}

} // namespace

FakeKernel::FakeKernel() : topologyMap(topologyMapEnd - topologyMapStart, 0) {}
FakeKernel::~FakeKernel() {
    EXPECT_EQ(opens, closes) << "a character device was left open";
}

void FakeKernel::SetTopologyMap(const std::vector<std::uint8_t>& bytes) {
    topologyMap.assign(topologyMapEnd - topologyMapStart, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), topologyMap.size()), topologyMap.begin());
}

void FakeKernel::AddNode(const std::string& devicePath, const Node& node) {
    nodes[devicePath] = node;
}

void FakeKernel::SetConfigRom(const std::string& devicePath,
                              const std::vector<std::uint32_t>& quadlets) {
    roms[devicePath].quadlets = quadlets;
}

void FakeKernel::QueueAnswers(const std::string& devicePath, const std::vector<Answer>& answers) {
    Rom& rom = roms[devicePath];
    rom.answers.insert(rom.answers.end(), answers.begin(), answers.end());
}

void FakeKernel::BusReset(const std::vector<std::uint8_t>& map) {
    ++generation;
    SetTopologyMap(map);
    // queue_bus_reset_event(): a zeroed event of the whole struct, padding included.
    for (auto& [fd, client] : clients) {
        if (client.listening)
            client.events.push_back({BusResetEvent(client), {}});
    }
}

// fill_bus_reset_event(): the bus as the node's card sees it now.
std::vector<std::uint8_t> FakeKernel::BusResetEvent(const Client& client) const {
    fw_cdev_event_bus_reset event{};
    event.closure = client.busResetClosure;
    event.type = FW_CDEV_EVENT_BUS_RESET;
    event.node_id = nodes.at(client.devicePath).nodeId;
    event.local_node_id = localNodeId;
    event.bm_node_id = localNodeId;
    event.irm_node_id = localNodeId;
    event.root_node_id = rootNodeId.value_or(localNodeId);
    event.generation = generation;
    std::vector<std::uint8_t> bytes(sizeof event);
    std::memcpy(bytes.data(), &event, sizeof event);
    return bytes;
}

FakeKernel::Client* FakeKernel::Find(int fd) {
    auto it = clients.find(fd);
    return it == clients.end() ? nullptr : &it->second;
}

int FakeKernel::Open(const char* path, int flags) {
    openAccessModes.push_back(flags & O_ACCMODE);
    auto it = nodes.find(path);
    if (it == nodes.end())
        return Fail(ENOENT);
    if (it->second.openError != 0)
        return Fail(it->second.openError);
    ++opens;
    const int fd = nextFd++;
    clients[fd].devicePath = path;
    return fd;
}

int FakeKernel::Fstat(int fd, struct stat* status) {
    Client* client = Find(fd);
    if (client == nullptr)
        return Fail(EBADF);
    *status = {};
    status->st_mode = nodes.at(client->devicePath).characterDevice ? (S_IFCHR | 0600) : S_IFREG;
    return 0;
}

int FakeKernel::Ioctl(int fd, unsigned long request, void* argument) {
    Client* client = Find(fd);
    if (client == nullptr)
        return Fail(EBADF);
    if (request == FW_CDEV_IOC_GET_INFO)
        return GetInfo(*client, argument);
    if (request == FW_CDEV_IOC_SEND_REQUEST)
        return SendRequest(fd, *client, argument);
    return Fail(ENOTTY);
}

// ioctl_get_info(): the caller's ABI version in, the kernel's out; the current bus state into
// the caller's buffer; from now on the client is sent bus reset events.
int FakeKernel::GetInfo(Client& client, void* argument) {
    fw_cdev_get_info info{};
    std::memcpy(&info, argument, sizeof info);
    client.version = info.version;
    clientVersions.push_back(info.version);
    info.version = kernelAbiVersion;
    info.card = 0;
    const Node& node = nodes.at(client.devicePath);
    EXPECT_EQ(info.rom, 0u) << "the fake holds no configuration ROM to copy";
    info.rom_length = node.configRomQuadlets * 4;
    client.busResetClosure = info.bus_reset_closure;
    if (info.bus_reset != 0) {
        const std::vector<std::uint8_t> event = BusResetEvent(client);
        std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(info.bus_reset)),
                    event.data(), getInfoBusResetBytes);
    }
    client.listening = true;
    std::memcpy(argument, &info, sizeof info);
    return 0;
}

// ioctl_send_request() and init_request(), then what the card answers: a stale generation is
// RCODE_GENERATION; a node given a configuration ROM answers reads of it as its next Answer
// says (AnswerRomRead); the local node answers its TOPOLOGY_MAP as handle_topology_map() does,
// and RCODE_ADDRESS_ERROR elsewhere. Other nodes answer RCODE_ADDRESS_ERROR (the fake keeps no
// other registers of theirs).
int FakeKernel::SendRequest(int fd, Client& client, void* argument) {
    fw_cdev_send_request request{};
    std::memcpy(&request, argument, sizeof request);
    if (!IsRequestTcode(request.tcode))
        return Fail(EINVAL);
    const Node& node = nodes.at(client.devicePath);
    if (request.length > 4096 || request.length > (512u << node.maxSpeed))
        return Fail(EIO);
    if (request.tcode == TCODE_WRITE_QUADLET_REQUEST && request.length < 4)
        return Fail(EINVAL);
    EXPECT_LT(client.version, timestampedResponseVersion)
        << "the fake answers only clients that take fw_cdev_event_response";

    const std::size_t sentBefore = requests.size();
    if (beforeRequest)
        beforeRequest(*this, sentBefore);
    requests.push_back(
        {client.devicePath, request.tcode, request.offset, request.length, request.generation});

    std::uint32_t rcode = RCODE_COMPLETE;
    std::vector<std::uint8_t> payload;
    const auto rom = roms.find(client.devicePath);
    if (request.generation == generation && rom != roms.end() && request.offset >= configRomStart &&
        request.offset < configRomEnd) {
        AnswerRomRead(fd, rom->second, request);
        if (afterRequest)
            afterRequest(*this, sentBefore);
        return 0;
    }
    if (request.generation != generation)
        rcode = RCODE_GENERATION;
    else if (node.nodeId != localNodeId)
        rcode = RCODE_ADDRESS_ERROR;
    else if (request.offset < topologyMapStart || request.offset >= topologyMapEnd ||
             request.length > topologyMapEnd - request.offset)
        rcode = RCODE_ADDRESS_ERROR;
    else if (!IsReadRequest(request.tcode))
        rcode = RCODE_TYPE_ERROR;
    else if ((request.offset & 3) != 0 || (request.length & 3) != 0)
        rcode = RCODE_ADDRESS_ERROR;
    else {
        const auto* start = topologyMap.data() + (request.offset - topologyMapStart);
        payload.assign(start, start + request.length);
    }
    QueueResponse(client, request.closure, rcode, request.length, payload);
    if (afterRequest)
        afterRequest(*this, sentBefore);
    return 0;
}

// complete_transaction(): the response struct with the payload written at data[] (offset 20,
// inside the struct's tail padding). A payload of up to 4 bytes fits there: the event is the
// struct's 24 bytes, followed by a second copy of the payload, which old clients read at
// offset 24. A longer payload runs past the struct: the event is sizeof(struct) + length
// bytes from the struct on, so after the payload come 4 bytes the kernel never wrote.
void FakeKernel::QueueResponse(Client& client, std::uint64_t closure, std::uint32_t rcode,
                               std::uint32_t requestLength,
                               const std::vector<std::uint8_t>& payload) {
    fw_cdev_event_response response{};
    response.closure = closure;
    response.type = FW_CDEV_EVENT_RESPONSE;
    response.rcode = rcode;
    response.length = requestLength;
    if (payload.size() < response.length)
        response.length = static_cast<std::uint32_t>(payload.size());

    constexpr std::size_t dataOffset = offsetof(fw_cdev_event_response, data);
    // init_request() allocates the event with room for the whole request's payload.
    std::vector<std::uint8_t> allocation(sizeof response + requestLength, unwrittenByte);
    std::memcpy(allocation.data(), &response, dataOffset);
    if (rcode == RCODE_COMPLETE)
        std::copy_n(payload.begin(), response.length, allocation.begin() + dataOffset);

    Event event;
    if (response.length <= sizeof response - dataOffset) {
        event.first.assign(allocation.begin(), allocation.begin() + sizeof response);
        event.second.assign(allocation.begin() + dataOffset,
                            allocation.begin() + dataOffset + response.length);
    } else {
        event.first.assign(allocation.begin(),
                           allocation.begin() + sizeof response + response.length);
    }
    client.events.push_back(std::move(event));
}

int FakeKernel::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    pollTimeoutMs = timeoutMs;
    const auto readyCount = [&] {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            Client* client = Find(fds[i].fd);
            fds[i].revents = 0;
            if (client != nullptr && !client->events.empty() && (fds[i].events & POLLIN) != 0) {
                fds[i].revents = POLLIN | POLLRDNORM;
                ++ready;
            }
        }
        return ready;
    };
    RunDue();
    const std::uint64_t until =
        MonotonicMicroseconds() + static_cast<std::uint64_t>(timeoutMs < 0 ? 0 : timeoutMs) * 1000;
    for (;;) {
        const int ready = readyCount();
        const std::uint64_t now = MonotonicMicroseconds();
        if (ready > 0 || now >= until)
            return ready; // 0: the time-out passed
        // Wait for the next event due, or to the end of the time-out.
        std::uint64_t wake = until;
        if (!scheduled.empty() && scheduled.begin()->first < wake)
            wake = std::max(scheduled.begin()->first, now);
        if (realClock)
            std::this_thread::sleep_for(std::chrono::microseconds(wake - now));
        else
            fakeNowUs = wake;
        RunDue();
    }
}

std::uint64_t FakeKernel::MonotonicMicroseconds() {
    if (!realClock)
        return fakeNowUs;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    if (realStartUs == 0)
        realStartUs = static_cast<std::uint64_t>(now);
    return static_cast<std::uint64_t>(now) - realStartUs;
}

void FakeKernel::ScheduleBusReset(std::uint64_t atUs, std::optional<std::uint32_t> root) {
    scheduled.emplace(atUs, [this, root] {
        if (root)
            rootNodeId = root;
        BusReset(std::vector<std::uint8_t>(topologyMap.begin(), topologyMap.end()));
    });
}

void FakeKernel::RunDue() {
    while (!scheduled.empty() && scheduled.begin()->first <= MonotonicMicroseconds()) {
        const std::function<void()> action = scheduled.begin()->second;
        scheduled.erase(scheduled.begin());
        action();
    }
}

// What the node's link and transaction layers make of the request (core-transaction.c,
// transmit_complete_callback()): an ack of pending waits for the response's code, a busy ack
// is RCODE_BUSY, a data or type error ack the rcode of that name, a missing ack RCODE_NO_ACK
// as firewire-ohci reports it, any other ack RCODE_SEND_ERROR. The quadlet comes from the
// node's ROM, big-endian as on the bus; a read past its end is an address error.
void FakeKernel::AnswerRomRead(int fd, Rom& rom, const fw_cdev_send_request& request) {
    Answer answer;
    if (!rom.answers.empty()) {
        answer = rom.answers.front();
        rom.answers.pop_front();
    }
    std::uint32_t rcode = RCODE_SEND_ERROR;
    switch (answer.ack) {
    case ACK_PENDING:
        rcode = answer.rcode;
        break;
    case ACK_BUSY_X:
    case ACK_BUSY_A:
    case ACK_BUSY_B:
        rcode = RCODE_BUSY;
        break;
    case ACK_DATA_ERROR:
        rcode = RCODE_DATA_ERROR;
        break;
    case ACK_TYPE_ERROR:
        rcode = RCODE_TYPE_ERROR;
        break;
    case ackMissing:
        rcode = RCODE_NO_ACK;
        break;
    default:
        break;
    }
    const std::size_t index = (request.offset - configRomStart) / 4;
    std::vector<std::uint8_t> payload;
    if (rcode == RCODE_COMPLETE && (index >= rom.quadlets.size() || (request.offset & 3) != 0 ||
                                    request.tcode != TCODE_READ_QUADLET_REQUEST))
        rcode = RCODE_ADDRESS_ERROR;
    if (rcode == RCODE_COMPLETE) {
        const std::uint32_t value = rom.quadlets[index];
        payload = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    }
    const std::uint64_t closure = request.closure;
    const std::uint32_t length = request.length;
    scheduled.emplace(MonotonicMicroseconds() + answer.delayUs,
                      [this, fd, closure, rcode, length, payload] {
                          if (Client* client = Find(fd))
                              QueueResponse(*client, closure, rcode, length, payload);
                      });
}

// dequeue_event(): the first event, its pieces one after the other, as far as the buffer
// goes; what does not fit is lost with the event.
ssize_t FakeKernel::Read(int fd, void* buffer, std::size_t size) {
    Client* client = Find(fd);
    if (client == nullptr)
        return Fail(EBADF);
    if (client->events.empty()) {
        ADD_FAILURE() << "read() with no event queued would block";
        return Fail(EAGAIN);
    }
    const Event event = client->events.front();
    client->events.pop_front();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    for (const std::vector<std::uint8_t>* piece : {&event.first, &event.second}) {
        const std::size_t part = std::min(piece->size(), size - total);
        std::copy_n(piece->begin(), part, out + total);
        total += part;
    }
    return static_cast<ssize_t>(total);
}

int FakeKernel::Close(int fd) {
    if (clients.erase(fd) == 0)
        return Fail(EBADF);
    ++closes;
    return 0;
}

std::vector<std::uint8_t> SeamBackend::FirewireReadBlock(const std::string& devicePath,
                                                         std::uint64_t offset, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    return FirewireCdevReadBlock(kernel, devicePath, offset, length);
}

FirewireBusState SeamBackend::GetFirewireBusState(const std::string& devicePath) {
    std::lock_guard<std::mutex> lock(mutex);
    return FirewireCdevBusState(kernel, devicePath);
}

namespace {
// A session of the live code on the fake kernel, one call at a time.
class LockedSession : public FirewireNodeSession {
public:
    LockedSession(std::mutex& kernelMutex, std::unique_ptr<FirewireNodeSession> inner)
        : mutex(kernelMutex), session(std::move(inner)) {}
    ~LockedSession() override {
        std::lock_guard<std::mutex> lock(mutex);
        session.reset();
    }
    LockedSession(const LockedSession&) = delete;
    LockedSession& operator=(const LockedSession&) = delete;

    FirewireResetEvent BusState() override {
        std::lock_guard<std::mutex> lock(mutex);
        return session->BusState();
    }
    std::optional<FirewireResetEvent> NextBusReset(int timeoutMs) override {
        std::lock_guard<std::mutex> lock(mutex);
        return session->NextBusReset(timeoutMs);
    }
    FirewireQuadletAnswer ReadQuadlet(std::uint64_t offset) override {
        std::lock_guard<std::mutex> lock(mutex);
        return session->ReadQuadlet(offset);
    }
    std::uint64_t ElapsedMicroseconds() override {
        std::lock_guard<std::mutex> lock(mutex);
        return session->ElapsedMicroseconds();
    }

private:
    std::mutex& mutex;
    std::unique_ptr<FirewireNodeSession> session;
};
} // namespace

std::unique_ptr<FirewireNodeSession> SeamBackend::OpenFirewireNode(const std::string& devicePath) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::make_unique<LockedSession>(mutex, FirewireCdevOpenNode(kernel, devicePath));
}

} // namespace fwcdev
