// What a well-formed bus means for its traffic: each node's path speed from the local node,
// worked out by hand for trees of real PHYs' packets, and the gap count warning for a chain of
// every hop count the bus manager's table covers.
#include "firewire/bus_diagnosis.h"
#include "firewire/bus_paths.h"
#include "firewire/bus_speed_findings.h"
#include "firewire/bus_tree.h"
#include "framework/xml_object.h"
#include "framework/xmldef.h"
#include "fwformat/self_id.h"
#include "tests/support/firewire_buses.h"
#include "tests/support/firewire_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using S = SelfIdPortStatus;

struct PathCase {
    const char* what;
    std::vector<std::uint32_t> packets;
    unsigned localPhyId;
    std::vector<std::string> pathSpeeds; // per phy ID, by hand
    std::vector<int> slowest;            // per phy ID: the nearest phy with the path's speed
    unsigned hops;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.what;
}

class FirewireBusPaths : public testing::TestWithParam<PathCase> {};

TEST_P(FirewireBusPaths, RunAtTheSlowestPhyBetweenTheLocalNodeAndEachNode) {
    const PathCase& c = GetParam();
    const BusTree tree = BuildBusTree(c.packets);
    ASSERT_FALSE(tree.HasErrors());
    const std::vector<BusPath> paths = BusPathsFrom(tree, tree.FindPhyId(c.localPhyId));
    ASSERT_EQ(paths.size(), c.pathSpeeds.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(paths[i].reached) << "phy " << i;
        EXPECT_EQ(SelfIdSpeedText(paths[i].speedCode), c.pathSpeeds[i]) << "phy " << i;
        EXPECT_EQ(paths[i].slowest, c.slowest[i]) << "phy " << i;
    }
    EXPECT_EQ(BusHopCount(tree), c.hops);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, FirewireBusPaths,
    testing::Values(
        // TSB41AB1 (S400) under the samples' S800 phy 1.
        PathCase{
            "two nodes from the S400 one", fwbuses::twoNodeBus, 0, {"S400", "S400"}, {0, 0}, 1},
        PathCase{
            "two nodes from the S800 one", fwbuses::twoNodeBus, 1, {"S400", "S800"}, {0, 1}, 1},
        // The S400 hub slows exactly the nodes behind it.
        PathCase{"slow hub from the root",
                 fwbuses::SlowHubBus(),
                 4,
                 {"S400", "S400", "S400", "S800", "S800"},
                 {2, 2, 2, 4, 4},
                 3},
        PathCase{"slow hub from the node beside it",
                 fwbuses::SlowHubBus(),
                 3,
                 {"S400", "S400", "S400", "S800", "S800"},
                 {2, 2, 2, 3, 3},
                 3},
        PathCase{"slow hub from behind it",
                 fwbuses::SlowHubBus(),
                 0,
                 {"S800", "S400", "S400", "S400", "S400"},
                 {0, 2, 2, 2, 2},
                 3},
        PathCase{"hub fixture from the adapter",
                 fwbuses::hubBus,
                 0,
                 {"S800", "S400", "S400"},
                 {0, 2, 2},
                 2},
        // phy 0 under phy 1 under the root phy 3, phy 2 under the root: 0-1-3-2 is 3 hops.
        PathCase{"branched chain from a leaf",
                 fwbuses::BranchedChain(),
                 2,
                 {"S400", "S400", "S400", "S400"},
                 {2, 2, 2, 2},
                 3},
        PathCase{"one node alone", {0x807fcc42}, 0, {"S800"}, {0}, 0}),
    [](const testing::TestParamInfo<PathCase>& paramInfo) {
        return fwsupport::CaseName(paramInfo.param.what);
    });

TEST(FirewireBusPaths, AreUnknownWithoutATreeOrALocalNode) {
    EXPECT_TRUE(BusPathsFrom(BuildBusTree(fwbuses::samplePackets), 0).empty());
    EXPECT_TRUE(BusPathsFrom(BuildBusTree(fwbuses::twoNodeBus), -1).empty());
    EXPECT_TRUE(BusPathsFrom(BuildBusTree(fwbuses::twoNodeBus), 2).empty());
}

// --- Gap count ------------------------------------------------------------------------------

std::uint32_t WithGapCount(std::uint32_t packet, unsigned gapCount) {
    if ((packet & SELF_ID_EXTENDED) != 0)
        return packet;
    return (packet & ~SELF_ID_ZERO_GAP_COUNT_MASK) | (gapCount << SELF_ID_ZERO_GAP_COUNT_SHIFT);
}

// A chain of hops + 1 S400 nodes: TSB41AB1 ends, TSB41LV06A hubs between them, every gap
// count set to gapCount.
std::vector<std::uint32_t> Chain(unsigned hops, unsigned gapCount) {
    const S n = S::NotConnected;
    std::vector<fwbuses::NodeSpec> nodes = {{fwbuses::tsb41ab1OnePort, {S::Parent}}};
    for (unsigned middle = 1; middle < hops; ++middle)
        nodes.push_back({fwbuses::tsb41lv06aSixPorts[0], {S::Child, S::Parent, n, n, n, n}});
    nodes.push_back({fwbuses::tsb41ab1OnePort, {S::Child}});
    std::vector<std::uint32_t> packets = fwbuses::Bus(nodes);
    for (std::uint32_t& packet : packets)
        packet = WithGapCount(packet, gapCount);
    return packets;
}

std::vector<std::string> GapWarnings(const std::vector<std::uint32_t>& packets) {
    const BusTree tree = BuildBusTree(packets);
    BusDiagnosis diagnosis;
    XmlObject result("<diagnosisResult/>");
    AddBusSpeedFindings(diagnosis, result, tree,
                        std::vector<FirewireDevice*>(tree.nodes.size(), nullptr));
    std::vector<std::string> details;
    for (const XmlObject& child : result.children) {
        if (child.name == xmldef::warning &&
            child.GetAttributeValue(xmldef::key, "") == gapCountHigherKey)
            details.push_back(child.GetAttributeValue(xmldef::detail, ""));
    }
    return details;
}

TEST(FirewireGapCount, IsWarnedOfAt63AndNotAtTheTablesValueForEveryHopCount) {
    const unsigned table[] = {63, 5, 7, 8, 10, 13, 16, 18, 21, 24, 26, 29, 32, 35, 37, 40};
    for (unsigned hops = 1; hops <= 15; ++hops) {
        SCOPED_TRACE(testing::Message() << hops << " hops");
        const BusTree tree = BuildBusTree(Chain(hops, 63));
        ASSERT_FALSE(tree.HasErrors());
        EXPECT_EQ(BusHopCount(tree), hops);
        EXPECT_EQ(NeededGapCount(tree), table[hops]);
        EXPECT_EQ(GapWarnings(Chain(hops, 63)),
                  (std::vector<std::string>{"every node has gap count 63; a bus of " +
                                            std::to_string(hops) + (hops == 1 ? " hop" : " hops") +
                                            " needs " + std::to_string(table[hops]) +
                                            ", the bus manager's table value"}));
        EXPECT_TRUE(GapWarnings(Chain(hops, table[hops])).empty());
        // Below the table's value is the bus manager's business, not a waste.
        EXPECT_TRUE(GapWarnings(Chain(hops, table[hops] - 1)).empty());
    }
    EXPECT_EQ(GapCountForHops(0), 63u);
    EXPECT_EQ(GapCountForHops(16), std::nullopt);
}

TEST(FirewireGapCount, IsLeftAloneWhereTheBusManagerWouldKeep63OrTheNodesDisagree) {
    // 1394b PHYs that repeat (the slow hub's S800 root has two children): 63 is what a bus
    // manager sets.
    const BusTree beta = BuildBusTree(fwbuses::SlowHubBus());
    EXPECT_TRUE(BusHasBetaRepeaters(beta));
    EXPECT_EQ(NeededGapCount(beta), 63u);
    EXPECT_TRUE(GapWarnings(fwbuses::SlowHubBus()).empty());
    // An S800 leaf repeats nothing.
    EXPECT_FALSE(BusHasBetaRepeaters(BuildBusTree(fwbuses::hubBus)));

    std::vector<std::uint32_t> mixed = Chain(3, 63);
    mixed[0] = WithGapCount(mixed[0], 8);
    EXPECT_EQ(AgreedGapCount(BuildBusTree(mixed)), std::nullopt);
    EXPECT_TRUE(GapWarnings(mixed).empty());
    // A bus that does not hold together needs nothing the table can say.
    EXPECT_EQ(NeededGapCount(BuildBusTree(fwbuses::samplePackets)), std::nullopt);
}

} // namespace
