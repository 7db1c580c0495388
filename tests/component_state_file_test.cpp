// The state file unit on its own: which bytes it takes for a component, the file kind's read
// limit.
#include "component/state_file.h"
#include "framework/errors.h"
#include "plugin/firewire_test_component.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string WithVersion(std::string bytes, std::uint32_t version) {
    std::memcpy(&bytes[8], &version, sizeof version);
    return bytes;
}

// Every version from the first release's to today's is read; the versions around them, bytes
// after the component and a stream whose root is no component are refused with the reason.
TEST(StateFileBytes, TakesEveryVersionItKnowsAndNothingElse) {
    FirewireTestComponent component;
    component.componentName = "libtcfirewire.so";
    const std::string today = StateFile::Serialize(component);
    std::uint32_t written = 0;
    std::memcpy(&written, today.data() + 8, sizeof written);
    EXPECT_EQ(written, StateFile::formatVersion);

    for (std::uint32_t version = StateFile::oldestFormatVersion;
         version <= StateFile::formatVersion; ++version) {
        const std::unique_ptr<TestComponent> back =
            StateFile::Deserialize(WithVersion(today, version));
        ASSERT_NE(back, nullptr) << version;
        EXPECT_EQ(back->componentName, "libtcfirewire.so") << version;
    }

    const struct {
        std::string bytes;
        const char* reason;
    } refused[] = {
        {WithVersion(today, StateFile::oldestFormatVersion - 1), "unsupported format version 0"},
        {WithVersion(today, StateFile::formatVersion + 1), "unsupported format version"},
        {today + "x", "1 bytes after the component"},
        {today.substr(0, 12) + '\0', "no component"},
    };
    for (const auto& c : refused) {
        try {
            StateFile::Deserialize(c.bytes);
            ADD_FAILURE() << "accepted: " << c.reason;
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), "Invalid state file");
            EXPECT_NE(error.GetDetail().find(c.reason), std::string::npos) << error.GetDetail();
        }
    }
}

class StateFileOnDisk : public ::testing::Test {
protected:
    scratch::ScratchDirectory directory;
    const std::string path = directory.File("state");
};

// A file larger than any state is refused before it is read, and set aside.
TEST_F(StateFileOnDisk, FileAboveTheReadLimitIsSetAside) {
    {
        std::ofstream create(path, std::ios::binary);
        create << "ORVSTATE";
    }
    fs::resize_file(path, (std::uintmax_t{256} << 20) + 1); // sparse: costs no disk space
    StateFile stateFile;
    EXPECT_EQ(stateFile.Restore(path), nullptr);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path + ".damaged"));
}

} // namespace
