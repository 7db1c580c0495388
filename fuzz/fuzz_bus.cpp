// The FireWire device list and the self-ID data of a replayed machine, through identification
// and port count runs. The input is split into three parts:
//   2 bytes    little-endian length n of the device list
//   n bytes    the device list (ieee1394-devices)
//   4 bytes    the controller's SelfIDCount register
//   the rest   the self-ID buffer (memory/1f7fe000.bin); absent when empty
// Everything else of the machine is the sample machine's: its PCI dump and register window.
#include "fuzz/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr std::size_t selfIdCountOffset = 0x68;
const char* const registerWindow = "/memory/fd6ff000.bin";
const char* const selfIdBuffer = "/memory/1f7fe000.bin";

std::string machine;
std::string sampleRegisters;

void ExpectRun(const std::string& device, const std::string& attributes) {
    const std::string command = "<runTest component=\"libtcfirewire.so\" device=\"" + device +
                                "\" test=\"PortCountTest\" " + attributes + "/>";
    const std::string answer = fuzzsupport::Execute(command);
    if (fuzzsupport::CheckXml(answer, "the run") != "testResult")
        fuzzsupport::Fail(command + " answered " + answer);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    namespace fs = std::filesystem;
    machine = fuzzsupport::ScratchDirectory() + "/machine";
    fs::create_directories(machine + "/memory");
    fs::copy_file(fuzzsupport::SampleMachine() + "/pci.lspci", machine + "/pci.lspci");
    sampleRegisters = fuzzsupport::ReadFile(fuzzsupport::SampleMachine() + registerWindow);
    if (sampleRegisters.size() < selfIdCountOffset + 4)
        fuzzsupport::Fail("the sample machine's register window is too short");
    // The component's debug lines carry the device list's texts: format them too.
    fuzzsupport::EnableCheckedDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t listSize = 0;
    if (size >= 2) {
        listSize = data[0] | static_cast<std::size_t>(data[1]) << 8;
        data += 2;
        size -= 2;
    }
    if (listSize > size)
        listSize = size;
    fuzzsupport::WriteFile(machine + "/ieee1394-devices", data, listSize);
    data += listSize;
    size -= listSize;

    std::string registers = sampleRegisters;
    const std::size_t countBytes = size < 4 ? size : 4;
    std::memcpy(&registers[selfIdCountOffset], data, countBytes);
    fuzzsupport::WriteFile(machine + registerWindow, registers);
    data += countBytes;
    size -= countBytes;
    const std::string buffer = machine + selfIdBuffer;
    if (size > 0)
        fuzzsupport::WriteFile(buffer, data, size);
    else
        std::remove(buffer.c_str());

    fuzzsupport::Load(machine);
    const std::string identification = fuzzsupport::Execute("<id/>");
    if (fuzzsupport::CheckXml(identification, "the identification") != "idResult")
        fuzzsupport::Fail("identification answered " + identification);
    // The first and the last device: all share the one adapter.
    ExpectRun("fwDevice0", "");
    ExpectRun("fwDevice0", "minports=\"1\" retries=\"0\"");
    fuzzsupport::Unload();
    return 0;
}
