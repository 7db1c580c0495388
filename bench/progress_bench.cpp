// Progress events per second: Test::SetProgress on the linked objects, through a callback that
// does nothing.
#include "bench/bench.h"

#include "engine/test.h"
#include "framework/strings.h"
#include "plugin/plugin_interface.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ProgressEvents(benchmark::State& state) {
    Load(SampleMachine());
    Execute("<id/>");
    // The test is looked up once, outside the timed loop, so the loop times SetProgress and not
    // the search.
    Test* test = FindTest("fwDevice0", "PortCountTest");
    unsigned done = 0;
    for (auto _ : state) {
        test->SetProgress(done, 100);
        // Steps through 0 to 100 inclusive: after 100, (100 + 1) % 101 is 0, so consecutive calls
        // never pass the same value.
        done = (done + 1) % 101;
    }
    state.SetItemsProcessed(state.iterations());
    Uninitialize(nullptr);
}

void Register() {
    AddBenchmark("BM_ProgressEvents", BM_ProgressEvents);
}

void Rows(Table& table) {
    const double eventNs = table.results.Time("BM_ProgressEvents");
    // One iteration is one event, so 250 ns would print 4000000 /s; a time of zero leaves the cell
    // empty instead of dividing by it.
    table.Row("progress events per second", eventNs > 0 ? strprintf("%.0f /s", 1e9 / eventNs) : "",
              "", 0, "", true);
}

[[maybe_unused]] const bool added = AddSubject({500, nullptr, Register, Rows});

} // namespace
