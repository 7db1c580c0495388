// One port count try on the sample machine, on the linked objects: the bytes it reads against
// the bytes it needs, its time, and the heap it adds (counted by the program's operator new).
#include "bench/bench.h"

#include "engine/test.h"
#include "framework/hardware.h"
#include "framework/replay_backend.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "plugin/plugin_interface.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace {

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

void Prepare() {
    portCountMinimum = PortCountMinimumOf(SampleMachine());
}

void Register() {
    AddBenchmark("BM_PortCountTry", BM_PortCountTry);
}

void Rows(Table& table) {
    const std::uint64_t minimum = portCountMinimum.configBytes + portCountMinimum.memoryBytes;
    const double byteRatio =
        minimum > 0 ? static_cast<double>(portCountBytes) / static_cast<double>(minimum) : 0;
    table.Row("port count try: bytes read / minimum",
              strprintf("%llu B", static_cast<unsigned long long>(portCountBytes)),
              strprintf("%llu B", static_cast<unsigned long long>(minimum)), byteRatio, "= 1.0x",
              portCountBytes == minimum);
    table.Row("port count try: time", Duration(table.results.Time("BM_PortCountTry")), "", 0, "",
              true);
    table.Row("port count try: heap added at its peak", strprintf("%lld B", portCountPeakHeap), "",
              0, "< 64 KiB", portCountPeakHeap >= 0 && portCountPeakHeap < 64 * 1024);
    table.Note(strprintf("port count try: the first try of a machine adds %lld B at its peak (the "
                         "backend caches the memory files); a later try keeps %lld B of heap and "
                         "%lld B of malloc'd memory after it ends.",
                         portCountFirstPeakHeap, portCountRetainedHeap, portCountRetainedMalloc));
}

[[maybe_unused]] const bool added = AddSubject({300, Prepare, Register, Rows});

} // namespace
