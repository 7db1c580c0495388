#include "firewire/bus_identity.h"

#include "firewire/bus_paths.h"
#include "firewire/bus_self_ids.h"
#include "firewire/bus_tree.h"
#include "firewire/firewire_device.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "framework/translate.h"

#include <map>
#include <string>

namespace {

// The device that has the phy ID among the devices of one bus, or null.
FirewireDevice* DeviceAt(const std::vector<FirewireDevice*>& bus, unsigned phyId) {
    for (FirewireDevice* device : bus) {
        if (device->phyId >= 0 && static_cast<unsigned>(device->phyId) == phyId)
            return device;
    }
    return nullptr;
}

std::string NodeName(const std::vector<FirewireDevice*>& bus, unsigned phyId) {
    const FirewireDevice* device = DeviceAt(bus, phyId);
    // A node that no listed device matches is still named, for example "phy 3", so an interface
    // always has a text for its other end.
    return device != nullptr ? device->name : strprintf("phy %u", phyId);
}

void AddInterfaces(FirewireDevice& device, const BusTree& tree, const BusTreeNode& node,
                   const std::vector<FirewireDevice*>& bus) {
    // A connection between two known devices is added from both ends. If port 1 of A leads down to
    // port 0 of B, A gets "Port 1" with the child role and B gets "Port 0" with the parent role:
    // the role is that of the node at the other end.
    for (const BusTreePort* port : node.ConnectedPorts()) {
        if (port->peer < 0)
            continue;
        const BusTreeNode& peer = tree.nodes[static_cast<std::size_t>(port->peer)];
        const std::string peerName = NodeName(bus, peer.phyId);
        device.AddInterface(peerName, strprintf(Translate("Port %u").c_str(), port->number),
                            strprintf(Translate("Connected to port %u of %s").c_str(),
                                      port->peerPort, peerName.c_str()),
                            port->status == SelfIdPortStatus::Parent ? parentRole : childRole);
    }
}

// The index of the card's own node in the tree: the node of the one device of the bus that is
// local and has a phy ID; -1 where none is known.
int LocalNodeIndex(const BusTree& tree, const std::vector<FirewireDevice*>& bus) {
    for (const FirewireDevice* device : bus) {
        if (device->localNode == 1 && device->phyId >= 0)
            return tree.FindPhyId(static_cast<unsigned>(device->phyId));
    }
    return -1;
}

// Each device's path speed from the card's local node, where the tree holds together and the
// local node is known.
void SetPathSpeeds(const BusTree& tree, const std::vector<FirewireDevice*>& bus) {
    const std::vector<BusPath> paths = BusPathsFrom(tree, LocalNodeIndex(tree, bus));
    if (paths.empty())
        return;
    for (FirewireDevice* device : bus) {
        if (device->phyId < 0)
            continue;
        const int index = tree.FindPhyId(static_cast<unsigned>(device->phyId));
        if (index >= 0 && paths[static_cast<std::size_t>(index)].reached)
            device->pathSpeedCode =
                static_cast<std::int32_t>(paths[static_cast<std::size_t>(index)].speedCode);
    }
}

void DescribeBus(const std::vector<FirewireDevice*>& bus) {
    BusSelfIds selfIds;
    try {
        selfIds = ReadBusSelfIds(*bus.front());
    } catch (const OrvError& error) {
        dbgprintf("firewire: the bus of %s cannot be read: %s: %s\n", bus.front()->name.c_str(),
                  error.GetMessage().c_str(), error.GetDetail().c_str());
        return;
    }
    const BusTree tree = BuildBusTree(selfIds.packets);
    if (tree.HasErrors())
        dbgprintf("firewire: the bus of %s does not hold together; no interfaces\n",
                  bus.front()->name.c_str());
    for (FirewireDevice* device : bus) {
        if (device->phyId < 0)
            continue;
        const int index = tree.FindPhyId(static_cast<unsigned>(device->phyId));
        if (index < 0) {
            dbgprintf("firewire: no node of phy ID %d on the bus of %s\n", device->phyId,
                      device->name.c_str());
            continue;
        }
        const BusTreeNode& node = tree.nodes[static_cast<std::size_t>(index)];
        device->speedCode = static_cast<std::int32_t>(node.speedCode);
        if (!tree.HasErrors())
            AddInterfaces(*device, tree, node, bus);
    }
    SetPathSpeeds(tree, bus);
}

} // namespace

void DescribeBuses(const std::vector<FirewireDevice*>& devices) {
    // One bus per adapter, in the order the devices were found.
    std::map<AdapterLocation, std::vector<FirewireDevice*>> buses;
    for (FirewireDevice* device : devices) {
        if (device->HasAdapter())
            buses[device->adapterLocation].push_back(device);
    }
    // Within a bus the devices keep the order of the given list; the buses themselves come in the
    // map's key order.
    for (const auto& [location, bus] : buses) {
        bool anyPhyId = false;
        for (const FirewireDevice* device : bus)
            anyPhyId = anyPhyId || device->phyId >= 0;
        // Without a phy ID no node can be tied to a device: the bus is not worth reading.
        if (anyPhyId)
            DescribeBus(bus);
    }
}
