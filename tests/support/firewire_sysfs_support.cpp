/*
 * Builds a fake sysfs tree on disk, and topology maps in memory, for FireWire tests. The
 * constructor points the backend's /sys/ at the tree; AddNode then lays out a node's entry through
 * Write and Link, which both make missing parent directories. The map functions share no state
 * with the tree: one turns packets into quadlets, the other turns quadlets into bytes.
 */
#include "tests/support/firewire_sysfs_support.h"

#include "fwformat/self_id.h"
#include "fwformat/topology_map.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fwsysfs {

ScratchSysfs::ScratchSysfs(ProgrammableBackend& backend)
    : root(directory.Path()), sysfs(root + "/sysfs") {
    std::filesystem::create_directories(sysfs + "/bus/firewire/devices");
    backend.SetPathPrefix("/sys/", sysfs + "/");
}

void ScratchSysfs::Write(const std::string& relative, const std::string& contents) const {
    const std::filesystem::path path = sysfs + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

void ScratchSysfs::Link(const std::string& target, const std::string& relative) const {
    const std::filesystem::path path = sysfs + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
}

void ScratchSysfs::Remove(const std::string& relative) const {
    // Takes away a link itself, not its target. A missing path is no error, but a directory that
    // still has entries throws.
    std::filesystem::remove(sysfs + "/" + relative);
}

void ScratchSysfs::AddNode(const Node& node) {
    const std::string name = "fw" + std::to_string(node.number);
    const std::string entry = "bus/firewire/devices/" + name;
    // Where the attributes live: in the entry, or where its link leads.
    std::string home = entry;
    if (node.form == PciForm::LiveLink) {
        home = "devices/pci0000:00/0000:00:1c.0/" + node.pciAddress + "/" + name;
        // The target resolves from bus/firewire/devices, three levels below the tree's root, and
        // dangles until the first Write below creates home.
        Link("../../../" + home, entry);
    }
    Write(home + "/is_local", node.isLocal ? "1\n" : "0\n");
    if (node.vendorName != nullptr)
        Write(home + "/vendor_name", std::string(node.vendorName) + "\n");
    if (node.form == PciForm::AddressFile)
        Write(home + "/pci-address", node.pciAddress + "\n");
    // This link sits inside the entry, one level deeper, hence four steps up. Its target is not
    // created here; the link's text carries the address.
    if (node.form == PciForm::DeviceLink)
        Link("../../../../devices/pci0000:00/0000:00:1c.0/" + node.pciAddress, home + "/device");
}

std::vector<std::uint32_t> TopologyMapQuadlets(const std::vector<std::uint32_t>& packets,
                                               std::uint32_t generation) {
    // One node per first packet, as the kernel keeps the map.
    const auto count = static_cast<std::uint32_t>(packets.size());
    const auto nodes = static_cast<std::uint32_t>(
        std::count_if(packets.begin(), packets.end(),
                      [](std::uint32_t packet) { return !self_id_is_extended(packet); }));
    std::vector<std::uint32_t> map = {0, generation, nodes << 16 | count};
    map.insert(map.end(), packets.begin(), packets.end());
    const auto length = static_cast<std::uint32_t>(map.size() - 1);
    // The CRC covers every quadlet after this one, so it comes last. Three packets, one of them
    // extended, give counts 0x00020003 and length 5.
    map[0] = length << 16 | ieee1212_crc16(map.data() + 1, length);
    return map;
}

std::vector<std::uint8_t> BigEndianBytes(const std::vector<std::uint32_t>& quadlets) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t quadlet : quadlets) {
        // 0x0006f38b becomes 00 06 f3 8b, whatever the host's byte order.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(quadlet >> shift));
    }
    return bytes;
}

} // namespace fwsysfs
