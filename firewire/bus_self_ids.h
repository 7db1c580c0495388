// The self-ID packets of the last bus reset on a device's bus, read the one way a machine
// allows: from the OHCI controller's self-ID buffer in physical memory, or, where the kernel
// refuses physical memory, from the local node's TOPOLOGY_MAP through its /dev/fwN. Both give
// the packets without the buffer's check quadlets; the port count test counts them and the bus
// diagnosis builds the bus tree from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class FirewireDevice;

// SelfIDCount is polled this many times at most for the end of a self-ID phase.
inline constexpr int selfIdCountPolls = 999;

struct BusSelfIds {
    std::vector<std::uint32_t> packets;
    // Where the packets came from, as error details begin: empty for the controller's buffer,
    // "/dev/fwN: " for a node's topology map.
    std::string source;
};

// The character device ("/dev/fwN") of the local node of the device's card: the one discovery
// kept, or the node entry on the device's adapter that the local node rule names; none when no
// entry does.
std::optional<std::string> CardLocalNode(const FirewireDevice& device);

// Raises OrvError when the device has no adapter, when neither way answers, or when what
// answered fails its checks (check quadlets, generation, the map's length and CRC).
BusSelfIds ReadBusSelfIds(const FirewireDevice& device);
