// One read of the node reachability test (one read of the bus information block, quadlet by
// quadlet) on the sysfs sample machine's second node, answered by the suites' fake kernel behind
// the FireWire character devices (tests/support/firewire_cdev_support.h), so that the live
// backend's request code runs as it runs on a machine. The floor is the same read done directly
// in a loop on the same fake kernel: the kernel's copy of the block read from sysfs, the device
// opened and asked GET_INFO, a SEND_REQUEST, a poll and a read of the response for each quadlet,
// the answers timed and compared, the line of figures written. It is checked to write the test's
// own line before anything is timed.
#include "bench/bench.h"

#include "engine/test.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fwformat/config_rom.h"
#include "fwformat/topology_map.h"
#include "fwformat/watch_record.h"
#include "plugin/plugin_interface.h"
#include "tests/support/firewire_cdev_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>

namespace {

constexpr const char* nodeDevice = "/dev/fw1";
constexpr const char* testCommand =
    "<runTest device=\"fwDevice1\" test=\"NodeReachabilityTest\" reads=\"1\"/>";

std::string machine;
std::string romFile; // the kernel's copy of fw1's ROM, where the machine keeps it
std::vector<std::uint32_t> rom;

// The fake kernel with the machine's two nodes, fw1 answering its ROM; sysfs read from the
// machine's files.
std::shared_ptr<fwcdev::SeamBackend> MakeBackend() {
    auto backend = std::make_shared<fwcdev::SeamBackend>();
    backend->SetPathPrefix("/sys", machine + "/sysfs");
    fwcdev::Node local;
    backend->kernel.AddNode("/dev/fw0", local);
    fwcdev::Node disk;
    disk.nodeId = 0xFFC1;
    backend->kernel.AddNode(nodeDevice, disk);
    backend->kernel.SetConfigRom(nodeDevice, rom);
    return backend;
}

// What the fake kernel records of every call; emptied as the rows go so that it stays small.
void ForgetCalls(fwcdev::FakeKernel& kernel) {
    kernel.requests.clear();
    kernel.openAccessModes.clear();
}

// The floor: the read done directly, its line of figures in line.
bool BareRead(fwcdev::FakeKernel& kernel, std::string& line) {
    constexpr std::size_t quadlets = busInfoBlockReadQuadlets;
    std::array<std::uint32_t, quadlets> kernelCopy{};
    const int file = open(romFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const ssize_t got = read(file, kernelCopy.data(), sizeof kernelCopy);
    close(file);
    if (got != static_cast<ssize_t>(sizeof kernelCopy))
        return false;

    const int fd = kernel.Open(nodeDevice, O_RDONLY | O_CLOEXEC);
    fw_cdev_event_bus_reset bus{};
    fw_cdev_get_info info{};
    info.version = 4;
    info.bus_reset = reinterpret_cast<std::uintptr_t>(&bus);
    if (fd < 0 || kernel.Ioctl(fd, FW_CDEV_IOC_GET_INFO, &info) != 0)
        return false;
    std::array<std::uint64_t, quadlets> times{};
    bool same = true;
    for (std::size_t index = 0; index < quadlets; ++index) {
        fw_cdev_send_request request{};
        request.tcode = TCODE_READ_QUADLET_REQUEST;
        request.length = 4;
        request.offset = CSR_REGISTER_BASE + CSR_CONFIG_ROM + 4 * index;
        request.closure = index + 1;
        request.generation = bus.generation;
        const std::uint64_t sent = kernel.MonotonicMicroseconds();
        if (kernel.Ioctl(fd, FW_CDEV_IOC_SEND_REQUEST, &request) != 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        std::array<unsigned char, 256> event{};
        if (kernel.Poll(&ready, 1, 5000) != 1 || kernel.Read(fd, event.data(), event.size()) < 24)
            return false;
        times[index] = kernel.MonotonicMicroseconds() - sent;
        fw_cdev_event_response response{};
        std::memcpy(&response, event.data(), offsetof(fw_cdev_event_response, data));
        if (response.rcode != RCODE_COMPLETE)
            return false;
        const unsigned char* data = event.data() + offsetof(fw_cdev_event_response, data);
        const std::uint32_t quadlet = (std::uint32_t{data[0]} << 24) |
                                      (std::uint32_t{data[1]} << 16) |
                                      (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
        same = same && quadlet == kernelCopy[index];
    }
    kernel.Close(fd);
    std::sort(times.begin(), times.end());
    char text[96];
    std::snprintf(text, sizeof text, "Reads = 1, Answered = 1, Median = %llu us, Max = %llu us\n",
                  static_cast<unsigned long long>(times[quadlets / 2]),
                  static_cast<unsigned long long>(times[quadlets - 1]));
    line = text;
    return same;
}

// The component on the sample machine with the fake kernel in place of the replayed one.
class ReachabilityScope {
public:
    ReachabilityScope() {
        Load(machine);
        Execute("<id/>");
        backend = MakeBackend();
        replayed = SetHardwareBackend(backend);
        test = FindTest("fwDevice1", "NodeReachabilityTest");
    }
    ~ReachabilityScope() {
        SetHardwareBackend(replayed);
        Uninitialize(nullptr);
    }
    ReachabilityScope(const ReachabilityScope&) = delete;
    ReachabilityScope& operator=(const ReachabilityScope&) = delete;

    std::shared_ptr<fwcdev::SeamBackend> backend;
    std::shared_ptr<HardwareBackend> replayed;
    Test* test = nullptr;
    XmlObject command{std::string(testCommand)};
};

void Prepare() {
    machine = SampleMachine() + "-sysfs";
    romFile = machine + "/sysfs/bus/firewire/devices/fw1/config_rom";
    const std::string bytes = ReadFile(romFile);
    rom.resize(bytes.size() / 4);
    std::memcpy(rom.data(), bytes.data(), rom.size() * 4);

    // The floor must write the test's own line, and the test must pass.
    ReachabilityScope scope;
    const XmlObject result(scope.test->Run(scope.command));
    if (result.GetAttributeValue(xmldef::currentState, "") != xmldef::passed)
        Die("the reachability read does not pass on the fake kernel: " + result.GetXmlString());
    scope.test->ClearOutput();
    scope.test->DoRun(scope.command);
    const std::string testLine = scope.test->output.str();
    std::string floorLine;
    if (!BareRead(scope.backend->kernel, floorLine))
        Die("the bare read of fw1 failed or read other quadlets than its ROM's");
    if (floorLine != testLine)
        Die("the bare read writes \"" + floorLine + "\", the test \"" + testLine + "\"");
    ForgetCalls(scope.backend->kernel);
}

// One try of the test (its output emptied first, as the run loop does): one read.
void BM_ReachabilityRead(benchmark::State& state) {
    ReachabilityScope scope;
    for (auto _ : state) {
        scope.test->ClearOutput();
        benchmark::DoNotOptimize(scope.test->DoRun(scope.command));
        ForgetCalls(scope.backend->kernel);
    }
}

void BM_ReachabilityBareRead(benchmark::State& state) {
    ReachabilityScope scope;
    std::string line;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BareRead(scope.backend->kernel, line));
        ForgetCalls(scope.backend->kernel);
    }
}

void Register() {
    AddBenchmark("BM_ReachabilityRead", BM_ReachabilityRead);
    AddBenchmark("BM_ReachabilityBareRead", BM_ReachabilityBareRead);
}

void Rows(Table& table) {
    table.TimeRow("reachability, one read on the fake kernel / bare ioctl loop",
                  "BM_ReachabilityRead", "BM_ReachabilityBareRead", 1.2);
}

[[maybe_unused]] const bool added = AddSubject({360, Prepare, Register, Rows});

} // namespace
