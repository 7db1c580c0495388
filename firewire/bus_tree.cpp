/*
 * Turns self-ID packets into nodes linked by index, and words what does not fit a sound bus as
 * translated faults. BuildBusTree first makes a node of each sequence; only when all packets parse
 * do four steps run over the same tree, each adding its faults without stopping the next. Among
 * them PairPorts links the ports and counts the connections, and CheckRoot sets the root. Links go
 * by a node's place in the list and not by its phy ID, so wrong or repeated phy IDs do not
 * misdirect them.
 */
#include "firewire/bus_tree.h"

#include "framework/strings.h"
#include "framework/translate.h"

#include <algorithm>
#include <map>

namespace {

// The details of the faults are in the user's language, like the faults themselves; their
// formats come from the component's catalog.

// A node that waits for its parent: it and its parent port.
struct Waiting {
    // An index into the tree's nodes, not a phy ID.
    int node;
    unsigned port;
};

std::string PhyText(const BusTreeNode& node) {
    return strprintf(Translate("phy %u").c_str(), node.phyId);
}

std::string PortText(const BusTreeNode& node, unsigned port) {
    return strprintf(Translate("port %u of phy %u").c_str(), port, node.phyId);
}

std::string JoinedText(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

BusTreeNode NodeOf(const SelfIdSequence& sequence) {
    BusTreeNode node;
    node.phyId = sequence.PhyId();
    node.linkActive = sequence.LinkActive();
    node.gapCount = sequence.GapCount();
    node.speedCode = sequence.Speed();
    node.contender = sequence.Contender();
    node.powerClass = sequence.PowerClass();
    node.initiatedReset = sequence.InitiatedReset();
    // Ports are added from 0 without gaps, so a port's number is also its index in ports. Connect
    // relies on this when it indexes with port numbers.
    for (unsigned port = 0; port < sequence.PortCapacity(); ++port) {
        BusTreePort entry;
        entry.number = port;
        entry.status = sequence.PortStatus(port);
        node.ports.push_back(entry);
    }
    return node;
}

std::vector<unsigned> PortsWith(const BusTreeNode& node, SelfIdPortStatus status) {
    std::vector<unsigned> ports;
    for (const BusTreePort& port : node.ports) {
        if (port.status == status)
            ports.push_back(port.number);
    }
    return ports;
}

// Writes the link at both ends, so the peer of either port leads back to the other. The parent is
// stored on the child alone; a node's children are found through the peers of its child ports.
void Connect(BusTree& tree, int parent, unsigned childPort, const Waiting& child) {
    BusTreePort& down = tree.nodes[static_cast<std::size_t>(parent)].ports[childPort];
    BusTreePort& up = tree.nodes[static_cast<std::size_t>(child.node)].ports[child.port];
    down.peer = child.node;
    down.peerPort = child.port;
    up.peer = parent;
    up.peerPort = childPort;
    tree.nodes[static_cast<std::size_t>(child.node)].parent = parent;
    ++tree.connections;
}

// Pairs every node's child ports with the nodes that wait for a parent, as the self-ID order
// has it, and names the ports left over.
void PairPorts(BusTree& tree) {
    std::vector<Waiting> waiting;
    std::vector<std::string> unpaired;
    for (std::size_t index = 0; index < tree.nodes.size(); ++index) {
        const BusTreeNode& node = tree.nodes[index];
        const std::vector<unsigned> childPorts = PortsWith(node, SelfIdPortStatus::Child);
        // Say nodes 0, 1 and 2 wait and node 3 has two child ports: paired is 2 and first is 1, so
        // the lower port gets node 1, the higher one node 2, and node 0 waits on. With more child
        // ports than waiting nodes, first is 0 and the surplus ports go to unpaired.
        const std::size_t paired = std::min(childPorts.size(), waiting.size());
        const std::size_t first = waiting.size() - paired;
        for (std::size_t i = 0; i < paired; ++i)
            Connect(tree, static_cast<int>(index), childPorts[i], waiting[first + i]);
        for (std::size_t i = paired; i < childPorts.size(); ++i)
            unpaired.push_back(Translate("child") + " " + PortText(node, childPorts[i]));
        // Drops the nodes just connected. This node joins the list only further down, so it cannot
        // be paired with itself.
        waiting.resize(first);

        const std::vector<unsigned> parentPorts = PortsWith(node, SelfIdPortStatus::Parent);
        if (parentPorts.size() > 1) {
            std::vector<std::string> numbers;
            numbers.reserve(parentPorts.size());
            for (unsigned port : parentPorts)
                numbers.push_back(strprintf("%u", port));
            tree.faults.push_back({BusFaultKind::ManyParentPorts,
                                   strprintf(Translate("%s has parent ports %s").c_str(),
                                             PhyText(node).c_str(), JoinedText(numbers).c_str())});
        }
        // A node waits on its first parent port; further ones stay unpaired.
        for (std::size_t i = 1; i < parentPorts.size(); ++i)
            unpaired.push_back(Translate("parent") + " " + PortText(node, parentPorts[i]));
        if (!parentPorts.empty())
            waiting.push_back({static_cast<int>(index), parentPorts.front()});
    }
    // Nodes still waiting after the last sequence have no parent to come; a parent port on the
    // last node itself ends up here as well.
    for (const Waiting& left : waiting)
        unpaired.push_back(Translate("parent") + " " +
                           PortText(tree.nodes[static_cast<std::size_t>(left.node)], left.port));
    // No port left over does not prove a single tree: two nodes without connected ports leave
    // nothing here, and CheckRoot reports them as two roots. The return also covers an empty tree,
    // for which the size minus one below would wrap around.
    if (unpaired.empty())
        return;
    const std::size_t expected = tree.nodes.size() - 1;
    // The sentence depends on two counts, the expected connections and the unpaired ports, so each
    // half is looked up with its own plural form.
    tree.faults.push_back(
        {BusFaultKind::PortsUnpaired,
         strprintf(TranslatePlural("%zu of the %zu connections of %zu nodes; ",
                                   "%zu of the %zu connections of %zu nodes; ", expected)
                       .c_str(),
                   tree.connections, expected, tree.nodes.size()) +
             strprintf(TranslatePlural("%s pairs with no port of another node",
                                       "%s pair with no port of another node", unpaired.size())
                           .c_str(),
                       JoinedText(unpaired).c_str())});
}

void CheckPhyIds(BusTree& tree) {
    for (std::size_t index = 0; index < tree.nodes.size(); ++index) {
        const unsigned phyId = tree.nodes[index].phyId;
        if (phyId == index)
            continue;
        // The node is reported but stays where it is, since the pairing depends on the order of
        // the sequences. Phy IDs 0, 2, 1 give two faults, for places 1 and 2.
        tree.faults.push_back(
            {BusFaultKind::PhyIdOutOfOrder,
             strprintf(Translate("self-ID sequence %zu has phy ID %u; the %zu nodes have phy IDs "
                                 "0 to %zu in order")
                           .c_str(),
                       index, phyId, tree.nodes.size(), tree.nodes.size() - 1)});
    }
}

void CheckRoot(BusTree& tree) {
    if (tree.nodes.empty()) {
        tree.faults.push_back(
            {BusFaultKind::RootCount, Translate("the self-ID data holds no node")});
        return;
    }
    // The early returns below leave root at -1. It is set only when exactly one node lacks a
    // parent port and that node is the last.
    std::vector<std::size_t> roots;
    for (std::size_t index = 0; index < tree.nodes.size(); ++index) {
        if (PortsWith(tree.nodes[index], SelfIdPortStatus::Parent).empty())
            roots.push_back(index);
    }
    if (roots.empty()) {
        tree.faults.push_back({BusFaultKind::RootCount, Translate("every node has a parent port")});
        return;
    }
    if (roots.size() > 1) {
        std::vector<std::string> names;
        names.reserve(roots.size());
        for (std::size_t index : roots)
            names.push_back(PhyText(tree.nodes[index]));
        tree.faults.push_back(
            {BusFaultKind::RootCount,
             strprintf(TranslatePlural("%zu node has no parent port: %s",
                                       "%zu nodes have no parent port: %s", roots.size())
                           .c_str(),
                       roots.size(), JoinedText(names).c_str())});
        return;
    }
    const std::size_t last = tree.nodes.size() - 1;
    if (roots.front() != last) {
        tree.faults.push_back(
            {BusFaultKind::RootNotHighest,
             strprintf(
                 Translate("%s has no parent port, but the root is the last node, %s").c_str(),
                 PhyText(tree.nodes[roots.front()]).c_str(), PhyText(tree.nodes[last]).c_str())});
        return;
    }
    tree.root = static_cast<int>(last);
}

void CheckNodes(BusTree& tree) {
    std::map<unsigned, std::vector<std::string>> byGapCount;
    for (const BusTreeNode& node : tree.nodes) {
        // A node with its link off is left out of the gap count comparison, though its ports are
        // paired like those of the others.
        if (!node.linkActive) {
            tree.faults.push_back(
                {BusFaultKind::LinkOff,
                 strprintf(Translate("%s: its PHY repeats, but its link layer takes no part in "
                                     "transactions (a hub without a link, or a node switched "
                                     "off)")
                               .c_str(),
                           PhyText(node).c_str())});
            continue;
        }
        byGapCount[node.gapCount].push_back(PhyText(node));
    }
    if (byGapCount.size() < 2)
        return;
    std::vector<std::string> groups;
    groups.reserve(byGapCount.size());
    // The map keeps the groups in rising order of gap count. With 5 on phy 0 and phy 2 and 63 on
    // phy 1, the untranslated detail reads: gap count 5 on phy 0, phy 2; 63 on phy 1.
    for (const auto& [gapCount, nodes] : byGapCount)
        groups.push_back(
            strprintf(Translate("%u on %s").c_str(), gapCount, JoinedText(nodes).c_str()));
    std::string detail;
    for (const std::string& group : groups)
        detail += (detail.empty() ? Translate("gap count") + " " : "; ") + group;
    tree.faults.push_back({BusFaultKind::GapCountsDiffer, detail});
}

} // namespace

const char* SelfIdSpeedText(unsigned speedCode) {
    static const char* const names[] = {"S100", "S200", "S400", "S800"};
    // The bound must match the length of names; a larger code gets a text instead of a read past
    // the array.
    return speedCode < 4 ? names[speedCode] : "unknown speed";
}

const char* SelfIdPortStatusText(SelfIdPortStatus status) {
    switch (status) {
    case SelfIdPortStatus::NotPresent:
        return "not present";
    case SelfIdPortStatus::NotConnected:
        return "not connected";
    case SelfIdPortStatus::Parent:
        return "parent";
    case SelfIdPortStatus::Child:
        return "child";
    }
    return "unknown";
}

// The pointers lead into this node's own ports, so they must not be used after the node is gone or
// its ports vector has changed.
std::vector<const BusTreePort*> BusTreeNode::ConnectedPorts() const {
    std::vector<const BusTreePort*> connected;
    for (const BusTreePort& port : ports) {
        if (port.status == SelfIdPortStatus::Parent || port.status == SelfIdPortStatus::Child)
            connected.push_back(&port);
    }
    return connected;
}

bool IsBusError(BusFaultKind kind) {
    // Names the kinds that are mere warnings, so a kind added to the enum counts as an error until
    // it is listed here. HasErrors follows this, and with it whether speed findings are made at
    // all.
    return kind != BusFaultKind::GapCountsDiffer && kind != BusFaultKind::LinkOff;
}

bool BusTree::HasErrors() const {
    return std::any_of(faults.begin(), faults.end(),
                       [](const BusFault& fault) { return IsBusError(fault.kind); });
}

int BusTree::FindPhyId(unsigned phyId) const {
    int found = -1;
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        if (nodes[index].phyId != phyId)
            continue;
        // A second match ends the search: among phy IDs 0, 1, 1 a search for 1 gives -1, while one
        // for 0 gives index 0.
        if (found >= 0)
            return -1;
        found = static_cast<int>(index);
    }
    return found;
}

std::string MalformedSequenceDetail(const std::vector<std::uint32_t>& packets, std::size_t packet,
                                    SelfIdSequenceFault fault, const std::string& where) {
    // An index past the last packet is shown with the value 0 rather than read from outside the
    // vector.
    return where + strprintf("packet %zu (0x%.8X): %s", packet,
                             packet < packets.size() ? packets[packet] : 0u,
                             self_id_sequence_fault_text(fault));
}

BusTree BuildBusTree(const std::vector<std::uint32_t>& packets) {
    BusTree tree;
    SelfIdSequenceEnumerator sequences(packets.data(), packets.size());
    SelfIdSequence sequence;
    // The loop ends at the end of the packets as well as at a fault, so Fault has to be asked
    // afterwards to tell the two apart.
    while (sequences.Next(sequence))
        tree.nodes.push_back(NodeOf(sequence));
    if (sequences.Fault() != SelfIdSequenceFault::None) {
        // The nodes after the fault are unknown: a tree of the ones before it would be a guess.
        tree.faults.push_back(
            {BusFaultKind::MalformedSequence,
             MalformedSequenceDetail(packets, sequences.FaultPacket(), sequences.Fault(), "")});
        // The nodes read so far stay in the list, but without peers, parents or a root.
        return tree;
    }
    // The order of these calls is the order in which the faults are listed.
    CheckPhyIds(tree);
    CheckRoot(tree);
    PairPorts(tree);
    CheckNodes(tree);
    return tree;
}
