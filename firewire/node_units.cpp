#include "firewire/node_units.h"

#include "firewire/firewire_device.h"
#include "firewire/sysfs_nodes.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/strings.h"
#include "fwformat/config_rom.h"

#include <cstring>

namespace {

// The specifier IDs (IEEE Registration Authority company IDs) and versions of the unit
// standards a user knows a node by.
constexpr std::uint32_t ncitsSpecifierId = 0x00609e;  // INCITS T10: SBP-2
constexpr std::uint32_t sbp2Version = 0x010483;       //
constexpr std::uint32_t ta1394SpecifierId = 0x00a02d; // 1394 Trade Association
constexpr std::uint32_t avcVersion = 0x010001;        // AV/C
constexpr std::uint32_t iidcFirstVersion = 0x000100;  // IIDC 1.04, 1.20 and 1.30
constexpr std::uint32_t iidcLastVersion = 0x000102;   //
constexpr std::uint32_t ianaSpecifierId = 0x00005e;   // IANA: IP over 1394
constexpr std::uint32_t ipv4Version = 0x000001;       // RFC 2734
constexpr std::uint32_t ipv6Version = 0x000002;       // RFC 3146

bool ReadRomSummary(const FirewireSysfsNode& node, ConfigRomSummary& summary) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes =
            ReadFirewireNodeFile(node.livePath, machinelayout::nodeConfigRom, firewireRomReadLimit);
    } catch (const OrvError& error) {
        dbgprintf("firewire: %s has no ROM to name its units: %s\n", node.livePath.c_str(),
                  error.GetDetail().c_str());
        return false;
    }
    const std::vector<std::uint32_t> rom = FirewireRomQuadlets(bytes);
    summary = CheckConfigRom(rom.data(), rom.size(), std::nullopt).summary;
    return true;
}

// The six hex digits after label in line ("Software Version: 010483"); false where the line
// has no such field.
bool ListedKeyValue(const std::string& line, const char* label, std::uint32_t& value) {
    const std::size_t at = line.find(label);
    if (at == std::string::npos)
        return false;
    const std::string digits = TrimmedAttribute(line.substr(at + std::strlen(label)));
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    return true;
}

// "Maxtor   [0010b9] / 1394 storage     [000001]": the model text between " / " and its " [".
std::string ListedModel(const std::string& line) {
    const std::size_t label = line.find("Vendor/Model ID:");
    const std::size_t slash = label == std::string::npos ? label : line.find(" / ", label);
    if (slash == std::string::npos)
        return "";
    const std::string model = line.substr(slash + 3);
    return TrimmedAttribute(model.substr(0, model.rfind(" [")));
}

} // namespace

void ReadDeviceListUnitLine(const std::string& line, DeviceListUnits& units) {
    if (line.find("Unit Directory") != std::string::npos) {
        units.hasSpecifierId = false;
        return;
    }
    std::uint32_t value = 0;
    if (ListedKeyValue(line, "Software Specifier ID:", value)) {
        units.hasSpecifierId = true;
        units.specifierId = value;
        return;
    }
    if (ListedKeyValue(line, "Software Version:", value)) {
        if (units.hasSpecifierId)
            units.units.push_back({units.specifierId, value});
        units.hasSpecifierId = false;
        return;
    }
    if (units.model.empty())
        units.model = ListedModel(line);
}

void ApplyDeviceListUnits(FirewireDevice& device, const DeviceListUnits& units) {
    device.units = FirewireUnitsText(units.units);
    device.model = units.model;
}

std::string FirewireUnitName(const FirewireUnitId& unit) {
    if (unit.specifierId == ncitsSpecifierId && unit.version == sbp2Version)
        return "SBP-2";
    if (unit.specifierId == ta1394SpecifierId && unit.version == avcVersion)
        return "AV/C";
    if (unit.specifierId == ta1394SpecifierId && unit.version >= iidcFirstVersion &&
        unit.version <= iidcLastVersion)
        return "IIDC";
    if (unit.specifierId == ianaSpecifierId && unit.version == ipv4Version)
        return "IPv4";
    if (unit.specifierId == ianaSpecifierId && unit.version == ipv6Version)
        return "IPv6";
    return strprintf("unit 0x%06x:0x%06x", unit.specifierId, unit.version);
}

std::string FirewireUnitsText(const std::vector<FirewireUnitId>& units) {
    std::string text;
    for (const FirewireUnitId& unit : units)
        text += (text.empty() ? "" : ", ") + FirewireUnitName(unit);
    return text;
}

std::vector<FirewireUnitId> ConfigRomUnitIds(const ConfigRomSummary& summary) {
    std::vector<FirewireUnitId> units;
    for (const ConfigRomUnit& unit : summary.units) {
        if (unit.specifierId && unit.version)
            units.push_back({*unit.specifierId, *unit.version});
    }
    return units;
}

std::string ConfigRomModelName(const ConfigRomSummary& summary) {
    if (summary.modelName && !summary.modelName->empty())
        return *summary.modelName;
    for (const ConfigRomUnit& unit : summary.units) {
        if (unit.modelName && !unit.modelName->empty())
            return *unit.modelName;
    }
    return "";
}

void DescribeNodeUnits(FirewireDevice& device, const FirewireSysfsNode& node) {
    std::vector<FirewireUnitId> units;
    std::string model;
    std::string line;
    if (ReadFirewireNodeAttribute(node.livePath, "model_name", line))
        model = TrimmedAttribute(line);
    const std::vector<FirewireSysfsUnit> entries = ListFirewireSysfsUnits(node);
    for (const FirewireSysfsUnit& entry : entries) {
        if (entry.hasSpecifierId && entry.hasVersion)
            units.push_back({entry.specifierId, entry.version});
        if (model.empty())
            model = entry.modelName;
    }
    ConfigRomSummary summary;
    if (entries.empty() && model.empty() && ReadRomSummary(node, summary)) {
        units = ConfigRomUnitIds(summary);
        model = ConfigRomModelName(summary);
    }
    device.units = FirewireUnitsText(units);
    device.model = model;
}
