#include "firewire/config_rom_check.h"

#include "framework/strings.h"
#include "framework/translate.h"
#include "fwformat/config_rom.h"

#include <utility>

namespace {

// What a quadlet has been reached as: the start of a leaf, of a directory, or of both (one
// entry may take for a leaf what another takes for a directory; the block is read once).
enum Reached : std::uint8_t {
    notReached = 0,
    reachedAsLeaf = 1,
    reachedAsDirectory = 2,
};

class Rom {
public:
    Rom(const std::uint32_t* romQuadlets, std::size_t romCount)
        : quadlets(romQuadlets), count(romCount) {}

    std::size_t Count() const { return count; }
    // Only for index < Count().
    std::uint32_t At(std::size_t index) const { return quadlets[index]; }
    const std::uint32_t* From(std::size_t index) const { return quadlets + index; }

    // Whether the block whose header is at offset ends inside the ROM.
    bool HoldsBlock(std::uint64_t offset) const {
        return offset < count && offset + csr_block_get_length(quadlets[offset]) < count;
    }

    // The block a leaf or directory entry at index points to, when that starts inside the ROM.
    std::optional<std::size_t> Target(std::size_t index) const {
        const std::uint64_t target = csr_entry_get_target(index, quadlets[index]);
        if (target >= count)
            return std::nullopt;
        return static_cast<std::size_t>(target);
    }

private:
    const std::uint32_t* quadlets;
    std::size_t count;
};

// Keeps the first fault; later ones are not reported, as a run reports one error.
class Faults {
public:
    explicit Faults(std::optional<ConfigRomFault>& firstFault) : first(firstFault) {}

    void Add(const ErrorKey& key, std::size_t quadlet, const std::string& what) {
        if (first)
            return;
        first = ConfigRomFault{&key, quadlet, strprintf("quadlet %zu: ", quadlet) + what};
    }

private:
    std::optional<ConfigRomFault>& first;
};

// The bus information block: its lengths against the ROM, the bus name, the CRC over the CRC
// length (which may cover less than the block, or the whole ROM), and the GUID.
void CheckBusInformationBlock(const Rom& rom, std::optional<std::uint64_t> expectedGuid,
                              ConfigRomSummary& summary, Faults& faults) {
    const std::uint32_t header = rom.At(BUS_INFO_HEADER);
    const unsigned infoLength = bus_info_get_info_length(header);
    const unsigned crcLength = bus_info_get_crc_length(header);
    if (infoLength < BUS_INFO_1394_LENGTH)
        faults.Add(configRomOutOfBoundsKey, BUS_INFO_HEADER,
                   strprintf("info length %u leaves bus options and GUID outside the bus "
                             "information block, which holds %u quadlets after its header",
                             infoLength, BUS_INFO_1394_LENGTH));
    else if (1 + static_cast<std::size_t>(infoLength) > rom.Count())
        faults.Add(configRomOutOfBoundsKey, BUS_INFO_HEADER,
                   strprintf("info length %u reaches past the ROM's %zu quadlets", infoLength,
                             rom.Count()));
    else if (infoLength != BUS_INFO_1394_LENGTH)
        faults.Add(configRomOutOfBoundsKey, BUS_INFO_HEADER,
                   strprintf("info length %u, not the %u quadlets of a 1394 bus information "
                             "block; the kernel reads the root directory at quadlet %u",
                             infoLength, BUS_INFO_1394_LENGTH, CONFIG_ROM_ROOT_DIRECTORY));
    const bool crcInBounds = 1 + static_cast<std::size_t>(crcLength) <= rom.Count();
    if (!crcInBounds)
        faults.Add(
            configRomOutOfBoundsKey, BUS_INFO_HEADER,
            strprintf("CRC length %u reaches past the ROM's %zu quadlets", crcLength, rom.Count()));

    // A field exists where both the block and the ROM reach it.
    const auto holds = [&](unsigned index) { return index <= infoLength && index < rom.Count(); };
    if (holds(BUS_INFO_BUS_NAME) && rom.At(BUS_INFO_BUS_NAME) != BUS_INFO_BUS_NAME_1394)
        faults.Add(configRomBusNameKey, BUS_INFO_BUS_NAME,
                   strprintf("bus name 0x%08X", static_cast<unsigned>(rom.At(BUS_INFO_BUS_NAME))));
    if (crcInBounds) {
        const std::uint16_t crc = ieee1212_crc16(rom.From(BUS_INFO_HEADER + 1), crcLength);
        if (crc != bus_info_get_crc(header))
            faults.Add(configRomCrcMismatchKey, BUS_INFO_HEADER,
                       strprintf("bus information block CRC 0x%04X over %u quadlets, computed "
                                 "0x%04X",
                                 static_cast<unsigned>(bus_info_get_crc(header)), crcLength,
                                 static_cast<unsigned>(crc)));
    }
    if (holds(BUS_INFO_OPTIONS))
        summary.busOptions = rom.At(BUS_INFO_OPTIONS);
    if (holds(BUS_INFO_GUID_HI) && holds(BUS_INFO_GUID_LO))
        summary.guid = bus_info_get_guid(rom.At(BUS_INFO_GUID_HI), rom.At(BUS_INFO_GUID_LO));
    if (summary.guid && expectedGuid && *summary.guid != *expectedGuid)
        faults.Add(configRomGuidMismatchKey, BUS_INFO_GUID_HI,
                   strprintf("GUID 0x%016llx, the kernel's guid 0x%016llx",
                             static_cast<unsigned long long>(*summary.guid),
                             static_cast<unsigned long long>(*expectedGuid)));
}

// Marks the blocks that the entries of the directory at offset point to; an entry that points
// past the ROM is a fault.
void MarkTargets(const Rom& rom, std::size_t offset, unsigned length,
                 std::vector<std::uint8_t>& reached, Faults& faults) {
    for (std::size_t index = offset + 1; index <= offset + length; ++index) {
        const std::uint32_t entry = rom.At(index);
        if (!csr_entry_points_to_block(entry))
            continue;
        const std::optional<std::size_t> target = rom.Target(index);
        if (!target) {
            faults.Add(
                configRomOutOfBoundsKey, index,
                strprintf("entry 0x%08X points to quadlet %llu, past the ROM's %zu "
                          "quadlets",
                          static_cast<unsigned>(entry),
                          static_cast<unsigned long long>(csr_entry_get_target(index, entry)),
                          rom.Count()));
            continue;
        }
        reached[*target] |=
            csr_entry_get_type(entry) == CSR_TYPE_DIRECTORY ? reachedAsDirectory : reachedAsLeaf;
    }
}

// Every block reachable from the root directory, each once, in ROM order. An entry can only
// point forward, so one pass from the root to the end finds them all.
void CheckBlocks(const Rom& rom, std::size_t root, Faults& faults) {
    if (root >= rom.Count()) {
        faults.Add(configRomOutOfBoundsKey, root,
                   strprintf("the root directory starts past the ROM's %zu quadlets", rom.Count()));
        return;
    }
    std::vector<std::uint8_t> reached(rom.Count(), notReached); // at most 256 quadlets
    reached[root] = reachedAsDirectory;
    for (std::size_t offset = root; offset < rom.Count(); ++offset) {
        if (reached[offset] == notReached)
            continue;
        const bool directory = (reached[offset] & reachedAsDirectory) != 0;
        const char* what = offset == root ? "root directory" : directory ? "directory" : "leaf";
        const unsigned length = csr_block_get_length(rom.At(offset));
        if (!rom.HoldsBlock(offset)) {
            faults.Add(configRomOutOfBoundsKey, offset,
                       strprintf("%s of %u quadlets ends past the ROM's %zu quadlets", what, length,
                                 rom.Count()));
            continue;
        }
        // The entries first: a changed offset also spoils the CRC, but the offset is the news.
        if (directory)
            MarkTargets(rom, offset, length, reached, faults);
        const std::uint16_t crc = ieee1212_crc16(rom.From(offset + 1), length);
        if (crc != csr_block_get_crc(rom.At(offset)))
            faults.Add(configRomCrcMismatchKey, offset,
                       strprintf("%s CRC 0x%04X, computed 0x%04X", what,
                                 static_cast<unsigned>(csr_block_get_crc(rom.At(offset))),
                                 static_cast<unsigned>(crc)));
    }
}

// Calls visit(index, entry) for each entry of the directory at offset, which must lie in the
// ROM.
template <class Visit> void ForEachEntry(const Rom& rom, std::size_t offset, Visit visit) {
    const std::size_t end = offset + csr_block_get_length(rom.At(offset));
    for (std::size_t index = offset + 1; index <= end; ++index)
        visit(index, rom.At(index));
}

// The value of the last immediate entry of keyId in the directory, as the kernel reads one.
std::optional<std::uint32_t> ImmediateValue(const Rom& rom, std::size_t directory, unsigned keyId) {
    std::optional<std::uint32_t> value;
    ForEachEntry(rom, directory, [&](std::size_t, std::uint32_t entry) {
        if (csr_entry_get_key(entry) == csr_key(CSR_TYPE_IMMEDIATE, keyId))
            value = csr_entry_get_value(entry);
    });
    return value;
}

// The first directory of the key that the directory points to, when it lies in the ROM.
std::optional<std::size_t> SubDirectory(const Rom& rom, std::size_t directory, unsigned key) {
    std::optional<std::size_t> found;
    ForEachEntry(rom, directory, [&](std::size_t index, std::uint32_t entry) {
        if (found || csr_entry_get_key(entry) != key)
            return;
        const std::optional<std::size_t> target = rom.Target(index);
        if (target && rom.HoldsBlock(*target))
            found = target;
    });
    return found;
}

// The text of a minimal ASCII leaf: up to its first zero byte, without trailing white space
// (as sysfs shows it); bytes that are not printable ASCII are written \xNN.
std::optional<std::string> LeafText(const Rom& rom, std::size_t leaf) {
    if (!rom.HoldsBlock(leaf))
        return std::nullopt;
    const unsigned length = csr_block_get_length(rom.At(leaf));
    if (length < TEXTUAL_DESCRIPTOR_FIXED_QUADLETS ||
        !textual_descriptor_is_minimal_ascii(rom.At(leaf + TEXTUAL_DESCRIPTOR_TYPE),
                                             rom.At(leaf + TEXTUAL_DESCRIPTOR_CHARACTER_SET)))
        return std::nullopt;
    const std::uint32_t* text = rom.From(leaf + TEXTUAL_DESCRIPTOR_TEXT);
    const std::size_t quadlets = length - TEXTUAL_DESCRIPTOR_FIXED_QUADLETS;
    // Up to the first zero byte, then without the white space at its end (the kernel's
    // isspace: blank, tab, line feed, vertical tab, form feed, carriage return). A quadlet at a
    // time: four blanks, the padding of many texts, leave the end where it is.
    constexpr std::uint32_t fourBlanks = 0x20202020;
    std::size_t end = 0;
    bool ended = false;
    for (std::size_t q = 0; q < quadlets && !ended; ++q) {
        if (text[q] == fourBlanks)
            continue;
        for (std::size_t i = q * 4; i < q * 4 + 4; ++i) {
            const char c = textual_descriptor_get_char(text, i);
            if (c == '\0') {
                ended = true;
                break;
            }
            if (c != ' ' && (c < '\t' || c > '\r'))
                end = i + 1;
        }
    }
    std::string shown;
    shown.reserve(end);
    for (std::size_t i = 0; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(textual_descriptor_get_char(text, i));
        if (byte >= 0x20 && byte < 0x7F)
            shown.push_back(static_cast<char>(byte));
        else
            shown += strprintf("\\x%02X", static_cast<unsigned>(byte));
    }
    return shown;
}

// The text of the textual descriptor leaf right after the first entry of the key, as the
// kernel's fw_csr_string finds it.
std::optional<std::string> TextAfter(const Rom& rom, std::size_t directory, unsigned key) {
    std::optional<std::size_t> leaf;
    bool found = false;
    unsigned previousKey = 0;
    ForEachEntry(rom, directory, [&](std::size_t index, std::uint32_t entry) {
        const unsigned entryKey = csr_entry_get_key(entry);
        if (!found && previousKey == key &&
            entryKey == csr_key(CSR_TYPE_LEAF, CSR_KEY_DESCRIPTOR)) {
            found = true;
            leaf = rom.Target(index);
        }
        previousKey = entryKey;
    });
    if (!leaf)
        return std::nullopt;
    return LeafText(rom, *leaf);
}

// Vendor and model, as the kernel's vendor, model, vendor_name and model_name attributes have
// them: a vendor directory in the root (the legacy layout of AV/C devices) gives what the root
// lacks.
void Summarise(const Rom& rom, std::size_t root, ConfigRomSummary& summary) {
    if (!rom.HoldsBlock(root))
        return;
    const std::optional<std::size_t> vendorDirectory =
        SubDirectory(rom, root, csr_key(CSR_TYPE_DIRECTORY, CSR_KEY_VENDOR));

    std::vector<std::size_t> immediateOrder; // the later directory wins
    if (vendorDirectory)
        immediateOrder.push_back(*vendorDirectory);
    immediateOrder.push_back(root);
    for (const std::size_t directory : immediateOrder) {
        if (const auto vendor = ImmediateValue(rom, directory, CSR_KEY_VENDOR))
            summary.vendorId = vendor;
        if (const auto model = ImmediateValue(rom, directory, CSR_KEY_MODEL))
            summary.modelId = model;
    }

    std::vector<std::size_t> textOrder{root}; // the later directory wins
    if (vendorDirectory)
        textOrder.push_back(*vendorDirectory);
    const unsigned vendorKey = csr_key(CSR_TYPE_IMMEDIATE, CSR_KEY_VENDOR);
    const unsigned modelKey = csr_key(CSR_TYPE_IMMEDIATE, CSR_KEY_MODEL);
    for (const std::size_t directory : textOrder) {
        std::optional<std::string> vendorName = TextAfter(rom, directory, vendorKey);
        // Some nodes put the vendor's name after the vendor directory entry of the root.
        if (!vendorName && directory == root)
            vendorName = TextAfter(rom, directory, csr_key(CSR_TYPE_DIRECTORY, CSR_KEY_VENDOR));
        if (vendorName)
            summary.vendorName = std::move(vendorName);
        if (std::optional<std::string> modelName = TextAfter(rom, directory, modelKey))
            summary.modelName = std::move(modelName);
    }

    ForEachEntry(rom, root, [&](std::size_t index, std::uint32_t entry) {
        if (csr_entry_get_key(entry) != csr_key(CSR_TYPE_DIRECTORY, CSR_KEY_UNIT))
            return;
        ConfigRomUnit unit;
        unit.offset = static_cast<std::size_t>(csr_entry_get_target(index, entry));
        unit.inBounds = rom.HoldsBlock(csr_entry_get_target(index, entry));
        if (unit.inBounds) {
            unit.specifierId = ImmediateValue(rom, unit.offset, CSR_KEY_SPECIFIER_ID);
            unit.version = ImmediateValue(rom, unit.offset, CSR_KEY_VERSION);
            unit.modelId = ImmediateValue(rom, unit.offset, CSR_KEY_MODEL);
            unit.modelName = TextAfter(rom, unit.offset, modelKey);
        }
        summary.units.push_back(unit);
    });
}

std::string Hex24(std::uint32_t value) {
    return strprintf("0x%06x", static_cast<unsigned>(value));
}

} // namespace

ConfigRomCheck CheckConfigRom(const std::uint32_t* quadlets, std::size_t count,
                              std::optional<std::uint64_t> expectedGuid) {
    ConfigRomCheck check;
    Faults faults(check.fault);
    if (count == 0) {
        faults.Add(configRomOutOfBoundsKey, 0, "the ROM is empty");
        return check;
    }
    // The ROM's CSR space holds no more; what lies beyond is not the ROM.
    if (count > CONFIG_ROM_MAX_QUADLETS) {
        faults.Add(configRomOutOfBoundsKey, CONFIG_ROM_MAX_QUADLETS,
                   strprintf("the ROM holds %zu quadlets, more than the %zu of its CSR space",
                             count, CONFIG_ROM_MAX_QUADLETS));
        count = CONFIG_ROM_MAX_QUADLETS;
    }
    const Rom rom(quadlets, count);
    CheckBusInformationBlock(rom, expectedGuid, check.summary, faults);
    // Where the kernel reads it (core-device.c), and so every attribute of the node: right after
    // a 1394 bus information block, whatever the info length says.
    const std::size_t root = CONFIG_ROM_ROOT_DIRECTORY;
    CheckBlocks(rom, root, faults);
    Summarise(rom, root, check.summary);
    return check;
}

std::string ConfigRomSpeedName(unsigned linkSpd) {
    static const char* const names[] = {"S100", "S200", "S400", "S800", "S1600", "S3200"};
    if (linkSpd < sizeof names / sizeof names[0])
        return names[linkSpd];
    return strprintf("reserved (%u)", linkSpd);
}

std::vector<std::string> DescribeConfigRom(const ConfigRomSummary& summary) {
    // The labels in the user's language; the values as the ROM holds them.
    auto labelled = [](const char* label, const std::string& value) {
        return Translate(label) + ": " + value;
    };
    std::vector<std::string> lines;
    if (summary.guid)
        lines.push_back(labelled(
            "GUID", strprintf("0x%016llx", static_cast<unsigned long long>(*summary.guid))));
    if (summary.vendorId)
        lines.push_back(labelled("Vendor ID", Hex24(*summary.vendorId)));
    if (summary.vendorName)
        lines.push_back(labelled("Vendor name", *summary.vendorName));
    if (summary.modelId)
        lines.push_back(labelled("Model ID", Hex24(*summary.modelId)));
    if (summary.modelName)
        lines.push_back(labelled("Model name", *summary.modelName));
    for (std::size_t i = 0; i < summary.units.size(); ++i) {
        const ConfigRomUnit& unit = summary.units[i];
        if (!unit.inBounds) {
            lines.push_back(
                strprintf(Translate("Unit %zu: directory at quadlet %zu out of bounds").c_str(), i,
                          unit.offset));
            continue;
        }
        std::string line = strprintf(Translate("Unit %zu: ").c_str(), i);
        line += unit.specifierId ? Translate("specifier ID") + " " + Hex24(*unit.specifierId)
                                 : Translate("no specifier ID");
        line += ", " + (unit.version ? Translate("version") + " " + Hex24(*unit.version)
                                     : Translate("no version"));
        if (unit.modelId)
            line += ", " + Translate("model ID") + " " + Hex24(*unit.modelId);
        if (unit.modelName)
            line += ", " + Translate("model name") + " " + *unit.modelName;
        lines.push_back(line);
    }
    if (summary.busOptions) {
        static const char* const maxRomReads[] = {"quadlet reads only",
                                                  "block reads up to 64 bytes",
                                                  "block reads up to 1024 bytes", "reserved"};
        const unsigned maxRom = bus_options_get_max_rom(*summary.busOptions);
        lines.push_back(labelled(
            "Max speed", ConfigRomSpeedName(bus_options_get_link_spd(*summary.busOptions))));
        lines.push_back(labelled(
            "Max ROM", strprintf("%u (%s)", maxRom, Translate(maxRomReads[maxRom]).c_str())));
    }
    return lines;
}
