// Save and load through the loaded plug-in (Uninitialize saving the component, Initialize
// restoring it) for 63 devices (an identified bus) and for 1,000, 10,000 and 100,000 devices
// (built in memory, each with its two tests), and the memory a restored component holds.
//
// The fair floor does what no save and load can do without: the durable save's own steps (a
// new file beside the target, written and flushed, renamed over it, the directory flushed),
// reading the same bytes back, and allocating and freeing blocks of the same number and sizes
// as one save and load of the component allocates (recorded through the program's operator
// new). The old floor only writes and reads the bytes.
#include "bench/bench.h"
#include "bench/plugin_host.h"

#include "component/component_core.h"
#include "component/state_file.h"
#include "engine/diagnosis.h"
#include "engine/interface.h"
#include "engine/test.h"
#include "firewire/firewire_device.h"
#include "framework/persistence.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "plugin/plugin_interface.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct StateCase {
    int devices = 0;
    std::string file;                   // the component's state file
    std::uint64_t bytes = 0;            // its size
    std::vector<std::size_t> allocated; // blocks one save and load allocate (fair floors only)
};

StateCase state63{63, "", 0, {}};
StateCase state1000{1000, "", 0, {}};
StateCase state10000{10000, "", 0, {}};
StateCase state100000{100000, "", 0, {}};

struct LoadedMemory {
    long long heapBytes = 0;   // counted by operator new
    long long mallocBytes = 0; // malloc's arena in use (mallinfo2)
} loaded10000;

// The memory row's fair floor: what of a restored component belongs to its devices themselves,
// in the sizes of the values: the bytes of each text and the width of each number and flag the
// state file keeps for a device, its tests and its diagnoses, but not what is the same for every
// device of a class (class names, test and diagnosis names, captions, descriptions, the tests'
// kind flags and disableUITime) nor the file's framing (lengths, tags, references).
struct OwnContent {
    int devices = 0;
    int tests = 0;
    int diagnoses = 0;
    std::uint64_t deviceTexts = 0;   // name, caption, description, interfaces' texts
    std::uint64_t deviceNumbers = 0; // locked, nodes, adapter location words and tag, roles
    std::uint64_t testNumbers = 0;   // loop, recordNum, retries, currentTry, percentComplete,
                                     // cpu, cancelRequested
    std::uint64_t testResults = 0;   // state, operation caption, unavailable text
    std::uint64_t classText = 0;     // left out: the texts every device of its class shares
    std::uint64_t Total() const { return deviceTexts + deviceNumbers + testNumbers + testResults; }
} own10000;

// A component of count devices like the sample machine's first, each with its two tests, built
// in memory on the linked objects (identifying that many nodes would take minutes) and saved.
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

std::string IdentifiedState(int nodes) {
    Load(MakeMachine(nodes));
    const XmlObject identified(Execute("<id/>"));
    if (identified.children.size() != static_cast<std::size_t>(nodes))
        Die("the " + std::to_string(nodes) + "-node machine gave " +
            std::to_string(identified.children.size()) + " devices");
    const std::string file = scratch + "/devices-" + std::to_string(nodes) + ".state";
    Save(file);
    return file;
}

// The blocks that one save and load of the component allocates, through the loaded plug-in;
// the saved file must be the bytes the floor writes.
std::vector<std::size_t> RecordSaveLoad(const StateCase& c) {
    const std::string file = scratch + "/recorded.state";
    fs::copy_file(c.file, file, fs::copy_options::overwrite_existing);
    PluginHost host;
    host.Load("", file);
    AllocationRecorder recorder(static_cast<std::size_t>(c.devices) * 64 + 4096);
    recorder.Start();
    host.Save(file);
    host.Load("", file);
    recorder.Stop();
    if (recorder.Overflowed())
        Die("too many allocations to record");
    if (fs::file_size(file) != c.bytes)
        Die("a save of " + std::to_string(c.devices) + " devices gave " +
            std::to_string(fs::file_size(file)) + " bytes, not " + std::to_string(c.bytes));
    return recorder.Sizes();
}

LoadedMemory MemoryOfLoaded(const StateCase& c) {
    PluginHost host;
    countingHeap.store(true);
    const long long heapBefore = liveHeapBytes.load();
    const std::size_t mallocBefore = mallinfo2().uordblks;
    host.Load("", c.file);
    LoadedMemory memory;
    memory.heapBytes = liveHeapBytes.load() - heapBefore;
    memory.mallocBytes =
        static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(mallocBefore);
    countingHeap.store(false);
    return memory;
}

// Counts what the component restored from c's file holds of its own, on the linked objects;
// the component counted must save the very bytes of the file.
OwnContent OwnContentOf(const StateCase& c) {
    Load("", c.file);
    OwnContent own;
    for (const Device* device : pTestComponent->devices) {
        const auto* firewire = dynamic_cast<const FirewireDevice*>(device);
        if (firewire == nullptr)
            Die(device->name + " is not a FireWire device");
        ++own.devices;
        own.deviceTexts +=
            device->name.size() + device->caption.size() + device->description.size();
        own.deviceNumbers += sizeof(bool) + sizeof firewire->nodes +
                             sizeof firewire->adapterLocation + sizeof firewire->adapterTag;
        own.classText += std::string(device->GetRealClassName()).size();
        for (const Interface& interface : device->interfaces) {
            own.deviceTexts +=
                interface.name.size() + interface.caption.size() + interface.description.size();
            own.deviceNumbers += sizeof interface.role;
        }
        for (const Test* test : device->tests) {
            ++own.tests;
            own.testNumbers += sizeof(std::int32_t) * 6 + sizeof(bool);
            own.testResults +=
                test->GetState().size() + test->operationCaption.size() + test->unavailable.size();
            own.classText += std::string(test->GetRealClassName()).size() + test->name.size() +
                             test->caption.size() + test->description.size();
        }
        for (const Diagnosis* diagnosis : device->diagnoses) {
            ++own.diagnoses;
            own.classText += std::string(diagnosis->GetRealClassName()).size() +
                             diagnosis->name.size() + diagnosis->caption.size() +
                             diagnosis->description.size();
        }
    }
    const std::string resaved = scratch + "/own-content.state";
    Save(resaved);
    if (own.devices != c.devices || ReadFile(resaved) != ReadFile(c.file))
        Die("the component counted for its own content does not save the file it came from");
    if (own.Total() == 0 || own.Total() >= c.bytes)
        Die("the devices' own content is not a part of their file");
    return own;
}

void Prepare() {
    state63.file = IdentifiedState(63);
    for (StateCase* c : {&state1000, &state10000, &state100000})
        c->file = MakeManyDeviceState(c->devices);
    for (StateCase* c : {&state63, &state1000, &state10000, &state100000})
        c->bytes = fs::file_size(c->file);
    for (StateCase* c : {&state63, &state1000, &state10000, &state100000})
        c->allocated = RecordSaveLoad(*c);
    loaded10000 = MemoryOfLoaded(state10000);
    own10000 = OwnContentOf(state10000);
}

// A save and a load through the plug-in's entry points: Uninitialize writing the file, then
// Initialize reading it back.
void BM_SaveLoad(benchmark::State& state, const StateCase* c) {
    const std::string file = scratch + "/saved.state";
    fs::copy_file(c->file, file, fs::copy_options::overwrite_existing);
    PluginHost host;
    host.Load("", file);
    for (auto _ : state) {
        host.Save(file);
        host.Load("", file);
    }
    if (fs::exists(file + ".damaged"))
        Die("a saved state did not load");
}

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            Die("plain write failed");
        done += static_cast<std::size_t>(wrote);
    }
}

void BM_SaveLoadFairFloor(benchmark::State& state, const StateCase* c) {
    const std::string bytes = ReadFile(c->file);
    std::vector<char> back(bytes.size());
    std::vector<void*> blocks(c->allocated.size());
    const std::string target = scratch + "/fair.state";
    const std::string temporary = target + ".tmp";
    for (auto _ : state) {
        // The durable save: a new file, flushed, renamed over the target, the directory flushed.
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            Die("cannot create " + temporary);
        WriteAll(fd, bytes);
        if (fsync(fd) != 0)
            Die("fsync failed");
        close(fd);
        if (rename(temporary.c_str(), target.c_str()) != 0)
            Die("rename failed");
        const int directory = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || fsync(directory) != 0)
            Die("directory fsync failed");
        close(directory);
        // The load: the bytes read back, and the blocks of a component allocated and freed.
        fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size()))
            Die("plain read failed");
        close(fd);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = ::operator new(c->allocated[i]);
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (void* block : blocks)
            ::operator delete(block);
        benchmark::DoNotOptimize(back.data());
    }
}

void BM_PlainWriteRead(benchmark::State& state, const StateCase* c) {
    const std::string bytes = ReadFile(c->file);
    std::vector<char> back(bytes.size());
    const std::string file = scratch + "/plain.bin";
    for (auto _ : state) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            Die("plain write failed");
        WriteAll(fd, bytes);
        close(fd);
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size()))
            Die("plain read failed");
        close(fd);
        benchmark::DoNotOptimize(back.data());
    }
}

// Hands an optstream's bytes straight to a file, as a save does to the file beside its target.
class FileSink : public ByteSink {
public:
    explicit FileSink(int descriptor) : fd(descriptor) {}
    void Write(const void* bytes, std::size_t count) override {
        const char* next = static_cast<const char*>(bytes);
        while (count > 0) {
            const ssize_t wrote = write(fd, next, count);
            if (wrote <= 0)
                Die("stream write failed");
            next += wrote;
            count -= static_cast<std::size_t>(wrote);
        }
    }

private:
    int fd;
};

// The stream encoding alone, on the linked objects, with a component kept in memory: writing
// it through an optstream (flushed to the file system as every save is), and reading it back
// through an iptstream from the file's bytes.
void BM_StreamWrite(benchmark::State& state, const StateCase* c) {
    Load("", c->file);
    const std::string file = scratch + "/stream.state";
    for (auto _ : state) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            Die("cannot create " + file);
        FileSink sink(fd);
        optstream out(sink, StateFile::formatVersion);
        out << static_cast<const Persistent*>(pTestComponent);
        out.Finish();
        if (fsync(fd) != 0)
            Die("fsync failed");
        close(fd);
    }
    Uninitialize(nullptr);
}

void BM_StreamRead(benchmark::State& state, const StateCase* c) {
    const std::size_t size = ReadFile(c->file).size();
    for (auto _ : state) {
        // Read as the state file unit reads it: one buffer, one read.
        std::string bytes(size, '\0');
        const int fd = open(c->file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, bytes.data(), size) != static_cast<ssize_t>(size))
            Die("stream read failed");
        close(fd);
        iptstream in(bytes.data(), bytes.size());
        std::unique_ptr<TestComponent> component(in.ReadOwned<TestComponent>());
        benchmark::DoNotOptimize(component.get());
    }
}

void Register() {
    for (const StateCase* c : {&state63, &state10000}) {
        const std::string size = "/" + std::to_string(c->devices);
        AddBenchmark("BM_SaveLoad" + size, BM_SaveLoad, c);
        AddBenchmark("BM_SaveLoadFairFloor" + size, BM_SaveLoadFairFloor, c);
        AddBenchmark("BM_PlainWriteRead" + size, BM_PlainWriteRead, c);
        AddBenchmark("BM_StreamWrite" + size, BM_StreamWrite, c);
        AddBenchmark("BM_StreamRead" + size, BM_StreamRead, c);
    }
    for (const StateCase* c : {&state1000, &state100000}) {
        const std::string size = "/" + std::to_string(c->devices);
        AddBenchmark("BM_SaveLoad" + size, BM_SaveLoad, c);
        AddBenchmark("BM_SaveLoadFairFloor" + size, BM_SaveLoadFairFloor, c);
    }
}

void Rows(Table& table) {
    for (const StateCase* c : {&state63, &state10000}) {
        const std::string size = "/" + std::to_string(c->devices);
        table.TimeRow(strprintf("save+load, %d devices (%llu KiB) / fair floor", c->devices,
                                static_cast<unsigned long long>(c->bytes / 1024)),
                      "BM_SaveLoad" + size, "BM_SaveLoadFairFloor" + size, 2);
        table.PartRow("  against plain write+read", "BM_SaveLoad" + size,
                      "BM_PlainWriteRead" + size);
        table.PartRow("  optstream write alone / plain write+read", "BM_StreamWrite" + size,
                      "BM_PlainWriteRead" + size);
        table.PartRow("  iptstream read alone / plain write+read", "BM_StreamRead" + size,
                      "BM_PlainWriteRead" + size);
    }
    table.LinearRow("save+load per device, 100000 / 1000 devices", "BM_SaveLoad/100000", 100000,
                    "BM_SaveLoad/1000", 1000, 1.2);
    table.LinearRow("  the fair floor per device, 100000 / 1000 devices",
                    "BM_SaveLoadFairFloor/100000", 100000, "BM_SaveLoadFairFloor/1000", 1000, 0);

    const double heapPerDevice = static_cast<double>(loaded10000.heapBytes) / state10000.devices;
    const double filePerDevice = static_cast<double>(state10000.bytes) / state10000.devices;
    const double ratio = filePerDevice > 0 ? heapPerDevice / filePerDevice : 0;
    table.Row("loaded component per device / state file per device",
              strprintf("%.0f B", heapPerDevice), strprintf("%.0f B", filePerDevice), ratio,
              "<=2x, 1KiB", ratio > 0 && ratio <= 2 && heapPerDevice <= 1024);
    const double ownPerDevice = static_cast<double>(own10000.Total()) / state10000.devices;
    const double ownRatio = ownPerDevice > 0 ? heapPerDevice / ownPerDevice : 0;
    table.Row("loaded component per device / the device's own content",
              strprintf("%.0f B", heapPerDevice), strprintf("%.0f B", ownPerDevice), ownRatio,
              "<= 2x", ownRatio > 0 && ownRatio <= 2);

    for (const StateCase* c : {&state63, &state10000}) {
        std::uint64_t total = 0;
        for (std::size_t size : c->allocated)
            total += size;
        table.Note(strprintf("save+load of %d devices: %zu blocks of %llu bytes in all "
                             "allocated (the fair floor allocates and frees the same).",
                             c->devices, c->allocated.size(),
                             static_cast<unsigned long long>(total)));
    }
    table.Note(strprintf("a component restored with 10000 devices holds %lld B of heap "
                         "(operator new, usable sizes), %lld B of malloc's arena.",
                         loaded10000.heapBytes, loaded10000.mallocBytes));
    const auto perDevice = [&](std::uint64_t bytes) {
        return static_cast<double>(bytes) / own10000.devices;
    };
    table.Note(strprintf(
        "the device's own content, per device of %d (with %d tests and %d diagnoses in all): "
        "%.1f B of its texts (name, caption, description), %.1f B of its numbers (locked, "
        "nodes, the adapter's location words and tag), %.1f B of its tests' numbers (loop, "
        "recordNum, retries, currentTry, percentComplete, cpu, cancelRequested) and %.1f B of "
        "their results (state, operation caption, unavailable); left out, %.1f B of text the "
        "same for every device of its class (class, test and diagnosis names, captions, "
        "descriptions) and the tests' kind flags, disableUITime and the file's framing.",
        own10000.devices, own10000.tests, own10000.diagnoses, perDevice(own10000.deviceTexts),
        perDevice(own10000.deviceNumbers), perDevice(own10000.testNumbers),
        perDevice(own10000.testResults), perDevice(own10000.classText)));
}

[[maybe_unused]] const bool added = AddSubject({400, Prepare, Register, Rows});

} // namespace
