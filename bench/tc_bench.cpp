// The component's figures beside their floors, measured in one run, and the table of ratios:
//   catalog command through the C entry point    / parsing and printing its answer (pugixml)
//   identification of a 63-node device list      / reading and splitting that list into lines
//   bytes one port count try reads               / the bytes the try needs, and the try's time
//   bytes one configuration ROM run reads of a 1 KiB ROM / the ROM's size, and the run's time
//   save and load of 63 and of 10,000 devices    / writing and reading as many bytes plainly
//   progress events per second through a callback that does nothing
//   memory one port count try adds (counted by the replaced operator new below)
// Usage: tcbench [benchmark flags]; the scratch machines and state files go to a directory of
// their own under TC_BENCH_DIR, else /dev/shm (so that the disk's flushes do not dominate),
// else /tmp.
#include "component/plugin_interface.h"
#include "component/test_component.h"
#include "device/device.h"
#include "firewire/config_rom.h"
#include "firewire/config_rom_check.h"
#include "firewire/discovery.h"
#include "firewire/firewire_device.h"
#include "framework/hardware.h"
#include "framework/persistence.h"
#include "framework/replay_backend.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "test/test.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Heap accounting: every operator new and delete of the program, the component included, while
// countingHeap is on. It is switched on only around the measurement, so that it costs the
// timed benchmarks nothing; blocks freed while it is on may have been allocated before, so only
// differences within one window mean anything.

namespace {
std::atomic<bool> countingHeap{false};
std::atomic<long long> liveHeapBytes{0};
std::atomic<long long> peakHeapBytes{0};

void* CountedAllocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    if (!countingHeap.load(std::memory_order_relaxed))
        return block;
    const auto bytes = static_cast<long long>(malloc_usable_size(block));
    const long long live = liveHeapBytes.fetch_add(bytes) + bytes;
    long long peak = peakHeapBytes.load();
    while (live > peak && !peakHeapBytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

void CountedRelease(void* block) noexcept {
    if (block == nullptr)
        return;
    if (countingHeap.load(std::memory_order_relaxed))
        liveHeapBytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
    std::free(block);
}
} // namespace

void* operator new(std::size_t size) {
    return CountedAllocate(size);
}
void* operator new[](std::size_t size) {
    return CountedAllocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    CountedRelease(block);
}
void operator delete[](void* block) noexcept {
    CountedRelease(block);
}
void operator delete(void* block, std::size_t) noexcept {
    CountedRelease(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    CountedRelease(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    CountedRelease(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    CountedRelease(block);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Scratch files and the component through its entry points.

std::string scratch;

std::string SampleMachine() {
    return std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "tcbench: %s\n", message.c_str());
    std::exit(1);
}

std::string MakeScratch() {
    std::string base = "/tmp";
    if (const char* chosen = std::getenv("TC_BENCH_DIR"); chosen != nullptr && *chosen != '\0')
        base = chosen;
    else if (access("/dev/shm", W_OK) == 0)
        base = "/dev/shm";
    std::string pattern = base + "/tcbench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        Die("no scratch directory in " + base);
    return pattern;
}

char* IgnoreEvent(const char*) {
    return nullptr;
}

std::string Execute(const std::string& command) {
    const char* answer = ExecuteXMLCommand(command.c_str());
    std::string copy = answer != nullptr ? answer : "";
    FreeLastExecuteXMLCommandResult();
    return copy;
}

void Load(const std::string& machine, const std::string& stateFile = "") {
    std::string init = "<init component=\"libtcfirewire.so\"";
    if (!machine.empty())
        init += " machine=\"" + machine + "\"";
    if (!stateFile.empty())
        init += " persistentFilename=\"" + stateFile + "\"";
    Initialize((init + "/>").c_str());
    SetCallback(&IgnoreEvent);
    FreeLastSetCallbackResult();
}

void Save(const std::string& stateFile) {
    Uninitialize(("<uninit persistentFilename=\"" + stateFile + "\"/>").c_str());
}

// A node of the kernel's device list, written as the sample machine's list writes one.
std::string DeviceListNode(int node) {
    return strprintf("Node[%02d:1023]  GUID[0010b90101%06x]:\n", node, node) +
           "  Vendor ID: `Maxtor  ' [0x0010b9]\n"
           "  Capabilities: 0x0083c0\n"
           "  Bus Options:\n"
           "    IRMC(0) CMC(0) ISC(0) BMC(0) PMC(0) GEN(0)\n"
           "    LSPD(0) MAX_REC(64) CYC_CLK_ACC(255)\n"
           "  Unit Directory 0:\n"
           "    Vendor/Model ID: Maxtor   [0010b9] / 1394 storage     [000001]\n"
           "    Software Specifier ID: 00609e\n"
           "    Software Version: 010483\n"
           "    Driver: SBP2 Driver\n"
           "    Length (in quads): 8\n";
}

// The sample machine with a device list of nodes nodes.
std::string MakeMachine(int nodes) {
    const std::string machine = scratch + "/machine-" + std::to_string(nodes);
    fs::create_directories(machine);
    fs::copy(SampleMachine() + "/pci.lspci", machine + "/pci.lspci");
    fs::copy(SampleMachine() + "/memory", machine + "/memory");
    std::string list;
    for (int node = 0; node < nodes; ++node)
        list += DeviceListNode(node);
    WriteFile(machine + "/ieee1394-devices", list);
    return machine;
}

Test* FindTest(const char* deviceName, const char* testName) {
    if (pTestComponent == nullptr)
        Die("no component");
    Device* device = pTestComponent->FindDevice(deviceName);
    Test* test = device != nullptr ? device->FindTest(testName) : nullptr;
    if (test == nullptr)
        Die(std::string("no test ") + testName + " on " + deviceName);
    return test;
}

// ---------------------------------------------------------------------------------------------
// What one port count try needs of the sample machine: its BAR0 (one configuration word, two
// for a 64-bit BAR), the SelfIDBuffer register, each SelfIDCount poll, the self-ID quadlets and
// SelfIDCount once more after them, for the generation.

struct PortCountMinimum {
    std::uint64_t configBytes = 0;
    std::uint64_t memoryBytes = 0;
};

std::uint32_t LittleEndianWord(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    return value;
}

PortCountMinimum PortCountMinimumOf(const std::string& machine) {
    PortCountMinimum minimum;
    // BAR0 from the dump's line "10: b0 b1 b2 b3 ...".
    std::istringstream dump(ReadFile(machine + "/pci.lspci"));
    std::string line;
    std::uint32_t bar0 = 0;
    while (std::getline(dump, line)) {
        if (line.rfind("10:", 0) != 0)
            continue;
        std::istringstream bytes(line.substr(3));
        unsigned value = 0;
        for (int i = 0; i < 4 && (bytes >> std::hex >> value); ++i)
            bar0 |= value << (8 * i);
        break;
    }
    const bool bar64 = (bar0 & 0x7) == 0x4;
    minimum.configBytes = bar64 ? 8 : 4;

    const std::string registers = ReadFile(machine + "/memory/fd6ff000.bin");
    const std::uint32_t selfIdCount = LittleEndianWord(registers, 0x68);
    // An error bit that never clears ends the try after the polls.
    if ((selfIdCount & 0x80000000u) != 0) {
        minimum.memoryBytes = 4 * 999;
        return minimum;
    }
    const std::uint64_t quadlets = (selfIdCount >> 2) & 0x1ff;
    minimum.memoryBytes =
        4 /* SelfIDBuffer */ + 4 /* one poll */ + 4 * quadlets + 4 /* generation */;
    return minimum;
}

// ---------------------------------------------------------------------------------------------
// A node whose configuration ROM fills the ROM's whole CSR space: the sysfs sample machine with
// the second node's config_rom replaced by an intact ROM of 256 quadlets (bus information block,
// root directory with vendor and unit, a unit directory with a model, and two textual leaves,
// the model's as long as the space left).

// A block: its header (length and CRC of the quadlets that follow) and those quadlets.
void AppendBlock(std::vector<std::uint32_t>& rom, const std::vector<std::uint32_t>& body) {
    rom.push_back(static_cast<std::uint32_t>(body.size()) << CSR_BLOCK_LENGTH_SHIFT |
                  ieee1212_crc16(body.data(), body.size()));
    rom.insert(rom.end(), body.begin(), body.end());
}

std::vector<std::uint32_t> FullConfigRom() {
    const std::uint64_t guid = 0x0010b90101409990ULL;
    std::vector<std::uint32_t> rom = {BUS_INFO_BUS_NAME_1394, 0xf000a222,
                                      static_cast<std::uint32_t>(guid >> 32),
                                      static_cast<std::uint32_t>(guid)};
    rom.insert(rom.begin(), 0x04040000u | ieee1212_crc16(rom.data(), 4));
    // Root directory at 5 (4 entries), unit directory at 10 (4 entries), vendor leaf at 15 (5
    // quadlets with its header), model leaf at 20 to the end.
    AppendBlock(rom, {0x030010b9, 0x81000008, 0x0c0083c0, 0xd1000001});
    AppendBlock(rom, {0x1200609e, 0x13010483, 0x17000001, 0x81000006});
    AppendBlock(rom, {0, 0, 0x42656e63, 0x68000000}); // "Bench"
    std::vector<std::uint32_t> model = {0, 0};
    while (rom.size() + 1 + model.size() < CONFIG_ROM_MAX_QUADLETS)
        model.push_back(model.size() == 2 ? 0x41202020 : 0x20202020); // "A", then blanks
    AppendBlock(rom, model);
    return rom;
}

std::string MakeFullRomMachine() {
    const std::string machine = scratch + "/machine-full-rom";
    fs::copy(SampleMachine() + "-sysfs", machine, fs::copy_options::recursive);
    const std::vector<std::uint32_t> rom = FullConfigRom();
    if (rom.size() != CONFIG_ROM_MAX_QUADLETS)
        Die("the full ROM has " + std::to_string(rom.size()) + " quadlets");
    WriteFile(machine + "/sysfs/bus/firewire/devices/fw1/config_rom",
              std::string(reinterpret_cast<const char*>(rom.data()), rom.size() * 4));
    return machine;
}

// ---------------------------------------------------------------------------------------------
// The benchmarks.

std::string sampleState; // a component of the sample machine, identified
std::string machine63;   // the sample machine with 63 nodes
std::string state63;     // a component of machine63, identified
std::string state10000;  // a component of 10,000 devices
std::map<std::string, std::uint64_t> stateBytes;

void BM_CatalogCommand(benchmark::State& state) {
    Load(SampleMachine());
    for (auto _ : state) {
        const char* answer = ExecuteXMLCommand("<catalog/>");
        benchmark::DoNotOptimize(answer);
        FreeLastExecuteXMLCommandResult();
    }
    Uninitialize(nullptr);
}

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

void BM_CatalogFloor(benchmark::State& state) {
    Load(SampleMachine());
    const std::string answer = Execute("<catalog/>");
    Uninitialize(nullptr);
    for (auto _ : state) {
        pugi::xml_document document;
        document.load_buffer(answer.data(), answer.size());
        StringWriter writer;
        document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
        benchmark::DoNotOptimize(writer.text.data());
    }
}

// The same answer through the framework's XML model: what one parse and print of it costs.
void BM_CatalogXmlObject(benchmark::State& state) {
    Load(SampleMachine());
    const std::string answer = Execute("<catalog/>");
    Uninitialize(nullptr);
    for (auto _ : state) {
        const std::string printed = XmlObject(answer).GetXmlString();
        benchmark::DoNotOptimize(printed.data());
    }
}

void BM_Identify63(benchmark::State& state) {
    Load(machine63);
    for (auto _ : state) {
        const char* answer = ExecuteXMLCommand("<id/>");
        benchmark::DoNotOptimize(answer);
        FreeLastExecuteXMLCommandResult();
    }
    Uninitialize(nullptr);
}

// The two halves of an identification: discovery, which names each new device with the lowest
// free number, and the identification records of the devices found.
void BM_Discovery63(benchmark::State& state) {
    Load(machine63);
    for (auto _ : state) {
        pTestComponent->PurgeDevices();
        FindDevices(pTestComponent->devices);
    }
    Uninitialize(nullptr);
}

void BM_Records63(benchmark::State& state) {
    Load(machine63);
    Execute("<id/>");
    for (auto _ : state) {
        for (Device* device : pTestComponent->devices)
            benchmark::DoNotOptimize(device->ID(false));
    }
    Uninitialize(nullptr);
}

void BM_Identify63Floor(benchmark::State& state) {
    const std::string path = machine63 + "/ieee1394-devices";
    for (auto _ : state) {
        std::ifstream file(path);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(file, line))
            lines.push_back(line);
        benchmark::DoNotOptimize(lines.data());
    }
}

PortCountMinimum portCountMinimum;
std::uint64_t portCountBytes = 0;
long long portCountPeakHeap = -1;
long long portCountFirstPeakHeap = -1;
long long portCountRetainedHeap = 0;
long long portCountRetainedMalloc = 0;

// One try (the test step) of the port count test of the sample machine, bytes counted.
void BM_PortCountTry(benchmark::State& state) {
    Load(SampleMachine());
    Execute("<id/>");
    auto backend = std::dynamic_pointer_cast<ReplayBackend>(GetHardwareBackend());
    if (!backend)
        Die("the sample machine is not replayed");
    Test* test = FindTest("fwDevice0", "PortCountTest");
    const XmlObject command(
        std::string("<runTest device=\"fwDevice0\" test=\"PortCountTest\" minports=\"1\"/>"));
    // Each try starts with empty output, as in the run loop: the try writes its figures there.
    const auto tryOnce = [&] {
        test->ClearOutput();
        return test->DoRun(command);
    };

    // The first try reads the machine's memory files into the backend's cache.
    countingHeap.store(true);
    const long long heapBefore = liveHeapBytes.load();
    peakHeapBytes.store(heapBefore);
    tryOnce();
    portCountFirstPeakHeap = peakHeapBytes.load() - heapBefore;

    const std::uint64_t bytesBefore = backend->BytesRead();
    const std::uint64_t wordsBefore = backend->PciWordsRead();
    const long long steadyBefore = liveHeapBytes.load();
    const std::size_t mallocBefore = mallinfo2().uordblks;
    peakHeapBytes.store(steadyBefore);
    tryOnce();
    portCountPeakHeap = peakHeapBytes.load() - steadyBefore;
    portCountRetainedHeap = liveHeapBytes.load() - steadyBefore;
    portCountRetainedMalloc =
        static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(mallocBefore);
    countingHeap.store(false);
    portCountBytes =
        (backend->BytesRead() - bytesBefore) + 4 * (backend->PciWordsRead() - wordsBefore);

    for (auto _ : state)
        benchmark::DoNotOptimize(tryOnce());
    Uninitialize(nullptr);
}

std::string fullRomMachine;
std::uint64_t configRomBytes = 0;

// One run of the configuration ROM test, through the run loop, on the node of the 1 KiB ROM.
void BM_ConfigRomRun(benchmark::State& state) {
    Load(fullRomMachine);
    Execute("<id/>");
    auto backend = std::dynamic_pointer_cast<ReplayBackend>(GetHardwareBackend());
    if (!backend)
        Die("the full-ROM machine is not replayed");
    Test* test = FindTest("fwDevice1", "ConfigRomTest");
    XmlObject command(std::string("<runTest device=\"fwDevice1\" test=\"ConfigRomTest\"/>"));

    const std::uint64_t bytesBefore = backend->KernelFileBytesRead();
    const XmlObject result(test->Run(command));
    if (result.GetAttributeValue(xmldef::currentState, "") != xmldef::passed)
        Die("the full ROM does not pass: " + result.GetXmlString());
    configRomBytes = backend->KernelFileBytesRead() - bytesBefore;

    for (auto _ : state)
        benchmark::DoNotOptimize(test->Run(command));
    Uninitialize(nullptr);
}

// The test step alone (one try, no run loop around it), on the same node.
void BM_ConfigRomTry(benchmark::State& state) {
    Load(fullRomMachine);
    Execute("<id/>");
    Test* test = FindTest("fwDevice1", "ConfigRomTest");
    const XmlObject command(std::string("<runTest device=\"fwDevice1\" test=\"ConfigRomTest\"/>"));
    for (auto _ : state) {
        test->ClearOutput();
        benchmark::DoNotOptimize(test->DoRun(command));
    }
    Uninitialize(nullptr);
}

// The check alone, on the same ROM already in memory: what is left of a try without its reads.
void BM_ConfigRomCheck(benchmark::State& state) {
    const std::vector<std::uint32_t> rom = FullConfigRom();
    for (auto _ : state) {
        const ConfigRomCheck check = CheckConfigRom(rom.data(), rom.size(), std::nullopt);
        benchmark::DoNotOptimize(DescribeConfigRom(check.summary));
    }
}

// A save and a load through the entry points: Uninitialize writing the file, then Initialize
// reading it back.
void BM_SaveLoad(benchmark::State& state, const std::string* stateFile) {
    const std::string file = scratch + "/saved.state";
    fs::copy_file(*stateFile, file, fs::copy_options::overwrite_existing);
    Load("", file);
    for (auto _ : state) {
        Save(file);
        Load("", file);
    }
    if (fs::exists(file + ".damaged"))
        Die("a saved state did not load");
    Uninitialize(nullptr);
}

// The stream encoding alone, on a component kept in memory: writing it through an optstream
// (flushed to the file system as every save is), and reading it back through an iptstream.
void BM_StreamWrite(benchmark::State& state, const std::string* stateFile) {
    Load("", *stateFile);
    const std::string file = scratch + "/stream.state";
    for (auto _ : state) {
        optstream out(file);
        out << static_cast<const Persistent*>(pTestComponent);
        out.Finish();
    }
    Uninitialize(nullptr);
}

void BM_StreamRead(benchmark::State& state, const std::string* stateFile) {
    for (auto _ : state) {
        iptstream in(*stateFile);
        std::unique_ptr<TestComponent> component(in.ReadOwned<TestComponent>());
        benchmark::DoNotOptimize(component.get());
    }
}

void BM_PlainWriteRead(benchmark::State& state, const std::string* stateFile) {
    const std::string bytes = ReadFile(*stateFile);
    std::vector<char> back(bytes.size());
    const std::string file = scratch + "/plain.bin";
    for (auto _ : state) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            Die("plain write failed");
        close(fd);
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size()))
            Die("plain read failed");
        close(fd);
        benchmark::DoNotOptimize(back.data());
    }
}

void BM_ProgressEvents(benchmark::State& state) {
    Load(SampleMachine());
    Execute("<id/>");
    Test* test = FindTest("fwDevice0", "PortCountTest");
    unsigned done = 0;
    for (auto _ : state) {
        test->SetProgress(done, 100);
        done = (done + 1) % 101;
    }
    state.SetItemsProcessed(state.iterations());
    Uninitialize(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Set-up: the machines and state files.

// A component of count devices like the sample machine's first, each with its two tests, built
// in memory (identifying that many nodes would take minutes) and saved.
std::string MakeManyDeviceState(int count) {
    Load(SampleMachine());
    Execute("<id/>");
    const auto* first = dynamic_cast<FirewireDevice*>(pTestComponent->FindDevice("fwDevice0"));
    if (first == nullptr)
        Die("the sample machine has no fwDevice0");
    const AdapterLocation location = first->adapterLocation;
    const std::uint32_t tag = first->adapterTag;
    pTestComponent->PurgeDevices();
    for (int i = 0; i < count; ++i) {
        auto device = std::make_unique<FirewireDevice>();
        device->name = strprintf("fwDevice%d", i);
        device->caption = strprintf("Firewire Device %d", i + 1);
        device->description = "`Maxtor  ' ";
        device->nodes = 0;
        device->adapterLocation = location;
        device->adapterTag = tag;
        device->ID(false); // gives the device its two tests
        if (pTestComponent->devices.insert(device.get()).second)
            device.release();
    }
    const std::string file = scratch + "/devices-" + std::to_string(count) + ".state";
    Save(file);
    return file;
}

void Prepare() {
    scratch = MakeScratch();
    machine63 = MakeMachine(63);

    Load(machine63);
    const XmlObject identified(Execute("<id/>"));
    if (identified.children.size() != 63)
        Die("the 63-node machine gave " + std::to_string(identified.children.size()) + " devices");
    state63 = scratch + "/devices-63.state";
    Save(state63);
    state10000 = MakeManyDeviceState(10000);
    for (const std::string* file : {&state63, &state10000})
        stateBytes[*file] = fs::file_size(*file);
    portCountMinimum = PortCountMinimumOf(SampleMachine());
    fullRomMachine = MakeFullRomMachine();
}

// ---------------------------------------------------------------------------------------------
// The table.

class CollectingReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred)
                Die(run.benchmark_name() + " failed: " + run.error_message);
            // With repetitions, the median stands for the benchmark.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const std::string name = run.run_name.function_name;
            Figure& figure = figures[name];
            if (run.run_type == Run::RT_Aggregate || !figure.fromMedian) {
                figure.nanoseconds = run.GetAdjustedRealTime() * Nanoseconds(run.time_unit);
                figure.fromMedian = run.run_type == Run::RT_Aggregate;
            }
            std::fprintf(stderr, "  %-28s %12.1f ns\n", run.benchmark_name().c_str(),
                         run.GetAdjustedRealTime() * Nanoseconds(run.time_unit));
        }
    }

    double Time(const std::string& name) const {
        auto found = figures.find(name);
        return found == figures.end() ? 0.0 : found->second.nanoseconds;
    }

private:
    struct Figure {
        double nanoseconds = 0.0;
        bool fromMedian = false;
    };
    static double Nanoseconds(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1.0;
        }
    }
    std::map<std::string, Figure> figures;
};

std::string Duration(double nanoseconds) {
    if (nanoseconds >= 1e6)
        return strprintf("%.2f ms", nanoseconds / 1e6);
    if (nanoseconds >= 1e3)
        return strprintf("%.2f us", nanoseconds / 1e3);
    return strprintf("%.0f ns", nanoseconds);
}

void Row(const std::string& measure, const std::string& component, const std::string& floor,
         double ratio, const std::string& target, bool met) {
    std::printf("| %-50s | %12s | %12s | %8s | %-10s | %-6s |\n", measure.c_str(),
                component.c_str(), floor.c_str(),
                ratio > 0 ? strprintf("%.2fx", ratio).c_str() : "", target.c_str(),
                target.empty() ? "" : (met ? "met" : "MISSED"));
}

int PrintTable(const CollectingReporter& results) {
    std::printf("| %-50s | %12s | %12s | %8s | %-10s | %-6s |\n", "measure", "component", "floor",
                "ratio", "target", "");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(10, '-').c_str(),
                std::string(12, '-').c_str(), std::string(8, '-').c_str());
    int missed = 0;
    auto timeRow = [&](const std::string& measure, const char* component, const char* floor,
                       double limit) {
        const double a = results.Time(component);
        const double b = results.Time(floor);
        const double ratio = b > 0 ? a / b : 0;
        const bool met = ratio > 0 && ratio <= limit;
        missed += met ? 0 : 1;
        Row(measure, Duration(a), Duration(b), ratio, strprintf("<= %.0fx", limit), met);
    };
    timeRow("catalog command / pugixml parse+print", "BM_CatalogCommand", "BM_CatalogFloor", 3);
    const double xmlObject = results.Time("BM_CatalogXmlObject");
    Row("  its answer through XmlObject / pugixml", Duration(xmlObject),
        Duration(results.Time("BM_CatalogFloor")),
        results.Time("BM_CatalogFloor") > 0 ? xmlObject / results.Time("BM_CatalogFloor") : 0, "",
        true);
    timeRow("identification, 63 nodes / read+split lines", "BM_Identify63", "BM_Identify63Floor",
            3);

    for (const auto& [label, name] :
         {std::make_pair("  discovery and naming alone", "BM_Discovery63"),
          std::make_pair("  identification records alone", "BM_Records63")}) {
        const double t = results.Time(name);
        const double floor = results.Time("BM_Identify63Floor");
        Row(label, Duration(t), Duration(floor), floor > 0 ? t / floor : 0, "", true);
    }

    const std::uint64_t minimum = portCountMinimum.configBytes + portCountMinimum.memoryBytes;
    const double byteRatio =
        minimum > 0 ? static_cast<double>(portCountBytes) / static_cast<double>(minimum) : 0;
    const bool bytesMet = portCountBytes == minimum;
    missed += bytesMet ? 0 : 1;
    Row("port count try: bytes read / minimum",
        strprintf("%llu B", static_cast<unsigned long long>(portCountBytes)),
        strprintf("%llu B", static_cast<unsigned long long>(minimum)), byteRatio, "= 1.0x",
        bytesMet);
    Row("port count try: time", Duration(results.Time("BM_PortCountTry")), "", 0, "", true);

    const std::uint64_t romSize = CONFIG_ROM_MAX_QUADLETS * 4;
    const bool romBytesMet = configRomBytes == romSize;
    missed += romBytesMet ? 0 : 1;
    Row("config ROM run, 1 KiB ROM: bytes read / ROM size",
        strprintf("%llu B", static_cast<unsigned long long>(configRomBytes)),
        strprintf("%llu B", static_cast<unsigned long long>(romSize)),
        static_cast<double>(configRomBytes) / static_cast<double>(romSize), "= 1.0x", romBytesMet);
    Row("config ROM run, 1 KiB ROM: time", Duration(results.Time("BM_ConfigRomRun")), "", 0, "",
        true);
    Row("  its one try alone", Duration(results.Time("BM_ConfigRomTry")), "", 0, "", true);
    Row("  the check of the ROM in memory alone", Duration(results.Time("BM_ConfigRomCheck")), "",
        0, "", true);

    for (const auto& [name, floor, file] :
         {std::make_tuple("save+load, 63 devices", "BM_PlainWriteRead/63", &state63),
          std::make_tuple("save+load, 10000 devices", "BM_PlainWriteRead/10000", &state10000)}) {
        const std::string label = std::string(name) + " (" +
                                  std::to_string(stateBytes[*file] / 1024) + " KiB) / write+read";
        const std::string component =
            std::string("BM_SaveLoad/") + (file == &state63 ? "63" : "10000");
        timeRow(label, component.c_str(), floor, 3);
        const std::string size = file == &state63 ? "63" : "10000";
        const double plain = results.Time(floor);
        for (const char* part : {"BM_StreamWrite/", "BM_StreamRead/"}) {
            const double t = results.Time(part + size);
            Row(std::string("  ") +
                    (part[9] == 'W' ? "optstream write alone" : "iptstream read alone"),
                Duration(t), Duration(plain), plain > 0 ? t / plain : 0, "", true);
        }
    }

    const double eventNs = results.Time("BM_ProgressEvents");
    Row("progress events per second", eventNs > 0 ? strprintf("%.0f /s", 1e9 / eventNs) : "", "", 0,
        "", true);

    const bool memoryMet = portCountPeakHeap >= 0 && portCountPeakHeap < 64 * 1024;
    missed += memoryMet ? 0 : 1;
    Row("port count try: heap added at its peak", strprintf("%lld B", portCountPeakHeap), "", 0,
        "< 64 KiB", memoryMet);
    std::printf("\nport count try: the first try of a machine adds %lld B at its peak (the "
                "backend caches the memory files); a later try keeps %lld B of heap and %lld B "
                "of malloc'd memory after it ends.\n",
                portCountFirstPeakHeap, portCountRetainedHeap, portCountRetainedMalloc);
    return missed;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    Prepare();

    benchmark::RegisterBenchmark("BM_CatalogCommand", BM_CatalogCommand);
    benchmark::RegisterBenchmark("BM_CatalogFloor", BM_CatalogFloor);
    benchmark::RegisterBenchmark("BM_CatalogXmlObject", BM_CatalogXmlObject);
    benchmark::RegisterBenchmark("BM_Identify63", BM_Identify63);
    benchmark::RegisterBenchmark("BM_Discovery63", BM_Discovery63);
    benchmark::RegisterBenchmark("BM_Records63", BM_Records63);
    benchmark::RegisterBenchmark("BM_Identify63Floor", BM_Identify63Floor);
    benchmark::RegisterBenchmark("BM_PortCountTry", BM_PortCountTry);
    benchmark::RegisterBenchmark("BM_ConfigRomRun", BM_ConfigRomRun);
    benchmark::RegisterBenchmark("BM_ConfigRomTry", BM_ConfigRomTry);
    benchmark::RegisterBenchmark("BM_ConfigRomCheck", BM_ConfigRomCheck);
    benchmark::RegisterBenchmark("BM_SaveLoad/63", BM_SaveLoad, &state63);
    benchmark::RegisterBenchmark("BM_PlainWriteRead/63", BM_PlainWriteRead, &state63);
    benchmark::RegisterBenchmark("BM_StreamWrite/63", BM_StreamWrite, &state63);
    benchmark::RegisterBenchmark("BM_StreamRead/63", BM_StreamRead, &state63);
    benchmark::RegisterBenchmark("BM_SaveLoad/10000", BM_SaveLoad, &state10000);
    benchmark::RegisterBenchmark("BM_PlainWriteRead/10000", BM_PlainWriteRead, &state10000);
    benchmark::RegisterBenchmark("BM_StreamWrite/10000", BM_StreamWrite, &state10000);
    benchmark::RegisterBenchmark("BM_StreamRead/10000", BM_StreamRead, &state10000);
    benchmark::RegisterBenchmark("BM_ProgressEvents", BM_ProgressEvents);

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const int missed = PrintTable(reporter);
    benchmark::Shutdown();

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    if (missed > 0)
        std::printf("\n%d target(s) missed: see bench/README.md for why.\n", missed);
    return 0;
}
