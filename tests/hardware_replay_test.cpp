// The replay backend: a captured machine read from a directory.
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/replay_backend.h"
#include "tests/support/error_support.h"
#include "tests/support/scratch_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using errorsupport::ExpectOrvError;
using testing::HasSubstr;

namespace {

// This capture has a PCI dump and physical memory but no entry for /dev/fw0; the next one has
// FireWire nodes but no memory. Tests pick the one whose gaps they need.
const std::string sampleMachine = std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus";
const std::string sysfsSampleMachine =
    std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs";
const std::string fixtureMachines = std::string(TC_SOURCE_DIR) + "/tests/fixtures/machines";

// The window is the value of BAR0 in the sample dump, and the buffer address is what the register
// at offset 0x64 of that window reads.
constexpr std::uint64_t registerWindow = 0xfd6ff000;
constexpr std::uint64_t selfIdBuffer = 0x1f7fe000;
// A header quadlet, then pairs of a packet and its bitwise inverse: ~0x807fcc56 is 0x7f8033a9, and
// ~0x8145cc5e is 0x7eba33a1.
const std::array<std::uint32_t, 5> recordedSelfIds = {0x0006f38b, 0x807fcc56, 0x7f8033a9,
                                                      0x8145cc5e, 0x7eba33a1};

// A captured machine of the test's own, in a directory removed afterwards.
class ScratchMachine {
public:
    // Creates one missing folder level at most, so deeper paths need their parents made
    // beforehand. The mkdir result is ignored because the folder often exists already. Writing a
    // name again replaces its contents.
    void Write(const std::string& name, const std::string& contents) const {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos)
            mkdir((path + "/" + name.substr(0, slash)).c_str(), 0755);
        std::ofstream(path + "/" + name, std::ios::binary) << contents;
    }
    // The file name carries the address in lowercase hexadecimal without a prefix: 0x1000 becomes
    // memory/1000.bin.
    void WriteMemory(std::uint64_t address, const std::vector<std::uint8_t>& bytes) const {
        char name[64];
        std::snprintf(name, sizeof name, "memory/%llx.bin",
                      static_cast<unsigned long long>(address));
        Write(name, std::string(bytes.begin(), bytes.end()));
    }

    // Has to precede path, which is initialised from it.
    scratch::ScratchDirectory directory;
    std::string path = directory.Path();
};

// A file that does not open gives an empty string, not an error.
std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string TiDump() {
    return Slurp(sampleMachine + "/pci.lspci");
}

// GoogleTest builds a new fixture for each test, so the read counters start at zero every time.
class SampleMachine : public testing::Test {
protected:
    ReplayBackend backend{sampleMachine};
};

// ---- PCI configuration space ----

struct PciWordCase {
    // Counts 32-bit words, not bytes: word 4 is byte offset 0x10, and word 15 covers bytes 60 to
    // 63.
    std::uint8_t reg;
    std::uint32_t value;
};

// GoogleTest finds this by the argument's type when it describes a case. The register is widened
// to unsigned because a uint8_t would print as a character, and the stream is set back to decimal
// afterwards.
void PrintTo(const PciWordCase& c, std::ostream* os) {
    *os << "word " << unsigned{c.reg} << " = 0x" << std::hex << c.value << std::dec;
}

class SamplePciWord : public SampleMachine, public testing::WithParamInterface<PciWordCase> {};

// The dump lists bytes in address order and the space is little-endian, so 4c 10 23 80 must read
// as 0x8023104c.
TEST_P(SamplePciWord, ComesFromTheDumpInHostOrder) {
    EXPECT_EQ(backend.PciConfigRead32({0, 5, 4, 0}, GetParam().reg), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(TiController, SamplePciWord,
                         testing::Values(PciWordCase{0, 0x8023104c},   // vendor, device
                                         PciWordCase{2, 0x0c001000},   // class, prog-if, revision
                                         PciWordCase{4, 0xfd6ff000},   // BAR0
                                         PciWordCase{5, 0xfd6f8000},   // BAR1
                                         PciWordCase{15, 0x0402010a}), // last word of 64 bytes
                         [](const testing::TestParamInfo<PciWordCase>& paramInfo) {
                             return "Word" + std::to_string(paramInfo.param.reg);
                         });

TEST_F(SampleMachine, WordsTheDumpDoesNotHoldOrAbsentFunctionsRaise) {
    struct Case {
        PciAddress address;
        std::uint8_t reg;
        const char* detail;
    };
    // Two failures are told apart: a function that is there but whose word was not captured, and a
    // function the dump does not have. Word 16 starts at byte 64, the first one missing.
    const Case cases[] = {
        {{0, 5, 4, 0}, 16, "PCI 05:04.0 word 16: cannot be read"}, // beyond the 64 bytes captured
        {{0, 5, 4, 0}, 255, "PCI 05:04.0 word 255: cannot be read"},
        {{0, 5, 4, 1}, 0, "PCI 05:04.1 word 0: no such function"},
        {{0, 0, 0, 0}, 0, "PCI 00:00.0 word 0: no such function"},
    };
    for (const Case& c : cases) {
        OrvError error = ExpectOrvError([&] { backend.PciConfigRead32(c.address, c.reg); });
        EXPECT_EQ(error.GetMessage(), "Driver not loaded");
        EXPECT_THAT(error.GetDetail(), HasSubstr(c.detail));
    }
    // Failed reads leave the counter alone.
    EXPECT_EQ(backend.PciWordsRead(), 0u);
}

TEST_F(SampleMachine, ListsTheOhciController) {
    // The class fields are the bytes of word 2: 0x0c001000 splits into base class 0x0c, subclass
    // 0x00, interface 0x10 and revision 0x00.
    const std::vector<PciFunctionInfo> functions = backend.ListPciFunctions();
    ASSERT_EQ(functions.size(), 1u);
    const PciFunctionInfo& ti = functions[0];
    EXPECT_EQ(FormatPciAddress(ti.address), "0000:05:04.0");
    EXPECT_EQ(ti.vendorId, 0x104c);
    EXPECT_EQ(ti.deviceId, 0x8023);
    EXPECT_EQ(ti.baseClass, 0x0c);
    EXPECT_EQ(ti.subClass, 0x00);
    EXPECT_EQ(ti.progIf, 0x10);
}

TEST(ReplayPci, ListsFunctionsInBusOrderWhateverTheDumpOrder) {
    ScratchMachine machine;
    // Cutting the heading line off leaves the register lines, which then serve under three other
    // headings. The order written is 0a:00.1, 00:1f.0, 0a:00.0, so a listing in file order would
    // fail the checks below.
    const std::string body = TiDump().substr(TiDump().find('\n') + 1);
    machine.Write("pci.lspci", "0a:00.1 Second\n" + body + "\n" + "00:1f.0 First\n" + body + "\n" +
                                   "0a:00.0 Middle\n" + body);
    ReplayBackend backend(machine.path);
    const std::vector<PciFunctionInfo> functions = backend.ListPciFunctions();
    ASSERT_EQ(functions.size(), 3u);
    EXPECT_EQ(FormatPciAddress(functions[0].address), "0000:00:1f.0");
    EXPECT_EQ(FormatPciAddress(functions[1].address), "0000:0a:00.0");
    EXPECT_EQ(FormatPciAddress(functions[2].address), "0000:0a:00.1");
}

// Each fixture machine's dump parses through libpci and says what its README promises.
struct FixtureCase {
    const char* name;
    // The raw register with its flag bits. In 0xfd6ff004 the 4 marks a 64-bit BAR whose upper half
    // is the next register; in 0x0000e801 the low 1 marks I/O space.
    std::uint32_t bar0;
    std::uint32_t bar1;
    // Zero in the no-adapter machine: its function has the FireWire class but not the OHCI
    // interface 0x10.
    std::uint8_t progIf;
};

void PrintTo(const FixtureCase& c, std::ostream* os) {
    *os << c.name;
}

class FixtureDump : public testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureDump, ParsesAndHoldsItsController) {
    ReplayBackend backend(fixtureMachines + "/" + GetParam().name);
    const std::vector<PciFunctionInfo> functions = backend.ListPciFunctions();
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_EQ(functions[0].baseClass, 0x0c);
    EXPECT_EQ(functions[0].subClass, 0x00);
    EXPECT_EQ(functions[0].progIf, GetParam().progIf);
    // The address comes from the listing and not from a constant, so a function in another PCI
    // domain is read under its own address.
    EXPECT_EQ(backend.PciConfigRead32(functions[0].address, 4), GetParam().bar0);
    EXPECT_EQ(backend.PciConfigRead32(functions[0].address, 5), GetParam().bar1);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, FixtureDump,
    testing::Values(FixtureCase{"one-port", 0xfd6ff000, 0xfd6f8000, 0x10},
                    FixtureCase{"bar64", 0xfd6ff004, 0x00000001, 0x10},
                    FixtureCase{"oversized-count", 0xfd6ff000, 0xfd6f8000, 0x10},
                    FixtureCase{"io-bar", 0x0000e801, 0xfd6f8000, 0x10},
                    FixtureCase{"no-adapter", 0xfd6ff000, 0xfd6f8000, 0x00},
                    FixtureCase{"no-devices", 0xfd6ff000, 0xfd6f8000, 0x10},
                    FixtureCase{"pci-domain-1", 0xfd6ff000, 0xfd6f8000, 0x10},
                    FixtureCase{"pci-domain-1-sysfs", 0xfd6ff000, 0xfd6f8000, 0x10}),
    [](const testing::TestParamInfo<FixtureCase>& paramInfo) {
        // Test names cannot hold a hyphen, so one-port becomes one_port.
        std::string name = paramInfo.param.name;
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });

// In a dump, libpci's base addresses are the registers themselves, flag bits kept and a 64-bit
// BAR's halves joined: the bus address, as no kernel mapped it.
TEST(FixtureDumpBases, AreTheBarsAsTheyRead) {
    // For bar64 the upper half 1 joins the lower 0xfd6ff004 into 0x1fd6ff004. The others keep
    // their single register, with the I/O flag still set in 0xe801.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"one-port", 0xfd6ff000},
        {"bar64", 0x1fd6ff004},
        {"io-bar", 0xe801},
    };
    for (const auto& [name, base] : cases) {
        ReplayBackend backend(fixtureMachines + "/" + name);
        const std::vector<PciFunctionInfo> functions = backend.ListPciFunctions();
        ASSERT_EQ(functions.size(), 1u) << name;
        EXPECT_EQ(functions[0].baseAddresses[0], base) << name;
    }
}

// The register windows and self-ID buffers of the fixtures are where their registers say.
TEST(FixtureMemory, RegistersPointAtTheirSelfIdData) {
    struct Case {
        const char* name;
        std::uint64_t window;
        std::uint32_t count;
        std::uint32_t firstPacket;
    };
    // The window is the base address without its flag bits, so bar64's 0x1fd6ff004 gives
    // 0x1fd6ff000. The count is the whole register at offset 0x68, not yet a number of quadlets.
    const Case cases[] = {{"one-port", registerWindow, 0x0006000c, 0x807fcc42},
                          {"bar64", 0x1fd6ff000, 0x00060014, 0x807fcc56},
                          {"oversized-count", registerWindow, 0x000607fc, 0x807fcc56}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayBackend backend(fixtureMachines + "/" + c.name);
        const std::uint32_t count = backend.ReadPhysical32(c.window + 0x68);
        EXPECT_EQ(count, c.count);
        const std::uint32_t buffer = backend.ReadPhysical32(c.window + 0x64);
        EXPECT_EQ(buffer, selfIdBuffer);
        // The size field is bits 2 to 10 and counts quadlets. 0x00060014 gives 5, 0x0006000c gives
        // 3, and 0x000607fc gives the largest value, 511.
        const std::size_t quadlets = (count >> 2) & 0x1ff;
        std::vector<std::uint32_t> data(quadlets);
        // Copies as much as the register claims, so this also proves that the capture holds all of
        // it: 2044 bytes for the oversized count.
        backend.CopyPhysicalMemory(data.data(), buffer, quadlets * 4);
        EXPECT_EQ(data[0], recordedSelfIds[0]);
        EXPECT_EQ(data[1], c.firstPacket);
        // Quadlet 0 is the header, so the pairs start at 1. With 5 quadlets the loop checks 1
        // against 2 and 3 against 4; the bound keeps i + 1 inside the data.
        for (std::size_t i = 1; i + 1 < quadlets; i += 2)
            EXPECT_EQ(data[i + 1], ~data[i]) << "quadlet " << i;
    }
}

TEST(ReplayPci, BrokenDumpsRaiseWithoutPrinting) {
    const std::string longLine(300, 'x');
    // In the second dump the row starts at 0xfff, which is 4095. Its first byte still fits and its
    // second would be byte 4096.
    const std::string cases[] = {
        "05:04.0 " + longLine + "\n00: 4c 10 23 80\n", // longer than libpci's line buffer
        "05:04.0 x\nfff: 4c 10 23 80\n",               // beyond 4096 bytes of space
    };
    for (const std::string& dump : cases) {
        ScratchMachine machine;
        machine.Write("pci.lspci", dump);
        // Built outside the error checks: a broken dump does not stop the machine from opening and
        // is reported by the PCI calls themselves.
        ReplayBackend backend(machine.path);
        // Both streams are captured around the two calls, since a parser message must reach the
        // caller as an OrvError and leave nothing on the terminal.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        OrvError listing = ExpectOrvError([&] { backend.ListPciFunctions(); });
        OrvError word = ExpectOrvError([&] { backend.PciConfigRead32({0, 5, 4, 0}, 0); });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_THAT(listing.GetDetail(), HasSubstr("libpci: dump:"));
        EXPECT_THAT(word.GetDetail(), HasSubstr(machine.path + "/pci.lspci"));
    }
}

TEST(ReplayPci, MachineWithoutDumpHasNoReadableBus) {
    ScratchMachine machine;
    // The constructor accepts a directory with nothing in it. The missing dump shows only when the
    // bus is listed.
    ReplayBackend backend(machine.path);
    testing::internal::CaptureStderr();
    OrvError error = ExpectOrvError([&] { backend.ListPciFunctions(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error.GetMessage(), "Driver not loaded");
    EXPECT_THAT(error.GetDetail(), HasSubstr("Cannot open"));
}

// ---- physical memory ----

TEST_F(SampleMachine, RegistersAndSelfIdBufferReadAsCaptured) {
    EXPECT_EQ(backend.ReadPhysical32(registerWindow + 0x64), selfIdBuffer);
    EXPECT_EQ(backend.ReadPhysical32(registerWindow + 0x68), 0x00060014u);
    std::array<std::uint32_t, 5> selfIds{};
    backend.CopyPhysicalMemory(selfIds.data(), selfIdBuffer, sizeof selfIds);
    EXPECT_EQ(selfIds, recordedSelfIds);
    // 4 + 4 + 20 = 28 bytes. Both kinds of read add to the bytes, but only ReadPhysical32 counts
    // as a register read, hence 2 below.
    EXPECT_EQ(backend.BytesRead(), 4u + 4u + sizeof selfIds);
    EXPECT_EQ(backend.RegisterReads(), 2u);
}

TEST_F(SampleMachine, ReadsNotWhollyCapturedRaiseNamingTheAddress) {
    struct Case {
        std::uint64_t address;
        std::size_t count;
        const char* detail;
    };
    // The detail names the request and then the first byte that is missing. The buffer holds 20
    // bytes, so 8 bytes from offset 16 fail at offset 20, 0x1f7fe014. The last address would wrap
    // past zero and is refused before any lookup could mislead.
    const Case cases[] = {
        {0x0, 4, "0x0 (4 bytes): nothing captured at 0x0"},
        {selfIdBuffer + 16, 8, "0x1f7fe010 (8 bytes): nothing captured at 0x1f7fe014"}, // end
        {selfIdBuffer - 4, 8, "0x1f7fdffc (8 bytes): nothing captured at 0x1f7fdffc"},  // start
        {registerWindow + 0x7fc, 8, "0xfd6ff7fc (8 bytes)"},
        {registerWindow, 0x100000, "0xfd6ff000 (1048576 bytes)"}, // the 1 MiB of old
        {UINT64_MAX - 1, 4, "runs past the end of the address space"},
    };
    for (const Case& c : cases) {
        // The fill pattern shows whether a failed copy touched its destination. A read that starts
        // inside the capture and leaves it must write nothing at all, not the part that was found.
        std::vector<std::uint8_t> destination(c.count, 0xa5);
        OrvError error = ExpectOrvError(
            [&] { backend.CopyPhysicalMemory(destination.data(), c.address, c.count); });
        EXPECT_EQ(error.GetMessage(), "Physical memory cannot be read");
        EXPECT_THAT(error.GetDetail(), HasSubstr(c.detail));
        EXPECT_EQ(destination, std::vector<std::uint8_t>(c.count, 0xa5)) << "partly written";
    }
    EXPECT_EQ(backend.BytesRead(), 0u);
}

TEST_F(SampleMachine, RegisterReadsMustBeAlignedAndCaptured) {
    // The first address lies inside the captured window, so only its alignment can be the reason.
    // The other two are aligned and sit just past the end of their files.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {registerWindow + 0x66, "0xfd6ff066 (4 bytes): not aligned to 4 bytes"},
        {registerWindow + 0x800, "0xfd6ff800 (4 bytes): nothing captured"},
        {selfIdBuffer + 20, "0x1f7fe014 (4 bytes): nothing captured"},
    };
    for (const auto& [address, detail] : cases) {
        // The address is copied into the lambda under a new name because C++17 does not let a
        // lambda capture a structured binding directly.
        OrvError error = ExpectOrvError([&, a = address] { backend.ReadPhysical32(a); });
        EXPECT_THAT(error.GetDetail(), HasSubstr(detail));
    }
    EXPECT_EQ(backend.RegisterReads(), 0u);
}

TEST(ReplayMemory, AdjacentFilesServeOneReadAndGapsDoNot) {
    ScratchMachine machine;
    // The files cover 0x1000 to 0x1003 and 0x1004 to 0x1007 without a break; the third starts at
    // 0x1009 and leaves 0x1008 as the hole.
    machine.WriteMemory(0x1000, {1, 2, 3, 4});
    machine.WriteMemory(0x1004, {5, 6, 7, 8});
    machine.WriteMemory(0x1009, {10});
    machine.Write("memory/README", "notes beside the captures are ignored");
    ReplayBackend backend(machine.path);

    std::array<std::uint8_t, 8> bytes{};
    // The copy starts in the middle of the first file and ends with the second. The two trailing
    // zeros are array elements beyond the 6 bytes asked for.
    backend.CopyPhysicalMemory(bytes.data(), 0x1002, 6);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{3, 4, 5, 6, 7, 8, 0, 0}));
    // Bytes 05 06 07 08 in address order, read as a little-endian word.
    EXPECT_EQ(backend.ReadPhysical32(0x1004), 0x08070605u);
    OrvError gap = ExpectOrvError([&] { backend.CopyPhysicalMemory(bytes.data(), 0x1006, 4); });
    EXPECT_THAT(gap.GetDetail(), HasSubstr("nothing captured at 0x1008"));
}

TEST(ReplayMemory, MisnamedOrOverlappingFilesRejectTheMachine) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        const char* detail;
    };
    // A .bin name has to be bare hexadecimal, so even a 0x prefix is refused. 1000.bin with four
    // bytes reaches 0x1003, where the next file starts. The last file puts its second byte beyond
    // the highest address.
    const Case cases[] = {
        {{{"memory/registers.bin", "x"}}, "registers.bin: the name is not a hexadecimal address"},
        {{{"memory/0x1000.bin", "x"}}, "0x1000.bin: the name is not a hexadecimal address"},
        {{{"memory/1000.bin", "abcd"}, {"memory/1003.bin", "x"}}, "1003.bin overlaps"},
        {{{"memory/ffffffffffffffff.bin", "ab"}}, "past the end of the address space"},
    };
    for (const Case& c : cases) {
        ScratchMachine machine;
        for (const auto& [name, contents] : c.files)
            machine.Write(name, contents);
        // Construction itself must throw: these faults reject the whole machine, not just a read
        // that happens to touch the file.
        OrvError error = ExpectOrvError([&] { ReplayBackend backend(machine.path); });
        EXPECT_EQ(error.GetMessage(), "Captured machine cannot be read");
        EXPECT_THAT(error.GetDetail(), HasSubstr(c.detail));
    }
}

TEST(ReplayMemory, FilesAreReadWhenFirstNeededAndThenKept) {
    ScratchMachine machine;
    machine.WriteMemory(0x2000, {0x11, 0x22, 0x33, 0x44});
    // The backend is built while the old bytes are there. Seeing the new ones in the first read
    // proves that construction did not load the contents.
    ReplayBackend backend(machine.path);
    machine.WriteMemory(0x2000, {0x55, 0x66, 0x77, 0x88}); // before the first read
    EXPECT_EQ(backend.ReadPhysical32(0x2000), 0x88776655u);
    machine.WriteMemory(0x2000, {0, 0, 0, 0}); // after it: the capture stays as first read
    EXPECT_EQ(backend.ReadPhysical32(0x2000), 0x88776655u);
}

TEST(ReplayMemory, MachineWithoutMemoryRefusesItAndAnEmptyFolderDoesNot) {
    ReplayBackend withoutMemory(sysfsSampleMachine);
    // A recognisable value, so a refused copy that still wrote to it would show below.
    std::uint32_t value = 0xa5a5a5a5;
    const std::function<void()> reads[] = {
        [&] { withoutMemory.ReadPhysical32(registerWindow + 0x68); },
        [&] { withoutMemory.CopyPhysicalMemory(&value, selfIdBuffer, sizeof value); },
    };
    // The exact exception type matters here: a caller can tell a machine that gives no memory at
    // all from one that lacks a single address. Any other exception type escapes and fails the
    // test.
    for (const auto& read : reads) {
        try {
            read();
            ADD_FAILURE() << "no refusal";
        } catch (const PhysicalMemoryRefused& refused) {
            EXPECT_EQ(refused.GetMessage(), physicalMemoryRefusedKey.text);
            EXPECT_THAT(refused.GetDetail(), HasSubstr("captured without physical memory"));
        }
    }
    EXPECT_EQ(value, 0xa5a5a5a5u);
    EXPECT_EQ(withoutMemory.BytesRead(), 0u);

    ScratchMachine empty;
    // The folder's presence is what counts. Empty, it stands for memory of which nothing was
    // captured, so a read gives the ordinary error for its address.
    mkdir((empty.path + "/memory").c_str(), 0755);
    ReplayBackend backend(empty.path);
    try {
        backend.ReadPhysical32(0x1000);
        // Handlers are tried in order, so the refusal is named before OrvError and cannot pass for
        // the ordinary error.
        ADD_FAILURE() << "no error";
    } catch (const PhysicalMemoryRefused&) {
        ADD_FAILURE() << "an empty memory folder refused memory";
    } catch (const OrvError& error) {
        EXPECT_THAT(error.GetDetail(), HasSubstr("nothing captured at 0x1000"));
    }
}

// ---- FireWire requests ----

constexpr std::uint64_t topologyMap = 0xFFFFF0001000ULL;
// In bus byte order, most significant byte first. The last eight bytes are the two packets of
// recordedSelfIds, here without their inverses.
const std::vector<std::uint8_t> sampleMap = {0x00, 0x04, 0xc2, 0x01, 0x00, 0x00, 0x00,
                                             0x06, 0x00, 0x02, 0x00, 0x02, 0x80, 0x7f,
                                             0xcc, 0x56, 0x81, 0x45, 0xcc, 0x5e};

TEST(ReplayFirewire, LocalNodeAnswersFromTheCapturedTopologyMap) {
    ReplayBackend backend(sysfsSampleMachine);
    EXPECT_EQ(backend.FirewireReadBlock("/dev/fw0", topologyMap, 4),
              std::vector<std::uint8_t>(sampleMap.begin(), sampleMap.begin() + 4));
    EXPECT_EQ(backend.FirewireReadBlock("/dev/fw0", topologyMap, 20), sampleMap);
    EXPECT_EQ(backend.FirewireReadBlock("/dev/fw0", topologyMap + 12, 8),
              std::vector<std::uint8_t>(sampleMap.begin() + 12, sampleMap.end()));
    // Beyond the captured bytes the answer is short, as far as the file goes.
    EXPECT_EQ(backend.FirewireReadBlock("/dev/fw0", topologyMap + 16, 64),
              std::vector<std::uint8_t>(sampleMap.begin() + 16, sampleMap.end()));
    // The last quadlet of the 1 KiB map is a valid address beyond the captured bytes, so the
    // answer is empty and not an address error.
    EXPECT_TRUE(backend.FirewireReadBlock("/dev/fw0", topologyMap + 0x3fc, 4).empty());
    // The empty answer counts as a request too.
    EXPECT_EQ(backend.FirewireRequests(), 5u);
}

TEST(ReplayFirewire, OtherRequestsFailAsTheBusAnswersThem) {
    ReplayBackend backend(sysfsSampleMachine);
    struct Case {
        const char* device;
        std::uint64_t offset;
        std::size_t length;
        const char* detail;
    };
    // Device names are checked before anything is looked up: digits alone may follow /dev/fw. A
    // request must then lie wholly inside the 0x400 bytes of the map, start on a quadlet and span
    // whole quadlets. From offset 0x3fc, 4 bytes fit but 8 do not.
    const Case cases[] = {
        {"/dev/fw1", topologyMap, 4,
         "/dev/fw1: address error (the capture holds the topology "
         "map of the local node only)"},
        {"/dev/fw7", topologyMap, 4, "/dev/fw7: No such file or directory"},
        {"/dev/fw", topologyMap, 4, "not a FireWire character device"},
        {"/dev/fw0x", topologyMap, 4, "not a FireWire character device"},
        {"/dev/fw/../fw0", topologyMap, 4, "not a FireWire character device"},
        {"/dev/mem", topologyMap, 4, "not a FireWire character device"},
        {"/dev/fw0", topologyMap - 4, 4, "address error"},
        {"/dev/fw0", topologyMap + 0x400, 4, "address error"},
        {"/dev/fw0", topologyMap + 0x3fc, 8, "address error"},
        {"/dev/fw0", topologyMap + 2, 4, "address error"},
        {"/dev/fw0", topologyMap, 6, "address error"},
        {"/dev/fw0", 0xFFFFF0000400ULL, 4, "address error"}, // the configuration ROM
    };
    for (const Case& c : cases) {
        OrvError error =
            ExpectOrvError([&] { backend.FirewireReadBlock(c.device, c.offset, c.length); });
        EXPECT_EQ(error.GetMessage(), firewireRequestFailedKey.text);
        EXPECT_THAT(error.GetDetail(), HasSubstr(c.detail)) << c.device;
    }

    ScratchMachine withoutMap;
    std::filesystem::create_directories(withoutMap.path + "/sysfs/bus/firewire/devices/fw0");
    // is_local makes this node the local one, so the request gets as far as the map file and the
    // error can name it.
    withoutMap.Write("sysfs/bus/firewire/devices/fw0/is_local", "1\n");
    ReplayBackend incomplete(withoutMap.path);
    OrvError missing =
        ExpectOrvError([&] { incomplete.FirewireReadBlock("/dev/fw0", topologyMap, 4); });
    EXPECT_THAT(missing.GetDetail(), HasSubstr("no topology-map.bin captured"));
    // This machine has no FireWire node entries, so the same device fails as one that does not
    // exist.
    ReplayBackend old(sampleMachine);
    OrvError none = ExpectOrvError([&] { old.FirewireReadBlock("/dev/fw0", topologyMap, 4); });
    EXPECT_THAT(none.GetDetail(), HasSubstr("/dev/fw0: No such file or directory"));
}

// A capture from a kernel without is_local: what GET_INFO answered on each node.
TEST(ReplayFirewire, BusStateIsTheCapturedBusResetEvent) {
    ReplayBackend backend(fixtureMachines + "/sysfs-without-is-local");
    // A node is the local one when both ids in its event agree: 0xFFC0 twice for fw0. For fw1 they
    // are 0xFFC1 and 0xFFC0, so its map request is refused.
    const FirewireBusState local = backend.GetFirewireBusState("/dev/fw0");
    EXPECT_EQ(local.generation, 6u);
    EXPECT_EQ(local.nodeId, 0xFFC0u);
    EXPECT_EQ(local.localNodeId, 0xFFC0u);
    const FirewireBusState disk = backend.GetFirewireBusState("/dev/fw1");
    EXPECT_EQ(disk.nodeId, 0xFFC1u);
    EXPECT_EQ(disk.localNodeId, 0xFFC0u);
    // Only the node that the event names local answers the map.
    EXPECT_EQ(backend.FirewireReadBlock("/dev/fw0", topologyMap, 20), sampleMap);
    EXPECT_THAT(
        ExpectOrvError([&] { backend.FirewireReadBlock("/dev/fw1", topologyMap, 4); }).GetDetail(),
        HasSubstr("/dev/fw1: address error"));

    // A node entry without its event: nothing answers for it.
    ScratchMachine withoutEvents;
    std::filesystem::create_directories(withoutEvents.path + "/sysfs/bus/firewire/devices/fw0");
    // Opening succeeds without the event. The error names the missing file only where the node has
    // an entry; fw7 has none and gets the plain message.
    ReplayBackend today(withoutEvents.path);
    OrvError notCaptured = ExpectOrvError([&] { today.GetFirewireBusState("/dev/fw0"); });
    EXPECT_EQ(notCaptured.GetMessage(), firewireRequestFailedKey.text);
    EXPECT_THAT(notCaptured.GetDetail(),
                HasSubstr("/dev/fw0: No such file or directory (no dev/fw0/bus-reset.bin "
                          "captured)"));
    EXPECT_THAT(ExpectOrvError([&] { today.GetFirewireBusState("/dev/fw7"); }).GetDetail(),
                HasSubstr("/dev/fw7: No such file or directory"));

    // 40 bytes, the whole struct, is not what GET_INFO writes: the machine is refused at once;
    // 30 bytes are a cut event, refused when it is asked for.
    ScratchMachine padded;
    std::filesystem::create_directories(padded.path + "/sysfs/bus/firewire/devices/fw0");
    std::filesystem::create_directories(padded.path + "/dev/fw0");
    padded.Write("dev/fw0/bus-reset.bin", std::string(40, '\0'));
    OrvError size = ExpectOrvError([&] { ReplayBackend wrong(padded.path); });
    EXPECT_EQ(size.GetMessage(), "Captured machine cannot be read");
    EXPECT_THAT(size.GetDetail(), HasSubstr("bus-reset.bin: 40 bytes, more than the 36"));
    // Replaces the 40 bytes, so the same directory now opens and the fault waits for the call that
    // needs the event.
    padded.Write("dev/fw0/bus-reset.bin", std::string(30, '\0'));
    ReplayBackend cut(padded.path);
    OrvError shortEvent = ExpectOrvError([&] { cut.GetFirewireBusState("/dev/fw0"); });
    EXPECT_EQ(shortEvent.GetMessage(), "Captured machine cannot be read");
    EXPECT_THAT(shortEvent.GetDetail(), HasSubstr("bus-reset.bin: 30 bytes, not the 36"));
}

// ---- paths, modes, CPUs ----

TEST_F(SampleMachine, MapsKernelPathsIntoTheDirectoryAndNothingOutOfIt) {
    // Paths outside the capture all map to this one name instead of raising, so that opening the
    // result fails as it would for a missing file.
    const std::string notCaptured = sampleMachine + "/.not-captured";
    // Any component that is exactly two dots is turned away, even in /sys/bus/.. which would stay
    // inside. The prefixes need their slash, so /sys alone is not mapped, and a relative path
    // never is.
    const std::pair<const char*, std::string> cases[] = {
        {"/proc/bus/ieee1394/devices", sampleMachine + "/ieee1394-devices"},
        {"/sys/bus/firewire/devices/fw0", sampleMachine + "/sysfs/bus/firewire/devices/fw0"},
        {"/sys/", sampleMachine + "/sysfs/"},
        {"/dev/fw0", sampleMachine + "/dev/fw0"},
        {"/sys/..hidden", sampleMachine + "/sysfs/..hidden"}, // not a parent component
        {"/sys/../../etc/passwd", notCaptured},
        {"/dev/fw/../../../etc/shadow", notCaptured},
        {"/sys/bus/..", notCaptured},
        {"/proc/bus/ieee1394/../../../etc/passwd", notCaptured},
        {"/etc/passwd", notCaptured},
        {"/proc/bus/pci/devices", notCaptured},
        {"/sys", notCaptured},
        {"proc/bus/ieee1394/devices", notCaptured},
        {"", notCaptured},
    };
    for (const auto& [live, mapped] : cases)
        EXPECT_EQ(backend.MapPath(live), mapped) << live;
    struct stat status {};
    // The placeholder must not exist, or every unmapped path would open it.
    EXPECT_NE(stat(notCaptured.c_str(), &status), 0);
}

TEST(ReplayKernelFiles, ComeFromTheCaptureAndNeverFromOutsideIt) {
    ScratchMachine machine;
    const std::string node = machine.path + "/sysfs/bus/firewire/devices/fw1";
    std::filesystem::create_directories(node);
    std::ofstream(node + "/config_rom", std::ios::binary) << std::string("\x34\x39\x33\x31", 4);
    const scratch::ScratchDirectory elsewhere;
    const std::string outside = elsewhere.File("not-captured");
    std::ofstream(outside, std::ios::binary) << "not captured";
    // One link leaves the directory and one stays inside it. Only the place a link resolves to
    // decides, not the fact that it is a link.
    std::filesystem::create_symlink(outside, node + "/escape");
    std::filesystem::create_symlink("config_rom", node + "/inside");
    ReplayBackend backend(machine.path);

    const std::vector<std::uint8_t> rom =
        backend.ReadKernelFile("/sys/bus/firewire/devices/fw1/config_rom", 1028);
    // The size argument is an upper limit: 1028 asked, 4 bytes in the file, 4 returned. Below, a
    // limit of 2 cuts the same file to 2 bytes, which makes 6 in the counter.
    EXPECT_EQ(rom, (std::vector<std::uint8_t>{0x34, 0x39, 0x33, 0x31}));
    EXPECT_EQ(backend.ReadKernelFile("/sys/bus/firewire/devices/fw1/inside", 2).size(), 2u);
    EXPECT_EQ(backend.KernelFileBytesRead(), 6u);

    OrvError escaped =
        ExpectOrvError([&] { backend.ReadKernelFile("/sys/bus/firewire/devices/fw1/escape", 64); });
    EXPECT_EQ(escaped.GetMessage(), hardwareReadFailedKey.text);
    EXPECT_EQ(escaped.GetDetail(),
              "/sys/bus/firewire/devices/fw1/escape: resolves outside the captured machine");
    OrvError absent =
        ExpectOrvError([&] { backend.ReadKernelFile("/sys/bus/firewire/devices/fw2/guid", 64); });
    EXPECT_EQ(absent.GetDetail(), "/sys/bus/firewire/devices/fw2/guid: No such file or directory");
    // A path the capture does not map is not read, even where the live machine has it.
    ExpectOrvError([&] { backend.ReadKernelFile("/etc/hostname", 64); });
    // Unchanged from before: none of the three failed reads added to it.
    EXPECT_EQ(backend.KernelFileBytesRead(), 6u);
}

TEST(ReplayPaths, MissingDeviceListMapsToAPathThatDoesNotOpen) {
    ReplayBackend backend(fixtureMachines + "/no-devices");
    const std::string mapped = backend.MapPath("/proc/bus/ieee1394/devices");
    // Mapping gives the name without looking whether the file exists; the failure comes when it is
    // opened.
    EXPECT_EQ(mapped, fixtureMachines + "/no-devices/ieee1394-devices");
    EXPECT_FALSE(std::ifstream(mapped).is_open());
}

TEST(ReplayModes, FactoryAndDiagsCdFollowTheirFiles) {
    ScratchMachine machine;
    ReplayBackend backend(machine.path + "/"); // a trailing slash names the same directory
    // Both files are created after the backend, so the flags have to be looked up on each call.
    // Their presence alone sets them, as the contents are empty.
    EXPECT_EQ(backend.IsFactory(), 0);
    EXPECT_EQ(backend.IsDiagsCD(), 0);
    machine.Write("factory", "");
    EXPECT_EQ(backend.IsFactory(), 1);
    EXPECT_EQ(backend.IsDiagsCD(), 0);
    machine.Write("diagscd", "");
    EXPECT_EQ(backend.IsDiagsCD(), 1);
    // The slash given to the constructor must not show up twice in mapped paths.
    EXPECT_EQ(backend.MapPath("/dev/fw1"), machine.path + "/dev/fw1");
}

TEST_F(SampleMachine, HasOneCpuThatPlacementLeavesAlone) {
    EXPECT_EQ(backend.GetCurrentCPU(), 0);
    EXPECT_EQ(backend.GetCpuAvailMask(), 1u);
    // 0x6 selects CPUs 1 and 2. Placement on them would leave CPU 0, yet the replay goes on
    // reporting CPU 0 and the mask 1, which is CPU 0 alone.
    backend.SetTaskAffinity(0x6);
    EXPECT_EQ(backend.GetCurrentCPU(), 0);
    EXPECT_EQ(backend.GetCpuAvailMask(), 1u);
}

TEST(ReplayDirectory, MissingOrNonDirectoryRaises) {
    ScratchMachine machine;
    machine.Write("plain-file", "x");
    // The empty path is refused like the others, and its detail then has nothing before the colon.
    const std::string cases[] = {machine.path + "/absent", machine.path + "/plain-file", ""};
    for (const std::string& path : cases) {
        OrvError error = ExpectOrvError([&] { CreateReplayBackend(path); });
        EXPECT_EQ(error.GetMessage(), "Captured machine cannot be read");
        EXPECT_THAT(error.GetDetail(), HasSubstr(path + ":"));
    }
}

// ---- through the framework's calls ----

TEST(ReplayInstalled, AnswersTheFrameworkCalls) {
    // The backend is shared by the whole process. The one it displaces is kept here and put back
    // at the end, so later tests do not run against this capture.
    std::shared_ptr<HardwareBackend> previous =
        SetHardwareBackend(CreateReplayBackend(sampleMachine));
    EXPECT_EQ(zulGetPciConfigDWORD(PciAddress{0, 5, 4, 0}, 4), 0xfd6ff000u);
    EXPECT_EQ(zulReadPhysicalDWORD(registerWindow + 0x68), 0x00060014u);
    std::uint32_t header = 0;
    CopyPhysicalMemory(&header, selfIdBuffer, sizeof header);
    EXPECT_EQ(header, recordedSelfIds[0]);
    EXPECT_EQ(zulMapPath("/proc/bus/ieee1394/devices"), sampleMachine + "/ieee1394-devices");
    EXPECT_EQ(zulListPciFunctions().size(), 1u);
    // The counters belong to ReplayBackend and not to the calls above, so the installed backend is
    // cast back to its own type to reach them.
    auto replay = std::dynamic_pointer_cast<ReplayBackend>(GetHardwareBackend());
    ASSERT_NE(replay, nullptr);
    // Four bytes from the register and four from the header. Listing the functions adds no PCI
    // word, so the counter below stays at 1.
    EXPECT_EQ(replay->BytesRead(), 8u);
    EXPECT_EQ(replay->PciWordsRead(), 1u);
    SetHardwareBackend(previous);
}

TEST_F(SampleMachine, ServesSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // All threads share the fixture's one backend, so its first use, when files are read and
        // kept, can happen in several of them together.
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(backend.PciConfigRead32({0, 5, 4, 0}, 0), 0x8023104cu);
                EXPECT_EQ(backend.ReadPhysical32(registerWindow + 0x68), 0x00060014u);
                EXPECT_EQ(backend.ListPciFunctions().size(), 1u);
            }
        });
    }
    // The totals are read only after every thread has finished: 4 threads of 50 rounds make 200
    // words and 200 reads of 4 bytes, 800 in all. A lost counter update would show as a smaller
    // number.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(backend.PciWordsRead(), 200u);
    EXPECT_EQ(backend.BytesRead(), 800u);
}

} // namespace
