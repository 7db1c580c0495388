// Identification through the loaded plug-in of a bus of 63 nodes (the most one bus holds) and
// of 4,096, on the sample machine with a generated device list. The fair floor reads the same
// list, finds its nodes and builds the very answer with pugixml, element by element, and
// prints it (checked byte for byte), each record like the component's record of its node; the
// old floor only reads the list and splits its lines.
#include "bench/bench.h"
#include "bench/plugin_host.h"
#include "bench/pugixml_text.h"

#include "component/component_core.h"
#include "engine/device.h"
#include "firewire/discovery.h"
#include "plugin/plugin_interface.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

constexpr int busNodes = 63;
constexpr int manyNodes = 4096;

std::string machine63;
std::string machine4096;
// The component's answer on each machine, parsed: the floor builds every node's record like
// the one the component gave for it, since the records differ by more than the device name
// (each node's GUID, phy ID and speed).
pugi::xml_document records63;
pugi::xml_document records4096;

struct FloorMachine {
    const std::string* path;
    const pugi::xml_document* records;
};

std::string ReadWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0)
        Die("cannot open " + path);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    const ssize_t got = read(fd, bytes.data(), bytes.size());
    close(fd);
    if (got != static_cast<ssize_t>(bytes.size()))
        Die("cannot read " + path);
    return bytes;
}

// A copy of shape under parent, made an element and an attribute at a time, the record's name
// attribute set to deviceName.
void BuildLike(pugi::xml_node parent, const pugi::xml_node& shape, const char* deviceName) {
    pugi::xml_node element = parent.append_child(shape.name());
    for (const pugi::xml_attribute& attribute : shape.attributes()) {
        const bool isName = deviceName != nullptr && std::strcmp(attribute.name(), "name") == 0;
        element.append_attribute(attribute.name())
            .set_value(isName ? deviceName : attribute.value());
    }
    for (const pugi::xml_node& child : shape.children())
        BuildLike(element, child, nullptr);
}

// The fair floor: the answer to <id/> from the device list, as pugixml builds and prints it,
// one record for each "Node[" line, like the component's record of that node.
std::string IdentificationFloor(const std::string& listPath, const pugi::xml_document& records) {
    const std::string list = ReadWhole(listPath);
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("idResult");
    pugi::xml_node record = records.first_child().first_child();
    char name[32];
    unsigned number = 0;
    std::string_view rest(list);
    while (!rest.empty() && record) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.find("Node[") == std::string_view::npos)
            continue;
        std::snprintf(name, sizeof name, "fwDevice%u", number++);
        BuildLike(root, record, name);
        record = record.next_sibling();
    }
    return PrintPugixml(document);
}

void Prepare() {
    machine63 = MakeMachine(busNodes);
    machine4096 = MakeMachine(manyNodes);
    PluginHost host;
    for (const auto& [machine, nodes, parsed] :
         {std::make_tuple(machine63, busNodes, &records63),
          std::make_tuple(machine4096, manyNodes, &records4096)}) {
        host.Load(machine);
        const std::string answer = host.Execute("<id/>");
        host.Unload();
        parsed->reset();
        parsed->load_buffer(answer.data(), answer.size());
        const auto records = static_cast<int>(
            std::distance(parsed->first_child().begin(), parsed->first_child().end()));
        if (records != nodes)
            Die("the " + std::to_string(nodes) + "-node machine gave " + std::to_string(records) +
                " devices");
        const std::string floor = IdentificationFloor(machine + "/ieee1394-devices", *parsed);
        if (floor != answer)
            Die("the identification floor does not build the component's answer:\n" + answer +
                "\n" + floor);
    }
}

void BM_Identify(benchmark::State& state, const std::string* machine) {
    PluginHost host;
    host.Load(*machine);
    for (auto _ : state)
        benchmark::DoNotOptimize(host.ExecuteAndRelease("<id/>"));
}

void BM_IdentifyFairFloor(benchmark::State& state, const FloorMachine* machine) {
    const std::string path = *machine->path + "/ieee1394-devices";
    for (auto _ : state) {
        const std::string answer = IdentificationFloor(path, *machine->records);
        benchmark::DoNotOptimize(answer.data());
    }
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

// The two halves of an identification, on the linked objects: discovery, which names each new
// device with the lowest free number, and the identification records of the devices found.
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

const FloorMachine floor63{&machine63, &records63};
const FloorMachine floor4096{&machine4096, &records4096};

void Register() {
    AddBenchmark("BM_Identify/63", BM_Identify, &machine63);
    AddBenchmark("BM_IdentifyFairFloor/63", BM_IdentifyFairFloor, &floor63);
    AddBenchmark("BM_Identify63Floor", BM_Identify63Floor);
    AddBenchmark("BM_Discovery63", BM_Discovery63);
    AddBenchmark("BM_Records63", BM_Records63);
    AddBenchmark("BM_Identify/4096", BM_Identify, &machine4096);
    AddBenchmark("BM_IdentifyFairFloor/4096", BM_IdentifyFairFloor, &floor4096);
}

void Rows(Table& table) {
    table.TimeRow("identification, 63 nodes / read list, build+print (pugixml)", "BM_Identify/63",
                  "BM_IdentifyFairFloor/63", 1.5);
    table.PartRow("  against reading the list and splitting its lines", "BM_Identify/63",
                  "BM_Identify63Floor");
    table.PartRow("  discovery and naming alone / read+split lines", "BM_Discovery63",
                  "BM_Identify63Floor");
    table.PartRow("  identification records alone / read+split lines", "BM_Records63",
                  "BM_Identify63Floor");
    table.LinearRow("identification per node, 4096 / 63 nodes", "BM_Identify/4096", manyNodes,
                    "BM_Identify/63", busNodes, 1.2);
    table.LinearRow("  the fair floor per node, 4096 / 63 nodes", "BM_IdentifyFairFloor/4096",
                    manyNodes, "BM_IdentifyFairFloor/63", busNodes, 0);
}

[[maybe_unused]] const bool added = AddSubject({200, Prepare, Register, Rows});

} // namespace
