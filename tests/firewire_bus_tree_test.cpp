// The bus tree: real buses give the root and every parent/child pair the bus has, through the
// ports the packets name; packets that no bus can send give each of their faults, and nothing
// else.
#include "firewire/bus_tree.h"
#include "tests/support/firewire_buses.h"
#include "tests/support/firewire_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using S = SelfIdPortStatus;

// One connection: the child's phy ID and port, the parent's phy ID and port.
using Link = std::tuple<unsigned, unsigned, unsigned, unsigned>;

// Lists each connection once, from the child's side: a port counts only if its status is Parent
// and it was paired (peer not negative). The order is that of tree.nodes, then of the ports, and
// expected lists are compared with it as vectors, so they must be written child by child in that
// order.
std::vector<Link> Links(const BusTree& tree) {
    std::vector<Link> links;
    for (const BusTreeNode& node : tree.nodes) {
        for (const BusTreePort& port : node.ports) {
            if (port.status != S::Parent || port.peer < 0)
                continue;
            // A peer is an index into tree.nodes, not a phy ID, so the parent's phy ID has to be
            // looked up here. The two differ when packets arrive out of order.
            const BusTreeNode& parent = tree.nodes[static_cast<std::size_t>(port.peer)];
            links.emplace_back(node.phyId, port.number, parent.phyId, port.peerPort);
        }
    }
    return links;
}

// Keeps order and duplicates, so a comparison with this list fails on a missing fault, an extra
// one or a changed order.
std::vector<BusFaultKind> Kinds(const BusTree& tree) {
    std::vector<BusFaultKind> kinds;
    for (const BusFault& fault : tree.faults)
        kinds.push_back(fault.kind);
    return kinds;
}

// A bus that must build without errors. The warnings are compared as a whole list, so an empty
// list means that no fault of any kind may appear.
struct ShapeCase {
    const char* what;
    std::vector<std::uint32_t> packets;
    unsigned rootPhyId;
    std::vector<Link> links;            // child phy, child port, parent phy, parent port
    std::vector<BusFaultKind> warnings; // no errors on these buses
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ShapeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireBusTreeShapes : public testing::TestWithParam<ShapeCase> {};

// Checks the tree twice: against the case's expected values, then against itself, by following
// each connected port to its peer and back.
TEST_P(FirewireBusTreeShapes, GiveTheRootAndEveryPair) {
    const ShapeCase& c = GetParam();
    const BusTree tree = BuildBusTree(c.packets);
    EXPECT_EQ(Kinds(tree), c.warnings);
    EXPECT_FALSE(tree.HasErrors());
    // Must stop the test, not just record a failure: root is negative when there is none, and cast
    // to size_t it would index far outside the nodes.
    ASSERT_GE(tree.root, 0);
    EXPECT_EQ(tree.nodes[static_cast<std::size_t>(tree.root)].phyId, c.rootPhyId);
    EXPECT_EQ(Links(tree), c.links);
    // A tree of n nodes has n - 1 connections: 2 for the three-node hub bus, 0 for the node alone.
    EXPECT_EQ(tree.connections, tree.nodes.size() - 1);
    // Every pair is seen from both ends, and every node but the root has its parent.
    for (std::size_t index = 0; index < tree.nodes.size(); ++index) {
        const BusTreeNode& node = tree.nodes[index];
        // Holds in both directions: the root must have no parent, and a node without a parent must
        // be the root.
        EXPECT_EQ(node.parent < 0, static_cast<int>(index) == tree.root) << node.phyId;
        for (const BusTreePort* port : node.ConnectedPorts()) {
            ASSERT_GE(port->peer, 0) << node.phyId << " port " << port->number;
            // Uses peerPort as a position, which relies on ports being stored by port number with
            // no gaps. The assertion above keeps a negative peer from becoming an index.
            const BusTreePort& back =
                tree.nodes[static_cast<std::size_t>(port->peer)].ports[port->peerPort];
            EXPECT_EQ(back.peer, static_cast<int>(index));
            EXPECT_EQ(back.peerPort, port->number);
        }
    }
}

// In the branched chain, phy 0 hangs under phy 1, and phy 1 and phy 2 hang under phy 3. The root's
// child port 0 takes phy 1 and its child port 2 takes phy 2, which gives {1, 1, 3, 0} and {2, 0,
// 3, 2}.
INSTANTIATE_TEST_SUITE_P(
    RealBuses, FirewireBusTreeShapes,
    testing::Values(ShapeCase{"two nodes", fwbuses::twoNodeBus, 1, {{0, 0, 1, 2}}, {}},
                    // The hub has no link; its lowest child port takes the earliest waiting node.
                    ShapeCase{"six port hub between two leaves",
                              fwbuses::hubBus,
                              2,
                              {{0, 0, 2, 0}, {1, 0, 2, 1}},
                              {BusFaultKind::LinkOff}},
                    ShapeCase{"three level chain with a branch",
                              fwbuses::BranchedChain(),
                              3,
                              {{0, 0, 1, 0}, {1, 1, 3, 0}, {2, 0, 3, 2}},
                              {}},
                    ShapeCase{"one node alone", {0x807fcc42}, 0, {}, {}}),
    [](const testing::TestParamInfo<ShapeCase>& paramInfo) {
        // GoogleTest accepts only letters, digits and underscores in a case name, and these
        // descriptions contain spaces.
        return fwsupport::CaseName(paramInfo.param.what);
    });

// The hub bus suits this because its nodes differ in link, speed and contender, so a field read
// from the wrong node's packets shows up.
TEST(FirewireBusTree, ReadsEachNodesFieldsFromItsSequence) {
    const BusTree tree = BuildBusTree(fwbuses::hubBus);
    ASSERT_EQ(tree.nodes.size(), 3u);
    const BusTreeNode& adapter = tree.nodes[0];
    EXPECT_TRUE(adapter.linkActive);
    EXPECT_EQ(adapter.gapCount, 63u);
    EXPECT_STREQ(SelfIdSpeedText(adapter.speedCode), "S800");
    EXPECT_TRUE(adapter.contender);
    EXPECT_EQ(adapter.powerClass, 4u);
    const BusTreeNode& hub = tree.nodes[2];
    EXPECT_FALSE(hub.linkActive);
    EXPECT_STREQ(SelfIdSpeedText(hub.speedCode), "S400");
    EXPECT_FALSE(hub.contender);
    // The extended packet's ports are the hub's ports 3 to 10.
    ASSERT_EQ(hub.ports.size(), 11u);
    EXPECT_EQ(hub.ports[5].status, S::NotConnected);
    EXPECT_EQ(hub.ports[6].status, S::NotPresent);
    EXPECT_EQ(hub.ConnectedPorts().size(), 2u);
    // Answers an index into the nodes, which equals the phy ID here only because the nodes came in
    // order; -1 means no such node.
    EXPECT_EQ(tree.FindPhyId(2), 2);
    EXPECT_EQ(tree.FindPhyId(3), -1);
}

// Packets that must give exactly these faults in this order. Faults and details run in parallel,
// so details[i] belongs to faults[i].
struct FaultCase {
    const char* what;
    std::vector<std::uint32_t> packets;
    std::vector<BusFaultKind> faults;
    std::vector<std::string> details; // one per fault, as much of it as says where
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireBusTreeFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(FirewireBusTreeFaults, GiveEachFaultOnce) {
    const FaultCase& c = GetParam();
    const BusTree tree = BuildBusTree(c.packets);
    // This and the size check must both stop the test, because the loop below indexes tree.faults
    // by the position of a detail.
    ASSERT_EQ(Kinds(tree), c.faults);
    ASSERT_EQ(tree.faults.size(), c.details.size());
    for (std::size_t i = 0; i < c.details.size(); ++i)
        EXPECT_NE(tree.faults[i].detail.find(c.details[i]), std::string::npos)
            << tree.faults[i].detail;
    // The expected answer is derived from the case's own kinds: the tree has errors exactly when
    // at least one listed kind is an error rather than a warning.
    bool errors = false;
    for (BusFaultKind kind : c.faults)
        errors = errors || IsBusError(kind);
    EXPECT_EQ(tree.HasErrors(), errors);
}

using K = BusFaultKind;
// Marks an unconnected port in the lists given to fwbuses::Bus, where the place is the port
// number: {S::Child, n, S::Child} has its children on ports 0 and 2.
const S n = S::NotConnected;

// When children outnumber a parent's child ports, the latest waiting nodes are taken: with phy 0
// and phy 1 waiting and one child port on phy 2, phy 1 pairs and phy 0 is reported. A full count
// of connections does not rule out PortsUnpaired: with two parent ports on phy 1, both connections
// form and port 2 is still left over.
INSTANTIATE_TEST_SUITE_P(
    Inconsistent, FirewireBusTreeFaults,
    testing::Values(
        // The samples' packets: phy 0 is a bus of its own, phy 1 has a child nobody is, and
        // their gap counts differ.
        FaultCase{"samples two packets",
                  fwbuses::samplePackets,
                  {K::RootCount, K::PortsUnpaired, K::GapCountsDiffer},
                  {"2 nodes have no parent port: phy 0, phy 1",
                   "0 of the 1 connections of 2 nodes; child port 2 of phy 1 pairs with no port",
                   "gap count 5 on phy 1; 63 on phy 0"}},
        FaultCase{"phy IDs swapped",
                  {0x81458c80, 0x8045cc5e},
                  {K::PhyIdOutOfOrder, K::PhyIdOutOfOrder},
                  {"self-ID sequence 0 has phy ID 1", "self-ID sequence 1 has phy ID 0"}},
        FaultCase{"root before a node that waits for its parent",
                  fwbuses::Bus({{0x807fcc56, {n, n, n}}, {0x817fcc5e, {S::Parent, n, n}}}),
                  {K::RootNotHighest, K::PortsUnpaired},
                  {"phy 0 has no parent port, but the root is the last node, phy 1",
                   "parent port 0 of phy 1 pairs"}},
        FaultCase{"every node has a parent",
                  {fwbuses::tsb41ab1OnePort},
                  {K::RootCount, K::PortsUnpaired},
                  {"every node has a parent port", "parent port 0 of phy 0"}},
        FaultCase{"more child ports than children",
                  fwbuses::Bus({{fwbuses::tsb41ab1OnePort, {S::Parent}},
                                {0x8145cc5e, {S::Child, n, S::Child}}}),
                  {K::PortsUnpaired},
                  {"1 of the 1 connections of 2 nodes; child port 2 of phy 1"}},
        FaultCase{"a child nobody takes",
                  fwbuses::Bus({{fwbuses::tsb41ab1OnePort, {S::Parent}},
                                {fwbuses::tsb41ab1OnePort, {S::Parent}},
                                {0x8145cc5e, {S::Child, n, n}}}),
                  {K::PortsUnpaired},
                  {"1 of the 2 connections of 3 nodes; parent port 0 of phy 0 pairs"}},
        FaultCase{"two parent ports",
                  fwbuses::Bus({{fwbuses::tsb41ab1OnePort, {S::Parent}},
                                {0x8145cc5e, {S::Child, S::Parent, S::Parent}},
                                {0x8145cc5e, {S::Child, n, n}}}),
                  {K::ManyParentPorts, K::PortsUnpaired},
                  {"phy 1 has parent ports 1, 2",
                   "2 of the 2 connections of 3 nodes; parent port 2 of phy 1"}},
        FaultCase{"no packet at all", {}, {K::RootCount}, {"the self-ID data holds no node"}},
        FaultCase{"a sequence cut short",
                  {fwbuses::tsb41lv06aSixPorts[0]},
                  {K::MalformedSequence},
                  {"packet 0 (0x803F8459): more packets announced"}},
        FaultCase{"link off and gap counts apart",
                  fwbuses::Bus({{fwbuses::tsb41ab1OnePort, {S::Parent}},
                                {fwbuses::tsb41lv06aSixPorts[0], {S::Child, S::Parent, n, n, n, n}},
                                {fwbuses::xio2213ThreePorts, {S::Child, n, n}}}),
                  {K::LinkOff, K::GapCountsDiffer},
                  {"phy 1: its PHY repeats", "gap count 5 on phy 0; 63 on phy 2"}}),
    [](const testing::TestParamInfo<FaultCase>& paramInfo) {
        return fwsupport::CaseName(paramInfo.param.what);
    });

} // namespace
