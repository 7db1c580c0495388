// Writes the seed corpora that come from the component itself or from captured machines:
//   make_seeds <corpus directory>
// state/   state files the component saved: a fresh component, the sample machine identified,
//          and identified with both tests run on both devices and one failed run
// bus/     the inputs of the bus target (see fuzz_bus.cpp) for the sample machines (today's also
//          with each of its nodes' configuration ROMs) and for each fixture machine of the test
//          suites that has a device list or a topology map (an old kernel's also with its
//          self-ID data made consistent)
#include "fuzz/support/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

void WriteStateSeeds(const std::string& directory) {
    fs::create_directories(directory);
    const std::string machine = fuzzsupport::SampleMachine();

    fuzzsupport::Load(machine);
    fuzzsupport::Unload(directory + "/fresh.state");

    fuzzsupport::Load(machine);
    fuzzsupport::Execute("<id/>");
    fuzzsupport::Unload(directory + "/identified.state");

    fuzzsupport::Load(machine);
    fuzzsupport::Execute("<id/>");
    for (const char* device : {"fwDevice0", "fwDevice1"}) {
        for (const char* test : {"AdapterTest", "PortCountTest"})
            fuzzsupport::Execute(std::string("<runTest device=\"") + device + "\" test=\"" + test +
                                 "\"/>");
    }
    fuzzsupport::Execute("<runTest device=\"fwDevice1\" test=\"PortCountTest\" minports=\"10\"/>");
    fuzzsupport::Unload(directory + "/tested.state");
}

// The bus target's input for an old kernel's machine directory: kind 0, the device list's
// length, the list, the SelfIDCount register of the register window and the self-ID buffer.
bool OldKernelSeed(const std::string& machine, std::string& seed) {
    const std::string list = fuzzsupport::ReadFile(machine + "/ieee1394-devices");
    if (list.empty() || list.size() > 0xffff)
        return false;
    seed.assign(1, '\0');
    seed.push_back(static_cast<char>(list.size() & 0xff));
    seed.push_back(static_cast<char>(list.size() >> 8));
    seed += list;
    const std::string registers = fuzzsupport::ReadFile(machine + "/memory/fd6ff000.bin");
    seed += registers.size() >= 0x6c ? registers.substr(0x68, 4) : std::string(4, '\0');
    seed += fuzzsupport::ReadFile(machine + "/memory/1f7fe000.bin");
    return true;
}

// The same for today's kernel: kind 1 (the map as it is), the second node's vendor_name with
// its length, and the topology map.
bool TodaySeed(const std::string& machine, std::string& seed) {
    const std::string map = fuzzsupport::ReadFile(machine + "/topology-map.bin");
    if (map.empty())
        return false;
    std::string vendor =
        fuzzsupport::ReadFile(machine + "/sysfs/bus/firewire/devices/fw1/vendor_name");
    if (vendor.size() > 0xff)
        vendor.resize(0xff);
    seed.assign(1, '\1');
    seed.push_back(static_cast<char>(vendor.size()));
    seed += vendor + map;
    return true;
}

// An old kernel's seed as it is and, when the machine has a self-ID buffer, as kind 2, which
// makes the self-ID data consistent so that mutations of the packets reach the sequence decoder
// past the controller's checks.
void WriteOldKernelSeeds(const std::string& machine, const std::string& stem, std::string seed) {
    fuzzsupport::WriteFile(stem + ".bin", seed);
    if (!fuzzsupport::Exists(machine + "/memory/1f7fe000.bin"))
        return;
    seed[0] = '\2';
    fuzzsupport::WriteFile(stem + "-consistent.bin", seed);
}

// Today's kernel with the second node's configuration ROM given: kind 5 (bit 2 set), the
// vendor_name as above, the ROM's length and bytes (romNode's config_rom), and the map.
bool TodayRomSeed(const std::string& machine, const std::string& romNode, std::string& seed) {
    const std::string rom =
        fuzzsupport::ReadFile(machine + "/sysfs/bus/firewire/devices/" + romNode + "/config_rom");
    if (rom.empty() || rom.size() > 0xffff || !TodaySeed(machine, seed))
        return false;
    const std::size_t vendorEnd = 2 + static_cast<unsigned char>(seed[1]);
    std::string length;
    length.push_back(static_cast<char>(rom.size() & 0xff));
    length.push_back(static_cast<char>(rom.size() >> 8));
    seed[0] = '\5';
    seed.insert(vendorEnd, length + rom);
    return true;
}

void WriteBusSeeds(const std::string& directory) {
    fs::create_directories(directory);
    std::string seed;
    const std::string sample = fuzzsupport::SampleMachine();
    if (OldKernelSeed(sample, seed))
        WriteOldKernelSeeds(sample, directory + "/two-node-bus", seed);
    if (TodaySeed(sample + "-sysfs", seed))
        fuzzsupport::WriteFile(directory + "/two-node-bus-sysfs.bin", seed);
    // Both of the sample's ROMs as the second node's: the disk's and the local node's.
    if (TodayRomSeed(sample + "-sysfs", "fw1", seed))
        fuzzsupport::WriteFile(directory + "/two-node-bus-sysfs-rom.bin", seed);
    if (TodayRomSeed(sample + "-sysfs", "fw0", seed))
        fuzzsupport::WriteFile(directory + "/two-node-bus-sysfs-local-rom.bin", seed);
    const std::string consistent = fs::path(sample).parent_path() / "consistent-bus";
    if (OldKernelSeed(consistent, seed))
        WriteOldKernelSeeds(consistent, directory + "/consistent-bus", seed);
    const fs::path fixtures = fs::path(TC_SOURCE_DIR) / "tests/fixtures/machines";
    if (!fs::is_directory(fixtures))
        return;
    for (const auto& entry : fs::directory_iterator(fixtures)) {
        if (!entry.is_directory())
            continue;
        const std::string name = entry.path().filename().string();
        if (OldKernelSeed(entry.path().string(), seed))
            WriteOldKernelSeeds(entry.path().string(), directory + "/" + name, seed);
        if (TodaySeed(entry.path().string(), seed))
            fuzzsupport::WriteFile(directory + "/" + name + "-sysfs.bin", seed);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string corpus = argv[1];
    WriteStateSeeds(corpus + "/state");
    WriteBusSeeds(corpus + "/bus");
    return 0;
}
