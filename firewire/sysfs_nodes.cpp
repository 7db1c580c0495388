/*
 * Turns the kernel's sysfs entries for FireWire nodes and their units into plain records, and
 * finds the PCI adapter and character device that belong to a node. The listing functions filter
 * the directory's names, resolve each matching entry inside sysfs, then read its attributes from
 * the resolved directory and parse them strictly. A missing or malformed attribute leaves its
 * field at the default, while an entry that does not resolve is dropped. The parsers write their
 * result only on success, apart from the internal HexDigits. No state is kept between calls, so
 * each listing reads sysfs afresh.
 */
#include "firewire/sysfs_nodes.h"

#include "firewire/discovery.h"
#include "framework/debug.h"
#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/strings.h"
#include "fwformat/local_node.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace {

// The caller must make sure that start + count lies within text, as there is no check here. More
// than eight digits would overflow value; the callers pass at most six. On failure value may hold
// the digits read so far.
bool HexDigits(const std::string& text, std::size_t start, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = start; i < start + count; ++i) {
        // The character functions are undefined for negative values, which a plain char can have
        // for bytes above 0x7F.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return false;
        // For "1c" the value goes from 1 to 1 * 16 + 12 = 28.
        value = value * 16 +
                static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return true;
}

// "fw" and a number without leading zeros; unit entries ("fw1.0") and anything else are not
// nodes.
bool ParseNodeName(const std::string& name, unsigned& number) {
    // Eleven characters leave nine digits, so the largest number is 999999999 and the sum below
    // cannot overflow a 32-bit unsigned.
    if (name.size() < 3 || name.size() > 11 || name.compare(0, 2, "fw") != 0)
        return false;
    // "fw0" passes but "fw01" does not, so two different names cannot give the same number.
    if (name[2] == '0' && name.size() > 3)
        return false;
    unsigned value = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    number = value;
    return true;
}

// The first line of a text attribute at livePath, at most firewireMaxLineLength characters of
// it, read through the hardware backend: the file itself, never a link, and a FIFO planted in a
// capture reads as empty.
bool ReadFirstLine(const std::string& livePath, std::string& line) {
    if (!zulReadKernelAttribute(livePath, firewireMaxLineLength, line))
        return false;
    // Text without a newline is kept whole, which is also what happens to a line cut off at the
    // length limit.
    const std::size_t newline = line.find('\n');
    if (newline != std::string::npos)
        line.erase(newline);
    return true;
}

// One attribute of a node whose entry resolved to nodeDirectory, a path of the /sys/ tree with
// no link in it: the attribute stays inside the directory unless it is a link itself, which is
// refused. That spares resolving every attribute's path anew.
bool ReadNodeAttribute(const std::string& nodeDirectory, const char* attribute, std::string& line) {
    return ReadFirstLine(nodeDirectory + "/" + attribute, line);
}

// Where the node's card sits on the PCI bus, in the order a capture may say it: a pci-address
// file, a device link whose target ends in the address, or the path of the entry itself as
// sysfs resolves it (a path of the /sys/ tree, never the directory that holds a captured
// machine).
bool FindNodePciAddress(const std::string& livePath, const std::string& resolved,
                        PciAddress& address) {
    std::string line;
    if (ReadNodeAttribute(resolved, machinelayout::nodePciAddress, line)) {
        if (ParsePciAddress(TrimmedAttribute(line), address))
            return true;
        // A malformed file is only logged; the search goes on with the device link and then with
        // the resolved path.
        dbgprintf("firewire: %s/pci-address does not name a PCI address: %s\n", livePath.c_str(),
                  line.c_str());
    }
    const std::string target = zulReadKernelLink(livePath + "/" + machinelayout::nodeDeviceLink);
    if (!target.empty() && FindPciAddressInPath(target, address))
        return true;
    return FindPciAddressInPath(resolved, address);
}

} // namespace

bool ParsePciAddress(const std::string& text, PciAddress& address) {
    // The fixed length makes every index below valid. In "0000:05:00.0" the separators sit at 4, 7
    // and 10 and the function digit at 11.
    if (text.size() != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.')
        return false;
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    if (!HexDigits(text, 0, 4, domain) || !HexDigits(text, 5, 2, bus) ||
        !HexDigits(text, 8, 2, device) || !HexDigits(text, 11, 1, function))
        return false;
    // Two hex digits could say up to 0xff and one up to 0xf, but PCI has 5 bits for the device and
    // 3 for the function.
    if (device > 0x1F || function > 7)
        return false;
    address.domain = static_cast<std::uint16_t>(domain);
    address.bus = static_cast<std::uint8_t>(bus);
    address.device = static_cast<std::uint8_t>(device);
    address.function = static_cast<std::uint8_t>(function);
    return true;
}

// Later matches overwrite earlier ones, because a path lists the bridges before the card. In
// "pci0000:00/0000:00:1c.0/0000:05:00.0/fw0" the bridge 0000:00:1c.0 matches first and
// 0000:05:00.0 is the result. Without a match address stays untouched.
bool FindPciAddressInPath(const std::string& path, PciAddress& address) {
    bool found = false;
    std::size_t start = 0;
    // When the last component has been handled, start is path.size() + 1 and the loop ends. An
    // empty component, as after a trailing slash, simply fails to parse.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        PciAddress candidate;
        if (ParsePciAddress(path.substr(start, end - start), candidate)) {
            address = candidate;
            found = true;
        }
        start = end + 1;
    }
    return found;
}

std::string TrimmedAttribute(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool ParseGuidDigits(const std::string& hexDigits, std::uint64_t& guid) {
    // Sixteen hex digits fill the 64 bits; a seventeenth would push the first one out of the
    // value.
    if (hexDigits.empty() || hexDigits.size() > 16)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < hexDigits.size(); ++i) {
        unsigned digit = 0;
        if (!HexDigits(hexDigits, i, 1, digit))
            return false;
        value = value << 4 | digit;
    }
    guid = value;
    return true;
}

bool ParseKernelGuid(const std::string& attribute, std::uint64_t& guid) {
    const std::string text = TrimmedAttribute(attribute);
    // The length of at least 3 demands one digit after the "0x".
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    return ParseGuidDigits(text.substr(2), guid);
}

// Pads with zeros to 16 digits, so equal GUIDs give equal text however many leading zeros the
// attribute had.
std::string GuidText(std::uint64_t guid) {
    return strprintf("%016llx", static_cast<unsigned long long>(guid));
}

bool ListFirewireSysfsNodes(std::vector<FirewireSysfsNode>& nodes) {
    nodes.clear();
    std::vector<std::string> names;
    if (!zulListKernelDirectory(firewireSysfsDevicesPath, names))
        return false;
    std::vector<FirewireSysfsNode> found;
    for (const std::string& name : names) {
        FirewireSysfsNode node;
        if (!ParseNodeName(name, node.number))
            continue;
        node.livePath = std::string(firewireSysfsDevicesPath) + "/" + name;
        found.push_back(node);
    }
    // Sorts by number and not by name, as text order would put fw10 before fw2.
    std::sort(
        found.begin(), found.end(),
        [](const FirewireSysfsNode& a, const FirewireSysfsNode& b) { return a.number < b.number; });

    for (FirewireSysfsNode& node : found) {
        // The entry is resolved once, and the attribute reads below build on that directory.
        const std::string resolved = zulResolveSysfsPath(node.livePath);
        if (resolved.empty()) {
            dbgprintf("firewire: %s does not resolve inside sysfs; left out\n",
                      node.livePath.c_str());
            continue;
        }
        node.hasVendorName =
            ReadNodeAttribute(resolved, machinelayout::nodeVendorName, node.vendorName);
        std::string isLocal;
        // Without a readable is_local the optional stays empty, which keeps "unknown" apart from
        // "not local".
        if (ReadNodeAttribute(resolved, machinelayout::nodeIsLocal, isLocal))
            node.isLocal = firewire_is_local_text(isLocal);
        std::string guid;
        std::uint64_t value = 0;
        // A GUID that does not parse leaves node.guid empty, but the node is still listed.
        if (ReadNodeAttribute(resolved, machinelayout::nodeGuid, guid)) {
            if (ParseKernelGuid(guid, value))
                node.guid = GuidText(value);
            else
                dbgprintf("firewire: %s/guid is no GUID: %s\n", node.livePath.c_str(),
                          guid.c_str());
        }
        // Both paths are needed: the device link is read beside the live entry, the pci-address
        // file and the final fallback use the resolved one.
        node.hasPciAddress = FindNodePciAddress(node.livePath, resolved, node.pciAddress);
        nodes.push_back(node);
    }
    return true;
}

bool ReadFirewireNodeAttribute(const std::string& nodeLivePath, const std::string& attribute,
                               std::string& line) {
    line.clear();
    // The whole attribute path is resolved here, unlike in ReadNodeAttribute, since the caller
    // passes a live entry path that may itself contain links.
    const std::string resolved = zulResolveSysfsPath(nodeLivePath + "/" + attribute);
    if (resolved.empty())
        return false;
    return ReadFirstLine(resolved, line);
}

std::vector<std::uint8_t> ReadFirewireNodeFile(const std::string& nodeLivePath,
                                               const std::string& attribute, std::size_t maxBytes) {
    const std::string livePath = nodeLivePath + "/" + attribute;
    std::optional<std::vector<std::uint8_t>> bytes = zulReadSysfsFile(livePath, maxBytes);
    if (!bytes)
        throw OrvError(hardwareReadFailedKey, livePath + ": absent, or not inside sysfs", "");
    // Moves the bytes out of the optional, as returning *bytes would copy them.
    return std::move(*bytes);
}

std::vector<std::uint32_t> FirewireRomQuadlets(const std::vector<std::uint8_t>& bytes) {
    // The division drops an incomplete tail: 10 bytes give 2 quadlets and the last 2 bytes are
    // ignored.
    std::vector<std::uint32_t> quadlets(bytes.size() / 4);
    // memcpy keeps the host byte order and needs no alignment of the source. The check avoids
    // handing it the possibly null pointers of empty vectors.
    if (!quadlets.empty())
        std::memcpy(quadlets.data(), bytes.data(), quadlets.size() * 4);
    return quadlets;
}

std::string FirewireCharacterDevicePath(const FirewireSysfsNode& node) {
    return machinelayout::liveCharacterDevicePrefix + std::to_string(node.number);
}

std::string FirewireCharacterDevicePath(const std::string& nodeEntryPath) {
    FirewireSysfsNode node;
    // If the path has no slash, rfind gives npos and npos + 1 wraps to 0, so a bare "fw3" is
    // accepted too. A unit entry such as "fw1.0" or a trailing slash gives the empty result.
    if (!ParseNodeName(nodeEntryPath.substr(nodeEntryPath.rfind('/') + 1), node.number))
        return "";
    return FirewireCharacterDevicePath(node);
}

FirewireAdapter FirewireNodeAdapter(const FirewireSysfsNode& node,
                                    const std::vector<PciFunctionInfo>& functions) {
    if (!node.hasPciAddress) {
        dbgprintf("firewire: %s names no PCI address; taking the first OHCI adapter\n",
                  node.livePath.c_str());
        return FindFirewireAdapter(functions);
    }
    return FindFirewireAdapterAt(node.pciAddress, functions);
}

namespace {

// "fwN.M" for node N: M a number without leading zeros.
bool ParseUnitName(const std::string& name, unsigned node, unsigned& unit) {
    // The dot belongs to the prefix, so the units of node 1 ("fw1.") do not take in "fw10.0".
    const std::string prefix = strprintf("fw%u.", node);
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
        name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits[0] == '0' && digits.size() > 1))
        return false;
    // At this point there are one to nine decimal digits, so stoul can neither throw nor exceed a
    // 32-bit unsigned.
    unit = static_cast<unsigned>(std::stoul(digits));
    return true;
}

} // namespace

bool ParseKernelKeyValue(const std::string& attribute, std::uint32_t& value) {
    const std::string text = TrimmedAttribute(attribute);
    // Eight characters are "0x" and six digits, the 24 bits of a key value: "0x00609e" gives
    // 0x609e.
    if (text.size() < 3 || text.size() > 8 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    unsigned parsed = 0;
    if (!HexDigits(text, 2, text.size() - 2, parsed))
        return false;
    value = parsed;
    return true;
}

// An unreadable directory gives the same empty list as a node without units.
std::vector<FirewireSysfsUnit> ListFirewireSysfsUnits(const FirewireSysfsNode& node) {
    std::vector<FirewireSysfsUnit> units;
    std::vector<std::string> names;
    if (!zulListKernelDirectory(firewireSysfsDevicesPath, names))
        return units;
    for (const std::string& name : names) {
        FirewireSysfsUnit unit;
        if (!ParseUnitName(name, node.number, unit.number))
            continue;
        const std::string livePath = std::string(firewireSysfsDevicesPath) + "/" + name;
        const std::string resolved = zulResolveSysfsPath(livePath);
        if (resolved.empty()) {
            dbgprintf("firewire: %s does not resolve inside sysfs; left out\n", livePath.c_str());
            continue;
        }
        std::string line;
        // The flag stays false both for an absent attribute and for one that does not parse, and
        // the id is then 0. Callers need the flag to tell that from a real 0.
        if (ReadNodeAttribute(resolved, "specifier_id", line))
            unit.hasSpecifierId = ParseKernelKeyValue(line, unit.specifierId);
        if (ReadNodeAttribute(resolved, "version", line))
            unit.hasVersion = ParseKernelKeyValue(line, unit.version);
        if (ReadNodeAttribute(resolved, "model_name", line))
            unit.modelName = TrimmedAttribute(line);
        units.push_back(unit);
    }
    // The directory's own order is not relied on; M decides, so unit 2 comes before unit 10.
    std::sort(
        units.begin(), units.end(),
        [](const FirewireSysfsUnit& a, const FirewireSysfsUnit& b) { return a.number < b.number; });
    return units;
}
