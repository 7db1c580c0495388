#include "firewire/discovery.h"

#include "firewire/bus_identity.h"
#include "firewire/firewire_device.h"
#include "firewire/node_units.h"
#include "firewire/sysfs_nodes.h"
#include "framework/debug.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "fwformat/local_node.h"

#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {
// The vendor text of a node starts after "  Vendor ID: ".
constexpr std::size_t vendorTextStart = 13;
} // namespace

bool ReadDeviceListLine(std::istream& file, std::string& line) {
    line.clear();
    if (file.rdbuf() == nullptr || !file.good()) {
        file.setstate(std::ios::failbit);
        return false;
    }
    // The stream finds the end of the line in its buffer and copies the line out in one piece,
    // rather than a character at a time; the rest of an overlong line is skipped the same way.
    char text[firewireMaxLineLength + 1];
    file.getline(text, sizeof text);
    const std::streamsize extracted = file.gcount();
    if (extracted == 0)
        return false; // at the end: the stream says eofbit and failbit
    std::size_t length = static_cast<std::size_t>(extracted);
    if (file.eof()) {
        // The last line, without a newline.
    } else if (file.fail()) {
        // The limit was reached before the newline.
        file.clear();
        file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    } else {
        --length; // the newline, extracted and not stored
    }
    line.assign(text, length);
    return true;
}

namespace {

// The device list's line readers on any stream: the list is read through the hardware
// backend into memory, and the named readers below take a file stream.
bool ReadCapabilities(std::istream& file, std::string* text) {
    ReadDeviceListLine(file, *text);
    dbgprintf("line[2]: %s\n", text->c_str());
    if (text->find("Capabilities") == std::string::npos)
        return false;
    dbgprintf("Capabilities found\n");
    return true;
}

bool ReadVendor(std::istream& file, std::string* vendor) {
    std::string line;
    ReadDeviceListLine(file, line);
    dbgprintf("line[1]: %s\n", line.c_str());
    vendor->clear();
    if (line.find("Vendor ID: ") == std::string::npos)
        return false;

    // The text runs from its fixed start to the first "[" after it, else to the end of the
    // line; a line too short to reach the start has no vendor text.
    std::size_t length = 0;
    if (line.size() > vendorTextStart) {
        const std::size_t bracket = line.find('[');
        if (bracket == std::string::npos || bracket < vendorTextStart)
            length = line.size() - vendorTextStart;
        else
            length = bracket - vendorTextStart;
        *vendor = line.substr(vendorTextStart, length);
    }
    dbgprintf("begin=%d, end=%d\n", static_cast<int>(vendorTextStart), static_cast<int>(length));
    dbgprintf("Vendor found\n");
    std::string capabilities;
    ReadCapabilities(file, &capabilities);
    return true;
}

bool ReadNode(std::istream& file, std::string* vendor, std::string* line) {
    ReadDeviceListLine(file, *line);
    dbgprintf("line[0]: %s\n", line->c_str());
    if (line->find("Node[") == std::string::npos)
        return false;
    dbgprintf("Node found\n");
    std::string found;
    ReadVendor(file, &found);
    *vendor = found;
    return true;
}

} // namespace

bool GetCapabilities(std::ifstream* file, std::string* text) {
    return ReadCapabilities(*file, text);
}

bool GetVendor(std::ifstream* file, std::string* vendor) {
    return ReadVendor(*file, vendor);
}

bool GetNode(std::ifstream* file, std::string* vendor, std::string* line) {
    return ReadNode(*file, vendor, line);
}

bool GetNode(std::ifstream* file, std::string* vendor) {
    std::string line;
    return GetNode(file, vendor, &line);
}

namespace {

bool DecimalNumber(const std::string& text, unsigned& value) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = static_cast<unsigned>(std::stoul(text));
    return true;
}

// The bus number of the local bus in a node ID.
constexpr unsigned localBusNumber = 1023;
// Phy IDs run from 0 to 62; 63 addresses every node.
constexpr unsigned highestPhyId = 62;

} // namespace

DeviceListNode ParseDeviceListNode(const std::string& line) {
    DeviceListNode node;
    const std::size_t open = line.find("Node[");
    const std::size_t close = open == std::string::npos ? open : line.find(']', open);
    if (close != std::string::npos) {
        std::string id = line.substr(open + 5, close - open - 5);
        const std::size_t dash = id.find('-');
        unsigned number = 0;
        if (dash != std::string::npos && DecimalNumber(id.substr(0, dash), number))
            node.host = static_cast<int>(number);
        if (dash != std::string::npos)
            id.erase(0, dash + 1);
        const std::size_t colon = id.find(':');
        unsigned phyId = 0;
        unsigned bus = 0;
        if (colon != std::string::npos && DecimalNumber(id.substr(0, colon), phyId) &&
            DecimalNumber(id.substr(colon + 1), bus) && bus == localBusNumber &&
            phyId <= highestPhyId) {
            node.hasPhyId = true;
            node.phyId = phyId;
        }
    }
    const std::size_t guidOpen = line.find("GUID[");
    const std::size_t guidClose =
        guidOpen == std::string::npos ? guidOpen : line.find(']', guidOpen);
    std::uint64_t guid = 0;
    if (guidClose != std::string::npos &&
        ParseGuidDigits(line.substr(guidOpen + 5, guidClose - guidOpen - 5), guid))
        node.guid = GuidText(guid);
    return node;
}

std::string DeviceListVendorName(const std::string& vendorText) {
    const std::string blanks = " \t\r";
    const std::size_t first = vendorText.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    std::string text = vendorText.substr(first, vendorText.find_last_not_of(blanks) - first + 1);
    if (text.size() >= 2 && text.front() == '`' && text.back() == '\'')
        text = text.substr(1, text.size() - 2);
    const std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

namespace {

using DeviceSetOf = std::set<Device*, deref_compare<Device, std::less<Device>>>;

// Inserts device into devices and answers it, or drops it when the set already holds one of its
// name and answers null.
FirewireDevice* Insert(DeviceSetOf& devices, std::unique_ptr<FirewireDevice> device) {
    if (!devices.insert(device.get()).second)
        return nullptr;
    return device.release();
}

// The local bus's number in a node ID, and the phy ID's bits.
constexpr std::uint32_t nodeIdLocalBus = 0x3ff;
constexpr unsigned nodeIdBusShift = 6;
constexpr std::uint32_t nodeIdPhyIdMask = 0x3f;

// A node found in sysfs with what its character device answered, where it could be asked.
struct AskedNode {
    FirewireDevice* device;
    std::string devicePath;
    std::optional<bool> isLocal; // what the node entry's is_local says, where it has one
    bool asked = false;
    FirewireBusState state;
};

// FirewireDevice::localNode of what the rule of fwformat/local_node.h says: 1 local, 0 not,
// -1 not known.
std::int32_t LocalNodeValue(std::optional<bool> isLocal) {
    return isLocal ? (*isLocal ? 1 : 0) : -1;
}

bool Ask(AskedNode& node) {
    try {
        node.state = zulGetFirewireBusState(node.devicePath);
        node.asked = true;
    } catch (const OrvError& error) {
        dbgprintf("firewire: %s cannot be asked for its node ID: %s\n", node.devicePath.c_str(),
                  error.GetDetail().c_str());
        node.asked = false;
    }
    return node.asked;
}

// sysfs names no phy IDs; the node's character device does, in the bus reset event it answers:
// its node ID, and the local node's, of the bus's current generation. Nodes are tied to phy IDs
// only where every node of a card answered in one generation, and the bus's self-IDs are read
// in it too: a bus reset between the answers would mix two buses.
void TieNodesToPhyIds(std::vector<AskedNode>& nodes) {
    std::map<AdapterLocation, std::vector<AskedNode*>> cards;
    for (AskedNode& node : nodes) {
        if (Ask(node))
            cards[node.device->adapterLocation].push_back(&node);
    }
    std::vector<FirewireDevice*> tied;
    for (const auto& [location, card] : cards) {
        bool oneGeneration = true;
        for (const AskedNode* node : card)
            oneGeneration =
                oneGeneration && node->state.generation == card.front()->state.generation;
        for (AskedNode* node : card) {
            const std::uint32_t nodeId = node->state.nodeId;
            node->device->localNode = LocalNodeValue(firewire_node_is_local(
                node->isLocal, FirewireNodeIds{nodeId, node->state.localNodeId}));
            if (oneGeneration && (nodeId >> nodeIdBusShift) == nodeIdLocalBus) {
                node->device->phyId = static_cast<std::int32_t>(nodeId & nodeIdPhyIdMask);
                tied.push_back(node->device);
            }
        }
    }
    DescribeBuses(tied);
    // Asked again: a bus reset while the self-IDs were read leaves what they said to a bus
    // that has gone.
    for (const auto& [location, card] : cards) {
        AskedNode again = *card.front();
        if (Ask(again) && again.state.generation == card.front()->state.generation)
            continue;
        dbgprintf("firewire: the bus of %s was reset during identification\n",
                  card.front()->device->name.c_str());
        for (AskedNode* node : card) {
            node->device->phyId = -1;
            node->device->speedCode = -1;
            node->device->pathSpeedCode = -1;
            node->device->interfaces.clear();
        }
    }
}

// Gives every device the node entry of its card's local node, so that a run reaches the card's
// own node without listing sysfs again.
void KeepLocalNodeEntries(const std::vector<AskedNode>& nodes) {
    std::map<AdapterLocation, std::string> localEntries;
    for (const AskedNode& node : nodes) {
        if (node.device->localNode == 1)
            localEntries.emplace(node.device->adapterLocation, node.device->nodeEntryPath);
    }
    for (const AskedNode& node : nodes) {
        const auto local = localEntries.find(node.device->adapterLocation);
        if (local != localEntries.end())
            node.device->localNodeEntryPath = local->second;
    }
}

// Today's kernels have no device list: the FireWire subsystem shows each node in sysfs. Each
// node becomes a device as a "Node[" entry of the list does, behind the adapter its own card
// sits on. The PCI bus is listed once, when the first node needs its adapter.
void FindSysfsDevices(DeviceSetOf& devices) {
    dbgprintf("... opening %s\n", zulMapPath(firewireSysfsDevicesPath).c_str());
    std::vector<FirewireSysfsNode> nodes;
    if (!ListFirewireSysfsNodes(nodes))
        return;
    std::optional<std::vector<PciFunctionInfo>> functions;
    unsigned k = 1;
    std::vector<AskedNode> found;
    for (const FirewireSysfsNode& node : nodes) {
        dbgprintf("Node found\n");
        if (node.hasVendorName)
            dbgprintf("Vendor found\n");
        std::unique_ptr<FirewireDevice> device(new FirewireDevice("fwDevice" + std::to_string(k)));
        device->caption = "Firewire Device " + std::to_string(k);
        dbgprintf("node name= %s\n", node.vendorName.c_str());
        device->description = node.vendorName;
        device->nodes = 0;
        if (!functions)
            functions = ListPciFunctionsForAdapters();
        device->SetAdapter(FirewireNodeAdapter(node, *functions));
        device->nodeEntryPath = node.livePath;
        device->vendorName = TrimmedAttribute(node.vendorName);
        device->guid = node.guid;
        device->localNode = LocalNodeValue(firewire_node_is_local(node.isLocal, std::nullopt));
        DescribeNodeUnits(*device, node);
        if (FirewireDevice* kept = Insert(devices, std::move(device)))
            found.push_back(
                {kept, FirewireCharacterDevicePath(node), node.isLocal, false, FirewireBusState()});
        ++k;
    }
    TieNodesToPhyIds(found);
    KeepLocalNodeEntries(found);
}

// What the device list says of a node beyond its vendor: its GUID and number from its "Node["
// line; whether it is a card's own node comes with the lines after it.
void ApplyListedNode(FirewireDevice& device, const DeviceListNode& listed,
                     const std::string& vendor) {
    device.vendorName = DeviceListVendorName(vendor);
    device.guid = listed.guid;
    device.localNode = 0;
    device.phyId = listed.hasPhyId ? static_cast<std::int32_t>(listed.phyId) : -1;
}

// The device list's text, read through the hardware backend; none where the machine has no list
// to read, as today's kernels have none. Any other error is the machine's.
std::optional<std::string> ReadDeviceList() {
    dbgprintf("... opening %s\n", zulMapPath(firewireDeviceListPath).c_str());
    try {
        const std::vector<std::uint8_t> list =
            zulReadKernelFile(firewireDeviceListPath, firewireDeviceListReadLimit);
        return std::string(list.begin(), list.end());
    } catch (const OrvError& error) {
        if (!error.Is(hardwareReadFailedKey))
            throw;
        return std::nullopt;
    }
}

} // namespace

void FindDevices(std::set<Device*, deref_compare<Device, std::less<Device>>>& devices) {
    // Discovery only adds devices: each name's search for a free number resumes where the one
    // before it ended.
    const DeviceNamingScope naming(devices);
    std::optional<std::string> list = ReadDeviceList();
    if (!list) {
        FindSysfsDevices(devices);
        return;
    }
    std::istringstream file(*list);

    // Every node sits behind the one adapter; look it up once, and only when a node is found.
    bool adapterLookedUp = false;
    FirewireAdapter adapter;
    unsigned k = 1;
    std::vector<FirewireDevice*> found;
    FirewireDevice* listing = nullptr; // the device whose lines are being read
    DeviceListUnits listedUnits;       // what its lines said of its units
    std::set<int> cards;               // the card numbers of the "Node[" lines
    unsigned cardStatuses = 0;         // "Host Node Status" blocks: one under each card's own node
    while (file.good()) {
        std::string vendor;
        std::string line;
        if (!ReadNode(file, &vendor, &line)) {
            if (listing != nullptr)
                ReadDeviceListUnitLine(line, listedUnits);
            if (line.find("Host Node Status") != std::string::npos) {
                ++cardStatuses;
                if (!found.empty())
                    found.back()->localNode = 1;
            }
            continue;
        }
        if (!adapterLookedUp) {
            adapter = FindFirewireAdapter();
            adapterLookedUp = true;
        }
        std::unique_ptr<FirewireDevice> device(new FirewireDevice("fwDevice" + std::to_string(k)));
        device->caption = "Firewire Device " + std::to_string(k);
        dbgprintf("node name= %s\n", vendor.c_str());
        device->description = vendor;
        device->nodes = 0;
        device->SetAdapter(adapter);
        const DeviceListNode listed = ParseDeviceListNode(line);
        cards.insert(listed.host);
        ApplyListedNode(*device, listed, vendor);
        if (listing != nullptr)
            ApplyDeviceListUnits(*listing, listedUnits);
        listedUnits = DeviceListUnits();
        // The set refuses a second device of one name; such a device is dropped, not leaked.
        listing = Insert(devices, std::move(device));
        if (listing != nullptr)
            found.push_back(listing);
        ++k;
    }
    if (listing != nullptr)
        ApplyDeviceListUnits(*listing, listedUnits);

    // Node numbers are phy IDs of one bus; with more than one card in the list they cannot be
    // tied to the adapter every device is put behind. A list that shows no card's status says
    // nothing of which node is local.
    for (FirewireDevice* device : found) {
        if (cards.size() > 1 || cardStatuses > 1)
            device->phyId = -1;
        if (cardStatuses == 0)
            device->localNode = -1;
    }
    DescribeBuses(found);
}
