// A path with every link resolved, as the kernel resolves it. Internal to the framework library.
#pragma once

#include "framework/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

// The path of what the descriptor has open, as /proc names it; empty when /proc cannot tell (no
// /proc, or a name that is no absolute path, such as a pseudo file's).
inline std::string DescriptorPath(int descriptor) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target) || target[0] != '/')
        return "";
    return std::string(target, static_cast<std::size_t>(length));
}

// The path with every link resolved; empty when it cannot be resolved (errno says why). The
// kernel resolves it in one walk: the path is opened for its location alone (O_PATH, which reads
// nothing and does not block on a FIFO), and /proc names what was opened. realpath, where /proc
// cannot tell, asks for each component of the path in turn (a readlink each).
inline std::string ResolvedPath(const std::string& path) {
    const FileDescriptor located(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (located.Get() < 0)
        return "";
    std::string opened = DescriptorPath(located.Get());
    if (!opened.empty())
        return opened;
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}
