// A directory on which writes fail for want of space, for the cases that show what a full disk
// leaves behind: a small tmpfs mounted over it where this process may mount (root, as in a
// sandbox), else a file size limit that the processes started from here inherit (RLIMIT_FSIZE,
// with SIGXFSZ ignored so that a write past it fails with EFBIG instead of ending the writer).
// Header-only.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include <sys/mount.h>
#include <sys/resource.h>

namespace tchosttest {

class FullDisk {
public:
    // Room for about bytes more in directory, which exists.
    FullDisk(const std::string& directory, std::size_t bytes) : path(directory) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted =
            ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (mounted)
            return;
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        limited = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        previous = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FullDisk() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
        if (limited)
            ::setrlimit(RLIMIT_FSIZE, &saved);
        if (!mounted)
            std::signal(SIGXFSZ, previous);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Whether writes there fail now, one way or the other.
    bool Full() const { return mounted || limited; }
    bool Mounted() const { return mounted; }

private:
    std::string path;
    bool mounted = false;
    bool limited = false;
    rlimit saved{};
    void (*previous)(int) = SIG_DFL;
};

} // namespace tchosttest
