// A captured machine directory, and the one rule for reading its files. A capture is often a
// directory someone else made, so a file of it is read only when it resolves inside the
// directory (a node entry's attributes: inside its sysfs/), is a regular file, and holds no
// more than its kind's limit (fwformat/machine_layout.h); it is opened without waiting, so that
// a FIFO planted in its place cannot hold the reader. Anything else is refused with an OrvError
// "Captured machine cannot be read" that names the file and the reason, before a byte is read.
#pragma once

#include "framework/api.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

class ORV_API MachineDirectory {
public:
    // Raises OrvError capturedMachineUnreadableKey when path is no directory that can be read.
    explicit MachineDirectory(const std::string& path);

    // The directory as it was named, without trailing slashes.
    const std::string& Path() const { return path; }
    // The directory with every link resolved: what a file must resolve inside.
    const std::string& Root() const { return root; }

    // Where a file of relative (a path inside the directory, "sysfs/bus/...") must resolve.
    enum class Within { Directory, Sysfs };

    // The size of the file at relative, when it may be read; nothing when nothing is there.
    // Raises as described above for a file that must not be read.
    std::optional<std::uint64_t> Check(const std::string& relative, std::size_t limit,
                                       Within within = Within::Directory) const;
    // The file's bytes, by the same rule, read from the very file that was checked.
    std::optional<std::string> Read(const std::string& relative, std::size_t limit,
                                    Within within = Within::Directory) const;

private:
    // The resolved path of relative after the checks that need no opening; empty when absent.
    std::string Resolve(const std::string& relative, Within within) const;
    // Refuses anything but a regular file of at most limit bytes.
    void CheckStatus(const std::string& relative, const struct stat& status,
                     std::size_t limit) const;
    [[noreturn]] void RefuseLength(const std::string& relative, std::uint64_t size,
                                   std::size_t limit) const;
    [[noreturn]] void Refuse(const std::string& relative, const std::string& reason) const;

    std::string path;
    std::string root;
};
