/*
 * Compares the speed codes and the gap count of a built bus tree with what its paths and hop count
 * allow, and words the differences as diagnosis lines. The index ties the data together: entry i
 * of the devices, of the paths and of the tree's nodes is the same node. AddBusSpeedFindings and
 * SlowerPathSpeeds first turn away a tree with errors or a device list of another length, so the
 * helpers index without checks of their own. AddNodeKindInfos makes no such demand and describes
 * the nodes of a faulty tree too.
 */
#include "firewire/bus_speed_findings.h"

#include "engine/diagnosis.h"
#include "firewire/bus_paths.h"
#include "firewire/bus_tree.h"
#include "firewire/firewire_device.h"
#include "framework/strings.h"
#include "framework/translate.h"

#include <optional>

namespace {

// "phy 2" or, where a device is known, "phy 2 (fwDevice3)".
std::string NodeText(const BusTree& tree, std::size_t index,
                     const std::vector<FirewireDevice*>& nodeDevices) {
    const FirewireDevice* device = nodeDevices[index];
    return strprintf("phy %u", tree.nodes[index].phyId) +
           (device != nullptr ? " (" + device->name + ")" : std::string());
}

int LocalIndex(const std::vector<FirewireDevice*>& nodeDevices) {
    // The first device whose localNode is exactly 1 wins; null entries are passed over. The -1 for
    // no match goes to BusPathsFrom as it is.
    for (std::size_t i = 0; i < nodeDevices.size(); ++i) {
        if (nodeDevices[i] != nullptr && nodeDevices[i]->localNode == 1)
            return static_cast<int>(i);
    }
    return -1;
}

void AddPathFindings(Diagnosis& diagnosis, XmlObject& result, const BusTree& tree,
                     const std::vector<FirewireDevice*>& nodeDevices) {
    const int local = LocalIndex(nodeDevices);
    const std::vector<BusPath> paths = BusPathsFrom(tree, local);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const BusPath& path = paths[i];
        const BusTreeNode& node = tree.nodes[i];
        // Only a strictly slower path is reported: a node of code 3 (S800) on a path of code 2
        // (S400) is, equal codes are not. The test of slowest must also come before its cast,
        // which would turn -1 into a huge index.
        if (!path.reached || path.slowest < 0 || path.speedCode >= node.speedCode)
            continue;
        const auto slowest = static_cast<std::size_t>(path.slowest);
        diagnosis.AddWarning(
            result, pathSlowerKey,
            strprintf("%s is %s, but its path from the local node %s runs at %s: the slowest phy "
                      "on it is %s",
                      NodeText(tree, i, nodeDevices).c_str(), SelfIdSpeedText(node.speedCode),
                      NodeText(tree, static_cast<std::size_t>(local), nodeDevices).c_str(),
                      SelfIdSpeedText(path.speedCode),
                      NodeText(tree, slowest, nodeDevices).c_str()));
    }
}

void AddGapCountFinding(Diagnosis& diagnosis, XmlObject& result, const BusTree& tree) {
    const std::optional<unsigned> gapCount = AgreedGapCount(tree);
    const std::optional<unsigned> needed = NeededGapCount(tree);
    // Without an agreed or a needed value there is nothing to compare, and only an excess counts:
    // 63 where 7 is needed is reported, 7 is not.
    if (!gapCount || !needed || *gapCount <= *needed)
        return;
    const unsigned hops = BusHopCount(tree);
    diagnosis.AddWarning(result, gapCountHigherKey,
                         strprintf("every node has gap count %u; a bus of %u %s needs %u, the "
                                   "bus manager's table value",
                                   *gapCount, hops, hops == 1 ? "hop" : "hops", *needed));
}

} // namespace

void AddBusSpeedFindings(Diagnosis& diagnosis, XmlObject& result, const BusTree& tree,
                         const std::vector<FirewireDevice*>& nodeDevices) {
    if (tree.HasErrors() || nodeDevices.size() != tree.nodes.size())
        return;
    AddPathFindings(diagnosis, result, tree, nodeDevices);
    AddGapCountFinding(diagnosis, result, tree);
}

std::vector<int> SlowerPathSpeeds(const BusTree& tree,
                                  const std::vector<FirewireDevice*>& nodeDevices) {
    std::vector<int> slower(tree.nodes.size(), -1);
    if (tree.HasErrors() || nodeDevices.size() != tree.nodes.size())
        return slower;
    const std::vector<BusPath> paths = BusPathsFrom(tree, LocalIndex(nodeDevices));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The speed alone decides here, without the slowest phy that the warning text needs. Code
        // 2 on the way to a node of code 3 gives 2; the others keep their -1.
        if (paths[i].reached && paths[i].speedCode < tree.nodes[i].speedCode)
            slower[i] = static_cast<int>(paths[i].speedCode);
    }
    return slower;
}

void AddNodeKindInfos(Diagnosis& diagnosis, XmlObject& result, const BusTree& tree,
                      const std::vector<FirewireDevice*>& nodeDevices) {
    // Bounded by both sizes, so a shorter device list just leaves the remaining nodes without a
    // line.
    for (std::size_t i = 0; i < nodeDevices.size() && i < tree.nodes.size(); ++i) {
        FirewireDevice* device = nodeDevices[i];
        if (device == nullptr || (device->units.empty() && device->model.empty()))
            continue;
        const unsigned phyId = tree.nodes[i].phyId;
        std::string text;
        // At least one of the two texts is set at this point, so the three cases are complete.
        if (device->units.empty())
            text = strprintf(Translate("phy %u: %s").c_str(), phyId, device->model.c_str());
        else if (device->model.empty())
            text = strprintf(Translate("phy %u: units %s").c_str(), phyId, device->units.c_str());
        else
            text = strprintf(Translate("phy %u: %s; units %s").c_str(), phyId,
                             device->model.c_str(), device->units.c_str());
        diagnosis.AddInfo(result, text, device);
    }
}
