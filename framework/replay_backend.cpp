#include "framework/replay_backend.h"

#include "framework/directory_reader.h"
#include "framework/errors.h"
#include "framework/firewire_cdev.h"
#include "framework/pci_bus.h"
#include "framework/replay_events.h"
#include "framework/strings.h"
#include "fwformat/local_node.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <dirent.h>
#include <linux/firewire-cdev.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The local node's TOPOLOGY_MAP register range in CSR space (IEEE 1394): 256 quadlets.
constexpr std::uint64_t topologyMapStart = 0xFFFFF0001000ULL;
constexpr std::uint64_t topologyMapSize = 0x400;

std::string ErrnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

std::string Hex(std::uint64_t value) {
    return strprintf("0x%llx", static_cast<unsigned long long>(value));
}

[[noreturn]] void FailFirewire(const std::string& devicePath, const std::string& reason) {
    throw OrvError(firewireRequestFailedKey, devicePath + ": " + reason, "");
}

[[noreturn]] void FailMemory(std::uint64_t address, std::size_t count, const std::string& reason) {
    throw OrvError(physicalMemoryUnreadableKey,
                   Hex(address) + strprintf(" (%zu bytes): ", count) + reason, "");
}

// The path with every link resolved; empty when it cannot be resolved (errno says why).
std::string Resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool HasParentComponent(const std::string& path) {
    std::size_t start = 0;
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
    const std::string suffix = ".bin";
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
        value = value << 4 | digit;
    }
    address = value;
    return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

ReplayBackend::ReplayBackend(const std::string& path) : directory(path) {
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    {
        DirectoryReader reader(directory);
        if (reader.Handle() == nullptr)
            throw OrvError(capturedMachineUnreadableKey, directory + ": " + ErrnoText(errno), "");
    }
    pci = std::make_unique<PciBus>(directory + "/pci.lspci");
    IndexMemoryFiles();
}

ReplayBackend::~ReplayBackend() = default;

void ReplayBackend::IndexMemoryFiles() {
    const std::string memoryDirectory = directory + "/memory";
    DirectoryReader reader(memoryDirectory);
    if (reader.Handle() == nullptr) {
        if (errno == ENOENT) {
            memoryCaptured = false; // as a machine whose kernel refuses /dev/mem
            return;
        }
        throw OrvError(capturedMachineUnreadableKey, memoryDirectory + ": " + ErrnoText(errno), "");
    }
    while (dirent* entry = readdir(reader.Handle())) {
        const std::string name = entry->d_name;
        if (!EndsWith(name, ".bin"))
            continue; // notes beside the captures
        std::string filePath = memoryDirectory;
        filePath += '/';
        filePath += name;
        std::uint64_t address = 0;
        if (!ParseMemoryFileName(name, address))
            throw OrvError(capturedMachineUnreadableKey,
                           filePath + ": the name is not a hexadecimal address", "");
        struct stat status {};
        if (stat(filePath.c_str(), &status) != 0)
            throw OrvError(capturedMachineUnreadableKey, filePath + ": " + ErrnoText(errno), "");
        if (!S_ISREG(status.st_mode) || status.st_size == 0)
            continue;
        MemoryFile file;
        file.path = filePath;
        file.size = static_cast<std::uint64_t>(status.st_size);
        if (file.size - 1 > UINT64_MAX - address)
            throw OrvError(capturedMachineUnreadableKey,
                           filePath + ": runs past the end of the address space", "");
        memoryFiles.emplace(address, std::move(file));
    }

    // Overlapping files would make a read's answer depend on which file is asked.
    const MemoryFile* previous = nullptr;
    std::uint64_t previousEnd = 0;
    for (const auto& [address, file] : memoryFiles) {
        if (previous != nullptr && address <= previousEnd)
            throw OrvError(capturedMachineUnreadableKey, file.path + " overlaps " + previous->path,
                           "");
        previous = &file;
        previousEnd = address + (file.size - 1);
    }
}

const ReplayBackend::MemoryFile& ReplayBackend::Load(std::uint64_t address, MemoryFile& file) {
    if (file.loaded)
        return file;
    std::ifstream stream(file.path, std::ios::binary);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(file.size));
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!stream || static_cast<std::uint64_t>(stream.gcount()) != file.size)
        FailMemory(address, static_cast<std::size_t>(file.size),
                   file.path + " cannot be read whole");
    file.bytes = std::move(bytes);
    file.loaded = true;
    return file;
}

void ReplayBackend::CheckMemoryCaptured(std::uint64_t address, std::size_t count) const {
    if (!memoryCaptured)
        throw PhysicalMemoryRefused(Hex(address) + strprintf(" (%zu bytes): ", count) +
                                    "the machine was captured without physical memory");
}

void ReplayBackend::Serve(void* destination, std::uint64_t address, std::size_t count) {
    if (count == 0)
        return;
    if (count - 1 > UINT64_MAX - address)
        FailMemory(address, count, "runs past the end of the address space");
    CheckMemoryCaptured(address, count);

    std::lock_guard<std::mutex> lock(memoryMutex);
    // First make sure the files cover the whole range, so that a failed read writes nothing.
    const std::uint64_t last = address + (count - 1);
    std::uint64_t position = address;
    while (true) {
        auto it = memoryFiles.upper_bound(position);
        if (it == memoryFiles.begin())
            FailMemory(address, count, "nothing captured at " + Hex(position));
        --it;
        const std::uint64_t fileLast = it->first + (it->second.size - 1);
        if (position > fileLast)
            FailMemory(address, count, "nothing captured at " + Hex(position));
        if (fileLast >= last)
            break;
        position = fileLast + 1;
    }

    auto* out = static_cast<unsigned char*>(destination);
    position = address;
    std::size_t remaining = count;
    while (remaining > 0) {
        auto it = std::prev(memoryFiles.upper_bound(position));
        const MemoryFile& file = Load(it->first, it->second);
        const std::uint64_t offset = position - it->first;
        const std::uint64_t available = file.size - offset;
        const std::size_t n =
            available < remaining ? static_cast<std::size_t>(available) : remaining;
        std::memcpy(out, file.bytes.data() + offset, n);
        out += n;
        position += n;
        remaining -= n;
    }
    bytesRead += count;
}

std::uint32_t ReplayBackend::PciConfigRead32(const PciAddress& address, std::uint8_t reg) {
    const std::uint32_t value = pci->ReadConfig32(address, reg);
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
    if (address % sizeof value != 0)
        FailMemory(address, sizeof value, "not aligned to 4 bytes");
    CheckMemoryCaptured(address, sizeof value);
    // The files hold memory as the machine's bytes; this machine reads them in its own order,
    // as a load from the live register would.
    Serve(&value, address, sizeof value);
    ++registerReads;
    return value;
}

int ReplayBackend::IsFactory() {
    return access((directory + "/factory").c_str(), F_OK) == 0;
}

int ReplayBackend::IsDiagsCD() {
    return access((directory + "/diagscd").c_str(), F_OK) == 0;
}

std::string ReplayBackend::MapPath(const std::string& livePath) {
    std::string notCaptured = directory + "/.not-captured";
    if (HasParentComponent(livePath))
        return notCaptured;
    if (livePath == "/proc/bus/ieee1394/devices")
        return directory + "/ieee1394-devices";
    if (StartsWith(livePath, "/sys/"))
        return directory + "/sysfs" + livePath.substr(4);
    if (StartsWith(livePath, "/dev/fw"))
        return directory + livePath;
    return notCaptured;
}

std::string ReplayBackend::CapturedNodeNumber(const std::string& devicePath) const {
    // "/dev/fw" and a number: the node entry of that number in the captured sysfs.
    if (!IsFirewireDeviceName(devicePath))
        FailFirewire(devicePath, "not a FireWire character device");
    std::string number = devicePath.substr(std::strlen("/dev/fw"));
    struct stat status {};
    if (stat((directory + "/sysfs/bus/firewire/devices/fw" + number).c_str(), &status) != 0)
        FailFirewire(devicePath, ErrnoText(ENOENT));
    return number;
}

bool ReplayBackend::ReadCapturedBusState(const std::string& number, FirewireBusState& state) const {
    const std::string path = directory + "/dev/fw" + number + "/bus-reset.bin";
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open())
        return false;
    // ioctl_get_info() copies the event's 36 bytes of fields, not its tail padding.
    constexpr std::streamoff getInfoBytes = 36;
    const std::streamoff size = file.tellg();
    if (size != getInfoBytes)
        throw OrvError(capturedMachineUnreadableKey,
                       path + strprintf(": %lld bytes, not the %lld of a bus reset event",
                                        static_cast<long long>(size),
                                        static_cast<long long>(getInfoBytes)),
                       "");
    char bytes[getInfoBytes];
    file.seekg(0);
    if (!file.read(bytes, getInfoBytes))
        throw OrvError(capturedMachineUnreadableKey, path + ": " + ErrnoText(EIO), "");
    fw_cdev_event_bus_reset event{};
    std::memcpy(&event, bytes, sizeof bytes);
    state.generation = event.generation;
    state.nodeId = event.node_id;
    state.localNodeId = event.local_node_id;
    return true;
}

// Whether the captured node is its card's local node, by the one rule of fwformat/local_node.h:
// its entry's is_local, or where the capture has none, its captured bus reset event.
bool ReplayBackend::IsCapturedLocalNode(const std::string& number) const {
    const std::string entry = directory + "/sysfs/bus/firewire/devices/fw" + number;
    std::optional<bool> isLocal;
    std::ifstream attribute(entry + "/is_local");
    if (attribute.is_open()) {
        std::string text;
        std::getline(attribute, text);
        isLocal = firewire_is_local_text(text);
    }
    std::optional<FirewireNodeIds> busReset;
    FirewireBusState state;
    if (!isLocal && ReadCapturedBusState(number, state))
        busReset = FirewireNodeIds{state.nodeId, state.localNodeId};
    return firewire_node_is_local(isLocal, busReset).value_or(false);
}

std::vector<std::uint8_t> ReplayBackend::FirewireReadBlock(const std::string& devicePath,
                                                           std::uint64_t offset,
                                                           std::size_t length) {
    const std::string number = CapturedNodeNumber(devicePath);
    ++firewireRequests;
    if (!IsCapturedLocalNode(number))
        FailFirewire(devicePath,
                     "address error (the capture holds the topology map of the local node only)");
    if (offset < topologyMapStart || offset - topologyMapStart >= topologyMapSize ||
        offset % 4 != 0 || length % 4 != 0 ||
        length > topologyMapSize - (offset - topologyMapStart))
        FailFirewire(devicePath, "address error (" + Hex(offset) +
                                     strprintf(", %zu bytes", length) +
                                     " is not in the topology map)");

    std::ifstream map(directory + "/topology-map.bin", std::ios::binary);
    if (!map.is_open())
        FailFirewire(devicePath, "no response (no topology-map.bin captured)");
    map.seekg(static_cast<std::streamoff>(offset - topologyMapStart));
    std::vector<std::uint8_t> bytes(length);
    if (map)
        map.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(map.gcount() > 0 ? static_cast<std::size_t>(map.gcount()) : 0);
    return bytes;
}

FirewireBusState ReplayBackend::GetFirewireBusState(const std::string& devicePath) {
    const std::string number = CapturedNodeNumber(devicePath);
    FirewireBusState state;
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
    return OpenReplayNodeSession(directory, devicePath, directory + "/dev/fw" + number, state);
}

std::shared_ptr<HardwareBackend> CreateReplayBackend(const std::string& directory) {
    return std::make_shared<ReplayBackend>(directory);
}

std::vector<std::uint8_t> ReplayBackend::ReadKernelFile(const std::string& livePath,
                                                        std::size_t maxBytes) {
    // A capture's links may lead anywhere; only a file that resolves inside it is read.
    const std::string resolved = Resolved(MapPath(livePath));
    if (resolved.empty())
        throw OrvError(hardwareReadFailedKey, livePath + ": " + ErrnoText(errno), "");
    const std::string root = Resolved(directory) + "/";
    if (resolved.compare(0, root.size(), root) != 0)
        throw OrvError(hardwareReadFailedKey, livePath + ": resolves outside the captured machine",
                       "");
    std::vector<std::uint8_t> bytes = ReadMappedKernelFile(livePath, resolved, maxBytes);
    kernelFileBytesRead += bytes.size();
    return bytes;
}
