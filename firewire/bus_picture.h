// The bus tree as people read it: a text tree, from the root down through each child port, and
// a Graphviz graph (DOT) with one node per phy ID and one edge per connection, parent above
// child. Nodes are labelled with what identification knows of them, and what the diagnosis
// found wrong is marked where it is: on the node, or on the port.
#pragma once

#include "firewire/bus_tree.h"
#include "framework/errors.h"

#include <string>
#include <vector>

// What is known of the node at one index of the tree; empty texts where nothing is.
struct BusNodeLabel {
    std::string device; // the device name
    std::string vendor;
    bool local = false; // the adapter's own node
};

// What the picture's title says besides the tree's own figures.
struct BusPictureTitle {
    std::string device;  // the device diagnosed
    std::string adapter; // its adapter's PCI address, empty where none is known
};

// One fault of the tree at the place it shows: a node, or one port of it, or the bus as a whole
// (node -1) where no place can be named (a malformed sequence, no root at all).
struct BusMark {
    BusFaultKind kind;
    int node = -1;    // index in the tree
    int port = -1;    // the port's number, -1 for the node as a whole
    std::string note; // the place in words ("gap count 5"), empty where the text says all
};

// The key of each kind of fault (firewire/firewire_errors.h), and its text, untranslated:
// "Ports do not pair up".
const ErrorKey& BusFaultKey(BusFaultKind kind);
const char* BusFaultMessage(BusFaultKind kind);
// A short stable name of each kind, for ids and data: "ports-unpaired".
const char* BusFaultSlug(BusFaultKind kind);

// Where each of the tree's faults shows. Gap counts that differ mark the nodes outside the
// largest group of one gap count (every node with its link on when no group is the largest).
std::vector<BusMark> BusTreeMarks(const BusTree& tree);

// One line per node and per port that pairs with nothing, drawn with tree lines; nodes that
// hang under no parent (every node of a tree that does not hold together may) each begin a tree
// of their own. The words are translated.
std::string BusTreeText(const BusTree& tree, const std::vector<BusNodeLabel>& labels);

// A directed graph named graphName, with a title, every node's present ports (the unconnected
// ones too), edges from a parent's child port to the child's parent port labelled with both
// port numbers and the speed both ends can use, the marks of BusTreeMarks beside their places,
// and a legend. Beyond 16 nodes the tree runs from left to right and the drawing is capped in
// size, which the title says.
std::string BusTreeDot(const BusTree& tree, const std::vector<BusNodeLabel>& labels,
                       const std::string& graphName, const BusPictureTitle& title);

// text as a double-quoted DOT string: quotes and backslashes escaped, line ends as "\n",
// other control characters left out.
std::string DotQuoted(const std::string& text);

// text for a DOT HTML-like label: &, <, >, " escaped, control characters left out.
std::string DotHtml(const std::string& text);
