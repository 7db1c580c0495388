/*
 * Reads files out of a captured machine directory and turns whatever it must not read into one
 * kind of error. The constructor fixes two strings that later calls share: path, which builds file
 * names and messages, and root, against which resolved names are compared. Check and Read both
 * take a relative name through Resolve and then CheckStatus; Check stops at the size, while Read
 * opens the file and checks the descriptor before reading. An absent file comes back as an empty
 * optional, and other failures end in Refuse, which throws.
 */
#include "framework/machine_directory.h"

#include "framework/errors.h"
#include "framework/file_descriptor.h"
#include "framework/framework_errors.h"
#include "framework/resolved_path.h"
#include "framework/strings.h"
#include "fwformat/machine_layout.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

const char* FileTypeText(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

} // namespace

MachineDirectory::MachineDirectory(const std::string& directory) : path(directory) {
    // The size test keeps "/" itself whole; "cap//" becomes "cap".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw OrvError(capturedMachineUnreadableKey, path + ": " + ErrnoText(errno), "");
    if (!S_ISDIR(status.st_mode))
        throw OrvError(capturedMachineUnreadableKey, path + ": " + ErrnoText(ENOTDIR), "");
    // On a directory, read permission allows listing and execute permission allows reaching the
    // entries inside; both are required.
    if (access(path.c_str(), R_OK | X_OK) != 0)
        throw OrvError(capturedMachineUnreadableKey, path + ": " + ErrnoText(errno), "");
    root = ResolvedPath(path);
    if (root.empty())
        throw OrvError(capturedMachineUnreadableKey, path + ": " + ErrnoText(errno), "");
}

// Never returns, and callers rely on that: the code after a call takes the check as passed. The
// message names the file as it was asked for, below path.
void MachineDirectory::Refuse(const std::string& relative, const std::string& reason) const {
    throw OrvError(capturedMachineUnreadableKey, path + "/" + relative + ": " + reason, "");
}

std::string MachineDirectory::Resolve(const std::string& relative, Within within) const {
    const std::string full = path + "/" + relative;
    struct stat status {};
    // lstat looks at the entry itself, so a link whose target is missing does not count as absent:
    // it goes on to ResolvedPath and is refused there. Only ENOENT means absent; a permission
    // error, for example, is refused.
    if (lstat(full.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return "";
        Refuse(relative, ErrnoText(errno));
    }
    std::string resolved = ResolvedPath(full);
    if (resolved.empty())
        Refuse(relative, "a link that leads nowhere (" + ErrnoText(errno) + ")");
    // The closing slash makes the prefix end at a whole path component. With root "/tmp/cap",
    // "/tmp/cap/x" passes, but "/tmp/cap2/x" does not, though it begins with the same characters.
    const std::string inside =
        within == Within::Sysfs ? root + "/" + machinelayout::capturedSysfs + "/" : root + "/";
    if (resolved.compare(0, inside.size(), inside) != 0)
        Refuse(relative, within == Within::Sysfs
                             ? "it resolves outside the captured sysfs, to " + resolved
                             : "it resolves outside the captured machine, to " + resolved);
    return resolved;
}

void MachineDirectory::CheckStatus(const std::string& relative, const struct stat& status,
                                   std::size_t limit) const {
    // The type comes first because st_size is a dependable byte count only for a regular file. A
    // size equal to limit passes.
    if (!S_ISREG(status.st_mode))
        Refuse(relative, std::string(FileTypeText(status.st_mode)) + ", not a regular file");
    if (static_cast<std::uint64_t>(status.st_size) > limit)
        RefuseLength(relative, static_cast<std::uint64_t>(status.st_size), limit);
}

void MachineDirectory::RefuseLength(const std::string& relative, std::uint64_t size,
                                    std::size_t limit) const {
    Refuse(relative, strprintf("%llu bytes, more than the %zu a file of its kind holds",
                               static_cast<unsigned long long>(size), limit));
}

std::optional<std::uint64_t> MachineDirectory::Check(const std::string& relative, std::size_t limit,
                                                     Within within) const {
    const std::string resolved = Resolve(relative, within);
    if (resolved.empty())
        return std::nullopt;
    struct stat status {};
    // A file that vanishes after Resolve is refused here, not reported as absent.
    if (stat(resolved.c_str(), &status) != 0)
        Refuse(relative, ErrnoText(errno));
    CheckStatus(relative, status, limit);
    return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::string> MachineDirectory::Read(const std::string& relative, std::size_t limit,
                                                  Within within) const {
    const std::string resolved = Resolve(relative, within);
    if (resolved.empty())
        return std::nullopt;
    // The resolved path holds no link any more: one put there since is not followed.
    const FileDescriptor file(
        open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    // A link now standing as the last component fails with ELOOP.
    if (file.Get() < 0)
        Refuse(relative, ErrnoText(errno));
    struct stat status {};
    if (fstat(file.Get(), &status) != 0)
        Refuse(relative, ErrnoText(errno));
    CheckStatus(relative, status, limit);
    // One byte more than the file holds (which is within the limit), so that a file that grows
    // while it is read is seen to.
    const auto size = static_cast<std::size_t>(status.st_size);
    // For 10 bytes the buffer holds 11: an unchanged file ends with filled at 10, a grown one
    // reaches 11 and is refused below.
    std::string bytes(size + 1, '\0');
    std::size_t filled = 0;
    // read may deliver less than was asked for, so the loop goes on until end of file or a full
    // buffer.
    while (filled < bytes.size()) {
        const ssize_t got = read(file.Get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Refuse(relative, ErrnoText(errno));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > size)
        Refuse(relative, "it grew while it was read");
    // Drops the spare byte, and the unfilled tail if the file shrank meanwhile; a shorter result
    // is accepted.
    bytes.resize(filled);
    return bytes;
}
