// What a node is: each unit named after its standard, the units the real ROMs of
// ../shared/data/config-roms carry in their unit directories, the unit entries of sysfs, and
// the card's name from a PCI ID database.
#include "firewire/config_rom_check.h"
#include "firewire/node_units.h"
#include "firewire/sysfs_nodes.h"
#include "framework/pci_bus.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

TEST(FirewireUnitNames, NameTheStandardsAndGiveAnyOtherUnitsNumbers) {
    const struct {
        FirewireUnitId unit;
        const char* name;
    } cases[] = {
        {{0x00609e, 0x010483}, "SBP-2"},
        {{0x00a02d, 0x010001}, "AV/C"},
        {{0x00a02d, 0x000100}, "IIDC"}, // 1.04
        {{0x00a02d, 0x000101}, "IIDC"}, // 1.20
        {{0x00a02d, 0x000102}, "IIDC"}, // 1.30
        {{0x00005e, 0x000001}, "IPv4"},
        {{0x00005e, 0x000002}, "IPv6"},
        // Neighbours of the standards are not the standards.
        {{0x00a02d, 0x000103}, "unit 0x00a02d:0x000103"},
        {{0x00a02d, 0x010000}, "unit 0x00a02d:0x010000"},
        {{0x00609e, 0x010001}, "unit 0x00609e:0x010001"},
        {{0x00005e, 0x000003}, "unit 0x00005e:0x000003"},
        {{0xffffff, 0xffffff}, "unit 0xffffff:0xffffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirewireUnitName(c.unit), c.name);
    EXPECT_EQ(FirewireUnitsText({}), "");
    EXPECT_EQ(FirewireUnitsText({{0x00005e, 1}, {0x00005e, 2}}), "IPv4, IPv6");
}

// --- Real ROMs --------------------------------------------------------------------------------

const char* const sharedRoms = TC_SOURCE_DIR "/../shared/data/config-roms/";

std::optional<std::vector<std::uint32_t>> ReadRom(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> rom(bytes.size() / 4);
    std::memcpy(rom.data(), bytes.data(), rom.size() * 4);
    return rom;
}

struct RomUnitsCase {
    const char* file;
    const char* units; // what the unit directories' keys 0x12 and 0x13 say
    const char* model;
};

void PrintTo(const RomUnitsCase& c, std::ostream* os) {
    *os << c.file;
}

class RealRomUnits : public testing::TestWithParam<RomUnitsCase> {};

TEST_P(RealRomUnits, AreTheOnesTheirUnitDirectoriesSay) {
    const RomUnitsCase& c = GetParam();
    const std::string path = std::string(sharedRoms) + c.file;
    const std::optional<std::vector<std::uint32_t>> rom = ReadRom(path);
    if (!rom)
        GTEST_SKIP() << "no ROM image at " << path;
    const ConfigRomCheck check = CheckConfigRom(rom->data(), rom->size(), std::nullopt);
    ASSERT_FALSE(check.fault);
    EXPECT_EQ(FirewireUnitsText(ConfigRomUnitIds(check.summary)), c.units);
    EXPECT_EQ(ConfigRomModelName(check.summary), c.model);
}

INSTANTIATE_TEST_SUITE_P(
    SharedData, RealRomUnits,
    testing::Values(
        RomUnitsCase{"rom-Basler-A602f.img", "IIDC", ""},
        RomUnitsCase{"rom-Sony-DCR-TRV120.img", "AV/C", "DCR-TRV120"},
        RomUnitsCase{"rom-aja-iold.img",
                     "unit 0x000a27:0x000020, unit 0x000a27:0x000022, unit 0x000a27:0x000011, "
                     "unit 0x000a27:0x000024",
                     "IoLD"},
        RomUnitsCase{"rom-echoaudio-audiofire2.img", "unit 0x00a02d:0x010000", "AudioFire2"},
        RomUnitsCase{"rom-maudio-fw410.img", "unit 0x00a02d:0x014001", "FW 410"},
        RomUnitsCase{"rom-motu-828mk2.img", "unit 0x0001f2:0x000003", ""},
        RomUnitsCase{"rom-presonus-firestudio.img", "unit 0x00a0de:0xffffff", "FIRESTATION"},
        RomUnitsCase{"rom-tcelectronic-konnekt8.img", "unit 0x000166:0x000001", "Konnekt8"},
        RomUnitsCase{"rom-yamaha-01x.img", "unit 0x00a0de:0xffffff", "01X"}),
    [](const testing::TestParamInfo<RomUnitsCase>& paramInfo) {
        std::string name;
        for (const char* c = paramInfo.param.file + 4; *c != '\0' && *c != '.'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// --- sysfs --------------------------------------------------------------------------------------

TEST(FirewireSysfsUnits, KeyValuesAreZeroXAndUpToSixHexDigits) {
    std::uint32_t value = 0;
    EXPECT_TRUE(ParseKernelKeyValue("0x00609e\n", value));
    EXPECT_EQ(value, 0x00609eu);
    EXPECT_TRUE(ParseKernelKeyValue(" 0X1\n", value));
    EXPECT_EQ(value, 1u);
    for (const char* bad : {"", "0x", "00609e", "0x1000000", "0x00g09e", "0x-1", "x00609e"})
        EXPECT_FALSE(ParseKernelKeyValue(bad, value)) << bad;
}

TEST(FirewireDeviceListUnits, AreReadFromTheLinesAfterTheirNode) {
    // The disk's lines of the recorded list, and what a list may hold besides.
    std::ifstream file(TC_SOURCE_DIR "/tests/fixtures/ieee1394/devices-maxtor.txt");
    ASSERT_TRUE(file.is_open());
    DeviceListUnits disk;
    for (std::string line; std::getline(file, line);) {
        if (line.find("Node[01:1023]") != std::string::npos)
            disk = DeviceListUnits();
        ReadDeviceListUnitLine(line, disk);
    }
    EXPECT_EQ(FirewireUnitsText(disk.units), "SBP-2");
    EXPECT_EQ(disk.model, "1394 storage");

    DeviceListUnits listed;
    for (const char* line : {"  Unit Directory 0:", "    Software Specifier ID: 00005e",
                             "    Software Version: 000001", "  Unit Directory 1:",
                             "    Software Version: 000002", // no specifier: no unit
                             "  Unit Directory 2:", "    Software Specifier ID: 00005e",
                             "    Software Version: 000002", "    Software Version: 0000zz",
                             "    Software Specifier ID: 1000000"})
        ReadDeviceListUnitLine(line, listed);
    EXPECT_EQ(FirewireUnitsText(listed.units), "IPv4, IPv6");
    EXPECT_EQ(listed.model, "");
}

// --- The card's name --------------------------------------------------------------------------

TEST(PciDeviceNames, ComeFromTheDatabaseFileAloneAndAreLeftOutWithoutIt) {
    scratch::ScratchDirectory directory;
    const std::string ids = directory.File("pci.ids");
    std::ofstream(ids) << "# a PCI ID list in the database's own format\n"
                          "104c  Texas Instruments\n"
                          "\t8023  TSB43AB22A IEEE-1394a-2000 Controller (PHY/Link) [iOHCI-Lynx]\n"
                          "1106  VIA Technologies, Inc.\n";
    EXPECT_EQ(PciDeviceName(0x104c, 0x8023, ids),
              "Texas Instruments TSB43AB22A IEEE-1394a-2000 Controller (PHY/Link) [iOHCI-Lynx]");
    // A vendor without the device, and a vendor the file does not know: no name, no numbers.
    EXPECT_EQ(PciDeviceName(0x1106, 0x3044, ids), "");
    EXPECT_EQ(PciDeviceName(0x1234, 0x5678, ids), "");
    EXPECT_EQ(PciDeviceName(0x104c, 0x8023, directory.File("absent.ids")), "");
    // A file that is no database gives no name and does not end the process.
    const std::string broken = directory.File("broken.ids");
    std::ofstream(broken) << "\t\t\tnot a list\n104c\n";
    EXPECT_EQ(PciDeviceName(0x104c, 0x8023, broken), "");
}

} // namespace
