// The bus tree as people read it: a text tree, from the root down through each child port, and
// a Graphviz graph (DOT) with one node per phy ID and one edge per connection, parent above
// child. Nodes are labelled with what identification knows of them.
#pragma once

#include "firewire/bus_tree.h"

#include <string>
#include <vector>

// What is known of the node at one index of the tree; empty texts where nothing is.
struct BusNodeLabel {
    std::string device; // the device name
    std::string vendor;
    bool local = false; // the adapter's own node
    // The speed code of the node's path from the local node where it is slower than the node
    // (the diagnosis warns of it), else -1.
    int slowerPath = -1;
};

// The speed a connection between two nodes can carry: the slower of the two PHYs.
unsigned ConnectionSpeedCode(const BusTreeNode& a, const BusTreeNode& b);

// One line per node and per port that pairs with nothing, each connection with its speed; nodes
// that hang under no parent (every node of a tree that does not hold together may) each begin a
// tree of their own.
std::string BusTreeText(const BusTree& tree, const std::vector<BusNodeLabel>& labels);

// A directed graph named graphName, edges from parent to child labelled with both ports and
// the connection's speed; a node whose path is slower than itself drawn in orange.
std::string BusTreeDot(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                       const std::string& graphName);

// text as a double-quoted DOT string: quotes and backslashes escaped, line ends as "\n",
// other control characters left out.
std::string DotQuoted(const std::string& text);
