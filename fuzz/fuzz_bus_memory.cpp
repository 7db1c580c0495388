// The bus as the kernel shows it, fed to the parsers that fuzz_bus reaches, from memory: the
// device list, the sysfs node entries and their vendor_name, the controller's SelfIDCount and
// self-ID buffer, the local node's topology map, the self-ID sequence decoder and the
// configuration ROM check. The input is the one of fuzz/support/bus_input.h, so both targets
// share their seeds. Nothing is initialised per input: the component is made once, and the
// machine is a backend held in memory (fuzz/support/memory_machine.h) whose hardware the target
// sets for each input; only the small kernel files that the discovery reads by path are
// written, on a memory file system. The component's devices are found again as identification
// finds them, a port count try made as the run loop makes one, and the input's configuration
// ROM checked as the configuration ROM test checks what it reads, without commands, answers or
// events; fuzz_bus keeps that way, through the files and the whole component.
// Every try that counted must report the figures the decoder gives for the packets of the
// machine, and the decoder's sequences must account for every packet; the ROM's description
// must stay as small as a ROM of 1 KiB can make it. Identification builds the bus tree, its
// interfaces and speeds from memory too; the checks of the tree, of the bus diagnosis and of the
// debug lines' formats are fuzz_bus's, whose commands and answers show them.
#include "component/component_core.h"
#include "engine/device.h"
#include "engine/test.h"
#include "firewire/config_rom_check.h"
#include "firewire/discovery.h"
#include "firewire/firewire_device.h"
#include "firewire/firewire_xml.h"
#include "firewire/port_count.h"
#include "framework/hardware.h"
#include "framework/xml_object.h"
#include "fuzz/support/bus_input.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/memory_machine.h"
#include "fwformat/config_rom.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const secondNodeEntry = "/bus/firewire/devices/fw1";
// The local node of the sysfs sample machine, whose topology map block reads answer.
constexpr unsigned localNode = 0;
// More than any output about a ROM of 256 quadlets holds.
constexpr std::size_t romOutputLimit = 64 * 1024;

std::shared_ptr<fuzzsupport::MemoryMachine> oldMachine;
std::shared_ptr<fuzzsupport::MemoryMachine> newMachine;
std::string deviceListFile;
// Today's machine's sysfs, close below the root: the discovery resolves every path it reads,
// and each component of a path costs a system call, the deeper the more.
std::string newSysfs;
// What the two files of the second node hold now; an input that leaves one as it is does not
// write it again.
std::string writtenVendorName;
std::string writtenRom;
fuzzsupport::BusSamples samples;
// The second node's GUID, as its guid attribute gives it.
std::uint64_t secondNodeGuid = 0;
// The command of the tries: the port count test's minimum is the one by default.
std::unique_ptr<XmlObject> portCountCommand;

void WriteChanged(const std::string& path, const std::string& bytes, std::string& written) {
    if (bytes == written)
        return;
    fuzzsupport::WriteFile(path, bytes);
    written = bytes;
}

void Install(const fuzzsupport::BusMachine& machine) {
    if (machine.today) {
        WriteChanged(newSysfs + secondNodeEntry + "/vendor_name", machine.vendorName,
                     writtenVendorName);
        WriteChanged(newSysfs + secondNodeEntry + "/config_rom", machine.configRom, writtenRom);
        newMachine->SetTopologyMap(machine.topologyMap, localNode);
        SetHardwareBackend(newMachine);
        return;
    }
    fuzzsupport::WriteFile(deviceListFile, machine.deviceList);
    std::vector<std::pair<std::uint64_t, std::string>> memory{
        {fuzzsupport::registerWindowAddress, machine.registers}};
    // An empty buffer is not there at all, as a capture without its file.
    if (!machine.selfIdBuffer.empty())
        memory.emplace_back(fuzzsupport::selfIdBufferAddress, machine.selfIdBuffer);
    oldMachine->SetMemory(std::move(memory));
    SetHardwareBackend(oldMachine);
}

// The port count test, as the device's identification record gives it; the record itself,
// which no input changes but for the device's description, is left to fuzz_bus.
void AddPortCountTest(Device& device) {
    auto* firewireDevice = dynamic_cast<FirewireDevice*>(&device);
    if (firewireDevice == nullptr)
        fuzzsupport::Fail(device.name + " is no FireWire device");
    auto test = std::make_unique<PortCountTest>(firewireDevice, firewirexml::PortCountTest);
    device.AddTest(test.get());
    test.release();
}

// The ROM the input gives, checked and described from memory as the configuration ROM test
// checks what it reads of the second node's config_rom: at most 257 quadlets, whole ones, in
// host order, against the node's GUID. The description must stay within what 1 KiB can say.
void CheckRom(const std::string& rom) {
    const std::size_t readable = std::min(rom.size(), (CONFIG_ROM_MAX_QUADLETS + 1) * 4);
    std::vector<std::uint32_t> quadlets(readable / 4);
    if (!quadlets.empty())
        std::memcpy(quadlets.data(), rom.data(), quadlets.size() * 4);
    const ConfigRomCheck check = CheckConfigRom(quadlets.data(), quadlets.size(), secondNodeGuid);
    std::size_t described = 0;
    for (const std::string& line : DescribeConfigRom(check.summary))
        described += line.size() + 1;
    if (described > romOutputLimit)
        fuzzsupport::Fail("the ROM's description takes " + std::to_string(described) + " bytes");
}

// One try of the device's test of that name, as the run loop makes it: its output, empty
// when the test is not there. Errors end the try, as they end a try of the run loop.
std::string Try(Device& device, const char* testName, const XmlObject& command) {
    Test* test = device.FindTest(testName);
    if (test == nullptr)
        return std::string();
    test->ClearOutput();
    try {
        test->DoSetup(command);
        test->DoRun(command);
    } catch (const std::exception&) {
        // The component's errors (OrvError) among them.
    }
    return test->output.str();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& scratch = fuzzsupport::ScratchDirectory();
    samples = fuzzsupport::ReadBusSamples();
    deviceListFile = scratch + "/ieee1394-devices";
    oldMachine = std::make_shared<fuzzsupport::MemoryMachine>(
        CreateReplayBackend(fuzzsupport::SampleMachine()));
    oldMachine->SetPaths(deviceListFile, "");

    const std::string sysfsSample = fuzzsupport::SampleMachine() + "-sysfs";
    newSysfs = scratch + "/s";
    fs::copy(sysfsSample + "/sysfs", newSysfs, fs::copy_options::recursive);
    writtenVendorName = fuzzsupport::ReadFile(newSysfs + secondNodeEntry + "/vendor_name");
    writtenRom = samples.rom;
    secondNodeGuid = std::strtoull(
        fuzzsupport::ReadFile(newSysfs + secondNodeEntry + "/guid").c_str(), nullptr, 16);
    if (secondNodeGuid == 0)
        fuzzsupport::Fail("the sysfs sample machine's second node has no GUID");
    newMachine = std::make_shared<fuzzsupport::MemoryMachine>(CreateReplayBackend(sysfsSample));
    newMachine->SetPaths("", newSysfs);
    newMachine->RefuseMemory();

    // The component, made once, with the callback that checks every event.
    fuzzsupport::Load(fuzzsupport::SampleMachine());
    portCountCommand = std::make_unique<XmlObject>("<runTest test=\"PortCountTest\"/>");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const fuzzsupport::BusMachine machine = fuzzsupport::ReadBusInput(data, size, samples);
    Install(machine);
    fuzzsupport::CheckedBusCount(machine.packets);

    // As identification finds the devices: their names are numbered against the component's.
    // Every device of a machine reads the same adapter and packets, so one port count try, on
    // fwDevice0, stands for fuzz_bus's two runs (the minimum is all they differ in).
    DeviceSet& devices = pTestComponent->devices;
    FindDevices(devices);
    if (!devices.empty()) {
        Device& first = **devices.begin();
        AddPortCountTest(first);
        fuzzsupport::ExpectPortCountFigures(
            "fwDevice0 PortCountTest", Try(first, "PortCountTest", *portCountCommand),
            machine.packets, PortCountTest::minPortsParameter.defaultValue);
    }
    // A ROM the input does not give is the sample's, whose check is the same every time.
    if (machine.today && machine.romGiven)
        CheckRom(machine.configRom);
    // Whatever an input allocates it frees again, so that libFuzzer sees no leak to look for.
    pTestComponent->PurgeDevices();
    return 0;
}
