// The live backend, tested only in ways that are safe on any machine: PCI configuration space is
// only read, and /dev/mem only where opening it is known to fail. Physical memory reading is
// tested on a plain file that stands in for the memory device.
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/physical_memory.h"
#include "tests/support/error_support.h"
#include "tests/support/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using errorsupport::ExpectOrvError;
using testing::HasSubstr;

namespace {

// libpci must never write to the host's terminal, whatever the machine allows.
class Quiet {
public:
    Quiet() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    std::string Output() {
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
};

TEST(LivePci, ListingIsSortedAndSilentOrAnOrvError) {
    std::shared_ptr<HardwareBackend> backend = CreateLiveBackend();
    Quiet quiet;
    std::vector<PciFunctionInfo> functions;
    bool listed = false;
    try {
        functions = backend->ListPciFunctions();
        listed = true;
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Driver not loaded");
    }
    EXPECT_EQ(quiet.Output(), "");
    if (!listed)
        return;
    for (std::size_t i = 1; i < functions.size(); ++i) {
        const PciFunctionInfo& a = functions[i - 1];
        const PciFunctionInfo& b = functions[i];
        EXPECT_TRUE(a.address < b.address)
            << PciFunctionName(a.address) << " before " << PciFunctionName(b.address);
    }
}

// The machine's PCI functions, where it lets them be listed.
class LivePciListing : public testing::Test {
protected:
    void SetUp() override {
        try {
            functions = backend->ListPciFunctions();
        } catch (const OrvError& error) {
            GTEST_SKIP() << "no PCI access here: " << error.GetDetail();
        }
    }

    std::shared_ptr<HardwareBackend> backend = CreateLiveBackend();
    std::vector<PciFunctionInfo> functions;
};

TEST_F(LivePciListing, FirstWordOfAListedFunctionIsItsIdentity) {
    if (functions.empty())
        GTEST_SKIP() << "no PCI function listed here";
    // The function reads where the listing found it, whatever its domain.
    const PciFunctionInfo& f = functions.front();
    Quiet quiet;
    const std::uint32_t id = backend->PciConfigRead32(f.address, 0);
    EXPECT_EQ(quiet.Output(), "");
    EXPECT_EQ(id, static_cast<std::uint32_t>(f.deviceId) << 16 | f.vendorId)
        << FormatPciAddress(f.address);
}

// The CPU address of each region is the kernel's (its resource file), not what the BAR reads.
TEST_F(LivePciListing, BaseAddressesAreTheKernelsResources) {
    int compared = 0;
    for (const PciFunctionInfo& f : functions) {
        const std::string name =
            "/sys/bus/pci/devices/" + FormatPciAddress(f.address) + "/resource";
        std::ifstream resource(name);
        if (!resource.is_open())
            continue;
        for (std::size_t bar = 0; bar < f.baseAddresses.size(); ++bar) {
            unsigned long long start = 0, end = 0, flags = 0;
            if (!(resource >> std::hex >> start >> end >> flags))
                break;
            EXPECT_EQ(f.baseAddresses[bar] & ~0xFULL, start) << name << " BAR" << bar;
            ++compared;
        }
    }
    if (compared == 0)
        GTEST_SKIP() << "no resource file to compare with";
}

TEST(LivePci, AbsentFunctionRaisesNamingIt) {
    std::shared_ptr<HardwareBackend> backend = CreateLiveBackend();
    for (const PciFunctionInfo& f : [&] {
             try {
                 return backend->ListPciFunctions();
             } catch (const OrvError&) {
                 return std::vector<PciFunctionInfo>{};
             }
         }()) {
        if (f.address == PciAddress{0, 0xff, 0x1f, 7})
            GTEST_SKIP() << "ff:1f.7 exists here";
    }
    Quiet quiet;
    OrvError error = ExpectOrvError([&] { backend->PciConfigRead32({0, 0xff, 0x1f, 7}, 0); });
    EXPECT_EQ(quiet.Output(), "");
    EXPECT_EQ(error.GetMessage(), "Driver not loaded");
    EXPECT_THAT(error.GetDetail(), HasSubstr("PCI")); // the bus itself may be unreadable
}

// Without rights to /dev/mem (or without one) the system refuses physical memory: the
// distinct error that lets callers take another way.
TEST(LiveMemory, UnopenableDevMemIsARefusalNamingTheAddress) {
    if (geteuid() == 0 && access("/dev/mem", F_OK) == 0)
        GTEST_SKIP() << "root with a real /dev/mem: reading it here could disturb the machine";
    std::shared_ptr<HardwareBackend> backend = CreateLiveBackend();
    std::uint32_t value = 0;
    try {
        backend->CopyPhysicalMemory(&value, 0xfd6ff064, 4);
        ADD_FAILURE() << "no refusal";
    } catch (const PhysicalMemoryRefused& refused) {
        EXPECT_EQ(refused.GetMessage(), physicalMemoryRefusedKey.text);
        EXPECT_THAT(refused.GetDetail(), HasSubstr("0xfd6ff064 (4 bytes): /dev/mem: "));
    }
    try {
        backend->ReadPhysical32(0xfd6ff068);
        ADD_FAILURE() << "no refusal";
    } catch (const PhysicalMemoryRefused& refused) {
        EXPECT_THAT(refused.GetDetail(), HasSubstr("0xfd6ff068 (4 bytes): /dev/mem: "));
    }
}

TEST(LiveBackend, ModesAndPathsAreTheMachinesOwn) {
    std::shared_ptr<HardwareBackend> backend = CreateLiveBackend();
    EXPECT_EQ(backend->IsFactory(), 0);
    EXPECT_EQ(backend->IsDiagsCD(), 0);
    for (const char* path : {"/proc/bus/ieee1394/devices", "/sys/../etc/passwd", "relative"})
        EXPECT_EQ(backend->MapPath(path), path);
}

// Only names of FireWire character devices are opened, and only character devices are asked;
// nothing here reaches a real FireWire device.
TEST(LiveFirewire, RequestsGoOnlyToFirewireCharacterDevices) {
    std::shared_ptr<HardwareBackend> backend = CreateLiveBackend();
    const std::string regularFile = scratch::Path("regular-file");
    ASSERT_TRUE(std::ofstream(regularFile).good());
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/null", "/dev/null: not a FireWire character device"},
        {"/dev/mem", "/dev/mem: not a FireWire character device"},
        {regularFile, regularFile + ": not a FireWire character device"},
        {"/dev/fw", "/dev/fw: not a FireWire character device"},
        {"/dev/fw0x", "/dev/fw0x: not a FireWire character device"},
        {"/dev/fw/../null", "not a FireWire character device"},
        {"/dev/fw1234567890", "not a FireWire character device"},
        {"/dev/fw987654321", "/dev/fw987654321: No such file or directory"},
    };
    for (const auto& [path, detail] : cases) {
        OrvError error =
            ExpectOrvError([&, p = path] { backend->FirewireReadBlock(p, 0xFFFFF0001000ULL, 4); });
        EXPECT_EQ(error.GetMessage(), firewireRequestFailedKey.text);
        EXPECT_THAT(error.GetDetail(), HasSubstr(detail));
    }
    unlink(regularFile.c_str());
}

// ---- physical memory on a file standing in for /dev/mem ----

class MemoryImage : public testing::Test {
protected:
    void SetUp() override {
        path = scratch::Path("memory-image");
        pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Two pages; byte i holds i mod 251 so that every offset is recognisable.
        std::string bytes(2 * pageSize, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i % 251);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void TearDown() override { unlink(path.c_str()); }

    std::uint32_t Expected32(std::size_t offset) const {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<std::uint32_t>((offset + i) % 251);
        return value;
    }

    std::string path;
    std::size_t pageSize = 4096;
};

TEST_F(MemoryImage, CopiesAnyRangeAndLoadsAlignedWordsFromTheirPage) {
    PhysicalMemory memory(path);
    std::vector<unsigned char> bytes(pageSize + 8);
    memory.Copy(bytes.data(), 3, bytes.size()); // across the page boundary
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], (3 + i) % 251) << i;
    for (std::size_t offset :
         {std::size_t{0}, std::size_t{0x64}, pageSize - 4, pageSize + 0x68, 2 * pageSize - 4})
        EXPECT_EQ(memory.Read32(offset), Expected32(offset)) << offset;
}

TEST_F(MemoryImage, ReadsItCannotServeRaiseNamingTheAddress) {
    PhysicalMemory memory(path);
    std::vector<unsigned char> bytes(16);
    const std::uint64_t end = 2 * pageSize;
    struct Case {
        std::function<void()> read;
        std::string detail;
    };
    const Case cases[] = {
        {[&] { memory.Read32(0x66); }, "0x66 (4 bytes): not aligned to 4 bytes"},
        {[&] { memory.Read32(end); }, "beyond the end of " + path}, // no SIGBUS
        {[&] { memory.Copy(bytes.data(), end - 8, 16); }, "nothing beyond"},
        {[&] { memory.Copy(bytes.data(), UINT64_MAX - 4, 4); }, "Invalid argument"},
        {[&] { memory.Read32(UINT64_MAX - 3); }, "Invalid argument"},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no OrvError raised: " << c.detail;
        } catch (const PhysicalMemoryRefused& refused) {
            // Failures at an address are no refusal of physical memory as a whole.
            ADD_FAILURE() << "refused: " << refused.GetDetail();
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), "Physical memory cannot be read");
            EXPECT_THAT(error.GetDetail(), HasSubstr(c.detail));
        }
    }
    memory.Copy(bytes.data(), end, 0); // nothing asked, nothing read
}

TEST_F(MemoryImage, AbsentOrForbiddenDeviceIsARefusal) {
    const std::string absent = path + ".absent";
    const std::string forbidden = path + ".forbidden";
    std::ofstream(forbidden) << "x";
    chmod(forbidden.c_str(), 0);
    struct Case {
        std::string device;
        std::string detail;
        bool applies;
    };
    // Root opens any file, so an unreadable one shows nothing there.
    const Case cases[] = {
        {absent, "0x1000 (4 bytes): " + absent + ": No such file or directory", true},
        {forbidden, "0x1000 (4 bytes): " + forbidden + ": Permission denied", geteuid() != 0},
    };
    for (const Case& c : cases) {
        if (!c.applies)
            continue;
        const PhysicalMemory memory(c.device);
        for (const std::function<void()>& read :
             {std::function<void()>([&] { memory.Read32(0x1000); }), std::function<void()>([&] {
                  std::uint32_t value = 0;
                  memory.Copy(&value, 0x1000, 4);
              })}) {
            try {
                read();
                ADD_FAILURE() << "no refusal from " << c.device;
            } catch (const PhysicalMemoryRefused& refused) {
                EXPECT_EQ(refused.GetMessage(), "Physical memory access refused");
                EXPECT_THAT(refused.GetDetail(), HasSubstr(c.detail));
            }
        }
    }
    unlink(forbidden.c_str());
}

} // namespace
