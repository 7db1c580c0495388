// What a node is: its units, each named after the standard that its unit directory's specifier
// ID (key 0x12) and version (key 0x13) stand for, and the model it names.
#pragma once

#include "firewire/config_rom_check.h"

#include <cstdint>
#include <string>
#include <vector>

class FirewireDevice;
struct FirewireSysfsNode;

struct FirewireUnitId {
    std::uint32_t specifierId = 0;
    std::uint32_t version = 0;
};

// "SBP-2", "AV/C", "IIDC", "IPv4" or "IPv6"; any other unit "unit 0xSSSSSS:0xVVVVVV".
std::string FirewireUnitName(const FirewireUnitId& unit);
// The names joined by ", ", in the order of the units; empty for none.
std::string FirewireUnitsText(const std::vector<FirewireUnitId>& units);

// The units of a ROM's root directory that name both their specifier ID and version.
std::vector<FirewireUnitId> ConfigRomUnitIds(const ConfigRomSummary& summary);
// The node's model name: the root directory's, else the first unit's that has one.
std::string ConfigRomModelName(const ConfigRomSummary& summary);

// What the kernel's old device list says of a node's units, gathered from the lines after the
// node's "Node[" line: "Unit Directory N:", "Vendor/Model ID: Maxtor [0010b9] / 1394 storage
// [000001]", "Software Specifier ID: 00609e" and "Software Version: 010483".
struct DeviceListUnits {
    std::vector<FirewireUnitId> units;
    bool hasSpecifierId = false; // of the unit directory being read
    std::uint32_t specifierId = 0;
    std::string model; // the first unit's model text
};
// Takes one line of the list; lines that say nothing of units are passed over.
void ReadDeviceListUnitLine(const std::string& line, DeviceListUnits& units);
// Sets the device's units and model from what the lines said.
void ApplyDeviceListUnits(FirewireDevice& device, const DeviceListUnits& units);

// Sets the device's units and model from the node's unit entries fwN.M and model_name, as the
// kernel made them of the ROM; where sysfs says neither, from the node's configuration ROM.
void DescribeNodeUnits(FirewireDevice& device, const FirewireSysfsNode& node);
