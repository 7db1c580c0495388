// The configuration ROM test on nodes of a sysfs tree of the test's own: where it reads the ROM
// and the kernel's guid, what it makes of files that are missing, too long, cut short or not
// files at all, what the run loop makes of its verdicts, and its catalog entry and saved form.
#include "firewire/config_rom_check.h"
#include "firewire/config_rom_verify.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_xml.h"
#include "framework/hardware.h"
#include "framework/persistence.h"
#include "framework/programmable_backend.h"
#include "framework/replay_backend.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "tests/support/firewire_support.h"
#include "tests/support/firewire_sysfs_support.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/state_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using fwsupport::RunTest;
using fwsupport::ScopedBackend;

// The sample machine's disk: the Maxtor's ROM as the kernel shows it.
const std::vector<std::uint32_t> diskRom = {
    0x040433f2, 0x31333934, 0x00ff5000, 0x0010b901, 0x01409990, 0x00040462, 0x030010b9, 0x8100000c,
    0x0c0083c0, 0xd1000001, 0x0008b3a1, 0x1200609e, 0x13010483, 0x3800609e, 0x390104d8, 0x030010b9,
    0x81000003, 0x17000001, 0x81000006, 0x00046e41, 0x00000000, 0x00000000, 0x4d617874, 0x6f722020,
    0x0006bdc0, 0x00000000, 0x00000000, 0x31333934, 0x2073746f, 0x72616765, 0x20202020,
};
// The bus info block's quadlets 3 and 4, 0x0010b901 and 0x01409990, put end to end, with a closing
// newline. It must agree with diskRom, or the passing runs would report a GUID mismatch.
const char* const diskGuid = "0x0010b90101409990\n";
// What the test prints for diskRom, line by line. The texts come from the ROM's leaves: quadlets
// 22 and 23 spell "Maxtor" and two spaces, quadlets 27 to 30 spell "1394 storage" and four, and
// the padding is expected to be gone. A change to diskRom has to be carried over here.
const std::vector<std::string> diskLines = {
    "GUID: 0x0010b90101409990",
    "Vendor ID: 0x0010b9",
    "Vendor name: Maxtor",
    "Unit 0: specifier ID 0x00609e, version 0x010483, model ID 0x000001, model name 1394 storage",
    "Max speed: S100",
    "Max ROM: 0 (quadlet reads only)",
};

const char* const runCommand = "<runTest device=\"fwDevice1\" test=\"ConfigRomTest\"/>";
// The node as the code under test names it. The fixture writes the same node's files below the
// scratch tree, so the "fw1" here and in its relative paths must stay the same.
const char* const nodeEntry = "/sys/bus/firewire/devices/fw1";

// Quadlets as the kernel's config_rom attribute holds them: in host byte order.
std::string HostBytes(const std::vector<std::uint32_t>& quadlets) {
    // Four bytes a quadlet: the 31 of diskRom give 124 bytes.
    std::string bytes(quadlets.size() * 4, '\0');
    // data() of an empty vector may be null, which memcpy does not allow even for a length of 0.
    if (!quadlets.empty())
        std::memcpy(&bytes[0], quadlets.data(), bytes.size());
    return bytes;
}

// The lines of the result's output element.
std::vector<std::string> OutputLines(const std::string& resultXml) {
    const XmlObject result(resultXml);
    const auto outputs = result.FindObjects(xmldef::output);
    std::vector<std::string> lines;
    // A result without an output element gives no lines, so the caller's comparison fails instead
    // of front() being called on nothing.
    if (outputs.empty())
        return lines;
    const std::string& text = outputs.front()->text;
    std::size_t start = 0;
    // A newline at the very end adds no empty line, but an empty line in between is kept:
    // "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // For a last line without a newline, end is npos and the length far too large; substr cuts
        // it at the end of the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Counts the node files read, and may change the tree after each read as the kernel does when it
// reads a node's ROM again after a bus reset.
class RomReadingBackend : public ProgrammableBackend {
public:
    std::optional<std::vector<std::uint8_t>> ReadSysfsFile(const std::string& livePath,
                                                           std::size_t maxBytes) override {
        // The bytes are taken before afterRead runs, so a change the hook makes to the tree shows
        // up in the next read and not in this one.
        std::optional<std::vector<std::uint8_t>> bytes =
            ProgrammableBackend::ReadSysfsFile(livePath, maxBytes);
        // Recorded under the path asked for, and also when the read gave nothing.
        reads.push_back(livePath);
        // Calling an empty std::function would throw, and most tests set no hook.
        if (afterRead)
            afterRead();
        return bytes;
    }

    std::vector<std::string> reads;
    std::function<void()> afterRead;
};

class FirewireConfigRom : public testing::Test {
protected:
    // The node has to exist before the test runs, but it gets no ROM here: each test writes what
    // it needs, and the no_rom_file case relies on there being none.
    FirewireConfigRom() {
        sysfs.AddNode({1, "Maxtor  ", false});
        device = std::make_unique<FirewireDevice>("fwDevice1");
        device->nodeEntryPath = nodeEntry;
        test = new ConfigRomTest(device.get(), firewirexml::ConfigRomTest, nodeEntry);
        device->AddTest(test);
    }

    void WriteRom(const std::string& bytes) const {
        sysfs.Write("bus/firewire/devices/fw1/config_rom", bytes);
    }
    void WriteGuid(const std::string& text) const {
        sysfs.Write("bus/firewire/devices/fw1/guid", text);
    }

    // The order of these members matters: sysfs is built on *backend, so backend must come first.
    // Destruction runs the other way, and the device with its test goes before the tree and the
    // backend.
    ScopedBackend<RomReadingBackend> backend;
    fwsysfs::ScratchSysfs sysfs{*backend};
    std::unique_ptr<FirewireDevice> device;
    ConfigRomTest* test; // owned by device
};

TEST_F(FirewireConfigRom, IntactRomPassesAndSaysWhatTheNodeIs) {
    WriteRom(HostBytes(diskRom));
    WriteGuid(diskGuid);
    const auto outcome = RunTest(*test, runCommand);
    EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
    EXPECT_FALSE(outcome.hasError);
    EXPECT_EQ(OutputLines(outcome.xml), diskLines);
    // One read means one try. The guid file is missing from this list although its content decides
    // other cases: it is not fetched through ReadSysfsFile.
    EXPECT_EQ(backend->reads, std::vector<std::string>{"/sys/bus/firewire/devices/fw1/config_rom"});
}

TEST_F(FirewireConfigRom, AFailedRunSaysWhatTheRomSaysAndWhereTheFaultIs) {
    std::vector<std::uint32_t> rom = diskRom;
    rom[22] = 0x4e617874; // "Naxt": the vendor leaf's text no longer matches its CRC
    WriteRom(HostBytes(rom));
    WriteGuid(diskGuid);
    const auto outcome = RunTest(*test, runCommand);
    EXPECT_EQ(outcome.state, xmldef::failed);
    EXPECT_EQ(outcome.errorKey, configRomCrcMismatchKey.text);
    // rfind with position 0 can match at the start alone, so this is a prefix check that leaves
    // the computed CRC open. Quadlet 19 is the leaf's header, 0x00046e41: length 4 and CRC 0x6E41,
    // covering quadlets 20 to 23 and so the altered quadlet 22.
    EXPECT_EQ(outcome.errorDetail.rfind("quadlet 19: leaf CRC 0x6E41, computed 0x", 0), 0u)
        << outcome.errorDetail;
    EXPECT_EQ(outcome.crossReference, "firewireDevice:ConfigRomTest");
    std::vector<std::string> lines = diskLines;
    // A CRC mismatch does not stop the decoding: the altered text is still shown, and the other
    // lines stay as they were.
    lines[2] = "Vendor name: Naxtor";
    EXPECT_EQ(OutputLines(outcome.xml), lines);
}

struct SourceCase {
    // Also the suffix of the generated test's name, so it may hold letters, digits and underscores
    // and must be unique.
    const char* name;
    // What stands where the ROM and the guid should be.
    std::function<void(const fwsysfs::ScratchSysfs&)> prepare;
    const char* state;
    // Empty for a case that passes.
    const char* key;
    // Compared as a prefix; an empty one accepts any detail.
    const char* detailStart;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

class FirewireConfigRomSources : public FirewireConfigRom,
                                 public testing::WithParamInterface<SourceCase> {};

TEST_P(FirewireConfigRomSources, AnswerAsTheFilesDictate) {
    const SourceCase& c = GetParam();
    // The fixture is built anew for each case, so what one case puts in place cannot reach the
    // next.
    c.prepare(sysfs);
    const auto outcome = RunTest(*test, "<runTest retries=\"0\"/>");
    EXPECT_EQ(outcome.state, c.state) << outcome.xml;
    EXPECT_EQ(outcome.errorKey, c.key) << outcome.xml;
    EXPECT_EQ(outcome.errorDetail.rfind(c.detailStart, 0), 0u) << outcome.errorDetail;
}

// Relative to the root of the scratch sysfs, hence without the leading "/sys" that the expected
// messages show. The lambdas below can use these without a capture because they have static
// storage.
const std::string romPath = "bus/firewire/devices/fw1/config_rom";
const std::string guidPath = "bus/firewire/devices/fw1/guid";

INSTANTIATE_TEST_SUITE_P(
    Files, FirewireConfigRomSources,
    testing::Values(
        SourceCase{"no_guid_file",
                   [](const fwsysfs::ScratchSysfs& s) { s.Write(romPath, HostBytes(diskRom)); },
                   xmldef::passed, "", ""},
        SourceCase{"guid_of_another_node",
                   [](const fwsysfs::ScratchSysfs& s) {
                       s.Write(romPath, HostBytes(diskRom));
                       // A well-formed number that differs from quadlets 3 and 4 of the ROM, so
                       // the comparison itself is what fails.
                       s.Write(guidPath, "0x424fc0002de51021\n");
                   },
                   xmldef::failed, configRomGuidMismatchKey.text,
                   "quadlet 3: GUID 0x0010b90101409990, the kernel's guid 0x424fc0002de51021"},
        SourceCase{"guid_that_is_no_number",
                   [](const fwsysfs::ScratchSysfs& s) {
                       s.Write(romPath, HostBytes(diskRom));
                       // Not a number at all: the message quotes the text without its newline and
                       // does not compare it.
                       s.Write(guidPath, "Maxtor\n");
                   },
                   xmldef::failed, configRomGuidMismatchKey.text,
                   "quadlet 3: /sys/bus/firewire/devices/fw1/guid reads \"Maxtor\", not a GUID"},
        SourceCase{"no_rom_file", [](const fwsysfs::ScratchSysfs&) {}, xmldef::failed,
                   configRomNotAvailableKey.text, "/sys/bus/firewire/devices/fw1/config_rom: "},
        SourceCase{"empty_rom_file", [](const fwsysfs::ScratchSysfs& s) { s.Write(romPath, ""); },
                   xmldef::failed, configRomOutOfBoundsKey.text, "quadlet 0: the ROM is empty"},
        SourceCase{
            "rom_file_cut_inside_a_quadlet",
            [](const fwsysfs::ScratchSysfs& s) { s.Write(romPath, HostBytes(diskRom) + "ab"); },
            xmldef::failed, configRomOutOfBoundsKey.text,
            "quadlet 31: the ROM ends 2 bytes into it"},
        SourceCase{"rom_file_longer_than_the_csr_space",
                   [](const fwsysfs::ScratchSysfs& s) {
                       std::vector<std::uint32_t> rom = diskRom;
                       // The one quadlet past the limit is enough to tell a ROM that is too long
                       // from one of exactly 256 quadlets, which is why the message speaks of 257
                       // and not of 4096.
                       rom.resize(4096, 0); // 16 KiB; only the first 1 KiB and a quadlet are read
                       s.Write(romPath, HostBytes(rom));
                   },
                   xmldef::failed, configRomOutOfBoundsKey.text,
                   "quadlet 256: the ROM holds 257 quadlets, more than the 256 of its CSR space"},
        SourceCase{"rom_in_bus_byte_order",
                   [](const fwsysfs::ScratchSysfs& s) {
                       std::vector<std::uint32_t> rom;
                       // Quadlet 0 turns from 0x040433f2 into 0xf2330404. Its top byte, the info
                       // length, is then 0xf2 or 242, far beyond the 31 quadlets present.
                       for (std::uint32_t q : diskRom)
                           rom.push_back(__builtin_bswap32(q));
                       s.Write(romPath, HostBytes(rom));
                   },
                   xmldef::failed, configRomOutOfBoundsKey.text, "quadlet 0: info length 242"},
        SourceCase{"rom_is_a_directory",
                   [](const fwsysfs::ScratchSysfs& s) {
                       std::filesystem::create_directories(s.sysfs + "/" + romPath);
                   },
                   xmldef::failed, configRomNotAvailableKey.text,
                   "/sys/bus/firewire/devices/fw1/config_rom: not a regular file"},
        // A FIFO would make a plain open wait for a writer for ever.
        SourceCase{"rom_is_a_fifo",
                   [](const fwsysfs::ScratchSysfs& s) {
                       // A failed ASSERT_EQ leaves just this lambda; the test body goes on with
                       // its run and its checks.
                       ASSERT_EQ(mkfifo((s.sysfs + "/" + romPath).c_str(), 0600), 0);
                   },
                   xmldef::failed, configRomNotAvailableKey.text,
                   "/sys/bus/firewire/devices/fw1/config_rom: not a regular file"},
        SourceCase{"rom_is_a_link_out_of_sysfs",
                   [](const fwsysfs::ScratchSysfs& s) {
                       const std::string outside = s.root + "/outside.rom";
                       // An intact ROM, so that its place is the one thing wrong with it. The
                       // temporary stream is flushed and closed at the end of this statement,
                       // before the link is made.
                       std::ofstream(outside, std::ios::binary) << HostBytes(diskRom);
                       s.Link(outside, romPath);
                   },
                   xmldef::failed, configRomNotAvailableKey.text,
                   "/sys/bus/firewire/devices/fw1/config_rom: absent, or not inside sysfs"}),
    [](const testing::TestParamInfo<SourceCase>& paramInfo) {
        return std::string(paramInfo.param.name);
    });

TEST_F(FirewireConfigRom, ATestWithoutANodeEntryHasNoRom) {
    // The empty entry path is what is tried here; the device takes over the raw pointer.
    ConfigRomTest* orphan = new ConfigRomTest(device.get(), "OrphanRomTest", "");
    device->AddTest(orphan);
    // A good ROM for the fixture's node shows that the test does not fall back on it.
    WriteRom(HostBytes(diskRom));
    const auto outcome = RunTest(*orphan, "<runTest retries=\"0\"/>");
    EXPECT_EQ(outcome.state, xmldef::failed);
    EXPECT_EQ(outcome.errorKey, configRomNotAvailableKey.text);
    EXPECT_EQ(outcome.errorDetail, "the node was found in the kernel's device list, which holds "
                                   "no configuration ROM; only a node in sysfs has one");
}

// A failing try is tried again as any test's is, and reads the ROM afresh: a ROM the kernel has
// read again since passes.
TEST_F(FirewireConfigRom, ARetryReadsTheRomAgain) {
    std::vector<std::uint32_t> broken = diskRom;
    // Quadlet 2 lies in the bus info block, quadlets 1 to 4, whose CRC 0x33f2 is in quadlet 0.
    broken[2] = 0x00ff5001; // bus options that no longer match the CRC
    WriteRom(HostBytes(broken));
    // The first try has its broken bytes by the time this runs, so the repair is seen by the
    // second try.
    backend->afterRead = [this] { WriteRom(HostBytes(diskRom)); };
    const auto outcome = RunTest(*test, "<runTest retries=\"1\"/>");
    EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
    // One read for the failing try and one for the retry.
    EXPECT_EQ(backend->reads.size(), 2u);
}

// On the captured sample machine: the ROM is read once, whole, through the replay backend.
TEST(FirewireConfigRomReplay, TheRomIsReadOnceAndWhole) {
    auto replay = std::make_shared<ReplayBackend>(std::string(TC_SOURCE_DIR) +
                                                  "/samples/machines/two-node-bus-sysfs");
    const std::shared_ptr<HardwareBackend> previous = SetHardwareBackend(replay);
    FirewireDevice device("fwDevice1");
    auto* test = new ConfigRomTest(&device, firewirexml::ConfigRomTest, nodeEntry);
    device.AddTest(test);
    const auto outcome = RunTest(*test, runCommand);
    // The backend is process-wide, so the previous one goes back before the checks. The local
    // pointer keeps the replay alive for its byte count.
    SetHardwareBackend(previous);
    EXPECT_EQ(outcome.state, xmldef::passed) << outcome.xml;
    // 31 quadlets make 124 bytes; a second read would double the count and a partial one would
    // fall short.
    EXPECT_EQ(replay->KernelFileBytesRead(), diskRom.size() * 4);
    EXPECT_EQ(OutputLines(outcome.xml), diskLines);
}

TEST(FirewireConfigRomObject, CatalogEntryCopiesAndSavedForm) {
    FirewireDevice device("fwDevice1");
    // On the stack and never added to the device, which would otherwise own it.
    ConfigRomTest test(&device, firewirexml::ConfigRomTest, nodeEntry);
    EXPECT_EQ(test.caption, "Configuration ROM Test");
    EXPECT_EQ(test.description, "Checks the node's configuration ROM");
    EXPECT_TRUE(test.LocksDevice());

    const XmlObject entry(test.GetXmlString());
    EXPECT_EQ(entry.GetAttributeValue(xmldef::name, ""), "ConfigRomTest");
    EXPECT_EQ(entry.GetAttributeValue(xmldef::quick, ""), "1");
    EXPECT_EQ(entry.GetAttributeValue(xmldef::complete, ""), "1");
    // The default is empty, so a flag that is absent fails here as well: each must be written out
    // as "0".
    for (const char* flag : {xmldef::interactive, xmldef::requiresMedia, xmldef::requiresEquipment,
                             xmldef::requiresWindow, xmldef::localOnly, xmldef::singleThread,
                             xmldef::destructive, xmldef::romTest, xmldef::fieldtest})
        EXPECT_EQ(entry.GetAttributeValue(flag, ""), "0") << flag;
    const auto parameters = entry.FindObjects(xmldef::parameter);
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters[0]->GetAttributeValue(xmldef::name, ""), xmldef::retries);

    ConfigRomTest copy;
    copy.CopyFromPointer(&test);
    EXPECT_EQ(copy.nodeEntryPath, nodeEntry);
    // A copy points at the same device and does not clone it.
    EXPECT_EQ(copy.device, &device);
    std::unique_ptr<Persistent> made(test.CreateCopy());
    // The cast to a reference throws if the copy is of another class.
    EXPECT_EQ(dynamic_cast<ConfigRomTest&>(*made).nodeEntryPath, nodeEntry);

    // Saved with its device and read again, the test still knows where its node's ROM is.
    device.AddTest(new ConfigRomTest(test));
    const std::string bytes = statebytes::Written(static_cast<const Persistent*>(&device));
    Persistent* read = nullptr;
    {
        iptstream in(bytes.data(), bytes.size());
        in >> read;
    }
    // Takes ownership before the fatal checks below, which may leave the test early.
    std::unique_ptr<Persistent> owned(read);
    auto* restoredDevice = dynamic_cast<FirewireDevice*>(read);
    ASSERT_NE(restoredDevice, nullptr);
    auto* restored =
        dynamic_cast<ConfigRomTest*>(restoredDevice->FindTest(firewirexml::ConfigRomTest));
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->nodeEntryPath, nodeEntry);
    // The link must lead to the device that was read back, not to the one that was saved.
    EXPECT_EQ(restored->device, restoredDevice);
    EXPECT_EQ(restored->caption, "Configuration ROM Test");
    EXPECT_TRUE(restored->quick);
}

} // namespace
