// What a well-formed bus tree means for its traffic, worked out as the kernel's FireWire core
// works it out: the speed of each node's path from the card's local node (traffic runs at the
// slowest PHY between the two ends), the bus's hop count and the gap count a bus manager sets
// for it.
#pragma once

#include "firewire/bus_tree.h"

#include <optional>
#include <vector>

// The path from the local node to one node.
struct BusPath {
    unsigned speedCode = 0; // the slowest speed code of the PHYs on it, both ends included
    int slowest = -1;       // the node nearest the local node that has that speed
    bool reached = false;   // false where no connection leads there
};

// One entry per node of the tree, walking its connections from the node at localIndex; empty
// when the tree has errors or localIndex is no node of it.
std::vector<BusPath> BusPathsFrom(const BusTree& tree, int localIndex);

// The most connections between any two nodes of the tree (0 for a single node).
unsigned BusHopCount(const BusTree& tree);

// Whether a 1394b PHY (speed code 3) repeats: it has more than one connected port. Gaps then do
// not set the bus's timing, and a bus manager leaves the gap count at 63.
bool BusHasBetaRepeaters(const BusTree& tree);

// The bus manager's gap count for a bus of that many hops: 63 for none, 5 for one, up to 40 for
// fifteen; none past the table.
std::optional<unsigned> GapCountForHops(unsigned hops);

// What the bus needs: the table's value for its hop count, or 63 where 1394b PHYs repeat; none
// when the tree has errors or its hop count is past the table.
std::optional<unsigned> NeededGapCount(const BusTree& tree);

// The gap count every node of the tree reports; none when the nodes differ or there is none.
std::optional<unsigned> AgreedGapCount(const BusTree& tree);
