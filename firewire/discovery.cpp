#include "firewire/discovery.h"

#include "firewire/firewire_device.h"
#include "firewire/sysfs_nodes.h"
#include "framework/debug.h"
#include "framework/hardware.h"
#include "framework/strings.h"

#include <exception>
#include <limits>
#include <memory>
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

bool GetCapabilities(std::ifstream* file, std::string* text) {
    ReadDeviceListLine(*file, *text);
    dbgprintf("line[2]: %s\n", text->c_str());
    if (text->find("Capabilities") == std::string::npos)
        return false;
    dbgprintf("Capabilities found\n");
    return true;
}

bool GetVendor(std::ifstream* file, std::string* vendor) {
    std::string line;
    ReadDeviceListLine(*file, line);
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
    GetCapabilities(file, &capabilities);
    return true;
}

bool GetNode(std::ifstream* file, std::string* vendor) {
    std::string line;
    ReadDeviceListLine(*file, line);
    dbgprintf("line[0]: %s\n", line.c_str());
    if (line.find("Node[") == std::string::npos)
        return false;
    dbgprintf("Node found\n");
    std::string found;
    GetVendor(file, &found);
    *vendor = found;
    return true;
}

namespace {

// Inserts device into devices, or drops it when the set already holds one of its name.
void Insert(std::set<Device*, deref_compare<Device, std::less<Device>>>& devices,
            std::unique_ptr<FirewireDevice> device) {
    if (devices.insert(device.get()).second)
        device.release();
}

// Today's kernels have no device list: the FireWire subsystem shows each node in sysfs. Each
// node becomes a device as a "Node[" entry of the list does, behind the adapter its own card
// sits on.
void FindSysfsDevices(std::set<Device*, deref_compare<Device, std::less<Device>>>& devices) {
    dbgprintf("... opening %s\n", zulMapPath(firewireSysfsDevicesPath).c_str());
    std::vector<FirewireSysfsNode> nodes;
    if (!ListFirewireSysfsNodes(nodes))
        return;
    unsigned k = 1;
    for (const FirewireSysfsNode& node : nodes) {
        dbgprintf("Node found\n");
        if (node.hasVendorName)
            dbgprintf("Vendor found\n");
        std::unique_ptr<FirewireDevice> device(new FirewireDevice(strprintf("fwDevice%u", k)));
        device->caption = strprintf("Firewire Device %u", k);
        dbgprintf("node name= %s\n", node.vendorName.c_str());
        device->description = node.vendorName;
        device->nodes = 0;
        device->SetAdapter(FirewireNodeAdapter(node));
        device->nodeEntryPath = node.livePath;
        Insert(devices, std::move(device));
        ++k;
    }
}

} // namespace

void FindDevices(std::set<Device*, deref_compare<Device, std::less<Device>>>& devices) {
    // Discovery only adds devices: each name's search for a free number resumes where the one
    // before it ended.
    const DeviceNamingScope naming(devices);
    const std::string path = zulMapPath(firewireDeviceListPath);
    dbgprintf("... opening %s\n", path.c_str());
    std::ifstream file(path, std::ios::in);
    if (!file.is_open()) {
        FindSysfsDevices(devices);
        return;
    }

    // Every node sits behind the one adapter; look it up once, and only when a node is found.
    bool adapterLookedUp = false;
    FirewireAdapter adapter;
    unsigned k = 1;
    // good() also ends the loop on a read error, which sets no end-of-file.
    while (file.is_open() && file.good()) {
        std::string vendor;
        if (!GetNode(&file, &vendor))
            continue;
        if (!adapterLookedUp) {
            adapter = FindFirewireAdapter();
            adapterLookedUp = true;
        }
        std::unique_ptr<FirewireDevice> device(new FirewireDevice(strprintf("fwDevice%u", k)));
        device->caption = strprintf("Firewire Device %u", k);
        dbgprintf("node name= %s\n", vendor.c_str());
        device->description = vendor;
        device->nodes = 0;
        device->SetAdapter(adapter);
        // The set refuses a second device of one name; such a device is dropped, not leaked.
        Insert(devices, std::move(device));
        ++k;
    }
    file.close();
}
