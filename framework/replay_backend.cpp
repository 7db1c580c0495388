/*
 * Answers hardware requests from files in a captured machine's directory. Construction does all
 * the refusing up front: it opens the directory, checks the files, opens the PCI dump and indexes
 * the memory files by start address. Later calls rely on that index being sorted, free of overlaps
 * and unchanged in its keys. Physical reads go through Serve, which loads file contents on first
 * use under a mutex. FireWire calls first turn a device path into a captured node's number, then
 * read that node's files. Live paths pass through MapPath, and counters record the work done.
 */
#include "framework/replay_backend.h"

#include "framework/directory_reader.h"
#include "framework/errors.h"
#include "framework/firewire_cdev.h"
#include "framework/machine_directory.h"
#include "framework/pci_bus.h"
#include "framework/replay_events.h"
#include "framework/resolved_path.h"
#include "framework/strings.h"
#include "fwformat/local_node.h"
#include "fwformat/machine_layout.h"
#include "fwformat/topology_map.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <dirent.h>
#include <linux/firewire-cdev.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace layout = machinelayout;

// The local node's TOPOLOGY_MAP register range in CSR space (IEEE 1394): 256 quadlets.
constexpr std::uint64_t topologyMapStart = CSR_REGISTER_BASE + CSR_TOPOLOGY_MAP;
// The end constant is exclusive, so the difference is the size in bytes: 256 quadlets of 4 bytes,
// 1024.
constexpr std::uint64_t topologyMapSize = CSR_TOPOLOGY_MAP_END - CSR_TOPOLOGY_MAP;

std::string ErrnoText(int error) {
    char buffer[256];
    // The GNU strerror_r may return a static string and leave the buffer untouched, so its return
    // value is used. The conversion to std::string copies the text before the buffer goes away.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string Hex(std::uint64_t value) {
    return strprintf("0x%llx", static_cast<unsigned long long>(value));
}

// Never returning lets callers go on after a failed check without an else branch.
[[noreturn]] void FailFirewire(const std::string& devicePath, const std::string& reason) {
    throw OrvError(firewireRequestFailedKey, devicePath + ": " + reason, "");
}

[[noreturn]] void FailMemory(std::uint64_t address, std::size_t count, const std::string& reason) {
    throw OrvError(physicalMemoryUnreadableKey,
                   Hex(address) + strprintf(" (%zu bytes): ", count) + reason, "");
}

bool StartsWith(const std::string& text, const char* prefix) {
    // compare() cuts the range at the end of the text, so a text shorter than the prefix simply
    // differs.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Compares whole components, so "/sys/../etc" matches but "/sys/a..b" does not.
bool HasParentComponent(const std::string& path) {
    std::size_t start = 0;
    // The bound includes size() so that the component after the last slash is looked at too. With
    // no slash left, end becomes size() and start steps past it, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// "fd6ff000.bin" gives 0xfd6ff000; false for a name that is not 1 to 16 hex digits and ".bin".
bool ParseMemoryFileName(const std::string& name, std::uint64_t& address) {
    const std::string suffix = layout::capturedMemorySuffix;
    // The first test refuses a bare suffix and keeps the subtraction in the third from wrapping.
    // Sixteen digits fill 64 bits exactly, so the shifts below lose nothing.
    if (name.size() <= suffix.size() || name.size() > 16 + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < name.size() - suffix.size(); ++i) {
        const char c = name[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 0x1f.
        value = value << 4 | digit;
    }
    // Written only once the whole name has parsed, so a refused name leaves the caller's value
    // alone.
    address = value;
    return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The length test must come first: for a shorter text the subtraction would wrap and compare()
    // would throw std::out_of_range.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// The directory member is initialized from machine, so machine must stay declared before it in the
// class.
ReplayBackend::ReplayBackend(const std::string& path) : machine(path), directory(machine.Path()) {
    {
        DirectoryReader reader(directory);
        if (reader.Handle() == nullptr)
            throw OrvError(capturedMachineUnreadableKey, directory + ": " + ErrnoText(errno), "");
    }
    // The checks must precede the next two steps, which open the files that were checked.
    CheckCapturedFiles();
    pci = std::make_unique<PciBus>(directory + "/" + layout::capturedPciDump);
    IndexMemoryFiles();
}

// Every file the component may read, looked at before anything is read: a machine that holds
// one that must not be read (a link out of it, a FIFO, a device, a file beyond its kind's
// limit) is refused whole, at once, instead of failing or hanging somewhere later.
void ReplayBackend::CheckCapturedFiles() const {
    // The node entries must resolve inside the captured sysfs/, so sysfs/ itself must be the
    // directory's own: a link to /sys would answer with this machine's nodes.
    const std::string sysfs = directory + "/" + layout::capturedSysfs;
    const std::string ownSysfs = machine.Root() + "/" + layout::capturedSysfs;
    // A capture without sysfs/ passes. One that has it must resolve to exactly the folder under
    // Root(), which is what the node entries are compared with below.
    if (access(sysfs.c_str(), F_OK) == 0 && ResolvedPath(sysfs) != ownSysfs)
        throw OrvError(
            capturedMachineUnreadableKey,
            sysfs + ": it resolves outside the captured machine, to " + ResolvedPath(sysfs), "");
    machine.Check(layout::capturedDeviceList, layout::deviceListReadLimit);
    machine.Check(layout::capturedPciDump, layout::pciDumpReadLimit);
    machine.Check(layout::capturedTopologyMap, layout::topologyMapReadLimit);
    ForEachEntry(layout::capturedDevices, [this](const std::string& name) {
        // Entries are tested under the name they have on a live machine: "fw0" is tried as
        // "/dev/fw0". Others are passed over, as no FireWire call can reach them.
        if (!IsFirewireDeviceName(std::string("/dev/") + name))
            return;
        const std::string node = std::string(layout::capturedDevices) + "/" + name + "/";
        machine.Check(node + layout::capturedBusReset, layout::busResetEventBytes);
        machine.Check(node + layout::capturedNodeTopologyMap, layout::topologyMapReadLimit);
    });
    ForEachEntry(layout::capturedNodeEntries, [this, &ownSysfs](const std::string& name) {
        const std::string relative = std::string(layout::capturedNodeEntries) + "/" + name;
        // An entry that leads out of sysfs is left out by the discovery, never read.
        const std::string resolved = ResolvedPath(directory + "/" + relative);
        // The slash is part of the comparison, so that a sibling such as "sysfs2" does not count
        // as inside "sysfs". An entry with no resolved path fails it as well.
        if (resolved.compare(0, ownSysfs.size() + 1, ownSysfs + "/") != 0)
            return;
        const std::pair<const char*, std::size_t> attributes[] = {
            {layout::nodeVendorName, layout::attributeReadLimit},
            {layout::nodeIsLocal, layout::attributeReadLimit},
            {layout::nodeGuid, layout::attributeReadLimit},
            {layout::nodePciAddress, layout::attributeReadLimit},
            {layout::nodeConfigRom, layout::configRomReadLimit},
        };
        for (const auto& [attribute, limit] : attributes)
            machine.Check(relative + "/" + attribute, limit, MachineDirectory::Within::Sysfs);
    });
}

// Each name in the folder relative (but "." and ".."); nothing where there is no such folder.
void ReplayBackend::ForEachEntry(const std::string& relative,
                                 const std::function<void(const std::string&)>& visit) const {
    DirectoryReader reader(directory + "/" + relative);
    if (reader.Handle() == nullptr)
        return;
    // The name is copied into a string before the visit because the next readdir() may overwrite
    // the entry.
    while (const dirent* entry = readdir(reader.Handle())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            visit(name);
    }
}

// Defined here, where PciBus is complete; the header only declares it, and destroying the
// unique_ptr needs the full type.
ReplayBackend::~ReplayBackend() = default;

// Records where each file starts and how long it is, without reading contents; Load does that on
// demand. When it returns, every entry has a nonzero size, ends within the address space and
// overlaps no other, which Serve's arithmetic depends on.
void ReplayBackend::IndexMemoryFiles() {
    const std::string memoryDirectory = directory + "/" + layout::capturedMemory;
    DirectoryReader reader(memoryDirectory);
    if (reader.Handle() == nullptr) {
        // Only a missing folder means a capture without memory. A folder that exists but cannot be
        // opened fails construction, so that it is not mistaken for a refusal by the kernel.
        if (errno == ENOENT) {
            memoryCaptured = false; // as a machine whose kernel refuses /dev/mem
            return;
        }
        throw OrvError(capturedMachineUnreadableKey, memoryDirectory + ": " + ErrnoText(errno), "");
    }
    while (dirent* entry = readdir(reader.Handle())) {
        const std::string name = entry->d_name;
        // The suffix decides how strict to be: "notes.txt" is ignored, while "notes.bin" claims to
        // be a capture and is refused for its name.
        if (!EndsWith(name, layout::capturedMemorySuffix))
            continue; // notes beside the captures
        std::string filePath = memoryDirectory;
        filePath += '/';
        filePath += name;
        std::uint64_t address = 0;
        if (!ParseMemoryFileName(name, address))
            throw OrvError(capturedMachineUnreadableKey,
                           filePath + ": the name is not a hexadecimal address", "");
        MemoryFile file;
        file.relative = std::string(layout::capturedMemory) + "/" + name;
        file.path = filePath;
        file.size = machine.Check(file.relative, layout::memoryFileReadLimit).value_or(0);
        // An empty file covers no address, and the size - 1 used below and in Serve would wrap for
        // it.
        if (file.size == 0)
            continue;
        // Compares distances, since address + size could overflow. At 0xfffffffffffffff0 a file of
        // 16 bytes just fits (15 is not above 15), and one of 17 is refused.
        if (file.size - 1 > UINT64_MAX - address)
            throw OrvError(capturedMachineUnreadableKey,
                           filePath + ": runs past the end of the address space", "");
        // Two names of one address (1000.bin, 01000.bin) would make the answer depend on the
        // order the directory lists them in.
        const auto [kept, added] = memoryFiles.emplace(address, std::move(file));
        // On a duplicate, kept points to the entry already there. The message uses filePath
        // because emplace() may have moved from file even though nothing was added.
        if (!added)
            throw OrvError(capturedMachineUnreadableKey,
                           filePath + " names the same address as " + kept->second.path, "");
    }

    // Overlapping files would make a read's answer depend on which file is asked.
    const MemoryFile* previous = nullptr;
    // The last address covered, not one past it, so that a file reaching the top of the address
    // space does not wrap to 0.
    std::uint64_t previousEnd = 0;
    // The map is sorted by start address, so comparing neighbours is enough. After a file of
    // 0x1000 bytes at 0x1000 the end is 0x1fff: a next file at 0x2000 is accepted, one at 0x1fff
    // overlaps.
    for (const auto& [address, file] : memoryFiles) {
        if (previous != nullptr && address <= previousEnd)
            throw OrvError(capturedMachineUnreadableKey, file.path + " overlaps " + previous->path,
                           "");
        previous = &file;
        previousEnd = address + (file.size - 1);
    }
}

// Reads a file's contents once and keeps them for the life of the backend. Serve calls it with
// memoryMutex held, which is what protects the loaded flag and the bytes.
const ReplayBackend::MemoryFile& ReplayBackend::Load(std::uint64_t address, MemoryFile& file) {
    if (file.loaded)
        return file;
    const std::optional<std::string> bytes =
        machine.Read(file.relative, layout::memoryFileReadLimit);
    // Serve works out coverage and copy lengths from the indexed size, so a file that has since
    // grown or shrunk must fail here rather than be copied from.
    if (!bytes || bytes->size() != file.size)
        FailMemory(address, static_cast<std::size_t>(file.size),
                   file.path + " cannot be read whole");
    file.bytes.assign(bytes->begin(), bytes->end());
    // Set last, so a load that failed is tried again by the next read.
    file.loaded = true;
    return file;
}

// Throws a type of its own, which lets a caller tell a machine that gives no memory at all from an
// address that was not captured.
void ReplayBackend::CheckMemoryCaptured(std::uint64_t address, std::size_t count) const {
    if (!memoryCaptured)
        throw PhysicalMemoryRefused(Hex(address) + strprintf(" (%zu bytes): ", count) +
                                    "the machine was captured without physical memory");
}

// Copies a range that may span several adjoining files. A first walk over the index proves there
// is no gap, a second copies piece by piece. Take files at 0x1000 (0x1000 bytes) and 0x2000 (0x800
// bytes): 32 bytes from 0x1ff0 end at 0x200f, so the first walk steps from 0x1fff to 0x2000 and
// stops in the second file, and the copy takes 16 bytes from each.
void ReplayBackend::Serve(void* destination, std::uint64_t address, std::size_t count) {
    // An empty read succeeds even without captured memory, and returning here keeps count - 1 from
    // wrapping below.
    if (count == 0)
        return;
    if (count - 1 > UINT64_MAX - address)
        FailMemory(address, count, "runs past the end of the address space");
    CheckMemoryCaptured(address, count);

    // Held through both walks, because loading on first use changes entries that other threads may
    // be reading.
    std::lock_guard<std::mutex> lock(memoryMutex);
    // First make sure the files cover the whole range, so that a failed read writes nothing.
    const std::uint64_t last = address + (count - 1);
    std::uint64_t position = address;
    while (true) {
        // upper_bound() gives the first file starting beyond position, so the one before it is the
        // only one that can hold position. If there is none before it, position lies below every
        // capture.
        auto it = memoryFiles.upper_bound(position);
        if (it == memoryFiles.begin())
            FailMemory(address, count, "nothing captured at " + Hex(position));
        --it;
        const std::uint64_t fileLast = it->first + (it->second.size - 1);
        if (position > fileLast)
            FailMemory(address, count, "nothing captured at " + Hex(position));
        // Leaving before the increment matters for a file that ends at the highest address, where
        // fileLast + 1 would wrap to 0.
        if (fileLast >= last)
            break;
        position = fileLast + 1;
    }

    auto* out = static_cast<unsigned char*>(destination);
    position = address;
    std::size_t remaining = count;
    while (remaining > 0) {
        // Stepping back is valid without a test, as the first walk found a file for each position
        // reached here.
        auto it = std::prev(memoryFiles.upper_bound(position));
        const MemoryFile& file = Load(it->first, it->second);
        const std::uint64_t offset = position - it->first;
        const std::uint64_t available = file.size - offset;
        // The comparison is made in 64 bits and only the smaller value is narrowed, so a large
        // file cannot be cut to a wrong length.
        const std::size_t n =
            available < remaining ? static_cast<std::size_t>(available) : remaining;
        std::memcpy(out, file.bytes.data() + offset, n);
        out += n;
        position += n;
        remaining -= n;
    }
    // Counted once for the whole read, and only when it has succeeded.
    bytesRead += count;
}

std::uint32_t ReplayBackend::PciConfigRead32(const PciAddress& address, std::uint8_t reg) {
    const std::uint32_t value = pci->ReadConfig32(address, reg);
    // Counted after the read, so one that throws leaves the counter as it was.
    ++pciWordsRead;
    return value;
}

std::vector<PciFunctionInfo> ReplayBackend::ListPciFunctions() {
    return pci->ListFunctions();
}

void ReplayBackend::CopyPhysicalMemory(void* destination, std::uint64_t address,
                                       std::size_t count) {
    Serve(destination, address, count);
}

std::uint32_t ReplayBackend::ReadPhysical32(std::uint64_t address) {
    std::uint32_t value = 0;
    // Tested before anything else, so a misaligned address gets this error even on a capture
    // without memory.
    if (address % sizeof value != 0)
        FailMemory(address, sizeof value, "not aligned to 4 bytes");
    CheckMemoryCaptured(address, sizeof value);
    // The files hold memory as the machine's bytes; this machine reads them in its own order,
    // as a load from the live register would.
    Serve(&value, address, sizeof value);
    // Serve has counted the bytes already: one register read adds 4 to BytesRead and 1 to
    // RegisterReads.
    ++registerReads;
    return value;
}

int ReplayBackend::IsFactory() {
    // Only the file's existence counts; its contents are not looked at.
    return access((directory + "/" + layout::capturedFactory).c_str(), F_OK) == 0;
}

int ReplayBackend::IsDiagsCD() {
    return access((directory + "/" + layout::capturedDiagsCd).c_str(), F_OK) == 0;
}

// Does not fail for a path it cannot map. It returns a name that captures do not use, so the
// caller's own attempt to open it fails as for a missing file.
std::string ReplayBackend::MapPath(const std::string& livePath) {
    std::string notCaptured = directory + "/" + layout::notCaptured;
    // Must come before the prefix tests, which "/sys/../etc/x" would pass.
    if (HasParentComponent(livePath))
        return notCaptured;
    if (livePath == layout::liveDeviceList)
        return directory + "/" + layout::capturedDeviceList;
    // The slash that ends the root is kept by the - 1, so "/sys/bus/x" becomes "/bus/x" appended
    // to the captured sysfs folder.
    if (StartsWith(livePath, layout::liveSysfsRoot))
        return directory + "/" + layout::capturedSysfs +
               livePath.substr(std::strlen(layout::liveSysfsRoot) - 1);
    // The live path is appended whole: "/dev/fw0" is looked for as dev/fw0 inside the directory.
    if (StartsWith(livePath, layout::liveCharacterDevicePrefix))
        return directory + livePath;
    return notCaptured;
}

// The gate for the three public FireWire calls: a path gets through only if it has the form of a
// device name and its node entry was captured. The number stays text, as it is only used to build
// paths.
std::string ReplayBackend::CapturedNodeNumber(const std::string& devicePath) const {
    // "/dev/fw" and a number: the node entry of that number in the captured sysfs.
    if (!IsFirewireDeviceName(devicePath))
        FailFirewire(devicePath, "not a FireWire character device");
    std::string number = devicePath.substr(std::strlen(layout::liveCharacterDevicePrefix));
    struct stat status {};
    // stat() follows links, so an entry whose target was not captured counts as no such device.
    if (stat((directory + "/" + layout::capturedNodeEntries + "/fw" + number).c_str(), &status) !=
        0)
        FailFirewire(devicePath, ErrnoText(ENOENT));
    return number;
}

// Has three outcomes: false when the file is absent, which callers treat differently, an exception
// when it has the wrong size, and true with state filled in. In the first two cases state is left
// untouched.
bool ReplayBackend::ReadCapturedBusState(const std::string& number, FirewireBusState& state) const {
    const std::string relative =
        std::string(layout::capturedDevices) + "/fw" + number + "/" + layout::capturedBusReset;
    // ioctl_get_info() copies the event's fields, not its tail padding.
    const std::optional<std::string> bytes = machine.Read(relative, layout::busResetEventBytes);
    if (!bytes)
        return false;
    if (bytes->size() != layout::busResetEventBytes)
        throw OrvError(capturedMachineUnreadableKey,
                       directory + "/" + relative +
                           strprintf(": %zu bytes, not the %zu of a bus reset event", bytes->size(),
                                     layout::busResetEventBytes),
                       "");
    fw_cdev_event_bus_reset event{};
    static_assert(sizeof event >= layout::busResetEventBytes, "the event holds its fields");
    // Copying avoids reading the struct through a pointer that may be misaligned. Bytes beyond the
    // captured fields stay zero from the initialization.
    std::memcpy(&event, bytes->data(), layout::busResetEventBytes);
    state.generation = event.generation;
    state.nodeId = event.node_id;
    state.localNodeId = event.local_node_id;
    return true;
}

// Whether the captured node is its card's local node, by the one rule of fwformat/local_node.h:
// its entry's is_local, or where the capture has none, its captured bus reset event.
bool ReplayBackend::IsCapturedLocalNode(const std::string& number) const {
    const std::optional<std::string> attribute = machine.Read(
        std::string(layout::capturedNodeEntries) + "/fw" + number + "/" + layout::nodeIsLocal,
        layout::attributeReadLimit, MachineDirectory::Within::Sysfs);
    std::optional<bool> isLocal;
    // A sysfs attribute ends in a newline, so "1\n" is judged as "1". Without one, find() gives
    // npos and the whole text is used.
    if (attribute)
        isLocal = firewire_is_local_text(attribute->substr(0, attribute->find('\n')));
    std::optional<FirewireNodeIds> busReset;
    FirewireBusState state;
    // Looked at only while is_local has given no answer, so a bus-reset.bin of the wrong size does
    // not disturb a node that is_local settles.
    if (!isLocal && ReadCapturedBusState(number, state))
        busReset = FirewireNodeIds{state.nodeId, state.localNodeId};
    // With neither source the node counts as not local, and its block reads are refused.
    return firewire_node_is_local(isLocal, busReset).value_or(false);
}

std::vector<std::uint8_t> ReplayBackend::FirewireReadBlock(const std::string& devicePath,
                                                           std::uint64_t offset,
                                                           std::size_t length) {
    const std::string number = CapturedNodeNumber(devicePath);
    // Counted before the checks below, so a request answered with an address error is counted,
    // while one for an unknown device is not.
    ++firewireRequests;
    if (!IsCapturedLocalNode(number))
        FailFirewire(devicePath,
                     "address error (the capture holds the topology map of the local node only)");
    // The order keeps the unsigned subtractions valid: the offset is known to lie in the map
    // before the room left is computed. At 1016 bytes into the 1024, a read of 8 is accepted and
    // one of 12 refused.
    if (offset < topologyMapStart || offset - topologyMapStart >= topologyMapSize ||
        offset % 4 != 0 || length % 4 != 0 ||
        length > topologyMapSize - (offset - topologyMapStart))
        FailFirewire(devicePath, "address error (" + Hex(offset) +
                                     strprintf(", %zu bytes", length) +
                                     " is not in the topology map)");

    // The node's own map, one per card; a capture of one map holds it at the top.
    std::optional<std::string> map =
        machine.Read(std::string(layout::capturedDevices) + "/fw" + number + "/" +
                         layout::capturedNodeTopologyMap,
                     layout::topologyMapReadLimit);
    // The fallback applies only when the node has no map of its own; a short or empty one is still
    // used as it is.
    if (!map)
        map = machine.Read(layout::capturedTopologyMap, layout::topologyMapReadLimit);
    if (!map)
        FailFirewire(devicePath, "no response (no topology-map.bin captured)");
    const auto from = static_cast<std::size_t>(offset - topologyMapStart);
    // A valid address beyond the captured data gives an empty answer, not an error. The test also
    // keeps the subtraction below from wrapping.
    if (from >= map->size())
        return {};
    // From a file of 20 bytes, a read of 8 at 16 gets the last 4.
    const std::size_t answered = std::min(length, map->size() - from);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(map->data()) + from;
    // The bytes are handed over in the order the file holds them; no quadlet is swapped here.
    return std::vector<std::uint8_t>(begin, begin + answered);
}

FirewireBusState ReplayBackend::GetFirewireBusState(const std::string& devicePath) {
    const std::string number = CapturedNodeNumber(devicePath);
    FirewireBusState state;
    // Here a missing event is an error, whereas IsCapturedLocalNode takes it as no answer, because
    // the caller asked for the state itself.
    if (!ReadCapturedBusState(number, state))
        FailFirewire(devicePath,
                     ErrnoText(ENOENT) + " (no dev/fw" + number + "/bus-reset.bin captured)");
    return state;
}

std::unique_ptr<FirewireNodeSession>
ReplayBackend::OpenFirewireNode(const std::string& devicePath) {
    const std::string number = CapturedNodeNumber(devicePath);
    FirewireBusState state;
    if (!ReadCapturedBusState(number, state))
        FailFirewire(devicePath,
                     ErrnoText(ENOENT) + " (no dev/fw" + number + "/bus-reset.bin captured)");
    // The captured state is what the session reports until its first replayed reset. The directory
    // goes along as the boundary within which the node's recordings must resolve.
    return OpenReplayNodeSession(directory, devicePath, directory + "/dev/fw" + number, state);
}

std::shared_ptr<HardwareBackend> CreateReplayBackend(const std::string& directory) {
    // The constructor's exceptions pass through, so an unusable capture is reported here and not
    // at the first read.
    return std::make_shared<ReplayBackend>(directory);
}

std::vector<std::uint8_t> ReplayBackend::ReadKernelFile(const std::string& livePath,
                                                        std::size_t maxBytes) {
    // A capture's links may lead anywhere; only a file that resolves inside it is read.
    const std::string resolved = ResolvedPath(MapPath(livePath));
    // Paths that MapPath could not map end here too, as its substitute name resolves to nothing.
    if (resolved.empty())
        throw OrvError(hardwareReadFailedKey, livePath + ": " + ErrnoText(errno), "");
    // The added slash keeps a neighbouring directory whose name merely begins with the root's from
    // counting as inside.
    const std::string root = machine.Root() + "/";
    if (resolved.compare(0, root.size(), root) != 0)
        throw OrvError(hardwareReadFailedKey, livePath + ": resolves outside the captured machine",
                       "");
    std::vector<std::uint8_t> bytes = ReadMappedKernelFile(livePath, resolved, maxBytes);
    kernelFileBytesRead += bytes.size();
    return bytes;
}
