// The bus as the kernel shows it, through the whole component: Initialize on a captured machine
// written to files for every input, identification and port count runs through
// ExecuteXMLCommand, and the configuration ROM test on today's machine. The input is the one of
// fuzz/support/bus_input.h; fuzz_bus_memory feeds the same parsers from memory, many times
// faster, and this target keeps the way through the files, the replay backend and the answers.
// Every run that counted must report in its result the figures the decoder gives for the
// packets of the machine, and the decoder's sequences must account for every packet. On
// today's machine the configuration ROM test runs on the second node too, and its answer must
// stay as small as a ROM of 1 KiB can make it. The bus diagnosis must answer well-formed XML
// and pass only where the bus tree of the packets holds together, and identification must give
// interfaces only there.
#include "firewire/bus_tree.h"
#include "framework/framework_errors.h"
#include "framework/hardware.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fuzz/support/bus_input.h"
#include "fuzz/support/fuzz_support.h"
#include "fwformat/machine_layout.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const registerWindow = "/memory/fd6ff000.bin";
const char* const selfIdBuffer = "/memory/1f7fe000.bin";
const char* const secondNode = "/sysfs/bus/firewire/devices/fw1/vendor_name";
const char* const secondNodeRom = "/sysfs/bus/firewire/devices/fw1/config_rom";
// More than any answer about a ROM of 256 quadlets holds.
constexpr std::size_t romAnswerLimit = 64 * 1024;

std::string oldMachine;
std::string newMachine;
fuzzsupport::BusSamples samples;

void WriteMachine(const fuzzsupport::BusMachine& machine) {
    if (machine.today) {
        fuzzsupport::WriteFile(newMachine + secondNode, machine.vendorName);
        fuzzsupport::WriteFile(newMachine + secondNodeRom, machine.configRom);
        fuzzsupport::WriteFile(newMachine + "/" + machinelayout::capturedTopologyMap,
                               machine.topologyMap);
        return;
    }
    fuzzsupport::WriteFile(oldMachine + "/" + machinelayout::capturedDeviceList,
                           machine.deviceList);
    fuzzsupport::WriteFile(oldMachine + registerWindow, machine.registers);
    const std::string bufferFile = oldMachine + selfIdBuffer;
    if (!machine.selfIdBuffer.empty())
        fuzzsupport::WriteFile(bufferFile, machine.selfIdBuffer);
    else
        std::remove(bufferFile.c_str());
}

// A run with the minimum given; one that counted reports the decoder's figures for the
// machine's packets.
void ExpectRun(const std::string& device, int minPorts, const std::string& attributes,
               const std::vector<std::uint32_t>& packets) {
    const std::string command = "<runTest component=\"libtcfirewire.so\" device=\"" + device +
                                "\" test=\"PortCountTest\" " + attributes + "/>";
    const std::string answer = fuzzsupport::Execute(command);
    if (fuzzsupport::CheckXml(answer, "the run") != "testResult")
        fuzzsupport::Fail(command + " answered " + answer);
    const XmlObject result(answer);
    const auto outputs = result.FindObjects(xmldef::output);
    fuzzsupport::ExpectPortCountFigures(command, outputs.empty() ? "" : outputs.front()->text,
                                        packets, minPorts);
}

// The configuration ROM test on the node whose ROM the input gave: a well-formed result, and no
// more of it than a ROM of 1 KiB can say.
void ExpectRomRun(const std::string& device) {
    const std::string command = "<runTest component=\"libtcfirewire.so\" device=\"" + device +
                                "\" test=\"ConfigRomTest\" retries=\"0\"/>";
    const std::string answer = fuzzsupport::Execute(command);
    if (fuzzsupport::CheckXml(answer, "the ROM run") != "testResult")
        fuzzsupport::Fail(command + " answered " + answer);
    if (answer.size() > romAnswerLimit)
        fuzzsupport::Fail(command + " answered " + std::to_string(answer.size()) + " bytes");
}

// The diagnosis of the device's bus: a pass needs a tree without errors, and a tree with errors
// never passes (a bus that cannot be read fails too).
void ExpectDiagnosis(const std::string& device, const std::vector<std::uint32_t>& packets) {
    const std::string command =
        "<runDiagnosis component=\"libtcfirewire.so\" device=\"" + device + "\"/>";
    const std::string answer = fuzzsupport::Execute(command);
    // A machine without the device answers that it is not found.
    const std::string root = fuzzsupport::CheckXml(answer, "the diagnosis");
    if (root == "diagOutput")
        return;
    if (root != "diagnosisResult")
        fuzzsupport::Fail(command + " answered " + answer);
    const bool passed = XmlObject(answer).GetAttributeValue(xmldef::currentState, "") == "passed";
    if (passed && BuildBusTree(packets).HasErrors())
        fuzzsupport::Fail(command + " passed a bus whose tree does not hold together: " + answer);
}

void ExpectInterfacesOnlyOnATree(const std::string& identification,
                                 const std::vector<std::uint32_t>& packets) {
    if (identification.find("<interface") == std::string::npos)
        return;
    if (BuildBusTree(packets).HasErrors())
        fuzzsupport::Fail("interfaces of a bus whose tree does not hold together: " +
                          identification);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& scratch = fuzzsupport::ScratchDirectory();
    oldMachine = scratch + "/old-kernel";
    fs::create_directories(oldMachine + "/memory");
    fs::copy_file(fuzzsupport::SampleMachine() + "/" + machinelayout::capturedPciDump,
                  oldMachine + "/" + machinelayout::capturedPciDump);
    samples = fuzzsupport::ReadBusSamples();

    newMachine = scratch + "/new-kernel";
    fs::copy(fuzzsupport::SampleMachine() + "-sysfs", newMachine, fs::copy_options::recursive);
    if (!fuzzsupport::Exists(newMachine + secondNode))
        fuzzsupport::Fail("the sysfs sample machine has no second node");

    // The component's debug lines carry texts of the machine: format them too.
    fuzzsupport::EnableCheckedDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const fuzzsupport::BusMachine machine = fuzzsupport::ReadBusInput(data, size, samples);
    WriteMachine(machine);
    fuzzsupport::CheckedBusCount(machine.packets);

    fuzzsupport::Load(machine.today ? newMachine : oldMachine);
    const std::string identification = fuzzsupport::Execute("<id/>");
    // A file beyond what its kind holds makes the whole machine one that cannot be read.
    if (machine.today && (machine.configRom.size() > machinelayout::configRomReadLimit ||
                          machine.topologyMap.size() > machinelayout::topologyMapReadLimit)) {
        if (identification.find(capturedMachineUnreadableKey.text) == std::string::npos)
            fuzzsupport::Fail("a machine with a file beyond its limit answered " + identification);
        fuzzsupport::Unload();
        return 0;
    }
    if (fuzzsupport::CheckXml(identification, "the identification") != "idResult")
        fuzzsupport::Fail("identification answered " + identification);
    ExpectInterfacesOnlyOnATree(identification, machine.packets);
    ExpectRun("fwDevice0", 2, "", machine.packets);
    ExpectRun("fwDevice1", 1, "minports=\"1\" retries=\"0\"", machine.packets);
    if (machine.today)
        ExpectRomRun("fwDevice1");
    ExpectDiagnosis("fwDevice0", machine.packets);
    fuzzsupport::Unload();
    return 0;
}
