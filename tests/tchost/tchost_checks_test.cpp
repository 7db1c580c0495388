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
    // Called with the path of a fresh copy of the sample machine, so a case may add or delete
    // files there without touching the sample that the other tests read.
    std::function<void(const std::string& machine)> spoil;
    std::string reason; // after "DIR/"; "DIR" in it stands for the machine's directory
};

// Fills in a path known only at run time. With the directory /tmp/m, "memory/fd6ff004.bin overlaps
// DIR/memory/fd6ff000.bin" becomes "memory/fd6ff004.bin overlaps /tmp/m/memory/fd6ff000.bin"; text
// without "DIR" comes back unchanged.
std::string WithDirectory(std::string text, const std::string& directory) {
    // Each search resumes after the path just put in, not at its start. A directory whose own name
    // contains "DIR" would otherwise be found again and replaced without end.
    for (std::size_t at = text.find("DIR"); at != std::string::npos;
         at = text.find("DIR", at + directory.size())) {
        text.replace(at, 3, directory);
    }
    return text;
}

// GoogleTest finds this overload through the namespace of the argument's type, so it has to stay
// beside the struct. Without it a failing case would be shown as a dump of the struct's bytes
// instead of its label.
void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << c.label;
}

// Adds nothing to the base; it gives TEST_P and INSTANTIATE_TEST_SUITE_P one suite name to meet
// under, and ties that suite to its parameter type.
class TchostMachine : public testing::TestWithParam<MachineCase> {};

// The component used to fall back to this machine's hardware, and tchost to check "0 devices
// on DIR" and pass: the capture's name on another machine's results.
TEST_P(TchostMachine, UnusableMachineIsRefusedWithTheReason) {
    const MachineCase& c = GetParam();
    TemporaryDirectory scratch;
    const std::string machine = scratch.CopyMachine(sampleMachine, "machine");
    c.spoil(machine);
    // Built after the copy exists because its path occurs at least twice: in tchost's own sentence
    // and in front of the offending file. A reason that holds "DIR" brings in a third.
    const std::string expected = "tchost: the captured machine " + machine +
                                 " cannot be used: Captured machine cannot be read: " + machine +
                                 "/" + WithDirectory(c.reason, machine) + "\n";
    // The three commands share one spoiled copy. That works because a refused run is expected to
    // change nothing, and it shows that the refusal does not depend on whether the command runs
    // tests.
    for (const char* command : {"check", "identify", "version"}) {
        SCOPED_TRACE(command);
        Finished run = RunTchost({firewirePlugin, command, "--machine", machine});
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        // The whole stream is compared, not searched, so one extra line on standard error, such as
        // a warning or a started test, fails the case as well.
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(run.out, "");
    }
}

// The label becomes the last part of the test's name, so labels must be unique within the suite
// and made of characters GoogleTest accepts in names, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Machines, TchostMachine,
    testing::Values(MachineCase{"StrayMemoryFile",
                                [](const std::string& machine) {
                                    WriteFile(machine + "/memory/registers.bin", "abcd");
                                },
                                "memory/registers.bin: the name is not a hexadecimal address"},
                    MachineCase{"OverlappingMemoryFiles",
                                [](const std::string& machine) {
                                    // The four bytes would cover fd6ff004 to fd6ff007. The clash
                                    // relies on the sample's fd6ff000.bin being longer than four
                                    // bytes; a shorter one would end before this address and the
                                    // case would no longer overlap.
                                    WriteFile(machine + "/memory/fd6ff004.bin", "abcd");
                                },
                                "memory/fd6ff004.bin overlaps DIR/memory/fd6ff000.bin"},
                    MachineCase{"MemoryIsAFile",
                                [](const std::string& machine) {
                                    std::string memory = machine + "/memory";
                                    // The directory has to go first, since a file cannot be
                                    // created under a name that a directory holds. Listing the
                                    // file then fails with the system's "Not a directory", which
                                    // is the text the case expects.
                                    std::filesystem::remove_all(memory);
                                    WriteFile(memory, "");
                                },
                                "memory: Not a directory"}),
    [](const testing::TestParamInfo<MachineCase>& paramInfo) { return paramInfo.param.label; });

// A machine the framework reads but the component refuses ends tchost the same way.
TEST(TchostMachineAnswer, ComponentsRefusalOfTheMachineEndsWithStatusTwo) {
    // The sample is the machine the FireWire plug-in accepts in other tests, so the refusal here
    // can only come from the prompting plug-in itself. Its reason follows the machine's path
    // directly, with no file named in between.
    Finished run = RunTchost({promptingPlugin, "check", "--machine", sampleMachine});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("tchost: the captured machine " + sampleMachine +
                           " cannot be used: Captured machine cannot be read: " + sampleMachine +
                           ": the prompting plug-in reads no captured machines\n"),
              std::string::npos)
        << run.err;
    // The refusal has to come before the check announces its work on standard output.
    EXPECT_EQ(run.out.find("Checking"), std::string::npos) << run.out;
}

// --- Values against the catalog -----------------------------------------------------------------

struct ValueCase {
    const char* label;
    // The first element must be the command, because the test takes it from there for the help
    // hint: "check" leads to "(see 'tchost check --help')". An empty list would make front()
    // undefined.
    std::vector<std::string> arguments; // before the machine
    // Only the middle of the line: the test adds "tchost: " before it and the help hint after it.
    std::string message;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.label;
}

class TchostValues : public testing::TestWithParam<ValueCase> {};

// Values the test cannot take used to pass every run (minports=abc counts as 0) or show as a
// hardware failure (--retries 99): now they are refused before any test starts.
TEST_P(TchostValues, ValueOutsideTheCatalogIsAUsageErrorBeforeAnythingRuns) {
    // The command line is put together as plug-in, the case's arguments, then the machine. The
    // machine is a usable one, which leaves the value as the only ground for status 2.
    const ValueCase& c = GetParam();
    std::vector<std::string> arguments = {firewirePlugin};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.insert(arguments.end(), {"--machine", sampleMachine});
    Finished run = RunTchost(arguments);
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    // A usage error, pointing to the help of the command it was given for.
    EXPECT_EQ(Said(run.err),
              "tchost: " + c.message + " (see 'tchost " + c.arguments.front() + " --help')\n");
    // Status 2 alone would not prove that nothing ran, since a run can also end with 2 after its
    // tests, as a failed save does. Hence the search for signs of a started test.
    EXPECT_EQ(run.err.find("Test Started"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Checking"), std::string::npos) << run.err;
}

const std::vector<std::string> portCount = {"run", "fwDevice0", "PortCountTest"};

// Appends to a copy of the common arguments, so the shared constant stays as it is. {"--set",
// "minports=11"} gives run fwDevice0 PortCountTest --set minports=11, with the command still in
// front, where the test looks for it.
std::vector<std::string> PortCountWith(std::vector<std::string> extra) {
    std::vector<std::string> arguments = portCount;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// 11 and 6 lie one past the upper bounds of 10 and 5, so a bound that is off by one shows up here.
// The message names the value the way the user gave it: "retries" when set as a parameter,
// "--retries" when given as the option.
INSTANTIATE_TEST_SUITE_P(
    Values, TchostValues,
    testing::Values(
        ValueCase{"Letters", PortCountWith({"--set", "minports=abc"}),
                  "minports must be an integer from 1 to 10"},
        ValueCase{"Negative", PortCountWith({"--set", "minports=-5"}),
                  "minports must be an integer from 1 to 10"},
        ValueCase{"AboveMax", PortCountWith({"--set", "minports=11"}),
                  "minports must be an integer from 1 to 10"},
        ValueCase{"Empty", PortCountWith({"--set", "minports="}),
                  "minports must be an integer from 1 to 10"},
        ValueCase{"Fraction", PortCountWith({"--set", "minports=2.5"}),
                  "minports must be an integer from 1 to 10"},
        ValueCase{"LeadingBlank", PortCountWith({"--set", "minports= 3"}),
                  "minports must be an integer from 1 to 10"},
        ValueCase{"RetriesParameter", PortCountWith({"--set", "retries=6"}),
                  "retries must be an integer from 0 to 5"},
        ValueCase{"RetriesOption", PortCountWith({"--retries", "99"}),
                  "--retries must be an integer from 0 to 5"},
        // check refuses before its first test, for whichever test cannot take the value.
        ValueCase{"CheckRetries",
                  {"check", "--retries", "6"},
                  "--retries must be an integer from 0 to 5"}),
    [](const testing::TestParamInfo<ValueCase>& paramInfo) { return paramInfo.param.label; });

// The counterpart to the refused values: 1 and 10 are themselves allowed, and so is 0 retries, the
// lower bound of that range.
TEST(TchostValuesInRange, ValuesAtTheBoundsRun) {
    for (const char* minports : {"minports=1", "minports=10"}) {
        SCOPED_TRACE(minports);
        Finished run = RunTchost({firewirePlugin, "run", "fwDevice0", "PortCountTest", "--set",
                                  minports, "--retries", "0", "--machine", sampleMachine});
        // Any status but 2 will do, because an accepted value may still fail the test: with
        // minports=10 the sample's port count test ends with status 1. The result line below shows
        // that the test really ran.
        EXPECT_NE(run.exitStatus, 2) << run.err;
        EXPECT_NE(run.out.find("Result of PortCountTest on fwDevice0:"), std::string::npos)
            << run.out;
    }
}

// --- State files ----------------------------------------------------------------------------

const std::string stateMark = std::string("ORVSTATE") + std::string("\x01\0\0\0", 4);

struct ForeignCase {
    const char* label;
    // Creates the file or directory inside the scratch directory and returns its path, so the test
    // can use each kind of entry in the same way.
    std::function<std::string(const TemporaryDirectory& scratch)> make; // gives the path
    std::string why; // the reason tchost gives, in brackets
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.label;
}

class TchostForeignState : public testing::TestWithParam<ForeignCase> {};

// "--state README.md" used to turn the README into README.md.damaged and write binary state in
// its place. A file that is not a component's state is now refused before the component sees
// it, and stays as it was.
TEST_P(TchostForeignState, FileThatIsNoStateIsRefusedAndLeftAlone) {
    const ForeignCase& c = GetParam();
    TemporaryDirectory scratch;
    const std::string path = c.make(scratch);
    // Read before tchost starts; the comparison at the end needs the content from before the run.
    const std::string before = ReadFile(path);
    Finished run = RunTchost({firewirePlugin, "version", "--state", path});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "tchost: " + path + " is not a state file (" + c.why +
                           ") and is left as it is; give --state a new file or one that a "
                           "component saved\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(path), before);
    // Tells a refusal from the handling of a damaged state, where the file is moved to this name
    // and the run goes on with status 0.
    EXPECT_FALSE(Exists(path + ".damaged"));
}

// "ORVST" is a true beginning of the mark but only five of its eight letters, so a partial match
// must not count. An empty file has a reason of its own, and a directory is turned down for its
// kind, not its content.
INSTANTIATE_TEST_SUITE_P(
    Files, TchostForeignState,
    testing::Values(ForeignCase{"Readme",
                                [](const TemporaryDirectory& scratch) {
                                    WriteFile(scratch.File("README.md"),
                                              "# A project\n\nIts notes.\n");
                                    return scratch.File("README.md");
                                },
                                "it does not start with the state file mark ORVSTATE"},
                    ForeignCase{"ShorterThanTheMark",
                                [](const TemporaryDirectory& scratch) {
                                    WriteFile(scratch.File("state"), "ORVST");
                                    return scratch.File("state");
                                },
                                "it does not start with the state file mark ORVSTATE"},
                    ForeignCase{"Empty",
                                [](const TemporaryDirectory& scratch) {
                                    WriteFile(scratch.File("state"), "");
                                    return scratch.File("state");
                                },
                                "it is empty"},
                    ForeignCase{"Directory",
                                [](const TemporaryDirectory& scratch) {
                                    std::filesystem::create_directory(scratch.File("state"));
                                    return scratch.File("state");
                                },
                                "it is not a regular file"}),
    [](const testing::TestParamInfo<ForeignCase>& paramInfo) { return paramInfo.param.label; });

TEST(TchostState, StateInADirectoryThatDoesNotExistIsRefused) {
    TemporaryDirectory scratch;
    // "missing" is never created, so it is the parent that is absent. The message therefore names
    // both the state's path and that directory.
    const std::string path = scratch.File("missing/state");
    Finished run = RunTchost({firewirePlugin, "version", "--state", path});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "tchost: the state cannot be kept in " + path + ": the directory " +
                           scratch.File("missing") + " does not exist\n");
}

TEST(TchostState, SavedStateIsTakenBackWithoutAWord) {
    TemporaryDirectory scratch;
    const std::string path = scratch.File("state");
    // The first round finds no file and saves one; the second starts from what the first saved.
    // Both must look the same to the user, which is why the checks do not depend on the round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Finished run = RunTchost({firewirePlugin, "check", "--quiet", "--no-diagnosis", "--state",
                                  path, "--machine", sampleMachine});
        // The old list's nodes fail their ROM test; nothing is said about the state.
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        EXPECT_EQ(Said(run.err), "");
        // Only the eight letters of the mark are compared. A missing or shorter content compares
        // unequal, so this also shows that a state was saved.
        EXPECT_EQ(ReadFile(path).compare(0, 8, "ORVSTATE"), 0);
    }
}

// A state file the component could not read used to be moved aside with only a debug line.
TEST(TchostState, DamagedStateSetAsideIsReported) {
    TemporaryDirectory scratch;
    const std::string path = scratch.File("state");
    // The full mark is needed in front: with it the file passes tchost's own check for foreign
    // files and reaches the component, which then fails on the rest. Plain "garbage" would be
    // refused with status 2 and left in place.
    const std::string damaged = stateMark + "garbage";
    WriteFile(path, damaged);
    Finished run = RunTchost({firewirePlugin, "version", "--state", path});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "tchost: the state file " + path +
                           " could not be read and was set aside as " + path +
                           ".damaged; the component starts afresh (--debug shows why it could "
                           "not be read)\n");
    // The old bytes must survive the move unchanged, so that the user can still examine or recover
    // them.
    EXPECT_EQ(ReadFile(path + ".damaged"), damaged);
    EXPECT_EQ(ReadFile(path).compare(0, 8, "ORVSTATE"), 0); // a fresh state saved in its place
}

// Where the component puts a damaged file: beside an earlier one under the next free name, or,
// for a link, beside the file the link leads to.
TEST(TchostState, DamagedStateIsFoundWhereverItWasSetAside) {
    TemporaryDirectory scratch;
    const std::string damaged = stateMark + "garbage";
    const std::string path = scratch.File("state");
    WriteFile(path, damaged);
    // Occupies the first name the component would choose, which forces it on to ".damaged.1"
    // instead of overwriting the earlier file.
    WriteFile(path + ".damaged", "an earlier damaged state");
    Finished second = RunTchost({firewirePlugin, "version", "--state", path});
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_NE(second.err.find(" could not be read and was set aside as " + path +
                              ".damaged.1; the component starts afresh"),
              std::string::npos)
        << second.err;

    // The link and its target lie in different directories, so the two possible places differ:
    // link.damaged beside the link, or kept/state.damaged beside the file. With both in one
    // directory only the names would tell them apart.
    std::filesystem::create_directory(scratch.File("kept"));
    const std::string target = scratch.File("kept/state");
    WriteFile(target, damaged);
    const std::string link = scratch.File("link");
    std::filesystem::create_symlink(target, link);
    Finished linked = RunTchost({firewirePlugin, "version", "--state", link});
    EXPECT_EQ(linked.exitStatus, 0) << linked.err;
    // The message speaks of the link, the path the user typed, but gives the target's directory as
    // the place where the damaged file now is.
    EXPECT_NE(linked.err.find("tchost: the state file " + link + " could not be read and"),
              std::string::npos)
        << linked.err;
    EXPECT_NE(linked.err.find(" was set aside as " + target + ".damaged; the component "),
              std::string::npos)
        << linked.err;
    EXPECT_EQ(ReadFile(target + ".damaged"), damaged);
}

// The test itself passes and the status is still 2: a state that was not saved outranks the result
// of the run. The result is printed all the same, so the user does not lose it.
TEST(TchostState, FailedSaveIsReportedWithStatusTwo) {
    TemporaryDirectory scratch;
    const std::string path = scratch.File("state");
    Finished run =
        RunTchost({promptingPlugin, "run", "promptDevice0", "QuickTest", "--state", path},
                  {"TCHOST_PLUGIN_SAVE_FAILS=1"});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("State:    passed"), std::string::npos) << run.out;
    EXPECT_EQ(Said(run.err), "tchost: the state was not saved to " + path +
                                 ": Cannot create file: " + path + ".tmp: Read-only file system\n");
    // After the failed save nothing may stand under the state's name. The second run below also
    // relies on this, as it uses the same path and has to start without a state.
    EXPECT_FALSE(Exists(path));

    // The same component saving: no word, status of the run.
    Finished saved =
        RunTchost({promptingPlugin, "run", "promptDevice0", "QuickTest", "--state", path});
    EXPECT_EQ(saved.exitStatus, 0) << saved.out << saved.err;
    EXPECT_EQ(Said(saved.err), "");
    // This plug-in's state is the bare mark, eight letters and four bytes, so the file can be
    // compared whole.
    EXPECT_EQ(ReadFile(path), stateMark);
}

// --- Exit statuses ------------------------------------------------------------------------

struct ExitCase {
    const char* label;
    std::vector<std::string> arguments; // after the library
    // Goes in front of the arguments, so one suite can cover both plug-ins.
    std::string library;
    int exitStatus;
    // May hold several lines that follow each other, as in the "Passed" case, where the count of
    // tests and the count of diagnoses are joined by a line break.
    std::string line; // a line of the output (either stream), whole
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.label;
}

class TchostExit : public testing::TestWithParam<ExitCase> {};

TEST_P(TchostExit, EachWayOfEndingHasItsStatus) {
    const ExitCase& c = GetParam();
    std::vector<std::string> arguments = {c.library};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Finished run = RunTchost(arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    // The line breaks on both sides make the match cover whole lines, so "1 bus diagnosis: 1
    // failed." is not found inside "11 bus diagnosis: 1 failed.". The one put before the output
    // lets its very first line match too.
    EXPECT_NE(("\n" + run.out + run.err).find("\n" + c.line + "\n"), std::string::npos)
        << run.out << run.err;
}

// Has to stay above the hint, which is built from it: constants at namespace scope are initialized
// in the order they are defined in the file.
const std::string noDevices = fixtureMachines + "/no-devices";
const std::string noDevicesHint = "tchost: no devices found; looked at " + noDevices +
                                  "/ieee1394-devices (absent); " + noDevices +
                                  "/sysfs/bus/firewire/devices (absent)";

// Status 1 covers a failed test, a failed diagnosis and an unanswered prompt; 2 is a command line
// that cannot be used, 3 a run that found no devices. "Failed" sets minports=10 because that value
// is in range and too high for the sample; 11 would end with 2. "Passed" cuts the sample's path at
// its last slash to reach a neighbouring machine.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TchostExit,
    testing::Values(
        ExitCase{"Passed",
                 {"check", "--machine",
                  sampleMachine.substr(0, sampleMachine.rfind('/')) + "/consistent-bus-sysfs"},
                 firewirePlugin,
                 0,
                 "10 tests: 10 passed.\n1 bus diagnosis: 1 passed."},
        ExitCase{"BusFailed",
                 {"check", "--machine", sampleMachine},
                 firewirePlugin,
                 1,
                 "1 bus diagnosis: 1 failed."},
        ExitCase{"Failed",
                 {"run", "fwDevice0", "PortCountTest", "--set", "minports=10", "--machine",
                  sampleMachine},
                 firewirePlugin,
                 1,
                 "  State:    failed"},
        ExitCase{"NotAnswered",
                 {"run", "promptDevice0", "PromptTest"},
                 promptingPlugin,
                 1,
                 "  State:    not answered"},
        ExitCase{"Usage",
                 {"check", "--frobnicate"},
                 firewirePlugin,
                 2,
                 "tchost: unknown option '--frobnicate' (see 'tchost check --help')"},
        // Nothing was tested: the hint names what the component looked at and what is there.
        ExitCase{
            "NoDevicesCheck", {"check", "--machine", noDevices}, firewirePlugin, 3, noDevicesHint},
        ExitCase{"NoDevicesIdentify",
                 {"identify", "--machine", noDevices},
                 firewirePlugin,
                 3,
                 noDevicesHint},
        ExitCase{"NoDevicesIdentifyXml",
                 {"identify", "--xml", "--machine", noDevices},
                 firewirePlugin,
                 3,
                 noDevicesHint},
        ExitCase{"NoDevicesRun",
                 {"run", "fwDevice0", "AdapterTest", "--machine", noDevices},
                 firewirePlugin,
                 3,
                 noDevicesHint}),
    [](const testing::TestParamInfo<ExitCase>& paramInfo) { return paramInfo.param.label; });

// The commands differ in how they come to print: a check with its report, an XML catalog, and help
// without any plug-in. Each has to notice the failed write.
TEST(TchostExitOutput, OutputThatCannotBeWrittenEndsWithStatusTwo) {
    const std::vector<std::vector<std::string>> commands = {
        {firewirePlugin, "check", "--machine", sampleMachine},
        {firewirePlugin, "catalog", "--xml"},
        {"--help"}};
    for (const std::vector<std::string>& arguments : commands) {
        // Names the command, which follows the plug-in. {"--help"} has a single element, so index
        // 1 would lie outside it and index 0 is taken.
        SCOPED_TRACE(arguments[arguments.size() > 1 ? 1 : 0]);
        Launch launch;
        // On Linux each write to this device fails with "No space left on device", which gives a
        // full disk without filling one.
        launch.standardOutput = "/dev/full";
        Finished run = Tchost(arguments, launch).Finish();
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        const std::string message = "tchost: cannot write the output: No space left on device\n";
        // Guards the subtraction below: were the error text shorter than the message, the unsigned
        // difference would wrap to a huge number and substr would throw. Only the end is compared,
        // since a command may write other lines to standard error first.
        ASSERT_GE(run.err.size(), message.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message) << run.err;
    }
}

// The hint follows discovery's order from the machine itself: a device list that opens is all
// discovery reads, so sysfs is not named then.
TEST(TchostExitHint, DeviceListThatOpensIsTheOnlyInterfaceNamed) {
    TemporaryDirectory scratch;
    const std::string machine = scratch.CopyMachine(noDevices, "empty-list");
    // The copied machine has no such list, as the hint for it says "(absent)". An empty file opens
    // but names no device, so the status is still 3 while the hint changes to "(empty)" and stops
    // there.
    WriteFile(machine + "/ieee1394-devices", "");
    Finished run = RunTchost({firewirePlugin, "identify", "--machine", machine});
    EXPECT_EQ(run.exitStatus, 3) << run.out << run.err;
    EXPECT_EQ(Said(run.err),
              "tchost: no devices found; looked at " + machine + "/ieee1394-devices (empty)\n");
}

// The leading line break ties each status to the start of a line, so a number inside a sentence
// does not count. The general help and a command's help must both carry the table.
TEST(TchostExitHelp, HelpListsEveryExitStatus) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"check", "--help"}}) {
        Finished help = RunTchost(arguments);
        EXPECT_EQ(help.exitStatus, 0);
        for (const char* line :
             {"\n  0    everything passed", "\n  1    a test or diagnosis failed",
              "\n  2    a usage error", "\n  3    nothing was tested: no devices were found\n",
              "\n  130  a second Ctrl-C ended tchost\n"}) {
            EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
        }
    }
}

// A path is bytes: one the command's XML cannot carry unchanged is refused, never altered into
// another path (a byte that is not UTF-8 would become U+FFFD on the way to the component).
TEST(TchostPaths, APathTheComponentCannotBeGivenUnchangedIsRefused) {
    TemporaryDirectory directory;
    // The byte 0xFF occurs nowhere in valid UTF-8. The state's name below fails for another
    // reason: 0x01 is valid UTF-8, but XML 1.0 does not allow that character.
    const std::string machine = directory.CopyMachine(sampleMachine, "machine\xff");
    const std::string state = directory.File("state\x01");
    for (const auto& [option, path] :
         {std::make_pair("--machine", machine), std::make_pair("--state", state)}) {
        SCOPED_TRACE(option);
        std::vector<std::string> arguments = {firewirePlugin, "identify"};
        // The option is a character pointer here, so it is made a string first; a bare == would
        // compare addresses. The state's run gets a usable machine to leave the state's path as
        // the only ground for refusal.
        if (std::string(option) == "--state")
            arguments.insert(arguments.end(), {"--machine", sampleMachine});
        arguments.insert(arguments.end(), {option, path});
        Finished run = RunTchost(arguments);
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        EXPECT_NE(run.err.find("the path is not UTF-8 text that the component can be given "
                               "unchanged"),
                  std::string::npos)
            << run.err;
    }
    // The copied machine is the one entry the test made itself; a "state\x01" beside it would mean
    // that the component had been given the path after all.
    EXPECT_EQ(directory.Entries(), std::vector<std::string>{"machine\xff"}) << "no state is saved";
}

// Debug output asked for in an Initialize is on for that Initialize: what its restore found
// reaches the front end.
TEST(TchostDebug, TheRestoreOfTheInitializeThatAskedForItIsShown) {
    TemporaryDirectory directory;
    const std::string state = directory.File("state");
    // Begins with the eight letters of the mark, enough for tchost to pass the file on, while what
    // follows is no state the component can restore.
    WriteFile(state, "ORVSTATE and then nothing a component saved");
    Finished run = RunTchost(
        {firewirePlugin, "identify", "--machine", sampleMachine, "--state", state, "--debug"});
    // The search ends at the opening bracket, so the component may word its reason freely.
    EXPECT_NE(run.err.find("State file " + state + " not usable ("), std::string::npos) << run.err;
}

} // namespace
