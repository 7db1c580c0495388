// The bus as the kernel shows it, through identification and port count runs on a replayed
// machine. The first byte of the input chooses the kind of machine:
//   even   an old kernel's: the FireWire device list and the OHCI self-ID data
//            2 bytes    little-endian length n of the device list
//            n bytes    the device list (ieee1394-devices)
//            4 bytes    the controller's SelfIDCount register
//            the rest   the self-ID buffer (memory/1f7fe000.bin); absent when empty
//          with the sample machine's PCI dump and register window (two-node-bus); when bit 1
//          of the first byte is set, SelfIDCount's error bit is cleared, its size made the
//          buffer's (at most 511 quadlets) and each check quadlet the inverse of its packet,
//          so that the packets reach the self-ID sequence decoder past the checks
//   odd    today's kernel's: sysfs nodes, the second node's configuration ROM and the local
//          node's topology map
//            1 byte     n, the length of the second node's vendor_name
//            n bytes    that vendor_name
//          when bit 2 of the first byte is set (else the node keeps the sample's ROM):
//            2 bytes    little-endian length m of the second node's config_rom
//            m bytes    that config_rom, host-endian quadlets as sysfs has them
//            the rest   topology-map.bin; when bit 1 of the first byte is set, its CRC is put
//                       right, so that the map's contents reach the decoder past the check
//          with the sample machine's PCI dump and nodes (two-node-bus-sysfs)
// Every run that counted must report in its result the figures the decoder gives for the
// packets of the machine, and the decoder's sequences must account for every packet. On
// today's machine the configuration ROM test runs on the second node too, and its answer must
// stay as small as a ROM of 1 KiB can make it. The bus diagnosis must answer well-formed XML
// and pass only where the bus tree of the packets holds together, and identification must give
// interfaces only there.
#include "firewire/bus_tree.h"
#include "firewire/ohci.h"
#include "firewire/self_id_sequence.h"
#include "firewire/topology_map.h"
#include "framework/strings.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fuzz/support/fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t selfIdCountOffset = 0x68;
const char* const registerWindow = "/memory/fd6ff000.bin";
const char* const selfIdBuffer = "/memory/1f7fe000.bin";
const char* const secondNode = "/sysfs/bus/firewire/devices/fw1/vendor_name";
const char* const secondNodeRom = "/sysfs/bus/firewire/devices/fw1/config_rom";
// More than any answer about a ROM of 256 quadlets holds.
constexpr std::size_t romAnswerLimit = 64 * 1024;

std::string oldMachine;
std::string newMachine;
std::string sampleRegisters;
// The self-ID packets of the machine written last, as the port count test is to find them.
std::vector<std::uint32_t> machinePackets;
std::string sampleRom;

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

std::uint32_t LittleEndianAt(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

void PutLittleEndianAt(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>(value >> (8 * i) & 0xff);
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

void WriteOldMachine(Input input, bool consistent) {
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
    std::string buffer = input.Take(input.size);
    std::uint32_t selfIdCount = LittleEndianAt(registers, selfIdCountOffset);
    if (consistent) {
        const auto quadlets = static_cast<std::uint32_t>(
            std::min<std::size_t>(buffer.size() / 4, SELF_ID_TABLE_QUADLETS));
        selfIdCount = (selfIdCount &
                       ~(OHCI1394_SelfIDCount_selfIDError | OHCI1394_SelfIDCount_selfIDSize_MASK)) |
                      quadlets << OHCI1394_SelfIDCount_selfIDSize_SHIFT;
        PutLittleEndianAt(registers, selfIdCountOffset, selfIdCount);
        for (unsigned packet = 0; packet < self_id_buffer_packet_count(quadlets); ++packet)
            PutLittleEndianAt(buffer, 4 * self_id_buffer_check_index(packet),
                              ~LittleEndianAt(buffer, 4 * self_id_buffer_packet_index(packet)));
    }
    fuzzsupport::WriteFile(oldMachine + registerWindow, registers);

    // The packets are found where SelfIDCount says, when the buffer holds them all.
    machinePackets.clear();
    const unsigned size = self_id_count_get_size(selfIdCount);
    if (buffer.size() >= 4 * std::size_t{size}) {
        for (unsigned packet = 0; packet < self_id_buffer_packet_count(size); ++packet)
            machinePackets.push_back(
                LittleEndianAt(buffer, 4 * self_id_buffer_packet_index(packet)));
    }

    const std::string bufferFile = oldMachine + selfIdBuffer;
    if (!buffer.empty())
        fuzzsupport::WriteFile(bufferFile, buffer);
    else
        std::remove(bufferFile.c_str());
}

void WriteNewMachine(Input input, bool crcRight, bool rom) {
    const std::string length = input.Take(1);
    const std::size_t vendorSize = length.empty() ? 0 : static_cast<unsigned char>(length[0]);
    fuzzsupport::WriteFile(newMachine + secondNode, input.Take(vendorSize));
    std::string romBytes = sampleRom;
    if (rom) {
        const std::string romLength = input.Take(2);
        std::size_t romSize = romLength.empty() ? 0 : static_cast<unsigned char>(romLength[0]);
        if (romLength.size() == 2)
            romSize |= static_cast<std::size_t>(static_cast<unsigned char>(romLength[1])) << 8;
        romBytes = input.Take(romSize);
    }
    fuzzsupport::WriteFile(newMachine + secondNodeRom, romBytes);
    std::string map = input.Take(input.size);
    if (crcRight)
        PutCrcRight(map);
    fuzzsupport::WriteFile(newMachine + "/topology-map.bin", map);

    // The self-IDs after the counts, as many as the map says and holds.
    machinePackets.clear();
    if (map.size() < 4 * TOPOLOGY_MAP_FIRST_SELF_ID)
        return;
    const unsigned count =
        topology_map_get_self_id_count(BigEndianAt(map, 4 * TOPOLOGY_MAP_COUNTS));
    for (unsigned i = 0; i < count && 4 * (TOPOLOGY_MAP_FIRST_SELF_ID + i) + 4 <= map.size(); ++i)
        machinePackets.push_back(BigEndianAt(map, 4 * (TOPOLOGY_MAP_FIRST_SELF_ID + i)));
}

// The decoder's sequences cover the packets one after another, each of one to four packets,
// with ports only within its fields.
SelfIdBusCount CheckedBusCount(const std::vector<std::uint32_t>& packets) {
    SelfIdSequenceEnumerator sequences(packets.data(), packets.size());
    SelfIdSequence sequence;
    std::size_t covered = 0;
    while (sequences.Next(sequence)) {
        if (sequence.Packets() != packets.data() + covered || sequence.PacketCount() < 1 ||
            sequence.PacketCount() > SelfIdSequence::maxPackets)
            fuzzsupport::Fail("a sequence does not follow the one before it");
        if (sequence.PresentPortCount() > static_cast<int>(sequence.PortCapacity()) ||
            sequence.PortStatus(sequence.PortCapacity()) != SelfIdPortStatus::NotPresent)
            fuzzsupport::Fail("a sequence has ports beyond its fields");
        covered += sequence.PacketCount();
    }
    if (sequences.Fault() == SelfIdSequenceFault::None
            ? covered != packets.size()
            : sequences.FaultPacket() < covered || sequences.FaultPacket() >= packets.size())
        fuzzsupport::Fail("the sequences do not account for every packet");
    const SelfIdBusCount bus = self_id_count_bus(packets.data(), packets.size());
    if (bus.fault != sequences.Fault() ||
        (bus.fault == SelfIdSequenceFault::None &&
         bus.ports > bus.nodes * static_cast<int>(SelfIdSequence::maxPorts)))
        fuzzsupport::Fail("the bus count disagrees with its sequences");
    return bus;
}

// A run with the minimum given; one that counted reports the decoder's figures for the
// machine's packets.
void ExpectRun(const std::string& device, int minPorts, const std::string& attributes) {
    const std::string command = "<runTest component=\"libtcfirewire.so\" device=\"" + device +
                                "\" test=\"PortCountTest\" " + attributes + "/>";
    const std::string answer = fuzzsupport::Execute(command);
    if (fuzzsupport::CheckXml(answer, "the run") != "testResult")
        fuzzsupport::Fail(command + " answered " + answer);
    const XmlObject result(answer);
    const auto outputs = result.FindObjects(xmldef::output);
    if (outputs.empty() || outputs.front()->text.empty())
        return;
    const SelfIdBusCount bus = CheckedBusCount(machinePackets);
    const std::string expected =
        strprintf("Nodes = %d, Ports = %d, MinPorts = %d\n", bus.nodes, bus.ports, minPorts);
    if (bus.fault != SelfIdSequenceFault::None || outputs.front()->text != expected)
        fuzzsupport::Fail(command + " reported " + outputs.front()->text + " where the decoder " +
                          (bus.fault != SelfIdSequenceFault::None
                               ? std::string("found malformed sequences")
                               : "counted " + expected));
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
void ExpectDiagnosis(const std::string& device) {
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
    if (passed && BuildBusTree(machinePackets).HasErrors())
        fuzzsupport::Fail(command + " passed a bus whose tree does not hold together: " + answer);
}

void ExpectInterfacesOnlyOnATree(const std::string& identification) {
    if (identification.find("<interface") == std::string::npos)
        return;
    if (BuildBusTree(machinePackets).HasErrors())
        fuzzsupport::Fail("interfaces of a bus whose tree does not hold together: " +
                          identification);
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
    sampleRom = fuzzsupport::ReadFile(newMachine + secondNodeRom);
    if (sampleRom.empty())
        fuzzsupport::Fail("the sysfs sample machine's second node has no configuration ROM");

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
        WriteNewMachine(input, (kind & 2) != 0, (kind & 4) != 0);
    else
        WriteOldMachine(input, (kind & 2) != 0);
    CheckedBusCount(machinePackets);

    fuzzsupport::Load(today ? newMachine : oldMachine);
    const std::string identification = fuzzsupport::Execute("<id/>");
    if (fuzzsupport::CheckXml(identification, "the identification") != "idResult")
        fuzzsupport::Fail("identification answered " + identification);
    ExpectInterfacesOnlyOnATree(identification);
    ExpectRun("fwDevice0", 2, "");
    ExpectRun("fwDevice1", 1, "minports=\"1\" retries=\"0\"");
    if (today)
        ExpectRomRun("fwDevice1");
    ExpectDiagnosis("fwDevice0");
    fuzzsupport::Unload();
    return 0;
}
