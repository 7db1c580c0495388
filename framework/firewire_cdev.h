// Requests to a FireWire node through its character device /dev/fwN, in the kernel's
// firewire-cdev ABI (linux/firewire-cdev.h): FW_CDEV_IOC_GET_INFO for the bus as it stands,
// FW_CDEV_IOC_SEND_REQUEST for the request, and read() for the events that answer it.
//
// The system calls go through FirewireCdevCalls, so that the code that builds the requests and
// takes the kernel's events apart is the same on the live machine and in a test that plays the
// kernel.
#pragma once

#include "framework/api.h"
#include "framework/errors.h"
#include "framework/hardware.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

// The calls made on a FireWire character device. Each behaves as the system call of its name:
// it answers -1 with errno set when it fails.
class ORV_API FirewireCdevCalls {
public:
    virtual ~FirewireCdevCalls();

    virtual int Open(const char* path, int flags) = 0;
    virtual int Fstat(int fd, struct stat* status) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    virtual ssize_t Read(int fd, void* buffer, std::size_t size) = 0;
    virtual int Close(int fd) = 0;
    // The monotonic clock that the waits above run by, in microseconds.
    virtual std::uint64_t MonotonicMicroseconds();
};

class FirewireNodeSession;

// Whether path is "/dev/fw" and a number of at most nine digits, the only names a FireWire
// request goes to: an ioctl of ours must never reach another kind of device, and a captured
// machine answers for no other name either.
bool IsFirewireDeviceName(const std::string& path);

// The system calls themselves.
ORV_API FirewireCdevCalls& SystemFirewireCdevCalls();

// Opens devicePath read-write on calls, only when it is named as a FireWire character device
// and is one; raises OrvError firewireRequestFailedKey naming it otherwise. The caller closes
// the descriptor.
ORV_API int OpenFirewireCharacterDevice(FirewireCdevCalls& calls, const std::string& devicePath);

// The live machine's HardwareBackend::OpenFirewireNode, on calls (firewire_cdev_session.cpp).
ORV_API std::unique_ptr<FirewireNodeSession> FirewireCdevOpenNode(FirewireCdevCalls& calls,
                                                                  const std::string& devicePath);

// The live machine's HardwareBackend::FirewireReadBlock (framework/hardware.h), on calls: one
// block read request of length bytes at offset to the node behind devicePath, in the bus
// generation that FW_CDEV_IOC_GET_INFO reports just before.
// The live machine's HardwareBackend::GetFirewireBusState, on calls: FW_CDEV_IOC_GET_INFO's
// bus reset event on the node behind devicePath.
ORV_API FirewireBusState FirewireCdevBusState(FirewireCdevCalls& calls,
                                              const std::string& devicePath);

ORV_API std::vector<std::uint8_t> FirewireCdevReadBlock(FirewireCdevCalls& calls,
                                                        const std::string& devicePath,
                                                        std::uint64_t offset, std::size_t length);
