// What tchost refuses before anything runs, and what it says when something cannot be done:
// unusable machines, values outside the catalog, foreign and lost state files, and the exit
// status of each way a command ends.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tchosttest;

namespace {

// --- The machine --------------------------------------------------------------------------------

struct MachineCase {
    const char* label;
    std::function<void(const std::string& machine)> spoil;
    std::string reason; // after "DIR/"; "DIR" in it stands for the machine's directory
};

std::string WithDirectory(std::string text, const std::string& directory) {
    for (std::size_t at = text.find("DIR"); at != std::string::npos;
         at = text.find("DIR", at + directory.size())) {
        text.replace(at, 3, directory);
    }
    return text;
}

void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << c.label;
}

class TchostMachine : public testing::TestWithParam<MachineCase> {};

// The component used to fall back to this machine's hardware, and tchost to check "0 devices
// on DIR" and pass: the capture's name on another machine's results.
TEST_P(TchostMachine, UnusableMachineIsRefusedWithTheReason) {
    const MachineCase& c = GetParam();
    TemporaryDirectory scratch;
    const std::string machine = scratch.CopyMachine(sampleMachine, "machine");
    c.spoil(machine);
    const std::string expected = "tchost: the captured machine " + machine +
                                 " cannot be used: Captured machine cannot be read: " + machine +
                                 "/" + WithDirectory(c.reason, machine) + "\n";
    for (const char* command : {"check", "identify", "version"}) {
        SCOPED_TRACE(command);
        Finished run = RunTchost({firewirePlugin, command, "--machine", machine});
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(run.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, TchostMachine,
    testing::Values(MachineCase{"StrayMemoryFile",
                                [](const std::string& machine) {
                                    WriteFile(machine + "/memory/registers.bin", "abcd");
                                },
                                "memory/registers.bin: the name is not a hexadecimal address"},
                    MachineCase{"OverlappingMemoryFiles",
                                [](const std::string& machine) {
                                    WriteFile(machine + "/memory/fd6ff004.bin", "abcd");
                                },
                                "memory/fd6ff004.bin overlaps DIR/memory/fd6ff000.bin"},
                    MachineCase{"MemoryIsAFile",
                                [](const std::string& machine) {
                                    std::string memory = machine + "/memory";
                                    std::filesystem::remove_all(memory);
                                    WriteFile(memory, "");
                                },
                                "memory: Not a directory"}),
    [](const testing::TestParamInfo<MachineCase>& paramInfo) { return paramInfo.param.label; });

// A machine the framework reads but the component refuses ends tchost the same way.
TEST(TchostMachineAnswer, ComponentsRefusalOfTheMachineEndsWithStatusTwo) {
    Finished run = RunTchost({promptingPlugin, "check", "--machine", sampleMachine});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("tchost: the captured machine " + sampleMachine +
                           " cannot be used: Captured machine cannot be read: " + sampleMachine +
                           ": the prompting plug-in reads no captured machines\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("Checking"), std::string::npos) << run.out;
}

} // namespace
