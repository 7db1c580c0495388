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

// What the component's debug lines say about the state file: "State file PATH not usable
// (REASON); moved to ASIDE" when it sets one aside, "Component state not saved: REASON" when a
// save fails.
constexpr const char* notUsableMark = " not usable (";
constexpr const char* notSavedMark = "not saved";

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The line of text that holds mark, without its newline; empty when there is none.
std::string LineWith(const std::string& text, const std::string& mark) {
    std::size_t at = text.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    std::size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::size_t end = text.find('\n', at);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Why the file at path is not a state file; nothing when it starts with the mark.
std::optional<std::string> NotAStateFile(const std::string& path) {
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
    if (n != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, stateFileMagic, sizeof head) != 0) {
        return Say("it does not start with the state file mark {1}",
                   {std::string(stateFileMagic, sizeof stateFileMagic)});
    }
    return std::nullopt;
}

} // namespace

StateFileGuard::Stamp StateFileGuard::StampOf(const std::string& path) {
    Stamp stamp;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return stamp;
    }
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.changed = info.st_ctim;
    stamp.modified = info.st_mtim;
    stamp.size = info.st_size;
    return stamp;
}

StateFileGuard::StateFileGuard(const std::string& statePath) : path(statePath), file(statePath) {
    struct stat info {};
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
    std::optional<std::string> why =
        S_ISREG(info.st_mode) ? NotAStateFile(path) : Tr("it is not a regular file");
    if (why) {
        throw HostError(exitUsage,
                        Say("{1} is not a state file ({2}) and is left as it is; give --state "
                            "a new file or one that a component saved",
                            {path, *why}));
    }
    original = StampOf(path);
    // A link stays where it is; the file it leads to is what the component sets aside.
    char resolved[PATH_MAX];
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
        if (stamp.exists && stamp.device == original.device && stamp.inode == original.inode) {
            return file == path && path.find('/') == std::string::npos ? name : candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> StateFileGuard::SetAsideReport(const std::string& debugText) const {
    if (!original.exists) {
        return std::nullopt;
    }
    Stamp now = StampOf(path);
    if (now.exists && now.device == original.device && now.inode == original.inode) {
        return std::nullopt;
    }
    std::string line = LineWith(debugText, path + notUsableMark);
    std::string reason;
    if (!line.empty()) {
        std::size_t open = line.find(notUsableMark) + std::strlen(notUsableMark);
        std::size_t close = line.rfind(')');
        if (close != std::string::npos && close > open) {
            reason = line.substr(open, close - open);
        }
    }
    std::optional<std::string> aside = FindSetAside();
    if (!aside) {
        return Say("the state file {1} could not be read and is gone; the component starts "
                   "afresh",
                   {path});
    }
    if (reason.empty()) {
        return Say("the state file {1} could not be read and was set aside as {2}; the "
                   "component starts afresh",
                   {path, *aside});
    }
    return Say("the state file {1} could not be read ({2}) and was set aside as {3}; the "
               "component starts afresh",
               {path, reason, *aside});
}

void StateFileGuard::BeforeSave() {
    beforeSave = StampOf(path);
}

std::optional<std::string> StateFileGuard::SaveFailure(const std::string& debugText) const {
    std::string line = LineWith(debugText, notSavedMark);
    if (!line.empty()) {
        std::size_t colon = line.find(": ", line.find(notSavedMark));
        std::string reason = colon == std::string::npos ? Tr("the component gave no reason")
                                                        : line.substr(colon + 2);
        return Say("the state was not saved to {1}: {2}", {path, reason});
    }
    Stamp now = StampOf(path);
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
