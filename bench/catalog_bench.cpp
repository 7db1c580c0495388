// The catalog command through the loaded plug-in, against pugixml parsing and printing the
// very answer it gives (checked byte for byte before anything is measured).
#include "bench/bench.h"
#include "bench/plugin_host.h"
#include "bench/pugixml_text.h"

#include "framework/xml_object.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

namespace {

std::string catalogAnswer;
// The heap blocks of one catalog command after the first, and their requested bytes.
std::size_t commandBlocks = 0;
std::size_t commandBytes = 0;

void Prepare() {
    PluginHost host;
    host.Load(SampleMachine());
    catalogAnswer = host.Execute("<catalog/>");
    if (PugixmlRoundTrip(catalogAnswer) != catalogAnswer)
        Die("pugixml does not print the catalog answer as the component does:\n" + catalogAnswer +
            "\n" + PugixmlRoundTrip(catalogAnswer));
    AllocationRecorder recorder(4096);
    recorder.Start();
    host.ExecuteAndRelease("<catalog/>");
    recorder.Stop();
    if (recorder.Overflowed())
        Die("a catalog command allocates more than 4096 blocks");
    const std::vector<std::size_t> sizes = recorder.Sizes();
    commandBlocks = sizes.size();
    commandBytes = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
}

void BM_CatalogCommand(benchmark::State& state) {
    PluginHost host;
    host.Load(SampleMachine());
    for (auto _ : state)
        benchmark::DoNotOptimize(host.ExecuteAndRelease("<catalog/>"));
}

void BM_CatalogFloor(benchmark::State& state) {
    for (auto _ : state) {
        const std::string printed = PugixmlRoundTrip(catalogAnswer);
        benchmark::DoNotOptimize(printed.data());
    }
}

// The same answer through the framework's XML model: what one parse and print of it costs.
void BM_CatalogXmlObject(benchmark::State& state) {
    for (auto _ : state) {
        const std::string printed = XmlObject(catalogAnswer).GetXmlString();
        benchmark::DoNotOptimize(printed.data());
    }
}

void Register() {
    AddBenchmark("BM_CatalogCommand", BM_CatalogCommand);
    AddBenchmark("BM_CatalogFloor", BM_CatalogFloor);
    AddBenchmark("BM_CatalogXmlObject", BM_CatalogXmlObject);
}

void Rows(Table& table) {
    table.TimeRow("catalog command / pugixml parse+print", "BM_CatalogCommand", "BM_CatalogFloor",
                  2);
    table.PartRow("  its answer through XmlObject / pugixml", "BM_CatalogXmlObject",
                  "BM_CatalogFloor");
    if (table.results.Time("BM_CatalogCommand") > 0)
        table.Note("a catalog command (after the first) allocates " +
                   std::to_string(commandBlocks) + " heap blocks, " + std::to_string(commandBytes) +
                   " bytes requested (operator new).");
}

[[maybe_unused]] const bool added = AddSubject({100, Prepare, Register, Rows});

} // namespace
