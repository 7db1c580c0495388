#include "tools/tchost/capture/capture.h"

#include "tools/tchost/capture/watch_capture.h"

#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"

#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/pci_address.h"
#include "framework/strings.h"
#include "fwformat/config_rom.h"
#include "fwformat/machine_layout.h"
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
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <linux/firewire-cdev.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>

namespace tchost {
namespace {

namespace layout = machinelayout;

// The configuration space that lspci -xxx shows: 64 words.
constexpr unsigned pciConfigWords = 64;
constexpr unsigned lspciRowWords = 4;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// The capture being made. Its files are gathered in memory (a capture is a few KiB), then
// written into a new directory beside DIR and renamed into place at the end, so that a capture
// is whole or absent: a failure on the way (a full disk) leaves nothing behind. Every file is
// made below the new directory's own descriptor, new (O_EXCL) and without following links.
class CaptureDirectory {
public:
    explicit CaptureDirectory(const std::string& where) : path(where) {
        // "DIR/" names the directory a link DIR leads to: the link itself is what is refused.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT)
                throw CaptureError("cannot use '" + path + "': " + ErrnoText(errno));
        } else if (!S_ISDIR(info.st_mode)) {
            throw CaptureError("'" + path + "' is not a directory (a link is not followed)");
        } else if (!IsEmpty()) {
            throw CaptureError("'" + path +
                               "' is not empty; a capture needs a new or empty "
                               "directory");
        }
    }
    CaptureDirectory(const CaptureDirectory&) = delete;
    CaptureDirectory& operator=(const CaptureDirectory&) = delete;

    // Adds a file at relative path (components separated by '/').
    void Write(const std::string& relative, const std::string& bytes) { files[relative] = bytes; }

    std::map<std::string, std::string>& Files() { return files; }

    // Writes every file into a new directory beside DIR, syncs it, and renames it to DIR.
    void Commit() {
        const std::string::size_type slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string staging = parent + "/." + name + ".capture-XXXXXX";
        if (::mkdtemp(staging.data()) == nullptr)
            throw CaptureError("cannot create a directory beside '" + path +
                               "': " + ErrnoText(errno));
        try {
            WriteInto(staging);
            if (::rename(staging.c_str(), path.c_str()) != 0) {
                const int error = errno;
                // An empty mount point cannot be replaced: the capture goes into a new
                // directory inside it.
                const std::string hint = error == EBUSY || error == EXDEV
                                             ? " (a mount point: name a new directory inside it)"
                                             : "";
                throw CaptureError("cannot put the capture in place at '" + path +
                                   "': " + ErrnoText(error) + hint + "; nothing was left behind");
            }
        } catch (const CaptureError&) {
            std::error_code ignored;
            std::filesystem::remove_all(staging, ignored);
            throw;
        }
        const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
    }

private:
    bool IsEmpty() const {
        DIR* reader = ::opendir(path.c_str());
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

    void WriteInto(const std::string& staging) const {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::chmod(staging.c_str(), 0755 & ~mask) != 0)
            throw CaptureError("cannot write '" + staging + "': " + ErrnoText(errno));
        const int root = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (root < 0)
            throw CaptureError("cannot write '" + staging + "': " + ErrnoText(errno));
        std::vector<int> folders = {root};
        const auto closeAll = [&folders] {
            for (int folder : folders)
                ::close(folder);
        };
        try {
            for (const auto& [relative, bytes] : files)
                WriteFile(root, relative, bytes, folders);
            for (int folder : folders) {
                if (::fsync(folder) != 0)
                    Fail(".", errno);
            }
        } catch (const CaptureError&) {
            closeAll();
            throw;
        }
        closeAll();
    }

    void WriteFile(int root, const std::string& relative, const std::string& bytes,
                   std::vector<int>& folders) const {
        int parent = root;
        std::string rest = relative;
        std::size_t slash = 0;
        while ((slash = rest.find('/')) != std::string::npos) {
            const std::string folder = rest.substr(0, slash);
            rest.erase(0, slash + 1);
            if (::mkdirat(parent, folder.c_str(), 0755) != 0 && errno != EEXIST)
                Fail(relative, errno);
            const int next =
                ::openat(parent, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                Fail(relative, errno);
            folders.push_back(next);
            parent = next;
        }
        const int file = ::openat(parent, rest.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file < 0)
            Fail(relative, errno);
        const bool written = ::WriteAll(file, bytes.data(), bytes.size()) && ::fsync(file) == 0;
        const int error = errno;
        if (::close(file) != 0 || !written)
            Fail(relative, written ? errno : error);
    }

    [[noreturn]] void Fail(const std::string& relative, int error) const {
        throw CaptureError("cannot write '" + path + "/" + relative + "': " + ErrnoText(error) +
                           "; nothing was left behind");
    }

    std::string path;
    std::map<std::string, std::string> files;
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
    const std::map<std::uint64_t, std::uint64_t>& All() const { return madeUp; }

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
        if (bigEndian)
            host_to_be32(value, at);
        else
            std::memcpy(at, &value, 4);
    }
    // The IEEE 1212 CRC of count quadlets from first.
    std::uint16_t Crc(std::size_t first, std::size_t count) const {
        std::vector<std::uint32_t> covered;
        for (std::size_t i = first; i < first + count; ++i)
            covered.push_back(Get(i));
        return ieee1212_crc16(covered.data(), covered.size());
    }

private:
    std::string& bytes;
    bool bigEndian;
};

// The blocks of a ROM whose CRC can be checked: the bus information block, and every directory
// and leaf reachable from the root directory, which the kernel reads at quadlet 5.
struct RomBlock {
    std::size_t header = 0;
    std::size_t length = 0; // the quadlets the CRC covers, after the header
    bool busInfo = false;
};

std::vector<RomBlock> RomBlocks(const RomQuadlets& rom) {
    std::vector<RomBlock> blocks;
    const std::size_t count = rom.Count();
    blocks.push_back({BUS_INFO_HEADER, bus_info_get_crc_length(rom.Get(BUS_INFO_HEADER)), true});
    std::vector<std::size_t> directories = {CONFIG_ROM_ROOT_DIRECTORY};
    std::set<std::size_t> seen = {CONFIG_ROM_ROOT_DIRECTORY};
    while (!directories.empty()) {
        const std::size_t directory = directories.back();
        directories.pop_back();
        if (directory >= count)
            continue;
        const std::size_t length = csr_block_get_length(rom.Get(directory));
        blocks.push_back({directory, length, false});
        for (std::size_t entry = directory + 1; entry <= directory + length && entry < count;
             ++entry) {
            const std::uint32_t value = rom.Get(entry);
            if (!csr_entry_points_to_block(value))
                continue;
            const std::uint64_t target = csr_entry_get_target(entry, value);
            if (target >= count || !seen.insert(static_cast<std::size_t>(target)).second)
                continue;
            if (csr_entry_get_type(value) == CSR_TYPE_DIRECTORY)
                directories.push_back(static_cast<std::size_t>(target));
            else
                blocks.push_back({static_cast<std::size_t>(target),
                                  csr_block_get_length(rom.Get(static_cast<std::size_t>(target))),
                                  false});
        }
    }
    return blocks;
}

bool RomBlockCrcRight(const RomQuadlets& rom, const RomBlock& block) {
    if (block.header + block.length >= rom.Count())
        return false;
    const std::uint32_t header = rom.Get(block.header);
    const std::uint16_t crc = block.busInfo ? bus_info_get_crc(header) : csr_block_get_crc(header);
    return rom.Crc(block.header + 1, block.length) == crc;
}

// What a GUID looks like in a file, and what its made-up one looks like there: big-endian (the
// bus's order), as two host-order quadlets (a ROM as the kernel keeps it), as a little-endian
// 64-bit number, and as 16 hex digits in either case.
using GuidSpelling = std::pair<std::string, std::string>;

std::vector<GuidSpelling> GuidSpellings(std::uint64_t guid, std::uint64_t madeUp) {
    const auto bigEndian = [](std::uint64_t value) {
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
        return bytes;
    };
    const auto hostQuadlets = [](std::uint64_t value) {
        const std::uint32_t quadlets[2] = {bus_info_guid_hi(value), bus_info_guid_lo(value)};
        return std::string(reinterpret_cast<const char*>(quadlets), sizeof quadlets);
    };
    const auto littleEndian = [](std::uint64_t value) {
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    };
    const auto upper = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    return {{bigEndian(guid), bigEndian(madeUp)},
            {hostQuadlets(guid), hostQuadlets(madeUp)},
            {littleEndian(guid), littleEndian(madeUp)},
            {Hex64(guid), Hex64(madeUp)},
            {upper(Hex64(guid)), upper(Hex64(madeUp))}};
}

// bytes with every spelling replaced, in one pass, so that a made-up GUID is never replaced
// again.
std::string ReplaceSpellings(const std::string& bytes, const std::vector<GuidSpelling>& spellings) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        bool replaced = false;
        for (const auto& [from, to] : spellings) {
            if (bytes.compare(at, from.size(), from) == 0) {
                out += to;
                at += from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += bytes[at++];
    }
    return out;
}

bool IsNodeAttribute(const std::string& relative, const char* attribute) {
    const std::string prefix = std::string(machinelayout::capturedNodeEntries) + "/";
    const std::string suffix = std::string("/") + attribute;
    return relative.rfind(prefix, 0) == 0 && relative.size() > prefix.size() + suffix.size() &&
           relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A ROM's quadlets in the order its file holds them: big-endian (as on the bus) or the host's
// (as the kernel keeps them), as the bus name "1394" says; nothing for no ROM.
std::optional<bool> RomIsBigEndian(std::string& bytes) {
    if (bytes.size() < std::size_t{BUS_INFO_GUID_LO + 1} * 4)
        return std::nullopt;
    for (bool bigEndian : {true, false}) {
        if (RomQuadlets(bytes, bigEndian).Get(BUS_INFO_BUS_NAME) == BUS_INFO_BUS_NAME_1394)
            return bigEndian;
    }
    return std::nullopt;
}

// Every GUID the files of a capture name: the device list's GUID[...], each guid attribute
// (however it is spaced) and each configuration ROM's bus information block.
void CollectGuids(std::map<std::string, std::string>& files, GuidAnonymizer& guids) {
    for (auto& [relative, bytes] : files) {
        std::uint64_t guid = 0;
        if (relative == machinelayout::capturedDeviceList) {
            static const std::string opening = "GUID[";
            for (std::size_t at = bytes.find(opening); at != std::string::npos;
                 at = bytes.find(opening, at + 1)) {
                const std::size_t digits = at + opening.size();
                const std::size_t closing = bytes.find(']', digits);
                if (closing != std::string::npos &&
                    ParseHex64(bytes.substr(digits, closing - digits), guid))
                    guids.Replace(guid);
            }
        } else if (IsNodeAttribute(relative, machinelayout::nodeGuid)) {
            const std::size_t first = bytes.find_first_not_of(" \t\r\n");
            const std::size_t last = bytes.find_last_not_of(" \t\r\n");
            if (first == std::string::npos)
                continue;
            std::string digits = bytes.substr(first, last - first + 1);
            if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
                digits.erase(0, 2);
            if (ParseHex64(digits, guid))
                guids.Replace(guid);
        } else if (IsNodeAttribute(relative, machinelayout::nodeConfigRom)) {
            const std::optional<bool> bigEndian = RomIsBigEndian(bytes);
            if (!bigEndian)
                continue;
            const RomQuadlets rom(bytes, *bigEndian);
            guids.Replace(bus_info_get_guid(rom.Get(BUS_INFO_GUID_HI), rom.Get(BUS_INFO_GUID_LO)));
        }
    }
}

// Replaces every GUID of the bus wherever a file of the capture holds it (the guid attribute,
// the device list, a ROM's bus information block, its Node_Unique_Id leaf or any other) by
// its made-up one. A ROM block whose CRC was right gets its CRC computed again; one that was
// wrong stays wrong, as its test saw it.
void AnonymizeFiles(std::map<std::string, std::string>& files, GuidAnonymizer& guids) {
    CollectGuids(files, guids);
    std::vector<GuidSpelling> spellings;
    for (const auto& [guid, madeUp] : guids.All()) {
        for (GuidSpelling& spelling : GuidSpellings(guid, madeUp))
            spellings.push_back(std::move(spelling));
    }
    for (auto& [relative, bytes] : files) {
        std::optional<bool> bigEndian;
        std::vector<RomBlock> right;
        if (IsNodeAttribute(relative, machinelayout::nodeConfigRom)) {
            bigEndian = RomIsBigEndian(bytes);
            if (bigEndian) {
                const RomQuadlets rom(bytes, *bigEndian);
                for (const RomBlock& block : RomBlocks(rom)) {
                    if (RomBlockCrcRight(rom, block))
                        right.push_back(block);
                }
            }
        }
        bytes = ReplaceSpellings(bytes, spellings);
        if (!bigEndian)
            continue;
        RomQuadlets rom(bytes, *bigEndian);
        for (const RomBlock& block : right) {
            const std::uint32_t header = rom.Get(block.header);
            const std::uint16_t crc = rom.Crc(block.header + 1, block.length);
            rom.Set(block.header,
                    block.busInfo ? bus_info_set_crc(header, crc) : csr_block_set_crc(header, crc));
        }
    }
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return "";
    return resolved;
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
        if (guids.Enabled()) {
            const std::map<std::string, std::string> before = directory.Files();
            AnonymizeFiles(directory.Files(), guids);
            AnonymizeReadAnswers(before, directory.Files());
        }
        WriteReadme();
        directory.Commit();
        return summary;
    }

private:
    void Missing(const std::string& what) { summary.missing.push_back(what); }
    void Refused(const std::string& what) { summary.refused.push_back(what); }
    std::string SysfsRoot() { return RealPath(backend.MapPath(layout::liveSysfsRoot)); }

    // A kernel file of the machine, read through the backend as the component reads it: only a
    // regular file, without waiting, at most limit bytes (a captured machine has checked its
    // files already). Nothing, and the reason noted, where it cannot be read or is longer.
    std::optional<std::string> ReadKernelFile(const std::string& livePath, std::size_t limit,
                                              const std::string& what) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = backend.ReadKernelFile(livePath, limit + 1);
        } catch (const OrvError& error) {
            Missing(what + ": " + error.what());
            return std::nullopt;
        }
        if (bytes.size() > limit) {
            Refused(what + strprintf(": more than the %zu bytes a file of its kind holds", limit));
            return std::nullopt;
        }
        return std::string(bytes.begin(), bytes.end());
    }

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
        directory.Write(layout::capturedPciDump, listing);
    }

    void CaptureDeviceList() {
        const std::optional<std::string> read =
            ReadKernelFile(layout::liveDeviceList, layout::deviceListReadLimit,
                           std::string(layout::liveDeviceList) + " (the old kernels' device list)");
        if (!read)
            return;
        const std::string& list = *read;
        directory.Write(layout::capturedDeviceList, list);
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
            files[std::string(layout::capturedMemory) + "/" + HexAddress(start) +
                  layout::capturedMemorySuffix] = bytes;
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
            directory.Write(std::string(layout::capturedMemory) + "/.keep",
                            ""); // memory was readable, merely held nothing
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
        const std::string entries = backend.MapPath(layout::liveNodeEntries);
        DIR* reader = ::opendir(entries.c_str());
        if (reader == nullptr) {
            Missing(std::string(layout::liveNodeEntries) +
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
        const std::string root = RealPath(backend.MapPath(layout::liveSysfsRoot));
        for (unsigned number : numbers) {
            const std::string name = "fw" + std::to_string(number);
            const std::string devicePath =
                layout::liveCharacterDevicePrefix + std::to_string(number);
            const std::string live = std::string(layout::liveNodeEntries) + "/" + name;
            const std::string resolved = RealPath(backend.MapPath(live));
            if (root.empty() || resolved.rfind(root + "/", 0) != 0) {
                Refused(live + ": it does not resolve inside sysfs, so it is not read");
                continue;
            }
            const std::optional<bool> isLocal = CaptureNodeEntry(
                live, resolved, std::string(layout::capturedNodeEntries) + "/" + name + "/");
            CaptureNodeUnits(name);
            ++summary.nodeEntries;
            const std::optional<bool> eventLocal =
                CaptureBusResetEvent(devicePath, std::string(layout::capturedDevices) + "/" + name +
                                                     "/" + layout::capturedBusReset);
            CaptureMotion(devicePath, std::string(layout::capturedDevices) + "/" + name + "/",
                          isLocal.value_or(eventLocal.value_or(false)));
            // A kernel without is_local names the local node only in its bus reset event, as
            // the discovery reads it.
            if (!isLocal.value_or(eventLocal.value_or(false)))
                continue;
            // One map per card: each local node's, beside its bus reset event.
            CaptureTopologyMap(devicePath, std::string(layout::capturedDevices) + "/" + name + "/" +
                                               layout::capturedNodeTopologyMap);
        }
    }

    // What tells what a node is: its model_name and its unit entries fwN.M with their
    // specifier_id, version and model_name, each a plain folder. A node or unit that names no
    // model has no model_name, so an absent one is not missing.
    void CaptureNodeUnits(const std::string& name) {
        const std::string target = std::string(layout::capturedNodeEntries) + "/";
        const std::string entries = std::string(layout::liveNodeEntries) + "/";
        CaptureOptionalAttributes(entries + name, target + name + "/", {"model_name"});
        DIR* reader = ::opendir(backend.MapPath(layout::liveNodeEntries).c_str());
        if (reader == nullptr)
            return;
        std::vector<std::string> units;
        const std::string prefix = name + ".";
        while (const dirent* entry = ::readdir(reader)) {
            const std::string unit = entry->d_name;
            if (unit.size() > prefix.size() && unit.size() < prefix.size() + 10 &&
                unit.rfind(prefix, 0) == 0 &&
                std::all_of(unit.begin() + static_cast<std::ptrdiff_t>(prefix.size()), unit.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                units.push_back(unit);
        }
        ::closedir(reader);
        std::sort(units.begin(), units.end());
        for (const std::string& unit : units) {
            const std::string live = entries + unit;
            const std::string resolved = RealPath(backend.MapPath(live));
            if (resolved.rfind(SysfsRoot() + "/", 0) != 0) {
                Refused(live + ": it does not resolve inside sysfs, so it is not read");
                continue;
            }
            CaptureOptionalAttributes(live, target + unit + "/",
                                      {"specifier_id", "version", "model_name"});
        }
    }

    // Copies those of the entry's text attributes that are there, as the component reads them:
    // only what resolves inside sysfs, up to an attribute's read limit.
    void CaptureOptionalAttributes(const std::string& live, const std::string& target,
                                   std::initializer_list<const char*> attributes) {
        for (const char* attribute : attributes) {
            const std::string path = live + "/" + attribute;
            const std::string where = RealPath(backend.MapPath(path));
            if (where.empty())
                continue; // the kernel shows no such attribute here
            if (where.rfind(SysfsRoot() + "/", 0) != 0) {
                Refused(path + ": it does not resolve inside sysfs, so it is not read");
                continue;
            }
            const std::optional<std::string> contents =
                ReadKernelFile(path, layout::attributeReadLimit, path);
            if (contents)
                directory.Write(target + attribute, *contents);
        }
    }

    // Copies the entry's attributes; what its is_local says, nothing where it has none.
    std::optional<bool> CaptureNodeEntry(const std::string& live, const std::string& resolved,
                                         const std::string& target) {
        std::optional<bool> isLocal;
        const std::pair<const char*, std::size_t> attributes[] = {
            {layout::nodeVendorName, layout::attributeReadLimit},
            {layout::nodeIsLocal, layout::attributeReadLimit},
            {layout::nodeGuid, layout::attributeReadLimit},
            {layout::nodeConfigRom, layout::configRomReadLimit},
        };
        for (const auto& [attribute, limit] : attributes) {
            const std::string path = live + "/" + attribute;
            // Only what resolves inside sysfs, as the component reads it.
            const std::string where = RealPath(backend.MapPath(path));
            if (!where.empty() && where.rfind(SysfsRoot() + "/", 0) != 0) {
                Refused(path + ": it does not resolve inside sysfs, so it is not read");
                continue;
            }
            const std::optional<std::string> contents = ReadKernelFile(path, limit, path);
            if (!contents)
                continue;
            if (std::string(attribute) == layout::nodeIsLocal)
                isLocal = contents->substr(0, contents->find_first_of("\r\n")) == "1";
            directory.Write(target + attribute, *contents);
        }
        const std::string address = NodePciAddress(live, resolved);
        if (address.empty())
            Missing(live + "/pci-address: no PCI function names the node's card");
        else
            directory.Write(target + layout::nodePciAddress, address + "\n");
        return isLocal;
    }

    // The PCI function of the node's card: a captured pci-address file, else the last PCI
    // address in the entry's resolved path or in its device link's.
    std::string NodePciAddress(const std::string& live, const std::string& resolved) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = backend.ReadKernelFile(live + "/" + layout::nodePciAddress,
                                           layout::attributeReadLimit);
        } catch (const OrvError&) {
            bytes.clear(); // a live entry has none: its path names the address
        }
        const std::string contents(bytes.begin(), bytes.end());
        std::string first = contents.substr(0, contents.find_first_of("\r\n"));
        if (IsPciAddressName(first))
            return first;
        std::string address = LastPciAddressComponent(resolved);
        if (address.empty())
            address = LastPciAddressComponent(RealPath(resolved + "/" + layout::nodeDeviceLink));
        return address;
    }

    // dev/fwN/bus-reset.bin: the bus reset event that FW_CDEV_IOC_GET_INFO answers on the
    // node's character device, as the 36 bytes of the event's fields; it ties the node to its
    // phy ID. What the component does not ask of it (the bus manager's, IRM's and root's IDs)
    // is written 0. Answers whether the event names the node local; nothing where no event
    // came.
    // dev/fwN/reads.txt, always, and with --watch the local node's dev/fwN/bus-resets.txt
    // (fwformat/watch_record.h), through the node sessions the tests use.
    void CaptureMotion(const std::string& devicePath, const std::string& target, bool local) {
        try {
            directory.Write(target + readAnswersFileName, CaptureReadAnswers(backend, devicePath));
        } catch (const OrvError& error) {
            Missing("the reads of " + devicePath + ": " + error.what());
        }
        if (!local || options.watchSeconds <= 0)
            return;
        try {
            std::printf("%s\n", Say("Watching the bus through {1} for {2} s",
                                    {devicePath, std::to_string(options.watchSeconds)})
                                    .c_str());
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

    // The recorded answers to ROM reads become what the anonymised config_rom holds there (the
    // GUID, and the header whose CRC was computed again), so that the replay compares equal.
    static void AnonymizeReadAnswers(const std::map<std::string, std::string>& before,
                                     std::map<std::string, std::string>& files) {
        const std::string prefix = std::string(layout::capturedDevices) + "/";
        const std::string suffix = std::string("/") + readAnswersFileName;
        for (auto& [relative, text] : files) {
            // dev/fwN/reads.txt: N names the node entry whose ROM the reads answered.
            if (relative.size() <= prefix.size() + suffix.size() ||
                relative.compare(0, prefix.size(), prefix) != 0 ||
                relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string node =
                relative.substr(prefix.size(), relative.size() - prefix.size() - suffix.size());
            const std::string rom =
                std::string(layout::capturedNodeEntries) + "/" + node + "/" + layout::nodeConfigRom;
            const auto was = before.find(rom);
            const auto now = files.find(rom);
            if (was == before.end() || now == files.end())
                continue;
            std::string original = was->second;
            std::string anonymized = now->second;
            const std::optional<bool> bigEndian = RomIsBigEndian(original);
            if (!bigEndian)
                continue;
            const RomQuadlets from(original, *bigEndian);
            const RomQuadlets to(anonymized, *bigEndian);
            text = RewriteReadAnswers(text, [&](unsigned index, std::uint32_t quadlet) {
                if (index >= from.Count() || index >= to.Count() || from.Get(index) != quadlet)
                    return quadlet;
                return to.Get(index);
            });
        }
    }

    std::optional<bool> CaptureBusResetEvent(const std::string& devicePath,
                                             const std::string& target) {
        try {
            const FirewireBusState state = backend.GetFirewireBusState(devicePath);
            fw_cdev_event_bus_reset event{};
            event.type = FW_CDEV_EVENT_BUS_RESET;
            event.node_id = state.nodeId;
            event.local_node_id = state.localNodeId;
            event.generation = state.generation;
            static_assert(sizeof event >= layout::busResetEventBytes, "the event holds its fields");
            directory.Write(target, std::string(reinterpret_cast<const char*>(&event),
                                                layout::busResetEventBytes));
            return state.nodeId == state.localNodeId;
        } catch (const OrvError& error) {
            Missing("the bus reset event of " + devicePath + ": " + error.what());
        }
        return std::nullopt;
    }

    // dev/fwN/topology-map.bin: the local node's TOPOLOGY_MAP as block reads, its header and
    // generation first, for the length, then the whole map (at most its 1 KiB of CSR space);
    // what the node answered is written, short or not. A bus reset under the reads (the request
    // overtaken, or a whole map whose header or generation is not the one read first) makes
    // the attempt again, as the port count test does.
    void CaptureTopologyMap(const std::string& devicePath, const std::string& target) {
        const std::uint64_t offset = CSR_REGISTER_BASE + CSR_TOPOLOGY_MAP;
        constexpr std::size_t headLength = std::size_t{TOPOLOGY_MAP_GENERATION + 1} * 4;
        for (unsigned attempt = 1;; ++attempt) {
            const bool last = attempt == TOPOLOGY_MAP_READ_ATTEMPTS;
            try {
                const std::vector<std::uint8_t> head =
                    backend.FirewireReadBlock(devicePath, offset, headLength);
                std::vector<std::uint8_t> map = head;
                if (head.size() >= 4) {
                    const unsigned quadlets =
                        std::min(1 + topology_map_get_length(be32_to_host(head.data())),
                                 TOPOLOGY_MAP_MAX_QUADLETS);
                    if (std::size_t{quadlets} * 4 > head.size())
                        map = backend.FirewireReadBlock(devicePath, offset,
                                                        std::size_t{quadlets} * 4);
                }
                const bool settled = head.size() < headLength || map.size() < headLength ||
                                     std::equal(head.begin(), head.end(), map.begin());
                if (settled || last) {
                    if (!settled)
                        Missing(strprintf("the topology map through %s changed under each of %u "
                                          "attempts; the last one is kept",
                                          devicePath.c_str(), attempt));
                    directory.Write(target, std::string(map.begin(), map.end()));
                    return;
                }
            } catch (const FirewireBusReset& reset) {
                if (last) {
                    Missing("the topology map through " + devicePath + ": " + reset.what());
                    return;
                }
            } catch (const OrvError& error) {
                Missing("the topology map through " + devicePath + ": " + error.what());
                return;
            }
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
        if (!summary.refused.empty()) {
            text << "\n## What was refused and not copied\n\n";
            for (const std::string& line : summary.refused)
                text << "- " << line << "\n";
        }
        directory.Write(layout::capturedReadme, text.str());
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

int RunCaptureCommand(const CaptureOptions& options) {
    try {
        std::shared_ptr<HardwareBackend> backend =
            options.machine.empty() ? CreateLiveBackend() : CreateReplayBackend(options.machine);
        const CaptureSummary summary = CaptureMachine(*backend, options);
        // Each count with its own plural, as the user's language forms it.
        const std::string controllers =
            SayN("{1} OHCI controller", "{1} OHCI controllers", summary.controllers,
                 {std::to_string(summary.controllers)});
        const std::string entries =
            SayN("{1} sysfs node entry", "{1} sysfs node entries", summary.nodeEntries,
                 {std::to_string(summary.nodeEntries)});
        const std::string nodes =
            SayN("{1} device list node", "{1} device list nodes", summary.deviceListNodes,
                 {std::to_string(summary.deviceListNodes)});
        std::printf("%s\n", Say("Captured {1}, {2} and {3} into {4}",
                                {controllers, entries, nodes, options.directory})
                                .c_str());
        for (const std::string& line : summary.missing)
            std::printf("  %s\n", Say("not read: {1}", {line}).c_str());
        for (const std::string& line : summary.refused)
            std::printf("  %s\n", Say("refused: {1}", {line}).c_str());
        if (summary.controllers == 0 && summary.NothingFound())
            return exitNothingTested; // no FireWire: nothing to test
        return exitPassed;
    } catch (const CaptureError& error) {
        std::fprintf(stderr, "tchost: %s\n", Say("capture: {1}", {error.what()}).c_str());
        return exitUsage; // DIR or SRC cannot be used, as tchost says of its other outputs
    } catch (const OrvError& error) {
        std::fprintf(stderr, "tchost: %s\n", Say("capture: {1}", {error.what()}).c_str());
        return exitUsage; // DIR or SRC cannot be used, as tchost says of its other outputs
    }
}

} // namespace tchost
