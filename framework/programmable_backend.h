// A backend whose answers a test sets: PCI words, memory contents, FireWire block reads, CPU
// numbers, modes, paths and failures, with a log of every call so that tests can see what was
// read.
#pragma once

#include "framework/hardware.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class ORV_API ProgrammableBackend : public HardwareBackend {
public:
    ProgrammableBackend();
    ~ProgrammableBackend() override;

    // Answers.
    void SetPciWord(const PciAddress& address, std::uint8_t reg, std::uint32_t value);
    void AddPciFunction(const PciFunctionInfo& info);
    void SetMemory(std::uint64_t address, const std::vector<std::uint8_t>& bytes);
    void SetMemory32(std::uint64_t address, std::uint32_t value);
    void SetCpu(int cpu) { currentCpu = cpu; }
    void SetCpuAvailMask(std::uint64_t mask) { availMask = mask; }
    void SetFactory(int value) { factory = value; }
    void SetDiagsCD(int value) { diagsCD = value; }
    void SetPath(const std::string& livePath, const std::string& path);
    // Every live path that starts with livePrefix maps to directory followed by the rest of
    // the path (the longest prefix wins; a path set with SetPath wins over any prefix).
    void SetPathPrefix(const std::string& livePrefix, const std::string& directory);
    // What block reads of the node behind devicePath answer from offset on: a read inside
    // the block answers its bytes from there, as far as the block goes.
    void SetFirewireBlock(const std::string& devicePath, std::uint64_t offset,
                          const std::vector<std::uint8_t>& bytes);
    // What GetFirewireBusState answers for the node behind devicePath; a node without one
    // cannot be opened.
    void SetFirewireBusState(const std::string& devicePath, const FirewireBusState& state);

    // Hooks run before a call answers; they may throw to make the call fail, or change answers.
    std::function<void(const PciAddress& address, std::uint8_t reg)> onPciRead;
    std::function<void(std::uint64_t address, std::size_t count)> onMemoryRead;
    std::function<void(const std::string& devicePath, std::uint64_t offset, std::size_t length)>
        onFirewireRead;

    // What was called.
    int pciReads = 0;
    std::uint64_t memoryBytesRead = 0;
    int register32Reads = 0;
    std::vector<std::tuple<std::string, std::uint64_t, std::size_t>> firewireReads;
    std::vector<std::string> firewireBusStateQueries;
    std::vector<std::uint64_t> affinityCalls;
    int cpuQueries = 0;

    // Hardware access.
    std::uint32_t PciConfigRead32(const PciAddress& address, std::uint8_t reg) override;
    std::vector<PciFunctionInfo> ListPciFunctions() override;
    void CopyPhysicalMemory(void* destination, std::uint64_t address, std::size_t count) override;
    // Raises OrvError for an address that is not a multiple of 4, as the live machine does.
    std::uint32_t ReadPhysical32(std::uint64_t address) override;
    std::vector<std::uint8_t> FirewireReadBlock(const std::string& devicePath, std::uint64_t offset,
                                                std::size_t length) override;
    FirewireBusState GetFirewireBusState(const std::string& devicePath) override;

    // Machine facts.
    int GetCurrentCPU() override;
    std::uint64_t GetCpuAvailMask() override;
    void SetTaskAffinity(std::uint64_t mask) override;
    int IsFactory() override { return factory; }
    int IsDiagsCD() override { return diagsCD; }
    std::string MapPath(const std::string& livePath) override;

private:
    std::recursive_mutex mutex;
    std::map<std::pair<PciAddress, std::uint8_t>, std::uint32_t> pciWords;
    std::vector<PciFunctionInfo> functions;
    std::map<std::uint64_t, std::uint8_t> memory;
    std::map<std::string, std::string> paths;
    std::map<std::string, std::string> pathPrefixes;
    std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint8_t>> firewireBlocks;
    std::map<std::string, FirewireBusState> firewireBusStates;
    int currentCpu = 0;
    std::uint64_t availMask = 1;
    int factory = 0;
    int diagsCD = 0;
};
