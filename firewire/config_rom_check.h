// Checks a node's configuration ROM (fwformat/config_rom.h) and tells what it says. The check
// never reads outside the quadlets it is given, reads every block once however many entries
// point at it (real ROMs share leaves and whole directories), and ends after one forward pass:
// offsets only point forward, so each quadlet is looked at as the start of a block at most once.
#pragma once

#include "firewire/firewire_errors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One unit directory of the root directory, as the kernel makes a unit device fwN.M of it.
struct ConfigRomUnit {
    std::size_t offset = 0; // the directory's quadlet index
    bool inBounds = false;  // false: the directory leaves the ROM and was not read
    std::optional<std::uint32_t> specifierId;
    std::optional<std::uint32_t> version;
    std::optional<std::uint32_t> modelId; // the unit's own model, where it names one
    std::optional<std::string> modelName;
};

// What the ROM says about its node, read as the kernel's sysfs attributes read it: immediate
// values from the root directory (or a vendor directory there, the legacy layout of AV/C
// devices), names from the textual descriptor leaf right after the entry they describe.
struct ConfigRomSummary {
    std::optional<std::uint32_t> busOptions;
    std::optional<std::uint64_t> guid;
    std::optional<std::uint32_t> vendorId;
    std::optional<std::string> vendorName;
    std::optional<std::uint32_t> modelId;
    std::optional<std::string> modelName;
    std::vector<ConfigRomUnit> units;
};

struct ConfigRomFault {
    const ErrorKey* key = nullptr; // a configRom key of firewire/firewire_errors.h
    std::size_t quadlet = 0;       // where the fault is, in quadlets from the start of the ROM
    std::string detail;            // begins with "quadlet N: "
};

struct ConfigRomCheck {
    ConfigRomSummary summary;
    // The first fault found, none when the ROM is intact. Structure comes before CRCs, so that
    // the fault reported is the one that explains the others: the bus information block's
    // lengths, bus name, CRC and GUID, then each block in ROM order, its bounds and entries
    // before its CRC.
    std::optional<ConfigRomFault> fault;
};

// Checks count quadlets of a ROM (already in host order). expectedGuid, when given, is the GUID
// the kernel reports for the node; the ROM's must equal it.
ConfigRomCheck CheckConfigRom(const std::uint32_t* rom, std::size_t count,
                              std::optional<std::uint64_t> expectedGuid);

// The summary as lines of text, one fact a line, in a fixed order (GUID, vendor, model, units,
// speed, max_rom); facts the ROM does not hold are left out.
std::vector<std::string> DescribeConfigRom(const ConfigRomSummary& summary);

// "S100" to "S3200" for link_spd 0 to 5, else "reserved (N)".
std::string ConfigRomSpeedName(unsigned linkSpd);
