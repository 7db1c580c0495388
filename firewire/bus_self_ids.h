// The self-ID packets of the last bus reset on a device's bus, read the one way a machine
// allows: from the OHCI controller's self-ID buffer in physical memory, or, where the kernel
// refuses physical memory, from the local node's TOPOLOGY_MAP through its /dev/fwN. Both give
// the packets without the buffer's check quadlets; the port count test counts them and the bus
// diagnosis builds the bus tree from them.
#pragma once

#include "firewire/sysfs_nodes.h"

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

// The local node of the device's card in sysfs: the entry on the device's adapter with is_local
// 1, or, on kernels without is_local, the one whose bus reset event names it the local node;
// none when no entry does.
std::optional<FirewireSysfsNode> CardLocalNode(const FirewireDevice& device);

// Raises OrvError when the device has no adapter, when neither way answers, or when what
// answered fails its checks (check quadlets, generation, the map's length and CRC).
BusSelfIds ReadBusSelfIds(const FirewireDevice& device);
