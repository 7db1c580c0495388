// tchost identify as a person runs it, on the sample machine with a device list of 4,096
// nodes: the whole process (start, loading the component, Initialize, identification, the
// table of devices, Uninitialize) against the component's own identification in a bare front
// end, a process of its own that does only what any front end must (bench/front_end/), and
// beside the identification alone in this process. What tchost adds must stay small beside
// what the component does: it reads nothing of the component's debug output, which would be
// formatted for every node, and reads the answer straight from pugixml's tree.
#include "bench/bench.h"
#include "bench/plugin_host.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int manyNodes = 4096;

std::string machine;

// Runs program with arguments, its standard output going to outputPath; the exit status.
int RunProgram(std::vector<std::string> words, const std::string& outputPath) {
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        Die("cannot start " + words[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        Die(words[0] + " did not end by itself");
    return WEXITSTATUS(status);
}

int RunTchostIdentify(const std::string& outputPath) {
    return RunProgram({TCHOST_PATH, "identify", "--machine", machine, "--library", TC_PLUGIN_PATH},
                      outputPath);
}

int RunFrontEnd(const std::string& outputPath) {
    return RunProgram({FRONT_END_PATH, TC_PLUGIN_PATH, machine}, outputPath);
}

void Prepare() {
    machine = MakeMachine(manyNodes);
    // tchost must show what the component found: a row for every node.
    const std::string output = scratch + "/tchost-identify.txt";
    if (RunTchostIdentify(output) != 0)
        Die("tchost identify failed on the " + std::to_string(manyNodes) + "-node machine");
    const std::string table = ReadFile(output);
    // A row of the table is the name in its column, blanks after it; the properties below the
    // table name the device with one blank.
    int rows = 0;
    for (std::size_t at = table.find("\n  fwDevice"); at != std::string::npos;
         at = table.find("\n  fwDevice", at + 1)) {
        const std::size_t end = table.find(' ', at + 3);
        rows += end != std::string::npos && table.compare(end, 2, "  ") == 0 ? 1 : 0;
    }
    if (rows != manyNodes)
        Die("tchost identify showed " + std::to_string(rows) + " devices of " +
            std::to_string(manyNodes));
    // The bare front end must give the component's whole answer.
    const std::string answer = scratch + "/front-end-identify.xml";
    if (RunFrontEnd(answer) != 0)
        Die("the bare front end failed on the " + std::to_string(manyNodes) + "-node machine");
    PluginHost host;
    host.Load(machine);
    if (ReadFile(answer) != host.Execute("<id/>"))
        Die("the bare front end does not write the component's identification");
}

// tchost check as a person runs it on the sysfs sample machine, against cat of that machine's
// files: the whole process, start-up and the loading of its libraries included, against a
// process that reads the same bytes and does nothing with them.
std::string checkMachine;
std::vector<std::string> machineFiles;

int RunTchostCheck(const std::string& outputPath) {
    return RunProgram(
        {TCHOST_PATH, "check", "--machine", checkMachine, "--library", TC_PLUGIN_PATH}, outputPath);
}

int RunCat(const std::string& outputPath) {
    std::vector<std::string> words = {"/bin/cat"};
    words.insert(words.end(), machineFiles.begin(), machineFiles.end());
    return RunProgram(words, outputPath);
}

void PrepareCheck() {
    checkMachine = std::string(TC_SOURCE_DIR) + "/samples/machines/consistent-bus-sysfs";
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(checkMachine))
        if (entry.is_regular_file() && !entry.is_symlink()) {
            machineFiles.push_back(entry.path().string());
            bytes += entry.file_size();
        }
    const std::string output = scratch + "/tchost-check.txt";
    if (RunTchostCheck(output) != 0 || ReadFile(output).find("passed") == std::string::npos)
        Die("tchost check does not pass on " + checkMachine);
    const std::string copy = scratch + "/machine-files.bin";
    if (RunCat(copy) != 0 || ReadFile(copy).size() != bytes)
        Die("cat does not copy the " + std::to_string(machineFiles.size()) + " files of " +
            checkMachine);
}

// A whole process per iteration, its output thrown away.
template <int (*run)(const std::string&)> void BM_Process(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(run("/dev/null"));
}

void BM_ComponentIdentify(benchmark::State& state) {
    PluginHost host;
    host.Load(machine);
    for (auto _ : state)
        benchmark::DoNotOptimize(host.ExecuteAndRelease("<id/>"));
}

void Register() {
    AddBenchmark("BM_TchostIdentify/4096", BM_Process<RunTchostIdentify>);
    AddBenchmark("BM_FrontEndIdentify/4096", BM_Process<RunFrontEnd>);
    AddBenchmark("BM_ComponentIdentify/4096", BM_ComponentIdentify);
}

void RegisterCheck() {
    AddBenchmark("BM_TchostCheck", BM_Process<RunTchostCheck>);
    AddBenchmark("BM_CatMachineFiles", BM_Process<RunCat>);
}

void CheckRows(Table& table) {
    table.TimeRow("tchost check of a sample / cat of its files (whole process)", "BM_TchostCheck",
                  "BM_CatMachineFiles", 2.0);
}

void Rows(Table& table) {
    table.TimeRow("tchost identify, 4096 nodes / a bare front end's process",
                  "BM_TchostIdentify/4096", "BM_FrontEndIdentify/4096", 1.3);
    table.PartRow("  against the identification alone, in this process", "BM_TchostIdentify/4096",
                  "BM_ComponentIdentify/4096");
    table.PartRow("  the bare front end's process / the identification alone",
                  "BM_FrontEndIdentify/4096", "BM_ComponentIdentify/4096");
}

[[maybe_unused]] const bool added = AddSubject({210, Prepare, Register, Rows});
// A subject of its own, so that running the check's row alone builds no 4,096-node machine.
[[maybe_unused]] const bool checkAdded = AddSubject({215, PrepareCheck, RegisterCheck, CheckRows});

} // namespace
