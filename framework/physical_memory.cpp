#include "framework/physical_memory.h"

#include "framework/errors.h"
#include "framework/hardware.h"
#include "framework/strings.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ErrnoText(int error) {
    char buffer[256];
    // The GNU variant: the answer may or may not be the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string Where(std::uint64_t address, std::size_t count) {
    return strprintf("0x%llx (%zu bytes): ", static_cast<unsigned long long>(address), count);
}

[[noreturn]] void Fail(std::uint64_t address, std::size_t count, const std::string& reason) {
    throw OrvError(physicalMemoryUnreadableKey, Where(address, count) + reason, "");
}

// The system refuses the memory device itself: it is absent, or this process may not open or
// map it (no root, a locked-down kernel, a restricted /dev/mem).
bool IsDeviceRefusal(int error) {
    return error == EPERM || error == EACCES || error == ENOENT;
}

// The kernel refuses to hand out a page: a restricted /dev/mem answers EPERM for RAM and for
// ranges a driver owns, EFAULT or EIO where it cannot or will not copy.
bool IsReadRefusal(int error) {
    return error == EPERM || error == EACCES || error == EFAULT || error == EIO;
}

[[noreturn]] void FailErrno(std::uint64_t address, std::size_t count, const std::string& prefix,
                            int error, bool refused) {
    const std::string detail = Where(address, count) + prefix + ErrnoText(error);
    if (refused)
        throw PhysicalMemoryRefused(detail);
    throw OrvError(physicalMemoryUnreadableKey, detail, "");
}

// The memory device, open for reading while in scope.
class Device {
public:
    Device(const std::string& path, std::uint64_t address, std::size_t count) {
        // O_SYNC makes mappings of the device uncached, as registers need.
        fd = open(path.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            FailErrno(address, count, path + ": ", error, IsDeviceRefusal(error));
        }
    }
    ~Device() { close(fd); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int Fd() const { return fd; }

private:
    int fd = -1;
};

// Offsets into the device are signed.
constexpr std::uint64_t maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

} // namespace

PhysicalMemory::PhysicalMemory(std::string path) : devicePath(std::move(path)) {}

void PhysicalMemory::Copy(void* destination, std::uint64_t address, std::size_t count) const {
    if (count == 0)
        return;
    if (address > maxOffset || count - 1 > maxOffset - address)
        Fail(address, count, ErrnoText(EINVAL));

    Device device(devicePath, address, count);
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            pread(device.Fd(), out + done, count - done, static_cast<off_t>(address + done));
        if (got < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            FailErrno(address, count, "", error, IsReadRefusal(error));
        }
        if (got == 0)
            Fail(address, count,
                 strprintf("nothing beyond 0x%llx",
                           static_cast<unsigned long long>(address) + done));
        done += static_cast<std::size_t>(got);
    }
}

std::uint32_t PhysicalMemory::Read32(std::uint64_t address) const {
    constexpr std::size_t width = sizeof(std::uint32_t);
    if (address % width != 0)
        Fail(address, width, "not aligned to 4 bytes");
    if (address > maxOffset - width)
        Fail(address, width, ErrnoText(EINVAL));

    Device device(devicePath, address, width);
    // A memory image in a plain file ends somewhere; touching a mapped page past its end would
    // raise SIGBUS.
    struct stat status {};
    if (fstat(device.Fd(), &status) != 0)
        Fail(address, width, ErrnoText(errno));
    if (S_ISREG(status.st_mode) && address + width > static_cast<std::uint64_t>(status.st_size))
        Fail(address, width, "beyond the end of " + devicePath);

    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t page = pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096;
    const std::uint64_t pageBase = address - address % page;
    void* mapping =
        mmap(nullptr, page, PROT_READ, MAP_SHARED, device.Fd(), static_cast<off_t>(pageBase));
    if (mapping == MAP_FAILED) {
        const int error = errno;
        FailErrno(address, width, "", error, error == EPERM || error == EACCES);
    }
    const auto* reg = reinterpret_cast<const volatile std::uint32_t*>(
        static_cast<const unsigned char*>(mapping) + (address - pageBase));
    const std::uint32_t value = *reg;
    munmap(mapping, page);
    return value;
}
