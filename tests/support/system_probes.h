// What the file-handling cases need of the system: file permissions that hold for root too,
// probes that tell whether a permission is refused, whether code opens a FIFO, and the id of a
// process that has ended. Header-only, for the unit suites and the plug-in suites alike.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// File permissions that hold for the calling thread also when it runs as root.
//
// Root reads, writes and searches past the permission bits through two capabilities. Linux keeps
// capabilities per thread, so the thread that drives a case can drop them from its effective set
// for the case and take them up again afterwards (they stay in its permitted set): the bits then
// apply to it as to any owner. Without root there is nothing to drop.
//
// A case that needs a permission to be refused tries it first with the probes below (access()
// would not do: it answers for root from the permitted capabilities) and skips with a message
// where the machine gives no way to refuse it (a capability that cannot be dropped, a file
// system that ignores modes).
class ScopedPermissionChecks {
public:
    ScopedPermissionChecks() {
        if (!Get(saved))
            return;
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        lowered[0].effective &= ~(Bit(CAP_DAC_OVERRIDE) | Bit(CAP_DAC_READ_SEARCH));
        dropped = Set(lowered);
    }
    ~ScopedPermissionChecks() {
        if (dropped)
            Set(saved);
    }
    ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
    ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;

private:
    static std::uint32_t Bit(int capability) { return std::uint32_t{1} << capability; }

    static bool Get(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capget, &header, data) == 0;
    }
    static bool Set(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capset, &header, data) == 0;
    }

    __user_cap_data_struct saved[2] = {};
    bool dropped = false;
};

// Whether a new file can be made in directory now; one that could is removed again.
inline bool CanCreateFileIn(const std::string& directory) {
    const std::string probe = directory + "/.permission-probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

// Whether path can be opened with flags (O_RDONLY, O_WRONLY) now.
inline bool CanOpen(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Runs action on the calling thread while another one watches path, when it is a FIFO: true
// when something opened the FIFO for reading meanwhile. A reader that opens a FIFO with no
// writer waits for one, and would hold the case for ever; opening a FIFO for writing without
// blocking succeeds only while it has a reader. The watcher closes it again at once, which also
// lets a waiting reader go on (it then reads an empty file), so a fault shows as a failed
// expectation and not as a hang. Anything else at path is not watched (any opening for writing
// would succeed): action runs and the answer is false.
inline bool OpensFifoForReading(const std::string& path, const std::function<void()>& action) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
        action();
        return false;
    }
    std::atomic<bool> done{false};
    std::atomic<bool> opened{false};
    std::thread watcher([&] {
        while (!done.load()) {
            const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                opened.store(true);
                close(fd);
            }
            usleep(200);
        }
    });
    action();
    done.store(true);
    watcher.join();
    return opened.load();
}

// The id of a process that has ended (a child that exits at once, waited for).
inline pid_t EndedProcess() {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

} // namespace testsupport
