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
};

// One line per node and per port that pairs with nothing; nodes that hang under no parent
// (every node of a tree that does not hold together may) each begin a tree of their own.
std::string BusTreeText(const BusTree& tree, const std::vector<BusNodeLabel>& labels);

// A directed graph named graphName, edges from parent to child labelled with both ports.
std::string BusTreeDot(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                       const std::string& graphName);

// text as a double-quoted DOT string: quotes and backslashes escaped, line ends as "\n",
// other control characters left out.
std::string DotQuoted(const std::string& text);
