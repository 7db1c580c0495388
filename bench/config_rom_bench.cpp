// One run of the configuration ROM test on a node whose ROM fills the whole 1 KiB of CSR space:
// the bytes it reads against the ROM's size (read once), its time, the try alone and the check of
// the same ROM in memory alone. The check's floor is a CRC table over the same ROM: the
// table-driven CRC-16 of IEEE 1212 over the bus information block and each block after it, each
// compared with its header, written here apart from the component's.
#include "bench/bench.h"

#include "engine/test.h"
#include "firewire/config_rom_check.h"
#include "framework/hardware.h"
#include "framework/replay_backend.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fwformat/config_rom.h"
#include "fwformat/ieee1212_crc.h"
#include "plugin/plugin_interface.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A block: its header (length and CRC of the quadlets that follow) and those quadlets.
void AppendBlock(std::vector<std::uint32_t>& rom, const std::vector<std::uint32_t>& body) {
    rom.push_back(static_cast<std::uint32_t>(body.size()) << CSR_BLOCK_LENGTH_SHIFT |
                  ieee1212_crc16(body.data(), body.size()));
    rom.insert(rom.end(), body.begin(), body.end());
}

// An intact ROM of 256 quadlets: bus information block, root directory with vendor and unit, a
// unit directory with a model, and two textual leaves, the model's as long as the space left.
std::vector<std::uint32_t> FullConfigRom() {
    const std::uint64_t guid = 0x0010b90101409990ULL;
    std::vector<std::uint32_t> rom = {BUS_INFO_BUS_NAME_1394, 0xf000a222,
                                      static_cast<std::uint32_t>(guid >> 32),
                                      static_cast<std::uint32_t>(guid)};
    rom.insert(rom.begin(), 0x04040000u | ieee1212_crc16(rom.data(), 4));
    // Root directory at 5 (4 entries), unit directory at 10 (4 entries), vendor leaf at 15 (5
    // quadlets with its header), model leaf at 20 to the end.
    AppendBlock(rom, {0x030010b9, 0x81000008, 0x0c0083c0, 0xd1000001});
    AppendBlock(rom, {0x1200609e, 0x13010483, 0x17000001, 0x81000006});
    AppendBlock(rom, {0, 0, 0x42656e63, 0x68000000}); // "Bench"
    std::vector<std::uint32_t> model = {0, 0};
    while (rom.size() + 1 + model.size() < CONFIG_ROM_MAX_QUADLETS)
        model.push_back(model.size() == 2 ? 0x41202020 : 0x20202020); // "A", then blanks
    AppendBlock(rom, model);
    return rom;
}

// The sysfs sample machine with the second node's config_rom replaced by the full ROM.
std::string MakeFullRomMachine() {
    const std::string machine = scratch + "/machine-full-rom";
    fs::copy(SampleMachine() + "-sysfs", machine, fs::copy_options::recursive);
    const std::vector<std::uint32_t> rom = FullConfigRom();
    if (rom.size() != CONFIG_ROM_MAX_QUADLETS)
        Die("the full ROM has " + std::to_string(rom.size()) + " quadlets");
    WriteFile(machine + "/sysfs/bus/firewire/devices/fw1/config_rom",
              std::string(reinterpret_cast<const char*>(rom.data()), rom.size() * 4));
    return machine;
}

std::string fullRomMachine;
std::uint64_t configRomBytes = 0;

// One run of the configuration ROM test, through the run loop, on the node of the 1 KiB ROM.
void BM_ConfigRomRun(benchmark::State& state) {
    Load(fullRomMachine);
    Execute("<id/>");
    auto backend = std::dynamic_pointer_cast<ReplayBackend>(GetHardwareBackend());
    if (!backend)
        Die("the full-ROM machine is not replayed");
    Test* test = FindTest("fwDevice1", "ConfigRomTest");
    XmlObject command(std::string("<runTest device=\"fwDevice1\" test=\"ConfigRomTest\"/>"));

    const std::uint64_t bytesBefore = backend->KernelFileBytesRead();
    const XmlObject result(test->Run(command));
    if (result.GetAttributeValue(xmldef::currentState, "") != xmldef::passed)
        Die("the full ROM does not pass: " + result.GetXmlString());
    configRomBytes = backend->KernelFileBytesRead() - bytesBefore;

    for (auto _ : state)
        benchmark::DoNotOptimize(test->Run(command));
    Uninitialize(nullptr);
}

// The test step alone (one try, no run loop around it), on the same node.
void BM_ConfigRomTry(benchmark::State& state) {
    Load(fullRomMachine);
    Execute("<id/>");
    Test* test = FindTest("fwDevice1", "ConfigRomTest");
    const XmlObject command(std::string("<runTest device=\"fwDevice1\" test=\"ConfigRomTest\"/>"));
    for (auto _ : state) {
        test->ClearOutput();
        benchmark::DoNotOptimize(test->DoRun(command));
    }
    Uninitialize(nullptr);
}

// The check alone, on the same ROM already in memory: what is left of a try without its reads.
void BM_ConfigRomCheck(benchmark::State& state) {
    const std::vector<std::uint32_t> rom = FullConfigRom();
    for (auto _ : state) {
        const ConfigRomCheck check = CheckConfigRom(rom.data(), rom.size(), std::nullopt);
        benchmark::DoNotOptimize(DescribeConfigRom(check.summary));
    }
}

// The CRC-16 of IEEE 1212 (polynomial 0x1021, from 0) of each byte value.
std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
        table[byte] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

const std::array<std::uint16_t, 256> crcTable = MakeCrcTable();

std::uint16_t TableCrc(const std::uint32_t* quadlets, std::size_t count) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < count; ++i)
        for (int shift = 24; shift >= 0; shift -= 8)
            crc = ((crc << 8) ^ crcTable[((crc >> 8) ^ (quadlets[i] >> shift)) & 0xFF]) & 0xFFFF;
    return static_cast<std::uint16_t>(crc);
}

// The floor: the bus information block's CRC over its CRC length, then each block from the root
// directory on, one after the other as the ROM lays them out; the number of blocks whose CRC
// matches, or -1 at the first that does not.
int CrcTableCheck(const std::vector<std::uint32_t>& rom) {
    const std::size_t crcLength = (rom[0] >> 16) & 0xFF;
    if (TableCrc(rom.data() + 1, crcLength) != (rom[0] & 0xFFFF))
        return -1;
    int blocks = 1;
    for (std::size_t offset = CONFIG_ROM_ROOT_DIRECTORY; offset < rom.size(); ++blocks) {
        const std::size_t length = csr_block_get_length(rom[offset]);
        if (offset + 1 + length > rom.size() ||
            TableCrc(rom.data() + offset + 1, length) != csr_block_get_crc(rom[offset]))
            return -1;
        offset += 1 + length;
    }
    return blocks;
}

// The check without the description in text: what the CRC table is the floor of.
void BM_ConfigRomCheckAlone(benchmark::State& state) {
    const std::vector<std::uint32_t> rom = FullConfigRom();
    for (auto _ : state)
        benchmark::DoNotOptimize(CheckConfigRom(rom.data(), rom.size(), std::nullopt));
}

void BM_ConfigRomCrcTable(benchmark::State& state) {
    const std::vector<std::uint32_t> rom = FullConfigRom();
    for (auto _ : state)
        benchmark::DoNotOptimize(CrcTableCheck(rom));
}

void Prepare() {
    fullRomMachine = MakeFullRomMachine();
    // The floor must find the ROM intact, as the check does, over its five blocks.
    const std::vector<std::uint32_t> rom = FullConfigRom();
    if (CrcTableCheck(rom) != 5 || CheckConfigRom(rom.data(), rom.size(), std::nullopt).fault)
        Die("the CRC table and the check do not both find the full ROM's five blocks intact");
}

void Register() {
    AddBenchmark("BM_ConfigRomRun", BM_ConfigRomRun);
    AddBenchmark("BM_ConfigRomTry", BM_ConfigRomTry);
    AddBenchmark("BM_ConfigRomCheck", BM_ConfigRomCheck);
    AddBenchmark("BM_ConfigRomCheckAlone", BM_ConfigRomCheckAlone);
    AddBenchmark("BM_ConfigRomCrcTable", BM_ConfigRomCrcTable);
}

void Rows(Table& table) {
    const std::uint64_t romSize = CONFIG_ROM_MAX_QUADLETS * 4;
    table.Row("config ROM run, 1 KiB ROM: bytes read / ROM size",
              strprintf("%llu B", static_cast<unsigned long long>(configRomBytes)),
              strprintf("%llu B", static_cast<unsigned long long>(romSize)),
              static_cast<double>(configRomBytes) / static_cast<double>(romSize), "= 1.0x",
              configRomBytes == romSize);
    table.Row("config ROM run, 1 KiB ROM: time", Duration(table.results.Time("BM_ConfigRomRun")),
              "", 0, "", true);
    table.Row("  its one try alone", Duration(table.results.Time("BM_ConfigRomTry")), "", 0, "",
              true);
    table.Row("  the check of the ROM in memory alone",
              Duration(table.results.Time("BM_ConfigRomCheck")), "", 0, "", true);
    table.TimeRow("config ROM check, 1 KiB ROM in memory / CRC table", "BM_ConfigRomCheckAlone",
                  "BM_ConfigRomCrcTable", 1.5);
    table.PartRow("  the check and its description in text / CRC table", "BM_ConfigRomCheck",
                  "BM_ConfigRomCrcTable");
}

[[maybe_unused]] const bool added = AddSubject({350, Prepare, Register, Rows});

} // namespace
