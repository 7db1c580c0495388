/*
 * Splits a fuzzer's bytes into the parts of a simulated machine and works out separately which
 * self-ID packets that machine holds. ReadBusInput picks one of two readers from the first byte;
 * each takes its parts front to back and ends by filling packets. CheckedBusCount walks such
 * packets with the sequence decoder and holds it to its invariants, and ExpectPortCountFigures
 * compares a run's printed figures with that count. Input that ends early is not refused: the
 * parts it no longer reaches come out short or empty.
 */
#include "fuzz/support/bus_input.h"

#include "framework/strings.h"
#include "fuzz/support/fuzz_support.h"
#include "fwformat/ieee1212_crc.h"
#include "fwformat/ohci.h"
#include "fwformat/topology_map.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fuzzsupport {

namespace {

// A view of the input that parts are taken from, front to back.
struct Input {
    const std::uint8_t* data;
    std::size_t size;

    // Clamps count to what is left, so a length field larger than the input gives a shorter part
    // instead of a read past the end. A caller that needs an exact length has to check the size of
    // what it gets.
    std::string Take(std::size_t count) {
        if (count > size)
            count = size;
        std::string part(reinterpret_cast<const char*>(data), count);
        data += count;
        size -= count;
        return part;
    }
};

// The caller makes sure that four bytes are there from offset on. Bytes 00 04 12 34 give
// 0x00041234.
std::uint32_t BigEndianAt(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

std::uint32_t LittleEndianAt(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    // Runs from the last byte to the first, so that the last ends up highest: 01 02 00 00 gives
    // 0x201. The test comes before the decrement because an unsigned i cannot go below zero.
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
    // The CRC goes into bytes 2 and 3 of the header, so a map without a whole first quadlet stays
    // as it is.
    if (map.size() < 4)
        return;
    const std::size_t length = topology_map_get_length(BigEndianAt(map, 0));
    std::vector<std::uint32_t> quadlets;
    // The length comes from the input and can promise more than the map holds; the second
    // condition stops at the last whole quadlet. A 14-byte map with length 5 gives quadlets 1 and
    // 2.
    for (std::size_t i = 1; i <= length && 4 * i + 4 <= map.size(); ++i)
        quadlets.push_back(BigEndianAt(map, 4 * i));
    const std::uint16_t crc = ieee1212_crc16(quadlets.data(), quadlets.size());
    map[2] = static_cast<char>(crc >> 8);
    map[3] = static_cast<char>(crc & 0xff);
}

void ReadOldMachine(Input input, bool consistent, BusMachine& machine) {
    std::size_t listSize = 0;
    // With a single byte left the length stays 0, the list is empty and that byte goes to
    // SelfIDCount below. Bytes 05 01 mean a list of 261 bytes.
    if (input.size >= 2) {
        const std::string length = input.Take(2);
        listSize = static_cast<unsigned char>(length[0]) |
                   static_cast<std::size_t>(static_cast<unsigned char>(length[1])) << 8;
    }
    machine.deviceList = input.Take(listSize);

    std::string& registers = machine.registers;
    const std::string count = input.Take(4);
    // Overlays the sample's register. When fewer than four bytes are left, the register's other
    // bytes keep the sample's values.
    std::memcpy(&registers[selfIdCountOffset], count.data(), count.size());
    std::string& buffer = machine.selfIdBuffer;
    buffer = input.Take(input.size);
    std::uint32_t selfIdCount = LittleEndianAt(registers, selfIdCountOffset);
    if (consistent) {
        const auto quadlets = static_cast<std::uint32_t>(
            std::min<std::size_t>(buffer.size() / 4, SELF_ID_TABLE_QUADLETS));
        selfIdCount = (selfIdCount &
                       ~(OHCI1394_SelfIDCount_selfIDError | OHCI1394_SelfIDCount_selfIDSize_MASK)) |
                      quadlets << OHCI1394_SelfIDCount_selfIDSize_SHIFT;
        // Written back so that the register window states the same size that packets is filled
        // from below.
        PutLittleEndianAt(registers, selfIdCountOffset, selfIdCount);
        for (unsigned packet = 0; packet < self_id_buffer_packet_count(quadlets); ++packet)
            PutLittleEndianAt(buffer, 4 * self_id_buffer_check_index(packet),
                              ~LittleEndianAt(buffer, 4 * self_id_buffer_packet_index(packet)));
    }

    // The packets are found where SelfIDCount says, when the buffer holds them all.
    const unsigned size = self_id_count_get_size(selfIdCount);
    // All or nothing: a size of 9 quadlets needs 36 bytes, and with 35 in the buffer packets stays
    // empty.
    if (buffer.size() >= 4 * std::size_t{size}) {
        for (unsigned packet = 0; packet < self_id_buffer_packet_count(size); ++packet)
            machine.packets.push_back(
                LittleEndianAt(buffer, 4 * self_id_buffer_packet_index(packet)));
    }
}

void ReadNewMachine(Input input, bool crcRight, bool rom, BusMachine& machine) {
    const std::string length = input.Take(1);
    const std::size_t vendorSize = length.empty() ? 0 : static_cast<unsigned char>(length[0]);
    machine.vendorName = input.Take(vendorSize);
    machine.romGiven = rom;
    if (rom) {
        const std::string romLength = input.Take(2);
        // If the input ends after one length byte, that byte alone is the size, and the ROM still
        // comes out empty because nothing is left to take.
        std::size_t romSize = romLength.empty() ? 0 : static_cast<unsigned char>(romLength[0]);
        if (romLength.size() == 2)
            romSize |= static_cast<std::size_t>(static_cast<unsigned char>(romLength[1])) << 8;
        machine.configRom = input.Take(romSize);
    }
    std::string& map = machine.topologyMap;
    map = input.Take(input.size);
    if (crcRight)
        PutCrcRight(map);

    // The self-IDs after the counts, as many as the map says and holds.
    if (map.size() < 4 * TOPOLOGY_MAP_FIRST_SELF_ID)
        return;
    const unsigned count =
        topology_map_get_self_id_count(BigEndianAt(map, 4 * TOPOLOGY_MAP_COUNTS));
    // The count can exceed what the map holds. Unlike the old kernel's reader, this one keeps the
    // whole quadlets that are there.
    for (unsigned i = 0; i < count && 4 * (TOPOLOGY_MAP_FIRST_SELF_ID + i) + 4 <= map.size(); ++i)
        machine.packets.push_back(BigEndianAt(map, 4 * (TOPOLOGY_MAP_FIRST_SELF_ID + i)));
}

} // namespace

BusSamples ReadBusSamples() {
    BusSamples samples;
    samples.registers = ReadFile(SampleMachine() + "/memory/fd6ff000.bin");
    // ReadOldMachine copies up to four bytes to this offset without a check of its own, so a
    // shorter window has to stop the process here.
    if (samples.registers.size() < selfIdCountOffset + 4)
        Fail("the sample machine's register window is too short");
    samples.rom = ReadFile(SampleMachine() + "-sysfs/sysfs/bus/firewire/devices/fw1/config_rom");
    if (samples.rom.empty())
        Fail("the sysfs sample machine's second node has no configuration ROM");
    return samples;
}

BusMachine ReadBusInput(const std::uint8_t* data, std::size_t size, const BusSamples& samples) {
    BusMachine machine;
    // An empty input has no kind byte and gives a default machine, without the samples' registers
    // or ROM.
    if (size == 0)
        return machine;
    const std::uint8_t kind = data[0];
    const Input input{data + 1, size - 1};
    machine.today = (kind & 1) != 0;
    if (machine.today) {
        // Set before the reader runs, which replaces it only when bit 2 is set. Kind 5, for
        // example, brings its own ROM and leaves the map's CRC alone.
        machine.configRom = samples.rom;
        ReadNewMachine(input, (kind & 2) != 0, (kind & 4) != 0, machine);
    } else {
        machine.registers = samples.registers;
        ReadOldMachine(input, (kind & 2) != 0, machine);
    }
    return machine;
}

SelfIdBusCount CheckedBusCount(const std::vector<std::uint32_t>& packets) {
    SelfIdSequenceEnumerator sequences(packets.data(), packets.size());
    SelfIdSequence sequence;
    // The number of packets accounted for so far, which is also the index where the next sequence
    // has to start.
    std::size_t covered = 0;
    while (sequences.Next(sequence)) {
        if (sequence.Packets() != packets.data() + covered || sequence.PacketCount() < 1 ||
            sequence.PacketCount() > SelfIdSequence::maxPackets)
            Fail("a sequence does not follow the one before it");
        // PortCapacity() used as an index is one past the last port field, and the decoder has to
        // answer NotPresent there.
        if (sequence.PresentPortCount() > static_cast<int>(sequence.PortCapacity()) ||
            sequence.PortStatus(sequence.PortCapacity()) != SelfIdPortStatus::NotPresent)
            Fail("a sequence has ports beyond its fields");
        covered += sequence.PacketCount();
    }
    // Without a fault the sequences must cover everything. With one, the faulty packet must lie
    // behind the covered ones and inside the data: with 3 of 5 packets covered, only index 3 or 4
    // will do.
    if (sequences.Fault() == SelfIdSequenceFault::None
            ? covered != packets.size()
            : sequences.FaultPacket() < covered || sequences.FaultPacket() >= packets.size())
        Fail("the sequences do not account for every packet");
    const SelfIdBusCount bus = self_id_count_bus(packets.data(), packets.size());
    if (bus.fault != sequences.Fault() ||
        (bus.fault == SelfIdSequenceFault::None &&
         bus.ports > bus.nodes * static_cast<int>(SelfIdSequence::maxPorts)))
        Fail("the bus count disagrees with its sequences");
    return bus;
}

std::string PortCountFigures(const SelfIdBusCount& bus, int minPorts) {
    return strprintf("Nodes = %d, Ports = %d, MinPorts = %d\n", bus.nodes, bus.ports, minPorts);
}

void ExpectPortCountFigures(const std::string& what, const std::string& output,
                            const std::vector<std::uint32_t>& packets, int minPorts) {
    // A run that did not count is accepted whatever the packets are, and they are not decoded
    // then.
    if (output.empty())
        return;
    const SelfIdBusCount bus = CheckedBusCount(packets);
    const std::string expected = PortCountFigures(bus, minPorts);
    // Figures reported for malformed packets fail even if they match the decoder's partial count.
    // The comparison is byte for byte, newline included.
    if (bus.fault != SelfIdSequenceFault::None || output != expected)
        Fail(what + " reported " + output + " where the decoder " +
             (bus.fault != SelfIdSequenceFault::None ? std::string("found malformed sequences")
                                                     : "counted " + expected));
}

} // namespace fuzzsupport
