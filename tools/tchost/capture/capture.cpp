#include "tools/tchost/capture/capture.h"

#include "tools/tchost/capture/watch_capture.h"

#include "tools/tchost/session/exit_status.h"

#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/pci_address.h"
#include "fwformat/ohci.h"
#include "fwformat/topology_map.h"
#include "fwformat/watch_record.h"
#include "runtime/files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/firewire-cdev.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>

namespace tchost {
namespace {

constexpr const char* deviceListPath = "/proc/bus/ieee1394/devices";
constexpr const char* nodeEntriesPath = "/sys/bus/firewire/devices";
constexpr const char* sysfsRootPath = "/sys/";
// The configuration space that lspci -xxx shows: 64 words.
constexpr unsigned pciConfigWords = 64;
constexpr unsigned lspciRowWords = 4;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// The directory being written. Every file is made below the directory's own descriptor, new
// (O_EXCL) and without following links, so a link planted inside cannot lead a write outside.
class CaptureDirectory {
public:
    explicit CaptureDirectory(const std::string& where) : path(where) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT)
                throw CaptureError("cannot use '" + path + "': " + ErrnoText(errno));
            if (::mkdir(path.c_str(), 0755) != 0)
                throw CaptureError("cannot create '" + path + "': " + ErrnoText(errno));
        } else if (!S_ISDIR(info.st_mode)) {
            throw CaptureError("'" + path + "' is not a directory (a link is not followed)");
        }
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw CaptureError("cannot open '" + path + "': " + ErrnoText(errno));
        if (!IsEmpty())
            throw CaptureError("'" + path +
                               "' is not empty; a capture needs a new or empty "
                               "directory");
    }
    ~CaptureDirectory() {
        if (fd >= 0)
            ::close(fd);
    }
    CaptureDirectory(const CaptureDirectory&) = delete;
    CaptureDirectory& operator=(const CaptureDirectory&) = delete;

    // Writes a new file at relative path (components separated by '/'), making its folders.
    void Write(const std::string& relative, const std::string& bytes) {
        int parent = ::dup(fd);
        if (parent < 0)
            throw CaptureError("cannot write '" + relative + "': " + ErrnoText(errno));
        std::string rest = relative;
        std::size_t slash = 0;
        while ((slash = rest.find('/')) != std::string::npos) {
            const std::string folder = rest.substr(0, slash);
            rest.erase(0, slash + 1);
            if (::mkdirat(parent, folder.c_str(), 0755) != 0 && errno != EEXIST)
                Fail(parent, relative);
            const int next =
                ::openat(parent, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                Fail(parent, relative);
            ::close(parent);
            parent = next;
        }
        const int file = ::openat(parent, rest.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file < 0)
            Fail(parent, relative);
        ::close(parent);
        if (!::WriteAll(file, bytes.data(), bytes.size()))
            Fail(file, relative);
        if (::close(file) != 0)
            throw CaptureError("cannot write '" + path + "/" + relative + "': " + ErrnoText(errno));
    }

private:
    bool IsEmpty() const {
        const int copy = ::dup(fd);
        DIR* reader = copy < 0 ? nullptr : ::fdopendir(copy);
        if (reader == nullptr)
            throw CaptureError("cannot read '" + path + "': " + ErrnoText(errno));
        bool empty = true;
        while (const dirent* entry = ::readdir(reader)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                empty = false;
        }
        ::closedir(reader);
        return empty;
    }

    [[noreturn]] void Fail(int descriptor, const std::string& relative) const {
        const int error = errno;
        ::close(descriptor);
        throw CaptureError("cannot write '" + path + "/" + relative + "': " + ErrnoText(error));
    }

    std::string path;
    int fd = -1;
};

// Made-up GUIDs, one per real one and the same wherever it appears (sysfs, the ROM, the device
// list), so that a node keeps one identity across the files of a capture. The company ID (the
// top 24 bits) stays: it names the maker, not the unit; the unit's 40 bits become a counter.
class GuidAnonymizer {
public:
    explicit GuidAnonymizer(bool replace) : enabled(replace) {}

    std::uint64_t Replace(std::uint64_t guid) {
        if (!enabled)
            return guid;
        const auto found = madeUp.find(guid);
        if (found != madeUp.end())
            return found->second;
        constexpr std::uint64_t companyMask = 0xFFFFFF0000000000ULL;
        constexpr std::uint64_t madeUpSerialBase = 0x00000000C0FFEE00ULL;
        std::uint64_t replacement = (guid & companyMask) | (madeUpSerialBase + ++issued);
        if (replacement == guid)
            replacement = (guid & companyMask) | (madeUpSerialBase + ++issued);
        madeUp.emplace(guid, replacement);
        return replacement;
    }

    bool Enabled() const { return enabled; }

private:
    bool enabled;
    std::uint64_t issued = 0;
    std::map<std::uint64_t, std::uint64_t> madeUp;
};

bool ParseHex64(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 16)
        return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    value = std::strtoull(text.c_str(), nullptr, 16);
    return true;
}

std::string Hex64(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The device list with every GUID[...] replaced.
std::string AnonymizeDeviceList(const std::string& list, GuidAnonymizer& guids) {
    static const std::string opening = "GUID[";
    std::string out;
    std::size_t at = 0;
    std::size_t found = 0;
    while ((found = list.find(opening, at)) != std::string::npos) {
        const std::size_t digits = found + opening.size();
        const std::size_t closing = list.find(']', digits);
        std::uint64_t guid = 0;
        out.append(list, at, digits - at);
        if (closing != std::string::npos &&
            ParseHex64(list.substr(digits, closing - digits), guid)) {
            out += Hex64(guids.Replace(guid));
            at = closing;
        } else {
            at = digits;
        }
    }
    out.append(list, at, std::string::npos);
    return out;
}

// The sysfs guid attribute ("0x" and 16 hex digits) with its GUID replaced.
std::string AnonymizeGuidAttribute(const std::string& text, GuidAnonymizer& guids) {
    std::string digits = text.substr(0, text.find_first_of("\r\n"));
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
        digits.erase(0, 2);
    std::uint64_t guid = 0;
    if (!ParseHex64(digits, guid))
        return text; // not a GUID: nothing that identifies the node can be told apart
    return "0x" + Hex64(guids.Replace(guid)) + "\n";
}

// A configuration ROM's quadlets, in the byte order the file holds them.
class RomQuadlets {
public:
    RomQuadlets(std::string& romBytes, bool busOrder) : bytes(romBytes), bigEndian(busOrder) {}
    std::size_t Count() const { return bytes.size() / 4; }
    std::uint32_t Get(std::size_t index) const {
        const auto* at = reinterpret_cast<const std::uint8_t*>(bytes.data() + index * 4);
        if (bigEndian)
            return be32_to_host(at);
        std::uint32_t value = 0;
        std::memcpy(&value, at, 4);
        return value;
    }
    void Set(std::size_t index, std::uint32_t value) {
        auto* at = reinterpret_cast<std::uint8_t*>(bytes.data() + index * 4);
        if (!bigEndian) {
            std::memcpy(at, &value, 4);
            return;
        }
        for (int i = 0; i < 4; ++i)
            at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }

private:
    std::string& bytes;
    bool bigEndian;
};

// IEEE 1212 bus information block: header, "1394", capabilities, then the GUID's two halves.
constexpr std::uint32_t busNameQuadlet = 0x31333934; // "1394"
constexpr std::size_t romBusNameIndex = 1;
constexpr std::size_t romGuidHighIndex = 3;
constexpr std::size_t romGuidLowIndex = 4;

unsigned RomCrcLength(std::uint32_t header) {
    return (header >> 16) & 0xFF;
}

std::uint16_t RomCrc(const RomQuadlets& rom, unsigned length) {
    std::vector<std::uint32_t> covered;
    for (unsigned i = 1; i <= length; ++i)
        covered.push_back(rom.Get(i));
    return ieee1212_crc16(covered.data(), covered.size());
}

// The ROM with the bus information block's GUID replaced. Its CRC is computed again only when
// the captured one was right, so that a ROM whose CRC is wrong stays wrong, as its test saw it.
// The file may hold the quadlets big-endian (as on the bus) or in the host's order (as the
// kernel keeps them); the bus name "1394" says which.
std::string AnonymizeConfigRom(std::string bytes, GuidAnonymizer& guids) {
    if (bytes.size() < (romGuidLowIndex + 1) * 4)
        return bytes;
    for (bool bigEndian : {true, false}) {
        RomQuadlets rom(bytes, bigEndian);
        if (rom.Get(romBusNameIndex) != busNameQuadlet)
            continue;
        const std::uint32_t header = rom.Get(0);
        const unsigned crcLength = RomCrcLength(header);
        const bool crcChecked = crcLength < rom.Count();
        const bool crcWasRight = crcChecked && RomCrc(rom, crcLength) == (header & 0xFFFF);
        const std::uint64_t guid = (static_cast<std::uint64_t>(rom.Get(romGuidHighIndex)) << 32) |
                                   rom.Get(romGuidLowIndex);
        const std::uint64_t replacement = guids.Replace(guid);
        rom.Set(romGuidHighIndex, static_cast<std::uint32_t>(replacement >> 32));
        rom.Set(romGuidLowIndex, static_cast<std::uint32_t>(replacement));
        if (crcWasRight)
            rom.Set(0, (header & 0xFFFF0000) | RomCrc(rom, crcLength));
        return bytes;
    }
    return bytes;
}

// A whole file, or false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& contents, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = ErrnoText(errno);
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        why = "read error";
        return false;
    }
    return true;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return "";
    return resolved;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A whole regular file, or false with why: "absent" where path names no regular file (so that
// nothing planted there, a FIFO or a device, is opened), else why it cannot be read.
bool ReadRegularFile(const std::string& path, std::string& contents, std::string& why) {
    if (!IsRegularFile(path)) {
        why = "absent";
        return false;
    }
    return ReadWholeFile(path, contents, why);
}

// "DDDD:BB:DD.F" as sysfs names a PCI function.
bool IsPciAddressName(const std::string& name) {
    static const char shape[] = "xxxx:xx:xx.x";
    if (name.size() != sizeof shape - 1)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool hex = std::isxdigit(static_cast<unsigned char>(name[i])) != 0;
        if (shape[i] == 'x' ? !hex : name[i] != shape[i])
            return false;
    }
    return true;
}

// The last component of a resolved sysfs path that names a PCI function.
std::string LastPciAddressComponent(const std::string& path) {
    std::string found;
    std::stringstream components(path);
    std::string component;
    while (std::getline(components, component, '/')) {
        if (IsPciAddressName(component))
            found = component;
    }
    return found;
}

bool IsOhciController(const PciFunctionInfo& function) {
    return function.baseClass == PCI_CLASS_SERIAL_BUS &&
           function.subClass == PCI_SUBCLASS_FIREWIRE &&
           function.progIf == PCI_PROG_IF_FIREWIRE_OHCI;
}

std::string HexAddress(std::uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(address));
    return text;
}

std::string NativeBytes(const std::uint32_t* words, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(words), count * sizeof(std::uint32_t));
}

class Capture {
public:
    Capture(HardwareBackend& machine, const CaptureOptions& given)
        : backend(machine), options(given), directory(given.directory), guids(given.anonymize) {}

    CaptureSummary Run() {
        CapturePci();
        CaptureDeviceList();
        CaptureMemory();
        CaptureNodeEntries();
        WriteReadme();
        return summary;
    }

private:
    void Missing(const std::string& what) { summary.missing.push_back(what); }

    // pci.lspci: each OHCI controller as `lspci -D -x` (or -xxx) prints it, as far as its
    // configuration words can be read, in whole rows of 16 bytes.
    void CapturePci() {
        std::vector<PciFunctionInfo> functions;
        try {
            functions = backend.ListPciFunctions();
        } catch (const OrvError& error) {
            Missing(std::string("the PCI bus could not be listed: ") + error.what());
        }
        std::string listing;
        for (const PciFunctionInfo& function : functions) {
            if (!IsOhciController(function))
                continue;
            std::vector<std::uint32_t> words;
            std::string why;
            for (unsigned reg = 0; reg < pciConfigWords; ++reg) {
                try {
                    words.push_back(
                        backend.PciConfigRead32(function.address, static_cast<std::uint8_t>(reg)));
                } catch (const OrvError& error) {
                    why = error.what();
                    break;
                }
            }
            words.resize(words.size() - words.size() % lspciRowWords);
            const std::string name = FormatPciAddress(function.address);
            if (words.size() < pciConfigWords)
                Missing("configuration space of " + name + " beyond byte " +
                        std::to_string(words.size() * 4) +
                        (why.empty() ? std::string() : ": " + why));
            controllers.push_back(function);
            char heading[128];
            std::snprintf(heading, sizeof heading,
                          "%s FireWire (IEEE 1394): OHCI controller [%04x:%04x] (prog-if 10)\n",
                          name.c_str(), function.vendorId, function.deviceId);
            listing += heading;
            for (std::size_t row = 0; row < words.size(); row += lspciRowWords) {
                char line[8];
                std::snprintf(line, sizeof line, "%02zx:", row * 4);
                listing += line;
                for (std::size_t byte = 0; byte < std::size_t{lspciRowWords} * 4; ++byte) {
                    const std::uint32_t word = words[row + byte / 4];
                    std::snprintf(line, sizeof line, " %02x", (word >> (8 * (byte % 4))) & 0xFF);
                    listing += line;
                }
                listing += "\n";
            }
            listing += "\n";
        }
        summary.controllers = static_cast<unsigned>(controllers.size());
        directory.Write("pci.lspci", listing);
    }

    void CaptureDeviceList() {
        std::string list;
        std::string why;
        if (!ReadWholeFile(backend.MapPath(deviceListPath), list, why)) {
            Missing(std::string(deviceListPath) + " (the old kernels' device list): " + why);
            return;
        }
        directory.Write("ieee1394-devices", AnonymizeDeviceList(list, guids));
        summary.deviceList = true;
        for (std::size_t at = list.find("Node["); at != std::string::npos;
             at = list.find("Node[", at + 1))
            ++summary.deviceListNodes;
    }

    // The words the port count test reads of each controller: SelfIDCount and SelfIDBuffer,
    // one aligned 32-bit load each, and the quadlets of the self-ID buffer that SelfIDCount
    // counts. Without any readable word the capture has no memory/ folder, so that its
    // replay refuses physical memory as this machine did.
    void CaptureMemory() {
        std::map<std::string, std::string> files;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // [start, end)
        auto claim = [&](std::uint64_t start, const std::string& bytes) {
            const std::uint64_t end = start + bytes.size();
            for (const auto& range : ranges) {
                if (start < range.second && range.first < end)
                    return false;
            }
            ranges.emplace_back(start, end);
            files["memory/" + HexAddress(start) + ".bin"] = bytes;
            return true;
        };
        bool answered = false; // some read was not refused outright
        for (const PciFunctionInfo& controller : controllers) {
            const std::string name = FormatPciAddress(controller.address);
            std::uint64_t registers = 0;
            if (!RegisterWindow(controller, registers))
                continue;
            std::uint32_t selfIdCount = 0;
            std::uint32_t selfIdBuffer = 0;
            try {
                selfIdCount = backend.ReadPhysical32(registers + OHCI1394_SelfIDCount);
                claim(registers + OHCI1394_SelfIDCount, NativeBytes(&selfIdCount, 1));
                selfIdBuffer = backend.ReadPhysical32(registers + OHCI1394_SelfIDBuffer);
                claim(registers + OHCI1394_SelfIDBuffer, NativeBytes(&selfIdBuffer, 1));
            } catch (const PhysicalMemoryRefused& error) {
                Missing("the OHCI registers of " + name + " (physical memory): " + error.what());
                continue;
            } catch (const OrvError& error) {
                Missing("the OHCI registers of " + name + ": " + error.what());
                answered = true;
                continue;
            }
            answered = true;
            const unsigned size = self_id_count_get_size(selfIdCount);
            if (size == 0)
                continue;
            std::vector<std::uint32_t> buffer(size);
            try {
                backend.CopyPhysicalMemory(buffer.data(), selfIdBuffer,
                                           buffer.size() * sizeof(std::uint32_t));
            } catch (const OrvError& error) {
                Missing("the self-ID buffer of " + name + ": " + error.what());
                continue;
            }
            if (!claim(selfIdBuffer, NativeBytes(buffer.data(), buffer.size())))
                Missing("the self-ID buffer of " + name + " at 0x" + HexAddress(selfIdBuffer) +
                        ": it overlaps words already captured");
        }
        if (!answered)
            return;
        if (files.empty())
            directory.Write("memory/.keep", ""); // memory was readable, merely held nothing
        for (const auto& [path, bytes] : files)
            directory.Write(path, bytes);
    }

    bool RegisterWindow(const PciFunctionInfo& controller, std::uint64_t& registers) {
        const std::string name = FormatPciAddress(controller.address);
        try {
            const std::uint32_t bar0 =
                backend.PciConfigRead32(controller.address, PCI_CONFIG_WORD_BAR0);
            if (pci_bar_is_io(bar0)) {
                Missing("the OHCI registers of " + name + ": its first BAR maps I/O space");
                return false;
            }
            const std::uint32_t bar1 =
                pci_bar_is_64bit(bar0)
                    ? backend.PciConfigRead32(controller.address, PCI_CONFIG_WORD_BAR1)
                    : 0;
            registers = pci_bar_memory_address(bar0, bar1);
            return true;
        } catch (const OrvError& error) {
            Missing("the OHCI registers of " + name + ": the BAR cannot be read: " + error.what());
            return false;
        }
    }

    // The node entries fwN (not their units fwN.M), each as a plain folder of the attributes
    // the component reads and a pci-address file, the form of a capture that needs no links.
    void CaptureNodeEntries() {
        const std::string entries = backend.MapPath(nodeEntriesPath);
        DIR* reader = ::opendir(entries.c_str());
        if (reader == nullptr) {
            Missing(std::string(nodeEntriesPath) +
                    " (the node entries of today's kernels): " + ErrnoText(errno));
            return;
        }
        std::vector<unsigned> numbers;
        while (const dirent* entry = ::readdir(reader)) {
            const std::string name = entry->d_name;
            if (name.size() > 2 && name.size() < 10 && name.rfind("fw", 0) == 0 &&
                std::all_of(name.begin() + 2, name.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                numbers.push_back(static_cast<unsigned>(std::stoul(name.substr(2))));
        }
        ::closedir(reader);
        std::sort(numbers.begin(), numbers.end());
        const std::string root = RealPath(backend.MapPath(sysfsRootPath));
        bool mapCaptured = false;
        for (unsigned number : numbers) {
            const std::string name = "fw" + std::to_string(number);
            const std::string live = std::string(nodeEntriesPath) + "/" + name;
            const std::string resolved = RealPath(backend.MapPath(live));
            if (root.empty() || resolved.rfind(root + "/", 0) != 0) {
                Missing(live + ": it does not resolve inside sysfs, so it is not read");
                continue;
            }
            const std::optional<bool> isLocal =
                CaptureNodeEntry(live, resolved, "sysfs/bus/firewire/devices/" + name + "/");
            ++summary.nodeEntries;
            const std::optional<bool> eventLocal =
                CaptureBusResetEvent("/dev/" + name, "dev/" + name + "/bus-reset.bin");
            CaptureMotion("/dev/" + name, isLocal.value_or(eventLocal.value_or(false)), resolved);
            // A kernel without is_local names the local node only in its bus reset event, as
            // the discovery reads it.
            if (!isLocal.value_or(eventLocal.value_or(false)))
                continue;
            if (mapCaptured)
                Missing("the topology map of /dev/" + name +
                        ": a capture holds one local "
                        "node's map, and another was taken");
            else
                mapCaptured = CaptureTopologyMap("/dev/" + name);
        }
    }

    // Copies the entry's attributes; what its is_local says, nothing where it has none.
    std::optional<bool> CaptureNodeEntry(const std::string& live, const std::string& resolved,
                                         const std::string& target) {
        std::optional<bool> isLocal;
        for (const char* attribute : {"vendor_name", "is_local", "guid", "config_rom"}) {
            const std::string path = resolved + "/" + attribute;
            std::string contents;
            std::string why;
            if (!ReadRegularFile(path, contents, why)) {
                std::string what = live;
                what.append("/").append(attribute).append(": ").append(why);
                Missing(what);
                continue;
            }
            const std::string name = attribute;
            if (name == "guid")
                contents = AnonymizeGuidAttribute(contents, guids);
            else if (name == "config_rom" && guids.Enabled())
                contents = AnonymizeConfigRom(contents, guids);
            else if (name == "is_local")
                isLocal = contents.substr(0, contents.find_first_of("\r\n")) == "1";
            directory.Write(target + attribute, contents);
        }
        const std::string address = NodePciAddress(resolved);
        if (address.empty())
            Missing(live + "/pci-address: no PCI function names the node's card");
        else
            directory.Write(target + "pci-address", address + "\n");
        return isLocal;
    }

    // The PCI function of the node's card: a captured pci-address file, else the last PCI
    // address in the entry's resolved path or in its device link's.
    static std::string NodePciAddress(const std::string& resolved) {
        std::string contents;
        std::string why;
        if (ReadRegularFile(resolved + "/pci-address", contents, why)) {
            std::string first = contents.substr(0, contents.find_first_of("\r\n"));
            if (IsPciAddressName(first))
                return first;
        }
        std::string address = LastPciAddressComponent(resolved);
        if (address.empty())
            address = LastPciAddressComponent(RealPath(resolved + "/device"));
        return address;
    }

    // dev/fwN/bus-reset.bin: the bus reset event that FW_CDEV_IOC_GET_INFO answers on the
    // node's character device, as the 36 bytes of the event's fields; it ties the node to its
    // phy ID. What the component does not ask of it (the bus manager's, IRM's and root's IDs)
    // is written 0. Answers whether the event names the node local; nothing where no event
    // came.
    std::optional<bool> CaptureBusResetEvent(const std::string& devicePath,
                                             const std::string& target) {
        try {
            const FirewireBusState state = backend.GetFirewireBusState(devicePath);
            fw_cdev_event_bus_reset event{};
            event.type = FW_CDEV_EVENT_BUS_RESET;
            event.node_id = state.nodeId;
            event.local_node_id = state.localNodeId;
            event.generation = state.generation;
            constexpr std::size_t getInfoBytes = 36; // the fields, not the tail padding
            static_assert(sizeof event >= getInfoBytes, "the event holds its fields");
            directory.Write(target,
                            std::string(reinterpret_cast<const char*>(&event), getInfoBytes));
            return state.nodeId == state.localNodeId;
        } catch (const OrvError& error) {
            Missing("the bus reset event of " + devicePath + ": " + error.what());
        }
        return std::nullopt;
    }

    // dev/fwN/reads.txt, always, and with --watch the local node's dev/fwN/bus-resets.txt
    // (fwformat/watch_record.h).
    void CaptureMotion(const std::string& devicePath, bool local, const std::string& resolved) {
        const std::string target = devicePath.substr(1) + "/"; // "dev/fwN/"
        try {
            directory.Write(target + readAnswersFileName,
                            CaptureReadAnswers(backend, devicePath, AnonymizedRom(resolved)));
        } catch (const OrvError& error) {
            Missing("the reads of " + devicePath + ": " + error.what());
        }
        if (!local || options.watchSeconds <= 0)
            return;
        try {
            std::printf("Watching the bus through %s for %d s\n", devicePath.c_str(),
                        options.watchSeconds);
            std::fflush(stdout);
            directory.Write(target + busResetsFileName,
                            CaptureBusResets(backend, devicePath, options.watchSeconds, nullptr,
                                             [](const std::string& line) {
                                                 std::printf("  bus reset: %s", line.c_str());
                                                 std::fflush(stdout);
                                             }));
        } catch (const OrvError& error) {
            Missing("the bus reset events of " + devicePath + ": " + error.what());
        }
    }

    // With --anonymize, what a read of the node's ROM answers becomes what the anonymised
    // config_rom holds there (the GUID and the header's CRC), so that the replay compares equal.
    std::function<std::uint32_t(unsigned, std::uint32_t)>
    AnonymizedRom(const std::string& resolved) {
        std::string original;
        std::string why;
        if (!guids.Enabled() || !ReadRegularFile(resolved + "/config_rom", original, why))
            return nullptr;
        std::string anonymized = AnonymizeConfigRom(original, guids);
        return [original, anonymized](unsigned index, std::uint32_t quadlet) mutable {
            RomQuadlets was(original, false);
            RomQuadlets now(anonymized, false);
            if (index >= was.Count() || index >= now.Count() || was.Get(index) != quadlet)
                return quadlet;
            return now.Get(index);
        };
    }

    // topology-map.bin: the header first, for the length, then the whole map (at most its
    // 1 KiB of CSR space), as block reads; what the node answered is written, short or not.
    bool CaptureTopologyMap(const std::string& devicePath) {
        const std::uint64_t offset = CSR_REGISTER_BASE + CSR_TOPOLOGY_MAP;
        try {
            const std::vector<std::uint8_t> header =
                backend.FirewireReadBlock(devicePath, offset, 4);
            std::vector<std::uint8_t> map = header;
            if (header.size() >= 4) {
                const unsigned quadlets =
                    std::min(1 + topology_map_get_length(be32_to_host(header.data())),
                             TOPOLOGY_MAP_MAX_QUADLETS);
                if (quadlets > 1)
                    map = backend.FirewireReadBlock(devicePath, offset, std::size_t{quadlets} * 4);
            }
            directory.Write("topology-map.bin", std::string(map.begin(), map.end()));
            return true;
        } catch (const OrvError& error) {
            Missing("the topology map through " + devicePath + ": " + error.what());
            return false;
        }
    }

    void WriteReadme() {
        std::ostringstream text;
        char when[64];
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
        utsname system{};
        const std::string kernel = ::uname(&system) == 0 ? system.release : "unknown";
        text << "# Captured machine\n\n"
             << "Written by `tchost capture` on " << when << ".\n\n"
             << "- Source: "
             << (options.machine.empty() ? "this machine, live"
                                         : "the captured machine " + options.machine)
             << "\n"
             << "- Kernel (`uname -r` of the capturing machine): " << kernel << "\n"
             << "- Rights: effective user " << ::geteuid() << ", group " << ::getegid()
             << (::geteuid() == 0 ? " (root)" : " (not root)") << "\n"
             << "- GUIDs: " << (options.anonymize ? "replaced by made-up ones" : "as read") << "\n"
             << "- OHCI controllers: " << summary.controllers << "\n"
             << "- Node entries: " << summary.nodeEntries << " in sysfs, "
             << summary.deviceListNodes << " in the old device list\n\n";
        if (summary.controllers == 0)
            text << "No FireWire controller was found on the PCI bus.\n";
        if (summary.NothingFound())
            text << "No node entries were found (neither the old device list nor sysfs).\n";
        text << "\n## What could not be read\n\n";
        if (summary.missing.empty())
            text << "Nothing: every interface answered.\n";
        for (const std::string& line : summary.missing)
            text << "- " << line << "\n";
        directory.Write("README", text.str());
    }

    HardwareBackend& backend;
    const CaptureOptions& options;
    CaptureDirectory directory;
    GuidAnonymizer guids;
    CaptureSummary summary;
    std::vector<PciFunctionInfo> controllers;
};

} // namespace

CaptureSummary CaptureMachine(HardwareBackend& backend, const CaptureOptions& options) {
    return Capture(backend, options).Run();
}

std::string CaptureHelp() {
    return "Usage: tchost capture DIR [--machine SRC] [--anonymize] [--watch SECONDS]\n"
           "Writes the FireWire bus of this machine (or of the captured machine SRC) into DIR,\n"
           "which must be new or empty, as a captured machine that --machine DIR replays.\n"
           "  --machine SRC  capture a captured machine instead of this one\n"
           "  --anonymize    replace every GUID by a made-up one\n"
           "  --watch SECONDS  also record the card's bus resets for that time (1 to 3600)\n"
           "Exits 3 when no FireWire controller and no node entry was found, 2 when DIR or SRC\n"
           "cannot be used.\n";
}

int RunCaptureCommand(const std::vector<std::string>& arguments) {
    CaptureOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help") {
            std::fputs(CaptureHelp().c_str(), stdout);
            return exitPassed;
        }
        if (argument == "--anonymize") {
            options.anonymize = true;
        } else if (argument == "--watch") {
            char* end = nullptr;
            const long seconds =
                ++i == arguments.size() ? 0 : std::strtol(arguments[i].c_str(), &end, 10);
            if (seconds < 1 || seconds > 3600 || end == nullptr || *end != '\0') {
                std::fprintf(stderr, "tchost: --watch needs a whole number of seconds from 1 "
                                     "to 3600\n");
                return exitUsage;
            }
            options.watchSeconds = static_cast<int>(seconds);
        } else if (argument == "--machine") {
            if (++i == arguments.size()) {
                std::fprintf(stderr, "tchost: --machine needs a directory\n");
                return exitUsage;
            }
            options.machine = arguments[i];
        } else if (argument.rfind("--", 0) == 0 || !options.directory.empty()) {
            std::fprintf(stderr, "tchost: capture: unexpected '%s' (see 'tchost capture --help')\n",
                         argument.c_str());
            return exitUsage;
        } else {
            options.directory = argument;
        }
    }
    if (options.directory.empty()) {
        std::fprintf(stderr, "tchost: 'capture' needs DIR (see 'tchost capture --help')\n");
        return exitUsage;
    }
    try {
        std::shared_ptr<HardwareBackend> backend =
            options.machine.empty() ? CreateLiveBackend() : CreateReplayBackend(options.machine);
        const CaptureSummary summary = CaptureMachine(*backend, options);
        std::printf("Captured %u OHCI controller(s), %u sysfs node entr%s and %u device list "
                    "node(s) into %s\n",
                    summary.controllers, summary.nodeEntries,
                    summary.nodeEntries == 1 ? "y" : "ies", summary.deviceListNodes,
                    options.directory.c_str());
        for (const std::string& line : summary.missing)
            std::printf("  not read: %s\n", line.c_str());
        if (summary.controllers == 0 && summary.NothingFound())
            return exitNothingTested; // no FireWire: nothing to test
        return exitPassed;
    } catch (const CaptureError& error) {
        std::fprintf(stderr, "tchost: capture: %s\n", error.what());
        return exitUsage; // DIR or SRC cannot be used, as tchost says of its other outputs
    } catch (const OrvError& error) {
        std::fprintf(stderr, "tchost: capture: %s\n", error.what());
        return exitUsage; // DIR or SRC cannot be used, as tchost says of its other outputs
    }
}

} // namespace tchost
