// What the files of the benchmark program share: the scratch directory and its machines, the
// heap accounting, the component through the objects linked into this program, and the table
// of ratios. Each subject (catalog_bench.cpp, identification_bench.cpp, ...) registers its
// preparation, its benchmarks and its rows with AddSubject, so that a new subject is a new file
// and touches no other.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class Test;

// ---------------------------------------------------------------------------------------------
// Scratch files: the directory of this run, under TC_BENCH_DIR, else /dev/shm (so that the
// disk's flushes do not decide the figures), else /tmp. Removed when the program ends.

extern std::string scratch;

std::string SampleMachine();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
[[noreturn]] void Die(const std::string& message);

// A node of the kernel's device list, written as the sample machine's list writes one.
std::string DeviceListNodeText(int node);
// The sample machine with a device list of nodes nodes, in the scratch directory.
std::string MakeMachine(int nodes);

// ---------------------------------------------------------------------------------------------
// Heap accounting: every operator new and delete of the program, the component and the loaded
// plug-in included, while countingHeap is on (bytes as malloc_usable_size gives them). Blocks
// freed while it is on may have been allocated before, so only differences within one window
// mean anything.

extern std::atomic<bool> countingHeap;
extern std::atomic<long long> liveHeapBytes;
extern std::atomic<long long> peakHeapBytes;

// While one is recording, the requested size of every block allocated, in order. It holds at
// most capacity sizes (its store is allocated up front, never inside operator new); Overflowed
// says whether more came.
class AllocationRecorder {
public:
    explicit AllocationRecorder(std::size_t capacity);
    ~AllocationRecorder();
    AllocationRecorder(const AllocationRecorder&) = delete;
    AllocationRecorder& operator=(const AllocationRecorder&) = delete;

    void Start();
    void Stop();
    std::vector<std::size_t> Sizes() const;
    bool Overflowed() const;
};

// ---------------------------------------------------------------------------------------------
// The component through the objects linked into this program, for the rows that measure a part
// of it (bench/plugin_host.h loads the built library instead, as a front end does).

// The init command of a front end on a captured machine, restoring stateFile when given.
std::string InitCommand(const std::string& machine, const std::string& stateFile);
// The uninit command that saves the component to stateFile.
std::string SaveCommand(const std::string& stateFile);
char* IgnoreEvent(const char* eventXml);
std::string Execute(const std::string& command);
void Load(const std::string& machine, const std::string& stateFile = "");
void Save(const std::string& stateFile);
Test* FindTest(const char* deviceName, const char* testName);

// ---------------------------------------------------------------------------------------------
// Results and the table.

class Results {
public:
    // The median time of the named benchmark in nanoseconds, 0 when it did not run.
    double Time(const std::string& name) const;
    void Set(const std::string& name, double nanoseconds, bool median);

private:
    struct Figure {
        double nanoseconds = 0.0;
        bool fromMedian = false;
    };
    std::map<std::string, Figure> figures;
};

std::string Duration(double nanoseconds);

class Table {
public:
    explicit Table(const Results& measured) : results(measured) {}

    // One row; a row with a target counts as missed unless met.
    void Row(const std::string& measure, const std::string& component, const std::string& floor,
             double ratio, const std::string& target, bool met);
    // The named benchmark against the named floor, with a target on their ratio.
    void TimeRow(const std::string& measure, const std::string& component, const std::string& floor,
                 double limit);
    // A part or an old floor beside the row above it: the ratio, no target.
    void PartRow(const std::string& measure, const std::string& component,
                 const std::string& floor);
    // Two times against each other per unit (per node, per device): (large / largeUnits) /
    // (small / smallUnits); a limit of 0 sets no target.
    void LinearRow(const std::string& measure, const std::string& large, double largeUnits,
                   const std::string& small, double smallUnits, double limit);

    // A line printed below the table.
    void Note(const std::string& text) { notes.push_back(text); }

    const Results& results;
    int missed = 0;
    std::vector<std::string> notes;
};

// ---------------------------------------------------------------------------------------------
// Subjects: each file of the program adds one with
//     [[maybe_unused]] const bool added = AddSubject({order, Prepare, Register, Rows});
// Subjects are registered, prepared and given their rows in increasing order.

struct BenchSubject {
    int order;
    void (*prepare)();            // builds machines and state files; may be null
    void (*registerBenchmarks)(); // calls AddBenchmark
    void (*rows)(Table& table);   // adds the subject's rows to the table
};

bool AddSubject(const BenchSubject& subject);
const std::vector<BenchSubject>& Subjects();

// Registers a benchmark of the subject whose benchmarks are being registered. A subject none
// of whose benchmarks the --benchmark_filter selects is not prepared.
void NoteBenchmarkName(const std::string& name);
template <class... Args> void AddBenchmark(const std::string& name, Args&&... args) {
    NoteBenchmarkName(name);
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...);
}
