// Physical memory of the live machine, read through the kernel's memory device (/dev/mem).
// Reading needs root; nothing here ever writes.
#pragma once

#include "framework/api.h"

#include <cstddef>
#include <cstdint>
#include <string>

class ORV_API PhysicalMemory {
public:
    // devicePath is the memory device; a plain file stands in for it as a memory image.
    explicit PhysicalMemory(std::string devicePath = "/dev/mem");

    // Copies count bytes from address. Raises OrvError naming the address and the reason;
    // PhysicalMemoryRefused (framework/hardware.h) when the device cannot be opened (EPERM,
    // EACCES, ENOENT) or the kernel refuses the read (EPERM, EACCES, EFAULT, EIO).
    void Copy(void* destination, std::uint64_t address, std::size_t count) const;
    // One aligned 32-bit load, as a device register must be read (never byte by byte), from a
    // mapping of the page that holds it. Raises OrvError naming the address and the reason;
    // PhysicalMemoryRefused when the device cannot be opened or the page mapped (EPERM, EACCES).
    std::uint32_t Read32(std::uint64_t address) const;

    const std::string& DevicePath() const { return devicePath; }

private:
    std::string devicePath;
};
