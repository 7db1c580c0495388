// Commands of many attributes or many children, answered by the dispatcher of a component of
// this file's own (a run for a device it does not have: parsing, the command table, the names
// read and the failed result). The rows give the time of a command of a million attributes and
// of a million children, and the time per attribute and per child against a command of ten
// thousand: linear time keeps that ratio near 1 (the caches do not: a million attributes and
// their set of names fill some 100 MB), where quadratic time made it 100. Copying a parsed
// element once looked up every attribute among those before it, so that 100,000 attributes took
// about 50 s and a million would have taken well over an hour.
#include "bench/bench.h"

#include "plugin/firewire_test_component.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace {

enum class Shape { attributes, children };

constexpr std::int64_t fewItems = 10000;
constexpr std::int64_t manyItems = 1000000;

const char* const commandHead =
    "<runTest component=\"libtcfirewire.so\" device=\"absentDevice\" test=\"AdapterTest\"";

// One command of count attributes or count children, built once per size.
const std::string& WideCommand(Shape shape, std::int64_t count) {
    static std::map<std::pair<Shape, std::int64_t>, std::string> made;
    std::string& text = made[{shape, count}];
    if (!text.empty())
        return text;
    text = commandHead;
    if (shape == Shape::attributes) {
        for (std::int64_t i = 0; i < count; ++i)
            text += " p" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        text += "/>";
        return text;
    }
    text += ">";
    for (std::int64_t i = 0; i < count; ++i)
        text += "<p v=\"" + std::to_string(i) + "\"/>";
    text += "</runTest>";
    return text;
}

void BM_WideCommand(benchmark::State& state, Shape shape, std::int64_t count) {
    const std::string& command = WideCommand(shape, count);
    FirewireTestComponent component;
    for (auto _ : state) {
        std::string answer = component.ExecuteXMLCommand(command);
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(command.size()));
}

void Register() {
    for (const auto& [name, shape] : {std::make_pair("BM_CommandAttributes/", Shape::attributes),
                                      std::make_pair("BM_CommandChildren/", Shape::children)})
        for (const std::int64_t count : {fewItems, manyItems})
            AddBenchmark(name + std::to_string(count), BM_WideCommand, shape, count);
}

void Rows(Table& table) {
    table.Row("command of 1,000,000 attributes",
              Duration(table.results.Time("BM_CommandAttributes/1000000")), "", 0, "", true);
    table.LinearRow("  per attribute, 1,000,000 / 10,000 attributes",
                    "BM_CommandAttributes/1000000", manyItems, "BM_CommandAttributes/10000",
                    fewItems, 10);
    table.Row("command of 1,000,000 children",
              Duration(table.results.Time("BM_CommandChildren/1000000")), "", 0, "", true);
    table.LinearRow("  per child, 1,000,000 / 10,000 children", "BM_CommandChildren/1000000",
                    manyItems, "BM_CommandChildren/10000", fewItems, 10);
}

[[maybe_unused]] const bool added = AddSubject({450, nullptr, Register, Rows});

} // namespace
