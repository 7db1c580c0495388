// The bus as the kernel shows it, through identification and port count runs on a replayed
// machine. The first byte of the input chooses the kind of machine:
//   even   an old kernel's: the FireWire device list and the OHCI self-ID data
//            2 bytes    little-endian length n of the device list
//            n bytes    the device list (ieee1394-devices)
//            4 bytes    the controller's SelfIDCount register
//            the rest   the self-ID buffer (memory/1f7fe000.bin); absent when empty
//          with the sample machine's PCI dump and register window (two-node-bus)
//   odd    today's kernel's: sysfs nodes and the local node's topology map
//            1 byte     n, the length of the second node's vendor_name
//            n bytes    that vendor_name
//            the rest   topology-map.bin; when bit 1 of the first byte is set, its CRC is put
//                       right, so that the map's contents are reached past the check
//          with the sample machine's PCI dump and nodes (two-node-bus-sysfs)
#include "fuzz/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t selfIdCountOffset = 0x68;
const char* const registerWindow = "/memory/fd6ff000.bin";
const char* const selfIdBuffer = "/memory/1f7fe000.bin";
const char* const secondNode = "/sysfs/bus/firewire/devices/fw1/vendor_name";

std::string oldMachine;
std::string newMachine;
std::string sampleRegisters;

// A view of the input that parts are taken from, front to back.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    std::string Take(std::size_t count) {
        if (count > size)
            count = size;
        std::string part(reinterpret_cast<const char*>(data), count);
        data += count;
        size -= count;
        return part;
    }
};

std::uint32_t BigEndianAt(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// The IEEE 1212 CRC-16 of the quadlets that follow the header, as far as they are there.
void PutCrcRight(std::string& map) {
    if (map.size() < 4)
        return;
    const std::uint32_t length = BigEndianAt(map, 0) >> 16;
    std::uint32_t crc = 0;
    for (std::uint32_t i = 1; i <= length && 4 * i + 4 <= map.size(); ++i) {
        const std::uint32_t quadlet = BigEndianAt(map, 4 * i);
        for (int shift = 28; shift >= 0; shift -= 4) {
            const std::uint32_t sum = ((crc >> 12) ^ (quadlet >> shift)) & 0xf;
            crc = ((crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum) & 0xffff;
        }
    }
    map[2] = static_cast<char>(crc >> 8);
    map[3] = static_cast<char>(crc & 0xff);
}

void WriteOldMachine(Input input) {
    std::size_t listSize = 0;
    if (input.size >= 2) {
        const std::string length = input.Take(2);
        listSize = static_cast<unsigned char>(length[0]) |
                   static_cast<std::size_t>(static_cast<unsigned char>(length[1])) << 8;
    }
    fuzzsupport::WriteFile(oldMachine + "/ieee1394-devices", input.Take(listSize));

    std::string registers = sampleRegisters;
    const std::string count = input.Take(4);
    std::memcpy(&registers[selfIdCountOffset], count.data(), count.size());
    fuzzsupport::WriteFile(oldMachine + registerWindow, registers);

    const std::string buffer = oldMachine + selfIdBuffer;
    if (input.size > 0)
        fuzzsupport::WriteFile(buffer, input.Take(input.size));
    else
        std::remove(buffer.c_str());
}

void WriteNewMachine(Input input, bool crcRight) {
    const std::string length = input.Take(1);
    const std::size_t vendorSize = length.empty() ? 0 : static_cast<unsigned char>(length[0]);
    fuzzsupport::WriteFile(newMachine + secondNode, input.Take(vendorSize));
    std::string map = input.Take(input.size);
    if (crcRight)
        PutCrcRight(map);
    fuzzsupport::WriteFile(newMachine + "/topology-map.bin", map);
}

void ExpectRun(const std::string& device, const std::string& attributes) {
    const std::string command = "<runTest component=\"libtcfirewire.so\" device=\"" + device +
                                "\" test=\"PortCountTest\" " + attributes + "/>";
    const std::string answer = fuzzsupport::Execute(command);
    if (fuzzsupport::CheckXml(answer, "the run") != "testResult")
        fuzzsupport::Fail(command + " answered " + answer);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& scratch = fuzzsupport::ScratchDirectory();
    oldMachine = scratch + "/old-kernel";
    fs::create_directories(oldMachine + "/memory");
    fs::copy_file(fuzzsupport::SampleMachine() + "/pci.lspci", oldMachine + "/pci.lspci");
    sampleRegisters = fuzzsupport::ReadFile(fuzzsupport::SampleMachine() + registerWindow);
    if (sampleRegisters.size() < selfIdCountOffset + 4)
        fuzzsupport::Fail("the sample machine's register window is too short");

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
    const std::uint8_t kind = data[0];
    const Input input{data + 1, size - 1};
    const bool today = (kind & 1) != 0;
    if (today)
        WriteNewMachine(input, (kind & 2) != 0);
    else
        WriteOldMachine(input);

    fuzzsupport::Load(today ? newMachine : oldMachine);
    const std::string identification = fuzzsupport::Execute("<id/>");
    if (fuzzsupport::CheckXml(identification, "the identification") != "idResult")
        fuzzsupport::Fail("identification answered " + identification);
    ExpectRun("fwDevice0", "");
    ExpectRun("fwDevice1", "minports=\"1\" retries=\"0\"");
    fuzzsupport::Unload();
    return 0;
}
