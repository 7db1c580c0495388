// The bus tree of one bus reset, built from its self-ID sequences as the bus itself forms it:
// the sequences come in phy-ID order, each child port of a node connects to a node already seen
// (the most recent ones that still wait for their parent, the lowest child port to the earliest
// of them), each node waits for its parent on its parent port, and the last node is the root.
// What the packets say that a bus cannot be is kept as faults, and the tree is built as far as
// the packets allow, so that every fault of one bus reset is seen at once.
#pragma once

#include "fwformat/self_id.h"
#include "fwformat/self_id_sequence.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The speed code of a self-ID as users know it: "S100", "S200", "S400"; the top code, "S800",
// also stands for a faster 1394b PHY, which only its PHY registers tell apart.
const char* SelfIdSpeedText(unsigned speedCode);
// "parent", "child", "not connected", "not present".
const char* SelfIdPortStatusText(SelfIdPortStatus status);

struct BusTreePort {
    unsigned number = 0;
    SelfIdPortStatus status = SelfIdPortStatus::NotPresent;
    int peer = -1;         // index of the node at the other end, -1 where none pairs
    unsigned peerPort = 0; // the port there
};

struct BusTreeNode {
    unsigned phyId = 0;
    bool linkActive = false;
    unsigned gapCount = 0;
    unsigned speedCode = 0;
    bool contender = false;
    unsigned powerClass = 0;
    bool initiatedReset = false;
    std::vector<BusTreePort> ports; // every port the sequence has fields for, in port order
    int parent = -1;                // index of the node at its parent port, -1 where none pairs

    // The ports whose status is neither "not present" nor "not connected".
    std::vector<const BusTreePort*> ConnectedPorts() const;
};

enum class BusFaultKind : std::uint8_t {
    MalformedSequence, // packets that do not form sequences; the tree ends before them
    PhyIdOutOfOrder,   // a sequence whose phy ID is not its place in the order
    RootCount,         // no node, or more than one, without a parent port
    RootNotHighest,    // the one node without a parent port is not the last
    PortsUnpaired,     // child and parent ports that pair with no port of another node
    ManyParentPorts,   // a node with more than one parent port
    GapCountsDiffer,   // nodes with their link on that do not share one gap count
    LinkOff,           // a node whose link layer is off
};

// Whether a fault means the packets cannot describe a working bus (an error), or a bus that
// works but is worth a look (a warning).
bool IsBusError(BusFaultKind kind);

struct BusFault {
    BusFaultKind kind;
    std::string detail; // what and where, in the phy IDs and ports of the packets
};

struct BusTree {
    std::vector<BusTreeNode> nodes; // in the order of the sequences
    int root = -1;                  // the last node, when it has no parent port
    std::size_t connections = 0;    // child ports paired with parent ports
    std::vector<BusFault> faults;

    bool HasErrors() const;
    // The index of the node with that phy ID when exactly one has it, else -1.
    int FindPhyId(unsigned phyId) const;
};

// The tree of the self-ID packets of one bus reset (without check quadlets).
BusTree BuildBusTree(const std::vector<std::uint32_t>& packets);

// The detail of packets that do not form sequences: where begins it ("" or "/dev/fwN: ").
std::string MalformedSequenceDetail(const std::vector<std::uint32_t>& packets, std::size_t packet,
                                    SelfIdSequenceFault fault, const std::string& where);
