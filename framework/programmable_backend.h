// A backend whose answers a test sets: PCI words, memory contents, CPU numbers, modes, and
// failures, with a log of every call so that tests can see what was read.
#pragma once

#include "framework/hardware.h"

#include <functional>
#include <map>
#include <mutex>
#include <tuple>

class ORV_API ProgrammableBackend : public HardwareBackend {
public:
    ProgrammableBackend();
    ~ProgrammableBackend() override;

    // Answers.
    void SetPciWord(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t reg,
                    std::uint32_t value);
    void AddPciFunction(const PciFunctionInfo& info);
    void SetMemory(std::uint64_t address, const std::vector<std::uint8_t>& bytes);
    void SetMemory32(std::uint64_t address, std::uint32_t value);
    void SetCpu(int cpu) { currentCpu = cpu; }
    void SetCpuAvailMask(std::uint64_t mask) { availMask = mask; }
    void SetFactory(int value) { factory = value; }
    void SetDiagsCD(int value) { diagsCD = value; }
    void SetPath(const std::string& livePath, const std::string& path);

    // Hooks run before a call answers; they may throw to make the call fail, or change answers.
    std::function<void(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t)> onPciRead;
    std::function<void(std::uint64_t address, std::size_t count)> onMemoryRead;

    // What was called.
    int pciReads = 0;
    std::uint64_t memoryBytesRead = 0;
    int register32Reads = 0;
    std::vector<std::uint64_t> affinityCalls;
    int cpuQueries = 0;

    std::uint32_t PciConfigRead32(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                  std::uint8_t reg) override;
    std::vector<PciFunctionInfo> ListPciFunctions() override;
    void CopyPhysicalMemory(void* destination, std::uint64_t address, std::size_t count) override;
    std::uint32_t ReadPhysical32(std::uint64_t address) override;
    int GetCurrentCPU() override;
    std::uint64_t GetCpuAvailMask() override;
    void SetTaskAffinity(std::uint64_t mask) override;
    int IsFactory() override { return factory; }
    int IsDiagsCD() override { return diagsCD; }
    std::string MapPath(const std::string& livePath) override;

private:
    std::recursive_mutex mutex;
    std::map<std::tuple<int, int, int, int>, std::uint32_t> pciWords;
    std::vector<PciFunctionInfo> functions;
    std::map<std::uint64_t, std::uint8_t> memory;
    std::map<std::string, std::string> paths;
    int currentCpu = 0;
    std::uint64_t availMask = 1;
    int factory = 0;
    int diagsCD = 0;
};
