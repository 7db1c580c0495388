#include "firewire/bus_paths.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <utility>

namespace {

// The speed code that 1394b PHYs report; they say their real speed only in their registers.
constexpr unsigned betaSpeedCode = 3;
// The gap count of a bus that no bus manager has set: the PHY's power-up value.
constexpr unsigned powerUpGapCount = 63;

// The connected neighbours of a node: the nodes its paired ports lead to.
std::vector<std::size_t> Neighbours(const BusTreeNode& node) {
    std::vector<std::size_t> neighbours;
    for (const BusTreePort* port : node.ConnectedPorts()) {
        if (port->peer >= 0)
            neighbours.push_back(static_cast<std::size_t>(port->peer));
    }
    return neighbours;
}

// The longest way down from the node (in connections) and the most connections between two
// nodes below it, for the subtree that hangs from it seen from its parent.
struct Reach {
    unsigned depth = 0;
    unsigned hops = 0;
};

Reach ReachBelow(const BusTree& tree, std::size_t index, int parent) {
    Reach reach;
    std::array<int, 2> deepest = {-1, -1};
    for (std::size_t child : Neighbours(tree.nodes[index])) {
        if (static_cast<int>(child) == parent)
            continue;
        const Reach below = ReachBelow(tree, child, static_cast<int>(index));
        reach.hops = std::max(reach.hops, below.hops);
        const int depth = static_cast<int>(below.depth);
        if (depth > deepest[0]) {
            deepest[1] = deepest[0];
            deepest[0] = depth;
        } else if (depth > deepest[1]) {
            deepest[1] = depth;
        }
    }
    reach.depth = static_cast<unsigned>(deepest[0] + 1);
    reach.hops =
        std::max(reach.hops, static_cast<unsigned>(std::max(0, deepest[0] + deepest[1] + 2)));
    return reach;
}

} // namespace

std::vector<BusPath> BusPathsFrom(const BusTree& tree, int localIndex) {
    if (tree.HasErrors() || localIndex < 0 ||
        static_cast<std::size_t>(localIndex) >= tree.nodes.size())
        return {};
    std::vector<BusPath> paths(tree.nodes.size());
    const auto local = static_cast<std::size_t>(localIndex);
    paths[local] = {tree.nodes[local].speedCode, localIndex, true};
    // Breadth first from the local node: each node's path is its parent's on the walk and the
    // node itself, as the kernel reports the nodes it finds.
    std::deque<std::size_t> queue{local};
    while (!queue.empty()) {
        const std::size_t index = queue.front();
        queue.pop_front();
        for (std::size_t next : Neighbours(tree.nodes[index])) {
            if (paths[next].reached)
                continue;
            BusPath path = paths[index];
            if (tree.nodes[next].speedCode < path.speedCode) {
                path.speedCode = tree.nodes[next].speedCode;
                path.slowest = static_cast<int>(next);
            }
            paths[next] = path;
            queue.push_back(next);
        }
    }
    return paths;
}

unsigned BusHopCount(const BusTree& tree) {
    if (tree.root < 0)
        return 0;
    return ReachBelow(tree, static_cast<std::size_t>(tree.root), -1).hops;
}

bool BusHasBetaRepeaters(const BusTree& tree) {
    return std::any_of(tree.nodes.begin(), tree.nodes.end(), [](const BusTreeNode& node) {
        return node.speedCode == betaSpeedCode && node.ConnectedPorts().size() > 1;
    });
}

std::optional<unsigned> GapCountForHops(unsigned hops) {
    static constexpr std::array<unsigned, 16> table = {
        powerUpGapCount, 5, 7, 8, 10, 13, 16, 18, 21, 24, 26, 29, 32, 35, 37, 40};
    if (hops >= table.size())
        return std::nullopt;
    return table[hops];
}

std::optional<unsigned> NeededGapCount(const BusTree& tree) {
    if (tree.HasErrors() || tree.nodes.empty())
        return std::nullopt;
    if (BusHasBetaRepeaters(tree))
        return powerUpGapCount;
    return GapCountForHops(BusHopCount(tree));
}

std::optional<unsigned> AgreedGapCount(const BusTree& tree) {
    if (tree.nodes.empty())
        return std::nullopt;
    const unsigned first = tree.nodes.front().gapCount;
    for (const BusTreeNode& node : tree.nodes) {
        if (node.gapCount != first)
            return std::nullopt;
    }
    return first;
}
