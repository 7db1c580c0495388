// Helpers of the FireWire suites for today's kernel interfaces: a sysfs tree of the test's own
// that a programmable backend maps /sys/ to, and topology maps as a node answers them.
#pragma once

#include "framework/programmable_backend.h"
#include "tests/support/scratch_directory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fwsysfs {

// How a node entry names the PCI function of its card.
enum class PciForm {
    AddressFile, // a file pci-address, as captures give it
    DeviceLink,  // a link device whose target ends in the address
    LiveLink,    // the entry is a link into devices/pci0000:00/0000:00:1c.0/<address>/fwN
    None,        // nothing names it
};

struct Node {
    unsigned number = 0;
    const char* vendorName = nullptr; // the file's contents less its newline; null: no file
    bool isLocal = false;
    std::string pciAddress = "0000:05:04.0";
    PciForm form = PciForm::AddressFile;
};

// A scratch directory holding sysfs/, removed at the end; the backend maps every path under
// /sys/ into it.
class ScratchSysfs {
public:
    explicit ScratchSysfs(ProgrammableBackend& backend);
    ScratchSysfs(const ScratchSysfs&) = delete;
    ScratchSysfs& operator=(const ScratchSysfs&) = delete;

    void AddNode(const Node& node);
    // A file or a link at a path relative to sysfs/, with the directories above it.
    void Write(const std::string& relative, const std::string& contents) const;
    void Link(const std::string& target, const std::string& relative) const;
    // Removes a file or link at a path relative to sysfs/.
    void Remove(const std::string& relative) const;

    scratch::ScratchDirectory directory; // before root, which names it
    std::string root;                    // the scratch directory
    std::string sysfs;                   // root + "/sysfs"
};

// The quadlets of a valid topology map that holds packets: length, CRC, generation, counts.
std::vector<std::uint32_t> TopologyMapQuadlets(const std::vector<std::uint32_t>& packets,
                                               std::uint32_t generation = 6);
// Quadlets as the bus carries them, big-endian.
std::vector<std::uint8_t> BigEndianBytes(const std::vector<std::uint32_t>& quadlets);

} // namespace fwsysfs
