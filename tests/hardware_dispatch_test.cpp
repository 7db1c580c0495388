/*
 * Checks that the free zul functions and CopyPhysicalMemory pass their work to whichever
 * HardwareBackend is installed, and that the live, default and refusing backends answer as callers
 * expect. A typical test sets answers on a ProgrammableBackend, calls a free function, then
 * compares the result and what the backend recorded: counters, lists of requests, hooks. The
 * installed backend is state shared by the whole process, even across threads, so the fixture
 * swaps its own in before a test and puts the earlier one back afterwards. Tests outside the
 * fixture build a backend and call its methods directly, leaving the installed one alone.
 */
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/programmable_backend.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Installs a programmable backend for one test and puts back whatever was there before.
class HardwareDispatchTest : public ::testing::Test {
protected:
    // Installing hands back the backend it replaces, so one call both saves and swaps. A test may
    // install others on its way without undoing them, because TearDown reinstates this saved one.
    void SetUp() override { previous = SetHardwareBackend(backend); }
    void TearDown() override { SetHardwareBackend(previous); }
    // GoogleTest builds a new fixture object for each test, so answers, hooks and counters start
    // afresh and no test sees what another one set.
    std::shared_ptr<ProgrammableBackend> backend = std::make_shared<ProgrammableBackend>();
    std::shared_ptr<HardwareBackend> previous;
};

TEST_F(HardwareDispatchTest, CallsReachTheInstalledBackend) {
    EXPECT_EQ(GetHardwareBackend(), backend);
    // The address reads domain, bus, device, function. Word 0 of configuration space carries the
    // device ID in its high half and the vendor ID in its low half, here 0x1234 and 0x104c.
    backend->SetPciWord({0, 2, 0, 0}, 0, 0x1234104c);
    backend->SetMemory32(0x1000, 0xAABBCCDD);
    backend->SetMemory(0x2000, {1, 2, 3});
    backend->SetCpu(3);
    backend->SetCpuAvailMask(0xF0);
    backend->SetFactory(1);
    backend->SetDiagsCD(2);
    backend->SetPath("/proc/bus/ieee1394/devices", "/captures/one/devices");
    // This entry gives device 0x8023 while word 0 of the same function says 0x1234: the listing is
    // an answer of its own and is not worked out from the configuration words.
    backend->AddPciFunction(PciFunctionInfo{{0, 2, 0, 0}, 0x104c, 0x8023, 0x0c, 0x00, 0x10});

    EXPECT_EQ(zulGetPciConfigDWORD(PciAddress{0, 2, 0, 0}, 0), 0x1234104cu);
    EXPECT_EQ(zulReadPhysicalDWORD(0x1000), 0xAABBCCDDu);
    unsigned char bytes[3] = {};
    CopyPhysicalMemory(bytes, 0x2000, 3);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(zulGetCurrentCPU(), 3);
    EXPECT_EQ(zulGetCpuAvailMask(), 0xF0u);
    // The call returns nothing to compare. Its arrival shows only in affinityCalls, checked at the
    // end.
    zulSetTaskAffinity(0x10);
    EXPECT_EQ(zulIsFactory(), 1);
    EXPECT_EQ(zulIsDiagsCD(), 2);
    EXPECT_EQ(zulMapPath("/proc/bus/ieee1394/devices"), "/captures/one/devices");
    // A path with no mapping comes back unchanged.
    EXPECT_EQ(zulMapPath("/sys/other"), "/sys/other");
    // ASSERT ends the test here if the list is empty, so the index on the next line stays in
    // range.
    ASSERT_EQ(zulListPciFunctions().size(), 1u);
    EXPECT_EQ(zulListPciFunctions()[0].deviceId, 0x8023);

    // The counters tell the kinds of access apart. Listing functions twice adds nothing to
    // pciReads, and the four bytes of the word read at 0x1000 are missing from memoryBytesRead,
    // which holds just the 3 bytes copied.
    EXPECT_EQ(backend->pciReads, 1);
    EXPECT_EQ(backend->register32Reads, 1);
    EXPECT_EQ(backend->memoryBytesRead, 3u);
    EXPECT_EQ(backend->cpuQueries, 1);
    EXPECT_EQ(backend->affinityCalls, (std::vector<std::uint64_t>{0x10}));
}

TEST_F(HardwareDispatchTest, UnsetAnswersRaiseErrors) {
    // Only 0x3000 and 0x3001 get a value, so a copy of four bytes must fail at 0x3002, the first
    // address without one, and the detail must name it.
    backend->SetMemory(0x3000, {1, 2});
    // The filler 9 differs from the stored 1 and 2, so a copy that wrote its first bytes before
    // failing would show.
    unsigned char bytes[4] = {9, 9, 9, 9};
    try {
        CopyPhysicalMemory(bytes, 0x3000, 4); // the last two bytes were never set
        ADD_FAILURE() << "read unset memory";
    } catch (const OrvError& error) {
        EXPECT_NE(error.GetDetail().find("0x3002"), std::string::npos) << error.GetDetail();
    }
    EXPECT_EQ(bytes[0], 9); // a failed copy leaves the buffer alone
    EXPECT_THROW(zulReadPhysicalDWORD(0x9000), OrvError);
}

// The same bus, device and function in two PCI domains are two functions; the call of old,
// which names no domain, reads the one in domain 0.
TEST_F(HardwareDispatchTest, ConfigurationReadsKeepTheDomainOfTheAddress) {
    backend->SetPciWord({0, 5, 4, 0}, 0, 0x8023104c);
    backend->SetPciWord({1, 5, 4, 0}, 0, 0x30441106);
    std::vector<std::uint16_t> domains;
    // The hook notes the domain each read arrives with, which shows what the dispatch passed on
    // and not merely which word came back.
    backend->onPciRead = [&domains](const PciAddress& address, std::uint8_t) {
        domains.push_back(address.domain);
    };
    EXPECT_EQ(zulGetPciConfigDWORD(PciAddress{1, 5, 4, 0}, 0), 0x30441106u);
    EXPECT_EQ(zulGetPciConfigDWORD(PciAddress{0, 5, 4, 0}, 0), 0x8023104cu);
    EXPECT_EQ(zulGetPciConfigDWORD(5, 4, 0, 0), 0x8023104cu);
    EXPECT_EQ(domains, (std::vector<std::uint16_t>{1, 0, 0}));
    try {
        // Bus 5, device 4, function 0 exists in domains 0 and 1. A lookup that ignored the domain
        // would return one of their words instead of raising.
        zulGetPciConfigDWORD(PciAddress{2, 5, 4, 0}, 0);
        ADD_FAILURE() << "read a function of an empty domain";
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetDetail(), "no PCI configuration word 0 at 0002:05:04.0");
    }
}

TEST_F(HardwareDispatchTest, HooksSeeEveryReadAndMayFailIt) {
    backend->SetPciWord({0, 0, 1, 0}, 4, 7);
    std::vector<int> seen;
    backend->onPciRead = [&seen](const PciAddress& address, std::uint8_t reg) {
        // Device and register are packed into one number: device 1 with register 4 gives 104, with
        // register 5 gives 105.
        seen.push_back(address.device * 100 + reg);
        if (reg == 5)
            throw OrvError("Driver not loaded", "injected", "");
    };
    EXPECT_EQ(zulGetPciConfigDWORD(PciAddress{0, 0, 1, 0}, 4), 7u);
    EXPECT_THROW(zulGetPciConfigDWORD(PciAddress{0, 0, 1, 0}, 5), OrvError);
    // No word is set at register 5, so finding 105 here also shows that the hook runs before a
    // missing word can raise.
    EXPECT_EQ(seen, (std::vector<int>{104, 105}));

    // The byte at 0x10 has a value, so the error below can come only from the hook.
    backend->SetMemory(0x10, {0});
    backend->onMemoryRead = [](std::uint64_t address, std::size_t) {
        if (address == 0x10)
            throw OrvError("Driver not loaded", "injected", "");
    };
    unsigned char byte = 0;
    EXPECT_THROW(CopyPhysicalMemory(&byte, 0x10, 1), OrvError);
}

TEST_F(HardwareDispatchTest, InstallingReturnsThePreviousBackend) {
    auto other = std::make_shared<ProgrammableBackend>();
    EXPECT_EQ(SetHardwareBackend(other), backend);
    EXPECT_EQ(GetHardwareBackend(), other);
    // Null brings the live machine back.
    EXPECT_EQ(SetHardwareBackend(nullptr), other);
    // After null the getter returns a real object, not null, and the second call below must return
    // that same object.
    std::shared_ptr<HardwareBackend> live = GetHardwareBackend();
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<ProgrammableBackend>(live), nullptr);
    EXPECT_EQ(GetHardwareBackend(), live);
}

// A call in progress keeps its backend alive while another thread replaces it.
TEST_F(HardwareDispatchTest, ReplacingWhileCallsRunIsSafe) {
    // The thread may ask before the loop below installs anything, so the fixture's own backend
    // also has to answer 1 or 2.
    backend->SetCpu(1);
    std::atomic<bool> stop{false};
    std::thread caller([&stop] {
        while (!stop.load()) {
            const int cpu = zulGetCurrentCPU();
            ASSERT_TRUE(cpu == 1 || cpu == 2) << cpu;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto next = std::make_shared<ProgrammableBackend>();
        next->SetCpu(1 + i % 2);
        // The swap drops the installed reference to the backend before it, and next lets go of its
        // own at the end of each pass. A call still running on that backend then depends on the
        // reference it took itself.
        SetHardwareBackend(next);
    }
    // The flag has to be set before the join, since the thread loops until it sees it.
    stop = true;
    caller.join();
}

TEST(LiveBackendTest, CpuCallsDescribeThisProcess) {
    std::shared_ptr<HardwareBackend> live = CreateLiveBackend();
    EXPECT_EQ(live->IsFactory(), 0);
    EXPECT_EQ(live->IsDiagsCD(), 0);
    EXPECT_EQ(live->MapPath("/proc/bus/ieee1394/devices"), "/proc/bus/ieee1394/devices");

    const std::uint64_t mask = live->GetCpuAvailMask();
    EXPECT_NE(mask, 0u);
    // Placement changes only the calling thread: do it on a thread of its own.
    std::thread placed([&live, mask] {
        // Keeps only the lowest set bit. For mask 1100 in binary, ~mask + 1 ends in 0100, and the
        // AND leaves 0100, the third processor.
        std::uint64_t lowest = mask & (~mask + 1);
        live->SetTaskAffinity(lowest);
        const int cpu = live->GetCurrentCPU();
        // Shifting a 64-bit value by 64 or more is undefined, so the range is asserted before the
        // shift below.
        ASSERT_LT(cpu, 64);
        EXPECT_EQ(std::uint64_t{1} << cpu, lowest);
        cpu_set_t set;
        CPU_ZERO(&set);
        // Process ID 0 means the calling thread. Asking the kernel directly checks the placement
        // without relying on the backend's own answer.
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
    });
    // The thread holds live by reference, so it must finish before this function returns; joining
    // here also puts the mask check after the placement.
    placed.join();
    EXPECT_EQ(live->GetCpuAvailMask(), mask); // the process is as it was
}

TEST_F(HardwareDispatchTest, FirewireRequestsAndPathPrefixesReachTheBackend) {
    backend->SetFirewireBlock("/dev/fw2", 0x1000, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(zulFirewireReadBlock("/dev/fw2", 0x1000, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // The block covers 0x1000 to 0x1007. Sixteen bytes asked from 0x1004 find four left, and the
    // answer is short instead of an error.
    EXPECT_EQ(zulFirewireReadBlock("/dev/fw2", 0x1004, 16),
              (std::vector<std::uint8_t>{5, 6, 7, 8}));
    EXPECT_THROW(zulFirewireReadBlock("/dev/fw1", 0x1000, 4), OrvError);
    // This offset lies four bytes before the block, so the request raises although the device is
    // known.
    EXPECT_THROW(zulFirewireReadBlock("/dev/fw2", 0x0ffc, 4), OrvError);
    // Two of the four requests raised, yet all are recorded: the record is made whether or not
    // there is an answer.
    EXPECT_EQ(backend->firewireReads.size(), 4u);
    backend->SetFirewireBusState("/dev/fw2", {7, 0xFFC1, 0xFFC0});
    const FirewireBusState state = zulGetFirewireBusState("/dev/fw2");
    EXPECT_EQ(state.generation, 7u);
    EXPECT_EQ(state.nodeId, 0xFFC1u);
    EXPECT_EQ(state.localNodeId, 0xFFC0u);
    EXPECT_THROW(zulGetFirewireBusState("/dev/fw1"), OrvError);
    EXPECT_EQ(backend->firewireBusStateQueries, (std::vector<std::string>{"/dev/fw2", "/dev/fw1"}));

    backend->SetPathPrefix("/sys/", "/captures/sysfs/");
    backend->SetPathPrefix("/sys/bus/firewire/", "/elsewhere/");
    backend->SetPath("/sys/bus/firewire/devices/fw0", "/exact");
    EXPECT_EQ(zulMapPath("/sys/class/x"), "/captures/sysfs/class/x");
    // Both prefixes match this path. The longer one is replaced and the rest, "devices", is kept.
    EXPECT_EQ(zulMapPath("/sys/bus/firewire/devices"), "/elsewhere/devices"); // the longest
    // An exact mapping wins over any matching prefix.
    EXPECT_EQ(zulMapPath("/sys/bus/firewire/devices/fw0"), "/exact");
    EXPECT_EQ(zulMapPath("/proc/other"), "/proc/other");
}

// A backend that knows nothing of FireWire answers as a machine without its devices.
class MinimalBackend : public ProgrammableBackend {
public:
    std::vector<std::uint8_t> FirewireReadBlock(const std::string& devicePath, std::uint64_t offset,
                                                std::size_t length) override {
        // The qualified name bypasses ProgrammableBackend's override and runs the base class's
        // default body, which is what the HardwareBackendDefaults test examines.
        return HardwareBackend::FirewireReadBlock(devicePath, offset, length);
    }
    FirewireBusState GetFirewireBusState(const std::string& devicePath) override {
        return HardwareBackend::GetFirewireBusState(devicePath);
    }
};

// Kernel files are read where the backend maps them, at most the bytes asked, and only when
// they are regular files: nothing a capture or a broken sysfs puts there makes the read wait.
TEST_F(HardwareDispatchTest, KernelFilesAreReadWhereTheBackendMapsThem) {
    const scratch::ScratchDirectory directory;
    const std::string& root = directory.Path();
    backend->SetPathPrefix("/sys/", root + "/");
    // 1100 bytes is more than the 1028 asked for below, so that read has to cut the file.
    std::ofstream(root + "/config_rom", std::ios::binary) << std::string(1100, 'r');
    std::ofstream(root + "/empty", std::ios::binary);
    mkdir((root + "/directory").c_str(), 0700);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. A
    // read that failed to refuse it could hang the test.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);

    EXPECT_EQ(zulReadKernelFile("/sys/config_rom", 1028), std::vector<std::uint8_t>(1028, 'r'));
    EXPECT_EQ(zulReadKernelFile("/sys/config_rom", 0).size(), 0u);
    EXPECT_TRUE(zulReadKernelFile("/sys/empty", 64).empty());
    // The expected details name the path the caller asked for, under /sys/, and not the scratch
    // file it was mapped to.
    const std::pair<const char*, const char*> refused[] = {
        {"/sys/absent", "/sys/absent: No such file or directory"},
        {"/sys/directory", "/sys/directory: not a regular file"},
        {"/sys/fifo", "/sys/fifo: not a regular file"},
    };
    for (const auto& [live, detail] : refused) {
        try {
            zulReadKernelFile(live, 64);
            ADD_FAILURE() << live << ": no error";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), hardwareReadFailedKey.text);
            EXPECT_EQ(error.GetDetail(), detail);
        }
    }
}

// A file larger than the read's first helping comes whole, up to the limit.
TEST_F(HardwareDispatchTest, LargeKernelFilesAreReadUpToTheLimit) {
    const scratch::ScratchDirectory directory;
    backend->SetPathPrefix("/sys/", directory.Path() + "/");
    std::ofstream(directory.File("big"), std::ios::binary) << std::string(200000, 'b');
    // The first limit, 1048576, exceeds the 200000 bytes in the file, so all of them come back;
    // the second, 150000, falls short and cuts it.
    EXPECT_EQ(zulReadKernelFile("/sys/big", 1 << 20), std::vector<std::uint8_t>(200000, 'b'));
    EXPECT_EQ(zulReadKernelFile("/sys/big", 150000), std::vector<std::uint8_t>(150000, 'b'));
}

// Directories, links and text attributes of the kernel's tree, too, are reached where the
// backend maps them: a path resolves only inside the machine's /sys/, an attribute is the file
// itself, never a link, and a FIFO reads as empty instead of waiting.
TEST_F(HardwareDispatchTest, KernelDirectoriesLinksAndAttributesAreReadWhereTheBackendMapsThem) {
    const scratch::ScratchDirectory directory;
    const std::string root = directory.File("sys");
    // A sibling of the mapped root, so a link leading here leaves the machine's /sys/.
    const std::string outside = directory.File("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/devices").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/devices/fw0").c_str(), 0700), 0);
    std::ofstream(root + "/devices/fw0/vendor_name") << "Linux Firewire\n";
    // A relative target is resolved from the directory holding the link, so fw0 leads to
    // devices/fw0 under the same root.
    ASSERT_EQ(symlink("devices/fw0", (root + "/fw0").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
    ASSERT_EQ(symlink("vendor_name", (root + "/devices/fw0/linked").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/devices/fw0/fifo").c_str(), 0600), 0);
    backend->SetPathPrefix("/sys/", root + "/");

    std::vector<std::string> names;
    ASSERT_TRUE(zulListKernelDirectory("/sys/devices/fw0", names));
    // Directory entries come in no fixed order, so they are sorted before the comparison. The
    // entries "." and ".." must not be among them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo", "linked", "vendor_name"}));
    EXPECT_FALSE(zulListKernelDirectory("/sys/absent", names));
    // The vector held three names from the listing before; a failed listing must empty it.
    EXPECT_TRUE(names.empty());

    // The result is written in the machine's terms, starting with /sys/, and not as the scratch
    // path it was resolved through.
    EXPECT_EQ(zulResolveSysfsPath("/sys/fw0"), "/sys/devices/fw0");
    EXPECT_EQ(zulResolveSysfsPath("/sys/fw0/vendor_name"), "/sys/devices/fw0/vendor_name");
    // A link that leaves the tree gives the same empty answer as a path that does not exist.
    EXPECT_EQ(zulResolveSysfsPath("/sys/away"), "");
    EXPECT_EQ(zulResolveSysfsPath("/sys/absent"), "");
    // Returns the target text as the link stores it, unresolved. Something that is not a link
    // gives an empty string.
    EXPECT_EQ(zulReadKernelLink("/sys/fw0"), "devices/fw0");
    EXPECT_EQ(zulReadKernelLink("/sys/devices"), "");

    std::string text;
    EXPECT_TRUE(zulReadKernelAttribute("/sys/devices/fw0/vendor_name", 64, text));
    EXPECT_EQ(text, "Linux Firewire\n");
    EXPECT_TRUE(zulReadKernelAttribute("/sys/devices/fw0/vendor_name", 5, text));
    EXPECT_EQ(text, "Linux");
    EXPECT_TRUE(zulReadKernelAttribute("/sys/devices/fw0/fifo", 64, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(zulReadKernelAttribute("/sys/devices/fw0/linked", 64, text));
    EXPECT_FALSE(zulReadKernelAttribute("/sys/devices/fw0/absent", 64, text));
    EXPECT_EQ(text, "");

    // A node file is read only where it lies inside sysfs with every link followed.
    std::ofstream(outside + "/config_rom") << "elsewhere";
    const std::vector<std::uint8_t> vendor = {'L', 'i', 'n', 'u', 'x'};
    // Unlike the attribute read, this one follows links: fw0 to devices/fw0, then linked to
    // vendor_name, whose first five bytes are returned.
    EXPECT_EQ(zulReadSysfsFile("/sys/fw0/linked", 5), vendor);
    // The file exists, but away leads out of the tree, so the answer is no value, just as for an
    // absent file. The FIFO below lies inside and raises instead.
    EXPECT_EQ(zulReadSysfsFile("/sys/away/config_rom", 64), std::nullopt);
    EXPECT_EQ(zulReadSysfsFile("/sys/devices/fw0/absent", 64), std::nullopt);
    EXPECT_THROW(zulReadSysfsFile("/sys/devices/fw0/fifo", 64), OrvError);
    // sysfs is where the backend maps it now: the tree outside becomes the inside.
    backend->SetPathPrefix("/sys/", outside + "/");
    const std::vector<std::uint8_t> elsewhere = {'e', 'l', 's', 'e'};
    EXPECT_EQ(zulReadSysfsFile("/sys/config_rom", 4), elsewhere);
    // The same path gave bytes before the remapping. The new root has no fw0, so nothing resolved
    // under the old one may be reused.
    EXPECT_EQ(zulReadSysfsFile("/sys/fw0/linked", 5), std::nullopt);
}

TEST(HardwareBackendDefaults, FirewireRequestsFailWithoutFirewireDevices) {
    MinimalBackend backend;
    try {
        backend.FirewireReadBlock("/dev/fw0", 0xFFFFF0001000ULL, 4);
        ADD_FAILURE() << "no error";
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), firewireRequestFailedKey.text);
        EXPECT_EQ(error.GetDetail(), "/dev/fw0: this machine has no FireWire character devices");
    }
    try {
        backend.GetFirewireBusState("/dev/fw0");
        ADD_FAILURE() << "no error";
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), firewireRequestFailedKey.text);
        EXPECT_EQ(error.GetDetail(), "/dev/fw0: this machine has no FireWire character devices");
    }
    // The refusal of physical memory is an OrvError of its own kind, with its own key.
    try {
        throw PhysicalMemoryRefused("0x0 (4 bytes): /dev/mem: Permission denied");
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Physical memory access refused");
        EXPECT_NE(dynamic_cast<const PhysicalMemoryRefused*>(&error), nullptr);
    }
}

// A machine that cannot be used refuses every call with its reason, so that no caller can
// mistake it for a machine without devices.
TEST(RefusingBackend, EveryCallRaisesTheReason) {
    const OrvError reason(capturedMachineUnreadableKey,
                          "/captures/bad/memory/x.bin: the name is not a hexadecimal address", "");
    std::shared_ptr<HardwareBackend> backend = CreateRefusingBackend(reason);
    unsigned char byte = 0;
    // Names are paired with calls so that one loop can apply the same checks to all of them. The
    // lambdas refer to backend and byte, which outlive the list.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"PciConfigRead32", [&] { backend->PciConfigRead32(PciAddress{}, 0); }},
        {"ListPciFunctions", [&] { backend->ListPciFunctions(); }},
        {"CopyPhysicalMemory", [&] { backend->CopyPhysicalMemory(&byte, 0, 1); }},
        {"ReadPhysical32", [&] { backend->ReadPhysical32(0); }},
        {"GetCurrentCPU", [&] { backend->GetCurrentCPU(); }},
        {"GetCpuAvailMask", [&] { backend->GetCpuAvailMask(); }},
        {"SetTaskAffinity", [&] { backend->SetTaskAffinity(1); }},
        {"IsFactory", [&] { backend->IsFactory(); }},
        {"IsDiagsCD", [&] { backend->IsDiagsCD(); }},
        {"MapPath", [&] { backend->MapPath("/proc/bus/ieee1394/devices"); }},
        {"FirewireReadBlock", [&] { backend->FirewireReadBlock("/dev/fw0", 0, 4); }},
        {"GetFirewireBusState", [&] { backend->GetFirewireBusState("/dev/fw0"); }},
    };
    for (const auto& [name, call] : calls) {
        // Adds the name of the call to any failure reported in this pass of the loop.
        SCOPED_TRACE(name);
        try {
            // Even calls that simply return on the live backend, such as IsFactory and MapPath,
            // must raise here, with both the message and the detail of the given reason.
            call();
            ADD_FAILURE() << "no error";
        } catch (const OrvError& error) {
            EXPECT_EQ(error.GetMessage(), reason.GetMessage());
            EXPECT_EQ(error.GetDetail(), reason.GetDetail());
        }
    }
}

} // namespace
