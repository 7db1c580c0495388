// The self-ID packets of a bus read as nodes: each node sends one sequence, a first packet and
// up to three extended packets, and its ports and other properties are asked of the sequence,
// never of a single packet. One decoder serves every way the packets were read (an OHCI
// self-ID buffer, a node's topology map).
#pragma once

#include "fwformat/self_id.h"

#include <cstddef>
#include <cstdint>

// The packets of one node, first packet first.
class SelfIdSequence {
public:
    static constexpr unsigned maxPackets = 1 + SELF_ID_EXTENDED_PACKETS_MAX;
    static constexpr unsigned maxPorts =
        SELF_ID_PORTS_PER_PACKET + SELF_ID_EXTENDED_PACKETS_MAX * SELF_ID_PORTS_PER_EXTENDED_PACKET;

    constexpr SelfIdSequence() = default;
    constexpr SelfIdSequence(const std::uint32_t* first, unsigned count)
        : packets(first), packetCount(count) {}

    constexpr const std::uint32_t* Packets() const { return packets; }
    constexpr unsigned PacketCount() const { return packetCount; }
    constexpr std::uint32_t Packet(unsigned index) const { return packets[index]; }
    constexpr std::uint32_t FirstPacket() const { return packets[0]; }

    constexpr unsigned PhyId() const { return self_id_get_phy_id(FirstPacket()); }
    constexpr bool LinkActive() const { return self_id_zero_is_link_active(FirstPacket()); }
    constexpr unsigned GapCount() const { return self_id_zero_get_gap_count(FirstPacket()); }
    constexpr unsigned Speed() const { return self_id_zero_get_speed(FirstPacket()); }
    constexpr bool Contender() const { return self_id_zero_is_contender(FirstPacket()); }
    constexpr unsigned PowerClass() const { return self_id_zero_get_power_class(FirstPacket()); }
    constexpr bool InitiatedReset() const { return self_id_zero_is_initiated_reset(FirstPacket()); }

    // The ports the sequence has fields for: three in the first packet, eight in each
    // extended packet.
    constexpr unsigned PortCapacity() const {
        return SELF_ID_PORTS_PER_PACKET + (packetCount - 1) * SELF_ID_PORTS_PER_EXTENDED_PACKET;
    }

    // The status of the node's port; a port beyond the sequence's fields is not present.
    constexpr SelfIdPortStatus PortStatus(unsigned port) const {
        if (port < SELF_ID_PORTS_PER_PACKET)
            return self_id_get_port_status(FirstPacket(), port);
        const unsigned extended =
            (port - SELF_ID_PORTS_PER_PACKET) / SELF_ID_PORTS_PER_EXTENDED_PACKET;
        const unsigned slot = (port - SELF_ID_PORTS_PER_PACKET) % SELF_ID_PORTS_PER_EXTENDED_PACKET;
        if (1 + extended >= packetCount)
            return SelfIdPortStatus::NotPresent;
        return self_id_extended_get_port_status(packets[1 + extended], slot);
    }

    // The ports whose status is not "not present": a port with nothing plugged in counts.
    constexpr int PresentPortCount() const {
        int present = 0;
        for (unsigned port = 0; port < PortCapacity(); ++port) {
            if (PortStatus(port) != SelfIdPortStatus::NotPresent)
                ++present;
        }
        return present;
    }

private:
    const std::uint32_t* packets = nullptr;
    unsigned packetCount = 0;
};

// Why packets do not form sequences.
enum class SelfIdSequenceFault : std::uint8_t {
    None,
    ExtendedWithoutFirst, // an extended packet where a node's first packet belongs
    MoreWithoutNext,      // a "more packets" bit, but no extended packet after it
    SequenceOutOfOrder,   // an extended packet whose number is not the next one
    TooManyPackets,       // a "more packets" bit on a node's third extended packet
    PhyIdChanges,         // a packet of the sequence names another node
};

// What a fault means, for error details.
inline constexpr const char* self_id_sequence_fault_text(SelfIdSequenceFault fault) {
    switch (fault) {
    case SelfIdSequenceFault::None:
        return "no fault";
    case SelfIdSequenceFault::ExtendedWithoutFirst:
        return "an extended packet without its first packet";
    case SelfIdSequenceFault::MoreWithoutNext:
        return "more packets announced, but no extended packet follows";
    case SelfIdSequenceFault::SequenceOutOfOrder:
        return "an extended packet out of order";
    case SelfIdSequenceFault::TooManyPackets:
        return "more than three extended packets";
    case SelfIdSequenceFault::PhyIdChanges:
        return "a packet of another phy ID inside a sequence";
    }
    return "unknown fault";
}

// Walks packets one node at a time. Next() gives each sequence in turn and returns false at
// the end, or at the first packet that breaks the sequence rules; Fault() and FaultPacket()
// then say what and where (the index among all the packets).
class SelfIdSequenceEnumerator {
public:
    constexpr SelfIdSequenceEnumerator(const std::uint32_t* first, std::size_t count)
        : packets(first), packetCount(count) {}

    constexpr bool Next(SelfIdSequence& sequence) {
        if (fault != SelfIdSequenceFault::None || cursor >= packetCount)
            return false;
        const std::uint32_t first = packets[cursor];
        if (self_id_is_extended(first))
            return Fail(SelfIdSequenceFault::ExtendedWithoutFirst, cursor);
        unsigned count = 1;
        std::uint32_t last = first;
        while (self_id_has_more_packets(last)) {
            const std::size_t index = cursor + count;
            if (count == SelfIdSequence::maxPackets)
                return Fail(SelfIdSequenceFault::TooManyPackets, index - 1);
            if (index >= packetCount || !self_id_is_extended(packets[index]))
                return Fail(SelfIdSequenceFault::MoreWithoutNext, index - 1);
            last = packets[index];
            if (self_id_extended_get_sequence(last) != count - 1)
                return Fail(SelfIdSequenceFault::SequenceOutOfOrder, index);
            if (self_id_get_phy_id(last) != self_id_get_phy_id(first))
                return Fail(SelfIdSequenceFault::PhyIdChanges, index);
            ++count;
        }
        sequence = SelfIdSequence(packets + cursor, count);
        cursor += count;
        return true;
    }

    constexpr SelfIdSequenceFault Fault() const { return fault; }
    constexpr std::size_t FaultPacket() const { return faultPacket; }

private:
    constexpr bool Fail(SelfIdSequenceFault what, std::size_t where) {
        fault = what;
        faultPacket = where;
        return false;
    }

    const std::uint32_t* packets;
    std::size_t packetCount;
    std::size_t cursor = 0;
    SelfIdSequenceFault fault = SelfIdSequenceFault::None;
    std::size_t faultPacket = 0;
};

// The nodes and present ports of a bus: one node per sequence, and every port of every
// sequence whose status is not "not present". With a fault, the count stops there and says
// where.
struct SelfIdBusCount {
    int nodes = 0;
    int ports = 0;
    SelfIdSequenceFault fault = SelfIdSequenceFault::None;
    std::size_t faultPacket = 0;
};

inline constexpr SelfIdBusCount self_id_count_bus(const std::uint32_t* packets, std::size_t count) {
    SelfIdBusCount bus;
    SelfIdSequenceEnumerator sequences(packets, count);
    SelfIdSequence sequence;
    while (sequences.Next(sequence)) {
        ++bus.nodes;
        bus.ports += sequence.PresentPortCount();
    }
    bus.fault = sequences.Fault();
    bus.faultPacket = sequences.FaultPacket();
    return bus;
}
