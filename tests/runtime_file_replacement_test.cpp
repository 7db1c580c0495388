// Durable replacement of a file: the target changes only on Commit, and whatever way a
// replacement ends, nothing but the target is left in its directory. The file beside the target
// has a short name of one length; where the directory takes no new file the target is written in
// place, and only on Commit; what dead writers left is swept.
#include "framework/errors.h"
#include "runtime/file_replacement.h"
#include "tests/support/component_support.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/system_probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using componenttest::ReadWholeFile;
using scratch::ScratchDirectory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Exercises FileReplacement on real files in a scratch directory: a test reserves a replacement,
// fills it through Sink() or the path from BesidePath(), then commits or drops it, and compares
// the target's content and the directory listing. The replacement mostly lives in an inner block,
// because its destructor has to run before the listing shows what is left. The fixture's target
// already holds "previous", which tells an untouched target from an emptied one. A derived fixture
// repeats this in a directory without write permission, and the last test follows the sweep of
// leftovers across processes.
class FileReplacementTest : public ::testing::Test {
protected:
    void SetUp() override { Write(target, "previous"); }

    // Fills the replacement without committing, so that a test can look at the target between the
    // two steps.
    static void Give(FileReplacement& replacement, const std::string& content) {
        replacement.Sink().Write(content.data(), content.size());
    }

    // The stream is flushed and closed when it goes out of scope, so the content can be read back
    // as soon as this returns.
    static void Write(const std::string& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // Uses EXPECT because an ASSERT returns without a value and so cannot stand in a function that
    // returns a string.
    std::string Target() const {
        std::string content;
        EXPECT_TRUE(ReadWholeFile(target, content));
        return content;
    }

    // Must stay above target, whose initializer calls File() on it: members are initialized in
    // order of declaration.
    ScratchDirectory directory;
    const std::string target = directory.File("state");
};

TEST_F(FileReplacementTest, CommitPutsTheNewContentInPlace) {
    {
        FileReplacement replacement(target);
        EXPECT_NE(replacement.BesidePath(), target);
        Give(replacement, "new");
        EXPECT_EQ(Target(), "previous");
        replacement.Commit();
    }
    EXPECT_EQ(Target(), "new");
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

TEST_F(FileReplacementTest, WithoutCommitTheTargetStaysAndTheWrittenFileGoes) {
    {
        FileReplacement replacement(target);
        Give(replacement, "new");
    }
    EXPECT_EQ(Target(), "previous");
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

TEST_F(FileReplacementTest, ReplacementsOfOneTargetWriteToFilesOfTheirOwn) {
    FileReplacement first(target);
    // Both are alive at once in one process and for one target, so the process id and the target
    // cannot be all that tells their files apart.
    FileReplacement second(target);
    EXPECT_NE(first.BesidePath(), second.BesidePath());
}

TEST_F(FileReplacementTest, RefusedRenameRaisesAndLeavesTheTargetAsItWas) {
    // A directory that is not empty cannot be replaced by a file: one put where the target was
    // after the replacement began.
    const std::string occupied = directory.File("occupied");
    Write(occupied, "a file when the replacement began");
    {
        FileReplacement replacement(occupied);
        Give(replacement, "new");
        // The swap has to follow the constructor, which already refuses a directory as "Not a
        // regular file"; only this way does Commit get as far as the rename.
        std::filesystem::remove(occupied);
        std::filesystem::create_directory(occupied);
        Write(occupied + "/inside", "kept");
        try {
            replacement.Commit();
            ADD_FAILURE() << "the rename over a directory succeeded";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), "Cannot rename file");
        }
    }
    // Commit threw, yet the replacement's destructor has still run at the end of the block and
    // taken its own file away.
    EXPECT_THAT(directory.Entries(), ElementsAre("occupied", "state"));
    std::string inside;
    EXPECT_TRUE(ReadWholeFile(occupied + "/inside", inside));
    EXPECT_EQ(inside, "kept");
}

TEST_F(FileReplacementTest, MissingDirectoryRaisesBeforeAnythingIsWritten) {
    const std::string missing = directory.File("no/such/state");
    try {
        FileReplacement replacement(missing);
        ADD_FAILURE() << "a replacement was reserved in " << missing;
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Cannot create file");
    }
    // The missing parent directories were not created on the way either.
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

// The file beside the target has the same short name whatever the target is called, so that a
// target of the longest name a directory takes is replaced too.
TEST_F(FileReplacementTest, WrittenFileHasAShortNameOfOneLength) {
    char pid[16];
    std::snprintf(pid, sizeof pid, "%07ld", static_cast<long>(getpid()));
    // 255 is the usual limit for one name on Linux file systems, so a name made by adding a suffix
    // to the target's would fail there. The name used instead has 9 + 7 + 1 + 6 = 23 characters
    // for a process id of up to seven digits.
    for (std::size_t length : {std::size_t{1}, std::size_t{200}, std::size_t{255}}) {
        const std::string name(length, 'n');
        const std::string longTarget = directory.File(name);
        {
            FileReplacement replacement(longTarget);
            const std::string written = replacement.BesidePath();
            // The file has to be in the target's own directory, because rename does not work
            // across file systems. The extra 1 counts the slash.
            EXPECT_EQ(written.substr(0, directory.Path().size() + 1), directory.Path() + "/");
            EXPECT_THAT(written.substr(directory.Path().size() + 1),
                        MatchesRegex(std::string("\\.tcstate\\.") + pid + "\\.[A-Za-z0-9]{6}"))
                << length;
            // Writes by path instead of through the sink: Commit has to put in place whatever the
            // file holds by then.
            Write(written, "new");
            replacement.Commit();
        }
        std::string content;
        EXPECT_TRUE(ReadWholeFile(longTarget, content)) << length;
        EXPECT_EQ(content, "new") << length;
        std::remove(longTarget.c_str());
    }
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

TEST_F(FileReplacementTest, WhatIsNotARegularFileIsRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(mkfifo(directory.File("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(directory.File("directory").c_str(), 0755), 0);
    // The link names itself, so following it never reaches a file.
    ASSERT_EQ(symlink("loop", directory.File("loop").c_str()), 0);
    struct Case {
        const char* name;
        const char* kind;
    };
    for (const Case& c : {Case{"fifo", "a FIFO"}, Case{"directory", "a directory"},
                          Case{"loop", "a symbolic link that cannot be followed"}}) {
        try {
            FileReplacement replacement(directory.File(c.name));
            ADD_FAILURE() << c.name << " was taken for a file to replace";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), "Not a regular file") << c.name;
            EXPECT_EQ(error.GetDetail(), directory.File(c.name) + " is " + c.kind);
        }
    }
    EXPECT_THAT(directory.Entries(), ElementsAre("directory", "fifo", "loop", "state"));
}

// A directory that takes no new file, holding the target: as root too, with the permission
// bits made to hold for this thread.
class InPlaceReplacementTest : public FileReplacementTest {
protected:
    // The order matters: the target is written while the directory still takes files, and only
    // then is write permission removed. The target keeps its own write permission, which writing
    // in place depends on.
    void SetUp() override {
        FileReplacementTest::SetUp();
        ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
        Write(closedTarget, "previous");
        ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
        // Were new files still possible, the replacement would go beside the target and these
        // tests would not reach the in-place path.
        if (testsupport::CanCreateFileIn(closed))
            GTEST_SKIP() << "a directory of mode 555 takes new files here";
    }
    // Deleting an entry needs write permission on its directory, so this is restored before the
    // scratch directory is cleared.
    void TearDown() override { chmod(closed.c_str(), 0755); }

    std::string ClosedTarget() const {
        std::string content;
        EXPECT_TRUE(ReadWholeFile(closedTarget, content));
        return content;
    }

    const std::string closed = directory.File("closed");
    const std::string closedTarget = closed + "/state";
    // A member of the derived class: set up after the scratch directory exists and gone again
    // before that directory is destroyed.
    testsupport::ScopedPermissionChecks checks;
};

TEST_F(InPlaceReplacementTest, TargetChangesOnlyOnCommit) {
    {
        FileReplacement replacement(closedTarget);
        EXPECT_EQ(replacement.InPlaceReason(), "Permission denied");
        // Even in place, the path handed to a writer is not the target, so writing there cannot
        // change the target early.
        EXPECT_NE(replacement.BesidePath(), closedTarget);
        Give(replacement, "new and longer");
        EXPECT_EQ(ClosedTarget(), "previous");
    }
    EXPECT_EQ(ClosedTarget(), "previous");
    {
        FileReplacement replacement(closedTarget);
        Give(replacement, "new and longer");
        replacement.Commit();
    }
    EXPECT_EQ(ClosedTarget(), "new and longer");
    {
        FileReplacement replacement(closedTarget);
        // Shorter than the content before it, so the old tail has to be cut off: without that the
        // file would read "shortnd longer".
        Give(replacement, "short");
        replacement.Commit();
    }
    EXPECT_EQ(ClosedTarget(), "short");
    EXPECT_EQ(std::filesystem::directory_iterator(closed)->path().filename(), "state");
}

TEST_F(InPlaceReplacementTest, TargetThatCannotBeWrittenEitherRaises) {
    // With the directory closed and the file read-only neither way is left, and the constructor
    // has to say so before any content is accepted.
    ASSERT_EQ(chmod(closedTarget.c_str(), 0444), 0);
    if (testsupport::CanOpen(closedTarget, O_WRONLY))
        GTEST_SKIP() << "a file of mode 444 can be written here";
    try {
        FileReplacement replacement(closedTarget);
        ADD_FAILURE() << "a replacement was reserved for " << closedTarget;
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Cannot create file");
        EXPECT_THAT(error.GetDetail(), HasSubstr("cannot be written in place (Permission denied)"));
    }
    EXPECT_EQ(ClosedTarget(), "previous");
}

// Builds the name the sweep looks for: process 1234 with "Locked" gives ".tcstate.0001234.Locked".
// It has to match the pattern checked in WrittenFileHasAShortNameOfOneLength.
std::string ReplacementName(pid_t pid, const char* unique) {
    char name[64];
    std::snprintf(name, sizeof name, ".tcstate.%07ld.%s", static_cast<long>(pid), unique);
    return name;
}

// Only files of the replacement's name whose writer has ended and holds no lock go. A process
// sweeps a directory once: what is left there afterwards stays until another process, here a
// child, replaces a file there.
TEST_F(FileReplacementTest, FilesLeftByEndedWritersAreRemoved) {
    const pid_t ended = testsupport::EndedProcess();
    const std::string endedWriter = ReplacementName(ended, "a1B2c3");
    const std::string runningWriter = ReplacementName(getppid(), "a1B2c3");
    const std::string lockedWriter = ReplacementName(ended, "Locked");
    // Near misses that carry the ended writer's id, so only their form protects them: a last part
    // of five characters, one of seven, one with a hyphen, and a different prefix.
    const std::vector<std::string> notOurs = {
        ReplacementName(ended, "a1B2c"), ReplacementName(ended, "a1B2c3d"),
        ReplacementName(ended, "a1-2c3"), "state.tmp." + std::to_string(ended) + ".0"};
    for (const std::string& name : notOurs)
        Write(directory.File(name), "");
    for (const std::string& name : {endedWriter, runningWriter, lockedWriter})
        Write(directory.File(name), "");
    // A writer in another process-id namespace shows an id that runs nowhere here.
    const int held = open(directory.File(lockedWriter).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file description, so it also holds against a second open of the
    // file by this same process.
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    // No file of this name exists; only the directory part decides what is swept.
    RemoveStaleReplacements(directory.File("link-free name"));
    std::vector<std::string> expected = notOurs;
    expected.push_back(runningWriter);
    expected.push_back(lockedWriter);
    expected.push_back("state");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directory.Entries(), expected);

    // Closing the only descriptor drops the lock, so from here on lockedWriter is a leftover like
    // any other.
    close(held);
    Write(directory.File(endedWriter), "");
    {
        FileReplacement replacement(target);
        Give(replacement, "new");
        replacement.Commit();
    }
    std::vector<std::string> later = expected;
    later.push_back(endedWriter);
    std::sort(later.begin(), later.end());
    EXPECT_EQ(directory.Entries(), later);

    // The child starts with a copy of this process's memory, so a plain "already swept" flag would
    // be copied too and keep it from sweeping.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            FileReplacement replacement(target);
            Give(replacement, "newer");
            replacement.Commit();
        } catch (...) {
            // _exit keeps the child from running the rest of the test program or the scratch
            // directory's destructor, which would delete the parent's files.
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's sweep took both leftovers: endedWriter was not in this list, lockedWriter leaves
    // it now. The running writer's file still stays.
    expected.erase(std::find(expected.begin(), expected.end(), lockedWriter));
    EXPECT_EQ(directory.Entries(), expected);
    EXPECT_EQ(Target(), "newer");
}

} // namespace
