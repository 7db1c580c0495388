// Save and load through the loaded plug-in (Uninitialize saving the component, Initialize
// restoring it) for 63 devices (an identified bus) and for 1,000, 10,000 and 100,000 devices
// (built in memory, each with the five tests and the diagnosis a device is given), and the memory
// a restored component holds.
//
// The fair floor does what no save and load can do without: the durable save's own steps (a
// new file made exclusively beside the target, written and flushed, renamed over it, the
// directory flushed), reading the same bytes back, and encoding and decoding them from and into
// flat arrays of the persisted fields (a plain struct per device, test, interface and
// diagnosis), a fresh set at every load. Before anything is timed it is checked to write the
// component's file byte for byte. Printed beside it are the old floors: the same durable save
// and read with blocks of the number and sizes one save and load of the component allocates
// (recorded through the program's operator new) allocated and freed instead of the encoding,
// and a plain write and read of the bytes.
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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// The fair floor's own model of a state: the persisted fields of each object in flat arrays of
// plain structs (a device's tests, interfaces and diagnoses are ranges of the shared arrays),
// encoded into the state file's byte format and decoded back from it. It knows the format and
// the classes the bench's states hold, and no more: the component's objects, registry, object
// tables and allocations have no part in it.

// A non-owning reference as the file holds it: null, or the index of an object read earlier.
struct FlatReference {
    std::uint8_t tag = 0; // 0 null, 2 earlier
    std::uint64_t index = 0;
};

// The five test classes: which tail each has after the Test fields.
enum class TestTail : std::uint8_t { adapter, text };
struct TestClass {
    const char* name;
    TestTail tail;
};
constexpr TestClass testClasses[] = {
    {"AdapterTest", TestTail::adapter},       {"PortCountTest", TestTail::adapter},
    {"BusStabilityTest", TestTail::adapter},  {"ConfigRomTest", TestTail::text},
    {"NodeReachabilityTest", TestTail::text},
};

struct FlatTest {
    std::uint8_t kind = 0; // index into testClasses
    std::string name;
    FlatReference device;
    std::int32_t loop = 0;
    std::int32_t recordNum = 0;
    bool cancelRequested = false;
    std::int32_t retries = 0;
    std::int32_t currentTry = 0;
    std::string caption;
    std::string description;
    std::string currentState;
    std::int32_t percentComplete = 0;
    std::string operationCaption;
    std::int32_t cpu = 0;
    bool flags[12] = {};
    std::int32_t disableUITime = 0;
    std::string unavailable;
    FlatReference adapter; // adapter tails
    std::string nodeEntry; // text tails
};

struct FlatInterface {
    std::string name;
    std::string caption;
    std::string description;
    std::int32_t role = 0;
};

struct FlatDiagnosis {
    std::string name;
    FlatReference device;
    std::string caption;
    std::string description;
};

struct FlatDevice {
    std::string name;
    bool locked = false;
    std::string caption;
    std::string description;
    std::uint32_t firstTest = 0, tests = 0;
    std::uint32_t firstInterface = 0, interfaces = 0;
    std::uint32_t firstDiagnosis = 0, diagnoses = 0;
    std::int32_t nodes = 0;
    std::uint64_t location[5] = {};
    std::uint32_t adapterTag = 0;
};

struct FlatState {
    std::uint32_t version = 0;
    std::vector<FlatDevice> devices;
    std::vector<FlatTest> tests;
    std::vector<FlatInterface> interfaces;
    std::vector<FlatDiagnosis> diagnoses;
    std::string componentName;
};

const char componentClass[] = "FirewireTestComponent";
const char deviceClass[] = "FirewireDevice";
const char diagnosisClass[] = "BusDiagnosis";

// Appends to a buffer that keeps its storage from one encoding to the next.
class FlatWriter {
public:
    explicit FlatWriter(std::vector<char>& storage) : buffer(storage) {}
    void Raw(const void* bytes, std::size_t count) {
        if (used + count > buffer.size())
            buffer.resize(std::max(buffer.size() * 2, used + count));
        std::memcpy(buffer.data() + used, bytes, count);
        used += count;
    }
    template <class T> void Plain(T value) { Raw(&value, sizeof value); }
    void Bool(bool value) { Plain<std::uint8_t>(value ? 1 : 0); }
    void Text(const char* text, std::size_t length) {
        Plain(static_cast<std::uint32_t>(length));
        Raw(text, length);
    }
    void Text(const std::string& text) { Text(text.data(), text.size()); }
    void ClassName(const char* name) {
        Plain<std::uint8_t>(1);
        Text(name, std::strlen(name));
    }
    void Reference(const FlatReference& reference) {
        Plain(reference.tag);
        if (reference.tag == 2)
            Plain(reference.index);
    }
    std::size_t Size() const { return used; }

private:
    std::vector<char>& buffer;
    std::size_t used = 0;
};

void EncodeFlat(const FlatState& state, FlatWriter& out) {
    out.Raw(stateFileMagic, sizeof stateFileMagic);
    out.Plain(state.version);
    out.ClassName(componentClass);
    out.Plain<std::uint64_t>(state.devices.size());
    for (const FlatDevice& device : state.devices) {
        out.ClassName(deviceClass);
        out.Text(device.name);
        out.Bool(device.locked);
        out.Text(device.caption);
        out.Text(device.description);
        out.Plain<std::uint64_t>(device.tests);
        for (std::uint32_t i = device.firstTest; i < device.firstTest + device.tests; ++i) {
            const FlatTest& test = state.tests[i];
            const TestClass& kind = testClasses[test.kind];
            out.ClassName(kind.name);
            out.Text(test.name);
            out.Reference(test.device);
            out.Plain(test.loop);
            out.Plain(test.recordNum);
            out.Bool(test.cancelRequested);
            out.Plain(test.retries);
            out.Plain(test.currentTry);
            out.Text(test.caption);
            out.Text(test.description);
            out.Text(test.currentState);
            out.Plain(test.percentComplete);
            out.Text(test.operationCaption);
            out.Plain(test.cpu);
            for (bool flag : test.flags)
                out.Bool(flag);
            out.Plain(test.disableUITime);
            out.Text(test.unavailable);
            if (kind.tail == TestTail::adapter)
                out.Reference(test.adapter);
            else
                out.Text(test.nodeEntry);
        }
        out.Plain<std::uint64_t>(device.interfaces);
        for (std::uint32_t i = device.firstInterface; i < device.firstInterface + device.interfaces;
             ++i) {
            const FlatInterface& interface = state.interfaces[i];
            out.Text(interface.name);
            out.Text(interface.caption);
            out.Text(interface.description);
            out.Plain(interface.role);
        }
        out.Plain<std::uint64_t>(device.diagnoses);
        for (std::uint32_t i = device.firstDiagnosis; i < device.firstDiagnosis + device.diagnoses;
             ++i) {
            const FlatDiagnosis& diagnosis = state.diagnoses[i];
            out.ClassName(diagnosisClass);
            out.Text(diagnosis.name);
            out.Reference(diagnosis.device);
            out.Text(diagnosis.caption);
            out.Text(diagnosis.description);
        }
        out.Plain(device.nodes);
        for (std::uint64_t word : device.location)
            out.Plain(word);
        out.Plain(device.adapterTag);
    }
    out.Text(state.componentName);
}

// Reads the bytes back, checking every length and count against what remains, every class
// name against the one its place allows, and every reference against the objects read so far.
class FlatReader {
public:
    FlatReader(const char* bytes, std::size_t count) : next(bytes), end(bytes + count) {}
    void Raw(void* destination, std::size_t count) {
        if (count > static_cast<std::size_t>(end - next))
            Die("the fair floor's state ends early");
        std::memcpy(destination, next, count);
        next += count;
    }
    template <class T> T Plain() {
        T value;
        Raw(&value, sizeof value);
        return value;
    }
    bool Bool() { return Plain<std::uint8_t>() != 0; }
    void Text(std::string& text) {
        const auto length = Plain<std::uint32_t>();
        if (length > static_cast<std::size_t>(end - next))
            Die("a text of the fair floor's state is longer than the state");
        text.assign(next, length);
        next += length;
    }
    std::uint32_t Count(std::size_t minimumBytes) {
        const auto count = Plain<std::uint64_t>();
        if (count > static_cast<std::size_t>(end - next) / minimumBytes)
            Die("a count of the fair floor's state exceeds the state");
        return static_cast<std::uint32_t>(count);
    }
    // The class name of a new object; its index is the next one.
    void ClassName(const char* expected) {
        if (!IsNew() || !Named(expected))
            Die(std::string("the fair floor's state holds no ") + expected + " where one is");
    }
    bool IsNew() {
        if (Plain<std::uint8_t>() != 1)
            return false;
        ++objects;
        return true;
    }
    bool Named(const char* name) {
        const std::size_t length = std::strlen(name);
        const auto stored = Plain<std::uint32_t>();
        if (stored != length || length > static_cast<std::size_t>(end - next) ||
            std::memcmp(next, name, length) != 0) {
            next -= sizeof stored;
            return false;
        }
        next += length;
        return true;
    }
    void Reference(FlatReference& reference) {
        reference.tag = Plain<std::uint8_t>();
        if (reference.tag == 0)
            return;
        if (reference.tag != 2)
            Die("the fair floor's state holds a new object where a reference is");
        reference.index = Plain<std::uint64_t>();
        if (reference.index >= objects)
            Die("the fair floor's state refers to an object not read yet");
    }
    bool AtEnd() const { return next == end; }

private:
    const char* next;
    const char* end;
    std::uint64_t objects = 0;
};

void DecodeFlat(const char* bytes, std::size_t count, FlatState& state) {
    FlatReader in(bytes, count);
    char magic[sizeof stateFileMagic];
    in.Raw(magic, sizeof magic);
    if (std::memcmp(magic, stateFileMagic, sizeof magic) != 0)
        Die("the fair floor's state has no header");
    state.version = in.Plain<std::uint32_t>();
    in.ClassName(componentClass);
    const std::uint32_t devices = in.Count(1);
    state.devices.resize(devices);
    for (FlatDevice& device : state.devices) {
        in.ClassName(deviceClass);
        in.Text(device.name);
        device.locked = in.Bool();
        in.Text(device.caption);
        in.Text(device.description);
        device.firstTest = static_cast<std::uint32_t>(state.tests.size());
        device.tests = in.Count(1);
        for (std::uint32_t i = 0; i < device.tests; ++i) {
            FlatTest& test = state.tests.emplace_back();
            if (!in.IsNew())
                Die("the fair floor's state holds no test where one is");
            while (test.kind < std::size(testClasses) && !in.Named(testClasses[test.kind].name))
                ++test.kind;
            if (test.kind == std::size(testClasses))
                Die("the fair floor's state holds a test of an unknown class");
            in.Text(test.name);
            in.Reference(test.device);
            test.loop = in.Plain<std::int32_t>();
            test.recordNum = in.Plain<std::int32_t>();
            test.cancelRequested = in.Bool();
            test.retries = in.Plain<std::int32_t>();
            test.currentTry = in.Plain<std::int32_t>();
            in.Text(test.caption);
            in.Text(test.description);
            in.Text(test.currentState);
            test.percentComplete = in.Plain<std::int32_t>();
            in.Text(test.operationCaption);
            test.cpu = in.Plain<std::int32_t>();
            for (bool& flag : test.flags)
                flag = in.Bool();
            test.disableUITime = in.Plain<std::int32_t>();
            in.Text(test.unavailable);
            if (testClasses[test.kind].tail == TestTail::adapter)
                in.Reference(test.adapter);
            else
                in.Text(test.nodeEntry);
        }
        device.firstInterface = static_cast<std::uint32_t>(state.interfaces.size());
        device.interfaces = in.Count(16);
        for (std::uint32_t i = 0; i < device.interfaces; ++i) {
            FlatInterface& interface = state.interfaces.emplace_back();
            in.Text(interface.name);
            in.Text(interface.caption);
            in.Text(interface.description);
            interface.role = in.Plain<std::int32_t>();
        }
        device.firstDiagnosis = static_cast<std::uint32_t>(state.diagnoses.size());
        device.diagnoses = in.Count(1);
        for (std::uint32_t i = 0; i < device.diagnoses; ++i) {
            FlatDiagnosis& diagnosis = state.diagnoses.emplace_back();
            in.ClassName(diagnosisClass);
            in.Text(diagnosis.name);
            in.Reference(diagnosis.device);
            in.Text(diagnosis.caption);
            in.Text(diagnosis.description);
        }
        device.nodes = in.Plain<std::int32_t>();
        for (std::uint64_t& word : device.location)
            word = in.Plain<std::uint64_t>();
        device.adapterTag = in.Plain<std::uint32_t>();
    }
    in.Text(state.componentName);
    if (!in.AtEnd())
        Die("the fair floor's state has bytes after the component");
}

struct StateCase {
    int devices = 0;
    std::string file;                   // the component's state file
    std::uint64_t bytes = 0;            // its size
    std::vector<std::size_t> allocated; // blocks one save and load allocate (the old floor)
    FlatState flat;                     // its persisted fields, for the fair floor
};

StateCase state63{63, "", 0, {}, {}};
StateCase state1000{1000, "", 0, {}, {}};
StateCase state10000{10000, "", 0, {}, {}};
StateCase state100000{100000, "", 0, {}, {}};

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
    if (ReadFile(file) != ReadFile(c.file))
        Die("a save of " + std::to_string(c.devices) + " devices gave " +
            std::to_string(fs::file_size(file)) + " bytes unlike the " + std::to_string(c.bytes) +
            " it loaded");
    return recorder.Sizes();
}

void WriteAll(int fd, const char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t wrote = write(fd, bytes + done, count - done);
        if (wrote <= 0)
            Die("plain write failed");
        done += static_cast<std::size_t>(wrote);
    }
}

void WriteAll(int fd, const std::string& bytes) {
    WriteAll(fd, bytes.data(), bytes.size());
}

// The durable save's own steps: a new file made exclusively, written and flushed, renamed over
// the target, the directory flushed.
void DurableSave(const std::string& target, const char* bytes, std::size_t count) {
    const std::string temporary = target + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        Die("cannot create " + temporary);
    WriteAll(fd, bytes, count);
    if (fsync(fd) != 0)
        Die("fsync failed");
    close(fd);
    if (rename(temporary.c_str(), target.c_str()) != 0)
        Die("rename failed");
    const int directory = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || fsync(directory) != 0)
        Die("directory fsync failed");
    close(directory);
}

// Reads count bytes of path back into back.
void ReadBack(const std::string& path, char* back, std::size_t count) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, back, count) != static_cast<ssize_t>(count))
        Die("plain read failed");
    close(fd);
}

// One save and load of the fair floor: the flat state encoded into storage and saved durably to
// target, read back into back and decoded into loaded.
void FlatSaveLoad(const FlatState& state, const std::string& target, std::vector<char>& storage,
                  std::vector<char>& back, FlatState& loaded) {
    FlatWriter out(storage);
    EncodeFlat(state, out);
    DurableSave(target, storage.data(), out.Size());
    back.resize(out.Size());
    ReadBack(target, back.data(), back.size());
    DecodeFlat(back.data(), back.size(), loaded);
}

// The flat model of the component's state, checked to give the component's file byte for byte:
// encoded again, and through one whole save and load of the fair floor.
FlatState FlatStateOf(const StateCase& c) {
    const std::string bytes = ReadFile(c.file);
    FlatState state;
    DecodeFlat(bytes.data(), bytes.size(), state);
    std::vector<char> storage;
    FlatWriter out(storage);
    EncodeFlat(state, out);
    if (std::string(storage.data(), out.Size()) != bytes)
        Die("the fair floor encodes the state of " + std::to_string(c.devices) +
            " devices into other bytes than the component's");
    const std::string target = scratch + "/flat-check.state";
    std::vector<char> back;
    FlatState loaded;
    FlatSaveLoad(state, target, storage, back, loaded);
    if (ReadFile(target) != bytes || loaded.devices.size() != state.devices.size() ||
        loaded.tests.size() != state.tests.size())
        Die("the fair floor's save and load of " + std::to_string(c.devices) +
            " devices differ from the component's file");
    fs::remove(target);
    return state;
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
    for (StateCase* c : {&state63, &state1000, &state10000, &state100000})
        c->flat = FlatStateOf(*c);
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

// The fair floor: the durable save and the read back (above), and the state encoded from and
// decoded into the flat arrays of its persisted fields, a fresh set of them at every load.
void BM_SaveLoadFairFloor(benchmark::State& state, const StateCase* c) {
    const std::string target = scratch + "/fair.state";
    std::vector<char> storage;
    std::vector<char> back;
    for (auto _ : state) {
        FlatState loaded;
        FlatSaveLoad(c->flat, target, storage, back, loaded);
        benchmark::DoNotOptimize(loaded.devices.data());
    }
}

// The old fair floor: the same durable save and read back, and allocating and freeing blocks
// of the number and sizes that one save and load of the component allocates.
void BM_SaveLoadReplayFloor(benchmark::State& state, const StateCase* c) {
    const std::string bytes = ReadFile(c->file);
    std::vector<char> back(bytes.size());
    std::vector<void*> blocks(c->allocated.size());
    const std::string target = scratch + "/replay.state";
    for (auto _ : state) {
        DurableSave(target, bytes.data(), bytes.size());
        // The load: the bytes read back, and the blocks of a component allocated and freed.
        ReadBack(target, back.data(), back.size());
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
        AddBenchmark("BM_SaveLoadReplayFloor" + size, BM_SaveLoadReplayFloor, c);
        AddBenchmark("BM_PlainWriteRead" + size, BM_PlainWriteRead, c);
        AddBenchmark("BM_StreamWrite" + size, BM_StreamWrite, c);
        AddBenchmark("BM_StreamRead" + size, BM_StreamRead, c);
    }
    for (const StateCase* c : {&state1000, &state100000}) {
        const std::string size = "/" + std::to_string(c->devices);
        AddBenchmark("BM_SaveLoad" + size, BM_SaveLoad, c);
        AddBenchmark("BM_SaveLoadFairFloor" + size, BM_SaveLoadFairFloor, c);
        AddBenchmark("BM_SaveLoadReplayFloor" + size, BM_SaveLoadReplayFloor, c);
    }
}

void Rows(Table& table) {
    for (const StateCase* c : {&state63, &state10000}) {
        const std::string size = "/" + std::to_string(c->devices);
        table.TimeRow(strprintf("save+load, %d devices (%llu KiB) / fair floor", c->devices,
                                static_cast<unsigned long long>(c->bytes / 1024)),
                      "BM_SaveLoad" + size, "BM_SaveLoadFairFloor" + size, 2);
        table.PartRow("  against the old floor, replaying its allocations", "BM_SaveLoad" + size,
                      "BM_SaveLoadReplayFloor" + size);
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
    table.LinearRow("  the old floor per device, 100000 / 1000 devices",
                    "BM_SaveLoadReplayFloor/100000", 100000, "BM_SaveLoadReplayFloor/1000", 1000,
                    0);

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
                             "allocated (the old floor allocates and frees the same).",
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
