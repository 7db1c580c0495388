// The state file in a user's hands, through the built plug-in's entry points: a save that
// cannot be made durable is made in place or said, every name that fits is saved, a replaced
// file keeps its mode, owner and links, whatever is not a regular file is neither opened nor
// replaced, a file that cannot be read is not saved over, damaged files are never overwritten,
// and what killed saves left behind is swept.
#include "framework/debug.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "plugin/plugin_interface.h"

#include "tests/abi/plugin.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/system_probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

const char* const notSaved = "Component state not saved";

Plugin plugin;

// What the component said: event-log lines through the callback, lines of debug output.
std::mutex heardMutex;
std::vector<XmlObject> events;
std::vector<std::string> debugLines;

char* RecordEvent(const char* eventXml) {
    std::lock_guard<std::mutex> hold(heardMutex);
    events.emplace_back(std::string(eventXml));
    return nullptr;
}

void RecordDebug(const char* text, void*) {
    std::lock_guard<std::mutex> hold(heardMutex);
    debugLines.emplace_back(text);
}

// The descriptions of the "Component state not saved" lines of the event log so far.
std::vector<std::string> NotSavedReasons() {
    std::lock_guard<std::mutex> hold(heardMutex);
    std::vector<std::string> reasons;
    for (const XmlObject& event : events) {
        if (event.GetAttributeValue(xmldef::caption, "") == notSaved)
            reasons.push_back(event.GetAttributeValue(xmldef::description, ""));
    }
    return reasons;
}

// The debug lines so far that contain text.
std::vector<std::string> DebugLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> hold(heardMutex);
    std::vector<std::string> found;
    for (const std::string& line : debugLines) {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What stands at a path, as far as a save or a load could change it.
struct Standing {
    mode_t mode = 0;
    dev_t rdev = 0;
    ino_t inode = 0;
    bool operator==(const Standing& other) const {
        return mode == other.mode && rdev == other.rdev && inode == other.inode;
    }
};

void PrintTo(const Standing& standing, std::ostream* out) {
    *out << "mode " << std::oct << standing.mode << std::dec << ", device " << major(standing.rdev)
         << ":" << minor(standing.rdev) << ", inode " << standing.inode;
}

Standing StandingAt(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return Standing{status.st_mode, status.st_rdev, status.st_ino};
}

std::string Command(const std::string& text) {
    char* answer = plugin.ExecuteXMLCommand(text.c_str());
    std::string copy = answer != nullptr ? answer : "";
    plugin.FreeLastExecuteXMLCommandResult();
    return copy;
}

class StateFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plugin.Load(TC_PLUGIN_PATH);
        ASSERT_TRUE(plugin.Loaded());
    }
    static void TearDownTestSuite() { plugin.Unload(); }

    void SetUp() override {
        ASSERT_NE(plugin.Initialize, nullptr);
        {
            std::lock_guard<std::mutex> hold(heardMutex);
            events.clear();
            debugLines.clear();
        }
        SetDebugSink(&RecordDebug, nullptr);
        EnableDebugOutput(true);
    }

    void TearDown() override {
        plugin.Uninitialize(nullptr);
        EnableDebugOutput(false);
        SetDebugSink(nullptr, nullptr);
        // Directories a case closed are opened again, so that the scratch directory can go.
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(directory, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                chmod(it->path().c_str(), 0755);
        }
    }

    std::string File(const std::string& name) const { return directory + "/" + name; }

    // Loads the component from path (none when empty) on the sample machine, under the given
    // component name, with the recording callback registered.
    static void Load(const std::string& path, const std::string& component = "libtcfirewire.so") {
        XmlObject init;
        init.name = "init";
        init.SetAttribute("machine", std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus");
        init.SetAttribute(xmldef::component, component);
        if (!path.empty())
            init.SetAttribute("persistentFilename", path);
        plugin.Initialize(init.GetXmlString().c_str());
        ASSERT_TRUE(plugin.IsInitialized());
        plugin.SetCallback(&RecordEvent);
        plugin.FreeLastSetCallbackResult();
    }

    static void Save(const std::string& path) {
        XmlObject uninit;
        uninit.name = "uninit";
        uninit.SetAttribute("persistentFilename", path);
        plugin.Uninitialize(uninit.GetXmlString().c_str());
    }

    // A state holding the sample machine's devices saved to path under the component name.
    static void SaveSampleState(const std::string& path, const std::string& component) {
        Load("", component);
        Command("<id/>");
        Save(path);
    }

    // True when the loaded component holds the sample machine's first device: a cancel finds
    // it; a fresh component holds no device before identification.
    static bool HoldsFirstDevice() {
        return XmlObject(Command("<cancelTest device=\"fwDevice0\" test=\"AdapterTest\" "
                                 "component=\"x.so\"/>"))
                   .name == xmldef::diagOutput;
    }

    // The component answers its commands.
    static void ExpectAnswers(const std::string& label) {
        EXPECT_EQ(XmlObject(Command("<catalog/>")).name, xmldef::catResult) << label;
        const XmlObject identification(Command("<id/>"));
        EXPECT_EQ(identification.name, xmldef::idResult) << label;
        EXPECT_EQ(identification.children.size(), 2u) << label;
    }

    scratch::ScratchDirectory scratchDirectory;
    const std::string directory = scratchDirectory.Path();
    const std::string stateFile = directory + "/component.state";
};

// A directory that takes no new file, holding the state file; as root too, with the permission
// bits made to hold for this thread.
class ClosedDirectoryTest : public StateFileTest {
protected:
    void SetUp() override {
        StateFileTest::SetUp();
        closed = File("closed");
        closedState = closed + "/component.state";
        ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
        SaveSampleState(closedState, "libOld.so");
        ASSERT_THAT(ReadFile(closedState), HasSubstr("libOld.so"));
        ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
        if (testsupport::CanCreateFileIn(closed))
            GTEST_SKIP() << "a directory of mode 555 takes new files here";
    }

    std::string closed;
    std::string closedState;
    testsupport::ScopedPermissionChecks checks;
};

TEST_F(ClosedDirectoryTest, SaveIsWrittenInPlace) {
    Load(closedState, "libNew.so");
    EXPECT_TRUE(HoldsFirstDevice());
    Save(closedState);

    EXPECT_THAT(NotSavedReasons(), IsEmpty());
    EXPECT_THAT(DebugLinesWith("written in place"), SizeIs(1));
    const std::string saved = ReadFile(closedState);
    EXPECT_THAT(saved, HasSubstr("libNew.so"));
    EXPECT_THAT(Entries(closed), ElementsAre("component.state"));
    Load(closedState);
    EXPECT_TRUE(HoldsFirstDevice());
}

TEST_F(ClosedDirectoryTest, SaveThatCannotBeWrittenInPlaceEitherIsSaid) {
    ASSERT_EQ(chmod(closedState.c_str(), 0444), 0);
    if (testsupport::CanOpen(closedState, O_WRONLY))
        GTEST_SKIP() << "a file of mode 444 can be written here";
    const std::string before = ReadFile(closedState);
    Load(closedState, "libNew.so");
    Save(closedState);

    EXPECT_THAT(NotSavedReasons(),
                ElementsAre(AllOf(HasSubstr(closedState),
                                  HasSubstr("cannot be written in place (Permission denied)"))));
    EXPECT_THAT(DebugLinesWith(std::string(notSaved) + ": "), SizeIs(1));
    EXPECT_EQ(ReadFile(closedState), before);
    EXPECT_THAT(Entries(closed), ElementsAre("component.state"));
}

// The temporary file of a save has a short name of its own, so names up to the longest one a
// directory takes are saved, loaded, and set aside when damaged.
TEST_F(StateFileTest, EveryNameThatFitsIsSavedAndSetAside) {
    for (std::size_t length : {std::size_t{245}, std::size_t{250}, std::size_t{255}}) {
        const std::string name(length, 's');
        const std::string path = File(name);
        SaveSampleState(path, "libLong.so");
        EXPECT_THAT(Entries(directory), ElementsAre(name)) << length;
        Load(path);
        EXPECT_TRUE(HoldsFirstDevice()) << length;
        plugin.Uninitialize(nullptr);

        WriteFile(path, "not a state");
        Load(path);
        EXPECT_FALSE(HoldsFirstDevice()) << length;
        const std::vector<std::string> left = Entries(directory);
        ASSERT_THAT(left, SizeIs(1)) << length;
        EXPECT_THAT(left[0], AllOf(StartsWith("sss"), EndsWith(".damaged"))) << length;
        EXPECT_LE(left[0].size(), 255u);
        EXPECT_EQ(ReadFile(File(left[0])), "not a state") << length;
        fs::remove(File(left[0]));
    }
    EXPECT_THAT(NotSavedReasons(), IsEmpty());
}

// Also modes that the usual umask narrows (write for the group or others): the new file is made
// with the old permissions and set again where the umask took some away.
TEST_F(StateFileTest, ReplacedFileKeepsItsMode) {
    for (mode_t mode : {0600, 0640, 0604, 0660, 0666, 0662}) {
        SaveSampleState(stateFile, "libOld.so");
        ASSERT_EQ(chmod(stateFile.c_str(), mode), 0);
        Load(stateFile, "libNew.so");
        Save(stateFile);
        struct stat status {};
        ASSERT_EQ(stat(stateFile.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_THAT(ReadFile(stateFile), HasSubstr("libNew.so")) << std::oct << mode;
    }
    EXPECT_THAT(Entries(directory), ElementsAre("component.state"));
}

TEST_F(StateFileTest, ReplacedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another user";
    const uid_t otherUser = 65534;
    const gid_t otherGroup = 65534;
    SaveSampleState(stateFile, "libOld.so");
    ASSERT_EQ(chown(stateFile.c_str(), otherUser, otherGroup), 0);
    Load(stateFile, "libNew.so");
    Save(stateFile);
    struct stat status {};
    ASSERT_EQ(stat(stateFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, otherUser);
    EXPECT_EQ(status.st_gid, otherGroup);
    EXPECT_THAT(ReadFile(stateFile), HasSubstr("libNew.so"));
}

TEST_F(StateFileTest, SymbolicLinkStaysALinkAndItsFileTakesTheState) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> links; // name, what it says
        std::string file;                                       // where the state ends up
        bool fileExists;
    };
    ASSERT_EQ(mkdir(File("real").c_str(), 0755), 0);
    const std::vector<Case> cases = {
        {"relative", {{"component.state", "real/state.data"}}, "real/state.data", true},
        {"absolute", {{"component.state", File("real/state.data")}}, "real/state.data", true},
        {"two links",
         {{"component.state", "hop"}, {"hop", "real/../real/state.data"}},
         "real/state.data",
         true},
        {"dangling", {{"component.state", "real/new.data"}}, "real/new.data", false},
    };
    for (const Case& c : cases) {
        if (c.fileExists)
            SaveSampleState(File(c.file), "libOld.so");
        for (const auto& [name, says] : c.links)
            ASSERT_EQ(symlink(says.c_str(), File(name).c_str()), 0) << c.label;

        Load(stateFile, "libThrough.so");
        EXPECT_EQ(HoldsFirstDevice(), c.fileExists) << c.label;
        Save(stateFile);
        for (const auto& [name, says] : c.links) {
            std::error_code notALink;
            EXPECT_EQ(fs::read_symlink(File(name), notALink).string(), says)
                << c.label << ": " << name << " " << notALink.message();
            fs::remove(File(name));
        }
        EXPECT_THAT(ReadFile(File(c.file)), HasSubstr("libThrough.so")) << c.label;
        EXPECT_THAT(Entries(File("real")), ElementsAre(fs::path(c.file).filename())) << c.label;
        fs::remove(File(c.file));
    }
    EXPECT_THAT(NotSavedReasons(), IsEmpty());
}

// A FIFO, a device or a directory at the path: Initialize opens none of them (a FIFO would hold
// it, and every entry point after it, for ever), the component starts fresh and answers, and the
// save is refused and said; what stands at the path stays as it was.
TEST_F(StateFileTest, WhatIsNotARegularFileIsNeitherOpenedNorReplaced) {
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
         "a FIFO"},
        // The null device: made here as root, else a link to the machine's own.
        {"device",
         [](const std::string& path) {
             if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                 ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
             }
         },
         "a character device"},
        {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
         "a directory"},
    };
    for (const Case& c : cases) {
        c.make(stateFile);
        const Standing before = StandingAt(stateFile);
        const bool opened = testsupport::OpensFifoForReading(stateFile, [&] {
            Load(stateFile);
            ExpectAnswers(c.label);
            Save(stateFile);
        });
        EXPECT_FALSE(opened) << c.label << " was opened for reading";
        EXPECT_EQ(StandingAt(stateFile), before) << c.label;
        EXPECT_THAT(Entries(directory), ElementsAre("component.state")) << c.label;
        EXPECT_THAT(NotSavedReasons(), ElementsAre(HasSubstr(std::string("is ") + c.kind)))
            << c.label;
        EXPECT_THAT(DebugLinesWith("is not a regular file: starting with a fresh component"),
                    SizeIs(1))
            << c.label;
        fs::remove(stateFile);
        std::lock_guard<std::mutex> hold(heardMutex);
        events.clear();
        debugLines.clear();
    }
}

// A state file that cannot be read is not taken for an absent one: the component starts fresh
// and says so, and no save replaces the file, under its own name or another one.
TEST_F(StateFileTest, UnreadableFileIsNotSavedOver) {
    SaveSampleState(stateFile, "libOld.so");
    const std::string before = ReadFile(stateFile);
    ASSERT_EQ(symlink("component.state", File("alias").c_str()), 0);
    ASSERT_EQ(chmod(stateFile.c_str(), 0), 0);
    testsupport::ScopedPermissionChecks checks;
    if (testsupport::CanOpen(stateFile, O_RDONLY))
        GTEST_SKIP() << "a file of mode 000 can be read here";

    for (const std::string& saveTo : {stateFile, File("alias")}) {
        Load(stateFile, "libNew.so");
        EXPECT_FALSE(HoldsFirstDevice());
        ExpectAnswers(saveTo);
        Save(saveTo);
    }
    EXPECT_THAT(DebugLinesWith("cannot be read (Permission denied): starting with a fresh"),
                SizeIs(2));
    EXPECT_THAT(NotSavedReasons(),
                ElementsAre(HasSubstr("could not be read when the component started"),
                            HasSubstr("could not be read when the component started")));
    EXPECT_THAT(Entries(directory), ElementsAre("alias", "component.state"));
    struct stat status {};
    ASSERT_EQ(stat(stateFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0u);
    ASSERT_EQ(chmod(stateFile.c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(stateFile), before);

    // Another file takes the state as ever.
    Load(stateFile, "libNew.so");
    Save(File("other.state"));
    EXPECT_THAT(ReadFile(File("other.state")), HasSubstr("libNew.so"));
}

TEST_F(StateFileTest, DamagedFilesAreSetAsideBesideEarlierOnes) {
    WriteFile(stateFile + ".damaged", "damaged before");
    const std::vector<std::string> asides = {"component.state.damaged.1",
                                             "component.state.damaged.2"};
    for (std::size_t i = 0; i < asides.size(); ++i) {
        WriteFile(stateFile, "damage " + std::to_string(i));
        Load(stateFile);
        ExpectAnswers(asides[i]);
        plugin.Uninitialize(nullptr);
    }
    EXPECT_THAT(Entries(directory),
                ElementsAre("component.state.damaged", "component.state.damaged.1",
                            "component.state.damaged.2"));
    EXPECT_EQ(ReadFile(stateFile + ".damaged"), "damaged before");
    EXPECT_EQ(ReadFile(stateFile + ".damaged.1"), "damage 0");
    EXPECT_EQ(ReadFile(stateFile + ".damaged.2"), "damage 1");
}

std::string TemporaryOf(pid_t pid) {
    char name[64];
    std::snprintf(name, sizeof name, ".tcstate.%07ld.Xy12Zw", static_cast<long>(pid));
    return name;
}

// What a save killed on the way left goes at the process's first Initialize or save in the
// directory; what a running process is writing stays. A directory is swept once per process:
// what is left there later waits for the next process.
TEST_F(StateFileTest, TemporariesOfEndedSavesAreRemoved) {
    const std::string running = TemporaryOf(getppid());
    WriteFile(File(running), "being written");
    WriteFile(File(TemporaryOf(testsupport::EndedProcess())), "left by a kill");
    Load(stateFile);
    EXPECT_THAT(Entries(directory), ElementsAre(running));

    const std::string later = TemporaryOf(testsupport::EndedProcess());
    WriteFile(File(later), "left by a kill");
    Save(stateFile);
    EXPECT_THAT(Entries(directory), UnorderedElementsAre(running, later, "component.state"));
}

} // namespace
