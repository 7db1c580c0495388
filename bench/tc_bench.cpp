// The component's figures beside their floors, measured in one run, and the table of ratios.
// This file holds what the subjects share (bench/bench.h) and the program's main; each subject
// has a file of its own:
//   catalog_bench.cpp          the catalog command through the loaded plug-in
//   identification_bench.cpp  identification of 63 and 4,096 nodes through the loaded plug-in
//   port_count_bench.cpp      bytes, time and heap of one port count try
//   state_bench.cpp           save and load through the loaded plug-in, and its memory
//   progress_bench.cpp        progress events per second
// Usage: tcbench [benchmark flags]; the scratch machines and state files go to a directory of
// their own under TC_BENCH_DIR, else /dev/shm, else /tmp.
#include "bench/bench.h"

#include "component/component_core.h"
#include "engine/device.h"
#include "engine/test.h"
#include "framework/strings.h"
#include "plugin/plugin_interface.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <regex>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Heap accounting.

std::atomic<bool> countingHeap{false};
// Net usable bytes allocated minus released while countingHeap is on. A block obtained before
// counting starts but released during it is still subtracted, so the value is a change and can go
// below zero.
std::atomic<long long> liveHeapBytes{0};
// Highest value liveHeapBytes has reached; CountedAllocate only ever raises it, so a fresh
// measurement has to reset it.
std::atomic<long long> peakHeapBytes{0};

namespace {

// The recorder's store: a fixed block of sizes, filled while recording is on.
std::atomic<bool> recordingSizes{false};
// Taken straight from malloc by AllocationRecorder, so the store never shows up in its own record.
// Non-null exactly while a recorder exists.
std::size_t* recordedSizes = nullptr;
std::size_t recordedCapacity = 0;
// Counts every allocation seen while recording, including those beyond recordedCapacity; the
// excess is how Overflowed notices lost entries.
std::atomic<std::size_t> recordedCount{0};

// Every replaced form of operator new ends here. Nothing in this function may itself use operator
// new on the normal path, or it would recurse and distort the figures.
void* CountedAllocate(std::size_t size) {
    // malloc(0) may return null, which would look like exhaustion, while operator new must give a
    // non-null pointer even for zero bytes.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    if (recordingSizes.load(std::memory_order_relaxed)) {
        // fetch_add hands each thread its own slot, so concurrent allocations never write the same
        // entry. With a capacity of 4 and 6 allocations, slots 0 to 3 are stored, and slots 4 and
        // 5 are only counted.
        const std::size_t slot = recordedCount.fetch_add(1, std::memory_order_relaxed);
        if (slot < recordedCapacity)
            recordedSizes[slot] = size;
    }
    if (!countingHeap.load(std::memory_order_relaxed))
        return block;
    // The counters use the usable size, which may exceed the request, because CountedRelease can
    // ask malloc for the same number again without being told the size. The recorder above keeps
    // the requested size instead.
    const auto bytes = static_cast<long long>(malloc_usable_size(block));
    const long long live = liveHeapBytes.fetch_add(bytes) + bytes;
    long long peak = peakHeapBytes.load();
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high. With live at 300 and peak at 200, it stores 300; if
    // another thread gets 350 in first, the loop stops without writing.
    while (live > peak && !peakHeapBytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

// Counterpart of CountedAllocate for every replaced operator delete. The size must be read before
// free, since the block may not be queried afterwards.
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
// The nothrow forms must report exhaustion as null, so the bad_alloc from CountedAllocate is
// caught here; letting it escape a noexcept function would terminate the program.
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
// The sized forms ignore the size they are given, because CountedRelease asks malloc for the
// usable size that was added on allocation.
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

// Reserves the whole store up front, because growing it during recording would itself allocate.
// The store is global, hence the limit of one recorder at a time. Recording stays off until Start.
AllocationRecorder::AllocationRecorder(std::size_t capacity) {
    if (recordedSizes != nullptr)
        Die("only one allocation recorder at a time");
    recordedSizes = static_cast<std::size_t*>(std::malloc(capacity * sizeof(std::size_t)));
    if (recordedSizes == nullptr)
        Die("no room to record allocations");
    recordedCapacity = capacity;
    recordedCount.store(0);
}

AllocationRecorder::~AllocationRecorder() {
    // Recording must be off before the store is freed, or a later allocation would write into
    // released memory.
    Stop();
    std::free(recordedSizes);
    recordedSizes = nullptr;
    recordedCapacity = 0;
}

// Each Start discards the previous record: the count returns to zero before recording is switched
// on, and old entries are overwritten from slot 0.
void AllocationRecorder::Start() {
    recordedCount.store(0);
    recordingSizes.store(true);
}

void AllocationRecorder::Stop() {
    recordingSizes.store(false);
}

// The count can exceed the capacity, so it is clamped to the entries really stored. Call Stop
// first: the returned vector allocates through operator new and would otherwise be recorded too.
std::vector<std::size_t> AllocationRecorder::Sizes() const {
    const std::size_t count = std::min(recordedCount.load(), recordedCapacity);
    return std::vector<std::size_t>(recordedSizes, recordedSizes + count);
}

bool AllocationRecorder::Overflowed() const {
    return recordedCount.load() > recordedCapacity;
}

// ---------------------------------------------------------------------------------------------
// Scratch files and machines.

std::string scratch;

std::string SampleMachine() {
    return std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty string, the
// same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Does not return, so callers go on without handling the failed case themselves.
void Die(const std::string& message) {
    std::fprintf(stderr, "tcbench: %s\n", message.c_str());
    std::exit(1);
}

// The node number is printed in decimal in the brackets and as six hex digits at the end of the
// GUID, which keeps the GUIDs distinct. Node 10 gives Node[10:1023] and a GUID ending in 00000a.
// The 02 is only a minimum width, so node 4095 prints in full.
std::string DeviceListNodeText(int node) {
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

// Builds a machine from the sample's files, replacing its device list with one of the requested
// length. The directory name holds the node count, so a second call with the same count returns
// the existing directory, and a change made there is seen by every later user. Needs scratch to be
// set.
std::string MakeMachine(int nodes) {
    const std::string machine = scratch + "/machine-" + std::to_string(nodes);
    if (fs::exists(machine))
        return machine;
    fs::create_directories(machine);
    fs::copy(SampleMachine() + "/pci.lspci", machine + "/pci.lspci");
    fs::copy(SampleMachine() + "/memory", machine + "/memory");
    std::string list;
    for (int node = 0; node < nodes; ++node)
        list += DeviceListNodeText(node);
    WriteFile(machine + "/ieee1394-devices", list);
    return machine;
}

namespace {

std::string MakeScratch() {
    std::string base = "/tmp";
    if (const char* chosen = std::getenv("TC_BENCH_DIR"); chosen != nullptr && *chosen != '\0')
        base = chosen;
    else if (access("/dev/shm", W_OK) == 0)
        base = "/dev/shm";
    // mkdtemp replaces the six X characters in place, so after the call pattern holds the name of
    // the directory created, and that is what is returned.
    std::string pattern = base + "/tcbench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        Die("no scratch directory in " + base);
    return pattern;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The component through the linked objects.

char* IgnoreEvent(const char*) {
    return nullptr;
}

// The answer is copied before it is released, since FreeLastExecuteXMLCommandResult ends the life
// of the buffer. A null answer becomes an empty string, so callers cannot tell the two apart.
std::string Execute(const std::string& command) {
    const char* answer = ExecuteXMLCommand(command.c_str());
    std::string copy = answer != nullptr ? answer : "";
    FreeLastExecuteXMLCommandResult();
    return copy;
}

// An empty machine or stateFile leaves its attribute out altogether rather than passing an empty
// value; with both empty, only the component attribute remains.
std::string InitCommand(const std::string& machine, const std::string& stateFile) {
    std::string init = "<init component=\"libtcfirewire.so\"";
    if (!machine.empty())
        init += " machine=\"" + machine + "\"";
    if (!stateFile.empty())
        init += " persistentFilename=\"" + stateFile + "\"";
    return init + "/>";
}

std::string SaveCommand(const std::string& stateFile) {
    return "<uninit persistentFilename=\"" + stateFile + "\"/>";
}

// Initialises the component first and then installs IgnoreEvent, so that events have a receiver
// that does nothing with them. The result of SetCallback is released at once because nobody reads
// it.
void Load(const std::string& machine, const std::string& stateFile) {
    Initialize(InitCommand(machine, stateFile).c_str());
    SetCallback(&IgnoreEvent);
    FreeLastSetCallbackResult();
}

void Save(const std::string& stateFile) {
    Uninitialize(SaveCommand(stateFile).c_str());
}

// Ends the program when the component, device or test is missing, so the returned pointer is never
// null. The component must have been loaded beforehand.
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
// Results and the table.

double Results::Time(const std::string& name) const {
    auto found = figures.find(name);
    return found == figures.end() ? 0.0 : found->second.nanoseconds;
}

// Single runs overwrite one another until a median arrives; after that only another median
// replaces it. Runs of 100, 130 and 110 followed by a median of 110 leave 110, whatever single run
// is reported later.
void Results::Set(const std::string& name, double nanoseconds, bool median) {
    Figure& figure = figures[name];
    // With repetitions, the median stands for the benchmark.
    if (median || !figure.fromMedian) {
        figure.nanoseconds = nanoseconds;
        figure.fromMedian = median;
    }
}

// Picks the unit by size: 2,500,000 prints as 2.50 ms, 1,500 as 1.50 us and 800 as 800 ns.
std::string Duration(double nanoseconds) {
    if (nanoseconds >= 1e6)
        return strprintf("%.2f ms", nanoseconds / 1e6);
    if (nanoseconds >= 1e3)
        return strprintf("%.2f us", nanoseconds / 1e3);
    return strprintf("%.0f ns", nanoseconds);
}

// An empty target marks a row for information only: it shows no verdict and never adds to missed,
// whatever met says. A ratio of 0 leaves its column blank.
void Table::Row(const std::string& measure, const std::string& component, const std::string& floor,
                double ratio, const std::string& target, bool met) {
    std::printf("| %-60s | %12s | %12s | %8s | %-10s | %-6s |\n", measure.c_str(),
                component.c_str(), floor.c_str(),
                ratio > 0 ? strprintf("%.2fx", ratio).c_str() : "", target.c_str(),
                target.empty() ? "" : (met ? "met" : "MISSED"));
    if (!target.empty() && !met)
        ++missed;
}

// Passes when component time divided by floor time is within limit: 300 ns against 200 ns is
// 1.50x, which meets a limit of 2. If either figure is absent the ratio is 0, and the row counts
// as missed rather than met.
void Table::TimeRow(const std::string& measure, const std::string& component,
                    const std::string& floor, double limit) {
    const double a = results.Time(component);
    const double b = results.Time(floor);
    const double ratio = b > 0 ? a / b : 0;
    Row(measure, Duration(a), Duration(b), ratio, strprintf("<= %gx", limit),
        ratio > 0 && ratio <= limit);
}

// Shows a figure without judging it, so a missing floor only leaves its columns blank.
void Table::PartRow(const std::string& measure, const std::string& component,
                    const std::string& floor) {
    const double a = results.Time(component);
    const double b = results.Time(floor);
    Row(measure, Duration(a), b > 0 ? Duration(b) : "", b > 0 ? a / b : 0, "", true);
}

// Compares the cost per unit at two sizes, so a ratio near 1 means the time grows linearly. For
// example, 8,192,000 ns for 4,096 units is 2,000 ns each, and 63,000 ns for 63 units is 1,000 ns
// each, giving 2.00x. A limit of 0 prints the ratio without a target. Both unit counts must be
// nonzero.
void Table::LinearRow(const std::string& measure, const std::string& large, double largeUnits,
                      const std::string& small, double smallUnits, double limit) {
    const double perLarge = results.Time(large) / largeUnits;
    const double perSmall = results.Time(small) / smallUnits;
    const double ratio = perSmall > 0 ? perLarge / perSmall : 0;
    Row(measure, Duration(perLarge), Duration(perSmall), ratio,
        limit > 0 ? strprintf("<= %gx", limit) : "", ratio > 0 && ratio <= limit);
}

// ---------------------------------------------------------------------------------------------
// Subjects.

namespace {
std::vector<BenchSubject>& SubjectList() {
    // Built on first use, so AddSubject works even when called during static initialisation of
    // another source file, whose order relative to this one is not fixed.
    static std::vector<BenchSubject> subjects;
    return subjects;
}
} // namespace

// Sorting after each addition keeps the list in order however the files were initialised; subjects
// with equal order stay in the order they were added. The constant result lets a call initialise a
// namespace-scope variable.
bool AddSubject(const BenchSubject& subject) {
    std::vector<BenchSubject>& subjects = SubjectList();
    subjects.push_back(subject);
    std::stable_sort(
        subjects.begin(), subjects.end(),
        [](const BenchSubject& a, const BenchSubject& b) { return a.order < b.order; });
    return true;
}

const std::vector<BenchSubject>& Subjects() {
    return SubjectList();
}

namespace {
// Points at main's list only while a subject is registering its benchmarks, and is null otherwise,
// when NoteBenchmarkName does nothing.
std::vector<std::string>* registeringNames = nullptr;

// Whether --benchmark_filter selects the benchmark, as the library reads the filter.
bool Selected(const std::string& name, const std::string& filter) {
    if (filter.empty() || filter == "all")
        return true;
    // A leading minus inverts the match: "-Save" selects the names in which "Save" is not found.
    // The search may match anywhere in the name.
    const bool negated = filter[0] == '-';
    const std::regex pattern(negated ? filter.substr(1) : filter);
    return std::regex_search(name, pattern) != negated;
}
} // namespace

void NoteBenchmarkName(const std::string& name) {
    if (registeringNames != nullptr)
        registeringNames->push_back(name);
}

namespace {

// Receives the runs from the benchmark library and files their times in Results, which the table
// reads once all runs are done. Progress goes to stderr, keeping stdout for the table.
class CollectingReporter : public benchmark::BenchmarkReporter {
public:
    explicit CollectingReporter(Results& collected) : results(collected) {}

    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // One failed benchmark ends the whole program, so no table is printed from incomplete
            // figures.
            if (run.error_occurred)
                Die(run.benchmark_name() + " failed: " + run.error_message);
            // Of the aggregates made from repetitions, only the median is kept; a mean or a
            // deviation would otherwise overwrite the figure.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            // The adjusted time is per iteration in the benchmark's own unit, so it is scaled back
            // to nanoseconds: 2.5 in microseconds becomes 2,500. This lets benchmarks with
            // different units share a ratio.
            const double nanoseconds = run.GetAdjustedRealTime() * Nanoseconds(run.time_unit);
            // The key is the bare function name, without arguments or repetition suffixes, so the
            // rows must look figures up by that name.
            results.Set(run.run_name.function_name, nanoseconds, run.run_type == Run::RT_Aggregate);
            std::fprintf(stderr, "  %-36s %14.1f ns\n", run.benchmark_name().c_str(), nanoseconds);
        }
    }

private:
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
    // Held by reference: the Results object must outlive the reporter.
    Results& results;
};

// The rows of the subjects that had a benchmark to run: a subject the filter left out has no
// figures to give.
int PrintTable(const Results& results, const std::vector<bool>& selectedSubjects) {
    std::printf("| %-60s | %12s | %12s | %8s | %-10s | %-6s |\n", "measure", "component", "floor",
                "ratio", "target", "");
    // Each run of dashes is two longer than its column, to cover the space on either side: 62 for
    // the 60-character measure.
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(62, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(10, '-').c_str(),
                std::string(12, '-').c_str(), std::string(8, '-').c_str());
    Table table(results);
    // selectedSubjects is matched to Subjects() by position, so no subject may be added between
    // main's selection loop and this one.
    for (std::size_t index = 0; index < Subjects().size(); ++index)
        if (selectedSubjects[index])
            Subjects()[index].rows(table);
    for (const std::string& note : table.notes)
        std::printf("\n%s\n", note.c_str());
    return table.missed;
}

} // namespace

int main(int argc, char** argv) {
    // Removes the library's own flags from argv, so whatever remains is unknown and ends the
    // program with status 2 before any scratch directory is made.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    // Must come before the prepare calls below, because MakeMachine builds its paths from scratch.
    scratch = MakeScratch();
    // Preparing a subject can take seconds (the state files of 100,000 devices): only those
    // with a benchmark to run are prepared. A subject that names none is always prepared.
    const std::string filter = benchmark::GetBenchmarkFilter();
    std::vector<bool> selectedSubjects;
    for (const BenchSubject& subject : Subjects()) {
        std::vector<std::string> names;
        registeringNames = &names;
        // Registration runs for every subject, even one about to be left out, since the names it
        // notes are what the filter is tested against.
        subject.registerBenchmarks();
        // Cleared before names goes out of scope at the end of this pass, so the pointer never
        // dangles.
        registeringNames = nullptr;
        const bool selected =
            names.empty() || std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return Selected(name, filter);
            });
        if (selected && subject.prepare != nullptr)
            subject.prepare();
        selectedSubjects.push_back(selected);
    }

    Results results;
    CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const int missed = PrintTable(results, selectedSubjects);
    benchmark::Shutdown();

    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing after the results are printed.
    fs::remove_all(scratch, ignored);
    if (missed > 0)
        std::printf("\n%d target(s) missed: see bench/README.md for why.\n", missed);
    // Missed targets are only reported in the text; the exit status stays 0.
    return 0;
}
