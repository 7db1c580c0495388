// The built plug-in driven through its C entry points, as the front end drives it: loaded with
// dlopen, nothing of the component linked in.
#include "framework/debug.h"
#include "framework/xml_object.h"
#include "plugin/plugin_interface.h"

#include "tests/abi/plugin.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/system_probes.h"
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The whole answer, compared character for character. A failure marker holds the same text plus a
// newline, while the exported orvVersion string carries the same number behind a different prefix.
// The architecture is part of the text, so a build that reports another one fails these
// comparisons.
const char* const versionAnswer = "<diagVersion>1.0.0.0001A (x86_64)</diagVersion>";

// Passed to PluginSuite as a template argument, which requires an object with static storage
// duration.
Plugin plugin;

// Events received by the callback.
std::mutex eventsMutex;
std::vector<std::string> events;

// Copies the text, so nothing here depends on how long eventXml stays valid, and leaves the
// parsing to TakeEvents. eventXml must not be null, because a std::string is built from it.
char* RecordEvent(const char* eventXml) {
    std::lock_guard<std::mutex> hold(eventsMutex);
    events.emplace_back(eventXml);
    return nullptr;
}

// Parses and clears under one hold of the lock, so an event that arrives meanwhile lands in the
// next batch and is not lost. Tests also call it to throw away what has collected so far.
std::vector<XmlObject> TakeEvents() {
    std::lock_guard<std::mutex> hold(eventsMutex);
    std::vector<XmlObject> taken;
    for (const std::string& text : events)
        taken.emplace_back(text);
    events.clear();
    return taken;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Comparing with
// a non-empty text therefore also proves that the file is there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// access follows symbolic links, so a dangling link counts as absent. Tests that care about the
// link itself use lstat.
bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Every test here drives the same plug-in in the same process, so each one must begin with no
// component loaded and no events waiting, and must leave both answer stacks empty. Command and
// RegisterCallback keep the stacks level by releasing each answer they fetch; tests that call the
// entry points directly do their own releasing.
class EntryPointsTest : public PluginSuite<plugin> {
protected:
    void SetUp() override {
        ASSERT_NE(plugin.Initialize, nullptr);
        plugin.Uninitialize(nullptr);
        // Comes after Uninitialize, so that anything sent while unloading is discarded as well.
        TakeEvents();
    }

    void TearDown() override {
        plugin.Uninitialize(nullptr);
        // A test that stops at a failed ASSERT can leave unreleased answers behind, and later
        // tests check exact stack depths. The loop ends because each release pops one entry.
        while (!plugin.executeStack->empty())
            plugin.FreeLastExecuteXMLCommandResult();
        while (!plugin.callbackStack->empty())
            plugin.FreeLastSetCallbackResult();
    }

    // Runs a command and returns its answer, released again.
    static std::string Command(const std::string& text) {
        // The returned buffer belongs to the plug-in until it is released, so the text is copied
        // first. A null answer becomes "<null/>", which keeps it apart from the empty answer that
        // some commands rightly give.
        char* answer = plugin.ExecuteXMLCommand(text.c_str());
        std::string copy = answer != nullptr ? answer : "<null/>";
        plugin.FreeLastExecuteXMLCommandResult();
        return copy;
    }

    // SetCallback has its own result stack and release function, so its answers must not be
    // released through the one for commands. Passing nullptr takes the registered callback away.
    static std::string RegisterCallback(EventCallback callback) {
        char* answer = plugin.SetCallback(callback);
        std::string copy = answer != nullptr ? answer : "<null/>";
        plugin.FreeLastSetCallbackResult();
        return copy;
    }

    // An answer without a key gives an empty string, so a success never matches an expected error
    // key.
    static std::string Key(const std::string& answer) {
        return XmlObject(answer).GetAttributeValue("key", "");
    }

    std::string File(const std::string& name) const { return directory.File(name); }

    // GoogleTest builds a new fixture object for each test, so files do not carry over. The member
    // is destroyed after TearDown has run.
    scratch::ScratchDirectory directory;
};

TEST_F(EntryPointsTest, WithoutComponentEveryAnswerIsTheUninitialisedError) {
    EXPECT_FALSE(plugin.IsInitialized());
    // The error answer is pushed on the stack like any other and has to be released by the caller,
    // hence the depth measured before and after.
    const std::size_t executeDepth = plugin.executeStack->size();
    char* answer = plugin.ExecuteXMLCommand("<getDiagVersion/>");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Key(answer), "Uninitialized Test Component");
    EXPECT_EQ(XmlObject(answer).name, "error");
    EXPECT_EQ(plugin.executeStack->size(), executeDepth + 1);
    plugin.FreeLastExecuteXMLCommandResult();
    EXPECT_EQ(plugin.executeStack->size(), executeDepth);

    EXPECT_EQ(Key(RegisterCallback(&RecordEvent)), "Uninitialized Test Component");
    // The callback offered without a component was not kept.
    plugin.Initialize("<init/>");
    // Had the earlier callback been kept, this would answer with a catResult instead.
    EXPECT_EQ(Key(Command("<catalog/>")), "Event callback not registered!");
    EXPECT_THAT(TakeEvents(), IsEmpty());

    // Releasing more than was returned does nothing.
    for (int i = 0; i < 3; ++i) {
        plugin.FreeLastExecuteXMLCommandResult();
        plugin.FreeLastSetCallbackResult();
    }
    EXPECT_TRUE(plugin.executeStack->empty());
    EXPECT_TRUE(plugin.callbackStack->empty());
}

TEST_F(EntryPointsTest, ReleaseFreesTheLatestAnswerOnly) {
    plugin.Initialize("<init/>");
    char* first = plugin.ExecuteXMLCommand("<getDiagVersion/>");
    char* second = plugin.ExecuteXMLCommand("<diagRunBegin/>");
    ASSERT_EQ(plugin.executeStack->size(), 2u);
    EXPECT_EQ(plugin.executeStack->top(), second);
    // An empty answer is still a real string with its own stack entry, and needs its own release.
    EXPECT_STREQ(second, "");

    plugin.FreeLastExecuteXMLCommandResult();
    ASSERT_EQ(plugin.executeStack->size(), 1u);
    EXPECT_EQ(plugin.executeStack->top(), first);
    // Read after the second answer was released: the first must have a buffer of its own that is
    // still intact.
    EXPECT_STREQ(first, versionAnswer);
    plugin.FreeLastExecuteXMLCommandResult();
    EXPECT_TRUE(plugin.executeStack->empty());
}

TEST_F(EntryPointsTest, LifecycleAndVersion) {
    EXPECT_FALSE(plugin.IsInitialized());
    plugin.Initialize("<init component='libtcfirewire.so'/>");
    EXPECT_TRUE(plugin.IsInitialized());
    EXPECT_EQ(RegisterCallback(&RecordEvent),
              "<diagOutput type=\"setCallback\" status=\"Success\"/>");
    EXPECT_EQ(Command("<getDiagVersion/>"), versionAnswer);
    // Command names match without regard to case, and attributes the command has no use for do not
    // change the answer.
    EXPECT_EQ(Command("<getdiagversion device='x' component='y'/>"), versionAnswer);
    EXPECT_EQ(*plugin.orvVersion, "ZentrixVersion 1.0.0.0001A (x86_64)");
    EXPECT_THAT(TakeEvents(), IsEmpty());

    plugin.Uninitialize(nullptr);
    EXPECT_FALSE(plugin.IsInitialized());
    plugin.Uninitialize(nullptr);
    EXPECT_FALSE(plugin.IsInitialized());
}

TEST_F(EntryPointsTest, SecondInitializeDropsTheCallback) {
    plugin.Initialize("<init component='libtcfirewire.so'/>");
    RegisterCallback(&RecordEvent);
    plugin.Initialize("<init component='libtcfirewire.so'/>");

    // The error line has no callback to go to; the error answer comes all the same.
    EXPECT_EQ(Key(Command("<noSuchCommand/>")), "Invalid Command");
    EXPECT_THAT(TakeEvents(), IsEmpty());
}

TEST_F(EntryPointsTest, InvalidCommandAnswersErrorAndLogsIt) {
    plugin.Initialize("<init component='libtcfirewire.so'/>");
    RegisterCallback(&RecordEvent);
    // "catalogue" starts with the valid name "catalog", so matching by prefix would wrongly accept
    // it.
    XmlObject answer(Command("<catalogue/>"));
    EXPECT_EQ(answer.name, "error");
    EXPECT_EQ(answer.GetAttributeValue("key", ""), "Invalid Command");
    EXPECT_EQ(answer.GetAttributeValue("detail", ""), "catalogue");

    std::vector<XmlObject> log = TakeEvents();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "diagEvent");
    EXPECT_EQ(log[0].GetAttributeValue("component", ""), "libtcfirewire.so");
    EXPECT_EQ(log[0].GetAttributeValue("caption", ""), "Error");
    // The log line is put together from the answer's own code and text, so both must describe the
    // same error.
    EXPECT_EQ(log[0].GetAttributeValue("description", ""),
              answer.GetAttributeValue("errorCode", "") + " - Invalid Command;" + answer.text);
}

TEST_F(EntryPointsTest, DiagnosticRunBracketsAnswerEmpty) {
    plugin.Initialize("<init/>");
    RegisterCallback(&RecordEvent);
    // The brackets are accepted with or without children and in capitals. A null answer would show
    // as "<null/>" and fail here.
    for (const char* command :
         {"<diagRunBegin><diagRun id='7'/></diagRunBegin>", "<diagRunEnd><diagRun/></diagRunEnd>",
          "<diagRunBegin/>", "<DIAGRUNEND/>"})
        EXPECT_EQ(Command(command), "") << command;
    EXPECT_THAT(TakeEvents(), IsEmpty());
}

TEST_F(EntryPointsTest, EventsNeedARegisteredCallback) {
    plugin.Initialize("<init component='libtcfirewire.so'/>");
    EXPECT_EQ(Key(Command("<catalog/>")), "Event callback not registered!");
    EXPECT_EQ(Key(Command("<id/>")), "Event callback not registered!");

    RegisterCallback(&RecordEvent);
    EXPECT_EQ(XmlObject(Command("<catalog/>")).name, "catResult");
    std::vector<XmlObject> log = TakeEvents();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].GetAttributeValue("caption", ""), "Building Catalog");
    EXPECT_EQ(log[0].GetAttributeValue("component", ""), "libtcfirewire.so");

    RegisterCallback(nullptr);
    EXPECT_EQ(Key(Command("<catalog/>")), "Event callback not registered!");
}

TEST_F(EntryPointsTest, NullTextsAreAnsweredNotFollowed) {
    // A null text creates no component here, whereas Initialize below does load one from null.
    plugin.InitializeTCTranslator(nullptr);
    EXPECT_EQ(Key(Command("<getDiagVersion/>")), "Uninitialized Test Component");
    plugin.Initialize(nullptr);
    ASSERT_TRUE(plugin.IsInitialized());
    char* answer = plugin.ExecuteXMLCommand(nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Key(answer), "Invalid XML");
    plugin.FreeLastExecuteXMLCommandResult();
    EXPECT_EQ(Key(Command("<unclosed")), "Invalid XML");
    // The two unreadable commands have not harmed the loaded component.
    EXPECT_EQ(Command("<getDiagVersion/>"), versionAnswer);
}

TEST_F(EntryPointsTest, DebugOutputOnlyForTheValueOne) {
    // The switch is shared between this program and the plug-in and outlives a component, so the
    // test starts from off and puts it back at the end. "01" and " 1" would pass as the number
    // one; the value is compared as text.
    EnableDebugOutput(false);
    for (const char* value : {"true", "yes", "01", "", " 1"}) {
        plugin.Initialize(("<init debugEnabled='" + std::string(value) + "'/>").c_str());
        EXPECT_FALSE(IsDebugOutputEnabled()) << "'" << value << "'";
    }
    plugin.Initialize("<init debugEnabled='1'/>");
    EXPECT_TRUE(IsDebugOutputEnabled());
    EnableDebugOutput(false);
}

TEST_F(EntryPointsTest, SavedComponentIsRestoredOnTheNextLoad) {
    const std::string state = File("component.state");
    // The state file does not exist yet, and naming it must not stop a fresh component from
    // loading.
    plugin.Initialize(("<init persistentFilename='" + state + "' component='libA.so'/>").c_str());
    ASSERT_TRUE(plugin.IsInitialized());
    plugin.Uninitialize(("<uninit persistentFilename='" + state + "'/>").c_str());
    EXPECT_FALSE(plugin.IsInitialized());

    std::string saved = ReadFile(state);
    // Eight is the length of "ORVSTATE". If the file was not written, saved is empty and the
    // comparison fails without throwing.
    EXPECT_EQ(saved.compare(0, 8, "ORVSTATE"), 0);
    EXPECT_NE(saved.find("FirewireTestComponent"), std::string::npos);
    EXPECT_NE(saved.find("libA.so"), std::string::npos);
    // A single entry also shows that saving left no temporary file behind.
    EXPECT_THAT(directory.Entries(), ElementsAre("component.state"));

    plugin.Initialize(("<init persistentFilename='" + state + "' component='libB.so'/>").c_str());
    ASSERT_TRUE(plugin.IsInitialized());
    // No ".damaged" entry appeared, so the saved state was accepted.
    EXPECT_THAT(directory.Entries(), ElementsAre("component.state"));
    RegisterCallback(&RecordEvent);
    Command("<catalog/>");
    std::vector<XmlObject> log = TakeEvents();
    ASSERT_FALSE(log.empty());
    // The name given at this load wins over the saved libA.so.
    EXPECT_EQ(log[0].GetAttributeValue("component", ""), "libB.so");

    // Without a file name nothing is written.
    plugin.Uninitialize("<uninit/>");
    plugin.Initialize("<init/>");
    plugin.Uninitialize(nullptr);
    EXPECT_EQ(ReadFile(state), saved);
}

TEST_F(EntryPointsTest, DamagedStateFileIsSetAsideAndAFreshComponentWorks) {
    const std::string state = File("component.state");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // Initialize reads it. It opens with the right marker, so the rejection has to come from what
    // follows.
    std::ofstream(state) << "ORVSTATE but nothing sensible after it";
    plugin.Initialize(
        ("<init persistentFilename='" + state + "' component='libtcfirewire.so'/>").c_str());
    ASSERT_TRUE(plugin.IsInitialized());
    EXPECT_THAT(directory.Entries(), ElementsAre("component.state.damaged"));
    EXPECT_EQ(ReadFile(state + ".damaged"), "ORVSTATE but nothing sensible after it");

    EXPECT_EQ(RegisterCallback(&RecordEvent),
              "<diagOutput type=\"setCallback\" status=\"Success\"/>");
    EXPECT_EQ(XmlObject(Command("<catalog/>")).name, "catResult");
    EXPECT_EQ(Command("<getDiagVersion/>"), versionAnswer);
}

// A captured machine in factory mode on the diagnostics boot medium, loaded, with a working
// directory of its own ("work" in the test's directory), where failed runs and errors leave the
// marker.
class FailureMarkerTest : public EntryPointsTest {
protected:
    void SetUp() override {
        EntryPointsTest::SetUp();
        // These paths are used after the chdir below, so they have to be absolute.
        const std::string machine = File("machine");
        const std::string work = File("work");
        ASSERT_EQ(mkdir(machine.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        for (const char* flag : {"factory", "diagscd", "pci.lspci"})
            std::ofstream(machine + "/" + flag).flush();
        ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
        // The marker's name has no directory part, so the plug-in and the checks both resolve it
        // against the working directory, which belongs to the whole process.
        ASSERT_EQ(chdir(work.c_str()), 0);
        plugin.Initialize(("<init machine='" + machine + "'/>").c_str());
        RegisterCallback(&RecordEvent);
    }
    void TearDown() override {
        // Goes back before the scratch directory is destroyed, so the process is not left in a
        // removed directory.
        EXPECT_EQ(chdir(saved), 0);
        EntryPointsTest::TearDown();
    }

    const std::string marker = "libtcfirewire.so.failure.version";
    char saved[4096] = {};
};

TEST_F(FailureMarkerTest, FailureMarkerInFactoryModeOnly) {
    // The word "failed" in a device name must not be taken for a failed result.
    XmlObject passed(Command("<cancelTest device='failed0' component='libtcfirewire.so'/>"));
    EXPECT_EQ(passed.name, "testResult");
    EXPECT_FALSE(Exists(marker));
    // Used as it stands, this component name would put "libtcfirewire.so.failure.version" one
    // level above "work", where the listing would show it.
    Command("<runTest device='disk9' test='t' component='../libtcfirewire.so'/>");
    EXPECT_THAT(directory.Entries(), ElementsAre("machine", "work"));

    XmlObject failed(Command("<runTest device='disk9' test='t' component='libtcfirewire.so'/>"));
    EXPECT_EQ(failed.GetAttributeValue("currentState", ""), "failed");
    EXPECT_EQ(ReadFile(marker), std::string(versionAnswer) + "\n");
    // Cleared so that the last check can tell whether the next run makes a new one.
    std::remove(marker.c_str());

    // The live machine is not in factory mode.
    plugin.Initialize("<init/>");
    // The second Initialize dropped the callback.
    RegisterCallback(&RecordEvent);
    Command("<runTest device='disk9' test='t' component='libtcfirewire.so'/>");
    EXPECT_FALSE(Exists(marker));
}

// The marker is made only as a new file under its own name in the working directory: a link
// of that name (dangling or not) does not lead it elsewhere, and a FIFO of that name is not
// opened, which would hold the command for ever.
TEST_F(FailureMarkerTest, FailureMarkerIsMadeOnlyUnderItsOwnName) {
    const std::string elsewhere = File("elsewhere");
    const std::string failingRun =
        "<runTest device='disk9' test='t' component='libtcfirewire.so'/>";

    struct Case {
        const char* label;
        // An ASSERT in one of these functions leaves just that function; the lstat after the call
        // then stops the test if nothing was made.
        void (*make)(const std::string& marker, const std::string& elsewhere);
    };
    const Case cases[] = {
        {"dangling link",
         [](const std::string& name, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
         }},
        {"link to a file",
         [](const std::string& name, const std::string& target) {
             std::ofstream(target) << "someone else's";
             ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
         }},
        {"FIFO", [](const std::string& name,
                    const std::string&) { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        c.make(marker, elsewhere);
        const std::string elsewhereBefore = Exists(elsewhere) ? ReadFile(elsewhere) : "";
        struct stat before {};
        // lstat looks at the entry itself; stat would follow the link and fail on the dangling
        // one.
        ASSERT_EQ(lstat(marker.c_str(), &before), 0);
        const bool opened = testsupport::OpensFifoForReading(marker, [&] {
            EXPECT_EQ(XmlObject(Command(failingRun)).GetAttributeValue("currentState", ""),
                      "failed")
                << c.label;
        });
        EXPECT_FALSE(opened) << c.label;
        struct stat after {};
        ASSERT_EQ(lstat(marker.c_str(), &after), 0);
        // The mode includes the file type. With the inode number also unchanged, the entry was
        // neither replaced nor made anew.
        EXPECT_EQ(after.st_mode, before.st_mode) << c.label;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
        EXPECT_EQ(Exists(elsewhere) ? ReadFile(elsewhere) : "", elsewhereBefore) << c.label;
        // Removes the link and not its target, so the target goes separately. The name must be
        // free again, or the next case could not create its entry.
        std::remove(marker.c_str());
        std::remove(elsewhere.c_str());
    }
}

} // namespace
