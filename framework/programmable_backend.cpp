#include "framework/programmable_backend.h"

#include "framework/errors.h"
#include "framework/strings.h"

#include <cstring>

ProgrammableBackend::ProgrammableBackend() = default;
ProgrammableBackend::~ProgrammableBackend() = default;

void ProgrammableBackend::SetPciWord(const PciAddress& address, std::uint8_t reg,
                                     std::uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pciWords[{address, reg}] = value;
}

void ProgrammableBackend::AddPciFunction(const PciFunctionInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Listing and configuration are separate tables: a function added here still has no readable
    // words until SetPciWord gives it some.
    functions.push_back(info);
}

void ProgrammableBackend::SetMemory(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // One map entry per byte lets a later call replace part of an earlier one and lets a read span
    // several calls: {1, 2} at 0x100 and then {9} at 0x101 leaves 1, 9.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        memory[address + i] = bytes[i];
}

void ProgrammableBackend::SetMemory32(std::uint64_t address, std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4); // host order, as a load from the device gives it
    SetMemory(address, bytes);
}

void ProgrammableBackend::SetPath(const std::string& livePath, const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    paths[livePath] = path;
}

void ProgrammableBackend::SetPathPrefix(const std::string& livePrefix,
                                        const std::string& directory) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pathPrefixes[livePrefix] = directory;
}

void ProgrammableBackend::SetFirewireBlock(const std::string& devicePath, std::uint64_t offset,
                                           const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    firewireBlocks[{devicePath, offset}] = bytes;
}

void ProgrammableBackend::SetFirewireBusState(const std::string& devicePath,
                                              const FirewireBusState& state) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    firewireBusStates[devicePath] = state;
}

std::uint32_t ProgrammableBackend::PciConfigRead32(const PciAddress& address, std::uint8_t reg) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ++pciReads;
    if (onPciRead)
        onPciRead(address, reg);
    auto it = pciWords.find({address, reg});
    if (it == pciWords.end())
        throw OrvError(hardwareReadFailedKey,
                       strprintf("no PCI configuration word %u at ", static_cast<unsigned>(reg)) +
                           PciFunctionName(address),
                       "");
    return it->second;
}

std::vector<PciFunctionInfo> ProgrammableBackend::ListPciFunctions() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return functions;
}

void ProgrammableBackend::CopyPhysicalMemory(void* destination, std::uint64_t address,
                                             std::size_t count) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (onMemoryRead)
        onMemoryRead(address, count);
    // Check the whole range first so that a failed copy leaves the destination untouched.
    for (std::size_t i = 0; i < count; ++i) {
        if (memory.find(address + i) == memory.end())
            throw OrvError(hardwareReadFailedKey,
                           strprintf("physical memory at 0x%llx is not readable",
                                     static_cast<unsigned long long>(address) + i),
                           "");
    }
    auto* bytes = static_cast<std::uint8_t*>(destination);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = memory[address + i];
    memoryBytesRead += count;
}

std::uint32_t ProgrammableBackend::ReadPhysical32(std::uint64_t address) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::uint32_t value = 0;
    if (address % sizeof value != 0)
        throw OrvError(physicalMemoryUnreadableKey,
                       strprintf("0x%llx (4 bytes): not aligned to 4 bytes",
                                 static_cast<unsigned long long>(address)),
                       "");
    CopyPhysicalMemory(&value, address, sizeof value);
    memoryBytesRead -= sizeof value; // a register load, counted apart from memory copies
    ++register32Reads;
    return value;
}

int ProgrammableBackend::GetCurrentCPU() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ++cpuQueries;
    return currentCpu;
}

std::uint64_t ProgrammableBackend::GetCpuAvailMask() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return availMask;
}

void ProgrammableBackend::SetTaskAffinity(std::uint64_t mask) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Only recorded: GetCurrentCPU goes on answering what SetCpu gave.
    affinityCalls.push_back(mask);
}

std::string ProgrammableBackend::MapPath(const std::string& livePath) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = paths.find(livePath);
    if (it != paths.end())
        return it->second;
    const std::pair<const std::string, std::string>* longest = nullptr;
    // Prefixes match by characters, not path components. With "/sys" to "/a" and "/sys/bus" to
    // "/b", "/sys/bus/pci" matches both and the longer gives "/b/pci".
    for (const auto& prefix : pathPrefixes) {
        if (livePath.compare(0, prefix.first.size(), prefix.first) == 0 &&
            (longest == nullptr || prefix.first.size() > longest->first.size()))
            longest = &prefix;
    }
    if (longest != nullptr)
        return longest->second + livePath.substr(longest->first.size());
    return livePath;
}

std::vector<std::uint8_t> ProgrammableBackend::FirewireReadBlock(const std::string& devicePath,
                                                                 std::uint64_t offset,
                                                                 std::size_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    firewireReads.emplace_back(devicePath, offset, length);
    if (onFirewireRead)
        onFirewireRead(devicePath, offset, length);
    for (const auto& [key, bytes] : firewireBlocks) {
        // The test for a lower offset comes first because the unsigned subtraction after it would
        // wrap.
        if (key.first != devicePath || offset < key.second || offset - key.second > bytes.size())
            continue;
        const std::size_t start = static_cast<std::size_t>(offset - key.second);
        const std::size_t available = bytes.size() - start;
        // A read past the block's end is cut short, not refused: for 8 bytes set at 0x400, a read
        // of 16 at 0x404 has start 4 and available 4 and answers 4 bytes. Following blocks are not
        // joined on.
        const std::size_t n = length < available ? length : available;
        return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(start + n));
    }
    throw OrvError(firewireRequestFailedKey,
                   devicePath + strprintf(": address error at 0x%llx",
                                          static_cast<unsigned long long>(offset)),
                   "");
}

FirewireBusState ProgrammableBackend::GetFirewireBusState(const std::string& devicePath) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    firewireBusStateQueries.push_back(devicePath);
    auto it = firewireBusStates.find(devicePath);
    if (it == firewireBusStates.end())
        throw OrvError(firewireRequestFailedKey, devicePath + ": No such file or directory", "");
    return it->second;
}
