// The findings of the bus diagnosis about a well-formed bus that is slower than it could be,
// and about what each node is: nodes whose path from the card's local node runs slower than
// the node itself, a gap count above what the bus's hop count needs, and each node's units and
// model.
#pragma once

#include <string>
#include <vector>

class Diagnosis;
class FirewireDevice;
class XmlObject;
struct BusTree;

inline constexpr const char* pathSlowerKey = "Path slower than the node";
inline constexpr const char* gapCountHigherKey = "Gap count higher than the bus needs";

// nodeDevices holds the device of each node of the tree, null where none is known. Adds a
// warning per node whose own speed exceeds its path's, where the local node is known, and one
// where every node has the same gap count above the one the bus needs.
void AddBusSpeedFindings(Diagnosis& diagnosis, XmlObject& result, const BusTree& tree,
                         const std::vector<FirewireDevice*>& nodeDevices);

// The speed code of each node's path where it is slower than the node, else -1; all -1 where
// the local node is not known or the tree has errors.
std::vector<int> SlowerPathSpeeds(const BusTree& tree,
                                  const std::vector<FirewireDevice*>& nodeDevices);

// An information line per node whose device names its units or model.
void AddNodeKindInfos(Diagnosis& diagnosis, XmlObject& result, const BusTree& tree,
                      const std::vector<FirewireDevice*>& nodeDevices);
