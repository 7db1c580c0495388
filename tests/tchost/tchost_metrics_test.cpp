// check --metrics run as a subprocess: on every sample and fixture machine the metrics say what
// the check's own JSON says, the bus's figures are the port count test's, and the file is
// refused, replaced or kept as a fleet's textfile directory needs.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace tchosttest;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Machines() {
    std::vector<std::string> machines;
    for (const std::string& folder :
         {std::string(TC_SOURCE_DIR) + "/samples/machines", fixtureMachines}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_directory())
                machines.push_back(entry.path().string());
        }
    }
    return machines;
}

// The value of each series of the metrics text, by the series as written.
std::map<std::string, std::string> Series(const std::string& text) {
    std::map<std::string, std::string> series;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t blank = line.rfind(' ');
        EXPECT_TRUE(series.emplace(line.substr(0, blank), line.substr(blank + 1)).second)
            << "written twice: " << line;
    }
    return series;
}

// The component's own answer: the property of that name of the device, empty where it has none.
std::string Property(const pugi::xml_document& identification, const std::string& device,
                     const char* name) {
    const pugi::xml_node node =
        identification.child("idResult").find_child_by_attribute("device", "name", device.c_str());
    return node.find_child_by_attribute("property", "name", name).attribute("value").value();
}

// The figure after "NAME = " in a line of output.
std::string Figure(const std::string& line, const std::string& name) {
    const std::size_t at = line.find(name + " = ");
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + name.size() + 3;
    return line.substr(start, line.find(',', start) - start);
}

TEST(TchostMetrics, SayWhatTheCheckSaysOnEveryMachine) {
    TemporaryDirectory directory;
    const std::string file = directory.File("tcfirewire.prom");
    for (const std::string& machine : Machines()) {
        SCOPED_TRACE(machine);
        Finished run =
            RunTchost({firewirePlugin, "check", "--json", "--metrics", file, "--machine", machine});
        ASSERT_TRUE(Exists(file)) << run.err;
        const std::map<std::string, std::string> series = Series(ReadFile(file));
        const nlohmann::json document = nlohmann::json::parse(run.out);
        EXPECT_EQ(series.at("tcfirewire_check_exit_status"), std::to_string(run.exitStatus));
        EXPECT_EQ(document["exitStatus"], run.exitStatus);

        Finished identify = RunTchost({firewirePlugin, "identify", "--xml", "--machine", machine});
        pugi::xml_document identification;
        ASSERT_TRUE(identification.load_string(identify.out.c_str())) << identify.out;

        std::size_t tests = 0;
        std::size_t diagnoses = 0;
        std::map<std::string, std::string> portsOfAdapter;
        std::map<std::string, std::string> resetsOfAdapter;
        for (const nlohmann::json& row : document["results"]) {
            const std::string name = row["device"];
            // A diagnosis row is its bus's: its findings are what the bus metrics count.
            if (row.value("kind", "") == "diagnosis") {
                const std::string bus =
                    "{adapter=\"" + Property(identification, name, "adapter") + "\"}";
                std::size_t errors = 0;
                std::size_t warnings = 0;
                for (const nlohmann::json& finding : row["findings"]) {
                    errors += finding["kind"] == "error" ? 1 : 0;
                    warnings += finding["kind"] == "warning" ? 1 : 0;
                }
                EXPECT_EQ(series.at("tcfirewire_bus_diagnosis_errors" + bus),
                          std::to_string(errors));
                EXPECT_EQ(series.at("tcfirewire_bus_diagnosis_warnings" + bus),
                          std::to_string(warnings));
                ++diagnoses;
                continue;
            }
            const std::string adapter = Property(identification, name, "adapter");
            const std::string guid = Property(identification, name, "guid");
            const std::string key = "tcfirewire_test_passed{device=\"" + name + "\",test=\"" +
                                    row["test"].get<std::string>() + "\",adapter=\"" + adapter +
                                    "\",guid=\"" + guid + "\"}";
            ASSERT_EQ(series.count(key), 1u) << key << "\n" << ReadFile(file);
            EXPECT_EQ(series.at(key), row["state"] == "passed" ? "1" : "0") << key;
            ++tests;
            if (row["test"] == "PortCountTest" && row["state"] == "passed")
                portsOfAdapter[adapter] = Figure(row["output"][0], "Ports");
            // The bus's first stability count stands for it.
            for (const nlohmann::json& line : row["output"]) {
                const std::string text = line.get<std::string>();
                if (row["test"] == "BusStabilityTest" && text.rfind("Resets = ", 0) == 0)
                    resetsOfAdapter.emplace(adapter, Figure(text, "Resets"));
            }
        }
        std::size_t passedSeries = 0;
        for (const auto& entry : series)
            passedSeries += entry.first.rfind("tcfirewire_test_passed{", 0) == 0 ? 1 : 0;
        EXPECT_EQ(passedSeries, tests);
        if (!document["results"].empty()) {
            EXPECT_GT(diagnoses, 0u);
        }
        for (const auto& [adapter, resets] : resetsOfAdapter) {
            const std::string key = "tcfirewire_bus_resets{adapter=\"" + adapter + "\"}";
            ASSERT_EQ(series.count(key), 1u) << key << "\n" << ReadFile(file);
            EXPECT_EQ(series.at(key), resets) << key;
        }
        // The diagnosis and the port count test read the same self-IDs by one rule.
        for (const auto& [adapter, ports] : portsOfAdapter) {
            const std::string key = "tcfirewire_bus_ports{adapter=\"" + adapter + "\"}";
            ASSERT_EQ(series.count(key), 1u) << key << "\n" << ReadFile(file);
            EXPECT_EQ(series.at(key), ports) << key;
        }
    }
}

TEST(TchostMetrics, AFileThatCannotBeWrittenIsAUsageError) {
    TemporaryDirectory directory;
    // No directory to put it in: refused before anything runs.
    Finished missing =
        RunTchost({firewirePlugin, "check", "--metrics", directory.File("absent/tcfirewire.prom"),
                   "--machine", sampleMachine});
    EXPECT_EQ(missing.exitStatus, 2) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("cannot write the metrics"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out.find("AdapterTest"), std::string::npos) << missing.out;
    // A directory where the file should go: the check runs, and its metrics cannot be put there.
    const std::string taken = directory.File("taken.prom");
    ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);
    Finished blocked =
        RunTchost({firewirePlugin, "check", "--metrics", taken, "--machine", sampleMachine});
    EXPECT_EQ(blocked.exitStatus, 2) << blocked.out << blocked.err;
    EXPECT_NE(blocked.err.find("cannot write the metrics " + taken + ": "), std::string::npos)
        << blocked.err;
    EXPECT_EQ(directory.Entries(), std::vector<std::string>{"taken.prom"});
}

TEST(TchostMetrics, ReplaceTheLastRunsWholeAndLeaveNothingBeside) {
    TemporaryDirectory directory;
    const std::string file = directory.File("tcfirewire.prom");
    WriteFile(file, "tcfirewire_check_exit_status 9\n");
    Finished run =
        RunTchost({firewirePlugin, "check", "--metrics", file, "--machine", sampleMachine});
    EXPECT_LE(run.exitStatus, 1) << run.out << run.err;
    const std::string text = ReadFile(file);
    EXPECT_EQ(Series(text).at("tcfirewire_check_exit_status"), std::to_string(run.exitStatus))
        << text;
    // Nothing else beside it: the diagnosis files of the bus went to a directory of tchost's own.
    EXPECT_EQ(directory.Entries(), std::vector<std::string>{"tcfirewire.prom"});
}

// A check that breaks off with a usage error still tells the fleet so, with what it ran.
TEST(TchostMetrics, ACheckThatBreaksOffStillSaysSo) {
    TemporaryDirectory directory;
    const std::string file = directory.File("tcfirewire.prom");
    Finished run = RunTchost({promptingPlugin, "check", "--answer", "99", "--metrics", file},
                             {"TCHOST_PLUGIN_FAST=1"});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    const std::map<std::string, std::string> series = Series(ReadFile(file));
    EXPECT_EQ(series.at("tcfirewire_check_exit_status"), "2");
    EXPECT_EQ(series.count("tcfirewire_check_timestamp_seconds"), 1u);
}

// check's --set goes to each test that has the parameter; one that none has is a typing error.
TEST(TchostMetrics, CheckSetsAParameterOfTheTestsThatHaveIt) {
    const std::string onePort = fixtureMachines + "/one-port";
    // The state of the port count test with these extra arguments.
    auto portCount = [&onePort](const std::vector<std::string>& extra) {
        std::vector<std::string> arguments = {firewirePlugin, "check", "--json", "--machine",
                                              onePort};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        Finished run = RunTchost(arguments);
        const nlohmann::json document = nlohmann::json::parse(run.out);
        for (const nlohmann::json& row : document["results"]) {
            if (row["test"] == "PortCountTest")
                return row["state"].get<std::string>() + " " + row["output"][0].get<std::string>();
        }
        return "no row: " + run.out;
    };
    EXPECT_EQ(portCount({}), "failed Nodes = 1, Ports = 1, MinPorts = 2");
    EXPECT_EQ(portCount({"--set", "minports=1"}), "passed Nodes = 1, Ports = 1, MinPorts = 1");
    Finished unknown =
        RunTchost({firewirePlugin, "check", "--set", "minprots=1", "--machine", onePort});
    EXPECT_EQ(unknown.exitStatus, 2) << unknown.out << unknown.err;
    EXPECT_NE(unknown.err.find(
                  "\ntchost: no test has the parameter 'minprots' (see 'tchost check --help')\n"),
              std::string::npos)
        << unknown.err;
    Finished outOfRange =
        RunTchost({firewirePlugin, "check", "--set", "minports=11", "--machine", onePort});
    EXPECT_EQ(outOfRange.exitStatus, 2) << outOfRange.out << outOfRange.err;
    EXPECT_NE(
        outOfRange.err.find(
            "\ntchost: minports must be an integer from 1 to 10 (see 'tchost check --help')\n"),
        std::string::npos)
        << outOfRange.err;
}

} // namespace
