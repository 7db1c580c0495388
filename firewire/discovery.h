// FireWire bus discovery: the kernel's device list gives one FirewireDevice per node, and the
// PCI bus gives the OHCI adapter they sit behind. Kernels without the list (2.6.37 and later)
// show the nodes in sysfs instead (firewire/sysfs_nodes.h), each with its card's PCI function.
#pragma once

#include "engine/device.h"
#include "fwformat/machine_layout.h"

#include <cstddef>
#include <fstream>
#include <istream>
#include <set>
#include <string>

// The kernel's device list on the live machine (a captured machine maps it elsewhere).
inline constexpr const char* firewireDeviceListPath = machinelayout::liveDeviceList;
// Longer lines are cut to this length; the rest of the line is skipped.
inline constexpr std::size_t firewireMaxLineLength = 4096;
// The most of the device list that is read: far beyond the few lines of each node of the
// buses a machine holds.
inline constexpr std::size_t firewireDeviceListReadLimit = std::size_t{16} << 20;

// Inserts one new FirewireDevice per node of the device list into devices; when the list
// cannot be opened, one per node entry of the FireWire subsystem in sysfs, in increasing N.
void FindDevices(std::set<Device*, deref_compare<Device, std::less<Device>>>& devices);

// Each reads exactly one line and tests it. GetNode reads a "Node[" line and then the vendor
// line; GetVendor reads the vendor line and then the capabilities line.
bool GetNode(std::ifstream* file, std::string* vendor);
// GetNode, and line receives the line it tested: a "Node[" line or any other.
bool GetNode(std::ifstream* file, std::string* vendor, std::string* line);
bool GetVendor(std::ifstream* file, std::string* vendor);
bool GetCapabilities(std::ifstream* file, std::string* text);

// What a "Node[" line says of the node: "Node[01:1023]  GUID[0010b90101409990]:", or with the
// card's number first, "Node[0-01:1023]". The node number is the phy ID of a node of the local
// bus (1023) only.
struct DeviceListNode {
    int host = -1; // the card's number where the line gives one
    bool hasPhyId = false;
    unsigned phyId = 0;
    std::string guid; // as the "guid" property writes it; empty when the line has none
};
DeviceListNode ParseDeviceListNode(const std::string& line);
// The vendor text of a vendor line ("`Maxtor  ' ") without the list's quoting and blanks.
std::string DeviceListVendorName(const std::string& vendorText);

// Reads one line into line, at most firewireMaxLineLength characters of it; false (with the
// stream's failbit set) only when nothing could be read because the stream was at its end.
bool ReadDeviceListLine(std::istream& file, std::string& line);
