// Durable replacement of a file: the target changes only on Commit, and whatever way a
// replacement ends, nothing but the target is left in its directory.
#include "framework/errors.h"
#include "runtime/file_replacement.h"
#include "tests/support/component_support.h"
#include "tests/support/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using componenttest::ReadWholeFile;
using scratch::ScratchDirectory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FileReplacementTest : public ::testing::Test {
protected:
    void SetUp() override { Write(target, "previous"); }

    static void Write(const std::string& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }

    std::string Target() const {
        std::string content;
        EXPECT_TRUE(ReadWholeFile(target, content));
        return content;
    }

    ScratchDirectory directory;
    const std::string target = directory.File("state");
};

TEST_F(FileReplacementTest, CommitPutsTheNewContentInPlace) {
    {
        FileReplacement replacement(target);
        EXPECT_NE(replacement.WritePath(), target);
        Write(replacement.WritePath(), "new");
        EXPECT_EQ(Target(), "previous");
        replacement.Commit();
    }
    EXPECT_EQ(Target(), "new");
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

TEST_F(FileReplacementTest, WithoutCommitTheTargetStaysAndTheWrittenFileGoes) {
    {
        FileReplacement replacement(target);
        Write(replacement.WritePath(), "new");
    }
    EXPECT_EQ(Target(), "previous");
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

TEST_F(FileReplacementTest, ReplacementsOfOneTargetWriteToFilesOfTheirOwn) {
    FileReplacement first(target);
    FileReplacement second(target);
    EXPECT_NE(first.WritePath(), second.WritePath());
}

TEST_F(FileReplacementTest, RefusedRenameRaisesAndLeavesTheTargetAsItWas) {
    // A directory that is not empty cannot be replaced by a file.
    const std::string occupied = directory.File("occupied");
    std::filesystem::create_directory(occupied);
    Write(occupied + "/inside", "kept");
    {
        FileReplacement replacement(occupied);
        Write(replacement.WritePath(), "new");
        try {
            replacement.Commit();
            ADD_FAILURE() << "the rename over a directory succeeded";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), "Cannot rename file");
        }
    }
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
    EXPECT_THAT(directory.Entries(), ElementsAre("state"));
}

} // namespace
