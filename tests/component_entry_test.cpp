// The entry points seen from inside the library: the failure marker, the hardware chosen at
// initialisation, and what Initialize and Uninitialize do with the state file.
#include "component/version.h"
#include "framework/hardware.h"
#include "framework/programmable_backend.h"
#include "framework/xml_object.h"
#include "plugin/firewire_test_component.h"
#include "plugin/plugin_interface.h"
#include "tests/support/component_support.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/state_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using componenttest::ReadWholeFile;
using componenttest::RecordedEvents;
using componenttest::ScopedPTestComponent;
using componenttest::SupportComponent;
using componenttest::SupportDevice;
using scratch::ScratchDirectory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Tests a component library's entry points in process, through the files and global state they
// leave behind. One group works in a scratch directory and looks for the marker file, which
// depends on the machine's mode, the library name, the outcome of the command and whether a marker
// is already there. The other calls Initialize and Uninitialize, then looks at pTestComponent, the
// installed hardware backend and the state file. Working directory, backend, component pointer and
// recorded events are shared by the whole process, so fixtures and loops restore or clear them
// between cases.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Runs in a working directory of its own ("work" inside a temporary directory) with a
// programmable machine in factory mode on the diagnostics boot medium.
class FailureMarkerTest : public ::testing::Test {
protected:
    // Markers are written under relative names, so the process itself has to move into the new
    // directory. Using a child of the scratch directory leaves a parent in which a marker that
    // escaped through ".." can be seen.
    void SetUp() override {
        ASSERT_NE(getcwd(savedDirectory, sizeof savedDirectory), nullptr);
        work = directory.File("work");
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(chdir(work.c_str()), 0);
        backend = std::make_shared<ProgrammableBackend>();
        // Both conditions for a marker hold from the start, so a test that expects none has to
        // take away a condition itself or rely on the name, the command or an existing file.
        backend->SetFactory(1);
        backend->SetDiagsCD(1);
        previousBackend = SetHardwareBackend(backend);
    }
    // Runs before the members are destroyed, so the process has already left the scratch directory
    // when the object that manages it goes.
    void TearDown() override {
        SetHardwareBackend(previousBackend);
        EXPECT_EQ(chdir(savedDirectory), 0);
    }

    // Entries of the working directory, and of its parent as "../name".
    std::vector<std::string> WorkEntries() {
        std::vector<std::string> names;
        // The parent is listed too, without "work" itself. With "sub" in the working directory and
        // a stray "x" beside it, the result is "../x", "sub".
        for (const std::string& name : directory.Entries())
            if (name != "work")
                names.push_back("../" + name);
        for (const auto& entry : std::filesystem::directory_iterator(work))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, and ElementsAre compares by position.
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDirectory directory;
    std::string work;
    // getcwd returns null when the path does not fit here, and SetUp then stops at its first
    // assertion.
    char savedDirectory[4096] = {};
    std::shared_ptr<ProgrammableBackend> backend;
    std::shared_ptr<HardwareBackend> previousBackend;
};

TEST_F(FailureMarkerTest, WrittenOnlyInFactoryModeOnTheBootMediumForALibraryName) {
    struct Case {
        const char* label;
        int factory;
        int diagsCD;
        const char* name;
        bool written;
    };
    // The first three rows each take away one condition. The last two show that ".so" may stand
    // anywhere in the name, not just at its end.
    const Case cases[] = {
        {"outside factory mode", 0, 1, "libtcfirewire.so", false},
        {"not from the boot medium", 1, 0, "libtcfirewire.so", false},
        {"no .so in the name", 1, 1, "libtcfirewire", false},
        {"library name", 1, 1, "libtcfirewire.so", true},
        {".so inside the name", 1, 1, "libtc.so.1", true},
    };
    for (const Case& c : cases) {
        backend->SetFactory(c.factory);
        backend->SetDiagsCD(c.diagsCD);
        CreateTestComponentFailureLogFile(c.name);
        // The suffix goes after the whole name, so "libtc.so.1" gives
        // "libtc.so.1.failure.version".
        const std::string marker = std::string(c.name) + ".failure.version";
        std::string content;
        EXPECT_EQ(ReadWholeFile(marker, content), c.written) << c.label;
        if (c.written) {
            EXPECT_EQ(content, "<diagVersion>" + GetComponentVersionText() + "</diagVersion>\n")
                << c.label;
        }
        // An existing marker is left as it is, so one that stayed behind would make a later row
        // with the same name look written. For rows that wrote nothing the call simply fails.
        std::remove(marker.c_str());
    }
}

// The fixture's settings and the name would both allow a marker, so only the file already there
// can hold it back. Its text differs from a real marker's, which makes a rewrite visible.
TEST_F(FailureMarkerTest, ExistingMarkerIsNeverRewritten) {
    WriteFile("libtcfirewire.so.failure.version", "earlier run\n");
    CreateTestComponentFailureLogFile("libtcfirewire.so");
    std::string content;
    ASSERT_TRUE(ReadWholeFile("libtcfirewire.so.failure.version", content));
    EXPECT_EQ(content, "earlier run\n");
}

// The name comes from the command: a name that would lead out of the working directory
// writes nothing anywhere.
TEST_F(FailureMarkerTest, NameThatIsNotAPlainFileNameWritesNothing) {
    // "sub" has to exist for "sub/../lib.so" to resolve back into the working directory.
    ASSERT_EQ(mkdir("sub", 0755), 0);
    const std::string absolute = directory.File("libtcfirewire.so");
    // Leading out of the directory is not the only ground for refusal: "./libtcfirewire.so" and
    // "sub/../lib.so" both end up inside it and still must write nothing.
    const std::string names[] = {
        "../libtcfirewire.so", "sub/libtcfirewire.so", absolute, "", ".", "..",
        "./libtcfirewire.so",  "sub/../lib.so"};
    for (const std::string& name : names) {
        CreateTestComponentFailureLogFile(name);
        EXPECT_THAT(WorkEntries(), ElementsAre("sub")) << name;
    }
    // The absolute name points into the parent directory, so its marker is also looked for at that
    // exact path.
    std::string content;
    EXPECT_FALSE(ReadWholeFile(absolute + ".failure.version", content));
}

// One command and whether it should leave a marker. The label also becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct MarkerRowCase {
    const char* label;
    const char* command;
    bool written;
};

// Names the case in test listings.
void PrintTo(const MarkerRowCase& c, std::ostream* out) {
    *out << c.label;
}

// Inheriting the fixture gives each row a fresh working directory in which the hardware conditions
// already hold, so the command alone decides the outcome.
class DispatcherMarkerTest : public FailureMarkerTest,
                             public ::testing::WithParamInterface<MarkerRowCase> {};

TEST_P(DispatcherMarkerTest, MarkerFollowsFailedRunsAndErrorsOnly) {
    // The recorded events are static and outlive the component, so they are cleared on the way in
    // and again on the way out.
    RecordedEvents::Clear();
    SupportComponent component;
    // Declared after the component, so it is destroyed first and does not outlive the object it
    // points to.
    ScopedPTestComponent current(&component);
    component.SetEventCallback(&RecordedEvents::Callback);
    const char* failedAnswer = "<testResult currentState='failed'/>";
    // Gives the verdict apart from the answer's text; only the device name "bad0" fails.
    component.runTestHook = [&](XmlObject& command) {
        return command.GetAttributeValue("device", "") == "bad0"
                   ? RunAnswer{RunVerdict::failed, failedAnswer}
                   : RunAnswer{RunVerdict::passed, "<testResult currentState='passed'/>"};
    };
    // Cancel and diagnosis return the same failed text as a failed run, yet their rows expect no
    // marker, so the text alone must not cause one.
    component.cancelTestHook = [&](const XmlObject&) { return std::string(failedAnswer); };
    component.runDiagnosisHook = [&](XmlObject&) { return std::string(failedAnswer); };

    component.ExecuteXMLCommand(GetParam().command);
    std::string content;
    EXPECT_EQ(ReadWholeFile("libtcsupport.so.failure.version", content), GetParam().written);
    RecordedEvents::Clear();
}

// "runTests" is not a known command, so its rows go through the error path without reaching a
// hook. They differ only in the component attribute: with ".so" a marker is written, without it
// none.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatcherMarkerTest,
    ::testing::Values(
        MarkerRowCase{"FailedRun", "<runTest device='bad0' component='libtcsupport.so'/>", true},
        MarkerRowCase{"PassedRun", "<runTest device='good0' component='libtcsupport.so'/>", false},
        MarkerRowCase{"FailedCancel", "<cancelTest device='bad0' component='libtcsupport.so'/>",
                      false},
        MarkerRowCase{"FailedDiagnosis",
                      "<runDiagnosis device='bad0' component='libtcsupport.so'/>", false},
        MarkerRowCase{"InvalidCommand", "<runTests component='libtcsupport.so'/>", true},
        MarkerRowCase{"ErrorWithoutLibraryName", "<runTests component='libtcsupport'/>", false}),
    [](const ::testing::TestParamInfo<MarkerRowCase>& paramInfo) { return paramInfo.param.label; });

// Here passes is what the test's step returns, and so the run's real result, while written is the
// marker expected from it.
struct VerdictMarkerCase {
    const char* label;
    const char* device;
    const char* test;
    bool passes;
    bool written;
};

// The marker follows what the run came to, not the words of its answer: names, which the
// answer echoes, may hold "failed" in a run that passed, and a failed run may hold no such name.
TEST_F(FailureMarkerTest, MarkerFollowsTheRunsVerdictWhateverItsNames) {
    const VerdictMarkerCase cases[] = {
        {"passed run of a device named failed", "failedDisk0", "CopyTest", true, false},
        {"passed run of a test named failed", "disk0", "failedCopies", true, false},
        {"failed run of plain names", "disk0", "CopyTest", false, true},
    };
    for (const VerdictMarkerCase& c : cases) {
        RecordedEvents::Clear();
        SupportComponent component;
        ScopedPTestComponent current(&component);
        component.SetEventCallback(&RecordedEvents::Callback);
        SupportDevice* device = component.AddDevice(c.device);
        auto* test = new componenttest::SupportTest(c.test, device);
        // Captures the row by reference, which holds because the command below runs the step
        // within the same loop pass.
        test->step = [&](const XmlObject&) { return c.passes; };
        device->AddTest(test);

        const std::string answer =
            component.ExecuteXMLCommand(std::string("<runTest device='") + c.device + "' test='" +
                                        c.test + "' retries='0' component='libtcsupport.so'/>");
        // Confirms that the run reached the intended verdict before the marker is judged;
        // otherwise a missing marker could come from a run that went wrong in another way.
        EXPECT_EQ(XmlObject(answer).GetAttributeValue("currentState", ""),
                  c.passes ? "passed" : "failed")
            << c.label << ": " << answer;
        std::string content;
        EXPECT_EQ(ReadWholeFile("libtcsupport.so.failure.version", content), c.written) << c.label;
        // The rows share one component name, so a marker left here would be found again by the
        // next row.
        std::remove("libtcsupport.so.failure.version");
        RecordedEvents::Clear();
    }
}

// Initialize and Uninitialize through their C entry points, in this process.
class InitializeTest : public ::testing::Test {
protected:
    // Also clears up after a test that stopped at an assertion. Several tests have already
    // unloaded their component, so Uninitialize has to accept being called with none present. The
    // component goes first, while the backend it was used with is still installed.
    void TearDown() override {
        Uninitialize(nullptr);
        SetHardwareBackend(nullptr);
    }

    // The attributes are pasted in unescaped, so callers must supply well-formed text with quoted
    // values. An empty string gives "<init />".
    static std::string InitText(const std::string& attributes) {
        return "<init " + attributes + "/>";
    }

    ScratchDirectory directory;
};

// Null still makes the default FireWire component; with no component attribute to read, its name
// is empty.
TEST_F(InitializeTest, NullTextActsAsAnEmptyElement) {
    Initialize(nullptr);
    ASSERT_TRUE(IsInitialized());
    EXPECT_NE(dynamic_cast<FirewireTestComponent*>(pTestComponent), nullptr);
    EXPECT_EQ(pTestComponent->componentName, "");
}

// The first call loads a component so that the second, with its unterminated element, shows that a
// failed Initialize also removes the one that was there.
TEST_F(InitializeTest, UnparsableTextLeavesNoComponent) {
    Initialize("<init component='a.so'/>");
    Initialize("<init");
    EXPECT_FALSE(IsInitialized());
}

TEST_F(InitializeTest, MachineAttributeChoosesTheHardware) {
    const std::string sample = std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
    const std::string kernelList = "/proc/bus/ieee1394/devices";

    Initialize(InitText("machine='" + sample + "'").c_str());
    // The backend does more than put the machine's directory in front:
    // "/proc/bus/ieee1394/devices" becomes the flat file name "ieee1394-devices" inside it.
    EXPECT_EQ(GetHardwareBackend()->MapPath(kernelList), sample + "/ieee1394-devices");

    // No machine asked for gives the live machine.
    SetHardwareBackend(std::make_shared<ProgrammableBackend>());
    // The programmable backend installed just before is there to be replaced. If Initialize left
    // the current backend alone, the cast below would find it.
    Initialize(InitText("").c_str());
    EXPECT_TRUE(IsInitialized());
    EXPECT_EQ(dynamic_cast<ProgrammableBackend*>(GetHardwareBackend().get()), nullptr);
    // The live machine maps a path to itself.
    EXPECT_EQ(GetHardwareBackend()->MapPath(kernelList), kernelList);
}

// A machine that was asked for and cannot be used is never swapped for the live one: every
// hardware call, and so every command that reaches the hardware, answers why.
TEST_F(InitializeTest, UnusableMachineRefusesEveryHardwareCallWithTheReason) {
    // Each case builds its own broken machine directory through make; "missing" builds nothing, so
    // the path does not exist.
    struct Case {
        const char* label;
        std::function<void(const std::string& machine)> make;
        std::string reasonEnd; // the end of the error's detail, after the machine's path
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, ": No such file or directory"},
        {"misnamed memory file",
         [](const std::string& machine) {
             // A failed ASSERT returns only from this lambda, which must therefore return void.
             // The failure is recorded, but the loop goes on with the case.
             ASSERT_EQ(mkdir(machine.c_str(), 0755), 0);
             ASSERT_EQ(mkdir((machine + "/memory").c_str(), 0755), 0);
             // The name starts with a valid address, so it is refused only if the whole of it
             // before ".bin" is checked.
             WriteFile(machine + "/memory/fd6ff000-copy.bin", "abcd");
         },
         "/memory/fd6ff000-copy.bin: the name is not a hexadecimal address"},
        {"overlapping memory files",
         [](const std::string& machine) {
             ASSERT_EQ(mkdir(machine.c_str(), 0755), 0);
             ASSERT_EQ(mkdir((machine + "/memory").c_str(), 0755), 0);
             // File names are hexadecimal start addresses. Eight bytes at 1000 cover 1000 to 1007,
             // so the second file, starting at 1004, falls inside the first.
             WriteFile(machine + "/memory/1000.bin", "abcdefgh");
             WriteFile(machine + "/memory/1004.bin", "abcd");
         },
         "/memory/1004.bin overlaps "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string machine = directory.File(std::string("machine-") + c.label);
        c.make(machine);
        // Drops the machine of the previous case, so that the error below can only come from this
        // one.
        SetHardwareBackend(nullptr);
        Initialize(InitText("machine='" + machine + "'").c_str());
        // An unusable machine does not stop Initialize: the component exists, and the refusal
        // comes at the first hardware call.
        ASSERT_TRUE(IsInitialized());
        // Caught by hand, not with EXPECT_THROW, because the message and detail are checked as
        // well.
        try {
            GetHardwareBackend()->MapPath("/proc/bus/ieee1394/devices");
            ADD_FAILURE() << "the path was mapped";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), capturedMachineUnreadableKey.text);
            // rfind with position 0 can match only at the start, so this requires the detail to
            // begin with the machine's path.
            EXPECT_EQ(error.GetDetail().rfind(machine, 0), 0u) << error.GetDetail();
            EXPECT_NE(error.GetDetail().find(c.reasonEnd), std::string::npos) << error.GetDetail();
        }
        // A PCI read goes through another entry point than path mapping and has to be refused too.
        EXPECT_THROW(zulGetPciConfigDWORD(0, 0, 0, 0), OrvError);

        pTestComponent->SetEventCallback(&RecordedEvents::Callback);
        // Through a command the same failure does not escape as an exception. It comes back as an
        // error element, with the message as its key and the machine's path in its text.
        const std::string answer = pTestComponent->ExecuteXMLCommand("<id/>");
        const XmlObject identification(answer);
        EXPECT_EQ(identification.name, "error") << answer;
        EXPECT_EQ(identification.GetAttributeValue("key", ""), capturedMachineUnreadableKey.text);
        EXPECT_NE(identification.text.find(machine), std::string::npos) << answer;
        Uninitialize(nullptr);
        RecordedEvents::Clear();
    }
}

// A state file that does not yield a component is moved aside and a fresh component made.
TEST_F(InitializeTest, DamagedStateFileIsMovedAsideAndAFreshComponentMade) {
    // A well-formed file whose root object is a device, not a component.
    const componenttest::SupportDevice device("disk0");
    // Written as a pointer to the base class, the device makes a readable file whose root has the
    // wrong type. The null pointer on the next line makes one with no root object.
    const std::string deviceRoot = statebytes::Written(static_cast<const Persistent*>(&device));
    const std::string nullRoot = statebytes::Written(static_cast<const Persistent*>(nullptr));

    struct Case {
        const char* label;
        std::string content;
    };
    // The cases fail at different depths: no bytes, bytes of another format, a valid file cut
    // after 13 bytes, and two complete files whose root is no component.
    const Case cases[] = {
        {"empty file", ""},
        {"foreign bytes", "not a state file at all"},
        {"truncated", deviceRoot.substr(0, 13)},
        {"device as root", deviceRoot},
        {"null root", nullRoot},
    };
    const std::string state = directory.File("state");
    for (const Case& c : cases) {
        WriteFile(state, c.content);
        Initialize(
            InitText("persistentFilename='" + state + "' component='libtcfirewire.so'").c_str());
        ASSERT_TRUE(IsInitialized()) << c.label;
        EXPECT_NE(dynamic_cast<FirewireTestComponent*>(pTestComponent), nullptr) << c.label;
        // Nothing read from the file may reach the new component, not even the device in the
        // "device as root" case.
        EXPECT_TRUE(pTestComponent->devices.empty()) << c.label;
        EXPECT_EQ(pTestComponent->componentName, "libtcfirewire.so") << c.label;

        std::string moved;
        EXPECT_TRUE(ReadWholeFile(state + ".damaged", moved)) << c.label;
        // The damaged file must be kept byte for byte. This comparison comes before the next read,
        // which uses the same string as its buffer.
        EXPECT_EQ(moved, c.content) << c.label;
        EXPECT_FALSE(ReadWholeFile(state, moved)) << c.label;
        // Without a file name nothing is saved, so no state file reappears before the next case
        // writes its own.
        Uninitialize(nullptr);
        // So that the next case's file is the first one set aside.
        std::remove((state + ".damaged").c_str());
    }
}

TEST_F(InitializeTest, FailedSaveKeepsThePreviousStateAndLeavesNothingBehind) {
    const std::string state = directory.File("state");
    WriteFile(state, "previous state");

    // Allocated with new because pTestComponent hands it to Uninitialize, which destroys it; a
    // local object would not do here.
    auto* component = new SupportComponent;
    component->AddDevice("disk0");
    // Makes the save fail once it has begun, with an older file already in place.
    component->failOnWrite = true;
    pTestComponent = component;
    Uninitialize(("<uninit persistentFilename='" + state + "'/>").c_str());

    EXPECT_FALSE(IsInitialized());
    std::string content;
    ASSERT_TRUE(ReadWholeFile(state, content));
    EXPECT_EQ(content, "previous state");
    // A temporary file left over from the failed save would show up in this list.
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

// The directories "no/such" do not exist, so the file cannot be created. The component must go all
// the same, and the empty listing shows that the directories are not made on the way.
TEST_F(InitializeTest, SaveIntoAMissingDirectoryStillDestroysTheComponent) {
    Initialize("<init/>");
    Uninitialize(
        ("<uninit persistentFilename='" + directory.File("no/such/state") + "'/>").c_str());
    EXPECT_FALSE(IsInitialized());
    EXPECT_THAT(directory.Entries(), IsEmpty());
}

TEST_F(InitializeTest, SavedStateReplacesTheOldFileAndRestores) {
    const std::string state = directory.File("state");
    WriteFile(state, "previous state");

    auto* component = new SupportComponent;
    // Added in reverse, while the restored names are expected as "disk0", "disk1", so the result
    // does not depend on the order of adding.
    component->AddDevice("disk1");
    component->AddDevice("disk0");
    // Set to a value that must not come back, so that the empty name after the restore proves it
    // was not taken from the file.
    component->componentName = "libtcsupport.so";
    pTestComponent = component;
    Uninitialize(("<uninit persistentFilename='" + state + "'/>").c_str());
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));

    Initialize(("<init persistentFilename='" + state + "'/>").c_str());
    ASSERT_TRUE(IsInitialized());
    // The concrete type comes from the file: a fresh component would be a FirewireTestComponent,
    // and this cast would give null.
    auto* restored = dynamic_cast<SupportComponent*>(pTestComponent);
    ASSERT_NE(restored, nullptr);
    EXPECT_THAT(restored->DeviceNames(), ElementsAre("disk0", "disk1"));
    // The name always comes from the initialisation element, here absent.
    EXPECT_EQ(restored->componentName, "");
    // A file that was read successfully stays under its own name, with no ".damaged" copy beside
    // it.
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

} // namespace
