// The configuration ROM's field accessors, and the check of whole ROMs: real ROMs (the kernel's
// own KUnit ROMs, the captured ROMs of ../shared/data/config-roms/ and the sample machine's
// nodes) with what each says, then one changed quadlet of a real ROM per fault, and the shapes
// that must neither read outside the ROM nor take long.
#include "firewire/config_rom_check.h"
#include "fwformat/config_rom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Rom = std::vector<std::uint32_t>;
using Lines = std::vector<std::string>;

// drivers/firewire/device-attribute-test.c of the kernel: the simple AV/C device of the 1394
// Trade Association's AV/C configuration ROM document, whose model leaf the root and the unit
// directory share.
const Rom simpleAvcRom = {
    0x0404eabf, 0x31333934, 0xe0646102, 0xffffffff, 0xffffffff, 0x00063287, 0x03ffffff, 0x8100000a,
    0x17ffffff, 0x8100000e, 0x0c0083c0, 0xd1000001, 0x0004442d, 0x1200a02d, 0x13010001, 0x17ffffff,
    0x81000007, 0x0005c915, 0x00000000, 0x00000000, 0x56656e64, 0x6f72204e, 0x616d6500, 0x00057f16,
    0x00000000, 0x00000000, 0x4d6f6465, 0x6c204e61, 0x6d650000,
};

// The same suite's legacy AV/C layout: the model in a vendor directory, a CRC length that covers
// the whole ROM, and an EUI-64 leaf.
const Rom legacyAvcRom = {
    0x04199fe7, 0x31333934, 0xe0644000, 0x00112233, 0x44556677, 0x0005dace, 0x03012345,
    0x0c0083c0, 0x8d000009, 0xd1000002, 0xc3000004, 0x0002e107, 0x12abcdef, 0x13543210,
    0x0002cb73, 0x17fedcba, 0x81000004, 0x00026dc1, 0x00112233, 0x44556677, 0x00050e84,
    0x00000000, 0x00000000, 0x41424344, 0x45464748, 0x494a0000,
};

// drivers/firewire/config-rom-generator-test.c: the ROM the kernel's firewire-core writes for
// its own node, bare and with an AV/C unit, an IIDC unit (with a dependent-info directory of
// its own leaves) and both.
const Rom coreBareRom = {
    0x0404921b, 0x31333934, 0xf000b223, 0x01234567, 0x89abcdef, 0x00051b70, 0x0c0083c0, 0x03001f11,
    0x81000003, 0x17023901, 0x81000008, 0x00064cb7, 0x00000000, 0x00000000, 0x4c696e75, 0x78204669,
    0x72657769, 0x72650000, 0x0003ff1c, 0x00000000, 0x00000000, 0x4a756a75,
};
// Adding a unit entry lengthens the root directory from 5 to 6 entries, so each leaf moves one
// quadlet back and the offsets grow with it: the vendor leaf goes from 0x81000003 to 0x81000004.
// The new entry 0xd100000c sits at quadlet 11 and points to 11 + 12 = 23, where the unit
// directory's header 0x0004227b stands. Inserting or removing a quadlet by hand would mean redoing
// these offsets and the CRCs.
const Rom coreAvcUnitRom = {
    0x0404c1e5, 0x31333934, 0xf000b233, 0x01234567, 0x89abcdef, 0x0006a2d2, 0x0c0083c0, 0x03001f11,
    0x81000004, 0x17023901, 0x81000009, 0xd100000c, 0x00064cb7, 0x00000000, 0x00000000, 0x4c696e75,
    0x78204669, 0x72657769, 0x72650000, 0x0003ff1c, 0x00000000, 0x00000000, 0x4a756a75, 0x0004227b,
    0x1200a02d, 0x13010001, 0x17260827, 0x81000001, 0x0003f771, 0x00000000, 0x00000000, 0x50756900,
};
// The entry 0xd4000001 at quadlet 26 leads to a directory at 27, whose own entries lead to leaves
// at 29 + 2 = 31 and 30 + 8 = 38. Its entry 0x40012345 is of the offset type and points to no
// block in the ROM, so it must not be followed. This is the directory nested in a unit directory
// that the walk has to reach.
const Rom coreIidcUnitRom = {
    0x04046a3e, 0x31333934, 0xf000b243, 0x01234567, 0x89abcdef, 0x0006a2d2, 0x0c0083c0, 0x03001f11,
    0x81000004, 0x17023901, 0x81000009, 0xd100000c, 0x00064cb7, 0x00000000, 0x00000000, 0x4c696e75,
    0x78204669, 0x72657769, 0x72650000, 0x0003ff1c, 0x00000000, 0x00000000, 0x4a756a75, 0x0003d7fe,
    0x1200a02d, 0x13000100, 0xd4000001, 0x0003ea57, 0x40012345, 0x81000002, 0x82000008, 0x00064cb7,
    0x00000000, 0x00000000, 0x4c696e75, 0x78204669, 0x72657769, 0x72650000, 0x0004a3e9, 0x00000000,
    0x00000000, 0x43686566, 0x20436174,
};
// Both units hang off the root directory, at 11 + 13 = 24 and 12 + 21 = 33. Units are numbered in
// the order of their root entries, so the AV/C unit is expected as unit 0 and the IIDC one as unit
// 1.
const Rom coreAvcAndIidcUnitsRom = {
    0x040439c0, 0x31333934, 0xf000b253, 0x01234567, 0x89abcdef, 0x0007073e, 0x0c0083c0, 0x03001f11,
    0x81000005, 0x17023901, 0x8100000a, 0xd100000d, 0xd1000015, 0x00064cb7, 0x00000000, 0x00000000,
    0x4c696e75, 0x78204669, 0x72657769, 0x72650000, 0x0003ff1c, 0x00000000, 0x00000000, 0x4a756a75,
    0x0004227b, 0x1200a02d, 0x13010001, 0x17260827, 0x81000001, 0x0003f771, 0x00000000, 0x00000000,
    0x50756900, 0x0003d7fe, 0x1200a02d, 0x13000100, 0xd4000001, 0x0003ea57, 0x40012345, 0x81000002,
    0x82000008, 0x00064cb7, 0x00000000, 0x00000000, 0x4c696e75, 0x78204669, 0x72657769, 0x72650000,
    0x0004a3e9, 0x00000000, 0x00000000, 0x43686566, 0x20436174,
};

// TC_SOURCE_DIR has to be a string literal, since it is joined to the rest at compile time. The
// trailing slash matters because the tests append the bare file name.
const char* const sharedRoms = TC_SOURCE_DIR "/../shared/data/config-roms/";
// The cases append the node's entry and the attribute to this, as in "fw0/config_rom".
const char* const sampleNodes = TC_SOURCE_DIR "/samples/machines/two-node-bus-sysfs/sysfs/bus/"
                                              "firewire/devices/";

// A ROM file as sysfs gives it, host-endian quadlets; none when the file is absent.
std::optional<Rom> ReadRomFile(const std::string& path) {
    // Binary mode keeps the bytes as they are on platforms that would otherwise translate line
    // ends.
    std::ifstream file(path, std::ios::binary);
    // An absent file is told apart from an empty one, which would give an empty ROM; the caller
    // skips its test on the former.
    if (!file.is_open())
        return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // The division rounds down, so one to three stray bytes at the end are dropped: 30 bytes give
    // 7 quadlets.
    Rom rom(bytes.size() / 4);
    // The length comes from the rounded quadlet count, so the copy stays inside both buffers.
    // Copying bytes rather than casting the pointer avoids alignment trouble and leaves the
    // quadlets in the byte order of the file.
    std::memcpy(rom.data(), bytes.data(), rom.size() * 4);
    return rom;
}

// Without a guid argument the ROM's GUID has nothing to be compared with, so a GUID mismatch
// cannot be the result.
ConfigRomCheck Check(const Rom& rom, std::optional<std::uint64_t> guid = std::nullopt) {
    return CheckConfigRom(rom.data(), rom.size(), guid);
}

// An intact ROM gives an empty string, so that a comparison with an expected key fails readably
// instead of dereferencing an empty fault.
std::string FaultKey(const ConfigRomCheck& check) {
    return check.fault ? check.fault->key->text : "";
}

// --- Field accessors --------------------------------------------------------------------------

TEST(ConfigRomFormat, BusInformationBlockFields) {
    // The header 0x0404eabf splits into info length 0x04, CRC length 0x04 and CRC 0xeabf, from the
    // top byte down. Both lengths count quadlets after the header.
    EXPECT_EQ(bus_info_get_info_length(0x0404eabf), 4u);
    EXPECT_EQ(bus_info_get_crc_length(0x0404eabf), 4u);
    EXPECT_EQ(bus_info_get_crc(0x0404eabf), 0xeabf);
    EXPECT_EQ(bus_info_get_crc_length(0x04199fe7), 0x19u); // covers the whole ROM
    // Here and in the next two lines the neighbouring bits are chosen so that a wrong shift or a
    // missing mask shows: with only the top byte set, the info length must be 0xFF and nothing
    // more.
    EXPECT_EQ(bus_info_get_info_length(0xFF000000), 0xFFu);
    EXPECT_EQ(bus_info_get_crc_length(0x00FF0000), 0xFFu);
    EXPECT_EQ(bus_info_get_crc(0xFFFF1234), 0x1234);
    // The first quadlet is the high half of the GUID. The operands have to be widened to 64 bits
    // before the shift, or the upper half would be lost.
    EXPECT_EQ(bus_info_get_guid(0x0010b901, 0x01409990), 0x0010b90101409990ULL);
    EXPECT_EQ(BUS_INFO_BUS_NAME_1394, 0x31333934u); // "1394"
    // The addresses are in bytes, the quadlet limit in units of four: 1024 / 4 = 256.
    EXPECT_EQ(CSR_CONFIG_ROM_END - CSR_CONFIG_ROM, 1024u);
    EXPECT_EQ(CONFIG_ROM_MAX_QUADLETS, 256u);
}

// The expected decoding of one bus options quadlet. The flags stand in bit order from bit 31 down
// to bit 27, so 0xe at the top means the first three are set.
struct BusOptionsCase {
    std::uint32_t options;
    bool irmc, cmc, isc, bmc, pmc;
    unsigned cycClkAcc, maxRec, maxRom, generation, linkSpd;
};

// In 0xf000b223 the digits after the clock accuracy byte 0x00 read as follows: 0xb is max_rec 11,
// the low two bits of 0x2 are max_rom 2, the next 0x2 is the generation and the low three bits of
// 0x3 are the link speed. The all-ones case shows the widths, since max_rom stops at 3 and the
// speed at 7 although their digits are 0xf.
TEST(ConfigRomFormat, BusOptionsFields) {
    const BusOptionsCase cases[] = {
        // firewire-core's own node: IRM, cycle master, isochronous and bus manager capable,
        // max_rec 11 (4096 bytes), max_rom 2, generation 2, S800.
        {0xf000b223, true, true, true, true, false, 0, 11, 2, 2, 3},
        {0xe0646102, true, true, true, false, false, 0x64, 6, 1, 0, 2},    // the simple AV/C node
        {0x00ff5000, false, false, false, false, false, 0xff, 5, 0, 0, 0}, // an S100 disk
        {0x08000000, false, false, false, false, true, 0, 0, 0, 0, 0},
        {0xffffffff, true, true, true, true, true, 0xff, 15, 3, 15, 7},
    };
    for (const BusOptionsCase& c : cases) {
        // The trace names the quadlet in each failure of the loop, which the compared expressions
        // alone would not show.
        SCOPED_TRACE(testing::Message() << "bus options 0x" << std::hex << c.options);
        EXPECT_EQ(bus_options_is_irm_capable(c.options), c.irmc);
        EXPECT_EQ(bus_options_is_cycle_master_capable(c.options), c.cmc);
        EXPECT_EQ(bus_options_is_isochronous_capable(c.options), c.isc);
        EXPECT_EQ(bus_options_is_bus_manager_capable(c.options), c.bmc);
        EXPECT_EQ(bus_options_is_power_manager_capable(c.options), c.pmc);
        EXPECT_EQ(bus_options_get_cyc_clk_acc(c.options), c.cycClkAcc);
        EXPECT_EQ(bus_options_get_max_rec(c.options), c.maxRec);
        EXPECT_EQ(bus_options_get_max_rom(c.options), c.maxRom);
        EXPECT_EQ(bus_options_get_generation(c.options), c.generation);
        EXPECT_EQ(bus_options_get_link_spd(c.options), c.linkSpd);
    }
    // Speed code n stands for S(100 << n), so 5 gives S3200. Code 6 has no name and must be shown
    // with its number rather than index past a table.
    EXPECT_EQ(ConfigRomSpeedName(0), "S100");
    EXPECT_EQ(ConfigRomSpeedName(5), "S3200");
    EXPECT_EQ(ConfigRomSpeedName(6), "reserved (6)");
}

// The top two bits of an entry are its type, the next six the key ID and the low 24 the value; key
// is the whole top byte. For example 0xd1 is 11 010001 in binary: type 3, a directory, with key ID
// 0x11.
struct EntryCase {
    std::uint32_t entry;
    CsrKeyType type;
    unsigned keyId, key;
    std::uint32_t value;
    bool pointsToBlock;
};

// The same key ID turns up under different types, as the vendor does in 0x03 (a number) and 0xc3
// (a directory), so code that looks for an entry must compare the type as well. Only leaves and
// directories point to blocks.
TEST(ConfigRomFormat, DirectoryEntryFields) {
    const EntryCase cases[] = {
        {0x03001f11, CSR_TYPE_IMMEDIATE, CSR_KEY_VENDOR, 0x03, 0x001f11, false},
        {0x0c0083c0, CSR_TYPE_IMMEDIATE, CSR_KEY_NODE_CAPABILITIES, 0x0c, 0x0083c0, false},
        {0x40012345, CSR_TYPE_OFFSET, 0x00, 0x40, 0x012345, false},
        {0x81000003, CSR_TYPE_LEAF, CSR_KEY_DESCRIPTOR, 0x81, 3, true},
        {0x8d000009, CSR_TYPE_LEAF, CSR_KEY_EUI_64, 0x8d, 9, true},
        {0xc3000004, CSR_TYPE_DIRECTORY, CSR_KEY_VENDOR, 0xc3, 4, true},
        {0xd100000c, CSR_TYPE_DIRECTORY, CSR_KEY_UNIT, 0xd1, 12, true},
        {0xd4000001, CSR_TYPE_DIRECTORY, CSR_KEY_DEPENDENT_INFO, 0xd4, 1, true},
        {0xffffffff, CSR_TYPE_DIRECTORY, 0x3f, 0xff, 0xffffff, true},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "entry 0x" << std::hex << c.entry);
        EXPECT_EQ(csr_entry_get_type(c.entry), c.type);
        EXPECT_EQ(csr_entry_get_key_id(c.entry), c.keyId);
        EXPECT_EQ(csr_entry_get_key(c.entry), c.key);
        // The reverse direction: type and key ID put together again must give the top byte they
        // were taken from.
        EXPECT_EQ(csr_key(c.type, c.keyId), c.key);
        EXPECT_EQ(csr_entry_get_value(c.entry), c.value);
        EXPECT_EQ(csr_entry_points_to_block(c.entry), c.pointsToBlock);
    }
    // Offsets count from the entry itself, forward, and never wrap.
    EXPECT_EQ(csr_entry_get_target(8, 0x81000003), 11u);
    // The largest offset from the last quadlet of a ROM must come out as 16777470. If the sum were
    // cut to fewer bits, a bounds check on it could accept an entry that points far outside.
    EXPECT_EQ(csr_entry_get_target(255, 0xd1ffffff), 255u + 0xffffffu);
}

TEST(ConfigRomFormat, BlockHeaderAndTextualDescriptorFields) {
    // A block header carries its length in the upper 16 bits and the CRC in the lower 16. The
    // length leaves out the header itself, so this leaf takes up 7 quadlets in all.
    EXPECT_EQ(csr_block_get_length(0x00064cb7), 6u);
    EXPECT_EQ(csr_block_get_crc(0x00064cb7), 0x4cb7);
    EXPECT_EQ(csr_block_get_length(0xFFFF0000), 0xFFFFu);
    // Both quadlets ahead of the text must be zero in full. One nonzero bit in either means
    // another encoding, whose bytes must not be shown as ASCII.
    EXPECT_TRUE(textual_descriptor_is_minimal_ascii(0, 0));
    EXPECT_FALSE(textual_descriptor_is_minimal_ascii(0x00000001, 0)); // a specifier ID
    EXPECT_FALSE(textual_descriptor_is_minimal_ascii(0, 0x80000000)); // a width
    const std::uint32_t text[] = {0x4c696e75, 0x78204669};            // "Linux Fi"
    // Characters run from the most significant byte of each quadlet down, whatever the host's byte
    // order. Index 3 is the last byte of the first quadlet and index 4 the first byte of the
    // second.
    EXPECT_EQ(textual_descriptor_get_char(text, 0), 'L');
    EXPECT_EQ(textual_descriptor_get_char(text, 3), 'u');
    EXPECT_EQ(textual_descriptor_get_char(text, 4), 'x');
    EXPECT_EQ(textual_descriptor_get_char(text, 7), 'i');
}

// --- Real ROMs --------------------------------------------------------------------------------

enum class Source { Kernel, Shared, Sample };

// One ROM with its expected output. A case fills in either quadlets or file, as its source
// demands, and leaves the other null; the test picks by source and does not look at the unused
// one.
struct RealRomCase {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores
    // and must be unique within the suite.
    const char* name;
    Source source;
    const Rom* quadlets; // Source::Kernel
    const char* file;    // under ../shared/data/config-roms/ or the sample's node entries
    Lines lines;         // what the test's output says of it
};

// GoogleTest finds this overload through the argument's type and uses it in its messages. Without
// it the parameter would be printed as raw bytes, pointers included.
void PrintTo(const RealRomCase& c, std::ostream* os) {
    *os << c.name;
}

class RealConfigRoms : public testing::TestWithParam<RealRomCase> {};

// Every real ROM is intact, and says what the kernel's sysfs attributes say of the node.
TEST_P(RealConfigRoms, PassAndSayWhatTheNodeIs) {
    const RealRomCase& c = GetParam();
    Rom rom;
    if (c.source == Source::Kernel) {
        rom = *c.quadlets;
    } else {
        const std::string path =
            std::string(c.source == Source::Shared ? sharedRoms : sampleNodes) + c.file;
        const std::optional<Rom> read = ReadRomFile(path);
        // A checkout without the captured files skips these cases instead of failing them.
        if (!read)
            GTEST_SKIP() << "no ROM image at " << path;
        rom = *read;
    }
    // The ROM's own GUID is handed in as the kernel's, so the comparison runs and must agree. at()
    // throws for a ROM of fewer than five quadlets, where [] would read outside the vector.
    const ConfigRomCheck check = Check(rom, bus_info_get_guid(rom.at(3), rom.at(4)));
    // The streamed text is evaluated only if the expectation fails, that is when there is a fault,
    // so dereferencing it here is in order. The same pattern is used in the tests below.
    EXPECT_FALSE(check.fault) << check.fault->key->text << ": " << check.fault->detail;
    // The whole list is compared, so an extra line, a missing one or a changed order fails as well
    // as a wrong value.
    EXPECT_EQ(DescribeConfigRom(check.summary), c.lines);
}

// How an expectation follows from the quadlets, for kunit_legacy_avc: root entry 0xc3000004 at
// quadlet 10 leads to the vendor directory at 14. There 0x17fedcba gives the model ID, and
// 0x81000004 at 16 leads to the leaf at 20, whose text is ABCDEFGHIJ. No text leaf follows the
// vendor ID, so no vendor name line is expected. Likewise a unit's line names a model only if its
// own directory has one, which is why the IIDC unit's line stops after the version.
INSTANTIATE_TEST_SUITE_P(
    Roms, RealConfigRoms,
    testing::Values(
        RealRomCase{"kunit_simple_avc",
                    Source::Kernel,
                    &simpleAvcRom,
                    nullptr,
                    {"GUID: 0xffffffffffffffff", "Vendor ID: 0xffffff", "Vendor name: Vendor Name",
                     "Model ID: 0xffffff", "Model name: Model Name",
                     "Unit 0: specifier ID 0x00a02d, version 0x010001, model ID 0xffffff, model "
                     "name Model Name",
                     "Max speed: S400", "Max ROM: 1 (block reads up to 64 bytes)"}},
        RealRomCase{"kunit_legacy_avc",
                    Source::Kernel,
                    &legacyAvcRom,
                    nullptr,
                    {"GUID: 0x0011223344556677", "Vendor ID: 0x012345", "Model ID: 0xfedcba",
                     "Model name: ABCDEFGHIJ", "Unit 0: specifier ID 0xabcdef, version 0x543210",
                     "Max speed: S100", "Max ROM: 0 (quadlet reads only)"}},
        RealRomCase{"kunit_core_bare",
                    Source::Kernel,
                    &coreBareRom,
                    nullptr,
                    {"GUID: 0x0123456789abcdef", "Vendor ID: 0x001f11",
                     "Vendor name: Linux Firewire", "Model ID: 0x023901", "Model name: Juju",
                     "Max speed: S800", "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"kunit_core_avc_unit",
                    Source::Kernel,
                    &coreAvcUnitRom,
                    nullptr,
                    {"GUID: 0x0123456789abcdef", "Vendor ID: 0x001f11",
                     "Vendor name: Linux Firewire", "Model ID: 0x023901", "Model name: Juju",
                     "Unit 0: specifier ID 0x00a02d, version 0x010001, model ID 0x260827, model "
                     "name Pui",
                     "Max speed: S800", "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"kunit_core_iidc_unit",
                    Source::Kernel,
                    &coreIidcUnitRom,
                    nullptr,
                    {"GUID: 0x0123456789abcdef", "Vendor ID: 0x001f11",
                     "Vendor name: Linux Firewire", "Model ID: 0x023901", "Model name: Juju",
                     "Unit 0: specifier ID 0x00a02d, version 0x000100", "Max speed: S800",
                     "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"kunit_core_avc_and_iidc_units",
                    Source::Kernel,
                    &coreAvcAndIidcUnitsRom,
                    nullptr,
                    {"GUID: 0x0123456789abcdef", "Vendor ID: 0x001f11",
                     "Vendor name: Linux Firewire", "Model ID: 0x023901", "Model name: Juju",
                     "Unit 0: specifier ID 0x00a02d, version 0x010001, model ID 0x260827, model "
                     "name Pui",
                     "Unit 1: specifier ID 0x00a02d, version 0x000100", "Max speed: S800",
                     "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"basler_a602f",
                    Source::Shared,
                    nullptr,
                    "rom-Basler-A602f.img",
                    {"GUID: 0x003053000138d3d0", "Vendor ID: 0x003053",
                     "Unit 0: specifier ID 0x00a02d, version 0x000102", "Max speed: S400",
                     "Max ROM: 0 (quadlet reads only)"}},
        RealRomCase{"sony_dcr_trv120",
                    Source::Shared,
                    nullptr,
                    "rom-Sony-DCR-TRV120.img",
                    {"GUID: 0x080046010261a1ff", "Vendor ID: 0x080046", "Vendor name: Sony",
                     "Model ID: 0x380027", "Model name: DCR-TRV120",
                     "Unit 0: specifier ID 0x00a02d, version 0x010001", "Max speed: S100",
                     "Max ROM: 0 (quadlet reads only)"}},
        RealRomCase{"aja_iold",
                    Source::Shared,
                    nullptr,
                    "rom-aja-iold.img",
                    {"GUID: 0x000c17000000687b", "Vendor ID: 0x000c17",
                     "Vendor name: AJA Video Systems, Inc.", "Model ID: 0x000002",
                     "Model name: IoLD", "Unit 0: specifier ID 0x000a27, version 0x000020",
                     "Unit 1: specifier ID 0x000a27, version 0x000022",
                     "Unit 2: specifier ID 0x000a27, version 0x000011",
                     "Unit 3: specifier ID 0x000a27, version 0x000024", "Max speed: S400",
                     "Max ROM: 0 (quadlet reads only)"}},
        RealRomCase{"echoaudio_audiofire2",
                    Source::Shared,
                    nullptr,
                    "rom-echoaudio-audiofire2.img",
                    {"GUID: 0x0014860c9ac014ee", "Vendor ID: 0x001486",
                     "Vendor name: Echo Digital Audio", "Model ID: 0x000af2",
                     "Model name: AudioFire2",
                     "Unit 0: specifier ID 0x00a02d, version 0x010000, model ID 0x000af2, model "
                     "name AudioFire2",
                     "Max speed: S400", "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"maudio_fw410",
                    Source::Shared,
                    nullptr,
                    "rom-maudio-fw410.img",
                    {"GUID: 0x000d6c01000af510", "Vendor ID: 0x0007f5", "Vendor name: M-AUDIO",
                     "Model ID: 0x010046", "Model name: FW 410",
                     "Unit 0: specifier ID 0x00a02d, version 0x014001, model ID 0x010046, model "
                     "name FW 410",
                     "Max speed: S400", "Max ROM: 1 (block reads up to 64 bytes)"}},
        RealRomCase{"motu_828mk2",
                    Source::Shared,
                    nullptr,
                    "rom-motu-828mk2.img",
                    {"GUID: 0x0001f200000174f4", "Vendor ID: 0x0001f2",
                     "Unit 0: specifier ID 0x0001f2, version 0x000003, model ID 0x101800",
                     "Max speed: S100", "Max ROM: 0 (quadlet reads only)"}},
        RealRomCase{"presonus_firestudio",
                    Source::Shared,
                    nullptr,
                    "rom-presonus-firestudio.img",
                    {"GUID: 0x000a920000000413", "Vendor ID: 0x000a92", "Vendor name: PRESONUS",
                     "Model ID: 0x000000", "Model name: FIRESTATION",
                     "Unit 0: specifier ID 0x00a0de, version 0xffffff, model ID 0x000002, model "
                     "name NCP08",
                     "Max speed: S200", "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"tcelectronic_konnekt8",
                    Source::Shared,
                    nullptr,
                    "rom-tcelectronic-konnekt8.img",
                    {"GUID: 0x000166040840053f", "Vendor ID: 0x000166",
                     "Vendor name: TC Electronic", "Model ID: 0x000021", "Model name: Konnekt8",
                     "Unit 0: specifier ID 0x000166, version 0x000001, model ID 0x000021, model "
                     "name Konnekt8",
                     "Max speed: S400", "Max ROM: 1 (block reads up to 64 bytes)"}},
        RealRomCase{"yamaha_01x",
                    Source::Shared,
                    nullptr,
                    "rom-yamaha-01x.img",
                    {"GUID: 0x00a0de000000373a", "Vendor ID: 0x00a0de", "Vendor name: YAMAHA",
                     "Model ID: 0x100005", "Model name: 01X",
                     "Unit 0: specifier ID 0x00a0de, version 0xffffff, model ID 0x100005, model "
                     "name 01X",
                     "Max speed: S400", "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"sample_local_node",
                    Source::Sample,
                    nullptr,
                    "fw0/config_rom",
                    {"GUID: 0x424fc0002de51021", "Vendor ID: 0x001f11",
                     "Vendor name: Linux Firewire", "Model ID: 0x023901", "Model name: Juju",
                     "Max speed: S400", "Max ROM: 2 (block reads up to 1024 bytes)"}},
        RealRomCase{"sample_disk",
                    Source::Sample,
                    nullptr,
                    "fw1/config_rom",
                    {"GUID: 0x0010b90101409990", "Vendor ID: 0x0010b9", "Vendor name: Maxtor",
                     "Unit 0: specifier ID 0x00609e, version 0x010483, model ID 0x000001, model "
                     "name 1394 storage",
                     "Max speed: S100", "Max ROM: 0 (quadlet reads only)"}}),
    [](const testing::TestParamInfo<RealRomCase>& paramInfo) {
        // Gives the cases readable names in the output and in test filters instead of running
        // numbers.
        return std::string(paramInfo.param.name);
    });

// --- One changed quadlet of a real ROM per fault ----------------------------------------------

struct ChangedRomCase {
    // Becomes part of the test's name, with the same limits as in RealRomCase.
    const char* name;
    const Rom* base;
    std::size_t quadlet; // the one that is changed
    // Replaces the whole quadlet; it is not a mask. The CRCs are not recomputed, so a change
    // inside a covered block also breaks that block's CRC.
    std::uint32_t value;
    // Empty where the GUID is not to be compared.
    std::optional<std::uint64_t> kernelGuid;
    // The expected fault's key, compared as text.
    const char* key; // nullptr: still intact
    const char* detail;
    // Checked only in cases that expect a fault. It shows that the ROM is still read and described
    // after the fault was found.
    const char* line = nullptr; // a line the output must hold all the same
};

void PrintTo(const ChangedRomCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangedConfigRoms : public testing::TestWithParam<ChangedRomCase> {};

// Each case copies an intact ROM, overwrites one quadlet and expects one fault, down to the exact
// text. Key and detail are both compared, since several cases share a key and differ only in the
// place and the numbers.
TEST_P(ChangedConfigRoms, FailWithTheFaultAndWhereItIs) {
    const ChangedRomCase& c = GetParam();
    // A copy, because the base ROMs are shared by other cases and must stay as they are.
    Rom rom = *c.base;
    rom.at(c.quadlet) = c.value;
    const ConfigRomCheck check = Check(rom, c.kernelGuid);
    if (c.key == nullptr) {
        EXPECT_FALSE(check.fault) << check.fault->key->text << ": " << check.fault->detail;
        // There is no fault to compare below, so detail and line are not looked at for an intact
        // ROM.
        return;
    }
    // ASSERT rather than EXPECT: the lines below dereference the fault and must not run without
    // one.
    ASSERT_TRUE(check.fault);
    EXPECT_STREQ(check.fault->key->text, c.key);
    EXPECT_EQ(check.fault->detail, c.detail);
    if (c.line != nullptr) {
        const Lines lines = DescribeConfigRom(check.summary);
        // The elements are strings, so find compares the text and not the pointer. The line must
        // match in full, but may stand anywhere in the list.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

// Quadlets 3 and 4 of simpleAvcRom put together. With it passed in, the GUIDs agree and only the
// changed quadlet can cause a fault.
const std::uint64_t simpleAvcGuid = 0xffffffffffffffffULL;

// The cases also fix which fault wins when one change causes two. A new bus name or a wild offset
// breaks the CRC of its block too, yet the bus name or the bounds fault is expected. The bounds
// are tried at their edge: the 29 quadlets end at index 28, so 11 + 0x12 = 29 is the first bad
// target, and a leaf of 6 at quadlet 23 would end at 29. In kernel_guid_differs the quadlet is
// overwritten with its own value, as only the guid passed in differs.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChangedConfigRoms,
    testing::Values(
        ChangedRomCase{"bus_options_changed", &simpleAvcRom, 2, 0xe0646103, simpleAvcGuid,
                       configRomCrcMismatchKey.text,
                       "quadlet 0: bus information block CRC 0xEABF over 4 quadlets, computed "
                       "0x019C"},
        ChangedRomCase{"bus_name_1395", &simpleAvcRom, 1, 0x31333935, simpleAvcGuid,
                       configRomBusNameKey.text, "quadlet 1: bus name 0x31333935",
                       "Model name: Model Name"},
        // The kernel reads its guid from the ROM it holds, so the two differ only when they
        // were read at different times (a bus reset between, another node at that number).
        ChangedRomCase{"kernel_guid_differs", &simpleAvcRom, 0, 0x0404eabf, 0xfffffffffffffffeULL,
                       configRomGuidMismatchKey.text,
                       "quadlet 3: GUID 0xffffffffffffffff, the kernel's guid 0xfffffffffffffffe"},
        ChangedRomCase{"node_capabilities_changed", &simpleAvcRom, 10, 0x0c0083c1, simpleAvcGuid,
                       configRomCrcMismatchKey.text,
                       "quadlet 5: root directory CRC 0x3287, computed 0x98D6"},
        ChangedRomCase{"unit_version_changed", &simpleAvcRom, 14, 0x13010002, simpleAvcGuid,
                       configRomCrcMismatchKey.text,
                       "quadlet 12: directory CRC 0x442D, computed 0x6969"},
        ChangedRomCase{"vendor_text_changed", &simpleAvcRom, 20, 0x57656e64, simpleAvcGuid,
                       configRomCrcMismatchKey.text, "quadlet 17: leaf CRC 0xC915, computed 0xCA60",
                       "Vendor name: Wendor Name"},
        ChangedRomCase{"leaf_offset_past_the_end", &simpleAvcRom, 7, 0x81000100, simpleAvcGuid,
                       configRomOutOfBoundsKey.text,
                       "quadlet 7: entry 0x81000100 points to quadlet 263, past the ROM's 29 "
                       "quadlets"},
        ChangedRomCase{"unit_offset_one_past_the_end", &simpleAvcRom, 11, 0xd1000012, simpleAvcGuid,
                       configRomOutOfBoundsKey.text,
                       "quadlet 11: entry 0xD1000012 points to quadlet 29, past the ROM's 29 "
                       "quadlets"},
        ChangedRomCase{"model_leaf_longer_than_the_rom", &simpleAvcRom, 23, 0x00067f16,
                       simpleAvcGuid, configRomOutOfBoundsKey.text,
                       "quadlet 23: leaf of 6 quadlets ends past the ROM's 29 quadlets"},
        ChangedRomCase{"root_directory_longer_than_the_rom", &simpleAvcRom, 5, 0x00243287,
                       simpleAvcGuid, configRomOutOfBoundsKey.text,
                       "quadlet 5: root directory of 36 quadlets ends past the ROM's 29 quadlets"},
        ChangedRomCase{"info_length_past_the_end", &simpleAvcRom, 0, 0x2004eabf, simpleAvcGuid,
                       configRomOutOfBoundsKey.text,
                       "quadlet 0: info length 32 reaches past the ROM's 29 quadlets"},
        // The kernel reads the root directory at quadlet 5 whatever the info length says.
        ChangedRomCase{"info_length_beyond_a_1394_block", &simpleAvcRom, 0, 0x0504eabf,
                       simpleAvcGuid, configRomOutOfBoundsKey.text,
                       "quadlet 0: info length 5, not the 4 quadlets of a 1394 bus information "
                       "block; the kernel reads the root directory at quadlet 5"},
        ChangedRomCase{"info_length_short_of_a_1394_block", &simpleAvcRom, 0, 0x0104eabf,
                       simpleAvcGuid, configRomOutOfBoundsKey.text,
                       "quadlet 0: info length 1 leaves bus options and GUID outside the bus "
                       "information block, which holds 4 quadlets after its header"},
        ChangedRomCase{"crc_length_past_the_end", &simpleAvcRom, 0, 0x041deabf, simpleAvcGuid,
                       configRomOutOfBoundsKey.text,
                       "quadlet 0: CRC length 29 reaches past the ROM's 29 quadlets"},
        // Allowed: the vendor chose to cover the bus name and options only.
        ChangedRomCase{"crc_length_shorter_than_info_length", &simpleAvcRom, 0, 0x0402b99e,
                       simpleAvcGuid, nullptr, ""},
        // A CRC length that covers the whole ROM, made one quadlet shorter.
        ChangedRomCase{"crc_length_one_short_of_the_end", &legacyAvcRom, 0, 0x04189fe7,
                       std::nullopt, configRomCrcMismatchKey.text,
                       "quadlet 0: bus information block CRC 0x9FE7 over 24 quadlets, computed "
                       "0x04E6"}),
    [](const testing::TestParamInfo<ChangedRomCase>& paramInfo) {
        // Names the tests after the fault they provoke.
        return std::string(paramInfo.param.name);
    });

// Over the CRC length only: a GUID the CRC does not cover goes unnoticed by the CRC (and is
// caught by the kernel's guid, where there is one).
TEST(ConfigRomCheck, CrcLengthShorterThanInfoLengthLeavesTheRestUnchecked) {
    Rom rom = simpleAvcRom;
    // The CRC part changes along with the length: 0xb99e is the CRC over quadlets 1 and 2 alone,
    // so the header is consistent in itself.
    rom[0] = 0x0402b99e; // CRC length 2: bus name and bus options
    // The low half of the GUID, outside the two covered quadlets. The ROM now says
    // 0xfffffffffffffffe.
    rom[4] = 0xfffffffe;
    // With nothing to compare the GUID with, the change is invisible; the next line passes the
    // original GUID and it is found.
    EXPECT_FALSE(Check(rom).fault);
    EXPECT_EQ(FaultKey(Check(rom, simpleAvcGuid)), configRomGuidMismatchKey.text);
}

// The GUID must still be decoded into the summary, as the output shows it whether or not there is
// one to compare.
TEST(ConfigRomCheck, WithoutAKernelGuidTheGuidIsNotCompared) {
    const ConfigRomCheck check = Check(coreBareRom);
    EXPECT_FALSE(check.fault);
    EXPECT_EQ(check.summary.guid, 0x0123456789abcdefULL);
}

// --- ROMs no real node has --------------------------------------------------------------------

TEST(ConfigRomCheck, EmptyAndShortRomsAreOutOfBounds) {
    // Each case stops the ROM one step later in the order it is read: nothing at all, the header,
    // the bus information block, then the root directory's header.
    struct Case {
        const char* what;
        Rom rom;
        // Where the fault is to be reported: at the quadlet that makes the claim or is itself
        // missing. The root directory belongs at quadlet 5, which a ROM of five quadlets does not
        // have.
        std::size_t quadlet;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"a header alone", {0x04040000}, 0},
        {"the bus information block without a root directory",
         {0x0404eabf, 0x31333934, 0xe0646102, 0xffffffff, 0xffffffff},
         5},
        {"a root directory header whose entries are missing",
         {0x0404eabf, 0x31333934, 0xe0646102, 0xffffffff, 0xffffffff, 0x00060000},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the empty vector data() may be null, so the check must look at the count before it
        // reads the first quadlet.
        const ConfigRomCheck check = Check(c.rom);
        // A failure here ends the whole test, not just this round of the loop, so the remaining
        // cases are not run.
        ASSERT_TRUE(check.fault);
        EXPECT_STREQ(check.fault->key->text, configRomOutOfBoundsKey.text);
        EXPECT_EQ(check.fault->quadlet, c.quadlet);
    }
}

TEST(ConfigRomCheck, MoreThanTheCsrSpaceHoldsIsOutOfBoundsAndOnlyThatIsRead) {
    Rom rom = coreBareRom;
    // One quadlet over the limit. The 22 real quadlets stay in front and zeros fill the rest,
    // which no entry points to, so the size is the only thing wrong.
    rom.resize(CONFIG_ROM_MAX_QUADLETS + 1, 0);
    const ConfigRomCheck check = Check(rom);
    ASSERT_TRUE(check.fault);
    EXPECT_STREQ(check.fault->key->text, configRomOutOfBoundsKey.text);
    EXPECT_EQ(check.fault->detail,
              "quadlet 256: the ROM holds 257 quadlets, more than the 256 of its CSR space");
    // Being too long does not stop the reading of what lies within the limit, so the name is still
    // found.
    EXPECT_EQ(check.summary.vendorName, "Linux Firewire");
}

// A leaf or directory that many entries point at is read once: directories nested 80 deep, each
// pointing twice at the next, are 2^80 paths but 81 blocks.
TEST(ConfigRomCheck, SharedBlocksAreCheckedOnce) {
    Rom rom = {0x04040000, BUS_INFO_BUS_NAME_1394, 0, 0, 0};
    // The header was written with its low 16 bits zero, so the CRC can be ORed in. It covers the
    // four quadlets after the header.
    rom[0] |= ieee1212_crc16(rom.data() + 1, 4);
    const std::size_t depth = 80;
    // Each level adds three quadlets, so the ROM comes to 5 + 80 * 3 + 1 = 246, within the limit
    // of 256. A greater depth needs that sum checked again.
    for (std::size_t level = 0; level < depth; ++level) {
        // Header, then two entries to the next directory, one quadlet on.
        const std::size_t header = rom.size();
        // Holds the place of the header, whose CRC can only be computed once both entries behind
        // it are there.
        rom.push_back(0);
        rom.push_back(0xd4000002); // quadlet header + 1 points to header + 3
        // From header + 2 one quadlet on is header + 3, the same block the entry before it points
        // to.
        rom.push_back(0xd4000001);
        // The shift binds tighter than the OR: length 2 goes into the upper half and the CRC of
        // the two entries into the lower.
        rom[header] = 2u << 16 | ieee1212_crc16(rom.data() + header + 1, 2);
    }
    // The last level's entries point here. A zero header means length 0, and the CRC over no
    // quadlets is 0, so it counts as an intact block.
    rom.push_back(0); // the innermost directory: empty
    // A longer ROM would fail for its size, and the test would no longer say anything about shared
    // blocks.
    ASSERT_LE(rom.size(), CONFIG_ROM_MAX_QUADLETS);
    // A walk that followed every path would not come back from here, so a regression shows as a
    // hang rather than as a failed expectation.
    const ConfigRomCheck check = Check(rom);
    EXPECT_FALSE(check.fault) << check.fault->detail;
}

// An entry whose offset is 0 points at itself: taken for a block once, never followed back.
TEST(ConfigRomCheck, AnEntryPointingAtItselfEndsTheWalk) {
    // The root directory at quadlet 5 has a single entry, at quadlet 6, which is also the last
    // quadlet. With offset 0 its target is 6 + 0 = 6.
    Rom rom = {0x04040000, BUS_INFO_BUS_NAME_1394, 0, 0, 0, 0, 0xd1000000};
    rom[0] |= ieee1212_crc16(rom.data() + 1, 4);
    // Length 1 and a matching CRC keep the root directory intact, so the fault can only come from
    // the block the entry points to.
    rom[5] = 1u << 16 | ieee1212_crc16(rom.data() + 6, 1);
    const ConfigRomCheck check = Check(rom);
    // As a block, the entry 0xd1000000 says it has 0xd100 quadlets, which the ROM has not.
    ASSERT_TRUE(check.fault);
    // The upper 16 bits of the entry, read as a block length, are 0xd100 = 53504.
    EXPECT_EQ(check.fault->detail,
              "quadlet 6: directory of 53504 quadlets ends past the ROM's 7 quadlets");
    // The unit is listed although its directory cannot be read, so the output can say where it
    // should have been. ASSERT guards the index in the next line.
    ASSERT_EQ(check.summary.units.size(), 1u);
    EXPECT_FALSE(check.summary.units[0].inBounds);
    const Lines lines = DescribeConfigRom(check.summary);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Unit 0: directory at quadlet 6 out of bounds"),
              lines.end());
}

TEST(ConfigRomCheck, NamesAreMinimalAsciiShownAsSysfsShowsThem) {
    struct Case {
        const char* what;
        // The first two quadlets are the descriptor's own fields, the rest is text. A leaf with
        // fewer than two cannot be a descriptor.
        std::vector<std::uint32_t> leaf; // after its header
        // No value means that there is no usable name, which differs from the empty name of a
        // descriptor without text.
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"trailing blanks go", {0, 0, 0x4d617874, 0x6f722020}, "Maxtor"},
        {"bytes that are not printable are written in hex", {0, 0, 0x41014243}, "A\\x01BC"},
        {"the text ends at its first zero byte", {0, 0, 0x41004243}, "A"},
        {"a leaf without text is empty", {0, 0}, ""},
        {"a specifier ID is not minimal ASCII", {0x00000001, 0, 0x41424344}, std::nullopt},
        {"a character set is not minimal ASCII", {0, 0x0000006a, 0x41424344}, std::nullopt},
        {"too short for the descriptor's own fields", {0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Root directory: vendor ID, then the leaf right after.
        Rom rom = {0x04040000, BUS_INFO_BUS_NAME_1394, 0, 0, 0, 0, 0x03123456, 0x81000001};
        // The CRCs of all three blocks are computed here, so that a leaf's contents alone decide
        // the outcome.
        rom[0] |= ieee1212_crc16(rom.data() + 1, 4);
        rom[5] = 2u << 16 | ieee1212_crc16(rom.data() + 6, 2);
        // This is quadlet 8, just where the entry 0x81000001 at quadlet 7 points. Another root
        // entry would need the offset and the length 2 above adjusted.
        const std::size_t leaf = rom.size();
        // The length follows the case's leaf, so the shortened one is well formed as a block and
        // merely too short for a descriptor.
        rom.push_back(static_cast<std::uint32_t>(c.leaf.size()) << 16 |
                      ieee1212_crc16(c.leaf.data(), c.leaf.size()));
        rom.insert(rom.end(), c.leaf.begin(), c.leaf.end());
        const ConfigRomCheck check = Check(rom);
        // A leaf that cannot be shown as a name is not a fault of the ROM; it only leaves the name
        // unset.
        EXPECT_FALSE(check.fault) << check.fault->detail << " at " << leaf;
        EXPECT_EQ(check.summary.vendorId, 0x123456u);
        // Compared as optionals, so an unset name and an empty one do not pass for each other.
        EXPECT_EQ(check.summary.vendorName, c.name);
    }
}

} // namespace
