// The input of the bus targets, read into the machine it describes, and the checks that the
// self-ID sequence decoder accounts for the machine's packets. The first byte of the input
// chooses the kind of machine:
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
#pragma once

#include "fwformat/self_id_sequence.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// Where the old kernel's machine keeps its registers and self-ID buffer, as the sample's
// memory files are named.
inline constexpr std::uint64_t registerWindowAddress = 0xfd6ff000;
inline constexpr std::uint64_t selfIdBufferAddress = 0x1f7fe000;
inline constexpr std::size_t selfIdCountOffset = 0x68;

struct BusMachine {
    bool today = false;
    // An old kernel's.
    std::string deviceList;
    std::string registers; // the sample's register window with the input's SelfIDCount
    std::string selfIdBuffer;
    // Today's kernel's.
    std::string vendorName;
    bool romGiven = false; // false: configRom is the sample's
    std::string configRom;
    std::string topologyMap;
    // The self-ID packets of the machine, as the port count test is to find them.
    std::vector<std::uint32_t> packets;
};

// What the inputs start from: the sample machine's register window and the configuration ROM
// of its sysfs twin's second node. Stops the process when the samples lack them.
struct BusSamples {
    std::string registers;
    std::string rom;
};
BusSamples ReadBusSamples();

// The machine that one input describes.
BusMachine ReadBusInput(const std::uint8_t* data, std::size_t size, const BusSamples& samples);

// The decoder's count of packets, once its sequences have been checked to cover the packets
// one after another, each of one to four packets, with ports only within its fields; a check
// that fails stops the process.
SelfIdBusCount CheckedBusCount(const std::vector<std::uint32_t>& packets);

// The port count test's output for a bus counted against a minimum.
std::string PortCountFigures(const SelfIdBusCount& bus, int minPorts);

// Stops the process unless a port count run's output (empty when it did not count) reports
// the decoder's figures for packets; what names the run.
void ExpectPortCountFigures(const std::string& what, const std::string& output,
                            const std::vector<std::uint32_t>& packets, int minPorts);

} // namespace fuzzsupport
