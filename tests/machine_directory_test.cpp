// A captured machine directory someone else made: every file kind it holds, replaced by a link
// out of it, a link to /dev/zero, a FIFO or a file beyond its kind's limit, makes the replay
// refuse the whole machine at once with the file and the reason, without reading it (so that
// the process does not grow), and without waiting for a writer.
#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/hardware.h"
#include "framework/machine_directory.h"
#include "framework/replay_backend.h"
#include "fwformat/machine_layout.h"
#include "tests/support/error_support.h"
#include "tests/support/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace layout = machinelayout;
using errorsupport::ExpectOrvError;
using testing::HasSubstr;

// A figure of the process's status in KiB: "VmRSS" what it holds now, "VmHWM" its peak since
// the last ResetPeakResidentSet.
long StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Sets the peak to what the process holds now (Linux: "5" to clear_refs).
bool ResetPeakResidentSet() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

const std::string sysfsSample = std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs";
const std::string memorySample = std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
const std::string secret = "root:$6$not-for-a-capture:19000:0:99999:7:::\n";

// A machine that holds a file of every kind: the sysfs sample, with the old machine's device
// list and memory beside it.
struct HostileMachine {
    HostileMachine() {
        fs::copy(sysfsSample, machine, fs::copy_options::recursive);
        fs::copy(memorySample + "/ieee1394-devices", machine + "/ieee1394-devices");
        fs::copy(memorySample + "/memory", machine + "/memory", fs::copy_options::recursive);
        std::ofstream(outside, std::ios::binary) << secret;
        std::ofstream(machine + "/sysfs/bus/firewire/devices/fw1/pci-address") << "0000:05:04.0\n";
    }

    scratch::ScratchDirectory directory;
    std::string machine = directory.File("machine");
    std::string outside = directory.File("shadow");
};

// Every file kind a machine directory holds, with its read limit.
struct FileKind {
    const char* label;
    const char* relative;
    std::size_t limit;
};

const FileKind fileKinds[] = {
    {"device_list", layout::capturedDeviceList, layout::deviceListReadLimit},
    {"pci_dump", layout::capturedPciDump, layout::pciDumpReadLimit},
    {"memory_file", "memory/fd6ff000.bin", layout::memoryFileReadLimit},
    {"topology_map", layout::capturedTopologyMap, layout::topologyMapReadLimit},
    {"bus_reset_event", "dev/fw0/bus-reset.bin", layout::busResetEventBytes},
    {"node_topology_map", "dev/fw0/topology-map.bin", layout::topologyMapReadLimit},
    {"vendor_name", "sysfs/bus/firewire/devices/fw1/vendor_name", layout::attributeReadLimit},
    {"is_local", "sysfs/bus/firewire/devices/fw0/is_local", layout::attributeReadLimit},
    {"guid", "sysfs/bus/firewire/devices/fw1/guid", layout::attributeReadLimit},
    {"config_rom", "sysfs/bus/firewire/devices/fw1/config_rom", layout::configRomReadLimit},
    {"pci_address", "sysfs/bus/firewire/devices/fw1/pci-address", layout::attributeReadLimit},
};

enum class Plant { LinkOut, LinkToProc, LinkToDevZero, Fifo, Oversized };

struct HostileCase {
    FileKind kind;
    Plant plant;
    const char* reason;
};

std::string PlantLabel(Plant plant) {
    switch (plant) {
    case Plant::LinkOut:
        return "link_out";
    case Plant::LinkToProc:
        return "link_to_proc";
    case Plant::LinkToDevZero:
        return "link_to_dev_zero";
    case Plant::Fifo:
        return "fifo";
    case Plant::Oversized:
        return "oversized";
    }
    return "?";
}

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.kind.label << " " << PlantLabel(c.plant);
}

std::vector<HostileCase> HostileCases() {
    std::vector<HostileCase> cases;
    for (const FileKind& kind : fileKinds) {
        cases.push_back({kind, Plant::LinkOut, "resolves outside the captured"});
        cases.push_back({kind, Plant::LinkToProc, "resolves outside the captured"});
        cases.push_back({kind, Plant::LinkToDevZero, "resolves outside the captured"});
        cases.push_back({kind, Plant::Fifo, "a FIFO, not a regular file"});
        cases.push_back({kind, Plant::Oversized, "more than the"});
    }
    return cases;
}

class HostileFile : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFile, RefusesTheMachineAtOnceWithoutReadingIt) {
    const HostileCase& c = GetParam();
    HostileMachine hostile;
    // The sample machine itself is usable.
    ASSERT_NO_THROW(ReplayBackend{hostile.machine});

    const std::string path = hostile.machine + "/" + c.kind.relative;
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    switch (c.plant) {
    case Plant::LinkOut:
        fs::create_symlink(hostile.outside, path);
        break;
    case Plant::LinkToProc:
        fs::create_symlink("/proc/self/status", path);
        break;
    case Plant::LinkToDevZero:
        fs::create_symlink("/dev/zero", path);
        break;
    case Plant::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Plant::Oversized:
        // Sparse: one byte more than the kind holds, however large, costs no disk.
        std::ofstream(path, std::ios::binary).put('x');
        fs::resize_file(path, c.kind.limit + 1);
        break;
    }

    // A safety net only: a FIFO opened for reading would wait here for ever.
    alarm(30);
    const bool peakReset = ResetPeakResidentSet();
    const long before = StatusKiB("VmRSS");
    OrvError refused = ExpectOrvError([&] { ReplayBackend backend(hostile.machine); });
    const long peak = StatusKiB("VmHWM");
    alarm(0);
    EXPECT_TRUE(refused.Is(capturedMachineUnreadableKey));
    EXPECT_THAT(refused.GetDetail(), HasSubstr(c.kind.relative));
    EXPECT_THAT(refused.GetDetail(), HasSubstr(c.reason));
    if (peakReset && before > 0 && peak > 0) {
        constexpr long fewMiB = 4 * 1024;
        EXPECT_LT(peak - before, fewMiB) << "the refused file was read";
    }
    // So is every command of a component that names it, with the same reason.
    OrvError installed = ExpectOrvError([&] { CreateReplayBackend(hostile.machine); });
    EXPECT_EQ(installed.GetDetail(), refused.GetDetail());
}

INSTANTIATE_TEST_SUITE_P(EveryFileKind, HostileFile, testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.kind.label) + "_" +
                                    PlantLabel(param.param.plant);
                         });

TEST(HostileFile, LinksThatStayInsideAreFollowed) {
    HostileMachine hostile;
    const std::string entry = hostile.machine + "/sysfs/bus/firewire/devices/fw1";
    fs::rename(entry + "/vendor_name", hostile.machine + "/sysfs/vendor_name");
    fs::create_symlink("../../../../vendor_name", entry + "/vendor_name");
    fs::rename(hostile.machine + "/topology-map.bin", hostile.machine + "/dev/map");
    fs::create_symlink("dev/map", hostile.machine + "/topology-map.bin");
    EXPECT_NO_THROW(ReplayBackend{hostile.machine});

    // Inside the directory but outside its sysfs is no place for an attribute.
    fs::remove(entry + "/guid");
    fs::create_symlink("../../../../../dev/map", entry + "/guid");
    OrvError refused = ExpectOrvError([&] { ReplayBackend backend(hostile.machine); });
    EXPECT_THAT(refused.GetDetail(), HasSubstr("fw1/guid: it resolves outside the captured sysfs"));
}

// sysfs/ linked elsewhere (to /sys, or a copy outside) would answer with another machine's
// nodes, every attribute of which resolves inside the link's target.
TEST(HostileFile, ASysfsThatIsNotTheDirectorysOwnIsRefused) {
    HostileMachine hostile;
    const std::string elsewhere = hostile.directory.File("elsewhere");
    fs::rename(hostile.machine + "/sysfs", elsewhere);
    fs::create_directory_symlink(elsewhere, hostile.machine + "/sysfs");
    OrvError refused = ExpectOrvError([&] { ReplayBackend backend(hostile.machine); });
    EXPECT_TRUE(refused.Is(capturedMachineUnreadableKey));
    EXPECT_THAT(refused.GetDetail(), HasSubstr("sysfs: it resolves outside the captured machine"));
}

TEST(HostileFile, TwoNamesOfOneMemoryAddressAreRefused) {
    HostileMachine hostile;
    fs::copy(hostile.machine + "/memory/fd6ff000.bin", hostile.machine + "/memory/0fd6ff000.bin");
    OrvError refused = ExpectOrvError([&] { ReplayBackend backend(hostile.machine); });
    EXPECT_TRUE(refused.Is(capturedMachineUnreadableKey));
    EXPECT_THAT(refused.GetDetail(), HasSubstr("names the same address as"));
}

TEST(MachineDirectoryRead, ReadsWhatTheCheckAllowsAndNothingBeyondItsLimit) {
    HostileMachine hostile;
    const MachineDirectory directory(hostile.machine + "//");
    EXPECT_EQ(directory.Path(), hostile.machine);
    EXPECT_FALSE(directory.Read("absent", 16).has_value());
    EXPECT_FALSE(directory.Check("absent", 16).has_value());
    std::ofstream(hostile.machine + "/eight", std::ios::binary) << "12345678";
    EXPECT_EQ(directory.Read("eight", 8).value(), "12345678");
    EXPECT_EQ(directory.Check("eight", 8).value(), 8u);
    EXPECT_THAT(ExpectOrvError([&] { directory.Read("eight", 7); }).GetDetail(),
                HasSubstr("eight: 8 bytes, more than the 7"));
    fs::create_symlink("nowhere", hostile.machine + "/dangling");
    EXPECT_THAT(ExpectOrvError([&] { directory.Read("dangling", 7); }).GetDetail(),
                HasSubstr("dangling: a link that leads nowhere"));
    EXPECT_THAT(ExpectOrvError([&] { directory.Read("sysfs", 7); }).GetDetail(),
                HasSubstr("sysfs: a directory, not a regular file"));
}

} // namespace
