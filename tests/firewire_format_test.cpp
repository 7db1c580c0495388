// The OHCI, PCI base address, self-ID and topology map field accessors and the self-ID sequence
// decoder, against values of real controllers and PHYs and values built to reach each field's
// edges.
#include "firewire/sysfs_nodes.h"
#include "fwformat/ohci.h"
#include "fwformat/self_id.h"
#include "fwformat/self_id_sequence.h"
#include "fwformat/topology_map.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// The rows fit a size in bits 2 to 10, the generation in bits 16 to 23 and the error flag in bit
// 31. For 0x00060014 that gives 0x14 >> 2 = 5 quadlets, generation 6 and no error.
struct SelfIdCountCase {
    std::uint32_t reg;
    // Counted in quadlets with the buffer's header included, so 0x00000004 decodes to 1, a buffer
    // that holds no packets.
    unsigned size;
    // Independent of the other two fields: with bit 31 set, the size and generation are still
    // expected to decode as usual.
    bool error;
    unsigned generation;
};

TEST(FirewireFormat, SelfIdCountFields) {
    const SelfIdCountCase cases[] = {
        {0x00060014, 5, false, 6}, // the two-node bus: generation 6, five quadlets
        {0x00000000, 0, false, 0},    {0x00000004, 1, false, 0}, // the header alone
        {0x000007FC, 511, false, 0}, // the largest size the register holds
        {0x80000000, 0, true, 0},     {0x80FF0010, 4, true, 255},
        {0x7F7FF803, 0, false, 0x7F}, // bits outside the fields do not leak into them
        {0xFFFFFFFF, 511, true, 255},
    };
    for (const SelfIdCountCase& c : cases) {
        // One set of expectations serves every row, so without the trace a failure would not tell
        // which register value caused it.
        SCOPED_TRACE(testing::Message() << "SelfIDCount 0x" << std::hex << c.reg);
        EXPECT_EQ(self_id_count_get_size(c.reg), c.size);
        EXPECT_EQ(self_id_count_is_error(c.reg), c.error);
        EXPECT_EQ(self_id_count_get_generation(c.reg), c.generation);
    }
}

// A first packet gives each of its three ports two bits: port 0 in bits 6 and 7, port 1 in bits 4
// and 5, port 2 in bits 2 and 3. The values are 0 not present, 1 not connected, 2 parent and 3
// child, so the low byte 0x5e (01 01 11 10) reads as two unconnected ports and a child.
struct PortStatusCase {
    std::uint32_t quadlet;
    SelfIdPortStatus port0, port1, port2;
};

TEST(FirewireFormat, SelfIdPortStatusOfFirstPacket) {
    using S = SelfIdPortStatus;
    const PortStatusCase cases[] = {
        // Packets recorded from a real controller.
        {0x807fcc56, S::NotConnected, S::NotConnected, S::NotConnected},
        {0x8145cc5e, S::NotConnected, S::NotConnected, S::Child},
        {0x00000000, S::NotPresent, S::NotPresent, S::NotPresent},
        {0x000000C0, S::Child, S::NotPresent, S::NotPresent},
        {0x00000020, S::NotPresent, S::Parent, S::NotPresent},
        {0x00000004, S::NotPresent, S::NotPresent, S::NotConnected},
        {0x000000FC, S::Child, S::Child, S::Child},
        // The initiated-reset and more-packets bits are not port fields.
        {0xFFFFFF03, S::NotPresent, S::NotPresent, S::NotPresent},
    };
    for (const PortStatusCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "packet 0x" << std::hex << c.quadlet);
        EXPECT_EQ(self_id_get_port_status(c.quadlet, 0), c.port0);
        EXPECT_EQ(self_id_get_port_status(c.quadlet, 1), c.port1);
        EXPECT_EQ(self_id_get_port_status(c.quadlet, 2), c.port2);
        // A first packet has no fourth port field. Carrying the two-bit step on to port 3 would
        // land on bits 0 and 1, and 0xFFFFFF03 would then report a child, so the index has to be
        // bounded before the shift.
        EXPECT_EQ(self_id_get_port_status(c.quadlet, 3), S::NotPresent);
        // Present means that the PHY has the port, not that a cable is in it: NotConnected counts
        // as present.
        EXPECT_EQ(self_id_port_is_present(c.quadlet, 0), c.port0 != S::NotPresent);
    }
}

TEST(FirewireFormat, SelfIdBufferPacketsFollowTheHeaderInPairs) {
    // Each entry is a buffer size in quadlets and the packets it holds, (size - 1) / 2 rounded
    // down. Size 128 leaves 127 quadlets after the header, hence 63 whole pairs. Size 0 needs
    // care, because the unsigned subtraction would wrap round.
    const unsigned sizes[][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {5, 2}, {128, 63}, {511, 255}};
    for (const auto& size : sizes)
        EXPECT_EQ(self_id_buffer_packet_count(size[0]), size[1]) << "size " << size[0];
    // With the header at index 0, packet i sits at 1 + 2i and its check quadlet at 2 + 2i, so
    // packet 62 is at 125.
    EXPECT_EQ(self_id_buffer_packet_index(0), 1u);
    EXPECT_EQ(self_id_buffer_check_index(0), 2u);
    EXPECT_EQ(self_id_buffer_packet_index(62), 125u);
    // The table holds every size SelfIDCount can name, the last check quadlet included.
    EXPECT_EQ(SELF_ID_TABLE_QUADLETS, self_id_count_get_size(0xFFFFFFFF));
    // The largest size, 511, holds 255 packets. The last one is number 254, and its check quadlet
    // is at 2 + 508 = 510, the final element of a 511-quadlet table.
    EXPECT_EQ(self_id_buffer_check_index(self_id_buffer_packet_count(SELF_ID_TABLE_QUADLETS) - 1),
              SELF_ID_TABLE_QUADLETS - 1);
    // An even size past the header leaves a packet without its check quadlet.
    for (unsigned size : {0u, 1u, 3u, 5u, 511u})
        EXPECT_FALSE(self_id_buffer_has_lone_packet(size)) << size;
    // Size 2 is the header and one packet with nothing to check it against. The packet count
    // leaves such a packet out, so this predicate is what makes a cut-off buffer noticeable.
    for (unsigned size : {2u, 4u, 510u})
        EXPECT_TRUE(self_id_buffer_has_lone_packet(size)) << size;
    // The recorded buffer's pairs; a single flipped bit breaks a pair.
    EXPECT_TRUE(self_id_buffer_check_matches(0x807fcc56, 0x7f8033a9));
    // A check quadlet is the bitwise inverse of its packet: 0x8145cc5e ^ 0x7eba33a1 is 0xFFFFFFFF.
    EXPECT_TRUE(self_id_buffer_check_matches(0x8145cc5e, 0x7eba33a1));
    EXPECT_FALSE(self_id_buffer_check_matches(0x8145cc5e, 0x7eba33a0));
    // Two equal quadlets are not a valid pair, so a buffer that is still all zeros does not pass
    // as received data.
    EXPECT_FALSE(self_id_buffer_check_matches(0x00000000, 0x00000000));
}

// What a node's first packet says of the node.
struct NodeFields {
    // Bits 24 to 29, directly below the two identifier bits, so the range is 0 to 63.
    unsigned phyId;
    bool linkActive;
    // Bits 16 to 21. In 0x80458c80 the byte 0x45 holds the link bit 0x40 and a gap count of 5, so
    // the mask must drop the link bit.
    unsigned gapCount;
    // The raw two-bit code from bits 14 and 15, not a rate.
    unsigned speed;
    bool contender;
    // The raw three-bit code from bits 8 to 10; the contender flag is next to it in bit 11, so
    // 0xcc gives contender and class 4.
    unsigned powerClass;
    bool initiatedReset;
};

// A self-ID packet's fields as a real PHY sent them, with what each field holds.
struct PacketFieldsCase {
    const char* what;
    std::uint32_t packet;
    // The top two bits of the packet. The accessor returns them as they are and does not insist on
    // the value 2 that self-ID packets carry.
    unsigned identifier;
    bool extended;
    // Bit 0, set when another packet of the same node follows. The six-port PHY sets it because
    // its first packet has room for three ports only.
    bool morePackets;
    NodeFields node;
};

TEST(FirewireFormat, SelfIdFirstPacketFields) {
    // Packets recorded from real PHYs, with the fields their owners read from them.
    const PacketFieldsCase cases[] = {
        {"TSB41AB1/2, one port", 0x80458c80, 2, false, false, {0, true, 0x05, 2, true, 4, false}},
        {"XIO2213, three ports", 0x817fcc5e, 2, false, false, {1, true, 0x3f, 3, true, 4, true}},
        {"TSB41LV06A, six ports", 0x803f8459, 2, false, true, {0, false, 0x3f, 2, false, 4, false}},
        {"the two-node bus's node 0",
         0x807fcc56,
         2,
         false,
         false,
         {0, true, 0x3f, 3, true, 4, true}},
        {"every field but the extended bit",
         0xFF7FFFFF,
         3,
         false,
         true,
         {63, true, 0x3f, 3, true, 7, true}},
        {"no field set", 0x00000000, 0, false, false, {0, false, 0, 0, false, 0, false}},
    };
    for (const PacketFieldsCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(self_id_get_packet_identifier(c.packet), c.identifier);
        EXPECT_EQ(self_id_is_extended(c.packet), c.extended);
        EXPECT_EQ(self_id_has_more_packets(c.packet), c.morePackets);
        EXPECT_EQ(self_id_get_phy_id(c.packet), c.node.phyId);
        // The accessors with "zero" in their names fit a packet whose bit 23 is clear. An extended
        // packet uses the bits below it for a sequence number and port fields, which is why every
        // row here has extended false.
        EXPECT_EQ(self_id_zero_is_link_active(c.packet), c.node.linkActive);
        EXPECT_EQ(self_id_zero_get_gap_count(c.packet), c.node.gapCount);
        EXPECT_EQ(self_id_zero_get_speed(c.packet), c.node.speed);
        EXPECT_EQ(self_id_zero_is_contender(c.packet), c.node.contender);
        EXPECT_EQ(self_id_zero_get_power_class(c.packet), c.node.powerClass);
        EXPECT_EQ(self_id_zero_is_initiated_reset(c.packet), c.node.initiatedReset);
    }
}

TEST(FirewireFormat, SelfIdExtendedPacketFields) {
    using S = SelfIdPortStatus;
    // In an extended packet bits 20 to 22 are the sequence number and slot s is the two-bit field
    // at bit 16 - 2s. For 0x0091e79d the byte 0x91 gives the extended bit, sequence 1 and slot 0 =
    // 1, not connected.
    struct Case {
        std::uint32_t packet;
        unsigned phyId;
        unsigned sequence;
        bool more;
        // Slots are numbered within this packet, not across the node. Entries a row leaves out are
        // zero-initialized, so the table relies on NotPresent being the enumerator with value 0.
        SelfIdPortStatus slots[8];
    };
    const Case cases[] = {
        // The TSB41LV06A's extended packet: ports 3 to 5 present, nothing plugged in.
        {0x80815000, 0, 0, false, {S::NotConnected, S::NotConnected, S::NotConnected}},
        // The extended packets of a 27-port sequence.
        {0x00839e79,
         0,
         0,
         true,
         {S::Child, S::Parent, S::NotConnected, S::Child, S::Parent, S::NotConnected, S::Child,
          S::Parent}},
        {0x0091e79d,
         0,
         1,
         true,
         {S::NotConnected, S::Child, S::Parent, S::NotConnected, S::Child, S::Parent,
          S::NotConnected, S::Child}},
        {0x00a279e4,
         0,
         2,
         false,
         {S::Parent, S::NotConnected, S::Child, S::Parent, S::NotConnected, S::Child, S::Parent,
          S::NotConnected}},
        // Sequence numbers reach 7 in the field, whatever a PHY may send.
        {0xBFF00001, 63, 7, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "packet 0x" << std::hex << c.packet);
        EXPECT_TRUE(self_id_is_extended(c.packet));
        EXPECT_EQ(self_id_get_phy_id(c.packet), c.phyId);
        EXPECT_EQ(self_id_extended_get_sequence(c.packet), c.sequence);
        EXPECT_EQ(self_id_has_more_packets(c.packet), c.more);
        for (unsigned slot = 0; slot < 8; ++slot)
            EXPECT_EQ(self_id_extended_get_port_status(c.packet, slot), c.slots[slot]) << slot;
        // Slot 8 would fall on bits 0 and 1. In 0x00839e79 the more-packets bit there would read
        // as an unconnected port if the index were not bounded.
        EXPECT_EQ(self_id_extended_get_port_status(c.packet, 8), S::NotPresent);
    }
}

// ---- Self-ID sequences ----

struct SequenceCase {
    const char* what;
    std::vector<std::uint32_t> packets; // one node's sequence
    NodeFields node;
    // The length is also the expected capacity, 3 + 8 * (packets - 1), so the trailing x entries
    // matter: the six-port PHY sends two packets and has 11 fields, five of them not present.
    std::vector<SelfIdPortStatus> ports; // every port the sequence has fields for
    // Counts every status except NotPresent, so it can be below the capacity: 1 of 3 for the
    // one-port PHY.
    int presentPorts;
};

TEST(FirewireFormat, SelfIdSequenceAnswersForItsNode) {
    using S = SelfIdPortStatus;
    const S c = S::Child, p = S::Parent, n = S::NotConnected, x = S::NotPresent;
    const SequenceCase cases[] = {
        {"TSB41AB1/2, one port", {0x80458c80}, {0, true, 0x05, 2, true, 4, false}, {p, x, x}, 1},
        {"XIO2213, three ports", {0x817fcc5e}, {1, true, 0x3f, 3, true, 4, true}, {n, n, c}, 3},
        {"TSB41LV06A, six ports in two packets",
         {0x803f8459, 0x80815000},
         {0, false, 0x3f, 2, false, 4, false},
         {n, n, p, n, n, n, x, x, x, x, x},
         6},
        {"27 ports in four packets",
         {0x000000e5, 0x00839e79, 0x0091e79d, 0x00a279e4},
         {0, false, 0, 0, false, 0, false},
         {c, p, n, c, p, n, c, p, n, c, p, n, c, p, n, c, p, n, c, p, n, c, p, n, c, p, n},
         27},
    };
    for (const SequenceCase& k : cases) {
        SCOPED_TRACE(k.what);
        const SelfIdSequence sequence(k.packets.data(), static_cast<unsigned>(k.packets.size()));
        EXPECT_EQ(sequence.PacketCount(), k.packets.size());
        EXPECT_EQ(sequence.PhyId(), k.node.phyId);
        EXPECT_EQ(sequence.LinkActive(), k.node.linkActive);
        EXPECT_EQ(sequence.GapCount(), k.node.gapCount);
        EXPECT_EQ(sequence.Speed(), k.node.speed);
        EXPECT_EQ(sequence.Contender(), k.node.contender);
        EXPECT_EQ(sequence.PowerClass(), k.node.powerClass);
        EXPECT_EQ(sequence.InitiatedReset(), k.node.initiatedReset);
        EXPECT_EQ(sequence.PortCapacity(), k.ports.size());
        // Port numbers run on across packets: ports 0 to 2 come from the first, and port p above
        // them from slot (p - 3) % 8 of extended packet (p - 3) / 8. Port 12 is therefore slot 1
        // of 0x0091e79d, a child.
        for (unsigned port = 0; port < k.ports.size(); ++port)
            EXPECT_EQ(sequence.PortStatus(port), k.ports[port]) << "port " << port;
        // Beyond its fields a sequence has no ports, up to the most any sequence holds and past.
        for (unsigned port = sequence.PortCapacity(); port <= SelfIdSequence::maxPorts; ++port)
            EXPECT_EQ(sequence.PortStatus(port), x) << "port " << port;
        EXPECT_EQ(sequence.PresentPortCount(), k.presentPorts);
    }
    // Three ports in the first packet and eight in each of three extended ones: 3 + 3 * 8 = 27.
    EXPECT_EQ(SelfIdSequence::maxPorts, 27u);
    EXPECT_EQ(SelfIdSequence::maxPackets, 4u);
}

TEST(FirewireFormat, SelfIdSequencesAreEnumeratedNodeByNode) {
    // Sequences of one, two, three and one packets.
    const std::uint32_t packets[] = {0x00000000, 0x00000001, 0x00800000, 0x00000001,
                                     0x00800001, 0x00900000, 0x00000000};
    // All these packets carry PHY ID 0, so the split has to come from the extended and
    // more-packets bits; a change of ID is not what separates nodes.
    SelfIdSequenceEnumerator sequences(packets, std::size(packets));
    // Index of each sequence's first packet and its length. Each start is the previous start plus
    // the previous length, so no packet is skipped or read twice.
    const std::pair<std::size_t, unsigned> expected[] = {{0, 1}, {1, 2}, {3, 3}, {6, 1}};
    SelfIdSequence sequence;
    for (const auto& [start, count] : expected) {
        // Asserted, not expected, because the checks below would otherwise look at the sequence
        // left over from the previous pass.
        ASSERT_TRUE(sequences.Next(sequence)) << start;
        // The sequence points into the caller's array and holds no copy, so the array has to
        // outlive it.
        EXPECT_EQ(sequence.Packets(), &packets[start]);
        EXPECT_EQ(sequence.PacketCount(), count);
    }
    EXPECT_FALSE(sequences.Next(sequence));
    // A false return from Next does not say why the walk ended; Fault tells a clean end from a
    // broken sequence.
    EXPECT_EQ(sequences.Fault(), SelfIdSequenceFault::None);
    EXPECT_FALSE(sequences.Next(sequence)); // and stays at the end

    // An empty bus is a normal end, not a fault, and a null pointer is accepted with a count of
    // zero.
    SelfIdSequenceEnumerator empty(nullptr, 0);
    EXPECT_FALSE(empty.Next(sequence));
    EXPECT_EQ(empty.Fault(), SelfIdSequenceFault::None);
}

struct FaultCase {
    const char* what;
    std::vector<std::uint32_t> packets;
    SelfIdSequenceFault fault;
    // Index into the whole array, not into the broken sequence. When a promised packet is missing,
    // or one too many is promised, it names the packet that made the promise; otherwise it names
    // the extended packet that does not fit. With 0x00a00001 at index 3 announcing a fifth packet,
    // the answer is 3, not 4.
    std::size_t faultPacket;
    // The sequence with the fault is not counted: in the PHY ID case node 0 is complete, node 1
    // breaks at index 2, and the result is 1.
    int nodesBefore; // the complete sequences ahead of the fault
};

TEST(FirewireFormat, SelfIdSequenceFaultsSayWhatAndWhere) {
    using F = SelfIdSequenceFault;
    const FaultCase cases[] = {
        {"an extended packet first", {0x00800000}, F::ExtendedWithoutFirst, 0, 0},
        {"an extended packet after a whole node",
         {0x00000000, 0x00800000},
         F::ExtendedWithoutFirst,
         1,
         1},
        {"the last packet says more follow", {0x00000001}, F::MoreWithoutNext, 0, 0},
        {"more announced, another node's first packet next",
         {0x00000001, 0x01000000},
         F::MoreWithoutNext,
         0,
         0},
        {"extended packet 1 where 0 belongs",
         {0x00000001, 0x00900000},
         F::SequenceOutOfOrder,
         1,
         0},
        {"extended packet 0 twice",
         {0x00000001, 0x00800001, 0x00800000},
         F::SequenceOutOfOrder,
         2,
         0},
        {"a fourth extended packet announced",
         {0x00000001, 0x00800001, 0x00900001, 0x00a00001, 0x00b00000},
         F::TooManyPackets,
         3,
         0},
        {"an extended packet of another phy ID",
         {0x00000000, 0x01000001, 0x00800000},
         F::PhyIdChanges,
         2,
         1},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SelfIdBusCount bus = self_id_count_bus(c.packets.data(), c.packets.size());
        EXPECT_EQ(bus.fault, c.fault);
        EXPECT_EQ(bus.faultPacket, c.faultPacket);
        EXPECT_EQ(bus.nodes, c.nodesBefore);
        // Each fault needs a text that differs from the one for None, or a message would report a
        // broken sequence as no fault. The texts are not compared with one another.
        EXPECT_STRNE(self_id_sequence_fault_text(c.fault), self_id_sequence_fault_text(F::None));
    }
}

TEST(FirewireFormat, SelfIdBusCountIsOneNodePerSequence) {
    // The two-node bus, a six-port PHY and the 27-port sequence: 3, 3 + 3, 6 and 27 ports.
    const std::uint32_t bus[] = {0x807fcc56, 0x8145cc5e, 0x803f8459, 0x80815000,
                                 0x000000e5, 0x00839e79, 0x0091e79d, 0x00a279e4};
    // Has to be constexpr so that the static_assert below can read its elements during constant
    // evaluation.
    constexpr std::uint32_t hub[] = {0x803f8459, 0x80815000};
    static_assert(self_id_count_bus(hub, 2).nodes == 1 && self_id_count_bus(hub, 2).ports == 6,
                  "the decoder works at compile time too");
    const SelfIdBusCount count = self_id_count_bus(bus, std::size(bus));
    EXPECT_EQ(count.fault, SelfIdSequenceFault::None);
    EXPECT_EQ(count.nodes, 4);
    // Present ports are added up, not port fields: the six-port PHY adds 6 although its two
    // packets have 11 fields.
    EXPECT_EQ(count.ports, 3 + 3 + 6 + 27);
    EXPECT_EQ(self_id_count_bus(bus, 0).nodes, 0);
}

struct BarCase {
    const char* what;
    std::uint32_t low;
    // The following register, which belongs to the address only when the low one has the 64-bit
    // type. The 32-bit rows put nonzero values here to show that it is ignored.
    std::uint32_t high;
    bool io;
    bool is64;
    // The low register without its four flag bits, plus the high one shifted up by 32 for a 64-bit
    // BAR: 0xfe40000c with 0x1 gives 0x1fe400000.
    std::uint64_t address;
};

TEST(FirewireFormat, BaseAddressRegisterDecoding) {
    const BarCase cases[] = {
        {"TSB43AB22A capture, 32-bit memory", 0xfd6ff000, 0x12345678, false, false, 0xfd6ff000},
        {"32-bit prefetchable", 0xfd6ff008, 0, false, false, 0xfd6ff000},
        {"below 1 MiB type", 0x000e0002, 0xFFFFFFFF, false, false, 0x000e0000},
        {"64-bit, upper half zero", 0xfe400004, 0, false, true, 0xfe400000},
        {"64-bit prefetchable above 4 GiB", 0xfe40000c, 0x1, false, true, 0x1fe400000},
        {"I/O space", 0x0000e001, 0, true, false, 0x0000e000},
        {"I/O space with the 64-bit type bits", 0x0000e005, 0x1, true, false, 0x0000e000},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pci_bar_is_io(c.low), c.io);
        // Bits 1 and 2 hold the type only in a memory BAR. 0x0000e005 has the 64-bit pattern
        // there, but bit 0 marks it as I/O, so that bit must be tested first.
        EXPECT_EQ(pci_bar_is_64bit(c.low), c.is64);
        // Memory BARs have four flag bits and I/O BARs two, so the memory accessor is asked about
        // memory rows alone.
        if (!c.io) {
            EXPECT_EQ(pci_bar_memory_address(c.low, c.high), c.address);
        }
    }
}

TEST(FirewireFormat, TopologyMapFields) {
    // The two-node bus's map: length 4 and CRC 0xc201, generation 6, 2 nodes and 2 self-IDs.
    EXPECT_EQ(topology_map_get_length(0x0004c201), 4u);
    // The length in the upper half counts the quadlets after this one: generation, counts and two
    // self-IDs make 4. The CRC in the lower half covers those same quadlets.
    EXPECT_EQ(topology_map_get_crc(0x0004c201), 0xc201);
    EXPECT_EQ(topology_map_get_length(0xFFFF0000), 0xFFFFu); // the whole upper half
    EXPECT_EQ(topology_map_get_crc(0xFFFF1234), 0x1234);
    EXPECT_EQ(topology_map_get_node_count(0x00020002), 2u);
    EXPECT_EQ(topology_map_get_self_id_count(0x00020002), 2u);
    EXPECT_EQ(topology_map_get_node_count(0x003F00BD), 63u);
    // 0xBD is 189, three self-ID packets for each of 63 nodes; node count and self-ID count differ
    // as soon as a node sends more than one packet.
    EXPECT_EQ(topology_map_get_self_id_count(0x003F00BD), 189u);
    EXPECT_EQ(CSR_REGISTER_BASE + CSR_TOPOLOGY_MAP, 0xFFFFF0001000ULL);
    EXPECT_EQ(TOPOLOGY_MAP_MAX_QUADLETS, 256u);
    const std::uint8_t bytes[] = {0x00, 0x04, 0xc2, 0x01};
    // The most significant byte comes first whatever the host's byte order; a plain load on a
    // little-endian machine would give 0x01c20400.
    EXPECT_EQ(be32_to_host(bytes), 0x0004c201u);
}

TEST(FirewireFormat, Ieee1212CrcOfQuadlets) {
    // Values computed apart from this code, as CRC-16/XMODEM over the big-endian bytes.
    struct Case {
        // The quadlets are in host order and go into the CRC from their most significant byte, so
        // 0x31323334 is fed as 0x31, 0x32, 0x33, 0x34. For the empty row data() may be null, and
        // the result is the starting value 0.
        std::vector<std::uint32_t> quadlets;
        std::uint16_t crc;
    };
    const Case cases[] = {
        {{}, 0x0000},
        {{0x00000001}, 0x1021}, // the polynomial itself
        {{0xFFFFFFFF}, 0x99cf},
        {{0x12345678}, 0xb42c},
        {{0x31323334, 0x35363738}, 0x9015},                         // "12345678"
        {{0x00000006, 0x00020002, 0x807fcc56, 0x8145cc5e}, 0xc201}, // the two-node bus
        {{0x00000006, 0x00010001, 0x807fcc42}, 0x5a06},             // one node, one port
    };
    for (const Case& c : cases)
        EXPECT_EQ(ieee1212_crc16(c.quadlets.data(), c.quadlets.size()), c.crc)
            << c.quadlets.size() << " quadlets";
}

TEST(FirewireFormat, PciAddressesAsSysfsNamesThem) {
    PciAddress address;
    ASSERT_TRUE(ParsePciAddress("0000:05:04.0", address));
    EXPECT_EQ(FormatPciAddress(address), "0000:05:04.0");
    // Hex digits of either case are accepted, and this row takes bus, device and function to their
    // upper limits of 0xff, 0x1f and 7.
    ASSERT_TRUE(ParsePciAddress("10aB:ff:1f.7", address));
    EXPECT_EQ(address.domain, 0x10ab);
    EXPECT_EQ(address.bus, 0xff);
    EXPECT_EQ(address.device, 0x1f);
    EXPECT_EQ(address.function, 7);
    // The whole string has to match: fixed digit counts, the right separators, nothing after the
    // function. Device 20 is hexadecimal, one above the limit of 1f, and function 8 is one above
    // 7.
    for (const char* bad : {"", "05:04.0", "0000:05:04", "0000:05:20.0", "0000:05:04.8",
                            "00000:05:04.0", "0000:05:04.0 ", "g000:05:04.0", "0000.05:04:0"})
        EXPECT_FALSE(ParsePciAddress(bad, address)) << bad;

    // The last path component that parses as an address wins. In the first path 0000:00:1c.0 is
    // passed over for 0000:05:00.0 further down, while pci0000:00 and fw0 are not addresses at
    // all; a trailing slash does not matter.
    const std::pair<const char*, const char*> paths[] = {
        {"devices/pci0000:00/0000:00:1c.0/0000:05:00.0/fw0", "0000:05:00.0"},
        {"../../../devices/pci0000:00/0000:06:00.0", "0000:06:00.0"},
        {"0000:05:04.0", "0000:05:04.0"},
        {"/0000:00:1e.0/0000:05:04.0/", "0000:05:04.0"},
    };
    for (const auto& [path, expected] : paths) {
        // The same address object serves every path, so a failed search must stop the test before
        // a leftover value is formatted.
        ASSERT_TRUE(FindPciAddressInPath(path, address)) << path;
        EXPECT_EQ(FormatPciAddress(address), expected);
    }
    // A path without any PCI component, or an empty one, is reported through the return value.
    EXPECT_FALSE(FindPciAddressInPath("bus/firewire/devices/fw0", address));
    EXPECT_FALSE(FindPciAddressInPath("", address));
}

} // namespace
