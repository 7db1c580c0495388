// tchost capture, run as a subprocess: every sample and fixture machine, captured through
// --machine, must replay to the same identification answer and the same test results; an
// anonymised capture must do the same with other GUIDs; and a capture writes only into a new or
// empty directory of its own.
#include "fwformat/config_rom.h"
#include "fwformat/topology_map.h"
#include "tests/support/scratch_directory.h"
#include "tests/tchost/full_disk.h"
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The code runs tchost as a child process on machine directories and judges it by exit status,
// printed text and the files it leaves. The round trip goes from Machines to CaptureCases to one
// capture per case; Answers then runs identify and each listed test on source and capture alike,
// and the two lists must be equal. GuidFiles, MachineGuids and FilesNaming check the captured
// files themselves, since equal answers would not show a GUID left in some file. The later tests
// copy a sample into a scratch directory, change a few files there before tchost starts, and
// capture that copy.
const std::string& pluginPath = tchosttest::firewirePlugin;
// The round trip accepts this status next to 0, because a machine without FireWire still gives a
// capture to replay; the live test demands exactly this one.
constexpr int nothingFoundStatus = 3;
constexpr int usageStatus = 2; // what tchost answers for an output it cannot use

using tchosttest::Finished;
using tchosttest::RunTchost;

// The qualified call matters: a string converts to fs::path, so an unqualified ReadFile here would
// pick this same function and recurse without end.
std::string ReadFile(const fs::path& path) {
    return tchosttest::ReadFile(path.string());
}

// Writes a file of a machine being made, its folders first.
void WriteFile(const fs::path& path, const std::string& bytes) {
    // Folders that exist already are no error, so a file can be put into a copied sample as well
    // as into an empty place.
    fs::create_directories(path.parent_path());
    tchosttest::WriteFile(path.string(), bytes);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty from would match at every position and never finish.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Each device of an identification answer with its tests, in the answer's order.
std::vector<std::pair<std::string, std::string>> DeviceTests(const std::string& answer) {
    std::vector<std::pair<std::string, std::string>> found;
    // Holds the last device element seen, so each test is paired with the device it stands under;
    // a test ahead of any device would get an empty name.
    std::string device;
    for (std::size_t at = answer.find('<'); at != std::string::npos;
         at = answer.find('<', at + 1)) {
        for (const char* element : {"device", "test"}) {
            // Only an element whose first attribute is name, after a single space, matches.
            // Closing tags and longer element names such as a testsuite fall through, as the text
            // after the '<' differs.
            const std::string opening = std::string("<") + element + " name=\"";
            if (answer.compare(at, opening.size(), opening) != 0)
                continue;
            const std::size_t start = at + opening.size();
            // The name runs to the next quote and is taken as written, without decoding XML
            // entities: <test name="AdapterTest" gives AdapterTest.
            const std::string name = answer.substr(start, answer.find('"', start) - start);
            if (std::strcmp(element, "device") == 0)
                device = name;
            else
                found.emplace_back(device, name);
        }
    }
    return found;
}

// What the component answers on a machine: the identification answer and each test's result
// with its exit status, the machine's own path and the run times left out.
std::vector<std::string> Answers(const std::string& machine) {
    std::vector<std::string> answers;
    // The tests to run are taken from this answer, so a capture that lost a device shows up twice:
    // in the first entry and in a shorter list.
    const Finished identify = RunTchost({pluginPath, "identify", "--xml", "--machine", machine});
    answers.push_back(std::to_string(identify.exitStatus) + " " + identify.out);
    for (const auto& [device, test] : DeviceTests(identify.out)) {
        Finished run = RunTchost({pluginPath, "run", device, test, "--xml", "--machine", machine});
        // The source and its capture lie at different paths, and a result that prints its path
        // would otherwise never compare equal.
        Replace(run.out, machine, "MACHINE");
        const std::size_t time = run.out.find("testTime=\"");
        // The label with its opening quote is 10 characters long, so the search for the closing
        // quote starts behind it. For testTime="0.01" the closing quote is at offset 14 and 15
        // characters go, the whole attribute.
        if (time != std::string::npos)
            run.out.erase(time, run.out.find('"', time + 10) + 1 - time);
        answers.push_back(device + " " + test + " " + std::to_string(run.exitStatus) + " " +
                          run.out);
    }
    return answers;
}

// Every sample and fixture machine: the old device list and today's sysfs alike.
std::vector<std::string> Machines() {
    std::vector<std::string> machines;
    for (const char* folder : {"/samples/machines", "/tests/fixtures/machines"}) {
        // This form of the iterator throws when the folder is missing, so a wrong source path does
        // not quietly leave machines untested.
        for (const auto& entry : fs::directory_iterator(std::string(TC_SOURCE_DIR) + folder)) {
            if (entry.is_directory())
                machines.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified; sorting keeps the order of the cases the same from run to
    // run.
    std::sort(machines.begin(), machines.end());
    return machines;
}

// Makes a name googletest accepts, letters, digits and underscores only:
// samples/machines/two-node-bus-sysfs becomes samples_two_node_bus_sysfs. The outer folder is part
// of it so that a sample and a fixture of the same name stay distinct.
std::string MachineLabel(const std::string& machine) {
    std::string label = fs::path(machine).parent_path().parent_path().filename().string() + "_" +
                        fs::path(machine).filename().string();
    std::replace_if(
        label.begin(), label.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return label;
}

// The files of a machine that name GUIDs, relative to it, where the component reads them:
// the device list and each node entry's guid and config_rom (through a linked entry too).
std::vector<std::string> GuidFiles(const std::string& machine) {
    std::vector<std::string> files;
    if (fs::is_regular_file(fs::path(machine) / "ieee1394-devices"))
        files.emplace_back("ieee1394-devices");
    const fs::path entries = fs::path(machine) / "sysfs/bus/firewire/devices";
    std::error_code error;
    // With the error argument a missing folder gives an empty loop instead of an exception, so a
    // machine that has only the old device list works too.
    for (const auto& entry : fs::directory_iterator(entries, error)) {
        for (const char* attribute : {"guid", "config_rom"}) {
            if (fs::is_regular_file(entry.path() / attribute))
                files.push_back("sysfs/bus/firewire/devices/" + entry.path().filename().string() +
                                "/" + attribute);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every GUID a machine's files name: the device list's GUID[...], the guid attributes and the
// ROMs' bus information blocks (in either byte order).
std::set<std::uint64_t> MachineGuids(const std::string& machine) {
    // A set, because the same GUID usually stands in several files of one machine, such as a
    // node's guid and its config_rom.
    std::set<std::uint64_t> guids;
    for (const std::string& file : GuidFiles(machine)) {
        const std::string bytes = ReadFile(fs::path(machine) / file);
        // The length is tested first so that the subtraction cannot wrap below zero for a short
        // name.
        if (file.size() > 4 && file.compare(file.size() - 4, 4, "guid") == 0) {
            const std::size_t x = bytes.find("0x");
            // At most 16 digits behind the 0x are read, in either case. A blank attribute has no
            // 0x and adds nothing.
            if (x != std::string::npos)
                guids.insert(std::stoull(bytes.substr(x + 2, 16), nullptr, 16));
        } else if (file.find("config_rom") != std::string::npos && bytes.size() >= 20) {
            // Five quadlets, 20 bytes, reach from the ROM's header to the low half of the GUID,
            // hence the size test in the condition above.
            std::uint32_t q[5];
            std::memcpy(q, bytes.data(), sizeof q);
            // The bus name is a known constant, so it tells the byte order: if it does not read as
            // expected in host order, all five quadlets are swapped before the GUID is put
            // together from the last two.
            if (q[1] != BUS_INFO_BUS_NAME_1394)
                for (std::uint32_t& quadlet : q)
                    quadlet = __builtin_bswap32(quadlet);
            guids.insert(bus_info_get_guid(q[3], q[4]));
        } else {
            for (std::size_t at = bytes.find("GUID["); at != std::string::npos;
                 at = bytes.find("GUID[", at + 1))
                guids.insert(std::stoull(bytes.substr(at + 5, 16), nullptr, 16));
        }
    }
    return guids;
}

// Where a GUID could stand in a file: big-endian, as host-order quadlets, little-endian, and
// as text in either case.
std::vector<std::string> GuidSpellings(std::uint64_t guid) {
    std::string big(8, '\0');
    // The shift falls from 56 to 0, so the top byte comes first: 0x424fc0002de51021 starts with
    // 0x42 and ends with 0x21.
    for (int i = 0; i < 8; ++i)
        big[static_cast<std::size_t>(i)] = static_cast<char>(guid >> (56 - 8 * i));
    // The high half comes first but each half is in host order. On a little-endian machine
    // 0x424fc000 is then stored as 00 c0 4f 42, which neither the big-endian nor the fully
    // reversed form would match.
    const std::uint32_t quadlets[2] = {static_cast<std::uint32_t>(guid >> 32),
                                       static_cast<std::uint32_t>(guid)};
    char text[17];
    // The zero padding keeps leading zeros, so that the text always has 16 digits; the 17th place
    // is for the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(guid));
    std::string upper = text;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The binary forms are built with an explicit length because a GUID may contain zero bytes, at
    // which a plain C string would end.
    return {big, std::string(reinterpret_cast<const char*>(quadlets), sizeof quadlets),
            std::string(reinterpret_cast<const char*>(&guid), sizeof guid), text, upper};
}

// The files of a capture that hold any spelling of any of guids.
std::vector<std::string> FilesNaming(const std::string& capture,
                                     const std::set<std::uint64_t>& guids) {
    // A file is added once for each spelling found, so it may appear several times. The callers
    // only ask whether the list is empty, and on failure the paths show where to look.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(capture)) {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = ReadFile(entry.path());
        for (std::uint64_t guid : guids) {
            for (const std::string& spelling : GuidSpellings(guid)) {
                if (bytes.find(spelling) != std::string::npos)
                    found.push_back(entry.path().string());
            }
        }
    }
    return found;
}

// An answer with every GUID masked that the ROM test prints or a device's "guid" property
// gives: an anonymised capture replays to the same results apart from those values.
std::string WithoutGuids(std::string answer) {
    static const std::string label = "GUID: 0x";
    for (std::size_t at = answer.find(label); at != std::string::npos;
         at = answer.find(label, at + 1))
        answer.replace(at + label.size(), 16, "################");
    static const std::string property = "<property name=\"guid\"";
    static const std::string value = "value=\"";
    for (std::size_t at = answer.find(property); at != std::string::npos;
         at = answer.find(property, at + 1)) {
        // The value is looked for from the property onwards, so other attributes may stand between
        // the two.
        const std::size_t start = answer.find(value, at);
        if (start != std::string::npos)
            answer.replace(start + value.size(), 16, "################");
    }
    return answer;
}

// One machine and one way to capture it; each machine gives two of these.
struct CaptureCase {
    std::string machine;
    bool anonymize = false;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CaptureCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const CaptureCase& c, std::ostream* out) {
    *out << MachineLabel(c.machine) << (c.anonymize ? " anonymised" : "");
}

class CaptureRoundTrip : public testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureRoundTrip, ReplaysToTheSameAnswers) {
    const CaptureCase& c = GetParam();
    scratch::ScratchDirectory scratchDirectory;
    // Only the name is chosen here; the directory does not exist yet and tchost has to create it.
    const std::string capture = scratchDirectory.File("capture");
    // Watched as long as the stability test watches by default, so that a machine that recorded
    // its bus in motion is recorded again with it.
    std::vector<std::string> arguments = {"capture", capture,   "--machine",
                                          c.machine, "--watch", "10"};
    if (c.anonymize)
        arguments.push_back("--anonymize");
    const Finished captured = RunTchost(arguments);
    // The test stops here on any other status, since there would be no complete capture to replay.
    ASSERT_TRUE(captured.exitStatus == 0 || captured.exitStatus == nothingFoundStatus)
        << captured.exitStatus << "\n"
        << captured.out;
    // Both files are expected even when nothing was found, so a capture without devices still
    // describes itself.
    EXPECT_TRUE(fs::is_regular_file(capture + "/pci.lspci"));
    EXPECT_TRUE(fs::is_regular_file(capture + "/README"));

    std::vector<std::string> original = Answers(c.machine);
    std::vector<std::string> replayed = Answers(capture);
    if (c.anonymize) {
        // The original is masked as well, because its real GUIDs differ from the made-up ones that
        // the replay prints.
        std::transform(original.begin(), original.end(), original.begin(), WithoutGuids);
        std::transform(replayed.begin(), replayed.end(), replayed.begin(), WithoutGuids);
    }
    EXPECT_EQ(original, replayed);

    // No file of an anonymised capture names a GUID of the source, however spelled.
    if (c.anonymize) {
        EXPECT_EQ(FilesNaming(capture, MachineGuids(c.machine)), std::vector<std::string>{});
    }

    // Every GUID the source names is captured, and anonymised ones are made up.
    for (const std::string& file : GuidFiles(c.machine)) {
        const std::string source = ReadFile(fs::path(c.machine) / file);
        // Stops the case with the file's name when it was not captured, before the read and the
        // comparisons below depend on it.
        ASSERT_TRUE(fs::is_regular_file(fs::path(capture) / file)) << file;
        const std::string copy = ReadFile(fs::path(capture) / file);
        // Holds for anonymised copies too: a GUID is replaced by one of the same length, so
        // nothing behind it moves.
        EXPECT_EQ(copy.size(), source.size()) << file;
        if (!c.anonymize) {
            EXPECT_EQ(copy, source) << file;
        } else if (source.find_first_not_of(" \n") != std::string::npos) {
            EXPECT_NE(copy, source) << file;
        }
    }
}

std::vector<CaptureCase> CaptureCases() {
    std::vector<CaptureCase> cases;
    for (const std::string& machine : Machines()) {
        cases.push_back({machine, false});
        cases.push_back({machine, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Machines, CaptureRoundTrip, testing::ValuesIn(CaptureCases()),
                         [](const testing::TestParamInfo<CaptureCase>& param) {
                             // The suffix is needed because both cases of a machine have the same
                             // label, and googletest demands unique names within a suite.
                             return MachineLabel(param.param.machine) +
                                    (param.param.anonymize ? "_anonymized" : "");
                         });

// A configuration ROM as the kernel keeps it (host order, drivers/firewire/core-device.c):
// bus information block "1394", capabilities, the GUID, then a root directory, its CRC over
// crcLength quadlets.
std::string MakeConfigRom(std::uint64_t guid, bool crcRight) {
    std::vector<std::uint32_t> rom = {0,
                                      0x31333934,
                                      0xE0FF8112,
                                      static_cast<std::uint32_t>(guid >> 32),
                                      static_cast<std::uint32_t>(guid),
                                      0x00010000 | 0x1234,
                                      0x0C0083C0};
    // The sum covers everything behind the header, so the header can be filled in last. With 7
    // quadlets crcLength is 6, and the header becomes 0x0406 followed by the 16-bit CRC.
    const unsigned crcLength = static_cast<unsigned>(rom.size() - 1);
    const std::uint16_t crc = ieee1212_crc16(rom.data() + 1, crcLength);
    // XOR with a nonzero constant changes the CRC for every input, so the wrong one can never
    // happen to be right.
    rom[0] = (4u << 24) | (crcLength << 16) | (crcRight ? crc : crc ^ 0x5A5A);
    return std::string(reinterpret_cast<const char*>(rom.data()), rom.size() * 4);
}

// Values stay in host order. Bytes behind the last whole quadlet are dropped, so callers check the
// size before they index.
std::vector<std::uint32_t> Quadlets(const std::string& bytes) {
    std::vector<std::uint32_t> quadlets(bytes.size() / 4);
    std::memcpy(quadlets.data(), bytes.data(), quadlets.size() * 4);
    return quadlets;
}

TEST(CaptureAnonymize, ReplacesTheRomGuidAsTheGuidAttributeAndKeepsItsCrcVerdict) {
    scratch::ScratchDirectory scratchDirectory;
    const fs::path source = scratchDirectory.File("source");
    fs::copy(std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs", source,
             fs::copy_options::recursive);
    const fs::path nodes = source / "sysfs/bus/firewire/devices";
    const std::uint64_t guids[] = {0x424fc0002de51021ULL, 0x0010b90101409990ULL};
    // Only the ROMs are written anew; the guid attributes stay as copied from the sample, so these
    // GUIDs have to be the ones it names. One ROM gets a right CRC and one a wrong CRC, to see
    // both verdicts survive.
    WriteFile(nodes / "fw0/config_rom", MakeConfigRom(guids[0], true));
    WriteFile(nodes / "fw1/config_rom", MakeConfigRom(guids[1], false));

    const std::string capture = scratchDirectory.File("capture");
    ASSERT_EQ(
        RunTchost({"capture", capture, "--machine", source.string(), "--anonymize"}).exitStatus, 0);
    for (int node = 0; node < 2; ++node) {
        const fs::path entry =
            fs::path(capture) / "sysfs/bus/firewire/devices" / ("fw" + std::to_string(node));
        const std::vector<std::uint32_t> rom = Quadlets(ReadFile(entry / "config_rom"));
        ASSERT_EQ(rom.size(), 7u);
        // The cast comes before the shift, as shifting a 32-bit value by 32 is undefined.
        const std::uint64_t madeUp = (static_cast<std::uint64_t>(rom[3]) << 32) | rom[4];
        EXPECT_NE(madeUp, guids[node]);
        // Shifting by 40 leaves the top 24 bits: 0x424fc0 for the first node and 0x0010b9 for the
        // second.
        EXPECT_EQ(madeUp >> 40, guids[node] >> 40) << "the company ID names no unit and stays";
        char attribute[32];
        std::snprintf(attribute, sizeof attribute, "0x%016llx\n",
                      static_cast<unsigned long long>(madeUp));
        // The attribute must hold the very GUID found in the ROM, so both files were changed by
        // the same mapping and still describe one node.
        EXPECT_EQ(ReadFile(entry / "guid"), attribute);
        // Computed over the anonymised content, six quadlets behind the header. An old CRC merely
        // copied along would fail for fw0, and one always recomputed would fail for fw1.
        const bool crcRight = ieee1212_crc16(rom.data() + 1, 6) == (rom[0] & 0xFFFF);
        EXPECT_EQ(crcRight, node == 0) << "a right CRC is recomputed, a wrong one stays wrong";
    }
}

TEST(CaptureAnonymize, GivesTheSameGuidTheSameMadeUpOneInEveryFile) {
    scratch::ScratchDirectory scratchDirectory;
    const fs::path source = scratchDirectory.File("source");
    fs::copy(std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs", source,
             fs::copy_options::recursive);
    // Adds the old device list beside sysfs, naming the GUID of fw0, so one GUID stands in files
    // of two different formats.
    WriteFile(source / "ieee1394-devices", "Node[00:1023]  GUID[424fc0002de51021]:\n");
    const std::string capture = scratchDirectory.File("capture");
    ASSERT_EQ(
        RunTchost({"capture", capture, "--machine", source.string(), "--anonymize"}).exitStatus, 0);
    std::string attribute = ReadFile(fs::path(capture) / "sysfs/bus/firewire/devices/fw0/guid");
    // The digits are cut out from position 2 further down, which is only right if the attribute
    // begins with 0x.
    ASSERT_EQ(attribute.substr(0, 2), "0x");
    EXPECT_NE(attribute, ReadFile(source / "sysfs/bus/firewire/devices/fw0/guid"));
    // The whole line is compared, so the node number, the spacing and the brackets must come
    // through unchanged around the new digits.
    EXPECT_EQ(ReadFile(fs::path(capture) / "ieee1394-devices"),
              "Node[00:1023]  GUID[" + attribute.substr(2, 16) + "]:\n");
}

TEST(CaptureAnonymize, FindsTheGuidInAnyLeafAndAGuidAttributeWithBlanks) {
    scratch::ScratchDirectory scratchDirectory;
    const fs::path source = scratchDirectory.File("source");
    fs::copy(std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs", source,
             fs::copy_options::recursive);
    const std::uint64_t guid = 0x0010b90101409990ULL;
    // A root directory with a Node_Unique_Id leaf (key 0x8D) that holds the EUI-64 again.
    std::vector<std::uint32_t> rom = {0,
                                      BUS_INFO_BUS_NAME_1394,
                                      0xE0FF8112,
                                      bus_info_guid_hi(guid),
                                      bus_info_guid_lo(guid),
                                      0x00010000,
                                      0x8D000001,
                                      0x00020000,
                                      bus_info_guid_hi(guid),
                                      bus_info_guid_lo(guid)};
    // Each length already stands in the upper half, so the CRC is only put into the lower 16 bits.
    // Every sum covers the quadlets behind its own header.
    rom[5] |= ieee1212_crc16(&rom[6], 1);
    rom[7] |= ieee1212_crc16(&rom[8], 2);
    // Here the header's CRC covers only the 4 quadlets of the bus information block, unlike
    // MakeConfigRom, so the leaf is guarded by its own CRC alone.
    rom[0] = (4u << 24) | (4u << 16) | ieee1212_crc16(&rom[1], 4);
    const fs::path entry = source / "sysfs/bus/firewire/devices/fw1";
    WriteFile(entry / "config_rom",
              std::string(reinterpret_cast<const char*>(rom.data()), rom.size() * 4));
    // Blanks at both ends and upper-case digits: the GUID has to be recognised by its value and
    // not by one fixed layout.
    WriteFile(entry / "guid", "  0x0010B90101409990 \n");

    const std::string capture = scratchDirectory.File("capture");
    ASSERT_EQ(
        RunTchost({"capture", capture, "--machine", source.string(), "--anonymize"}).exitStatus, 0);
    // Searches every captured file in every spelling, so a GUID left in the leaf or in upper case
    // is found wherever it is.
    EXPECT_EQ(FilesNaming(capture, {guid}), std::vector<std::string>{});
    const std::vector<std::uint32_t> copy =
        Quadlets(ReadFile(fs::path(capture) / "sysfs/bus/firewire/devices/fw1/config_rom"));
    ASSERT_EQ(copy.size(), rom.size());
    // The leaf must repeat the made-up GUID of the bus information block, otherwise the ROM would
    // contradict itself.
    EXPECT_EQ(copy[8], copy[3]);
    EXPECT_EQ(copy[9], copy[4]);
    EXPECT_EQ(copy[7] & 0xFFFF, ieee1212_crc16(&copy[8], 2)) << "the leaf's CRC is computed again";
    EXPECT_EQ(copy[0] & 0xFFFF, ieee1212_crc16(&copy[1], 4));
    const std::string attribute =
        ReadFile(fs::path(capture) / "sysfs/bus/firewire/devices/fw1/guid");
    // Two blanks, 0x, 16 digits, a blank and a line end make 22 characters, as in the source.
    EXPECT_EQ(attribute.size(), 22u) << attribute;
    EXPECT_EQ(attribute.substr(0, 4), "  0x") << "the spacing stays, the digits change";
}

// --- A machine someone else made ---------------------------------------------------------------

struct PlantedCase {
    const char* label;
    const char* relative;
    const char* plant; // "link", "fifo", "zero"
};

class CaptureHostileSource : public testing::TestWithParam<PlantedCase> {};

TEST_P(CaptureHostileSource, IsRefusedAtOnceAndNothingIsWritten) {
    const PlantedCase& c = GetParam();
    scratch::ScratchDirectory scratchDirectory;
    const fs::path source = scratchDirectory.File("source");
    fs::copy(std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs", source,
             fs::copy_options::recursive);
    // Brings the old device list into the sysfs sample, so that the machine has files of both
    // kinds to replace.
    fs::copy(tchosttest::sampleMachine + "/ieee1394-devices", source / "ieee1394-devices");
    const std::string secret = "secret:$6$not-for-a-bug-report\n";
    const std::string outside = scratchDirectory.File("shadow");
    WriteFile(outside, secret);
    const fs::path planted = source / c.relative;
    fs::create_directories(planted.parent_path());
    // Creating a link or a fifo fails when the name is taken, so the copied file goes first.
    // Removing a file the sample lacks is no error.
    fs::remove(planted);
    if (std::string(c.plant) == "link")
        fs::create_symlink(outside, planted);
    else if (std::string(c.plant) == "zero")
        fs::create_symlink("/dev/zero", planted);
    else
        ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);

    const std::string capture = scratchDirectory.File("capture");
    // Both runs use the same target. That works because a refused capture leaves no directory,
    // which is checked at the end of each round.
    for (const bool anonymize : {false, true}) {
        std::vector<std::string> arguments = {"capture", capture, "--machine", source.string()};
        if (anonymize)
            arguments.push_back("--anonymize");
        const Finished run = RunTchost(arguments);
        EXPECT_EQ(run.exitStatus, usageStatus) << run.out << run.err;
        EXPECT_NE(run.err.find("Captured machine cannot be read"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.relative), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(capture));
    }
    // Replaying reads the same files as capturing, so check has to refuse the machine as well and
    // must not print what the link leads to.
    const Finished check = RunTchost({pluginPath, "check", "--machine", source.string()});
    EXPECT_EQ(check.exitStatus, usageStatus) << check.out << check.err;
    EXPECT_EQ(check.out.find("secret"), std::string::npos);
}

// Covers the kinds of file a machine may have, in sysfs and beside it, so that no single reader is
// left out. The label becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Planted, CaptureHostileSource,
    testing::Values(
        PlantedCase{"vendor_name_link", "sysfs/bus/firewire/devices/fw1/vendor_name", "link"},
        PlantedCase{"device_list_link", "ieee1394-devices", "link"},
        PlantedCase{"device_list_zero", "ieee1394-devices", "zero"},
        PlantedCase{"device_list_fifo", "ieee1394-devices", "fifo"},
        PlantedCase{"topology_map_link", "topology-map.bin", "link"},
        PlantedCase{"topology_map_fifo", "topology-map.bin", "fifo"},
        PlantedCase{"config_rom_link", "sysfs/bus/firewire/devices/fw1/config_rom", "link"},
        PlantedCase{"guid_fifo", "sysfs/bus/firewire/devices/fw1/guid", "fifo"},
        PlantedCase{"pci_dump_fifo", "pci.lspci", "fifo"},
        PlantedCase{"bus_reset_fifo", "dev/fw0/bus-reset.bin", "fifo"}),
    [](const testing::TestParamInfo<PlantedCase>& param) { return param.param.label; });

// --- Where a capture writes ------------------------------------------------------------------

const std::string& sampleMachine = tchosttest::sampleMachine;

TEST(CaptureDirectory, RefusesADirectoryThatIsNotEmpty) {
    scratch::ScratchDirectory scratchDirectory;
    WriteFile(scratchDirectory.File("notes.txt"), "mine");
    const Finished run =
        RunTchost({"capture", scratchDirectory.Path(), "--machine", sampleMachine});
    EXPECT_EQ(run.exitStatus, usageStatus);
    // The user's file is still there and nothing was added next to it.
    EXPECT_EQ(scratchDirectory.Entries(), std::vector<std::string>{"notes.txt"});
}

TEST(CaptureDirectory, DoesNotFollowALinkToAnotherDirectoryWithOrWithoutATrailingSlash) {
    // With a slash at the end the system resolves the link before looking at it, so a link test on
    // the path as typed would see a plain directory. Each ending must be refused alike.
    for (const char* ending : {"", "/", "//"}) {
        SCOPED_TRACE(std::string("link") + ending);
        scratch::ScratchDirectory scratchDirectory;
        const std::string elsewhere = scratchDirectory.File("elsewhere");
        fs::create_directory(elsewhere);
        fs::create_directory_symlink(elsewhere, scratchDirectory.File("link"));
        const Finished run = RunTchost(
            {"capture", scratchDirectory.File("link") + ending, "--machine", sampleMachine});
        EXPECT_EQ(run.exitStatus, usageStatus);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::is_symlink(scratchDirectory.File("link")));
    }
}

TEST(CaptureDirectory, OnAFullDiskLeavesNothingAndSaysWhy) {
    scratch::ScratchDirectory scratchDirectory;
    const std::string disk = scratchDirectory.File("disk");
    fs::create_directory(disk);
    // Declared outside the block so that the results outlive the full disk; the checks follow once
    // it has been released.
    std::vector<std::string> left;
    Finished run;
    {
        tchosttest::FullDisk full(disk, 4096);
        if (!full.Full())
            GTEST_SKIP() << "neither a tmpfs nor a file size limit can be had here";
        run = RunTchost({"capture", disk + "/capture", "--machine", sampleMachine});
        // Listed while the FullDisk still exists, since what lies on a tmpfs can no longer be seen
        // after it is unmounted.
        for (const auto& entry : fs::directory_iterator(disk))
            left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(run.exitStatus, usageStatus) << run.out << run.err;
    EXPECT_NE(run.err.find("nothing was left behind"), std::string::npos) << run.err;
    EXPECT_EQ(left, std::vector<std::string>{}) << "a capture is whole or absent";
}

TEST(CaptureDirectory, FillsAnEmptyDirectoryAndNothingBesideIt) {
    scratch::ScratchDirectory scratchDirectory;
    const std::string capture = scratchDirectory.File("capture");
    fs::create_directory(capture);
    ASSERT_EQ(RunTchost({"capture", capture, "--machine", sampleMachine}).exitStatus, 0);
    // The parent is looked at as well: a temporary directory left beside the target would appear
    // in this list.
    EXPECT_EQ(scratchDirectory.Entries(), std::vector<std::string>{"capture"});
    EXPECT_TRUE(fs::is_regular_file(capture + "/ieee1394-devices"));
}

TEST(CaptureDirectory, DoesNotReadANodeEntryThatLeadsOutOfSysfs) {
    scratch::ScratchDirectory scratchDirectory;
    const fs::path source = scratchDirectory.File("source");
    fs::copy(std::string(TC_SOURCE_DIR) + "/samples/machines/two-node-bus-sysfs", source,
             fs::copy_options::recursive);
    const fs::path outside = scratchDirectory.File("outside");
    WriteFile(outside / "vendor_name", "not of this bus\n");
    const fs::path entry = source / "sysfs/bus/firewire/devices/fw1";
    // The real entry has to go first, as the link takes its name. The new target lies beside the
    // source and so outside its sysfs tree.
    fs::remove_all(entry);
    fs::create_directory_symlink(outside, entry);

    const std::string capture = scratchDirectory.File("capture");
    // Unlike a linked attribute file, a node entry that leads elsewhere does not stop the capture:
    // it is skipped, fw0 is still captured and the README gives the reason.
    ASSERT_EQ(RunTchost({"capture", capture, "--machine", source.string()}).exitStatus, 0);
    EXPECT_TRUE(fs::exists(fs::path(capture) / "sysfs/bus/firewire/devices/fw0/vendor_name"));
    EXPECT_FALSE(fs::exists(fs::path(capture) / "sysfs/bus/firewire/devices/fw1"));
    EXPECT_NE(ReadFile(fs::path(capture) / "README").find("fw1: it does not resolve inside sysfs"),
              std::string::npos);
}

// --- The live machine -------------------------------------------------------------------------

bool LiveMachineHasFirewire() {
    std::error_code error;
    if (fs::exists("/proc/bus/ieee1394/devices", error))
        return true;
    // One entry is enough for a yes. With the error argument a missing folder counts as empty
    // instead of throwing.
    for (const auto& entry : fs::directory_iterator("/sys/bus/firewire/devices", error)) {
        (void)entry;
        return true;
    }
    return false;
}

TEST(CaptureLive, WithoutFirewireSaysSoAndFindsNothing) {
    if (LiveMachineHasFirewire())
        GTEST_SKIP() << "this machine has FireWire node entries";
    scratch::ScratchDirectory scratchDirectory;
    const std::string capture = scratchDirectory.File("capture");
    // Without --machine the capture is taken from the computer the test runs on, so the outcome
    // depends on its hardware and the test may have to skip.
    const Finished run = RunTchost({"capture", capture});
    const std::string listing = ReadFile(capture + "/pci.lspci");
    // An empty listing is what remains when no controller was found. With a controller but no node
    // entries the expectations below would not fit.
    if (!listing.empty())
        GTEST_SKIP() << "this machine has an OHCI controller without node entries";
    EXPECT_EQ(run.exitStatus, nothingFoundStatus);
    const std::string readme = ReadFile(capture + "/README");
    EXPECT_NE(readme.find("No FireWire controller was found"), std::string::npos) << readme;
    EXPECT_NE(readme.find("No node entries were found"), std::string::npos) << readme;
}

} // namespace
