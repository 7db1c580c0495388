/*
 * Follows what becomes of a state file by comparing stat records of its path taken at different
 * moments. The constructor refuses a path that cannot serve and keeps the identity of an existing
 * file in original, which SetAsideReport later compares with what the path holds. BeforeSave must
 * run ahead of a save, because SaveFailure judges the save against the stamp taken there. Problems
 * found after construction come back as message text, while the constructor throws.
 */
#include "tools/tchost/session/state_file.h"

#include "framework/directory_reader.h"
#include "framework/persistence.h"
#include "runtime/files.h"
#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/paths.h"
#include "tools/tchost/session/plugin_session.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tchost {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Why the file at path is not a state file; nothing when it starts with the mark.
std::optional<std::string> NotAStateFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the caller's
    // stat, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Say("it cannot be read: {1}", {std::strerror(errno)});
    }
    char head[sizeof stateFileMagic] = {};
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n == 0) {
        return Tr("it is empty");
    }
    // A file shorter than the mark gives a smaller n and is refused; what follows the mark is not
    // examined.
    if (n != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, stateFileMagic, sizeof head) != 0) {
        return Say("it does not start with the state file mark {1}",
                   {std::string(stateFileMagic, sizeof stateFileMagic)});
    }
    return std::nullopt;
}

} // namespace

StateFileGuard::Stamp StateFileGuard::StampOf(const std::string& path) {
    struct stat info {};
    // stat follows links, so the stamp describes the file a link leads to.
    if (::stat(path.c_str(), &info) != 0) {
        return Stamp();
    }
    return StampOf(info);
}

StateFileGuard::Stamp StateFileGuard::StampOf(const struct stat& info) {
    Stamp stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    // Setting a file's times by hand can restore st_mtim but not st_ctim, so both are kept.
    stamp.changed = info.st_ctim;
    stamp.modified = info.st_mtim;
    stamp.size = info.st_size;
    return stamp;
}

StateFileGuard::StateFileGuard(const std::string& statePath) : path(statePath), file(statePath) {
    struct stat info {};
    // A missing file is accepted as long as its directory exists, since a save can still create
    // it.
    if (::stat(path.c_str(), &info) != 0) {
        std::string directory = DirectoryOf(path);
        if (!IsDirectory(directory)) {
            throw HostError(exitUsage,
                            Say("the state cannot be kept in {1}: the directory {2} does not "
                                "exist",
                                {path, directory}));
        }
        return;
    }
    // The type is tested first, so a directory, FIFO or device found here is not opened.
    std::optional<std::string> why =
        S_ISREG(info.st_mode) ? NotAStateFile(path) : Tr("it is not a regular file");
    if (why) {
        throw HostError(exitUsage,
                        Say("{1} is not a state file ({2}) and is left as it is; give --state "
                            "a new file or one that a component saved",
                            {path, *why}));
    }
    original = StampOf(info);
    // A link stays where it is; the file it leads to is what the component sets aside.
    char resolved[PATH_MAX];
    // A relative path also resolves to different text, so lstat confirms that the last component
    // itself is a link. With /a/s linking to /b/t, file becomes /b/t and the later search runs in
    // /b.
    if (::realpath(path.c_str(), resolved) != nullptr && std::string(resolved) != path) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            file = resolved;
        }
    }
}

// The file was moved within its directory (the directory of the file a link leads to), so it
// is found there by what it is, whatever name the component gave it (.damaged, .damaged.N, cut
// short for a long name).
std::optional<std::string> StateFileGuard::FindSetAside() const {
    std::string directory = DirectoryOf(file);
    DirectoryReader reader(directory);
    if (reader.Handle() == nullptr) {
        return std::nullopt;
    }
    while (dirent* entry = ::readdir(reader.Handle())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string candidate = directory;
        candidate += "/";
        candidate += name;
        Stamp stamp = StampOf(candidate);
        // A rename keeps device and inode but may alter the change time, so only these two are
        // compared.
        if (stamp.exists && stamp.device == original.device && stamp.inode == original.inode) {
            // A path given without a slash is answered with a bare name, in the form the user
            // gave; after a link was followed, the directory stays in the answer.
            return file == path && path.find('/') == std::string::npos ? name : candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> StateFileGuard::SetAsideReport() const {
    if (!original.exists) {
        return std::nullopt;
    }
    Stamp now = StampOf(path);
    // The same inode means the file is still in place, even if its content was rewritten.
    if (now.exists && now.device == original.device && now.inode == original.inode) {
        return std::nullopt;
    }
    std::optional<std::string> aside = FindSetAside();
    if (!aside) {
        return Say("the state file {1} could not be read and is gone; the component starts "
                   "afresh",
                   {path});
    }
    return Say("the state file {1} could not be read and was set aside as {2}; the component "
               "starts afresh (--debug shows why it could not be read)",
               {path, *aside});
}

void StateFileGuard::BeforeSave() {
    beforeSave = StampOf(path);
}

std::optional<std::string>
StateFileGuard::SaveFailure(const std::vector<std::string>& reasons) const {
    // A reason from the component outweighs the stamps; the first one is reported.
    if (!reasons.empty()) {
        const std::string& reason = reasons.front();
        return Say("the state was not saved to {1}: {2}",
                   {path, reason.empty() ? Tr("the component gave no reason") : reason});
    }
    Stamp now = StampOf(path);
    // One difference is enough: an overwrite of equal length shows in the times, a replacement by
    // rename in the inode, and a first save in the file's existence alone.
    bool written = now.exists &&
                   (!beforeSave.exists || now.device != beforeSave.device ||
                    now.inode != beforeSave.inode || !SameTime(now.changed, beforeSave.changed) ||
                    !SameTime(now.modified, beforeSave.modified) || now.size != beforeSave.size);
    if (written) {
        return std::nullopt;
    }
    return Say("the state was not saved to {1}: the component did not write it", {path});
}

} // namespace tchost
