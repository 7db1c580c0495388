// The component's state file against damage and crashes, through the built plug-in's entry
// points: every truncation and every flipped byte of a saved state leaves a working component
// and keeps the damaged file aside, and a process killed while saving leaves either the old or
// the new complete state behind.
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_interface.h"

#include "tests/abi/plugin.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

Plugin plugin;

// Valgrind runs the suite many times slower: scripts/memcheck sets TC_SURVIVAL_STRIDE to n to
// damage every n-th length and byte only, and to kill the saving child n times less often.
std::size_t Stride() {
    const char* text = std::getenv("TC_SURVIVAL_STRIDE");
    const long stride = text != nullptr ? std::atol(text) : 1;
    return stride > 0 ? static_cast<std::size_t>(stride) : 1;
}

// The child that is killed while saving holds this many devices (a state of about 200 KiB);
// under Valgrind fewer, as every save is slow there anyway.
int NodesOfBigState() {
    return static_cast<int>(std::max<std::size_t>(63, 400 / Stride()));
}

char* IgnoreEvent(const char*) {
    return nullptr;
}

std::string SampleMachine() {
    return std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

std::string Execute(const std::string& command) {
    const char* answer = plugin.ExecuteXMLCommand(command.c_str());
    std::string copy = answer != nullptr ? answer : "";
    plugin.FreeLastExecuteXMLCommandResult();
    return copy;
}

// Loads the component from stateFile (when given) on machine, with a callback registered.
void Load(const std::string& machine, const std::string& stateFile) {
    XmlObject init;
    init.name = "init";
    init.SetAttribute("machine", machine);
    init.SetAttribute(xmldef::component, "libtcfirewire.so");
    if (!stateFile.empty())
        init.SetAttribute("persistentFilename", stateFile);
    plugin.Initialize(init.GetXmlString().c_str());
    plugin.SetCallback(&IgnoreEvent);
    plugin.FreeLastSetCallbackResult();
}

void Save(const std::string& stateFile) {
    plugin.Uninitialize(("<uninit persistentFilename=\"" + stateFile + "\"/>").c_str());
}

std::string RunCommand(const char* device, const char* test, const std::string& extra = "") {
    return std::string("<runTest component=\"libtcfirewire.so\" device=\"") + device +
           "\" test=\"" + test + "\" " + extra + "/>";
}

// True when the loaded component holds the sample machine's first device: a cancel finds it
// (a cancel changes nothing but the test's cancel flag, which the next run resets).
bool HoldsFirstDevice() {
    const XmlObject answer(
        Execute("<cancelTest device=\"fwDevice0\" test=\"AdapterTest\" component=\"x.so\"/>"));
    return answer.name == xmldef::diagOutput;
}

// A node of the kernel's device list, as the sample machine's file shows one.
std::string DeviceListNode(int node) {
    char header[96];
    std::snprintf(header, sizeof header, "Node[%02d:1023]  GUID[0010b9010140%04x]:\n", node % 64,
                  node & 0xffff);
    return std::string(header) + "  Vendor ID: `Maxtor  ' [0x0010b9]\n" +
           "  Capabilities: 0x0083c0\n" + "  Bus Options:\n" +
           "    IRMC(0) CMC(0) ISC(0) BMC(0) PMC(0) GEN(0)\n";
}

class StateSurvivalTest : public PluginSuite<plugin> {
protected:
    void SetUp() override { ASSERT_NE(plugin.Initialize, nullptr); }

    void TearDown() override {
        plugin.Uninitialize(nullptr);
        EXPECT_TRUE(plugin.executeStack == nullptr || plugin.executeStack->empty());
    }

    // The sample machine identified, both tests run on both devices, saved.
    std::string SaveSampleState() {
        Load(SampleMachine(), "");
        Execute("<id/>");
        for (const char* device : {"fwDevice0", "fwDevice1"}) {
            for (const char* test : {"AdapterTest", "PortCountTest"})
                Execute(RunCommand(device, test));
        }
        Save(stateFile);
        return ReadFile(stateFile);
    }

    // A captured machine like the sample one whose device list holds nodes nodes.
    std::string MakeMachine(int nodes) {
        const std::string machine = directory + "/machine";
        fs::create_directories(machine);
        fs::copy(SampleMachine() + "/pci.lspci", machine + "/pci.lspci");
        fs::copy(SampleMachine() + "/memory", machine + "/memory");
        std::string list;
        for (int node = 0; node < nodes; ++node)
            list += DeviceListNode(node);
        WriteFile(machine + "/ieee1394-devices", list);
        return machine;
    }

    scratch::ScratchDirectory scratchDirectory;
    const std::string directory = scratchDirectory.Path();
    const std::string stateFile = directory + "/component.state";
};

// What a damaged state file gave at Initialize.
struct Outcome {
    bool movedAside = false;
    bool restored = false;
};

// Loads damaged as the state file and checks that the component works whatever it held.
Outcome LoadDamaged(const std::string& stateFile, const std::string& damaged,
                    const std::string& what) {
    const std::string aside = stateFile + ".damaged";
    std::remove(aside.c_str());
    WriteFile(stateFile, damaged);
    Load(SampleMachine(), stateFile);

    Outcome outcome;
    outcome.movedAside = Exists(aside);
    if (outcome.movedAside) {
        EXPECT_FALSE(Exists(stateFile)) << what;
        EXPECT_TRUE(ReadFile(aside) == damaged) << what << ": the file kept aside changed";
    } else {
        EXPECT_TRUE(ReadFile(stateFile) == damaged) << what;
    }
    try {
        outcome.restored = HoldsFirstDevice();
        // A refused file gives a fresh component, which holds no device before identification.
        if (outcome.movedAside) {
            EXPECT_FALSE(outcome.restored) << what;
        }
        EXPECT_EQ(XmlObject(Execute("<catalog/>")).name, xmldef::catResult) << what;
        const XmlObject identification(Execute("<id/>"));
        EXPECT_EQ(identification.name, xmldef::idResult) << what;
        EXPECT_EQ(identification.children.size(), 2u) << what;
    } catch (std::exception& error) {
        ADD_FAILURE() << what << ": answer not well-formed: " << error.what();
    }
    plugin.Uninitialize(nullptr);
    return outcome;
}

TEST_F(StateSurvivalTest, SavedStateIsRestoredIntact) {
    const std::string saved = SaveSampleState();
    ASSERT_GT(saved.size(), 100u);
    const Outcome intact = LoadDamaged(stateFile, saved, "intact file");
    EXPECT_FALSE(intact.movedAside);
    EXPECT_TRUE(intact.restored);
}

TEST_F(StateSurvivalTest, EveryTruncationGivesAFreshComponent) {
    const std::string saved = SaveSampleState();
    ASSERT_FALSE(saved.empty());
    for (std::size_t length = 0; length < saved.size(); length += Stride()) {
        const Outcome outcome =
            LoadDamaged(stateFile, saved.substr(0, length), "cut at " + std::to_string(length));
        // The last field ends the file: no shorter file holds a whole component.
        EXPECT_TRUE(outcome.movedAside) << "cut at " << length;
        if (HasFailure())
            break;
    }
}

TEST_F(StateSurvivalTest, EveryFlippedByteGivesAWorkingComponent) {
    const std::string saved = SaveSampleState();
    ASSERT_FALSE(saved.empty());
    std::size_t movedAside = 0;
    std::size_t restored = 0;
    for (std::size_t offset = 0; offset < saved.size(); offset += Stride()) {
        std::string damaged = saved;
        damaged[offset] = static_cast<char>(~static_cast<unsigned char>(damaged[offset]));
        const Outcome outcome = LoadDamaged(stateFile, damaged, "byte " + std::to_string(offset));
        movedAside += outcome.movedAside ? 1 : 0;
        restored += outcome.restored ? 1 : 0;
        if (HasFailure())
            break;
    }
    // Flips in lengths, counts, tags and class names are refused; flips in texts, numbers and
    // flags are harmless and the state comes back: both must have happened.
    EXPECT_GT(movedAside, 0u);
    EXPECT_GT(restored, 0u);
    std::printf("%zu bytes: %zu flips refused and moved aside, %zu restored\n", saved.size(),
                movedAside, restored);
}

// Back-references (tag 2, then the 64-bit index of an object read earlier) in a state file, by
// offset, with the index they name.
std::vector<std::pair<std::size_t, std::uint64_t>> BackReferences(const std::string& bytes) {
    std::vector<std::pair<std::size_t, std::uint64_t>> found;
    for (std::size_t offset = 0; offset + 9 <= bytes.size(); ++offset) {
        if (bytes[offset] != 2)
            continue;
        std::uint64_t index = 0;
        for (int i = 8; i >= 1; --i)
            index = index << 8 | static_cast<unsigned char>(bytes[offset + i]);
        // Small indexes only: the sample's state holds a few dozen objects.
        if (index > 0 && index < 64)
            found.emplace_back(offset, index);
    }
    return found;
}

// A state whose devices come in another order than their names give (fwDevice5 before
// fwDevice1), and whose second device's tests point at the first device. Loaded as it is, it
// would save into a file whose first device's tests refer to a device not yet written, which no
// reader loads: the state would be lost at the next load. Either the reader refuses it at once
// (and keeps it aside), or whatever it loads must save into a state that loads again.
TEST_F(StateSurvivalTest, AStateWithATestOfAnotherDeviceSavesIntoOneThatLoads) {
    Load(SampleMachine(), "");
    Execute("<id/>");
    Save(stateFile);
    std::string bytes = ReadFile(stateFile);

    const std::size_t firstName = bytes.find("fwDevice0");
    ASSERT_NE(firstName, std::string::npos);
    bytes[firstName + 8] = '5';
    // The adapter, port count and bus stability tests of a device refer to it twice each
    // (device and adapter device), its ROM and reachability tests and its bus diagnosis once:
    // nine references to the first device, then nine to the second.
    const auto references = BackReferences(bytes);
    ASSERT_EQ(references.size(), 18u) << "the layout of the sample's state changed";
    const std::uint64_t first = references.front().second;
    const std::uint64_t second = references.back().second;
    ASSERT_NE(first, second);
    for (const auto& [offset, index] : references) {
        if (index == second)
            bytes[offset + 1] = static_cast<char>(first);
    }

    // A reader that refuses the file is sound too: then it is kept aside and nothing is lost.
    const Outcome loaded = LoadDamaged(stateFile, bytes, "tests of another device");
    if (loaded.movedAside)
        return;
    Load(SampleMachine(), stateFile);
    const std::string savedAgain = directory + "/saved-again.state";
    Save(savedAgain);
    Load(SampleMachine(), savedAgain);
    // A writer that refuses the graph leaves no file, which is sound as well.
    EXPECT_FALSE(Exists(savedAgain + ".damaged")) << "a state the component saved does not load";
    plugin.Uninitialize(nullptr);
}

// A child process loads a big state, runs a test and saves the state again, over and over,
// alternating between a passing and a failing run so that the file alternates between two
// states; it is killed at random moments. The file must always hold one of them, complete.
TEST_F(StateSurvivalTest, KillDuringSaveLeavesOldOrNewState) {
    const std::string machine = MakeMachine(NodesOfBigState());
    const std::string passRun = RunCommand("fwDevice0", "PortCountTest", "minports=\"1\"");
    const std::string failRun = RunCommand("fwDevice0", "PortCountTest", "minports=\"99\"");

    // The two states, each after the other one's run, as the child makes them.
    Load(machine, "");
    Execute("<id/>");
    Execute(failRun);
    Execute(passRun);
    Save(stateFile);
    const std::string passed = ReadFile(stateFile);
    Load(machine, stateFile);
    Execute(failRun);
    Save(stateFile);
    const std::string failed = ReadFile(stateFile);
    ASSERT_NE(passed, failed);
    ASSERT_GT(passed.size(), 30000u);

    // How long one cycle takes, so that the kills fall anywhere within a few cycles.
    const auto cycleStart = std::chrono::steady_clock::now();
    Load(machine, stateFile);
    Execute(passRun);
    Save(stateFile);
    const long cycleMicros = std::max<long>(
        1000, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - cycleStart)
                                    .count()));

    std::mt19937 random(7);
    const int kills = static_cast<int>(std::max<std::size_t>(3, 60 / Stride()));
    int sawPassed = 0;
    int sawFailed = 0;
    int changed = 0;    // kills after which the child had saved a new state
    int leftBehind = 0; // kills after which a file of the save stood beside the state
    const std::vector<std::string> stateAndMachine = {"component.state", "machine"};
    for (int kill = 0; kill < kills; ++kill) {
        const std::string& before = kill % 2 == 0 ? passed : failed;
        WriteFile(stateFile, before);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0;; ++i) {
                Load(machine, stateFile);
                Execute(i % 2 == 0 ? failRun : passRun);
                Save(stateFile);
            }
        }
        usleep(static_cast<useconds_t>(random() % (4 * cycleMicros)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";

        const std::string left = ReadFile(stateFile);
        EXPECT_TRUE(left == passed || left == failed)
            << "kill " << kill << ": " << left.size() << " bytes, neither state";
        EXPECT_FALSE(Exists(stateFile + ".damaged")) << "kill " << kill;
        changed += left != before ? 1 : 0;
        sawPassed += left == passed ? 1 : 0;
        sawFailed += left == failed ? 1 : 0;
        // What the killed save left beside the state goes at the next process's first
        // Initialize (this one swept the directory already).
        leftBehind += scratchDirectory.Entries() != stateAndMachine ? 1 : 0;
        std::fflush(nullptr);
        const pid_t next = fork();
        ASSERT_GE(next, 0);
        if (next == 0) {
            Load(machine, stateFile);
            plugin.Uninitialize(nullptr);
            _exit(0);
        }
        ASSERT_EQ(waitpid(next, &status, 0), next);
        EXPECT_EQ(scratchDirectory.Entries(), stateAndMachine) << "kill " << kill;
        if (HasFailure())
            break;
    }
    std::printf("cycle of %ld us; after %d kills the file held %d passed and %d failed states, "
                "%d times another than before; %d kills left a file beside it\n",
                cycleMicros, kills, sawPassed, sawFailed, changed, leftBehind);
    // Many kills come after the child has saved at least once; the few of a thinned-out run
    // may all come before.
    if (kills >= 20) {
        EXPECT_GT(changed, 0);
    }

    // Both states load as they are.
    for (const std::string* bytes : {&passed, &failed}) {
        const Outcome outcome = LoadDamaged(stateFile, *bytes, "a state the child wrote");
        EXPECT_FALSE(outcome.movedAside);
        EXPECT_TRUE(outcome.restored);
    }
}

} // namespace
